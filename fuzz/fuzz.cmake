# libFuzzer targets for the parsers of outside data. Built only with clang and -DZQ_FUZZ=ON, so the
# normal build is not affected. Each fuzz/<name>_fuzz.cpp becomes the executable fuzz_<name>, linked
# with its own instrumented copy of the platform layer and the boot manager's variable parsers.
#   cmake -S . -B build/fuzz -G Ninja -DZQ_TARGET=host -DZQ_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++
#   cmake --build build/fuzz --target fuzz_load_option && build/fuzz/fuzz_load_option -max_total_time=60
option(ZQ_FUZZ "Build the libFuzzer targets (clang only)" OFF)

if(ZQ_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  set(ZQ_FUZZ_LIBRARY_SOURCES ${SRC_PLATFORM} ${SRC_PLATFORM_HOST}
      ${CMAKE_SOURCE_DIR}/bootmanager/load_options.cpp
      ${CMAKE_SOURCE_DIR}/bootmanager/platform_variables.cpp)
  file(GLOB ZQ_FUZZ_TARGETS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/fuzz/*_fuzz.cpp)
  foreach(src ${ZQ_FUZZ_TARGETS})
    get_filename_component(stem ${src} NAME_WE)
    string(REGEX REPLACE "_fuzz$" "" stem ${stem})
    add_executable(fuzz_${stem} ${src} ${ZQ_FUZZ_LIBRARY_SOURCES})
    target_include_directories(fuzz_${stem} PRIVATE ${CMAKE_SOURCE_DIR})
    target_compile_definitions(fuzz_${stem} PRIVATE ZQ_HOST=1)
    target_compile_options(fuzz_${stem} PRIVATE -fsanitize=fuzzer -fno-exceptions -fno-rtti)
    target_link_options(fuzz_${stem} PRIVATE -fsanitize=fuzzer)
    set_target_properties(fuzz_${stem} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
  endforeach()
elseif(ZQ_FUZZ)
  message(WARNING "ZQ_FUZZ needs clang; the fuzz targets are not built")
endif()
