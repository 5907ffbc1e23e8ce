# Load options on OVMF's variable store through the boot manager library (two boots, one store).
SCENARIO_BOOTS=2

# Result fields of a "RESULT <key> ..." line, without the key.
result() { grep -E "^ZQVM RESULT $1( |\$)" "$REPORT" | head -n1 | cut -d' ' -f4-; }

# Lowest 16-bit number (4 upper-case hex digits) not in the list of numbers given.
lowest_free() {
  local n
  for ((n = 0; n < 65536; ++n)); do
    printf -v h '%04X' "$n"
    [[ " $* " == *" $h "* ]] || { echo "$h"; return; }
  done
}

# Little-endian hex of a 16-bit number given as 4 hex digits.
le16() { local h=${1,,}; echo "${h:2:2}${h:0:2}"; }

check_boot_0() {
  expect_line "RESULT initialize $EFI_SUCCESS_HEX"
  local before number added
  before=$(result bootorder.before)
  number=$(result add | awk '{ print $2 }')
  if [ -z "$number" ]; then
    vm_fail "AddLoadOptionVariable reported no number"
    return
  fi
  expect_equal "add status" "$EFI_SUCCESS_HEX" "$(result add | awk '{ print $1 }')"
  # OVMF sets no BootNext: the number is the lowest one that BootOrder does not hold.
  expect_equal "allocated number" "$(lowest_free $(le16_list "$before"))" "$number"
  added=$(result bootorder.added)
  expect_equal "BootOrder after the add (appended)" "$before$(le16 "$number")" "$added"

  expect_line "RESULT readback $EFI_SUCCESS_HEX"
  expect_line "RESULT readback.record $number 00000001 00000011 5A515349 5a51564d0102 ZQ%0020VM%0020Option"
  expect_line "RESULT readback.match 1"

  # The stored bytes: attributes, path length, description, path, optional data, tag, signature.
  local raw attrs path_len desc expected_len
  raw=$(var_data "$GLOBAL_GUID" "Boot$number")
  attrs=$(var_attrs "$GLOBAL_GUID" "Boot$number")
  if [ ${#raw} -lt 12 ]; then
    vm_fail "Boot$number missing from the variable report"
    return
  fi
  expect_equal "Boot$number attributes" 00000007 "$attrs"
  expect_equal "Boot$number Attributes field" 01000000 "${raw:0:8}"
  path_len=$((16#${raw:10:2}${raw:8:2}))
  desc=$(printf '%s' "ZQ VM Option" | od -An -tx1 -v | tr -d ' \n' | sed 's/../&00/g')0000
  expect_equal "Boot$number description" "$desc" "${raw:12:${#desc}}"
  expected_len=$(((14 + ${#desc} / 2 + path_len + 6) * 2))
  expect_equal "Boot$number size (hex digits)" "$expected_len" "${#raw}"
  expect_equal "Boot$number optional data and trailer" "5a51564d0102""11000000""4953515a" "${raw: -28}"

  # The orphan is pruned from BootOrder and from the vendor list; no Boot#### appears for it.
  expect_line "RESULT orphan.variable 800000000000000E"
  expect_line "RESULT orphan.add $EFI_SUCCESS_HEX"
  expect_line "RESULT vendorlist.write $EFI_SUCCESS_HEX"
  expect_equal "BootOrder with the orphan" "$added""bc0a" "$(result bootorder.orphaned)"
  local order
  order=$(le16_list "$added")
  expect_line "RESULT collected $(wc -w <<<"$order") $order"
  expect_equal "BootOrder after CollectBootOptions" "$added" "$(result bootorder.collected)"
  expect_equal "BootOrder in the store" "$added" "$(var_data "$GLOBAL_GUID" BootOrder)"
  [ -z "$(var_data "$GLOBAL_GUID" Boot0ABC)" ] || vm_fail "Boot0ABC exists"

  local list
  list=$(var_data "$VENDOR_GUID" ZQ_UefiBootOrder)
  expect_equal "ZQ_UefiBootOrder size (hex digits)" 208 "${#list}"
  expect_equal "ZQ_UefiBootOrder Count" 0100 "${list:0:4}"
  expect_equal "ZQ_UefiBootOrder Sequence[0]" 01 "${list:4:2}"
  expect_equal "ZQ_UefiBootOrder Entry[0]" "$(le16 "$number")" "${list:54:4}"
  expect_equal "ZQ_UefiBootOrder ModeEnabled" 01 "${list:154:2}"
  expect_equal "ZQ_UefiBootOrder Enabled[0]" 01 "${list:158:2}"
  expect_line "DONE $EFI_SUCCESS_HEX"
}

check_boot_1() {
  local first="$VM_DIR/report-0.txt" number raw0
  number=$(REPORT=$first result add | awk '{ print $2 }')
  raw0=$(REPORT=$first var_data "$GLOBAL_GUID" "Boot$number")
  if [ -z "$number" ] || [ -z "$raw0" ]; then
    vm_fail "boot 0 stored no option to look for"
    return
  fi
  # The option survived the shutdown unchanged and is found again by its content.
  expect_line "RESULT located 0$number"
  expect_line "RESULT readback $EFI_SUCCESS_HEX"
  expect_line "RESULT readback.match 1"
  expect_equal "Boot$number after the reset" "$raw0" "$(var_data "$GLOBAL_GUID" "Boot$number")"
  [[ " $(le16_list "$(var_data "$GLOBAL_GUID" BootOrder)") " == *" $number "* ]] ||
    vm_fail "Boot$number no longer in BootOrder after the reset"
  expect_line "DONE $EFI_SUCCESS_HEX"
}
