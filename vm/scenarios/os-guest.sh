# The operating system as a client of the boot options: a Linux guest (Debian's kernel, busybox and
# efibootmgr; vm/guest/build-guest.sh) boots on the variable store right after the drivers' full
# pass, in the same boot, as the OS would once the boot manager starts it (the harness starts the
# kernel's EFI stub from the ESP with initrd= and console=ttyS0 as its load options).
# Boot 0: fresh store, pass; the guest lists the entries (efibootmgr -v) and creates "OS Loader"
#   (efibootmgr -c, first in BootOrder) for \EFI\os\grubx64.efi, a copy of the harness.
# Boot 1: the firmware starts that entry; the pass keeps it stored and first in BootOrder.
# Boot 2: the same; then the guest lists again and sets BootNext (efibootmgr -n) to an active
#   option of the ESP disk.
# Boot 3: the firmware starts BootNext and consumes it; the pass keeps "OS Loader" first.
# Boot 4: the firmware starts "OS Loader" again, and the pass keeps it first. BootNext changed
#   nothing else: the firmware changed in boot 3 what it changes in this ordinary boot (nothing,
#   now that the pass leaves the firmware's own automatic options as it wrote them), and the pass
#   left the same store.
# Each guest listing must show the entries bootsim decode prints for the store the harness dumped
# after that boot's pass.
HARNESS_SCENARIO=os-guest
SCENARIO_BOOTS=5
# A boot with the guest takes twice as long as one without (about 15 s more under TCG).
[ "$VM_BOOT_TIMEOUT" -ge 180 ] || VM_BOOT_TIMEOUT=180
# The guest is Debian's kernel and tools, not ours: an attempt in which the guest did not finish
# (its watchdog reported a command that never returned, or the boot timed out after the harness had
# started it) is tried once more, and what the guest's kernel said is printed.
SCENARIO_ATTEMPTS=2
scenario_transient() {
  local r boot
  for r in "$VM_DIR"/report-*.txt; do
    [ -f "$r" ] || continue
    boot=${r##*/report-}
    boot=${boot%.txt}
    grep -q '^ZQVM GUEST BEGIN' "$r" || continue
    grep -Eq '^ZQVM GUEST END [0-9]+$' "$r" && continue
    { grep -E '^ZQVM GUEST HUNG' "$r" | head -n 20; grep -E '^ZQVM GUEST DMESG' "$r" | tail -n 25; } | sed 's/^/    /' >&2
    echo "the Linux guest did not finish in boot $boot ($(grep -m1 -E '^ZQVM GUEST HUNG' "$r" | cut -c12- || true))"
    return 0
  done
}
GUEST_DIR=${GUEST_DIR:-$ZQ_ROOT/build/guest}
BOOTSIM=${BOOTSIM:-$ZQ_ROOT/build/host/bootsim}
OS_LOADER_PATH='\EFI\os\grubx64.efi'
OS_LOADER_LABEL='OS Loader'

scenario_missing() {
  local why
  why=$(bash "$ZQ_ROOT/vm/guest/build-guest.sh" --missing)
  [ -x "$BOOTSIM" ] || why="${why:+$why; }bootsim not built ($BOOTSIM; build the host target)"
  echo "$why"
}

# put_guest_script DIR LINES...: \zqvm\guest.sh for the next boot, the guest's helpers first
# (without LINES: no guest in the next boot).
put_guest_script() {
  local dir=$1 script="$1/guest.sh"
  shift
  if [ $# -eq 0 ]; then
    mdel -i "$dir/disk.img@@$ESP_OFFSET" ::/zqvm/guest.sh 2>/dev/null || true
    return 0
  fi
  cat >"$script" <<'SH'
# run TAG COMMAND...: the command's output as "ZQVM GUEST TAG <line>", then its exit status.
run() {
  tag=$1
  shift
  "$@" >/tmp/out 2>&1
  rc=$?
  sed "s/^/ZQVM GUEST $tag /" /tmp/out
  echo "ZQVM GUEST RESULT $tag $rc"
}
# dump PHASE: every variable efivarfs shows, as "ZQVM GUEST VAR PHASE <file name> <hex>".
dump() {
  for f in /sys/firmware/efi/efivars/*-*; do
    echo "ZQVM GUEST VAR $1 ${f##*/} $(od -An -v -tx1 "$f" | tr -d ' \n')"
  done
}
SH
  printf '%s\n' "$@" >>"$script"
  mcopy -o -i "$dir/disk.img@@$ESP_OFFSET" "$script" ::/zqvm/guest.sh
}

disk_setup() {
  local dir=$1
  bash "$ZQ_ROOT/vm/guest/build-guest.sh" "$GUEST_DIR" || return 1
  make_gpt_esp_disk "$dir/disk.img" || return 1
  esp_put_loader "$dir/disk.img" '\EFI\linux\vmlinuz.efi' "" "$GUEST_DIR/vmlinuz.efi" || return 1
  esp_put_loader "$dir/disk.img" '\EFI\linux\initrd.img' "" "$GUEST_DIR/initrd.img" || return 1
  esp_put_loader "$dir/disk.img" "$OS_LOADER_PATH" "" "$EFI_DIR/ZqVmHarness.efi" || return 1
  put_guest_script "$dir" "run LIST efibootmgr -v" "dump before" \
    "run CREATE efibootmgr -c -d /dev/sda -p 1 -l '$OS_LOADER_PATH' -L '$OS_LOADER_LABEL'" "dump after"
}

# ---- Reading a boot's report ---------------------------------------------------------------
# The 4-digit number in BootCurrent of the harness's KIND report (VARBEFORE or VAR).
boot_current() {
  local kind=$1 hex
  hex=$(awk -v k="$kind" -v g="$GLOBAL_GUID" '$2 == k && $3 == g && $4 == "BootCurrent" { print $6; exit }' "$REPORT")
  le16_list "$hex"
}
boot_order() {
  local kind=$1
  le16_list "$(awk -v k="$kind" -v g="$GLOBAL_GUID" '$2 == k && $3 == g && $4 == "BootOrder" { print $6; exit }' "$REPORT")"
}

# report_dump KIND DIR: the harness's KIND variables as efivarfs files (Name-guid: the attribute
# word little-endian, then the data).
report_dump() {
  local kind=$1 dump=$2 guid name attrs data
  rm -rf "$dump"
  mkdir -p "$dump"
  awk -v k="$kind" '$2 == k { print $3, $4, $5, $6 }' "$REPORT" | while read -r guid name attrs data; do
    [ "$data" = - ] && data=""
    printf '%s%s' "${attrs:6:2}${attrs:4:2}${attrs:2:2}${attrs:0:2}" "$data" | xxd -r -p >"$dump/$name-${guid,,}"
  done
}

# guest_dump PHASE DIR: the guest's efivarfs files of PHASE, as they were in the guest.
guest_dump() {
  local phase=$1 dump=$2 file data
  rm -rf "$dump"
  mkdir -p "$dump"
  awk -v p="$phase" '$2 == "GUEST" && $3 == "VAR" && $4 == p { print $5, $6 }' "$REPORT" | while read -r file data; do
    printf '%s' "$data" | xxd -r -p >"$dump/$file"
  done
}

# Lines of "ZQVM GUEST TAG ..." without the prefix.
guest_output() { sed -n "s/^ZQVM GUEST $1 //p" "$REPORT"; }

check_guest_ran() {
  expect_line "GUEST BEGIN .*"
  expect_line "GUEST END 0"
  local errors
  errors=$(grep -E '^ZQVM GUEST ERROR' "$REPORT")
  [ -z "$errors" ] || vm_fail "the guest: $errors"
}

# The guest's efibootmgr -v against bootsim decode of the store dumped after this boot's pass: the
# same lines, the device path aside (efibootmgr prints some nodes in older text forms).
check_listing_matches_dump() {
  local boot=$1 dump="$VM_DIR/dump-$boot" ours="$VM_DIR/decode-$boot.txt" theirs="$VM_DIR/guest-list-$boot.txt"
  expect_line "GUEST RESULT LIST 0"
  report_dump VAR "$dump"
  guest_output LIST >"$theirs"
  "$BOOTSIM" decode "$dump" >"$ours" 2>"$VM_DIR/decode-$boot.err" || vm_fail "boot $boot: bootsim decode failed"
  local n
  n=$(wc -l <"$theirs")
  [ "$n" -ge 3 ] || vm_fail "boot $boot: the guest's efibootmgr -v printed $n lines"
  diff <(head -n "$n" "$ours" | cut -f1) <(cut -f1 "$theirs") >"$VM_DIR/list-$boot.diff" ||
    vm_fail "boot $boot: the guest's efibootmgr -v and bootsim decode of the dump differ (see $VM_DIR/list-$boot.diff)"
  # And the guest read the very bytes the harness reported (the global namespace).
  local before="$VM_DIR/guest-before-$boot" f
  guest_dump before "$before"
  for f in "$dump"/*-8be4df61-93ca-11d2-aa0d-00e098032b8c; do
    cmp -s "$f" "$before/${f##*/}" || vm_fail "boot $boot: the guest reads ${f##*/} differently from the harness"
  done
}

# The files that carry the OS's entry and BootNext's target from boot to boot.
NEXT_OPTION_FILE=next-option
OS_OPTION_FILE=os-option

check_boot_0() {
  expect_line "DONE $EFI_SUCCESS_HEX"
  check_guest_ran
  check_listing_matches_dump 0
  expect_line "GUEST RESULT CREATE 0"
  local os order
  os=$(guest_output CREATE | awk -v l="$OS_LOADER_LABEL" '$1 ~ /^Boot[0-9A-F][0-9A-F][0-9A-F][0-9A-F]\*?$/ && index($0, l) { print substr($1, 5, 4); exit }')
  [ -n "$os" ] || { vm_fail "efibootmgr -c made no entry '$OS_LOADER_LABEL'"; return; }
  echo "$os" >"$VM_DIR/$OS_OPTION_FILE"
  local after="$VM_DIR/guest-after-0"
  guest_dump after "$after"
  order=$(le16_list "$(od -An -v -tx1 -j4 "$after/BootOrder-8be4df61-93ca-11d2-aa0d-00e098032b8c" | tr -d ' \n')")
  expect_equal "BootOrder's first entry after efibootmgr -c" "$os" "${order%% *}"
  put_guest_script "$VM_DIR"
}

# The OS's entry after a full pass: stored as the OS wrote it, first in BootOrder.
check_os_entry_kept() {
  local boot=$1 os=$2 order
  order=$(boot_order VAR)
  expect_equal "boot $boot: BootOrder's first entry after the pass" "$os" "${order%% *}"
  [[ " $order " == *" $os "* ]] || vm_fail "boot $boot: the pass dropped Boot$os from BootOrder ($order)"
  # The attributes, description, path and optional data as the OS wrote them; the pass may append
  # its own trailer behind them.
  local mine="$VM_DIR/dump-$boot-os" wrote stored
  report_dump VAR "$mine"
  wrote=$(od -An -v -tx1 "$VM_DIR/guest-after-0/Boot$os-8be4df61-93ca-11d2-aa0d-00e098032b8c" | tr -d ' \n')
  stored=$(od -An -v -tx1 "$mine/Boot$os-8be4df61-93ca-11d2-aa0d-00e098032b8c" 2>/dev/null | tr -d ' \n')
  [ -n "$wrote" ] && [ "${stored:0:${#wrote}}" = "$wrote" ] ||
    vm_fail "boot $boot: Boot$os is not stored as the OS wrote it (wrote $wrote, stored $stored)"
}

check_boot_1() {
  local os
  os=$(cat "$VM_DIR/$OS_OPTION_FILE" 2>/dev/null) || { vm_fail "boot 0 made no entry"; return; }
  expect_equal "boot 1: the option the firmware started (BootCurrent)" "$os" "$(boot_current VARBEFORE)"
  expect_line "DONE $EFI_SUCCESS_HEX"
  check_os_entry_kept 1 "$os"
  # BootNext's target, chosen in the guest from its own listing: the first active option of the
  # ESP disk other than the OS's entry (it boots the harness as \EFI\BOOT\BOOTX64.EFI).
  put_guest_script "$VM_DIR" "run LIST efibootmgr -v" "dump before" \
    "next=\$(awk -F'\t' '\$1 ~ /^Boot[0-9A-F][0-9A-F][0-9A-F][0-9A-F]\\* / && substr(\$1, 5, 4) != \"$os\" && \$2 ~ /Sata\\(0,/ { print substr(\$1, 5, 4); exit }' /tmp/out)" \
    'echo "ZQVM GUEST TARGET ${next:-none}"' 'run NEXT efibootmgr -n "$next"' "dump after"
}

check_boot_2() {
  local os next
  os=$(cat "$VM_DIR/$OS_OPTION_FILE" 2>/dev/null) || { vm_fail "boot 0 made no entry"; return; }
  expect_equal "boot 2: the option the firmware started (BootCurrent)" "$os" "$(boot_current VARBEFORE)"
  expect_line "DONE $EFI_SUCCESS_HEX"
  check_os_entry_kept 2 "$os"
  check_guest_ran
  check_listing_matches_dump 2
  next=$(guest_output TARGET)
  [[ "$next" =~ ^[0-9A-F]{4}$ ]] || { vm_fail "boot 2: the guest found no option of the ESP disk for BootNext"; return; }
  echo "$next" >"$VM_DIR/$NEXT_OPTION_FILE"
  expect_line "GUEST RESULT NEXT 0"
  local after="$VM_DIR/guest-after-2"
  guest_dump after "$after"
  # efibootmgr -n writes BootNext and nothing else.
  diff <(nv_state "$VM_DIR/guest-before-2" | grep -v '^BootNext-') <(nv_state "$after" | grep -v '^BootNext-') \
    >"$VM_DIR/next-in-guest.diff" || vm_fail "boot 2: efibootmgr -n changed more than BootNext (see $VM_DIR/next-in-guest.diff)"
  expect_equal "BootNext after efibootmgr -n $next" "07000000$(le16_hex "$next")" \
    "$(od -An -v -tx1 "$after/BootNext-8be4df61-93ca-11d2-aa0d-00e098032b8c" 2>/dev/null | tr -d ' \n')"
  put_guest_script "$VM_DIR"
}

# nv_state DIR: "name attributes data" of every non-volatile variable of the harness's namespaces
# in an efivarfs-layout directory, sorted.
nv_state() {
  local f attrs
  for f in "$1"/*-8be4df61-93ca-11d2-aa0d-00e098032b8c "$1"/*-fb3b9ece-4aba-4933-b49d-b4d67d892351 \
           "$1"/*-20ab3eb1-3c8f-4a4c-b87e-372426066d97; do
    [ -f "$f" ] || continue
    attrs=$(od -An -v -tx1 -N4 "$f" | tr -d ' \n')
    [ $((16#${attrs:0:2} & 1)) -eq 1 ] || continue
    echo "${f##*/} $(od -An -v -tx1 "$f" | tr -d ' \n')"
  done | LC_ALL=C sort
}

check_boot_3() {
  local os next
  os=$(cat "$VM_DIR/$OS_OPTION_FILE" 2>/dev/null) || { vm_fail "boot 0 made no entry"; return; }
  next=$(cat "$VM_DIR/$NEXT_OPTION_FILE")
  expect_equal "boot 3: the option the firmware started (BootCurrent, from BootNext)" "$next" "$(boot_current VARBEFORE)"
  awk -v g="$GLOBAL_GUID" '($2 == "VARBEFORE" || $2 == "VAR") && $3 == g && $4 == "BootNext"' "$REPORT" | grep -q . &&
    vm_fail "boot 3: BootNext was not consumed"
  # What the firmware changed between the guest and the harness, BootNext aside; boot 4 (an
  # ordinary boot) must show the same changes.
  local seen="$VM_DIR/before-3"
  report_dump VARBEFORE "$seen"
  rm -f "$VM_DIR/guest-after-2/BootNext-8be4df61-93ca-11d2-aa0d-00e098032b8c"
  nv_changes "$VM_DIR/guest-after-2" "$seen" >"$VM_DIR/changes-bootnext.txt"
  expect_line "DONE $EFI_SUCCESS_HEX"
  check_os_entry_kept 3 "$os"
}

# nv_changes FROM TO: "name new-data" for every non-volatile variable that TO holds differently
# from FROM, "name deleted" for one that TO lacks; sorted.
nv_changes() {
  awk 'NR == FNR { a[$1] = $2; next } { b[$1] = $2 }
       END { for (k in b) if (a[k] != b[k]) print k, b[k]; for (k in a) if (!(k in b)) print k, "deleted" }' \
    <(nv_state "$1") <(nv_state "$2") | LC_ALL=C sort
}

check_boot_4() {
  local os
  os=$(cat "$VM_DIR/$OS_OPTION_FILE" 2>/dev/null) || { vm_fail "boot 0 made no entry"; return; }
  expect_equal "boot 4: the option the firmware started (BootCurrent)" "$os" "$(boot_current VARBEFORE)"
  expect_line "DONE $EFI_SUCCESS_HEX"
  check_os_entry_kept 4 "$os"
  # BootNext changes nothing else: in the boot that started it the firmware changed what it
  # changes in this ordinary boot (the same variables to the same data), and after the pass the
  # store is the same as after this boot's pass.
  local seen="$VM_DIR/before-4"
  report_dump VARBEFORE "$seen"
  nv_changes "$VM_DIR/dump-3-os" "$seen" >"$VM_DIR/changes-ordinary.txt"
  diff "$VM_DIR/changes-ordinary.txt" "$VM_DIR/changes-bootnext.txt" >"$VM_DIR/changes.diff" ||
    vm_fail "boot 3: the boot with BootNext changed the store otherwise than an ordinary boot (see $VM_DIR/changes.diff)"
  diff <(nv_state "$VM_DIR/dump-3-os") <(nv_state "$VM_DIR/dump-4-os") >"$VM_DIR/after-pass.diff" ||
    vm_fail "the store after the pass differs between the boot with BootNext and the next one (see $VM_DIR/after-pass.diff)"
  # The firmware's own changes in an ordinary boot (its automatic options), for the log.
  if [ -s "$VM_DIR/changes-ordinary.txt" ]; then
    echo "  (the firmware changes in every boot: $(cut -d' ' -f1 "$VM_DIR/changes-ordinary.txt" | sed 's/-.*//' | tr '\n' ' '))"
  fi
}
