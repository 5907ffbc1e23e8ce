// Setup string marshal: after each list reconciliation Sequencer names every entry of the list by
// its device category, one line per entry, hands the text to the setup driver through
// SETUP_STRING_PROTOCOL and stores it, so that a fast boot (which skips the reconciliation) can hand
// the same text over again.
//
// Text: for each list entry whose Boot#### can be read, in list order,
//   label ["(Disabled)"] U+000A
// e.g. u"HDD:SATA:1\nNETWORK IPV4:EXPANSION:1(Disabled)\n". The label is the numbered category
// name of the entry's present device (HDD:SATA:1), else prefix ":EXPANSION" numbered by
// NumberLabel (NETWORK IPV4:EXPANSION:1, ":EXPANSION" for a legacy option without prefix).
// The UEFI text goes out as string 0x7B and UEFI_STRING_MARSHAL, the legacy text as 0x7A and
// LEGACY_STRING_MARSHAL (vendor namespace, attributes 7, the string with its NUL).
//
// Typical use (end of a reconciliation):
//   BuildUefiMarshal(&UefiList);
//   // fast boot: hand the stored text over again
//   SetSetupString(SETUP_STRING_ID_UEFI_MARSHAL, StoredText);
#pragma once

#include "bootmanager/load_options.h"
#include "bootmanager/platform_variables.h"
#include "interfaces/setup_string.h"

// Builds, hands over and stores the text of the UEFI / legacy list. A list without entries (or
// without a readable option) leaves the setup string and the variable untouched; so does an
// allocation failure while the text grows.
VOID BuildUefiMarshal(const BOOT_ORDER_LIST *List);
VOID BuildLegacyMarshal(const BOOT_ORDER_LIST *List);

// The marshal text of a list in a new pool string, without handing it over or storing it; null
// when no line was produced or the pool ran out. Numbers the kind's present devices and moves the
// NumberLabel counters like the builders.
CHAR16 *BuildMarshalText(const BOOT_ORDER_LIST *List, BOOLEAN Legacy);

// TRUE when the option's number sits at index i of the cached vendor list of its kind (legacy list
// for a BBS path, UEFI list otherwise) and Enabled[i] is 0. Without the cached lists nothing is
// disabled (and the next call reads them again).
BOOLEAN IsEntryDisabled(const BOOT_LOAD_OPTION *Option);

// Operation 0 of SETUP_STRING_PROTOCOL, located at the first need and kept. EFI_NOT_FOUND when the
// protocol cannot be located, EFI_INVALID_PARAMETER for an absent text (nothing is called then);
// otherwise the protocol's status.
EFI_STATUS SetSetupString(UINT32 StringId, CHAR16 *Text);

// Forgets the located protocol (for a host process that runs several boots).
VOID ResetSetupMarshalState();
