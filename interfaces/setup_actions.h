// The outside services behind setup's exit, defaults and launch actions.
//
//   SETUP_DEFAULTS_PROTOCOL  slots 0 ApplyFactoryDefaults, 1 ApplyCustomDefaults,
//                            2 StoreCustomDefaults, 3 RestoreSecurityDefaults (DEFAULTS_REQUEST *)
//   SETUP_EXIT_PROTOCOL      slot 0 CommitAndExit () -> BOOLEAN (TRUE: committed, restart),
//                            slot 1 CommitBeforeOptionRomManager () -> BOOLEAN (TRUE: go on)
//   FIRMWARE_UPDATE_LAUNCH_PROTOCOL  slot 0 LaunchFirmwareUpdate () -> EFI_STATUS
//
//   DEFAULTS_PARAMETER Parameter = {DEFAULTS_PARAMETER_TYPE, 0, 0};
//   DEFAULTS_REQUEST Request = {1, {}, &Parameter};
//   Defaults->ApplyFactoryDefaults(&Request);
//
// Freestanding: driver code includes this header.
#pragma once

#include <stddef.h>

#include "platform/uefi_base.h"

inline constexpr EFI_GUID gSetupDefaultsProtocolGuid = {
    0xB62097BB, 0x458D, 0x48FE, {0xB1, 0x0E, 0x17, 0x73, 0xB0, 0x43, 0x5B, 0x52}};
inline constexpr EFI_GUID gSetupExitProtocolGuid = {
    0x6CA54068, 0x7482, 0x4AD6, {0xA4, 0x57, 0x54, 0x2D, 0x32, 0x7B, 0x48, 0x37}};
inline constexpr EFI_GUID gFirmwareUpdateLaunchProtocolGuid = {
    0x06F317DC, 0x2AFA, 0x4A2A, {0xBD, 0x74, 0x8F, 0xAE, 0xF8, 0x91, 0x8D, 0x7C}};

// The diagnostics application: a firmware file in the volume the setup driver was loaded from.
inline constexpr EFI_GUID gDiagnosticsApplicationFileGuid = {
    0xAF8898C9, 0x9B92, 0x4556, {0x83, 0x18, 0xE4, 0x25, 0xC9, 0xDE, 0x0A, 0x65}};

inline constexpr UINT32 DEFAULTS_PARAMETER_TYPE = 4;

struct DEFAULTS_PARAMETER {
  UINT32 Type;  // DEFAULTS_PARAMETER_TYPE
  UINT32 Reserved;
  UINT64 Value;  // 0, or the address of the typed administrator password (RestoreSecurityDefaults)
};
static_assert(sizeof(DEFAULTS_PARAMETER) == 16);
static_assert(offsetof(DEFAULTS_PARAMETER, Value) == 8);

struct DEFAULTS_REQUEST {
  UINT8 ParameterCount;  // 1
  UINT8 Reserved[7];
  DEFAULTS_PARAMETER *Parameter;
};
static_assert(sizeof(DEFAULTS_REQUEST) == 16);
static_assert(offsetof(DEFAULTS_REQUEST, Parameter) == 8);

typedef EFI_STATUS(EFIAPI *SETUP_DEFAULTS_CALL)(DEFAULTS_REQUEST *Request);
struct SETUP_DEFAULTS_PROTOCOL {
  SETUP_DEFAULTS_CALL ApplyFactoryDefaults;     // slot 0
  SETUP_DEFAULTS_CALL ApplyCustomDefaults;      // slot 1
  SETUP_DEFAULTS_CALL StoreCustomDefaults;      // slot 2
  SETUP_DEFAULTS_CALL RestoreSecurityDefaults;  // slot 3
};
static_assert(sizeof(SETUP_DEFAULTS_PROTOCOL) == 32);

struct SETUP_EXIT_PROTOCOL {
  BOOLEAN(EFIAPI *CommitAndExit)();                 // slot 0
  BOOLEAN(EFIAPI *CommitBeforeOptionRomManager)();  // slot 1
};
static_assert(sizeof(SETUP_EXIT_PROTOCOL) == 16);

struct FIRMWARE_UPDATE_LAUNCH_PROTOCOL {
  EFI_STATUS(EFIAPI *LaunchFirmwareUpdate)();  // slot 0
};
static_assert(sizeof(FIRMWARE_UPDATE_LAUNCH_PROTOCOL) == 8);
