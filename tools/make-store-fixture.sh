#!/usr/bin/env bash
# Regenerates tests/fixtures/NAME/store-boot<n>.txt from the VM: runs the scenario NAME-store
# (needs `make efi`, QEMU and OVMF) and keeps, of every boot, the non-volatile variables the harness
# reported before the pass, one "GUID NAME ATTRIBUTES HEX" line each. NAME defaults to sata-nvme;
# tests/fixtures/NAME/machine.json (the same machine as OVMF boots it) is written by hand.
#   tools/make-store-fixture.sh [NAME]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
name=${1:-sata-nvme}
case $name in
  *[!a-z0-9-]* | "" | -*) echo "make-store-fixture: bad fixture name '$name'" >&2; exit 2 ;;
esac
scenario=$name-store
[ -f "$root/vm/scenarios/$scenario.sh" ] || { echo "make-store-fixture: no VM scenario $scenario" >&2; exit 2; }
out="$root/tests/fixtures/$name"
[ -f "$out/machine.json" ] || { echo "make-store-fixture: $out/machine.json missing (write it first)" >&2; exit 2; }
boots=$(sed -n 's/^SCENARIO_BOOTS=\([0-9]*\).*/\1/p' "$root/vm/scenarios/$scenario.sh")
boots=${boots:-1}
bash "$root/vm/run-scenario.sh" "$scenario"
vm_out=${VM_OUT:-$root/build/vm}
rm -f "$out"/store-boot*.txt
for ((boot = 0; boot < boots; ++boot)); do
  report="$vm_out/$scenario/report-$boot.txt"
  # Attribute bit 0 is EFI_VARIABLE_NON_VOLATILE (an odd last hex digit): only those outlive the boot.
  awk '$1 == "ZQVM" && $2 == "VARBEFORE" && $5 ~ /[13579BDFbdf]$/ { print $3, $4, $5, $6 }' "$report" \
    >"$out/store-boot$boot.txt"
  echo "$out/store-boot$boot.txt: $(wc -l <"$out/store-boot$boot.txt") variables"
done
