# What OVMF's own boot manager does with its automatic options between boots, on a machine with
# two SATA disks, an NVMe disk, a USB stick and a network card (all with a QEMU boot index), and no
# driver of ours. The harness reports the variables every boot and changes some automatic options
# after boots 0 and 1 (see vm/harness/scenario_firmware_options.cpp); boot 3 runs without the NVMe
# disk. The checks pin what the firmware did in the next boot; the emulator's firmware boot
# manager reproduces the same rules:
#  - an automatic option is one whose optional data is the firmware's 16-byte marker; one that is
#    not byte for byte what the firmware would write for a present device (other description,
#    inactive, not in BootOrder) is deleted, and every device without its exact option gets a new
#    one at the lowest free number, appended to BootOrder (enumeration order: USB, SATA, NVMe,
#    network as PCI numbering gives them here);
#  - options of others (no marker) are kept, whatever their text, as long as their path (full or
#    short-form) leads to a device of the machine's boot priority list; one whose device is gone is
#    deleted; an inactive one (also one with the marker followed by more data) leaves BootOrder;
#  - BootOrder is then sorted by the boot priority of the device each option leads to (options of
#    the same device keep their order), options on no such device (the firmware's applications)
#    last; moving an automatic option to another number is accepted.
HARNESS_SCENARIO=firmware-options
SCENARIO_BOOTS=4
disk_setup() {
  make_gpt_esp_disk "$1/disk.img" &&
    make_gpt_esp_disk "$1/nvme.img" &&
    make_gpt_esp_disk "$1/sata2.img" &&
    make_superfloppy_stick "$1/usb.img" "$EFI_DIR/ZqVmTinyX64.efi"
}
disk_args() {
  disk_ide "$1/disk.img" 0 0
  disk_ide "$1/sata2.img" 2 2
  [ "${boot:-0}" -ge 3 ] || disk_nvme "$1/nvme.img" 1
  disk_usb "$1/usb.img" 3
  VM_DISK_ARGS+=(-netdev user,id=n0,restrict=on -device virtio-net-pci,netdev=n0,bootindex=4)
}

# The firmware's marker in the optional data of its automatic options.
FIRMWARE_MARKER=4eac0881119f594d850ee21a522c59b2

# options_summary: one line per Boot#### of the boot's report: NUMBER ATTRIBUTES LISTED-AT DESCRIPTION|OPTIONAL-DATA
# (LISTED-AT: the position in BootOrder, - when not listed), then "ORDER n n n".
options_summary() {
  python3 - "$REPORT" "$GLOBAL_GUID" <<'PY'
import sys
order, options = [], {}
for line in open(sys.argv[1], errors="replace"):
    f = line.split()
    if len(f) < 6 or f[1] != "VAR" or f[2] != sys.argv[2]:
        continue
    data = bytes.fromhex(f[5]) if f[5] != "-" else b""
    if f[3] == "BootOrder":
        order = ["%04X" % int.from_bytes(data[i:i + 2], "little") for i in range(0, len(data), 2)]
    elif f[3].startswith("Boot") and len(f[3]) == 8 and f[3][4:] != "Next":
        attrs = int.from_bytes(data[0:4], "little")
        plen = int.from_bytes(data[4:6], "little")
        end = 6
        while end + 1 < len(data) and data[end:end + 2] != b"\0\0":
            end += 2
        desc = data[6:end].decode("utf-16-le")
        options[f[3][4:]] = (attrs, desc, data[end + 2 + plen:].hex())
for number, (attrs, desc, extra) in sorted(options.items()):
    at = order.index(number) if number in order else "-"
    print(number, "%08X" % attrs, at, desc + "|" + extra)
print("ORDER", *order)
PY
}

# option_number DESCRIPTION-REGEX: the numbers of the options whose "description|data" matches.
option_numbers() { options_summary | awk -v r="$1" '$1 != "ORDER" { line = $0; sub(/^[^ ]+ [^ ]+ [^ ]+ /, "", line); if (line ~ r) print $1 }'; }

check_boot_0() {
  options_summary >"$VM_DIR/options-0.txt"
  # One automatic option per device, each with the marker, listed in the machine's boot priority.
  local what
  for what in "QEMU HARDDISK QM00001 " "QEMU NVMe Ctrl ZQNVME3 1" "QEMU HARDDISK QM00005 " "QEMU QEMU USB HARDDRIVE" \
    "PXEv4 \\(MAC:525400123456\\)" "HTTPv6 \\(MAC:525400123456\\)"; do
    [ -n "$(option_numbers "^UEFI $what.*\\|$FIRMWARE_MARKER\$")" ] || vm_fail "boot 0: no automatic option '$what'"
  done
  expect_equal "boot 0 BootOrder" "ORDER 0002 0003 0004 0001 0005 0006 0007 0008 0009 0000 000A" \
    "$(options_summary | grep ^ORDER)"
  expect_line "EDIT renamed 0002 $EFI_SUCCESS_HEX"
  expect_line "EDIT no-marker 0005 $EFI_SUCCESS_HEX"
  expect_line "EDIT own-short 0300 $EFI_SUCCESS_HEX"
  expect_line "EDIT own-full 0301 $EFI_SUCCESS_HEX"
  expect_line "EDIT own-full 0302 $EFI_SUCCESS_HEX"
  expect_line "EDIT own-full 0303 $EFI_SUCCESS_HEX"
  expect_line "EDIT own-short 0304 $EFI_SUCCESS_HEX"
}

check_boot_1() {
  options_summary >"$VM_DIR/options-1.txt"
  # Rewritten, deactivated, deleted-but-listed and unlisted automatic options: each deleted and
  # re-created at the lowest free number, which is the old one here.
  local what
  for what in "0001 QEMU QEMU USB HARDDRIVE" "0002 QEMU HARDDISK QM00001 " "0003 QEMU NVMe Ctrl ZQNVME3 1" "0004 QEMU HARDDISK QM00005 "; do
    expect_equal "re-created option ${what#* }" "${what%% *}" "$(option_numbers "^UEFI ${what#* }.*\\|$FIRMWARE_MARKER\$")"
  done
  expect_equal "attributes of the re-created options" "00000001 00000001 00000001 00000001" \
    "$(options_summary | awk '$1 ~ /^000[1-4]$/ { print $2 }' | xargs)"
  # An option without the marker is not the firmware's: it stays, and the device gets a new
  # automatic option at the next free number.
  expect_equal "option without the marker" "0005" "$(option_numbers "^UEFI PXEv4 \\(MAC:525400123456\\)\\|\$")"
  expect_equal "re-created option" "000B" "$(option_numbers "^UEFI PXEv4 \\(MAC:525400123456\\)\\|$FIRMWARE_MARKER\$")"
  # Our own options on the first disk (short form and full path) are kept, and sorted with that
  # disk's priority: ahead of the firmware's re-created option of the same disk.
  expect_equal "own options" "0300 0301" "$(option_numbers "^ZQ (short form|full path)\\|5a51\$" | xargs)"
  # Inactive options of others (full path, the marker with a trailer behind it, short form) are
  # kept but taken out of BootOrder.
  expect_equal "inactive options of ours" "0302 00000000 - 0303 00000000 - 0304 00000000 -" \
    "$(options_summary | awk '$1 ~ /^030[2-4]$/ { print $1, $2, $3 }' | xargs)"
  expect_equal "boot 1 BootOrder" "ORDER 0300 0301 0002 0003 0004 0001 0005 0006 0007 0008 0009 000B 0000 000A" \
    "$(options_summary | grep ^ORDER)"
  expect_line "EDIT moved 0008 $EFI_SUCCESS_HEX"
  expect_line "EDIT moved 0001 $EFI_SUCCESS_HEX"
  expect_line "EDIT renamed 0002 $EFI_SUCCESS_HEX"
}

check_boot_2() {
  options_summary >"$VM_DIR/options-2.txt"
  # Automatic options moved to other numbers are still the firmware's: nothing is re-created.
  expect_equal "moved options" "0100 0200" "$(option_numbers "^UEFI (HTTPv4 |QEMU QEMU USB)" | xargs)"
  # The renamed option is re-created at the lowest free number (0001, freed by the move).
  expect_equal "renamed option" "0001" "$(option_numbers "^UEFI QEMU HARDDISK QM00001 \\|$FIRMWARE_MARKER\$")"
  expect_equal "boot 2 BootOrder" "ORDER 0300 0301 0001 0003 0004 0200 0005 0006 0007 0100 0009 000B 0000 000A" \
    "$(options_summary | grep ^ORDER)"
}

check_boot_3() {
  options_summary >"$VM_DIR/options-3.txt"
  # The NVMe disk is gone, so its option is deleted; the devices behind it moved to other PCI
  # addresses, so their options are re-created at the lowest free numbers and the old ones deleted
  # (also the one without the marker, whose path now leads nowhere).
  [ -z "$(option_numbers "NVMe")" ] || vm_fail "boot 3: the NVMe option outlived its disk"
  [ -z "$(option_numbers "^UEFI PXEv4 \\(MAC:525400123456\\)\\|\$")" ] || vm_fail "boot 3: the option without the marker outlived its path"
  expect_equal "boot 3 BootOrder" "ORDER 0300 0301 0001 0004 0002 0003 0006 0007 0008 0009 0000 000A" \
    "$(options_summary | grep ^ORDER)"
  expect_equal "stored options" "0000 0001 0002 0003 0004 0006 0007 0008 0009 000A 0300 0301 0302 0303 0304" \
    "$(options_summary | awk '$1 != "ORDER" { print $1 }' | xargs)"
}
