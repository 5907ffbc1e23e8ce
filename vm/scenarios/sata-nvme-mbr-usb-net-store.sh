# The fullest store machine: the machine of sata-nvme-mbr-usb-store.sh (the ESP disk on SATA port
# 0, an NVMe disk, an MBR disk on SATA port 1, a removable USB stick; boot indexes 0 to 3) plus a
# virtio network card with OVMF's network stack (MAC 52:54:00:12:34:56, boot index 4), three boots
# of the harness's sequencer-pass scenario reporting the store before each pass.
# tools/make-store-fixture.sh sata-nvme-mbr-usb-net keeps the before-dumps as
# tests/fixtures/sata-nvme-mbr-usb-net/ for the host test OvmfStore.*.
source "$ZQ_ROOT/vm/scenarios/sata-nvme-mbr-usb-store.sh"
SCENARIO_BOOTS=3
eval "$(declare -f disk_args | sed '1s/disk_args/disks_without_card/')"
disk_args() {
  disks_without_card "$1"
  VM_DISK_ARGS+=(-netdev user,id=n0,restrict=on -device virtio-net-pci,netdev=n0,mac=52:54:00:12:34:56,bootindex=4)
}
