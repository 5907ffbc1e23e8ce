// The BBS table of the CSM as the boot manager library and Sequencer see it.
#pragma once

#include "bootmanager/legacy_options.h"
#include "bootmanager/load_options.h"
#include "platform/uefi_legacy.h"

// BBS table indices with a fixed meaning in the platform's layout.
// (the platform's BBS conventions are defined once, in bootmanager/legacy_options.h)
inline constexpr UINT16 BBS_INDEX_CDROM = LEGACY_BBS_INDEX_USB_CDROM;
inline constexpr UINT16 BBS_INDEX_ONBOARD_FIRST = LEGACY_BBS_INDEX_DISK_FIRST;
inline constexpr UINT16 BBS_INDEX_ONBOARD_LAST = LEGACY_BBS_INDEX_DISK_LAST;
inline constexpr UINT16 BBS_INDEX_EXPANSION_FIRST = LEGACY_BBS_INDEX_ADDIN_FIRST;
inline constexpr UINT16 BBS_INDEX_EXPANSION_LAST = LEGACY_BBS_INDEX_ADDIN_LAST;
// BBS device types.
inline constexpr UINT16 BBS_TYPE_HARDDRIVE = 2;
inline constexpr UINT16 BBS_TYPE_CDROM = 3;
inline constexpr UINT16 BBS_TYPE_EMBEDDED_NETWORK = 6;

// The BBS index of a legacy option: the first 16-bit word of its optional data, 0 without one.
UINT16 BbsIndexOfOption(const BOOT_LOAD_OPTION *Option);
