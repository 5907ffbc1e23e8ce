# libFuzzer targets for the parsers of outside data. Built only with clang and -DZQ_FUZZ=ON, so the
# normal build is not affected. Each fuzz/<name>_fuzz.cpp becomes the executable fuzz_<name>, linked
# with one instrumented copy of the platform layer, the boot manager library and Sequencer's code
# (zq_fuzz_code, built once for all targets; each target pulls in only the objects it uses).
# fuzz_all builds them all.
#   cmake -S . -B build/fuzz -G Ninja -DZQ_TARGET=host -DZQ_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++
#   cmake --build build/fuzz --target fuzz_all && build/fuzz/fuzz_load_option -max_total_time=60
# or simply: make fuzz [FUZZ_SECONDS=60]
option(ZQ_FUZZ "Build the libFuzzer targets (clang only)" OFF)

if(ZQ_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  # Rescuer's parsers of disk and drive bytes (not its entry: each target names its own caller).
  set(ZQ_FUZZ_RECOVERY ${CMAKE_SOURCE_DIR}/recovery/recovery_target.cpp ${CMAKE_SOURCE_DIR}/recovery/self_encrypting.cpp
      ${CMAKE_SOURCE_DIR}/recovery/legacy_marker.cpp ${CMAKE_SOURCE_DIR}/recovery/recovery_launch.cpp
      ${CMAKE_SOURCE_DIR}/recovery/recovery_boot.cpp)
  add_library(zq_fuzz_code STATIC ${SRC_PLATFORM} ${SRC_PLATFORM_HOST} ${SRC_BOOTMANAGER} ${SRC_Sequencer} ${ZQ_FUZZ_RECOVERY})
  target_include_directories(zq_fuzz_code PUBLIC ${CMAKE_SOURCE_DIR})
  target_compile_definitions(zq_fuzz_code PUBLIC ZQ_HOST=1)
  target_compile_options(zq_fuzz_code PRIVATE ${ZQ_DRIVER_FLAGS} -fsanitize=fuzzer-no-link)

  add_custom_target(fuzz_all)
  file(GLOB ZQ_FUZZ_TARGETS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/fuzz/*_fuzz.cpp)
  foreach(src ${ZQ_FUZZ_TARGETS})
    get_filename_component(stem ${src} NAME_WE)
    string(REGEX REPLACE "_fuzz$" "" stem ${stem})
    add_executable(fuzz_${stem} ${src})
    target_link_libraries(fuzz_${stem} PRIVATE zq_fuzz_code)
    target_compile_options(fuzz_${stem} PRIVATE -fsanitize=fuzzer -fno-exceptions -fno-rtti)
    target_link_options(fuzz_${stem} PRIVATE -fsanitize=fuzzer)
    set_target_properties(fuzz_${stem} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
    add_dependencies(fuzz_all fuzz_${stem})
  endforeach()
elseif(ZQ_FUZZ)
  message(WARNING "ZQ_FUZZ needs clang; the fuzz targets are not built")
endif()
