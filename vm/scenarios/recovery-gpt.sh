# Rescuer on a GPT disk (sgdisk; chipset AHCI port 2) whose ESP (mkfs.fat, mtools) holds the test OS
# loader as the recovery boot manager \EFI\ZQ\SystemRecovery\bootmgfw.efi, beside the harness's
# ESP disk on NVMe. The launch finds the partition and writes Gpt_OS_Recovery_Handle (8 bytes,
# boot-service access only), then boots the recovery boot manager through the library: the loader
# starts with no load options, under a Boot#### written for it outside BootOrder (BootCurrent), and
# returns EFI_SUCCESS. The second choice, \EFI\Microsoft\Boot\bootmgfw.efi, is not on the disk, so
# the launch returns EFI_LOAD_ERROR, with BootCurrent left naming that second, unloadable choice.
HARNESS_SCENARIO=recovery
RECOVERY_PART_GUID=5A51DEC0-0000-4E57-8A11-6E7C0FFEE001
RECOVERY_LOADER='\EFI\ZQ\SystemRecovery\bootmgfw.efi'

disk_setup() {
  make_gpt_esp_disk "$1/disk.img" &&
    make_gpt_loader_disk "$1/recovery.img" "$RECOVERY_LOADER" "" "$RECOVERY_PART_GUID"
}
disk_args() {
  disk_nvme "$1/disk.img" 0
  disk_ide "$1/recovery.img" 2
}

RECOVERY_PARTITION_RE="PciRoot\(0x0\)/Pci\(0x1F,0x2\)/Sata\(0x2,0xFFFF,0x0\)/HD\(1,GPT,$RECOVERY_PART_GUID,0x800,0xC000\)"

check_boot_0() {
  expect_line "DRIVER Rescuer $EFI_SUCCESS_HEX $EFI_SUCCESS_HEX"
  expect_line "RESULT recovery.lists $EFI_SUCCESS_HEX"
  expect_line "RESULT recovery.launch 8000000000000001"   # EFI_LOAD_ERROR: the second choice is missing
  expect_line "RESULT recovery.handle Gpt_OS_Recovery_Handle $EFI_SUCCESS_HEX 8 2 $RECOVERY_PARTITION_RE"
  expect_line "RESULT recovery.handle Mbr_OS_Recovery_Handle 800000000000000E 0 0 -"
  # The recovery boot manager was started once, from the partition, without load options.
  expect_equal "loader starts" 1 "$(grep -c '^ZQVM LOADER PATH ' "$REPORT")"
  expect_line "LOADER PATH $RECOVERY_PARTITION_RE/\\\\?EFI\\\\ZQ\\\\SystemRecovery\\\\bootmgfw\.efi"
  expect_line "LOADER OPTIONS 0 - -"
  expect_line "LOADER RETURN $EFI_SUCCESS_HEX"
  check_recovery_boot_option "EFI\\ZQ\\SystemRecovery\\bootmgfw.efi"
}

# check_recovery_boot_option DESCRIPTION: BootCurrent named, while the loader ran, a Boot#### that
# is stored with that description and is not in BootOrder. The second choice got a Boot#### of its
# own; its load failed, and a boot that fails to load leaves BootCurrent naming it (the library's
# rule: BootCurrent is deleted only after a started image returns).
check_recovery_boot_option() {
  local current data order after
  current=$(loader_field "$REPORT" BOOTCURRENT 1)
  [[ $current =~ ^[0-9A-F]{4}$ ]] || { vm_fail "BootCurrent while the loader ran: '$current'"; return; }
  data=$(var_data "$GLOBAL_GUID" "Boot$current")
  [ -n "$data" ] || vm_fail "no Boot$current after the launch"
  [[ $data == *"$(ucs2_hex "$1")0000"* ]] || vm_fail "Boot$current does not carry the description $1"
  order=$(le16_list "$(var_data "$GLOBAL_GUID" BootOrder)")
  [[ " $order " != *" $current "* ]] || vm_fail "Boot$current was put into BootOrder ($order)"
  after=$(le16_list "$(var_data "$GLOBAL_GUID" BootCurrent)")
  [[ $after =~ ^[0-9A-F]{4}$ && $after != "$current" ]] ||
    { vm_fail "BootCurrent after the launch: '$after' (expected the second choice's number)"; return; }
  [[ $(var_data "$GLOBAL_GUID" "Boot$after") == *"$(ucs2_hex 'EFI\Microsoft\Boot\bootmgfw.efi')0000"* ]] ||
    vm_fail "Boot$after (BootCurrent after the launch) is not the OS boot manager's option"
  [[ " $order " != *" $after "* ]] || vm_fail "Boot$after was put into BootOrder ($order)"
}
