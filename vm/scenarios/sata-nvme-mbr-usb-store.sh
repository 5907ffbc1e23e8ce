# The store OVMF and Sequencer leave on a machine with the ESP disk on SATA port 0 (boot index 0),
# an NVMe disk with an ESP (boot index 1), a disk with an MBR partition table and one FAT partition
# without an ESP on SATA port 1 (boot index 2) and a removable USB stick with a FAT file system over
# the whole medium on an xHCI controller (boot index 3), three boots of the harness's
# sequencer-pass scenario: every boot reports the store before the pass ("VARBEFORE" lines: what
# the firmware's boot manager left) and after it. tools/make-store-fixture.sh sata-nvme-mbr-usb
# keeps the before-dumps of boots 0-2 as tests/fixtures/sata-nvme-mbr-usb/; the host test
# OvmfStore.* runs bootsim with the firmware's boot manager on the matching machine file and
# compares them variable by variable. Partition GUIDs, the MBR disk signature and the devices'
# serials are fixed (QEMU's defaults for the SATA disks and the stick), so the dumps repeat.
HARNESS_SCENARIO=sequencer-pass
SCENARIO_BOOTS=3
ESP_GUID=5A510001-0000-4000-8000-00000000E5B0
NVME_GUID=5A510001-0000-4000-8000-00000000E5B1
MBR_SIGNATURE=5a51b001
disk_setup() {
  make_gpt_esp_disk "$1/disk.img" "$ESP_GUID" &&
    make_gpt_esp_disk "$1/nvme.img" "$NVME_GUID" &&
    make_mbr_fat_disk "$1/mbr.img" "$EFI_DIR/ZqVmTinyX64.efi" "$MBR_SIGNATURE" &&
    make_superfloppy_stick "$1/usb.img" "$EFI_DIR/ZqVmTinyX64.efi"
}
disk_args() {
  disk_ide "$1/disk.img" 0 0
  disk_nvme "$1/nvme.img" 1
  disk_ide "$1/mbr.img" 1 2
  disk_usb "$1/usb.img" 3
}

check_boot_0() {
  check_store_dump_boot
  # What the emulator's firmware boot manager models: OVMF numbers the removable stick's option
  # first (Boot0001, after UiApp), whatever its boot index, and describes it by the USB strings, the
  # serial being QEMU's default ("1-" + the xHCI controller's PCI address + "-" + port 1); the MBR
  # disk without an ESP gets an option of the whole disk like any other.
  local marker=4eac0881119f594d850ee21a522c59b2 head="RESULT option.before"
  expect_line "$head 0001 0{16} 00000001 00000000 $marker UEFI%0020QEMU%0020QEMU%0020USB%0020HARDDRIVE%00201-0000:00:02.0-1 PciRoot\(0x0\)/Pci\(0x2,0x0\)/USB\(0x0,0x0\)"
  expect_line "$head 0004 0{16} 00000001 00000000 $marker UEFI%0020QEMU%0020HARDDISK%0020QM00003%0020 PciRoot\(0x0\)/Pci\(0x1F,0x2\)/Sata\(0x1,0xFFFF,0x0\)"
}
check_boot_1() { check_store_dump_boot; }
check_boot_2() { check_store_dump_boot; }
