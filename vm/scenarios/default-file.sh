# FindDefaultFileVolume on the removable-style path of every volume: the ESP on NVMe (the harness,
# x64) and an MBR disk on AHCI port 2 (a tiny x64 application) are accepted; a USB stick without a
# partition table whose \EFI\BOOT\BOOTX64.EFI is an IA-32 image is refused.
MBR_SIGNATURE=5A51AB01

disk_setup() {
  make_gpt_esp_disk "$1/disk.img" &&
    make_mbr_fat_disk "$1/mbr.img" "$EFI_DIR/ZqVmTinyX64.efi" "$MBR_SIGNATURE" &&
    make_superfloppy_stick "$1/stick.img" "$EFI_DIR/ZqVmTinyIa32.efi"
}
disk_args() {
  disk_nvme "$1/disk.img" 0
  disk_ide "$1/mbr.img" 2
  disk_usb "$1/stick.img"
}

# volume_line REGEX: the "RESULT volume <i> <verdict> <machine> <path>" line whose path matches.
volume_line() { grep -E "^ZQVM RESULT volume [0-9]+ [a-z]+ [0-9A-F]{4} $1" "$REPORT" | head -n1 | cut -d' ' -f5-7; }

# expect_volume WHAT PATH_REGEX VERDICT MACHINE
expect_volume() {
  local line
  line=$(volume_line "$2")
  if [ -z "$line" ]; then
    vm_fail "$1: no volume whose path matches '$2'"
    return
  fi
  expect_equal "$1 (verdict, default file machine)" "$3 $4" "$(cut -d' ' -f1-2 <<<"$line")"
}

check_boot_0() {
  # The block devices the firmware shows, in their text form: the NVMe namespace, the MBR disk on
  # port 2 of the chipset's AHCI controller and its partition, the stick on the xHCI controller.
  expect_line "RESULT blockio 0 0 PciRoot\(0x0\)/Pci\(0x[0-9A-F]+,0x0\)/NVMe\(0x1,[0-9A-F-]+\)"
  expect_line "RESULT blockio 1 0 PciRoot\(0x0\)/Pci\(0x[0-9A-F]+,0x0\)/NVMe\(0x1,[0-9A-F-]+\)/HD\(1,GPT,[0-9A-F-]+,0x800,0x18000\)"
  expect_line "RESULT blockio 0 0 PciRoot\(0x0\)/Pci\(0x1F,0x2\)/Sata\(0x2,0xFFFF,0x0\)"
  expect_line "RESULT blockio 1 0 PciRoot\(0x0\)/Pci\(0x1F,0x2\)/Sata\(0x2,0xFFFF,0x0\)/HD\(1,MBR,0x$MBR_SIGNATURE,0x800,0x[0-9A-F]+\)"
  expect_line "RESULT blockio 0 1 PciRoot\(0x0\)/Pci\(0x[0-9A-F]+,0x0\)/USB\(0x[0-9A-F]+,0x0\)"

  expect_volume "ESP on NVMe" 'PciRoot\(0x0\)/Pci\(0x[0-9A-F]+,0x0\)/NVMe\(0x1,[0-9A-F-]+\)/HD\(1,GPT,' accepted 8664
  expect_volume "MBR disk" 'PciRoot\(0x0\)/Pci\(0x1F,0x2\)/Sata\(0x2,0xFFFF,0x0\)/HD\(1,MBR,' accepted 8664
  expect_volume "USB stick (IA-32 default file)" 'PciRoot\(0x0\)/Pci\(0x[0-9A-F]+,0x0\)/USB\(0x[0-9A-F]+,0x0\)$' refused 014C
  expect_line "RESULT volumes 3"
  expect_line "DONE $EFI_SUCCESS_HEX"
}
