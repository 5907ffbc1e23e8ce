# Sequencer's boot-order pass on OVMF's store (three boots). Every boot the harness starts
# Sequencer, publishes an inventory with the ESP disk (named through HII), installs the boot-status
# point and records the SetVariable calls of the pass. Boot 0, fresh store: full path. Boot 1: the
# lists are usable and the upper CMOS bank reads 0xFF, so the fast path runs and writes nothing.
# Boot 2: the harness installs the full-boot marker, so the full path runs on the settled store.
SCENARIO_BOOTS=3
ESP_DISK_PATH='PciRoot(0x0)/Pci(0x1F,0x2)/Sata(0x0,0xFFFF,0x0)'
INVENTORY_KEY=$((0x5A51))

# Result fields of the first "RESULT <key> ..." line, without the key.
result() { grep -E "^ZQVM RESULT $1( |\$)" "$REPORT" | head -n1 | cut -d' ' -f4-; }
# Field N of the "RESULT option <number> <status> <attributes> <tag> <data> <description> <path>"
# line (1 = the number).
option_field() { grep -E "^ZQVM RESULT option $1 " "$REPORT" | head -n1 | awk -v n="$2" '{ print $(n + 3) }'; }
# Little-endian 16-bit word at byte offset OFF of a hex string, as 4 upper-case digits.
le16_at() { local h=${1:$(($2 * 2)):4}; echo "${h:2:2}${h:0:2}" | tr a-f A-F; }

# The pass ran, its done events were signalled once each and every write it made succeeded.
check_pass_ran() {
  expect_line "RESULT bootstatus.install $EFI_SUCCESS_HEX"
  expect_line "RESULT done.events 1 1"
  local bad
  bad=$(grep -E '^ZQVM RESULT setvariable ' "$REPORT" | awk '$NF != "'"$EFI_SUCCESS_HEX"'"')
  [ -z "$bad" ] || vm_fail "SetVariable calls that failed: $bad"
}

check_inventory() {
  expect_line "RESULT hii.names $EFI_SUCCESS_HEX"
  expect_equal "inventory device path (the ESP disk)" "$ESP_DISK_PATH" "$(result inventory.path)"
  expect_line "RESULT inventory.blockio $EFI_SUCCESS_HEX"
  expect_line "RESULT inventory.install $EFI_SUCCESS_HEX"
}

# ZQ_UefiBootOrder, BootOrder, the disk-0 map and the marshal agree with each other.
check_lists() {
  local list attrs count
  list=$(var_data "$VENDOR_GUID" ZQ_UefiBootOrder)
  attrs=$(var_attrs "$VENDOR_GUID" ZQ_UefiBootOrder)
  expect_equal "ZQ_UefiBootOrder size (hex digits)" 208 "${#list}"
  expect_equal "ZQ_UefiBootOrder attributes" 00000007 "$attrs"
  [ ${#list} -eq 208 ] || return
  count=$((16#$(le16_at "$list" 0)))
  if [ "$count" -lt 1 ] || [ "$count" -gt 25 ]; then
    vm_fail "ZQ_UefiBootOrder Count $count"
    return
  fi
  local i entries=() seq number
  for ((i = 0; i < count; ++i)); do
    seq=$((16#${list:$((4 + 2 * i)):2}))
    expect_equal "ZQ_UefiBootOrder Sequence[$i]" "$((i + 1))" "$seq"
    number=$(le16_at "$list" $((27 + 2 * i)))
    entries+=("$number")
    [ -n "$(var_data "$GLOBAL_GUID" "Boot$number")" ] || vm_fail "list entry $i: Boot$number does not exist"
  done
  local order
  read -ra order <<<"$(le16_list "$(var_data "$GLOBAL_GUID" BootOrder)")"
  expect_equal "BootOrder starts with the list's entries" "${entries[*]}" "${order[*]:0:$count}"

  # The disk-0 map: one string per listed option, the text of its path, in list order.
  expect_equal "ZQ_Disk0MapForUefiBootOrder attributes" 00000007 "$(var_attrs "$VENDOR_GUID" ZQ_Disk0MapForUefiBootOrder)"
  expect_equal "disk-0 map record" "$EFI_SUCCESS_HEX $EFI_SUCCESS_HEX $count" "$(result disk0map)"
  for ((i = 0; i < count; ++i)); do
    local path fwtext
    path=$(option_field "${entries[$i]}" 7)
    fwtext=$(grep -E "^ZQVM RESULT option.fwtext ${entries[$i]} " "$REPORT" | head -n1 | awk '{ print $5 }')
    expect_equal "disk-0 map string $i (Boot${entries[$i]})" "$path" "$(grep -E "^ZQVM RESULT disk0map.string $i " "$REPORT" | head -n1 | awk '{ print $5 }')"
    expect_equal "Boot${entries[$i]} path text against the firmware's" "$fwtext" "$path"
  done

  # The marshal: one line per listed option, stored with its NUL.
  local marshal
  marshal=$(var_data "$VENDOR_GUID" UEFI_STRING_MARSHAL)
  expect_equal "UEFI_STRING_MARSHAL attributes" 00000007 "$(var_attrs "$VENDOR_GUID" UEFI_STRING_MARSHAL)"
  expect_equal "UEFI_STRING_MARSHAL ends with its NUL" 0000 "${marshal: -4}"
  local lines
  lines=$(result marshal | grep -o '%000A' | wc -l)
  expect_equal "marshal lines" "$count" "$lines"
}

# Exactly one listed option serves the ESP disk: OVMF's own automatic option of the disk, as OVMF
# wrote it (its marker as the whole optional data, no trailer: Sequencer takes it as the device's
# option and leaves it alone), or one tagged with the inventory device's key and class.
check_esp_disk_served() {
  local list count i number tag served=0
  list=$(var_data "$VENDOR_GUID" ZQ_UefiBootOrder)
  count=$((16#$(le16_at "$list" 0)))
  for ((i = 0; i < count; ++i)); do
    number=$(le16_at "$list" $((27 + 2 * i)))
    [ "$(option_field "$number" 7)" = "$ESP_DISK_PATH" ] || continue
    served=$((served + 1))
    local raw
    raw=$(var_data "$GLOBAL_GUID" "Boot$number" | tr A-F a-f)
    [ "${raw: -32}" = 4eac0881119f594d850ee21a522c59b2 ] && continue
    tag=$((16#$(option_field "$number" 4)))
    expect_equal "Boot$number tag valid" 1 $((tag & 1))
    expect_equal "Boot$number tag device key" "$INVENTORY_KEY" $(((tag >> 11) & 0xFFFF))
    expect_equal "Boot$number tag device class" 2 $(((tag >> 3) & 0xFF))
  done
  expect_equal "listed options for the ESP disk" 1 "$served"
}

check_boot_0() {
  expect_line "RESULT marker.before 0"
  expect_line "DRIVER Sequencer $EFI_SUCCESS_HEX $EFI_SUCCESS_HEX"
  expect_line "RESULT marker.after 1"
  expect_line "RESULT fastboot.active 0"
  check_inventory
  check_pass_ran
  check_lists
  # Every option OVMF created on the fresh store is still stored and listed in BootOrder: under its
  # own number, or under the number of the inventory device that took it over (same content).
  local order before desc path number
  order=" $(le16_list "$(var_data "$GLOBAL_GUID" BootOrder)") "
  while read -r before; do
    desc=$(awk '{ print $9 }' <<<"$before")
    path=$(awk '{ print $10 }' <<<"$before")
    number=$(grep -E '^ZQVM RESULT option [0-9A-F]{4} ' "$REPORT" | awk -v d="$desc" -v p="$path" '$9 == d && $10 == p { print $4; exit }')
    [ -n "$number" ] || vm_fail "OVMF's option $desc was deleted"
    [[ "$order" == *" $number "* ]] || vm_fail "OVMF's option $desc (Boot$number) left BootOrder"
  done < <(grep -E '^ZQVM RESULT option.before [0-9A-F]{4} ' "$REPORT")
  # The inventory device gets its option in this first boot already.
  check_esp_disk_served
  expect_line "RESULT legacy.stored $EFI_SUCCESS_HEX"
  expect_line "DONE $EFI_SUCCESS_HEX"
}

check_boot_1() {
  expect_line "RESULT cmos.upper.EB FF"
  expect_line "RESULT marker.before 0"
  expect_line "DRIVER Sequencer $EFI_SUCCESS_HEX $EFI_SUCCESS_HEX"
  expect_line "RESULT marker.after 0"
  expect_line "RESULT fastboot.active 1"
  check_inventory
  # The fast path hands the stored texts over again and writes nothing.
  check_pass_ran
  expect_line "RESULT setvariable.calls 0"
  local first="$VM_DIR/report-0.txt" name
  for name in ZQ_UefiBootOrder ZQ_LegacyBootOrder UEFI_STRING_MARSHAL ZQ_Disk0MapForUefiBootOrder; do
    expect_equal "$name after the fast boot" "$(REPORT=$first var_data "$VENDOR_GUID" "$name")" \
      "$(var_data "$VENDOR_GUID" "$name")"
  done
  expect_line "DONE $EFI_SUCCESS_HEX"
}

check_boot_2() {
  expect_line "RESULT marker.after 0"
  expect_line "RESULT marker.forced $EFI_SUCCESS_HEX"
  expect_line "RESULT fastboot.active 0"
  check_inventory
  check_pass_ran
  check_lists
  check_esp_disk_served
  expect_line "DONE $EFI_SUCCESS_HEX"
}
