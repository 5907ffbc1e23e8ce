#!/usr/bin/env bash
# Regenerates tests/fixtures/sata-nvme/store-boot<n>.txt from the VM: runs the scenario
# sata-nvme-store (needs `make efi`, QEMU and OVMF) and keeps, of every boot, the non-volatile
# variables the harness reported before the pass, one "GUID NAME ATTRIBUTES HEX" line each.
#   tools/make-store-fixture.sh
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out="$root/tests/fixtures/sata-nvme"
bash "$root/vm/run-scenario.sh" sata-nvme-store
vm_out=${VM_OUT:-$root/build/vm}
for boot in 0 1 2; do
  report="$vm_out/sata-nvme-store/report-$boot.txt"
  # Attribute bit 0 is EFI_VARIABLE_NON_VOLATILE (an odd last hex digit): only those outlive the boot.
  awk '$1 == "ZQVM" && $2 == "VARBEFORE" && $5 ~ /[13579BDFbdf]$/ { print $3, $4, $5, $6 }' "$report" \
    >"$out/store-boot$boot.txt"
  echo "$out/store-boot$boot.txt: $(wc -l <"$out/store-boot$boot.txt") variables"
done
