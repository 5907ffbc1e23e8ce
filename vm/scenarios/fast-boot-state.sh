# The full-boot marker under OVMF's protocol services: once installed, IsFastBootActive answers
# FALSE. QEMU leaves the upper CMOS bank undecoded (0xEB reads 0xFF, "armed"), and OVMF has no
# fast-boot policy, so before the marker the answer is TRUE.
check_boot_0() {
  expect_line "RESULT cmos.upper.EB FF"
  expect_line "RESULT fastboot.before 1"
  expect_line "RESULT marker.install $EFI_SUCCESS_HEX"
  expect_line "RESULT marker.present 1"
  expect_line "RESULT fastboot.after 0"
  expect_line "DONE $EFI_SUCCESS_HEX"
}
