# Three wrong administrator passwords at Gatekeeper's administrator prompt under OVMF end on the
# lock screen: the host types them with sendkey and keeps a picture of the lock screen. Gatekeeper
# calls the platform's lock member just before it halts; the harness's member scans the memory for
# the three typed passwords and reports DONE, and the host then ends QEMU (a locked machine never
# returns).
GK_ADMIN=right-admin-77
GK_WRONG=(wrong-one-1 wrong-two-2 wrong-three-3)
HARNESS_SCENARIO=gatekeeper-lock

disk_setup() {
  local dir=$1 w
  make_gpt_esp_disk "$dir/disk.img" || return 1
  local esp="$dir/disk.img@@$ESP_OFFSET"
  mcopy -i "$esp" "$EFI_DIR/ZqVmCredentialStore.efi" ::/zqvm/drivers/ZqVmCredentialStore.efi || return 1
  mcopy -i "$esp" "$EFI_DIR/ZqVmPostDialog.efi" ::/zqvm/drivers/ZqVmPostDialog.efi || return 1
  credential_image "$dir/credentials.bin" AdminPW "$GK_ADMIN" || return 1
  mcopy -i "$esp" "$dir/credentials.bin" ::/zqvm/credentials.bin || return 1
  for w in "${GK_WRONG[@]}"; do obfuscated_hex "$w"; echo; done >"$dir/secret.txt"
  mcopy -i "$esp" "$dir/secret.txt" ::/zqvm/secret.txt
}

interact_boot_0() {
  local dir=$1 port=$2 log=$3 n
  for n in 1 2 3; do
    wait_screen "$log" "$n" || return 1
    [ "$n" -eq 1 ] && screendump_png "$port" "$dir/admin-prompt.png"
    type_text "$port" "${GK_WRONG[n - 1]}"
  done
  wait_screen "$log" 4 || return 1
  screendump_png "$port" "$dir/lock-screen.png"
  echo "lock screen captured; waiting for the harness to finish its scan"
  wait_line "$log" 'ZQVM DONE' 180 || return 1
  echo "harness done; ending QEMU"
  quit_qemu "$port"
}

check_boot_0() {
  expect_line "RESULT platform-services.install $EFI_SUCCESS_HEX"
  expect_line "DRIVER Gatekeeper $EFI_SUCCESS_HEX $EFI_SUCCESS_HEX"
  expect_equal "administrator prompts" 3 "$(grep -c '^ZQVM SCREEN 12 BIOS%0020Administrator%0020Password$' "$REPORT")"
  expect_line "SCREEN 0 Authentication%0020Failed"
  expect_line "RESULT lock"
  expect_line "RESULT scan [0-9]+ 0 0"
  expect_no_line "RESULT copy .*"
  # Locked: the operation never returns.
  expect_no_line "RESULT authenticate_admin .*"
  # The administrator path switches the display to 1024 x 768 before its first screen: the PNG
  # header's width and height.
  local png
  for png in admin-prompt lock-screen; do
    if [ ! -s "$VM_DIR/$png.png" ]; then
      vm_fail "no picture $png.png"
    else
      expect_equal "$png.png is 1024 x 768" 0000040000000300 "$(head -c 24 "$VM_DIR/$png.png" | tail -c 8 | od -An -tx1 | tr -d ' \n')"
    fi
  done
  echo "  memory scan: $(grep -E '^ZQVM RESULT scan' "$REPORT")"
}
