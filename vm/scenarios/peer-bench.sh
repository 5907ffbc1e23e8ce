# The platform's own boot manager alone, counted by ZqVmVariableCounter.efi (vm/drivers/), for the
# peer table of `make bench` (tools/bench_peer.py runs it with PEER_BENCH=1 and PEER_DISKS=N; the
# VM suite skips it). The machine: the ESP disk on SATA port 0 and N - 1 NVMe disks, each with an
# ESP and a QEMU boot index. Boot 0 writes the counter's Driver#### and deletes every Boot####
# and BootOrder; in boots 1-3 the firmware starts the counter, makes and orders its options, and
# the counter reports its calls at ReadyToBoot ("ZQVM PEER ..."); the harness then reports the
# store.
HARNESS_SCENARIO=peer-bench
SCENARIO_BOOTS=4
PEER_DISKS=${PEER_DISKS:-1}

scenario_missing() {
  [ "${PEER_BENCH:-0}" = 1 ] || echo "run by make bench"
  [ -f "$EFI_DIR/ZqVmVariableCounter.efi" ] || echo "ZqVmVariableCounter.efi not built"
}
disk_setup() {
  make_gpt_esp_disk "$1/disk.img" || return 1
  mcopy -o -i "$1/disk.img@@$ESP_OFFSET" "$EFI_DIR/ZqVmVariableCounter.efi" ::/zqvm/drivers/ZqVmVariableCounter.efi ||
    return 1
  local i
  for ((i = 1; i < PEER_DISKS; ++i)); do
    make_gpt_loader_disk "$1/nvme$i.img" /EFI/ZQ/LOADER.EFI || return 1
  done
}
disk_args() {
  disk_ide "$1/disk.img" 0 0
  local i
  for ((i = 1; i < PEER_DISKS; ++i)); do disk_nvme "$1/nvme$i.img" "$i"; done
}

check_boot_0() {
  expect_line "RESULT peer.driveroption [0-9A-F]{4} $EFI_SUCCESS_HEX"
  expect_line "RESULT peer.cleared [0-9]+ $EFI_SUCCESS_HEX"
}
check_counted() {
  expect_line "PEER START"
  expect_line "PEER TOTAL [0-9]+ [0-9]+ [0-9]+ [0-9]+"
  expect_line "PEER NAMES [0-9]+ 0"
  expect_line "DONE $EFI_SUCCESS_HEX"
}
check_boot_1() { check_counted; }
check_boot_2() { check_counted; }
check_boot_3() { check_counted; }
