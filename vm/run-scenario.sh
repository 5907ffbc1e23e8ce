#!/usr/bin/env bash
# Runs one VM scenario: builds its disk, gives it a private copy of the OVMF variable store, boots
# QEMU once per boot of the scenario (the copy carries the non-volatile variables from boot to boot)
# and checks the harness report of every boot. Prints "PASS <name>" or "FAIL <name> (log)" and
# exits non-zero on failure.
#   vm/run-scenario.sh drivers-load
# Logs: build/vm/<name>/serial.log (all boots), serial-<boot>.log, report-<boot>.txt.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

name=${1:?usage: run-scenario.sh <scenario>}
file="$ZQ_ROOT/vm/scenarios/$name.sh"
[ -f "$file" ] || { echo "FAIL $name (no scenario file $file)"; exit 2; }

# Scenario files set SCENARIO_BOOTS (default 1) and HARNESS_SCENARIO (default: the file name),
# may define disk_setup DIR (default: a GPT disk with the ESP) and disk_args DIR (default: that disk
# on AHCI port 0; see lib.sh), may define scenario_missing (prints why the scenario cannot run here,
# or nothing), and define check_boot_<n> for every boot n they check.
SCENARIO_BOOTS=1
HARNESS_SCENARIO=$name
disk_setup() { make_gpt_esp_disk "$1/disk.img"; }
source "$file"
# A scenario whose own prerequisites are missing here defines scenario_missing, which prints why:
# it is skipped with that reason, as the suite is when QEMU or OVMF are missing.
if declare -F scenario_missing >/dev/null; then
  why=$(scenario_missing)
  if [ -n "$why" ]; then
    echo "SKIP $name ($why)"
    exit 0
  fi
fi

dir="$VM_OUT/$name"
VM_DIR=$dir  # for scenario checks that compare boots
start=$(date +%s)

# One attempt: a fresh disk and a fresh copy of the variable store, every boot booted and checked.
# Returns 1 only when the disk cannot be built.
run_attempt() {
  rm -rf "$dir"
  mkdir -p "$dir"
  disk_setup "$dir" || return 1
  cp "$OVMF_VARS" "$dir/vars.fd"
  local boot status
  for ((boot = 0; boot < SCENARIO_BOOTS; ++boot)); do
    write_scenario_file "$dir/disk.img" "$HARNESS_SCENARIO" "$boot"
    run_qemu_boot "$dir" "$boot"
    status=$?
    REPORT="$dir/report-$boot.txt"
    if [ $status -eq 124 ] || [ $status -eq 137 ]; then
      vm_fail "boot $boot timed out after ${VM_BOOT_TIMEOUT}s"
    elif [ $status -ne 0 ]; then
      vm_fail "boot $boot: qemu exited with status $status (see $dir/qemu-$boot.log)"
    fi
    # A boot that never reached the harness leaves nothing to check, in it or in later boots.
    if [ ! -s "$REPORT" ]; then
      vm_fail "boot $boot: no report from the harness (serial log $dir/serial-$boot.log)"
      break
    fi
    expect_line "CONFIG $HARNESS_SCENARIO $boot $EFI_SUCCESS_HEX"
    expect_line "DONE [0-9A-F]{16}"
    if declare -F "check_boot_$boot" >/dev/null; then "check_boot_$boot"; fi
    # A failure that will be tried again ends the attempt at once.
    if [ ${#VM_FAILURES[@]} -gt 0 ] && will_retry && [ -n "$(scenario_transient 2>/dev/null)" ]; then break; fi
  done
  return 0
}

# A scenario that runs software other than ours (an OS guest) may set SCENARIO_ATTEMPTS and define
# scenario_transient, which prints why a failed attempt failed outside the drivers (or nothing).
# Only such a failure is tried again, from the start, and the retry is printed with its reason.
SCENARIO_ATTEMPTS=${SCENARIO_ATTEMPTS:-1}
will_retry() { [ "$attempt" -lt "$SCENARIO_ATTEMPTS" ] && declare -F scenario_transient >/dev/null; }
for ((attempt = 1; ; ++attempt)); do
  VM_FAILURES=()
  run_attempt || { echo "FAIL $name (disk set-up failed)"; exit 1; }
  [ ${#VM_FAILURES[@]} -eq 0 ] && break
  will_retry || break
  why=$(scenario_transient)
  [ -n "$why" ] || break
  rm -rf "$dir.attempt$attempt"
  mv "$dir" "$dir.attempt$attempt"
  echo "  RETRY: attempt $attempt failed outside the drivers: $why (its logs: $dir.attempt$attempt); once more from a fresh disk and store"
done

elapsed=$(($(date +%s) - start))
if [ ${#VM_FAILURES[@]} -eq 0 ]; then
  echo "PASS $name (${elapsed}s)"
  exit 0
fi
echo "FAIL $name (${elapsed}s, log: $dir/serial.log)"
exit 1
