# Setup's information pages from the machine's own SMBIOS table: QEMU describes the machine with
# -smbios (BIOS version and date, product, serial, UUID, SKU, family, baseboard, chassis asset tag,
# processor, memory devices), OVMF publishes the table, Configurator reads it when the SATA policy
# point is installed, and OVMF's browser shows the "System Information" and "Advanced System
# Information" forms (the host keeps a picture of each and presses Esc). The checks compare the
# forms' texts with the values QEMU was given.
[ "$VM_BOOT_TIMEOUT" -ge 300 ] || VM_BOOT_TIMEOUT=300
SI_BIOS_VERSION="Q71 Ver. 02.04.01"
SI_BIOS_DATE=09/30/2025
SI_PRODUCT="ZQ VM 300"
SI_SERIAL=VM0042ZQ17
SI_UUID=6b1e0f52-93a4-4d2c-8e71-0a5c3f9d2b64
SI_SKU=7QK21AV
SI_FAMILY="ZQ VM"
SI_BOARD=8A3C
SI_BOARD_SERIAL=PKBRL0C4Z9Q1M7
SI_ASSET=ASSET-0042
SI_CPU="ZQ Processor 9 3100"
SI_DIMM_MAKER=Maker
VM_MACHINE_ARGS=(
  -smbios "type=0,vendor=ZQ,version=$SI_BIOS_VERSION,date=$SI_BIOS_DATE"
  -smbios "type=1,manufacturer=ZQ,product=$SI_PRODUCT,serial=$SI_SERIAL,uuid=$SI_UUID,sku=$SI_SKU,family=$SI_FAMILY"
  -smbios "type=2,manufacturer=ZQ,product=$SI_BOARD,serial=$SI_BOARD_SERIAL"
  -smbios "type=3,manufacturer=ZQ,asset=$SI_ASSET"
  -smbios "type=4,manufacturer=ZQ,version=$SI_CPU,current-speed=2600"
  -smbios "type=17,loc_pfx=DIMM,manufacturer=$SI_DIMM_MAKER,speed=3200"
)
SI_SCREENS=(system-information advanced-system-information)

interact_boot_0() { pictures_of_screens "$1" "$2" "$3" "${SI_SCREENS[@]}"; }

# The report's encoding of a text (as the harness writes UCS-2 fields).
si_encoded() {
  local text=$1 i c out=""
  for ((i = 0; i < ${#text}; ++i)); do
    c=${text:i:1}
    case "$c" in
      ' ') out+="%0020" ;;
      %) out+="%0025" ;;
      *) out+="$c" ;;
    esac
  done
  printf '%s' "$out"
}

# expect_info FORM PROMPT VALUE: the form's text statement PROMPT shows VALUE.
expect_info() {
  local line
  line="ZQVM RESULT info $1 $(si_encoded "$2") $(si_encoded "$3")"
  grep -Fxq "$line" "$REPORT" || vm_fail "no line '$line' in $REPORT"
}

check_boot_0() {
  expect_line "DRIVER Configurator $EFI_SUCCESS_HEX $EFI_SUCCESS_HEX"
  expect_line "RESULT sata.install $EFI_SUCCESS_HEX"
  expect_line "RESULT channel.texts [1-9][0-9]* [1-9][0-9]*"
  expect_info 2 "Product Name" "$SI_PRODUCT"
  expect_info 2 "Processor Type" "$SI_CPU"
  expect_info 2 "Processor Speed" "2600 MHz"
  expect_info 2 "System BIOS" "$SI_BIOS_VERSION  $SI_BIOS_DATE"
  expect_info 2 "Serial Number" "$SI_SERIAL"
  expect_info 2 "SKU Number" "$SI_SKU"
  expect_info 2 "Product Family" "$SI_FAMILY"
  expect_info 2 "Universally Unique Identifier (UUID)" "$SI_UUID"
  expect_info 2 "System Board ID" "$SI_BOARD"
  expect_info 2 "System Board CT Number" "$SI_BOARD_SERIAL"
  expect_info 3 "Chassis Asset Tag" "$SI_ASSET"
  expect_info 3 "Processor Type" "$SI_CPU"
  # QEMU's memory device: the machine's 256 MB on one DIMM of the given maker.
  expect_info 3 "DIMM 0" "256 MB $SI_DIMM_MAKER"
  expect_line "RESULT sendform Main 2 $EFI_SUCCESS_HEX"
  expect_line "RESULT sendform Main 3 $EFI_SUCCESS_HEX"
  expect_distinct_pictures information "${SI_SCREENS[@]}"
  echo "  $(grep -E '^ZQVM RESULT channel.texts' "$REPORT")"
}
