# Gatekeeper's power-on sign-in at a real console: the stand-in credential store holds the
# power-on password (only its salted hash reaches the VM), the stand-in dialog draws the prompt on
# the console, the host types the password with sendkey, and the harness then scans the machine's
# memory for copies of it in ASCII and UCS-2.
GK_PASSWORD=open-sesame-42

disk_setup() {
  local dir=$1
  make_gpt_esp_disk "$dir/disk.img" || return 1
  local esp="$dir/disk.img@@$ESP_OFFSET"
  mcopy -i "$esp" "$EFI_DIR/ZqVmCredentialStore.efi" ::/zqvm/drivers/ZqVmCredentialStore.efi || return 1
  mcopy -i "$esp" "$EFI_DIR/ZqVmPostDialog.efi" ::/zqvm/drivers/ZqVmPostDialog.efi || return 1
  credential_image "$dir/credentials.bin" PowerOnPW "$GK_PASSWORD" || return 1
  mcopy -i "$esp" "$dir/credentials.bin" ::/zqvm/credentials.bin || return 1
  obfuscated_hex "$GK_PASSWORD" >"$dir/secret.txt"
  mcopy -i "$esp" "$dir/secret.txt" ::/zqvm/secret.txt
}

interact_boot_0() {
  local dir=$1 port=$2 log=$3
  wait_screen "$log" 1 || return 1
  screendump_png "$port" "$dir/power-on-prompt.png"
  # Tab picks the next keyboard layout of the prompt's menu.
  press_key "$port" tab
  wait_line "$log" 'ZQVM LAYOUT ' 30 || return 1
  type_text "$port" "$GK_PASSWORD"
}

check_boot_0() {
  expect_line "DRIVER ZqVmCredentialStore $EFI_SUCCESS_HEX $EFI_SUCCESS_HEX"
  expect_line "DRIVER ZqVmPostDialog $EFI_SUCCESS_HEX $EFI_SUCCESS_HEX"
  expect_line "DRIVER Gatekeeper $EFI_SUCCESS_HEX $EFI_SUCCESS_HEX"
  expect_line "SCREEN 12 POST%0020Power-On%0020Password"
  expect_line "LAYOUT Deutsch"
  expect_line "RESULT authenticate_user $EFI_SUCCESS_HEX"
  expect_line "RESULT scan [0-9]+ 0 0"
  expect_no_line "RESULT copy .*"
  [ -s "$VM_DIR/power-on-prompt.png" ] || vm_fail "no picture of the prompt"
  echo "  memory scan: $(grep -E '^ZQVM RESULT scan' "$REPORT")"
}
