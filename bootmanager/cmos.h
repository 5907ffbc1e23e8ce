// CMOS access: both banks, and the checksummed writer shared with Configurator.
//
// Bytes of this system (upper bank unless noted):
//   0xEB bit 0  fast boot armed
//   0xEC        pending hot-key shift class (4 Alt, 2 Control, 1 Shift, 0 none)
//   0xED        pending hot-key scan code (low byte); non-zero forces a full boot
//   0xEE        pending hot-key character (low byte); non-zero forces a full boot
//   0x90-0xDD   checksummed range; 16-bit sum at 0xDE (high) / 0xDF (low)
//   lower 0x0E bit 1  platform status flag; set forces a full boot
#pragma once

#include "platform/uefi_base.h"

enum CMOS_BANK : UINT8 { CmosLowerBank = 0, CmosUpperBank = 1 };

inline constexpr UINT16 CMOS_LOWER_INDEX_PORT = 0x70;
inline constexpr UINT16 CMOS_LOWER_DATA_PORT = 0x71;
inline constexpr UINT16 CMOS_UPPER_INDEX_PORT = 0x72;
inline constexpr UINT16 CMOS_UPPER_DATA_PORT = 0x73;

inline constexpr UINT8 CMOS_FAST_BOOT_FLAGS = 0xEB;
inline constexpr UINT8 CMOS_FAST_BOOT_ARMED = 0x01;
inline constexpr UINT8 CMOS_HOTKEY_SHIFT = 0xEC;
inline constexpr UINT8 CMOS_HOTKEY_SCAN = 0xED;
inline constexpr UINT8 CMOS_HOTKEY_CHAR = 0xEE;
inline constexpr UINT8 CMOS_PLATFORM_STATUS = 0x0E;  // lower bank
inline constexpr UINT8 CMOS_PLATFORM_STATUS_FULL_BOOT = 0x02;
inline constexpr UINT8 CMOS_CHECKSUM_FIRST = 0x90;
inline constexpr UINT8 CMOS_CHECKSUM_LAST = 0xDD;
inline constexpr UINT8 CMOS_CHECKSUM_HIGH = 0xDE;
inline constexpr UINT8 CMOS_CHECKSUM_LOW = 0xDF;

UINT8 ReadCmosByte(CMOS_BANK Bank, UINT8 Offset);
// Writes one upper-bank byte; a byte inside 0x90-0xDD also updates the checksum at 0xDE/0xDF.
VOID WriteCmosByte(UINT8 Offset, UINT8 Value);
