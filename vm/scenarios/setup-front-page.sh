# The ordinary way in: with Configurator and Sequencer loaded, the harness starts the platform's
# own front page (the load option OVMF labels "UiApp"); the host opens its device manager, which
# lists the form sets of the platform-setup class, opens our "Advanced" form set from there, and
# leaves by "Continue". A picture of each screen.
# The host waits for every screen and types into the browser: a boot takes minutes on a loaded machine.
[ "$VM_BOOT_TIMEOUT" -ge 300 ] || VM_BOOT_TIMEOUT=300
interact_boot_0() {
  local dir=$1 port=$2 log=$3
  wait_screen "$log" 1 240 || return 1
  sleep "${SETUP_DRAW_WAIT:-8}"
  screendump_png "$port" "$dir/front-page.png"
  # "Select Language" is highlighted first; "Device Manager" is the next entry.
  press_key "$port" down
  sleep 1
  press_key "$port" ret
  sleep 4
  screendump_png "$port" "$dir/device-manager.png"
  # Its list: the platform's own pages (seven on this firmware), then ours in installation order:
  # "UEFI Drivers", "Advanced", ...
  local k
  for ((k = 0; k < ${FRONT_PAGE_ADVANCED_DOWNS:-7}; ++k)); do press_key "$port" down; sleep 0.7; done
  press_key "$port" ret
  sleep 5
  screendump_png "$port" "$dir/advanced-from-device-manager.png"
  press_key "$port" esc
  sleep 3
  press_key "$port" esc
  sleep 3
  # Device Manager, Boot Manager, Boot Maintenance Manager, Continue.
  for k in down down down; do press_key "$port" "$k"; sleep 1; done
  screendump_png "$port" "$dir/front-page-continue.png"
  press_key "$port" ret
}

check_boot_0() {
  expect_line "DRIVER Configurator $EFI_SUCCESS_HEX $EFI_SUCCESS_HEX"
  expect_line "RESULT frontpage.load [0-9A-F]{4} $EFI_SUCCESS_HEX"
  expect_line "RESULT frontpage.exit [0-9A-F]{16}"
  # The platform's browser read our "Advanced" form set's values: the person reached it from the
  # device manager (its list is in device-manager.png).
  local extracts
  extracts=$(report_field "RESULT frontpage.advanced.extracts" 3)
  [ "${extracts:-0}" -gt 0 ] || vm_fail "the front page never opened the Advanced form set (extracts: ${extracts:-none})"
  local name
  for name in front-page device-manager advanced-from-device-manager; do
    [ -s "$VM_DIR/$name.png" ] || vm_fail "no picture $name.png"
  done
}
