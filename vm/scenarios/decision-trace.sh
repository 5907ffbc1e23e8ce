# The decision trace on the serial console, on drivers the firmware loads itself. Boot 0 writes
# ZQ_TraceLevel (2: decisions and errors) and the Driver#### options of driver-order. Boot 1: OVMF
# starts the five drivers from DriverOrder, the harness publishes the ESP disk's inventory and the
# boot-status point, and Sequencer's full pass runs. The serial log of boot 1 holds the decisions
# of the whole boot in order, as the same lines bootsim's --trace prints.
SCENARIO_BOOTS=2

check_boot_0() {
  expect_line "RESULT tracelevel $EFI_SUCCESS_HEX"
  local name
  for name in "${ZQ_DRIVERS[@]}"; do
    expect_line "RESULT driveroption $name [0-9A-F]{4} $EFI_SUCCESS_HEX"
  done
}

# The line number of the first trace line matching the pattern (0 when there is none).
trace_line() {
  tr -d '\r' <"$VM_DIR/serial-1.log" | grep -nE "^$1" | head -n1 | cut -d: -f1 || true
}

check_boot_1() {
  expect_line "RESULT bootstatus.install $EFI_SUCCESS_HEX"
  local startup quick listed order status option
  startup=$(trace_line '\[Sequencer\] start-up: full boot: ZQ_LegacyBootOrder missing')
  quick=$(trace_line '\[QuickStart\] decision: full boot: ')
  # The device's option: one created or taken over for it, or OVMF's own option of the disk.
  option=$(trace_line '\[Sequencer\] ((create|take-over): Boot[0-9a-f]{4} .* device 0x5a51|use: Boot[0-9a-f]{4} for device 0x5a51) \(HDD:SATA\)')
  listed=$(trace_line '\[Sequencer\] list: ZQ_UefiBootOrder written: mode (on|off), [0-9]+ entries \[')
  order=$(trace_line '\[Sequencer\] list: BootOrder set in list order: [0-9a-f]{4}')
  status=$(trace_line '\[QuickStart\] boot status point: FastBootStatus 0')
  [ -n "$startup" ] || vm_fail "no start-up decision of Sequencer on the console"
  [ -n "$quick" ] || vm_fail "no fast-boot decision of QuickStart on the console"
  [ -n "$option" ] || vm_fail "no option created or taken over for the ESP disk on the console"
  [ -n "$listed" ] || vm_fail "no ZQ_UefiBootOrder write on the console"
  [ -n "$order" ] || vm_fail "no BootOrder write on the console"
  [ -n "$status" ] || vm_fail "no boot-status record of QuickStart on the console"
  # In the order the boot takes them: start-up at the drivers' entry, then the pass.
  if [ -n "$startup" ] && [ -n "$option" ] && [ -n "$listed" ] && [ -n "$order" ]; then
    [ "$startup" -lt "$option" ] && [ "$option" -lt "$listed" ] && [ "$listed" -lt "$order" ] ||
      vm_fail "decisions out of order: start-up $startup, option $option, list $listed, BootOrder $order"
  fi
  # The trace is the drivers' own: nothing of the harness's library copy, no failed write.
  if tr -d '\r' <"$VM_DIR/serial-1.log" | grep -qE '^\[[A-Za-z]+\] error: '; then
    vm_fail "error lines in the trace: $(tr -d '\r' <"$VM_DIR/serial-1.log" | grep -E '^\[[A-Za-z]+\] error: ' | head -n3)"
  fi
}
