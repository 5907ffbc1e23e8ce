# F7 at Gatekeeper's power-on prompt under OVMF changes the power-on password: boot 0 presses F7,
# types the current password, the new one and its confirmation (sendkey) and is signed in; the
# stand-in store keeps the new hash in its non-volatile variable. Boot 1 asks again: the old
# password is refused, the new one signs in. After each boot the harness scans the memory for
# both passwords.
GK_OLD=old-secret-11
GK_NEW=new-secret-22
HARNESS_SCENARIO=gatekeeper-sign-in
SCENARIO_BOOTS=2

disk_setup() {
  local dir=$1
  make_gpt_esp_disk "$dir/disk.img" || return 1
  local esp="$dir/disk.img@@$ESP_OFFSET"
  mcopy -i "$esp" "$EFI_DIR/ZqVmCredentialStore.efi" ::/zqvm/drivers/ZqVmCredentialStore.efi || return 1
  mcopy -i "$esp" "$EFI_DIR/ZqVmPostDialog.efi" ::/zqvm/drivers/ZqVmPostDialog.efi || return 1
  credential_image "$dir/credentials.bin" PowerOnPW "$GK_OLD" || return 1
  mcopy -i "$esp" "$dir/credentials.bin" ::/zqvm/credentials.bin || return 1
  { obfuscated_hex "$GK_OLD"; echo; obfuscated_hex "$GK_NEW"; echo; } >"$dir/secret.txt"
  mcopy -i "$esp" "$dir/secret.txt" ::/zqvm/secret.txt
}

interact_boot_0() {
  local dir=$1 port=$2 log=$3
  wait_screen "$log" 1 || return 1
  press_key "$port" f7
  wait_screen "$log" 2 || return 1
  type_text "$port" "$GK_OLD"
  wait_screen "$log" 3 || return 1
  screendump_png "$port" "$dir/new-password.png"
  type_text "$port" "$GK_NEW"
  wait_screen "$log" 4 || return 1
  type_text "$port" "$GK_NEW"
}

interact_boot_1() {
  local dir=$1 port=$2 log=$3
  wait_screen "$log" 1 || return 1
  type_text "$port" "$GK_OLD"
  wait_screen "$log" 2 || return 1
  type_text "$port" "$GK_NEW"
}

check_boot_0() {
  expect_line "SCREEN 12 POST%0020Power-On%0020Password"
  expect_equal "change screens" 3 "$(grep -c '^ZQVM SCREEN 11 Change%0020Power-on%0020Password$' "$REPORT")"
  expect_line "RESULT authenticate_user $EFI_SUCCESS_HEX"
  expect_line "RESULT scan [0-9]+ 0 0"
  expect_no_line "RESULT copy .*"
  [ -s "$VM_DIR/new-password.png" ] || vm_fail "no picture of the new-password screen"
  echo "  memory scan (boot 0): $(grep -E '^ZQVM RESULT scan' "$REPORT")"
}

check_boot_1() {
  # The old password fails once, the new one signs in.
  expect_equal "power-on prompts" 2 "$(grep -c '^ZQVM SCREEN 12 POST%0020Power-On%0020Password$' "$REPORT")"
  expect_no_line "SCREEN 11 .*"
  expect_line "RESULT authenticate_user $EFI_SUCCESS_HEX"
  expect_line "RESULT scan [0-9]+ 0 0"
  expect_no_line "RESULT copy .*"
  echo "  memory scan (boot 1): $(grep -E '^ZQVM RESULT scan' "$REPORT")"
}
