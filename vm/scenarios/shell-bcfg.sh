# The firmware's own shell as the reference for decode: the harness starts OVMF's "EFI Internal
# Shell", whose \startup.nsh on the ESP writes `bcfg boot dump` to \zqvm\bcfg.txt and exits; then
# the harness reports every variable of that boot. The host reads the listing back from the disk
# image (mtools), builds the efivarfs dump of the reported store, and checks that bootsim decode
# lists every Boot#### of the listing with the same description and device path, and that import
# and run --export give the dump back byte for byte.

disk_setup() {
  make_gpt_esp_disk "$1/disk.img" || return 1
  local script
  script=$(mktemp)
  # The shell reads the script as ASCII; the ESP is the only file system, fs0.
  printf 'fs0:\r\nbcfg boot dump >a \\zqvm\\bcfg.txt\r\nexit\r\n' >"$script"
  mcopy -o -i "$1/disk.img@@$ESP_OFFSET" "$script" ::/startup.nsh || { rm -f "$script"; return 1; }
  rm -f "$script"
}

check_boot_0() {
  expect_line "RESULT shell.load [0-9A-F]{4} $EFI_SUCCESS_HEX"
  expect_line "RESULT shell.start $EFI_SUCCESS_HEX"
  local listing="$VM_DIR/bcfg.txt"
  mcopy -o -i "$VM_DIR/disk.img@@$ESP_OFFSET" ::/zqvm/bcfg.txt "$listing" 2>/dev/null ||
    { vm_fail "the shell wrote no \\zqvm\\bcfg.txt"; return; }
  tr -d '\r' <"$listing" >"$listing.unix"
  check_dump_against_shell
}

# "BootXXXX<TAB>description<TAB>path<TAB>Y|N (optional data)" for every option the shell lists.
bcfg_entries() {
  awk '
    /^Option: .* Variable: Boot/ { name = $4 }
    /^  Desc    - / { desc = substr($0, 13) }
    /^  DevPath - / { path = substr($0, 13) }
    /^  Optional- / { print name "\t" desc "\t" path "\t" substr($0, 13, 1) }
  ' "$1"
}

check_dump_against_shell() {
  local bootsim=${BOOTSIM:-$ZQ_ROOT/build/host/bootsim}
  if [ ! -x "$bootsim" ]; then
    echo "  (bootsim not built: $bootsim; build the host target for the dump checks)"
    return
  fi
  local dump="$VM_DIR/dump" again="$VM_DIR/dump-again" ours="$VM_DIR/decode.txt"
  rm -rf "$dump" "$again"
  mkdir -p "$dump"
  # ZQVM VAR GUID NAME ATTRIBUTES DATA: the efivarfs file is the attribute word (LE), then the data.
  awk '$2 == "VAR" { print $3, $4, $5, $6 }' "$REPORT" | while read -r guid name attrs data; do
    printf '%s%s' "${attrs:6:2}${attrs:4:2}${attrs:2:2}${attrs:0:2}" "$data" | xxd -r -p >"$dump/$name-${guid,,}"
  done
  "$bootsim" decode "$dump" >"$ours" 2>"$VM_DIR/decode.err" || vm_fail "bootsim decode failed"
  local entries count=0 name desc path line
  entries=$(bcfg_entries "$VM_DIR/bcfg.txt.unix")
  [ -n "$entries" ] || { vm_fail "no entries in the shell's listing ($VM_DIR/bcfg.txt)"; return; }
  local optional field
  while IFS=$'\t' read -r name desc path optional; do
    count=$((count + 1))
    line=$(grep -E "^$name[* ] " "$ours" | head -n1)
    [ -n "$line" ] || { vm_fail "bootsim decode does not list $name (the shell does)"; continue; }
    [ "$(printf '%s' "$line" | cut -f1 | cut -c11-)" = "$desc" ] ||
      vm_fail "$name: description '$(printf '%s' "$line" | cut -f1 | cut -c11-)', the shell shows '$desc'"
    # decode prints the optional data right after the path, as efibootmgr -v does.
    field=$(printf '%s' "$line" | cut -f2)
    if [ "$optional" = N ]; then
      [ "$field" = "$path" ] || vm_fail "$name: path '$field', the shell shows '$path'"
    else
      [ "${field#"$path"}" != "$field" ] && [ -n "${field#"$path"}" ] ||
        vm_fail "$name: path and optional data '$field', the shell shows '$path' with optional data"
    fi
  done <<<"$entries"
  echo "  shell listing: $count options, each in bootsim decode with its description and path"
  # And the dump of this boot round-trips through import and run --export byte for byte.
  "$bootsim" import "$dump" >"$VM_DIR/imported.json" 2>"$VM_DIR/import.err" || vm_fail "bootsim import failed"
  sed -i 's/^{/{"moments": [], /' "$VM_DIR/imported.json"
  "$bootsim" run "$VM_DIR/imported.json" --export "$again" >/dev/null 2>"$VM_DIR/export.err" ||
    vm_fail "bootsim run --export failed: $(head -n2 "$VM_DIR/export.err")"
  diff -r "$dump" "$again" >/dev/null || vm_fail "the dump does not round-trip byte for byte (diff -r $dump $again)"
}
