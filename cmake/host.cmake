# Host target: driver code as shared objects (one per driver, each with its own copy of the
# libraries it links, as separate images have in firmware) and as static libraries for unit tests,
# plus the emulator, the tests, the fuzz targets and bootsim.
option(ZQ_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" ON)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

set(SAN_FLAGS)
if(ZQ_SANITIZE)
  set(SAN_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-sanitize=function
      -fno-omit-frame-pointer)
endif()
add_compile_options(-g -O1 ${SAN_FLAGS})
add_link_options(${SAN_FLAGS})

zq_sources(SRC_PLATFORM_HOST platform/host)
zq_sources(SRC_EMULATOR emulator)
zq_sources(SRC_FAKES fakes)

# The emulator and fakes: hosted C++.
find_package(nlohmann_json 3 REQUIRED)
add_library(zq_emulator STATIC ${SRC_EMULATOR} ${SRC_FAKES})
target_include_directories(zq_emulator PUBLIC ${CMAKE_SOURCE_DIR})
target_compile_options(zq_emulator PRIVATE -Wall -Wextra -Wno-unused-parameter)
target_link_libraries(zq_emulator PUBLIC nlohmann_json::nlohmann_json ${CMAKE_DL_LIBS})

set(DRIVER_OUT ${CMAKE_BINARY_DIR}/drivers)
foreach(name ${ZQ_DRIVERS})
  zq_driver_sources(srcs ${name})
  # Static form, for unit tests of this driver's code.
  add_library(zq_${name}_code STATIC ${srcs} ${SRC_PLATFORM_HOST})
  target_include_directories(zq_${name}_code PUBLIC ${CMAKE_SOURCE_DIR})
  target_compile_options(zq_${name}_code PRIVATE ${ZQ_DRIVER_FLAGS} -funwind-tables -fvisibility=hidden)
  target_compile_definitions(zq_${name}_code PUBLIC ZQ_HOST=1)
  target_compile_definitions(zq_${name}_code PRIVATE ZQ_MODULE_NAME="${name}")
  # Shared object, loaded by the emulator's driver dispatch.
  add_library(${name} SHARED ${srcs} ${SRC_PLATFORM_HOST})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${ZQ_DRIVER_FLAGS} -funwind-tables -fvisibility=hidden)
  target_compile_definitions(${name} PRIVATE ZQ_HOST=1 ZQ_DRIVER_OBJECT=1 ZQ_MODULE_NAME="${name}")
  target_link_options(${name} PRIVATE -Wl,--exclude-libs,ALL)
  set_target_properties(${name} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${DRIVER_OUT} PREFIX "lib")
endforeach()

# The platform's own boot step for bootsim's "boot" moment: its own copy of the boot manager
# library, loaded like a driver object.
add_library(PlatformBoot SHARED ${CMAKE_SOURCE_DIR}/tools/platform_boot.cpp ${SRC_PLATFORM} ${SRC_BOOTMANAGER}
            ${SRC_PLATFORM_HOST})
target_include_directories(PlatformBoot PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_options(PlatformBoot PRIVATE ${ZQ_DRIVER_FLAGS} -funwind-tables -fvisibility=hidden)
target_compile_definitions(PlatformBoot PRIVATE ZQ_HOST=1 ZQ_DRIVER_OBJECT=1 ZQ_MODULE_NAME="PlatformBoot")
target_link_options(PlatformBoot PRIVATE -Wl,--exclude-libs,ALL)
set_target_properties(PlatformBoot PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${DRIVER_OUT} PREFIX "lib")

# bootsim
add_executable(bootsim ${CMAKE_SOURCE_DIR}/tools/bootsim.cpp)
target_link_libraries(bootsim PRIVATE zq_Sequencer_code zq_emulator)
target_compile_definitions(bootsim PRIVATE ZQ_DRIVER_DIR="${DRIVER_OUT}")
set_target_properties(bootsim PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
add_dependencies(bootsim ${ZQ_DRIVERS} PlatformBoot)

# Tests
enable_testing()
find_package(GTest REQUIRED)
include(GoogleTest)
# test folder -> the driver code it links
set(ZQ_TEST_GROUPS platform:Sequencer bootmanager:Sequencer bootorder:Sequencer emulator:Sequencer
    fastboot:QuickStart recovery:Rescuer setup:Configurator auth:Gatekeeper scenarios:Sequencer
    images:Sequencer)
foreach(group ${ZQ_TEST_GROUPS})
  string(REPLACE ":" ";" parts ${group})
  list(GET parts 0 dir)
  list(GET parts 1 drv)
  file(GLOB tsrc CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${dir}/*.cpp)
  if(tsrc)
    add_executable(test_${dir} ${tsrc} ${CMAKE_SOURCE_DIR}/tests/support/test_main.cpp)
    target_link_libraries(test_${dir} PRIVATE zq_${drv}_code zq_emulator GTest::gtest)
    target_compile_definitions(test_${dir} PRIVATE ZQ_DRIVER_DIR="${DRIVER_OUT}"
                               ZQ_SOURCE_DIR="${CMAKE_SOURCE_DIR}" ZQ_BUILD_DIR="${CMAKE_BINARY_DIR}")
    add_dependencies(test_${dir} ${ZQ_DRIVERS} bootsim zq_setup_strings)
    gtest_discover_tests(test_${dir} DISCOVERY_TIMEOUT 60)
  endif()
endforeach()

# A small driver object that the emulator's loader tests start (tests/emulator/probe/).
if(TARGET test_emulator AND EXISTS ${CMAKE_SOURCE_DIR}/tests/emulator/probe/probe_driver.cpp)
  add_library(zq_probe_driver SHARED ${CMAKE_SOURCE_DIR}/tests/emulator/probe/probe_driver.cpp)
  target_include_directories(zq_probe_driver PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_options(zq_probe_driver PRIVATE ${ZQ_DRIVER_FLAGS} -funwind-tables -fvisibility=hidden)
  target_compile_definitions(zq_probe_driver PRIVATE ZQ_HOST=1)
  set_target_properties(zq_probe_driver PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/test-drivers
                        PREFIX "lib")
  add_dependencies(test_emulator zq_probe_driver)
  target_compile_definitions(test_emulator PRIVATE
                             ZQ_PROBE_DRIVER="${CMAKE_BINARY_DIR}/test-drivers/libzq_probe_driver.so")
endif()

# Checks on the firmware images and on the driver code (no hosted headers): see tests/CMakeLists.
if(EXISTS ${CMAKE_SOURCE_DIR}/tests/host_checks.cmake)
  include(${CMAKE_SOURCE_DIR}/tests/host_checks.cmake)
endif()
if(EXISTS ${CMAKE_SOURCE_DIR}/fuzz/fuzz.cmake)
  include(${CMAKE_SOURCE_DIR}/fuzz/fuzz.cmake)
endif()
