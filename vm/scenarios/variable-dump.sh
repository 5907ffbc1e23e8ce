# OVMF's own variables as a dump in the efivarfs layout: the harness reports every variable of the
# global, vendor and factory namespaces after the drivers ran; the check writes them as
# Name-guid files, then bootsim decode must list the firmware's boot entries as Debian's
# efibootmgr reads them from the same files, and bootsim import / run --export must give the same
# files back byte for byte.
HARNESS_SCENARIO=drivers-load

check_boot_0() {
  local bootsim=${BOOTSIM:-$ZQ_ROOT/build/host/bootsim}
  if [ ! -x "$bootsim" ]; then
    echo "  (bootsim not built: $bootsim; build the host target for the dump checks)"
    return
  fi
  local dump="$VM_DIR/dump" again="$VM_DIR/dump-again"
  rm -rf "$dump" "$again"
  mkdir -p "$dump"
  # ZQVM VAR GUID NAME ATTRIBUTES(8 hex digits) DATA(hex): the attribute word little-endian, then the data.
  awk '$2 == "VAR" { print $3, $4, $5, $6 }' "$REPORT" | while read -r guid name attrs data; do
    printf '%s%s' "${attrs:6:2}${attrs:4:2}${attrs:2:2}${attrs:0:2}" "$data" | xxd -r -p >"$dump/$name-${guid,,}"
  done
  [ -s "$dump/BootOrder-8be4df61-93ca-11d2-aa0d-00e098032b8c" ] || vm_fail "the dump has no BootOrder"

  local ours="$VM_DIR/decode.txt" theirs="$VM_DIR/efibootmgr.txt"
  "$bootsim" decode "$dump" >"$ours" 2>"$VM_DIR/decode.err" || vm_fail "bootsim decode failed"
  [ -s "$VM_DIR/decode.err" ] && vm_fail "bootsim decode skipped files: $(head -n3 "$VM_DIR/decode.err")"
  # Every Boot#### of the firmware is listed with its description.
  local option
  for option in $(awk '$2 == "VAR" && $3 == "'"$GLOBAL_GUID"'" && $4 ~ /^Boot[0-9A-F]{4}$/ { print $4 }' "$REPORT"); do
    grep -q "^$option[* ] " "$ours" || vm_fail "bootsim decode does not list $option"
  done
  if command -v efibootmgr >/dev/null 2>&1; then
    EFIVARFS_PATH="$dump/" efibootmgr -v >"$theirs" 2>&1 || vm_fail "efibootmgr failed on the dump: $(head -n2 "$theirs")"
    # Line for line, the device path aside (efibootmgr prints some nodes in older text forms).
    local n
    n=$(wc -l <"$theirs")
    [ "$n" -ge 3 ] || vm_fail "efibootmgr printed $n lines"
    if ! diff <(head -n "$n" "$ours" | cut -f1) <(cut -f1 "$theirs") >"$VM_DIR/decode.diff"; then
      vm_fail "bootsim decode and efibootmgr -v differ (see $VM_DIR/decode.diff)"
    fi
  else
    echo "  (efibootmgr not installed: its comparison is skipped)"
  fi

  # import, then a run with no moments, exports the same files.
  "$bootsim" import "$dump" >"$VM_DIR/imported.json" 2>"$VM_DIR/import.err" || vm_fail "bootsim import failed"
  sed -i 's/^{/{"moments": [], /' "$VM_DIR/imported.json"
  "$bootsim" run "$VM_DIR/imported.json" --export "$again" >/dev/null 2>"$VM_DIR/export.err" ||
    vm_fail "bootsim run --export failed: $(head -n2 "$VM_DIR/export.err")"
  diff -r "$dump" "$again" >/dev/null || vm_fail "the dump does not round-trip byte for byte (diff -r $dump $again)"
}
