# The five drivers load and start under OVMF's image services and return EFI_SUCCESS.
check_boot_0() {
  local name
  for name in "${ZQ_DRIVERS[@]}"; do
    expect_line "DRIVER $name $EFI_SUCCESS_HEX $EFI_SUCCESS_HEX"
  done
  expect_line "DONE $EFI_SUCCESS_HEX"
  # Every driver image gets its loaded-image protocol from the firmware: proof that the labels
  # of the protocol report point at the right handles.
  for name in "${ZQ_DRIVERS[@]}"; do
    expect_line "NEWPROTOCOL 5B1B31A1-9562-11D2-8E3F-00A0C969723B $name"
  done
  # The report walked the real variable store: OVMF's own BootOrder is there.
  [ -n "$(var_data "$GLOBAL_GUID" BootOrder)" ] || vm_fail "BootOrder missing from the variable report"
}
