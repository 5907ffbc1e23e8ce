// Booting one load option: the vendor boot policy, the stored number, BootNext and BootCurrent, the
// ready-to-boot signal, resolving and loading the image, the Secure Boot screen, the preparations
// for a disk with an encrypted volume, the timer guard and the start (or the hand-over of a legacy
// option to the legacy boot entry).
//
//   SetLegacyBootEntry(LegacyBootOption);   // driver start-up; Rescuer leaves it unset
//   ...
//   BOOT_LOAD_OPTION Option;                // e.g. LoadOptionByNumber(0x0003, &Option)
//   BootWithScreenPreparation(&Option);     // returns when the boot failed or the image returned
//   if (EFI_ERROR(Option.Status)) ... try the next option ...
//   ReleaseLoadOption(&Option);
//
// Every status code reported here carries the linking image's caller ID (gCallerId). Module state
// (the legacy boot entry) is plain static data: every image that links the library has its own.
#pragma once

#include "bootmanager/load_options.h"
#include "platform/uefi_protocols.h"

// Status codes of a boot attempt.
inline constexpr UINT32 BOOT_PROGRESS_CODE_TYPE = EFI_PROGRESS_CODE;
// Boot errors are reported with this type word (error code, minor severity bit), as the platform's
// status-code listeners expect it.
inline constexpr UINT32 BOOT_ERROR_CODE_TYPE = EFI_ERROR_MINOR | EFI_ERROR_CODE;
inline constexpr UINT32 BOOT_CODE_READY_TO_BOOT = 0x03051001u;   // progress
inline constexpr UINT32 BOOT_CODE_IMAGE_LOAD = 0x03058000u;      // progress: about to load
inline constexpr UINT32 BOOT_CODE_IMAGE_START = 0x03058001u;     // progress: about to start
inline constexpr UINT32 BOOT_CODE_LOAD_FAILED = 0x03051002u;     // error: no file, or LoadImage failed
inline constexpr UINT32 BOOT_CODE_START_FAILED = 0x03051003u;    // error: StartImage returned an error

// Platform settings (PCD_PROTOCOL token numbers).
inline constexpr UINTN PCD_TOKEN_MEMORY_TYPE_UPDATE = 64;       // BOOLEAN: update before a boot option
inline constexpr UINTN PCD_TOKEN_ENCRYPTED_VOLUME_BOOT = 45;    // BOOLEAN: encrypted-volume handling on
inline constexpr UINTN PCD_TOKEN_USB_HOSTS_CONNECTED = 62;      // BOOLEAN: USB hosts connected this boot

// The watchdog a started image runs under.
inline constexpr UINTN BOOT_WATCHDOG_SECONDS = 300;

// Timer guard: while port 0x408 reads a top byte of 0xFF the image is not started yet.
inline constexpr UINT16 BOOT_TIMER_GUARD_PORT = 0x408;
inline constexpr UINT32 BOOT_TIMER_GUARD_BUSY = 0xFF000000u;
inline constexpr UINTN BOOT_TIMER_GUARD_STALL_US = 100000;
// A running 32-bit timer leaves its top byte at 0xFF for less than five seconds; a port that keeps
// reading 0xFF after this many waits (6.4 s) has no timer behind it, and the boot goes on.
inline constexpr UINTN BOOT_TIMER_GUARD_MAX_WAITS = 64;

// The legacy boot a driver may plug in (LegacyBootOption); the result is also left in Status.
typedef EFI_STATUS (*LEGACY_BOOT_ENTRY)(BOOT_LOAD_OPTION *Option);
VOID SetLegacyBootEntry(LEGACY_BOOT_ENTRY Entry);
LEGACY_BOOT_ENTRY GetLegacyBootEntry();

// Boots Option; the outcome is left in Option->Status (ExitData/ExitDataSize from the image). A
// null Option does nothing.
VOID BootLoadOption(BOOT_LOAD_OPTION *Option);
// BootLoadOption with the console prepared: a network option (path ending with an IPv4 or IPv6
// node) first gets the platform's network preparation and a cleared screen; the screen is cleared
// again when the attempt returns.
VOID BootWithScreenPreparation(BOOT_LOAD_OPTION *Option);

// Waits while port 0x408 reads a top byte of 0xFF (100 ms stalls, at most
// BOOT_TIMER_GUARD_MAX_WAITS of them). Returns the number of waits.
UINTN WaitForBootTimerWindow();

// Drops the module state (the legacy boot entry), as a freshly loaded image starts.
VOID ResetBootModuleState();
