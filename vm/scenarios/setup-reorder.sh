# A person reorders the UEFI boot list in OVMF's form browser and saves: boot 0 shows the "Boot
# Options" form, the host moves the first entry of the list one place down with keys (sendkey) and
# saves with F10; ZQ_UefiBootOrder's Sequence changes and is the only variable written. Boot 1 runs
# Sequencer's full pass, which puts BootOrder in the saved order.
# The host waits for every screen and types into the browser: a boot takes minutes on a loaded machine.
[ "$VM_BOOT_TIMEOUT" -ge 300 ] || VM_BOOT_TIMEOUT=300
SCENARIO_BOOTS=2
# Statements the highlight stops at below the first one ("Startup Menu Delay") and above the UEFI
# list in the "Boot Options" form: eight check boxes, the "UEFI Boot Order" check box and the two
# hint texts (the platform's browser lets the highlight rest on a text).
REORDER_DOWNS=12

# Keys with a pause for the browser to redraw under software emulation.
keys() {
  local port=$1
  shift
  local key
  for key in "$@"; do
    press_key "$port" "$key"
    sleep "${SETUP_KEY_WAIT:-1.5}"
  done
}

interact_boot_0() {
  local dir=$1 port=$2 log=$3 i downs=()
  wait_screen "$log" 1 240 || return 1
  sleep "${SETUP_DRAW_WAIT:-6}"
  screendump_png "$port" "$dir/boot-options.png"
  for ((i = 0; i < REORDER_DOWNS; ++i)); do downs+=(down); done
  keys "$port" "${downs[@]}"
  screendump_png "$port" "$dir/list-selected.png"
  keys "$port" ret
  screendump_png "$port" "$dir/list-open.png"
  keys "$port" kp_subtract
  screendump_png "$port" "$dir/list-moved.png"
  keys "$port" ret
  screendump_png "$port" "$dir/list-changed.png"
  keys "$port" f10
  screendump_png "$port" "$dir/save-prompt.png"
  keys "$port" y
  screendump_png "$port" "$dir/saved.png"
  keys "$port" esc
  # Should the save have failed, the browser asks whether to discard: the boot still ends.
  sleep 3
  keys "$port" d esc
}

# The hex of ZQ_UefiBootOrder in boot N's report.
uefi_list() { REPORT=$VM_DIR/report-$1.txt var_data "$VENDOR_GUID" ZQ_UefiBootOrder; }
sequence() { local l=$1 n i out=(); n=$((16#${l:2:2}${l:0:2})); for ((i = 0; i < n; ++i)); do out+=("$((16#${l:$((4 + 2 * i)):2}))"); done; echo "${out[*]}"; }
entries() { local l=$1 n i h out=(); n=$((16#${l:2:2}${l:0:2})); for ((i = 0; i < n; ++i)); do h=${l:$((54 + 4 * i)):4}; out+=("${h:2:2}${h:0:2}"); done; echo "${out[*]^^}"; }

check_boot_0() {
  expect_line "DRIVER Configurator $EFI_SUCCESS_HEX $EFI_SUCCESS_HEX"
  expect_line "DRIVER Sequencer $EFI_SUCCESS_HEX $EFI_SUCCESS_HEX"
  expect_line "RESULT orderedlist 3107 3 .*"
  expect_line "RESULT sendform Advanced 2 $EFI_SUCCESS_HEX [0-9]+"
  # The save wrote the list and nothing else.
  expect_line "RESULT setvariable.calls 1"
  expect_line "RESULT setvariable $VENDOR_GUID ZQ_UefiBootOrder 00000007 104 $EFI_SUCCESS_HEX"
  local list
  list=$(uefi_list 0)
  expect_equal "ZQ_UefiBootOrder Sequence after the save" "2 1 3" "$(sequence "$list")"
  local name
  for name in boot-options list-open list-moved save-prompt; do
    [ -s "$VM_DIR/$name.png" ] || vm_fail "no picture $name.png"
  done
  echo "  saved Sequence: $(sequence "$list") of entries $(entries "$list")"
}

check_boot_1() {
  expect_line "RESULT marker.forced $EFI_SUCCESS_HEX"
  expect_line "RESULT bootstatus.install $EFI_SUCCESS_HEX"
  # The entries as boot 0 saved them, in the order its Sequence gives: BootOrder starts with them.
  local saved seq ent want=() k order
  saved=$(uefi_list 0)
  read -ra seq <<<"$(sequence "$saved")"
  read -ra ent <<<"$(entries "$saved")"
  for k in "${seq[@]}"; do want+=("${ent[$((k - 1))]}"); done
  [ ${#want[@]} -ge 2 ] || vm_fail "boot 0 left no saved list to apply"
  read -ra order <<<"$(le16_list "$(var_data "$GLOBAL_GUID" BootOrder)")"
  expect_equal "BootOrder after the full pass" "${want[*]}" "${order[*]:0:${#want[@]}}"
  # And that is a change: boot 0 ended with BootOrder in the list's old order.
  local before=()
  read -ra before <<<"$(REPORT=$VM_DIR/report-0.txt le16_list "$(REPORT=$VM_DIR/report-0.txt var_data "$GLOBAL_GUID" BootOrder)")"
  expect_equal "BootOrder before the save (the entries in their old order)" "${ent[*]}" "${before[*]:0:${#ent[@]}}"
  echo "  BootOrder: ${order[*]}"
}
