// Self-encrypting drives before a recovery launch: a drive that speaks the TCG storage protocols
// with locking enabled may hide its contents until the platform has unlocked it, which it does
// in the boot after a cold reset. PrepareSelfEncryptingDrives asks for that reset once per launch
// attempt, remembered in F11ColdReset (vendor namespace, attributes 3, one byte 0).
//
// The drive's answers are parsed by pure functions over the 512-byte receive buffer, whatever
// lengths the drive reports:
//   BOOLEAN Listed = SupportedProtocolsInclude(Buffer, sizeof(Buffer), TCG_SECURITY_PROTOCOL_1);
//   BOOLEAN Opal = Level0HasSscFeature(Buffer, sizeof(Buffer));
//   BOOLEAN Locked = Level0LockingEnabled(Buffer, sizeof(Buffer));
#pragma once

#include "platform/uefi_base.h"

inline constexpr const CHAR16 *F11_COLD_RESET_VARIABLE = u"F11ColdReset";
inline constexpr UINT32 F11_COLD_RESET_ATTRIBUTES = 0x3;  // non-volatile, boot-service access
// Platform boolean: the platform unlocks self-encrypting drives itself, no reset wanted.
inline constexpr UINTN PCD_SKIP_SELF_ENCRYPTING_RESET = 70;

inline constexpr UINTN SECURITY_RECEIVE_BUFFER_SIZE = 512;
inline constexpr UINT64 SECURITY_RECEIVE_TIMEOUT = 5000000000ull;  // 100 ns units: 500 s
inline constexpr UINT8 SECURITY_PROTOCOL_INFORMATION = 0x00;
inline constexpr UINT8 TCG_SECURITY_PROTOCOL_1 = 0x01;
inline constexpr UINT16 TCG_LEVEL0_DISCOVERY_COMID = 0x0001;

// Supported-protocol list (security protocol 0, specific value 0): big-endian UINT16 length at
// bytes 6-7, capped at 504, protocol IDs from byte 8; never read past Size.
BOOLEAN SupportedProtocolsInclude(const UINT8 *Buffer, UINTN Size, UINT8 ProtocolId);

// TCG Level 0 discovery walk: big-endian UINT32 length at byte 0 (not counting itself), feature
// descriptors from byte 48 (big-endian UINT16 code, version, length L, L bytes). The walk stops at
// the first descriptor that does not fit in the reported length or in Size. Calls Visit for each
// descriptor that fits, with its data (L bytes); Visit returns TRUE to stop.
typedef BOOLEAN (*LEVEL0_FEATURE_VISITOR)(UINT16 Code, UINT8 Length, const UINT8 *Data, VOID *Context);
VOID WalkLevel0Discovery(const UINT8 *Buffer, UINTN Size, LEVEL0_FEATURE_VISITOR Visit, VOID *Context);

// A storage subsystem class feature: 0x0200, 0x0203, 0x0301 or 0x0302, or 0x0303 with L above 15.
BOOLEAN Level0HasSscFeature(const UINT8 *Buffer, UINTN Size);
// The Locking feature 0x0002 with L above 11 and both locking supported (bit 0) and locking
// enabled (bit 1) in its first data byte.
BOOLEAN Level0LockingEnabled(const UINT8 *Buffer, UINTN Size);

// Finds the first drive that needs the reset and, unless F11ColdReset shows that this launch
// already follows it (the variable is then deleted) or the platform boolean 70 is TRUE, writes
// F11ColdReset and resets the machine cold. Returns when no reset is wanted.
VOID PrepareSelfEncryptingDrives();
