# BootLoadOption of the library linked into the harness, on a second GPT disk (chipset AHCI port 1)
# that holds the test OS loader twice. A stored Boot#### named by BootNext: the loader sees its
# number as BootCurrent and its load options, BootNext is consumed, BootCurrent is gone afterwards.
# An option that is not stored: it gets a number outside BootOrder and outside every stored
# Boot#### (a decoy Boot#### sits on the lowest number BootOrder leaves free), and the loader's
# EFI_ABORTED comes back as the boot's status.
ABORTED_HEX=8000000000000015
NOT_FOUND_HEX=800000000000000E

disk_setup() {
  make_gpt_esp_disk "$1/disk.img" &&
    make_gpt_loader_disk "$1/loader.img" '\EFI\ZQ\LOADER.EFI' &&
    esp_put_loader "$1/loader.img" '\EFI\ZQ\ABORT.EFI' "$ABORTED_HEX"
}
disk_args() {
  disk_ide "$1/disk.img" 0 0
  disk_ide "$1/loader.img" 1
}

# Result fields of a "RESULT <key> ..." line, without the key.
result() { grep -E "^ZQVM RESULT $1( |\$)" "$REPORT" | head -n1 | cut -d' ' -f4-; }
# The ZQVM encoding of an ASCII text as UCS-2 hex with its null (what the loader shows as hex).
ucs2z_hex() { printf '%s0000' "$(ucs2_hex "$1")"; }

check_boot_0() {
  # q35 decodes nothing at port 0x408: the guard waits its 64 rounds and lets the boot go on.
  expect_line "RESULT timer.guard FFFFFFFF 64"
  expect_no_line "ERROR .*"
  local number path loader_path
  number=$(result stored | awk '{ print $2 }')
  expect_equal "stored option" "$EFI_SUCCESS_HEX" "$(result stored | awk '{ print $1 }')"
  path=$(result loader.path)
  [[ "$path" == PciRoot\(0x0\)/Pci\(0x1F,0x2\)/Sata\(0x1,0xFFFF,0x0\)/HD\(1,GPT,*\)/\\EFI\\ZQ\\LOADER.EFI ]] ||
    vm_fail "loader path on the second disk: '$path'"
  expect_equal "BootNext before the boot" "$EFI_SUCCESS_HEX $(le16_hex "$number")" "$(result bootnext.before)"

  # The first start: the stored option, with the number as BootCurrent.
  expect_equal "loader 1 path (as started)" "$path" "$(loader_field "$REPORT" PATH 1 1)"
  expect_equal "loader 1 options (size hex text)" \
    "34 $(ucs2z_hex zq-stored-option) zq-stored-option" \
    "$(loader_field "$REPORT" OPTIONS 1 1) $(loader_field "$REPORT" OPTIONS 2 1) $(loader_field "$REPORT" OPTIONS 3 1)"
  expect_equal "loader 1 BootCurrent" "$number" "$(loader_field "$REPORT" BOOTCURRENT 1 1)"
  expect_equal "loader 1 return" "$EFI_SUCCESS_HEX" "$(loader_field "$REPORT" RETURN 1 1)"
  expect_line "RESULT boot.stored $EFI_SUCCESS_HEX"
  expect_line "RESULT bootnext.after $NOT_FOUND_HEX -"
  expect_line "RESULT bootcurrent.after.stored $NOT_FOUND_HEX -"

  # The second start: an option not stored, with a decoy Boot#### outside BootOrder.
  local decoy order stored unstored
  decoy=$(result decoy | awk '{ print $2 }')
  expect_equal "decoy written" "$EFI_SUCCESS_HEX" "$(result decoy | awk '{ print $1 }')"
  order=$(le16_list "$(result bootorder.unstored | awk '{ print $2 }')")
  stored=$(result stored.before.unstored)
  [[ " $stored " == *" $decoy "* ]] || vm_fail "decoy Boot$decoy not among the stored options ($stored)"
  [[ " $order " == *" $number "* ]] || vm_fail "stored option $number not in BootOrder ($order)"
  unstored=$(loader_field "$REPORT" BOOTCURRENT 1 2)
  if [ -z "$unstored" ]; then
    vm_fail "the unstored option's loader did not run"
  else
    [[ " $order " != *" $unstored "* ]] || vm_fail "unstored option got $unstored, which BootOrder holds ($order)"
    [[ " $stored " != *" $unstored "* ]] || vm_fail "unstored option got $unstored, a stored Boot#### ($stored)"
    [[ " $(result stored.after) " == *" $unstored "* ]] || vm_fail "no Boot$unstored stored for the unstored option"
  fi
  expect_equal "BootOrder unchanged by the unstored option" \
    "$(result bootorder.unstored)" "$(result bootorder.after)"
  expect_equal "loader 2 path" "$(result abort.path)" "$(loader_field "$REPORT" PATH 1 2)"
  expect_equal "loader 2 options text" zq-unstored-option "$(loader_field "$REPORT" OPTIONS 3 2)"
  expect_equal "loader 2 return (its status file)" "$ABORTED_HEX" "$(loader_field "$REPORT" RETURN 1 2)"
  expect_line "RESULT boot.unstored $ABORTED_HEX"
  expect_line "RESULT bootcurrent.after.unstored $NOT_FOUND_HEX -"

  # The third start: a short-form option; the loader runs from the expanded path.
  [[ "$(result shortform.path)" == HD\(1,GPT,*\)/\\EFI\\ZQ\\LOADER.EFI ]] ||
    vm_fail "short-form path: '$(result shortform.path)'"
  expect_equal "loader 3 path (expanded)" "$path" "$(loader_field "$REPORT" PATH 1 3)"
  expect_equal "loader 3 options text" zq-short-form "$(loader_field "$REPORT" OPTIONS 3 3)"
  expect_line "RESULT boot.shortform $EFI_SUCCESS_HEX"
  expect_line "DONE $EFI_SUCCESS_HEX"
}
