# Firmware target: PE32+ DXE boot-service drivers for x64.
zq_sources(SRC_PLATFORM_FW platform/firmware)
zq_sources(SRC_FAKES_FW fakes)

set(FW_COMPILE_FLAGS --target=x86_64-unknown-windows ${ZQ_DRIVER_FLAGS} -mno-red-zone -mno-stack-arg-probe
    -fshort-wchar -O2 -fno-stack-protector -mgeneral-regs-only)

set(EFI_OUT ${CMAKE_BINARY_DIR}/../efi)
# The decision trace's level built into the images (0 off, 1 errors, 2 decisions, 3 detail); the
# vendor variable ZQ_TraceLevel overrides it at run time. Release images keep 0.
set(ZQ_TRACE_LEVEL 0 CACHE STRING "decision trace level built into the .efi images")
file(MAKE_DIRECTORY ${EFI_OUT})

# A binary module for platform builds next to each image: an INF (from tools/binary-module.inf.in)
# and the compiled dependency expression. The FILE_GUIDs are fixed: platforms list them in FDFs.
set(ZQ_FILE_GUID_Sequencer 79D6D3F7-C794-4729-AD38-3039CBE4A6E0)
set(ZQ_FILE_GUID_QuickStart D966BAF7-C7D1-4025-AD21-34A3E2FF58AE)
set(ZQ_FILE_GUID_Rescuer 2F7A747E-61EC-46B7-885D-43E004CEC818)
set(ZQ_FILE_GUID_Configurator B9F9B054-8C3D-4783-8F41-03BE10595D87)
set(ZQ_FILE_GUID_Gatekeeper A4D15AAC-6D5A-4F55-AC5A-7FDEC0AFAA9F)
# Every driver reads and writes variables from its entry point on.
set(ZQ_DEPEX_GUIDS 1E5668E2-8481-11D4-BCF1-0080C73C8881 6441F818-6362-4E44-B570-7DBA31DD2453)

foreach(name ${ZQ_DRIVERS})
  set(ZQ_NAME ${name})
  set(ZQ_FILE_GUID ${ZQ_FILE_GUID_${name}})
  configure_file(${CMAKE_SOURCE_DIR}/tools/binary-module.inf.in ${EFI_OUT}/${name}.inf @ONLY)
  add_custom_command(OUTPUT ${EFI_OUT}/${name}.depex
                     COMMAND sh ${CMAKE_SOURCE_DIR}/tools/make-depex.sh ${EFI_OUT}/${name}.depex ${ZQ_DEPEX_GUIDS}
                     DEPENDS ${CMAKE_SOURCE_DIR}/tools/make-depex.sh VERBATIM)
  add_custom_target(${name}_depex ALL DEPENDS ${EFI_OUT}/${name}.depex)

  zq_driver_sources(srcs ${name})
  add_executable(${name} ${srcs} ${SRC_PLATFORM_FW})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${FW_COMPILE_FLAGS})
  target_compile_definitions(${name} PRIVATE ZQ_FIRMWARE=1 ZQ_MODULE_NAME="${name}")
  if(ZQ_TRACE_LEVEL)
    target_compile_definitions(${name} PRIVATE ZQ_TRACE_LEVEL=${ZQ_TRACE_LEVEL})
  endif()
  set_target_properties(${name} PROPERTIES SUFFIX ".efi" RUNTIME_OUTPUT_DIRECTORY ${EFI_OUT})
  target_link_options(${name} PRIVATE /subsystem:efi_boot_service_driver /entry:${name}Entry)
endforeach()

# Anything else built for firmware (the VM harness) adds itself here.
if(EXISTS ${CMAKE_SOURCE_DIR}/vm/firmware.cmake)
  include(${CMAKE_SOURCE_DIR}/vm/firmware.cmake)
endif()
set_source_files_properties(${CMAKE_SOURCE_DIR}/platform/firmware/crt.cpp PROPERTIES COMPILE_OPTIONS -fno-builtin)
