# Firmware target: PE32+ DXE boot-service drivers for x64.
zq_sources(SRC_PLATFORM_FW platform/firmware)
zq_sources(SRC_FAKES_FW fakes)

set(FW_COMPILE_FLAGS --target=x86_64-unknown-windows ${ZQ_DRIVER_FLAGS} -mno-red-zone -mno-stack-arg-probe
    -fshort-wchar -O2 -fno-stack-protector -mgeneral-regs-only)

set(EFI_OUT ${CMAKE_BINARY_DIR}/../efi)
file(MAKE_DIRECTORY ${EFI_OUT})

foreach(name ${ZQ_DRIVERS})
  zq_driver_sources(srcs ${name})
  add_executable(${name} ${srcs} ${SRC_PLATFORM_FW})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${FW_COMPILE_FLAGS})
  target_compile_definitions(${name} PRIVATE ZQ_FIRMWARE=1)
  set_target_properties(${name} PROPERTIES SUFFIX ".efi" RUNTIME_OUTPUT_DIRECTORY ${EFI_OUT})
  target_link_options(${name} PRIVATE /subsystem:efi_boot_service_driver /entry:${name}Entry)
endforeach()

# Anything else built for firmware (the VM harness) adds itself here.
if(EXISTS ${CMAKE_SOURCE_DIR}/vm/firmware.cmake)
  include(${CMAKE_SOURCE_DIR}/vm/firmware.cmake)
endif()
set_source_files_properties(${CMAKE_SOURCE_DIR}/platform/firmware/crt.cpp PROPERTIES COMPILE_OPTIONS -fno-builtin)
