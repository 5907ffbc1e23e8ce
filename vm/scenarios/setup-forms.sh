# Setup in OVMF's own form browser: Configurator's four form sets and the "Boot Options" form with
# the two lists Sequencer builds, each shown by SendForm (the host keeps a picture of each and
# leaves it with Esc); then a varstore's round trip through the platform's config routing.
# The host waits for every screen and types into the browser: a boot takes minutes on a loaded machine.
[ "$VM_BOOT_TIMEOUT" -ge 300 ] || VM_BOOT_TIMEOUT=300
SETUP_SCREENS=(uefi-drivers advanced security main boot-options)

interact_boot_0() { pictures_of_screens "$1" "$2" "$3" "${SETUP_SCREENS[@]}"; }

check_boot_0() {
  expect_line "DRIVER Configurator $EFI_SUCCESS_HEX $EFI_SUCCESS_HEX"
  expect_line "DRIVER Sequencer $EFI_SUCCESS_HEX $EFI_SUCCESS_HEX"
  expect_line "RESULT registry.entries 2"
  expect_line "RESULT setup.build $EFI_SUCCESS_HEX"
  # Both lists are in the database's copy of the form: the UEFI list names the three options of
  # the fresh store, the ESP disk by the inventory's name; without a CSM the legacy block is the
  # hint text, no list.
  expect_line "RESULT orderedlist 3107 3 .*ZQ%0020VM%0020ESP%0020Disk.*"
  expect_no_line "RESULT orderedlist 3106 .*"
  local set
  for set in UEFI-Drivers Advanced Security Main; do
    expect_line "SCREEN form $set 1"
    expect_line "RESULT sendform $set 1 $EFI_SUCCESS_HEX [0-9]+"
  done
  expect_line "RESULT sendform Advanced 2 $EFI_SUCCESS_HEX [0-9]+"
  # ExtractConfig's answer is the stored block; routing it back writes nothing; a changed answer
  # reaches the variable, and so does the old value after it.
  expect_line "RESULT extract $EFI_SUCCESS_HEX 1 $EFI_SUCCESS_HEX"
  expect_line "RESULT route.same $EFI_SUCCESS_HEX 0"
  local changed
  changed=$(grep -E '^ZQVM RESULT route.changed ' "$REPORT" | head -n1)
  expect_line "RESULT route.changed $EFI_SUCCESS_HEX ([0-9A-F]{2}) \\1"
  expect_line "RESULT route.restored $EFI_SUCCESS_HEX ([0-9A-F]{2}) \\1"
  expect_distinct_pictures setup "${SETUP_SCREENS[@]}"
  echo "  $changed"
}
