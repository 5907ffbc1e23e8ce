# Rescuer on an MBR disk whose NTFS partition, made by mkntfs, is labelled ZQ_RECOVERY (chipset
# AHCI port 2), beside the ESP disk on NVMe. The harness connects every controller first, as the platform
# has before the user can ask for recovery. The launch finds it and writes Mbr_OS_Recovery_Handle (8 bytes,
# boot-service access only) naming that disk; OVMF has no legacy region protocol, so arming the
# legacy marker fails with LocateProtocol's EFI_NOT_FOUND and the launch returns it. Before that,
# the console was switched to its largest graphics mode: the mode is reported and the screen kept
# as build/vm/recovery-mbr/screen-0.png, of that size.
HARNESS_SCENARIO=recovery

disk_setup() {
  make_gpt_esp_disk "$1/disk.img" && make_mbr_ntfs_disk "$1/mbr.img" ZQ_RECOVERY
}
disk_args() {
  disk_nvme "$1/disk.img" 0
  disk_ide "$1/mbr.img" 2
  display_std_vga
}
during_boot() { screendump_when_ready "$1" "$2" "$1/screen-$2.png"; }

# png_size FILE: "<width> <height>" from the PNG header.
png_size() {
  local hex
  hex=$(od -An -tx1 -j16 -N8 "$1" 2>/dev/null | tr -d ' \n')
  [ ${#hex} -eq 16 ] || return 1
  echo "$((16#${hex:0:8})) $((16#${hex:8:8}))"
}

check_boot_0() {
  # The label scan finds the partition at its starting LBA on the disk, and on no other device.
  expect_line "RESULT recovery.scan PciRoot\(0x0\)/Pci\(0x1F,0x2\)/Sata\(0x2,0xFFFF,0x0\) 1 2048 [01]"
  expect_no_line "RESULT recovery.scan .*NVMe.* 1 [0-9]+ [01]"
  expect_line "DRIVER Rescuer $EFI_SUCCESS_HEX $EFI_SUCCESS_HEX"
  expect_line "RESULT recovery.protocol $EFI_SUCCESS_HEX"
  expect_line "RESULT recovery.launch 800000000000000E"   # EFI_NOT_FOUND: no legacy region protocol
  expect_line "RESULT recovery.handle Gpt_OS_Recovery_Handle 800000000000000E 0 0 -"
  expect_line "RESULT recovery.handle Mbr_OS_Recovery_Handle $EFI_SUCCESS_HEX 8 2 PciRoot\(0x0\)/Pci\(0x1F,0x2\)/Sata\(0x2,0xFFFF,0x0\)"
  # The largest mode of the firmware's list is the one set.
  local largest after
  largest=$(grep -E '^ZQVM RESULT gop.largest ' "$REPORT" | cut -d' ' -f4-5)
  after=$(grep -E '^ZQVM RESULT gop.after ' "$REPORT" | cut -d' ' -f5-6)
  [ -n "$largest" ] || vm_fail "no graphics output on the console"
  expect_equal "graphics mode after the launch" "$largest" "$after"
  local screen="$VM_DIR/screen-0.png"
  if [ -s "$screen" ]; then
    expect_equal "screen capture size" "$after" "$(png_size "$screen")"
  else
    vm_fail "no screen capture $screen"
  fi
}
