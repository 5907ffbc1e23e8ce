# An administrator password created, changed and cleared from the "Security" form set in OVMF's
# own form browser: the host selects the offered action with Enter and types each entry with
# sendkey into the console dialog stand-in (ZqVmSetupDialog.efi hands the setup dialog's calls to
# ZqVmPostDialog.efi); after each flow the harness scans the machine's memory for both passwords
# (in ASCII and UCS-2). The PNGs are the form with "Create" offered, the first entry of the new
# password, its confirmation typed (masked), the form with "Change" offered and the old-password
# entry of the clear.
[ "$VM_BOOT_TIMEOUT" -ge 300 ] || VM_BOOT_TIMEOUT=300
SP_FIRST=Admin-first-7
SP_SECOND=Admin-second-8
SP_PICTURES=(security-create create-entry confirm-entry-typed security-change clear-old-entry)

disk_setup() {
  local dir=$1
  make_gpt_esp_disk "$dir/disk.img" || return 1
  local esp="$dir/disk.img@@$ESP_OFFSET" name
  for name in ZqVmCredentialStore ZqVmPostDialog ZqVmSetupDialog; do
    mcopy -i "$esp" "$EFI_DIR/$name.efi" "::/zqvm/drivers/$name.efi" || return 1
  done
  { obfuscated_hex "$SP_FIRST"; echo; obfuscated_hex "$SP_SECOND"; echo; } >"$dir/secret.txt"
  mcopy -i "$esp" "$dir/secret.txt" ::/zqvm/secret.txt
}

# Waits for screen N, keeps a picture when a name is given, then types the text and Enter (or only
# presses Enter when the text is empty).
sp_entry() {
  local dir=$1 port=$2 log=$3 n=$4 text=$5 picture=${6:-}
  wait_screen "$log" "$n" "${SP_WAIT:-240}" || return 1
  [ -z "$picture" ] || screendump_png "$port" "$dir/$picture.png"
  if [ -n "$text" ]; then type_text "$port" "$text"; else press_key "$port" ret; fi
}

# Waits for screen N, types the text, keeps a picture of the filled (masked) field, then Enter.
sp_entry_typed() {
  local dir=$1 port=$2 log=$3 n=$4 text=$5 picture=$6
  wait_screen "$log" "$n" "${SP_WAIT:-240}" || return 1
  type_text "$port" "$text" 0
  sleep 1
  screendump_png "$port" "$dir/$picture.png"
  press_key "$port" ret
}

# Waits for the form (screen N), keeps a picture when named, and selects the offered action with
# Enter: OVMF's browser highlights the form's hint text first, the action is one line down.
sp_form() {
  local dir=$1 port=$2 log=$3 n=$4 picture=${5:-}
  wait_screen "$log" "$n" "${SP_WAIT:-240}" || return 1
  # The browser reads the varstores and draws after the line; software emulation is slow. Keys are
  # pressed once it has drawn.
  if [ -n "$picture" ]; then
    sleep "${SETUP_DRAW_WAIT:-6}"
    screendump_png "$port" "$dir/$picture.png"
  else
    sleep "${SETUP_DRAW_WAIT:-6}"
  fi
  press_key "$port" down
  sleep 1
  press_key "$port" ret
}

# The dialog of step STEP has closed and the browser draws the form again: leave it with Esc. A key
# that reached the machine before the browser read keys again is pressed once more when SendForm
# has not returned (its result line) after a while.
sp_leave() {
  local port=$1 log=$2 step=$3
  sleep 3
  press_key "$port" esc
  wait_line "$log" "ZQVM RESULT sendform $step " 30 >/dev/null && return 0
  echo "sp_leave: Esc once more after $step"
  press_key "$port" esc
}

interact_boot_0() {
  local dir=$1 port=$2 log=$3
  sp_form "$dir" "$port" "$log" 1 security-create || return 1
  sp_entry "$dir" "$port" "$log" 2 "$SP_FIRST" create-entry || return 1
  sp_entry_typed "$dir" "$port" "$log" 3 "$SP_FIRST" confirm-entry-typed || return 1
  sp_leave "$port" "$log" create
  sp_form "$dir" "$port" "$log" 4 security-change || return 1
  sp_entry "$dir" "$port" "$log" 5 "$SP_FIRST" || return 1
  sp_entry "$dir" "$port" "$log" 6 "$SP_SECOND" || return 1
  sp_entry "$dir" "$port" "$log" 7 "$SP_SECOND" || return 1
  sp_leave "$port" "$log" change
  sp_form "$dir" "$port" "$log" 8 || return 1
  sp_entry "$dir" "$port" "$log" 9 "$SP_SECOND" clear-old-entry || return 1
  sp_entry "$dir" "$port" "$log" 10 "" || return 1
  sp_entry "$dir" "$port" "$log" 11 "" || return 1
  sp_leave "$port" "$log" clear
}

check_boot_0() {
  local name
  for name in ZqVmCredentialStore ZqVmPostDialog ZqVmSetupDialog Configurator; do
    expect_line "DRIVER $name $EFI_SUCCESS_HEX $EFI_SUCCESS_HEX"
  done
  expect_line "RESULT setup.build $EFI_SUCCESS_HEX"
  expect_line "SCREEN 4 BIOS%0020Administrator%0020Password"
  expect_line "SCREEN 4 Change%0020BIOS%0020Administrator%0020Password"
  for name in create change clear; do expect_line "RESULT sendform $name $EFI_SUCCESS_HEX"; done
  # The clear needs the second password as the old one: it verifies the change too.
  expect_line "RESULT admin create 1"
  expect_line "RESULT admin change 1"
  expect_line "RESULT admin clear 0"
  expect_equal "memory scans" 3 "$(grep -c -E '^ZQVM RESULT scan [0-9]+ ' "$REPORT")"
  expect_equal "clean memory scans" 3 "$(grep -c -E '^ZQVM RESULT scan [0-9]+ 0 0$' "$REPORT")"
  expect_no_line "RESULT copy .*"
  # The same scan finds the copies the harness planted for it at the end.
  expect_line "RESULT scan.control [1-9][0-9]* [1-9][0-9]*"
  for name in "${SP_PICTURES[@]}"; do
    [ -s "$VM_DIR/$name.png" ] || vm_fail "no picture $name.png"
  done
  echo "  memory scans: $(grep -E '^ZQVM RESULT scan ' "$REPORT" | awk '{s += $4; c += $5 + $6} END {print s " bytes, " c " copies"}')"
}
