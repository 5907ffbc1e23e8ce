# A power-on password that an OS tool asked for (the stand-in store holds it as the pending record
# "PendingPowerOnPW", salted hash only) is confirmed at the console under OVMF: Gatekeeper shows the
# confirmation through the harness's console key prompt inside its prompt bracket, the host keeps
# a picture and presses F1, and the pending password becomes the power-on password; the sign-in
# that follows takes it (typed with sendkey). The harness then scans the memory for it.
GK_OLD=power-old-33
GK_OS=os-chosen-44
HARNESS_SCENARIO=gatekeeper-os-request
GK_CALLER_ID=14702E6F-73FB-46D5-BF5B-F0AD781A17B7

disk_setup() {
  local dir=$1
  make_gpt_esp_disk "$dir/disk.img" || return 1
  local esp="$dir/disk.img@@$ESP_OFFSET"
  mcopy -i "$esp" "$EFI_DIR/ZqVmCredentialStore.efi" ::/zqvm/drivers/ZqVmCredentialStore.efi || return 1
  mcopy -i "$esp" "$EFI_DIR/ZqVmPostDialog.efi" ::/zqvm/drivers/ZqVmPostDialog.efi || return 1
  credential_image "$dir/credentials.bin" PowerOnPW "$GK_OLD" PendingPowerOnPW "$GK_OS" || return 1
  mcopy -i "$esp" "$dir/credentials.bin" ::/zqvm/credentials.bin || return 1
  { obfuscated_hex "$GK_OS"; echo; obfuscated_hex "$GK_OLD"; echo; } >"$dir/secret.txt"
  mcopy -i "$esp" "$dir/secret.txt" ::/zqvm/secret.txt
}

interact_boot_0() {
  local dir=$1 port=$2 log=$3
  wait_screen "$log" 1 || return 1
  screendump_png "$port" "$dir/confirmation.png"
  press_key "$port" f1
  wait_screen "$log" 2 || return 1
  type_text "$port" "$GK_OS"
}

check_boot_0() {
  expect_line "RESULT prompt.install $EFI_SUCCESS_HEX"
  expect_line "DRIVER Gatekeeper $EFI_SUCCESS_HEX $EFI_SUCCESS_HEX"
  expect_line "PROMPT Password%0020Confirmation An%0020OS%0020user%0020has%0020requested%0020the%0020creation%0020of%0020a%0020Power-On%0020Password\\. .*Press%0020F1%0020=%0020Accept Press%0020F2%0020=%0020Reject"
  expect_line "PROMPT-KEY 0"
  local order
  order=$(grep -E '^ZQVM (BRACKET|PROMPT|PROMPT-KEY|RESULT process_pending_power_on_password) ' "$REPORT" |
    cut -d' ' -f2-3 | tr '\n' ';')
  expect_equal "bracket, screen, key, result in order" \
    "BRACKET begin;PROMPT Password%0020Confirmation;PROMPT-KEY 0;BRACKET end;RESULT process_pending_power_on_password;" \
    "$(echo "$order" | cut -d';' -f1-5);"
  expect_line "BRACKET begin $GK_CALLER_ID"
  expect_line "RESULT process_pending_power_on_password $EFI_SUCCESS_HEX"
  # The committed password signs in at the first try.
  expect_equal "power-on prompts" 1 "$(grep -c '^ZQVM SCREEN 12 POST%0020Power-On%0020Password$' "$REPORT")"
  expect_line "RESULT authenticate_user $EFI_SUCCESS_HEX"
  expect_line "RESULT scan [0-9]+ 0 0"
  expect_no_line "RESULT copy .*"
  [ -s "$VM_DIR/confirmation.png" ] || vm_fail "no picture of the confirmation screen"
  echo "  memory scan: $(grep -E '^ZQVM RESULT scan' "$REPORT")"
}
