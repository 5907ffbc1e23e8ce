# The VM harness: a UEFI application (BOOTX64.EFI of the test ESP) that loads the .efi drivers
# from its own partition under OVMF and reports what happened over the serial port.
# Included by cmake/firmware.cmake, which defines FW_COMPILE_FLAGS, SRC_PLATFORM_FW and EFI_OUT.
file(GLOB SRC_VM_HARNESS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/vm/harness/*.cpp)
# The stand-ins for platform components that the harness publishes under OVMF.
set(SRC_VM_FAKES ${CMAKE_SOURCE_DIR}/fakes/boot_device_inventory.cpp ${CMAKE_SOURCE_DIR}/fakes/question_callback_registry.cpp)
# Rescuer's scan of one block device, which the recovery scenario runs on every disk as a check.
set(SRC_VM_RECOVERY ${CMAKE_SOURCE_DIR}/recovery/recovery_target.cpp ${CMAKE_SOURCE_DIR}/recovery/legacy_marker.cpp)

add_executable(ZqVmHarness ${SRC_VM_HARNESS} ${SRC_VM_FAKES} ${SRC_VM_RECOVERY} ${SRC_PLATFORM} ${SRC_PLATFORM_FW} ${SRC_BOOTMANAGER})
target_include_directories(ZqVmHarness PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_options(ZqVmHarness PRIVATE ${FW_COMPILE_FLAGS})
target_compile_definitions(ZqVmHarness PRIVATE ZQ_FIRMWARE=1 ZQ_MODULE_NAME="Harness")
set_target_properties(ZqVmHarness PROPERTIES SUFFIX ".efi" RUNTIME_OUTPUT_DIRECTORY ${EFI_OUT})
target_link_options(ZqVmHarness PRIVATE /subsystem:efi_application /entry:HarnessEntry)

# Two tiny applications as default files of test volumes: one x64, one IA-32 (which a 64-bit
# firmware must not take as its default file).
add_executable(ZqVmTinyX64 ${CMAKE_SOURCE_DIR}/vm/images/tiny_app.cpp)
target_compile_options(ZqVmTinyX64 PRIVATE ${FW_COMPILE_FLAGS})
set_target_properties(ZqVmTinyX64 PROPERTIES SUFFIX ".efi" RUNTIME_OUTPUT_DIRECTORY ${EFI_OUT})
target_link_options(ZqVmTinyX64 PRIVATE /subsystem:efi_application /entry:ZqVmTinyEntry)

# The toolchain's link rule is x64-only, so the IA-32 image is compiled and linked here. On IA-32
# the entry symbol carries the C decoration (a leading underscore); lld-link adds it to /entry.
set(ZQ_TINY_IA32_OBJ ${CMAKE_CURRENT_BINARY_DIR}/ZqVmTinyIa32.obj)
set(ZQ_TINY_IA32_EFI ${EFI_OUT}/ZqVmTinyIa32.efi)
add_custom_command(
  OUTPUT ${ZQ_TINY_IA32_EFI}
  COMMAND ${CMAKE_CXX_COMPILER} --target=i686-unknown-windows -ffreestanding -nostdlibinc -fno-exceptions
          -fno-rtti -fno-stack-protector -mno-stack-arg-probe -mgeneral-regs-only -O2 -std=c++20
          -c ${CMAKE_SOURCE_DIR}/vm/images/tiny_app.cpp -o ${ZQ_TINY_IA32_OBJ}
  COMMAND ${CMAKE_LINKER} /nologo /nodefaultlib /machine:x86 /subsystem:efi_application
          /entry:ZqVmTinyEntry ${ZQ_TINY_IA32_OBJ} /out:${ZQ_TINY_IA32_EFI}
  DEPENDS ${CMAKE_SOURCE_DIR}/vm/images/tiny_app.cpp
  COMMENT "Building the IA-32 test application ZqVmTinyIa32.efi"
  VERBATIM)
add_custom_target(ZqVmTinyIa32 ALL DEPENDS ${ZQ_TINY_IA32_EFI})

# Stand-ins for outside platform components as boot-service drivers, loaded by the harness from
# \zqvm\drivers like the system's own drivers.
add_executable(ZqVmCredentialStore ${CMAKE_SOURCE_DIR}/vm/drivers/credential_store_driver.cpp
               ${CMAKE_SOURCE_DIR}/fakes/credential_store.cpp ${CMAKE_SOURCE_DIR}/fakes/sha256.cpp
               ${CMAKE_SOURCE_DIR}/vm/harness/esp.cpp ${SRC_PLATFORM} ${SRC_PLATFORM_FW})
target_include_directories(ZqVmCredentialStore PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_options(ZqVmCredentialStore PRIVATE ${FW_COMPILE_FLAGS})
target_compile_definitions(ZqVmCredentialStore PRIVATE ZQ_FIRMWARE=1)
set_target_properties(ZqVmCredentialStore PROPERTIES SUFFIX ".efi" RUNTIME_OUTPUT_DIRECTORY ${EFI_OUT})
target_link_options(ZqVmCredentialStore PRIVATE /subsystem:efi_boot_service_driver /entry:ZqVmCredentialStoreEntry)

add_executable(ZqVmPostDialog ${CMAKE_SOURCE_DIR}/vm/drivers/post_dialog_driver.cpp
               ${CMAKE_SOURCE_DIR}/vm/harness/serial.cpp ${SRC_PLATFORM} ${SRC_PLATFORM_FW})
target_include_directories(ZqVmPostDialog PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_options(ZqVmPostDialog PRIVATE ${FW_COMPILE_FLAGS})
target_compile_definitions(ZqVmPostDialog PRIVATE ZQ_FIRMWARE=1)
set_target_properties(ZqVmPostDialog PROPERTIES SUFFIX ".efi" RUNTIME_OUTPUT_DIRECTORY ${EFI_OUT})
target_link_options(ZqVmPostDialog PRIVATE /subsystem:efi_boot_service_driver /entry:ZqVmPostDialogEntry)

# The setup dialog (SETUP_DIALOG_PROTOCOL) handed to the console dialog stand-in above.
add_executable(ZqVmSetupDialog ${CMAKE_SOURCE_DIR}/vm/drivers/setup_dialog_driver.cpp ${SRC_PLATFORM} ${SRC_PLATFORM_FW})
target_include_directories(ZqVmSetupDialog PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_options(ZqVmSetupDialog PRIVATE ${FW_COMPILE_FLAGS})
target_compile_definitions(ZqVmSetupDialog PRIVATE ZQ_FIRMWARE=1)
set_target_properties(ZqVmSetupDialog PROPERTIES SUFFIX ".efi" RUNTIME_OUTPUT_DIRECTORY ${EFI_OUT})
target_link_options(ZqVmSetupDialog PRIVATE /subsystem:efi_boot_service_driver /entry:ZqVmSetupDialogEntry)

# The test OS loader: reports its device path, load options and BootCurrent over COM1 and returns
# the status its ".status" file names (vm/images/test_loader.cpp).
add_executable(ZqVmTestLoader ${CMAKE_SOURCE_DIR}/vm/images/test_loader.cpp ${CMAKE_SOURCE_DIR}/vm/harness/serial.cpp
               ${CMAKE_SOURCE_DIR}/vm/harness/esp.cpp ${SRC_PLATFORM} ${SRC_PLATFORM_FW})
target_include_directories(ZqVmTestLoader PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_options(ZqVmTestLoader PRIVATE ${FW_COMPILE_FLAGS})
target_compile_definitions(ZqVmTestLoader PRIVATE ZQ_FIRMWARE=1)
set_target_properties(ZqVmTestLoader PROPERTIES SUFFIX ".efi" RUNTIME_OUTPUT_DIRECTORY ${EFI_OUT})
target_link_options(ZqVmTestLoader PRIVATE /subsystem:efi_application /entry:ZqVmTestLoaderEntry)

# The peer in the benchmark: counts the firmware's variable calls through the runtime-services
# table from its start (a Driver#### option) to ReadyToBoot and reports them on COM1.
add_executable(ZqVmVariableCounter ${CMAKE_SOURCE_DIR}/vm/drivers/variable_counter_driver.cpp
               ${CMAKE_SOURCE_DIR}/vm/harness/serial.cpp ${SRC_PLATFORM} ${SRC_PLATFORM_FW})
target_include_directories(ZqVmVariableCounter PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_options(ZqVmVariableCounter PRIVATE ${FW_COMPILE_FLAGS})
target_compile_definitions(ZqVmVariableCounter PRIVATE ZQ_FIRMWARE=1)
set_target_properties(ZqVmVariableCounter PROPERTIES SUFFIX ".efi" RUNTIME_OUTPUT_DIRECTORY ${EFI_OUT})
target_link_options(ZqVmVariableCounter PRIVATE /subsystem:efi_boot_service_driver /entry:ZqVmVariableCounterEntry)
