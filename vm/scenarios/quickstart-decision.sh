# QuickStart's fast-boot decision on OVMF. The harness turns fast boot on in setup; QEMU's upper
# CMOS bank reads 0xFF, so the pending hot-key byte 0xED demands a full boot (the second test):
# QuickStart installs FULL_BOOT_MARKER_PROTOCOL and no FAST_BOOT_SERVICE_PROTOCOL, and writes
# FastBootStatus = 0 (attributes 6: boot-service and runtime access) at the boot-status point.
NOT_FOUND_HEX=800000000000000E

check_boot_0() {
  expect_line "RESULT bootoptions.write $EFI_SUCCESS_HEX"
  expect_line "RESULT cmos.upper.ED FF"
  expect_line "RESULT marker.before $NOT_FOUND_HEX"
  expect_line "DRIVER QuickStart $EFI_SUCCESS_HEX $EFI_SUCCESS_HEX"
  expect_line "RESULT marker.after $EFI_SUCCESS_HEX"
  expect_line "RESULT service.after $NOT_FOUND_HEX"
  expect_line "RESULT status.before $NOT_FOUND_HEX 00000000 -"
  expect_line "RESULT statuspoint.install $EFI_SUCCESS_HEX"
  expect_line "RESULT status.after $EFI_SUCCESS_HEX 00000006 00"
  expect_line "DONE $EFI_SUCCESS_HEX"
}
