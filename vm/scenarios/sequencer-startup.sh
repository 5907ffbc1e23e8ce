# Sequencer's start-up decision on OVMF's store (two boots). Boot 0, fresh store: no vendor lists,
# so Sequencer installs FULL_BOOT_MARKER_PROTOCOL; the harness then stores healthy lists. Boot 1:
# the marker (a protocol) is gone after the reset, and with healthy lists Sequencer installs none.
SCENARIO_BOOTS=2
NOT_FOUND_HEX=800000000000000E

check_boot_0() {
  expect_line "RESULT marker.before $NOT_FOUND_HEX 0"
  expect_line "DRIVER Sequencer $EFI_SUCCESS_HEX $EFI_SUCCESS_HEX"
  expect_line "RESULT marker.after $EFI_SUCCESS_HEX 1"
  expect_line "RESULT healthy.uefi $EFI_SUCCESS_HEX"
  expect_line "RESULT healthy.legacy $EFI_SUCCESS_HEX"
  local entry list legacy
  entry=$(grep -E '^ZQVM RESULT healthy.entry ' "$REPORT" | awk '{ print $4 }')
  expect_equal "healthy entry is BootOrder's first" "$(le16_list "$(var_data "$GLOBAL_GUID" BootOrder)" | awk '{ print $1 }')" "$entry"
  list=$(var_data "$VENDOR_GUID" ZQ_UefiBootOrder)
  expect_equal "ZQ_UefiBootOrder size (hex digits)" 208 "${#list}"
  expect_equal "ZQ_UefiBootOrder Count, Sequence[0]" 010001 "${list:0:6}"
  expect_equal "ZQ_UefiBootOrder Entry[0]" "${entry:2:2}${entry:0:2}" "${list:54:4}"
  expect_equal "ZQ_UefiBootOrder ModeEnabled" 01 "${list:154:2}"
  legacy=$(var_data "$VENDOR_GUID" ZQ_LegacyBootOrder)
  expect_equal "ZQ_LegacyBootOrder (mode off, empty)" "$(printf '0%.0s' {1..208})" "$legacy"
  expect_line "DONE $EFI_SUCCESS_HEX"
}

check_boot_1() {
  expect_line "RESULT marker.before $NOT_FOUND_HEX 0"
  expect_line "DRIVER Sequencer $EFI_SUCCESS_HEX $EFI_SUCCESS_HEX"
  expect_line "RESULT marker.after $NOT_FOUND_HEX 0"
  # The lists are still there as boot 0 stored them: the decision read healthy lists.
  local first="$VM_DIR/report-0.txt"
  expect_equal "ZQ_UefiBootOrder after the reset" "$(REPORT=$first var_data "$VENDOR_GUID" ZQ_UefiBootOrder)" \
    "$(var_data "$VENDOR_GUID" ZQ_UefiBootOrder)"
  expect_equal "ZQ_LegacyBootOrder after the reset" "$(REPORT=$first var_data "$VENDOR_GUID" ZQ_LegacyBootOrder)" \
    "$(var_data "$VENDOR_GUID" ZQ_LegacyBootOrder)"
  expect_line "DONE $EFI_SUCCESS_HEX"
}
