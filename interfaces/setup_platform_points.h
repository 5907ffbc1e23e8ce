// Outside protocols Configurator waits for or asks at start-up.
//
// SATA_POLICY_POINT_PROTOCOL (interfaces/platform_moments.h, one of the platform's moments): only its
// installation matters (the information pages are filled then). AUTH_SKIP_QUERY_PROTOCOL (interfaces/auth_components.h, shared with Gatekeeper): slot 0,
// no arguments, answers whether the administrator authentication is skipped in this boot. The
// end-of-DXE event group is the PI one.
//
// Freestanding: driver code includes this header.
#pragma once

#include "interfaces/auth_components.h"
#include "interfaces/platform_moments.h"
#include "platform/uefi_base.h"

inline constexpr EFI_GUID gEfiEndOfDxeEventGroupGuid = {
    0x02CE967A, 0xDD7E, 0x4FFC, {0x9E, 0xE7, 0x81, 0x0C, 0xF0, 0x47, 0x08, 0x80}};
// Package-list GUID of Configurator's message strings (the string package added alone).
inline constexpr EFI_GUID gSetupMessagePackageListGuid = {
    0xA0A3FEC9, 0xFE9D, 0x4CE7, {0x8D, 0xB4, 0x9C, 0x54, 0xF3, 0xF1, 0x9E, 0x5A}};
