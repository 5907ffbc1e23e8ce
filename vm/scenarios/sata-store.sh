# The store OVMF and Sequencer leave on a machine with only the ESP disk on SATA port 0 (boot index
# 0), three boots of the harness's sequencer-pass scenario: every boot reports the store before the
# pass ("VARBEFORE" lines: what the firmware's boot manager left) and after it.
# tools/make-store-fixture.sh sata keeps the before-dumps of boots 0-2 as tests/fixtures/sata/; the
# host test OvmfStore.* runs bootsim with the firmware's boot manager on the matching machine file
# and compares them variable by variable.
HARNESS_SCENARIO=sequencer-pass
SCENARIO_BOOTS=3
ESP_GUID=5A510001-0000-4000-8000-00000000E5B0
disk_setup() { make_gpt_esp_disk "$1/disk.img" "$ESP_GUID"; }
disk_args() { disk_ide "$1/disk.img" 0 0; }

check_boot_0() {
  check_store_dump_boot
  # The ESP disk keeps OVMF's own automatic option as OVMF wrote it.
  expect_line "RESULT option [0-9A-F]{4} $EFI_SUCCESS_HEX 00000001 00000000 4eac0881119f594d850ee21a522c59b2 UEFI%0020QEMU%0020HARDDISK%0020QM00001%0020 .*"
}
check_boot_1() { check_store_dump_boot; }
check_boot_2() { check_store_dump_boot; }
