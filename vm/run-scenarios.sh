#!/usr/bin/env bash
# Runs every VM scenario (vm/scenarios/*.sh) under QEMU/OVMF, several at a time, and closes with
# "vm: N passed, M failed". Skips, saying why, when QEMU, OVMF or the tools are missing; fails when
# the firmware images are not built. Exits non-zero when a scenario fails.
#   VM_JOBS=4 VM_BOOT_TIMEOUT=180 vm/run-scenarios.sh [scenario ...]
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/lib.sh"

why=$(vm_missing_prerequisites)
if [ -n "$why" ]; then
  echo "vm: skipped: $why"
  echo "vm: 0 passed, 0 failed"
  exit 0
fi
why=$(vm_missing_images)
if [ -n "$why" ]; then
  echo "vm: cannot run: $why"
  echo "vm: 0 passed, 1 failed"
  exit 1
fi

if [ $# -gt 0 ]; then
  scenarios=("$@")
else
  scenarios=()
  for f in "$here"/scenarios/*.sh; do scenarios+=("$(basename "$f" .sh)"); done
fi

cpus=$(nproc 2>/dev/null || echo 2)
jobs=${VM_JOBS:-$(( cpus / 2 > 8 ? 8 : (cpus / 2 < 1 ? 1 : cpus / 2) ))}
mkdir -p "$VM_OUT"
start=$(date +%s)
echo "vm: ${#scenarios[@]} scenario(s), $jobs at a time, ${VM_BOOT_TIMEOUT}s per boot"

# Each scenario's output goes to its own file and is printed whole when it ends.
pids=()
outs=()
for s in "${scenarios[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  out="$VM_OUT/$s.result"
  # The exit status goes to a file as well: `wait -n` above may already have reaped the job, and
  # a later `wait PID` then cannot tell its status.
  rm -f "$out.rc"
  (bash "$here/run-scenario.sh" "$s" >"$out" 2>&1; echo $? >"$out.rc") &
  pids+=($!)
  outs+=("$out")
done

passed=0
failed=0
for i in "${!pids[@]}"; do
  wait "${pids[$i]}" 2>/dev/null
  if [ "$(cat "${outs[$i]}.rc" 2>/dev/null)" = 0 ]; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
  cat "${outs[$i]}"
done
echo "vm: suite took $(($(date +%s) - start))s"
echo "vm: $passed passed, $failed failed"
[ $failed -eq 0 ]
