// QuickStart's fast-boot decision and its publication:
//   DecideFastBoot           when variable services are ready: nine tests in order, the first hit
//                            demands a full boot (FULL_BOOT_MARKER_PROTOCOL); in a fast boot the
//                            power-on password check and FAST_BOOT_SERVICE_PROTOCOL follow
//   CheckPowerOnPassword     when the credential store is installed: a power-on password demands a
//                            full boot
//   PublishFastBootSataPort  when the SATA policy point is installed: PCD token 68 names the SATA
//                            port of the first fixed disk of ZQ_UefiBootOrder
//   RecordFastBootStatus     at the boot-status point: FastBootStatus (1 fast, 0 full) and CMOS 0xEB
//                            bit 0 armed for the next boot
//
//   ScheduleFastBootDecision();   // driver entry; runs at once when variable services are there
//
// The tests of DecideFastBoot (first hit ends them):
//   1 ZQ_BootOptions cannot be read, or fast boot is not enabled in it (byte 2 != 1)
//   2 CMOS 0xED (pending hot key scan code) non-zero      3 CMOS 0xEE (its character) non-zero
//   4 CMOS lower 0x0E bit 1 set                            5 ZQ_BootOptions byte 3 non-zero
//   6 OsIndications bit 0 (boot to firmware UI)            7 CMOS 0xEB bit 0 clear
//   8 MpmResetPhysicalPresence non-zero                    9 SmcPhysicalPresence first byte non-zero
#pragma once

#include "platform/uefi_tables.h"

inline constexpr EFI_GUID gFastBootStatusVariableGuid = {
    0x15C1B9F9, 0xC24F, 0x4586, {0x9B, 0xE8, 0xF8, 0xFB, 0x57, 0xB1, 0x47, 0x08}};
inline constexpr EFI_GUID gMpmPhysicalPresenceVariableGuid = {
    0x8C372886, 0xD814, 0x4E20, {0xA7, 0xC9, 0x88, 0xF1, 0xA7, 0x62, 0x95, 0xFA}};
inline constexpr const CHAR16 *FAST_BOOT_STATUS_NAME = u"FastBootStatus";
inline constexpr const CHAR16 *OS_INDICATIONS_NAME = u"OsIndications";
inline constexpr const CHAR16 *MPM_PHYSICAL_PRESENCE_NAME = u"MpmResetPhysicalPresence";
inline constexpr const CHAR16 *SMC_PHYSICAL_PRESENCE_NAME = u"SmcPhysicalPresence";
inline constexpr UINT64 OS_INDICATIONS_BOOT_TO_FW_UI = 0x1;
// PCD_PROTOCOL token naming the fast-boot disk's SATA port (one bit set).
inline constexpr UINTN PCD_TOKEN_FAST_BOOT_SATA_PORT = 68;
// The record name whose presence in the credential store means a power-on password.
inline constexpr const CHAR16 *POWER_ON_PASSWORD_RECORD = u"PowerOnPW";

// Which of the nine tests demanded a full boot.
enum FULL_BOOT_REASON : UINT32 {
  FullBootNotDemanded = 0,
  FullBootFastBootNotEnabled = 1,
  FullBootHotKeyScanCode = 2,
  FullBootHotKeyCharacter = 3,
  FullBootPlatformStatus = 4,
  FullBootRequiredBySetup = 5,
  FullBootFirmwareUiRequested = 6,
  FullBootNotArmed = 7,
  FullBootMpmPhysicalPresence = 8,
  FullBootSmcPhysicalPresence = 9,
};

// The nine tests over the variables and CMOS; no protocol is installed.
FULL_BOOT_REASON EvaluateFullBootReason();

// Registers DecideFastBoot for EFI_VARIABLE_ARCH_PROTOCOL (signalled once at registration).
EFI_STATUS ScheduleFastBootDecision();

// The notification functions (Event may be null for a direct call).
VOID EFIAPI DecideFastBoot(EFI_EVENT Event, VOID *Context);
VOID EFIAPI CheckPowerOnPassword(EFI_EVENT Event, VOID *Context);
VOID EFIAPI PublishFastBootSataPort(EFI_EVENT Event, VOID *Context);
VOID EFIAPI RecordFastBootStatus(EFI_EVENT Event, VOID *Context);

