# The store OVMF and Sequencer leave on a machine with the ESP on SATA port 0 (boot index 0) and a
# virtio network card with OVMF's network stack (boot index 1), three boots of the harness's
# sequencer-pass scenario: every boot reports the store before the pass ("VARBEFORE" lines: what the
# firmware's boot manager left) and after it. tools/make-store-fixture.sh keeps the before-dumps of
# boots 0-2 as tests/fixtures/sata-net/; the host test runs bootsim with the firmware's boot
# manager on the matching machine file and compares them variable by variable.
HARNESS_SCENARIO=sequencer-pass
SCENARIO_BOOTS=3
ESP_GUID=5A510001-0000-4000-8000-00000000E5B0
disk_setup() { make_gpt_esp_disk "$1/disk.img" "$ESP_GUID"; }
disk_args() {
  disk_ide "$1/disk.img" 0 0
  VM_DISK_ARGS+=(-netdev user,id=n0,restrict=on -device virtio-net-pci,netdev=n0,mac=52:54:00:12:34:56,bootindex=1)
}

check_boot_0() { check_store_dump_boot; }
check_boot_1() { check_store_dump_boot; }
check_boot_2() { check_store_dump_boot; }
