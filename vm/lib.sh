#!/usr/bin/env bash
# Shared pieces of the VM runner: prerequisites, disk images, one QEMU boot, and the assertions
# that scenario files use on the harness report. Sourced by run-scenario.sh.

ZQ_ROOT=${ZQ_ROOT:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}
EFI_DIR=${EFI_DIR:-$ZQ_ROOT/build/efi}
VM_OUT=${VM_OUT:-$ZQ_ROOT/build/vm}
OVMF_CODE=${OVMF_CODE:-/usr/share/OVMF/OVMF_CODE_4M.fd}
OVMF_VARS=${OVMF_VARS:-/usr/share/OVMF/OVMF_VARS_4M.fd}
VM_BOOT_TIMEOUT=${VM_BOOT_TIMEOUT:-60}
ZQ_DRIVERS=(Sequencer QuickStart Rescuer Configurator Gatekeeper)

# The ESP starts at 1 MiB on every disk image built here (sector 2048).
ESP_OFFSET=1048576

# Prints why the VM suite cannot run here, or nothing when it can.
vm_missing_prerequisites() {
  local missing=()
  local tool
  for tool in qemu-system-x86_64 mformat mcopy mmd mkfs.fat sgdisk timeout; do
    command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
  done
  [ -r "$OVMF_CODE" ] || missing+=("$OVMF_CODE")
  [ -r "$OVMF_VARS" ] || missing+=("$OVMF_VARS")
  [ ${#missing[@]} -eq 0 ] || echo "missing ${missing[*]} (tools/install-deps.sh installs them)"
}

# Prints the firmware images that are not built yet, or nothing.
vm_missing_images() {
  local missing=() name
  for name in ZqVmHarness "${ZQ_DRIVERS[@]}"; do
    [ -f "$EFI_DIR/$name.efi" ] || missing+=("$EFI_DIR/$name.efi")
  done
  [ ${#missing[@]} -eq 0 ] || echo "not built: ${missing[*]} (run 'make efi')"
}

# make_gpt_esp_disk IMAGE: a 64 MiB GPT disk whose only partition is a FAT ESP holding the
# harness as \EFI\BOOT\BOOTX64.EFI and the drivers under \zqvm\drivers.
make_gpt_esp_disk() {
  local image=$1 esp="$1.esp"
  rm -f "$image" "$esp"
  truncate -s 64M "$image"
  # (sgdisk's -q drops the new table together with the messages: only redirect them.)
  sgdisk -o -n 1:2048:+48M -t 1:ef00 -c 1:"ZQ ESP" "$image" >/dev/null 2>&1 || return 1
  sgdisk -i 1 "$image" 2>/dev/null | grep -q "C12A7328-F81F-11D2-BA4B-00A0C93EC93B" || {
    echo "make_gpt_esp_disk: no ESP in the partition table of $image" >&2
    return 1
  }
  truncate -s 48M "$esp"
  mkfs.fat -F 16 -n ZQESP "$esp" >/dev/null || return 1
  mmd -i "$esp" ::/EFI ::/EFI/BOOT ::/zqvm ::/zqvm/drivers || return 1
  mcopy -i "$esp" "$EFI_DIR/ZqVmHarness.efi" ::/EFI/BOOT/BOOTX64.EFI || return 1
  local name
  for name in "${ZQ_DRIVERS[@]}"; do
    mcopy -i "$esp" "$EFI_DIR/$name.efi" "::/zqvm/drivers/$name.efi" || return 1
  done
  dd if="$esp" of="$image" bs=1M seek=1 conv=notrunc status=none || return 1
  rm -f "$esp"
}

# write_scenario_file IMAGE SCENARIO BOOT: the harness's \zqvm\scenario.txt for one boot.
write_scenario_file() {
  local image=$1 scenario=$2 boot=$3 tmp
  tmp=$(mktemp)
  printf 'scenario=%s\nboot=%s\n' "$scenario" "$boot" >"$tmp"
  mcopy -o -i "$image@@$ESP_OFFSET" "$tmp" ::/zqvm/scenario.txt
  rm -f "$tmp"
}

# run_qemu_boot DIR BOOT: one boot of the machine in DIR (disk.img, vars.fd). Writes
# DIR/serial-BOOT.log and DIR/report-BOOT.txt (the ZQVM lines). Returns 0 when QEMU exited by
# itself within the time-out, 124 on time-out, QEMU's status otherwise.
run_qemu_boot() {
  local dir=$1 boot=$2
  local log="$dir/serial-$boot.log"
  rm -f "$log"
  local status=0
  timeout --kill-after=5 "$VM_BOOT_TIMEOUT" qemu-system-x86_64 \
    -machine q35 -accel tcg -m 256 -smp 1 -nodefaults -display none -no-reboot \
    -drive if=pflash,format=raw,unit=0,readonly=on,file="$OVMF_CODE" \
    -drive if=pflash,format=raw,unit=1,file="$dir/vars.fd" \
    -drive if=none,id=disk0,format=raw,file="$dir/disk.img" \
    -device ide-hd,drive=disk0,bus=ide.0,bootindex=0 \
    -serial file:"$log" \
    >"$dir/qemu-$boot.log" 2>&1 || status=$?
  { echo "===== boot $boot ====="; cat "$log" 2>/dev/null; echo; } >>"$dir/serial.log"
  # Report lines: everything from "ZQVM " to the end of its line, without carriage returns.
  grep -a -o 'ZQVM .*' "$log" 2>/dev/null | tr -d '\r' >"$dir/report-$boot.txt" || true
  return $status
}

# ---- Assertions for scenario files --------------------------------------------------------------
# Each records a failure in VM_FAILURES (and prints it) instead of stopping, so that one run shows
# every mismatch. REPORT is the report file of the boot being checked.
VM_FAILURES=()

vm_fail() {
  VM_FAILURES+=("$*")
  echo "  FAIL: $*"
}

# expect_line REGEX: a report line matches ^ZQVM REGEX$.
expect_line() {
  grep -Eq "^ZQVM $1\$" "$REPORT" || vm_fail "no line matching 'ZQVM $1' in $REPORT"
}

# expect_no_line REGEX
expect_no_line() {
  if grep -Eq "^ZQVM $1\$" "$REPORT"; then vm_fail "unexpected line matching 'ZQVM $1' in $REPORT"; fi
}

# report_field REGEX N: field N (1 = the kind) of the first line matching ^ZQVM REGEX.
report_field() {
  grep -E "^ZQVM $1" "$REPORT" | head -n1 | awk -v n="$2" '{ print $(n + 1) }'
}

# expect_equal WHAT EXPECTED ACTUAL
expect_equal() {
  [ "$2" = "$3" ] || vm_fail "$1: expected '$2', got '$3'"
}

# var_data GUID NAME: the hex data of a reported variable (empty when absent).
var_data() {
  awk -v g="$1" -v n="$2" '$2 == "VAR" && $3 == g && $4 == n { print $6; exit }' "$REPORT"
}

# var_attrs GUID NAME
var_attrs() {
  awk -v g="$1" -v n="$2" '$2 == "VAR" && $3 == g && $4 == n { print $5; exit }' "$REPORT"
}

# le16_list HEX: a hex string of 16-bit little-endian words as "0001 0003 ..." (upper case).
le16_list() {
  local hex=$1 out=() i
  for ((i = 0; i + 4 <= ${#hex}; i += 4)); do out+=("${hex:i+2:2}${hex:i:2}"); done
  echo "${out[*]^^}"
}

GLOBAL_GUID=8BE4DF61-93CA-11D2-AA0D-00E098032B8C
VENDOR_GUID=FB3B9ECE-4ABA-4933-B49D-B4D67D892351
FACTORY_GUID=20AB3EB1-3C8F-4A4C-B87E-372426066D97
EFI_SUCCESS_HEX=0000000000000000
