# The drivers as an integrator without our source would try them: Driver#### load options in
# DriverOrder (written once by boot 0, LOAD_OPTION_ACTIVE, pointing at the .efi files on the ESP)
# make OVMF's own boot manager load and start them before any boot option. In boot 1 the harness
# starts no driver itself: the images are loaded, their protocols installed and their variables
# written before it runs.
SCENARIO_BOOTS=2

check_boot_0() {
  local name
  for name in "${ZQ_DRIVERS[@]}"; do
    expect_line "LOADED $name 0"
    expect_line "RESULT driveroption $name [0-9A-F]{4} $EFI_SUCCESS_HEX"
  done
  [ -z "$(var_data "$VENDOR_GUID" PlatformSupport)" ] || vm_fail "PlatformSupport exists before any driver ran"
  [ -n "$(var_data "$GLOBAL_GUID" DriverOrder)" ] || vm_fail "DriverOrder was not written"
  expect_no_line "DRIVER .*"
}

check_boot_1() {
  local name
  for name in "${ZQ_DRIVERS[@]}"; do
    expect_line "LOADED $name 1"
  done
  expect_no_line "DRIVER .*"
  # Protocols and variables of the drivers started by the firmware.
  expect_line "PROTOCOL FULL_BOOT_MARKER_PROTOCOL 1"
  [ "$(le16_list "$(var_data "$GLOBAL_GUID" DriverOrder)" | wc -w)" -eq 5 ] || vm_fail "DriverOrder does not hold five options"
  [ -n "$(var_data "$VENDOR_GUID" PlatformSupport)" ] || vm_fail "Configurator's PlatformSupport was not written"
}
