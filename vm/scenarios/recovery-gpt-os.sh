# Rescuer on a GPT disk (sgdisk; chipset AHCI port 2) whose ESP (mkfs.fat, mtools) holds only
# \EFI\Microsoft\Boot\bootmgfw.efi, the test OS loader, beside the harness's ESP disk on NVMe. The
# partition is a target by that file; the launch's first choice, the recovery boot manager, is not
# there and fails to load, and the second starts the loader with " /RecoveryBCD" as its load
# options (28 bytes with the final null). The loader returns EFI_NOT_FOUND (its status file), the
# launch EFI_LOAD_ERROR.
HARNESS_SCENARIO=recovery
RECOVERY_PART_GUID=5A51DEC0-0000-4E57-8A11-6E7C0FFEE002
RECOVERY_LOADER='\EFI\Microsoft\Boot\bootmgfw.efi'

disk_setup() {
  make_gpt_esp_disk "$1/disk.img" &&
    make_gpt_loader_disk "$1/recovery.img" "$RECOVERY_LOADER" 800000000000000E "$RECOVERY_PART_GUID"
}
disk_args() {
  disk_nvme "$1/disk.img" 0
  disk_ide "$1/recovery.img" 2
}

RECOVERY_PARTITION_RE="PciRoot\(0x0\)/Pci\(0x1F,0x2\)/Sata\(0x2,0xFFFF,0x0\)/HD\(1,GPT,$RECOVERY_PART_GUID,0x800,0xC000\)"

check_boot_0() {
  expect_line "DRIVER Rescuer $EFI_SUCCESS_HEX $EFI_SUCCESS_HEX"
  expect_line "RESULT recovery.lists $EFI_SUCCESS_HEX"
  expect_line "RESULT recovery.launch 8000000000000001"   # EFI_LOAD_ERROR: both choices came back
  expect_line "RESULT recovery.handle Gpt_OS_Recovery_Handle $EFI_SUCCESS_HEX 8 2 $RECOVERY_PARTITION_RE"
  # Only the second choice started, with the recovery load options.
  expect_equal "loader starts" 1 "$(grep -c '^ZQVM LOADER PATH ' "$REPORT")"
  expect_line "LOADER PATH $RECOVERY_PARTITION_RE/\\\\?EFI\\\\Microsoft\\\\Boot\\\\bootmgfw\.efi"
  expect_line "LOADER OPTIONS 28 $(ucs2_hex ' /RecoveryBCD')0000 %0020/RecoveryBCD"
  expect_line "LOADER RETURN 800000000000000E"
  local current
  current=$(loader_field "$REPORT" BOOTCURRENT 1)
  [[ $current =~ ^[0-9A-F]{4}$ ]] || vm_fail "BootCurrent while the loader ran: '$current'"
  [[ $(var_data "$GLOBAL_GUID" "Boot$current") == *"$(ucs2_hex 'EFI\Microsoft\Boot\bootmgfw.efi')0000"* ]] ||
    vm_fail "Boot$current does not carry the OS boot manager's description"
  expect_equal "BootCurrent after the launch" "" "$(var_data "$GLOBAL_GUID" BootCurrent)"
}
