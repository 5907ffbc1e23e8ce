# The VM harness: a UEFI application (BOOTX64.EFI of the test ESP) that loads the .efi drivers
# from its own partition under OVMF and reports what happened over the serial port.
# Included by cmake/firmware.cmake, which defines FW_COMPILE_FLAGS, SRC_PLATFORM_FW and EFI_OUT.
file(GLOB SRC_VM_HARNESS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/vm/harness/*.cpp)

add_executable(ZqVmHarness ${SRC_VM_HARNESS} ${SRC_PLATFORM} ${SRC_PLATFORM_FW} ${SRC_BOOTMANAGER})
target_include_directories(ZqVmHarness PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_options(ZqVmHarness PRIVATE ${FW_COMPILE_FLAGS})
target_compile_definitions(ZqVmHarness PRIVATE ZQ_FIRMWARE=1)
set_target_properties(ZqVmHarness PROPERTIES SUFFIX ".efi" RUNTIME_OUTPUT_DIRECTORY ${EFI_OUT})
target_link_options(ZqVmHarness PRIVATE /subsystem:efi_application /entry:HarnessEntry)
