# The hard-drive path cache (HDDP) under OVMF, two boots on one variable store. The ESP sits on
# port 4 of an added AHCI controller with a partition GUID of our choosing; the harness expands a
# short-form path (that partition's HD node, \EFI\BOOT\BOOTX64.EFI, end).
SCENARIO_BOOTS=2
HDDP_GUID=5A51D0C0-1E55-4C3A-9D2B-7E0F00C0FFEE
HDDP_NS=FAB7E9E1-39DD-4F2B-8408-E20E906CB6DE
FILE_NODE_TEXT='\EFI\BOOT\BOOTX64.EFI'

disk_setup() { make_gpt_esp_disk "$1/disk.img" "$HDDP_GUID"; }
disk_args() { disk_ahci "$1/disk.img" 4 0; }

result() { grep -E "^ZQVM RESULT $1( |\$)" "$REPORT" | head -n1 | cut -d' ' -f4-; }

# The checks both boots share: the partition, the expansion's result and what HDDP holds after it.
check_expansion() {
  local esp esp_bytes
  esp=$(result esp.path)
  esp_bytes=$(result esp.bytes)
  # The real disk: the added controller's port 4 and our GPT partition.
  [[ $esp =~ ^PciRoot\(0x0\)/Pci\(0x[0-9A-F]+,0x0\)/Sata\(0x4,0xFFFF,0x0\)/HD\(1,GPT,$HDDP_GUID,0x800,0x18000\)$ ]] ||
    vm_fail "ESP path '$esp' is not HD(1,GPT,$HDDP_GUID,...) on Sata port 4"
  expect_line "RESULT esp.partition 1 02 $HDDP_GUID"
  expect_equal "short-form path" "HD(1,GPT,$HDDP_GUID,0x800,0x18000)/$FILE_NODE_TEXT" "$(result short.path)"

  expect_line "RESULT expand 1 [0-9]+"
  # The full path is the real partition's path with the option's file node after it.
  expect_equal "expanded path" "$esp/$FILE_NODE_TEXT" "$(result expand.path)"
  local full
  full=$(result expand.bytes)
  expect_equal "expanded path bytes start with the partition path" "${esp_bytes%7fff0400}" "${full:0:$((${#esp_bytes} - 8))}"

  # HDDP: one instance, the partition's path, with the cache's attributes.
  expect_line "RESULT hddp.after $EFI_SUCCESS_HEX 00000007 $esp_bytes"
  expect_equal "HDDP as text" "$esp" "$(result hddp.after.text)"
}

check_boot_0() {
  # Fresh store: no cache yet, so the partition is found by connecting every handle.
  expect_line "RESULT hddp.before 800000000000000E 00000000 -"
  check_expansion
  local connects handles
  connects=$(result expand | awk '{ print $2 }')
  handles=$(result handles)
  [ "${connects:-0}" -ge "${handles:-1}" ] ||
    vm_fail "boot 0: $connects ConnectController calls for $handles handles (expected a connect of every handle)"
  expect_line "DONE $EFI_SUCCESS_HEX"
}

check_boot_1() {
  local first="$VM_DIR/report-0.txt" before0
  before0=$(REPORT=$first result hddp.after)
  # The cache written in boot 0 survived the reset and is used as it stands.
  expect_equal "HDDP at the start of boot 1" "$before0" "$(result hddp.before)"
  check_expansion
  expect_equal "HDDP after the cached expansion (unchanged)" "$before0" "$(result hddp.after)"
  expect_equal "expanded path, boot 1 against boot 0" "$(REPORT=$first result expand.path)" "$(result expand.path)"
  # A cache hit connects only along the cached path, never every handle.
  local connects nodes handles
  connects=$(result expand | awk '{ print $2 }')
  nodes=$(result esp.nodes)
  handles=$(result handles)
  [ -n "$connects" ] && [ "$connects" -le "${nodes:-0}" ] ||
    vm_fail "boot 1: $connects ConnectController calls (expected at most the $nodes nodes of the cached path)"
  [ -n "$connects" ] && [ "$connects" -lt "${handles:-0}" ] ||
    vm_fail "boot 1: $connects ConnectController calls for $handles handles: the cache was not used"
  expect_line "DONE $EFI_SUCCESS_HEX"
}
