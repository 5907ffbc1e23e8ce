# The store OVMF and Sequencer leave on a machine with the ESP on SATA port 0 and an NVMe disk
# (boot indexes 0 and 1), three boots of the harness's sequencer-pass scenario: every boot reports
# the store before the pass ("VARBEFORE" lines: what the firmware's boot manager left) and after it.
# tools/make-store-fixture.sh keeps the before-dumps of boots 0-2 as tests/fixtures/sata-nvme/;
# the host test runs bootsim with the firmware's boot manager on the matching machine file and
# compares them variable by variable.
HARNESS_SCENARIO=sequencer-pass
SCENARIO_BOOTS=3
ESP_GUID=5A510001-0000-4000-8000-00000000E5B0
NVME_GUID=5A510001-0000-4000-8000-00000000E5B1
disk_setup() {
  make_gpt_esp_disk "$1/disk.img" "$ESP_GUID" && make_gpt_esp_disk "$1/nvme.img" "$NVME_GUID"
}
disk_args() {
  disk_ide "$1/disk.img" 0 0
  disk_nvme "$1/nvme.img" 1
}

check_boot_0() {
  check_store_dump_boot
  # The NVMe disk keeps OVMF's own automatic option as OVMF wrote it, and Sequencer makes no
  # option of its own beside it (one it makes for a disk without the firmware's option is described
  # by the driver's controller name, "QEMU NVMe Ctrl-ZQNVME2": the emulator's tests show that).
  expect_line "RESULT option [0-9A-F]{4} $EFI_SUCCESS_HEX 00000001 00000000 4eac0881119f594d850ee21a522c59b2 UEFI%0020QEMU%0020NVMe%0020Ctrl%0020ZQNVME2%00201 .*"
  expect_no_line "RESULT option [0-9A-F]{4} $EFI_SUCCESS_HEX [0-9A-F]{8} [0-9A-F]{8} [-0-9a-f]+ QEMU%0020NVMe%0020Ctrl-ZQNVME2 .*"
}
check_boot_1() { check_store_dump_boot; }
check_boot_2() { check_store_dump_boot; }
