# Sequencer beside OVMF's own boot manager, six boots on a machine with a SATA disk with an ESP
# (port 0), an NVMe disk with an ESP, a USB stick and a virtio network card with OVMF's network
# stack, each with a QEMU boot index. Every boot the firmware's boot manager keeps its automatic
# options, starts the harness from the ESP, and the harness runs Sequencer's full pass (the
# os-guest scenario's code without a guest: the store before the pass as VARBEFORE, the pass's
# SetVariable calls, the store after it as VAR). From the second boot on:
#  - the set of stored Boot#### is the same before and after every pass and from boot to boot;
#  - every stored Boot#### is listed in BootOrder (nothing the firmware or the pass made is left
#    behind unlisted);
#  - in boots 2 to 5 the firmware changes at most BootOrder between the passes and the pass writes
#    at most BootOrder (with its unfinished-pass mark around the write); every write is printed
#    with its reason (see check_steady_boot for the one that remains).
HARNESS_SCENARIO=firmware-settle
SCENARIO_BOOTS=6
disk_setup() {
  make_gpt_esp_disk "$1/disk.img" &&
    make_gpt_esp_disk "$1/nvme.img" &&
    make_superfloppy_stick "$1/usb.img" "$EFI_DIR/ZqVmTinyX64.efi"
}
disk_args() {
  disk_ide "$1/disk.img" 0 0
  disk_nvme "$1/nvme.img" 1
  disk_usb "$1/usb.img" 2
  VM_DISK_ARGS+=(-netdev user,id=n0,restrict=on -device virtio-net-pci,netdev=n0,bootindex=3)
}

# boot_options KIND: "NUMBER LISTED" per Boot#### of the report's KIND lines (a report may hold
# the same KIND twice, the harness's pass code reporting the store before it as well) (LISTED: its position
# in BootOrder, - when not listed), sorted by number, then "ORDER n n n".
boot_options() {
  python3 - "$REPORT" "$GLOBAL_GUID" "$1" <<'PY'
import sys
order, numbers = [], set()
for line in open(sys.argv[1], errors="replace"):
    f = line.split()
    if len(f) < 6 or f[1] != sys.argv[3] or f[2] != sys.argv[2]:
        continue
    data = bytes.fromhex(f[5]) if f[5] != "-" else b""
    if f[3] == "BootOrder":
        order = ["%04X" % int.from_bytes(data[i:i + 2], "little") for i in range(0, len(data), 2)]
    elif len(f[3]) == 8 and f[3].startswith("Boot") and all(c in "0123456789ABCDEF" for c in f[3][4:]):
        numbers.add(f[3][4:])
for n in sorted(numbers):
    print(n, order.index(n) if n in order else "-")
print("ORDER", *order)
PY
}

# store_state KIND: every non-volatile global and vendor variable of the report's KIND lines as
# "guid name attributes data", sorted (what a boot leaves for the next one).
store_state() {
  awk -v k="$1" '$2 == k && substr($5, 8, 1) ~ /[13579BDFbdf]/ { print $3, $4, $5, $6 }' "$REPORT" | LC_ALL=C sort -u
}

# Why the pass writes a variable, for the printed list of a steady boot's writes.
write_reason() {
  case $1 in
    BootOrder) echo "the boot order follows the vendor list, whose IPv4/IPv6 network entries go last" ;;
    ZQ_UefiBootOrder | ZQ_LegacyBootOrder) echo "the vendor list took in or dropped an option" ;;
    UEFI_STRING_MARSHAL | LEGACY_STRING_MARSHAL) echo "the list's setup text changed" ;;
    ZQ_Disk0MapForUefiBootOrder | ZQ_Disk0MapForLegacyBootOrder) echo "the list's disk-0 map changed" ;;
    ZQ_BootOrderPassUnfinished) echo "the pass's unfinished mark, set before its first write and cleared at its end" ;;
    Boot[0-9A-F][0-9A-F][0-9A-F][0-9A-F]) echo "an option was created, rewritten or deleted" ;;
    Boot[0-9a-f]*) echo "an option's backup" ;;
    *) echo "other" ;;
  esac
}

check_boot_common() {
  local boot=$1
  expect_line "RESULT done.events 1 1"
  local bad
  bad=$(grep -E '^ZQVM RESULT setvariable ' "$REPORT" | awk '$NF != "'"$EFI_SUCCESS_HEX"'"')
  [ -z "$bad" ] || vm_fail "boot $boot: SetVariable calls that failed: $bad"
  boot_options VARBEFORE >"$VM_DIR/options-before-$boot.txt"
  boot_options VAR >"$VM_DIR/options-after-$boot.txt"
  store_state VARBEFORE >"$VM_DIR/store-before-$boot.txt"
  store_state VAR >"$VM_DIR/store-after-$boot.txt"
}

check_boot_0() { check_boot_common 0; }

# Boots 1-5: the steady state.
check_steady_boot() {
  local boot=$1 kind unlisted
  check_boot_common "$boot"
  for kind in before after; do
    unlisted=$(awk '$1 != "ORDER" && $2 == "-" { print "Boot" $1 }' "$VM_DIR/options-$kind-$boot.txt" | xargs)
    [ -z "$unlisted" ] || vm_fail "boot $boot: stored but not in BootOrder $kind the pass: $unlisted"
  done
  expect_equal "boot $boot: Boot#### before the pass against after boot 1's pass" \
    "$(awk '$1 != "ORDER" { print $1 }' "$VM_DIR/options-after-1.txt" | xargs)" \
    "$(awk '$1 != "ORDER" { print $1 }' "$VM_DIR/options-before-$boot.txt" | xargs)"
  expect_equal "boot $boot: Boot#### after the pass against after boot 1's pass" \
    "$(awk '$1 != "ORDER" { print $1 }' "$VM_DIR/options-after-1.txt" | xargs)" \
    "$(awk '$1 != "ORDER" { print $1 }' "$VM_DIR/options-after-$boot.txt" | xargs)"
  [ "$boot" -ge 2 ] || return 0
  # Between the passes the firmware changes at most the order of BootOrder; the pass writes at
  # most BootOrder (each write is printed with its reason). What remains is one disagreement
  # about the order: the pass puts the network options whose path ends in an IPv4 or IPv6 node
  # after every other list entry (the firmware's shell and setup application among them, since
  # every active UEFI option is a list entry), the firmware sorts its applications last.
  diff "$VM_DIR/store-after-$((boot - 1)).txt" "$VM_DIR/store-before-$boot.txt" >"$VM_DIR/firmware-$boot.diff"
  local changed
  changed=$(grep -E '^[<>]' "$VM_DIR/firmware-$boot.diff" | awk '{ print $3 }' | sort -u | xargs)
  [ -z "$changed" ] || echo "  boot $boot: the firmware changed since the last pass: $changed"
  [ -z "$changed" ] || [ "$changed" = BootOrder ] ||
    vm_fail "boot $boot: the firmware changed more than BootOrder since the last pass (see $VM_DIR/firmware-$boot.diff)"
  local name writes other=""
  writes=$(grep -E '^ZQVM RESULT setvariable ' "$REPORT" | awk '{ print $5 }')
  for name in $writes; do
    echo "  boot $boot: the pass writes $name: $(write_reason "$name")"
    case $name in BootOrder | ZQ_BootOrderPassUnfinished) ;; *) other="$other $name" ;; esac
  done
  [ -z "$other" ] || vm_fail "boot $boot: the pass wrote more than BootOrder:$other"
}
for b in 1 2 3 4 5; do eval "check_boot_$b() { check_steady_boot $b; }"; done
