# Secure Boot on OVMF for real: the firmware with the distribution's test key enrolled, the harness
# and the five drivers signed with that key (sbsign), the test loader on a second GPT disk twice:
# unsigned as \EFI\ZQ\UNSIGNED.EFI and signed as \EFI\ZQ\SIGNED.EFI. OVMF's policy refuses an image
# that fails authentication outright: LoadImage answers EFI_ACCESS_DENIED (no image handle) rather
# than EFI_SECURITY_VIOLATION. Booting the unsigned one fails with that status after the Secure Boot
# screen, drawn on the console by the harness's
# key-prompt stand-in inside the harness's bracket; the host keeps the screen as
# secure-boot-screen.png and answers it with Enter. The signed one then boots on the same machine.
use_secure_boot_firmware
ACCESS_DENIED_HEX=800000000000000F
HARNESS_CALLER_ID=6A1C0E7B-52D4-4F3A-9E61-0B7D2C94A815

disk_setup() {
  local dir=$1
  sign_efi_images "$dir/signed" ZqVmHarness "${ZQ_DRIVERS[@]}" ZqVmTestLoader || return 1
  EFI_DIR="$dir/signed" make_gpt_esp_disk "$dir/disk.img" || return 1
  make_gpt_loader_disk "$dir/loader.img" '\EFI\ZQ\UNSIGNED.EFI' &&
    esp_put_loader "$dir/loader.img" '\EFI\ZQ\SIGNED.EFI' "" "$dir/signed/ZqVmTestLoader.efi"
}
disk_args() {
  disk_ide "$1/disk.img" 0 0
  disk_ide "$1/loader.img" 1
}

interact_boot_0() {
  local dir=$1 port=$2 log=$3
  wait_screen "$log" 1 || return 1
  screendump_png "$port" "$dir/secure-boot-screen.png"
  press_key "$port" ret
}

result() { grep -E "^ZQVM RESULT $1( |\$)" "$REPORT" | head -n1 | cut -d' ' -f4-; }

check_boot_0() {
  expect_line "RESULT secureboot $EFI_SUCCESS_HEX 01"
  local name
  for name in "${ZQ_DRIVERS[@]}"; do expect_line "DRIVER $name $EFI_SUCCESS_HEX $EFI_SUCCESS_HEX"; done
  expect_line "RESULT prompt.install $EFI_SUCCESS_HEX"
  expect_line "RESULT vendor.lists $EFI_SUCCESS_HEX"

  # The unsigned loader never runs; the screen comes inside the bracket, Enter ends it.
  [[ "$(result unsigned)" == *'\EFI\ZQ\UNSIGNED.EFI' ]] || vm_fail "unsigned loader not found: '$(result unsigned)'"
  expect_line "PROMPT Secure%0020Boot Selected%0020boot%0020image%0020did%0020not%0020authenticate. Please%0020press%0020enter%0020to%0020attempt%0020boot%0020to%0020next%0020device."
  expect_line "SCREEN key-prompt Secure%0020Boot"
  expect_line "PROMPT-KEY 0"
  local order
  order=$(grep -E '^ZQVM (BRACKET|PROMPT|PROMPT-KEY|RESULT unsigned boot) ' "$REPORT" | cut -d' ' -f2-3 | tr '\n' ';')
  expect_equal "bracket, screen, key, result in order" \
    "BRACKET begin;PROMPT Secure%0020Boot;PROMPT-KEY 0;BRACKET end;RESULT unsigned;" "$order"
  expect_line "BRACKET begin $HARNESS_CALLER_ID"
  expect_line "BRACKET end $HARNESS_CALLER_ID"
  expect_line "RESULT unsigned boot $ACCESS_DENIED_HEX"

  # Only the signed loader starts.
  expect_equal "loader starts" 1 "$(grep -c '^ZQVM LOADER PATH ' "$REPORT")"
  expect_equal "signed loader path" "$(result signed)" "$(loader_field "$REPORT" PATH 1)"
  expect_equal "signed loader options" zq-signed "$(loader_field "$REPORT" OPTIONS 3)"
  [[ "$(loader_field "$REPORT" BOOTCURRENT 1)" =~ ^[0-9A-F]{4}$ ]] || vm_fail "signed loader saw no BootCurrent"
  expect_line "RESULT signed boot $EFI_SUCCESS_HEX"
  expect_line "DONE $EFI_SUCCESS_HEX"

  local png="$VM_DIR/secure-boot-screen.png"
  if [ ! -s "$png" ]; then
    vm_fail "no picture of the Secure Boot screen"
  else
    expect_equal "PNG signature" 89504e470d0a1a0a "$(head -c 8 "$png" | od -An -tx1 | tr -d ' \n')"
  fi
}
