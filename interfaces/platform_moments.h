// Outside protocols whose presence or installation marks a moment of the boot for Sequencer. None
// has an interface that is used: only the GUIDs matter.
//
//   BOOT_STATUS_POINT_PROTOCOL  installed by the platform when the boot status is known; its
//                               presence or (re-)installation runs Sequencer's boot-order pass
//   LEGACY_PRESENCE_PROTOCOL    present when the platform boots legacy devices
//   SETUP_FORM_BUILD_EVENT      installed when the setup boot-order pages are to be built
//   SETUP_FORM_REFRESH_EVENT    installed when those pages are to be refreshed
//   SATA_POLICY_POINT_PROTOCOL  installed when the SATA policy is decided; QuickStart publishes the
//                               SATA port of the fast-boot disk then
//
// Freestanding: driver code includes this header.
#pragma once

#include "platform/uefi_base.h"

inline constexpr EFI_GUID gBootStatusPointProtocolGuid = {
    0x2C9BCC51, 0x3E9D, 0x4EFE, {0x9B, 0xC3, 0xE5, 0x82, 0x3D, 0xE6, 0xF6, 0xC0}};
inline constexpr EFI_GUID gLegacyPresenceProtocolGuid = {
    0xD7F78DFE, 0x17A5, 0x4653, {0xA7, 0x9D, 0x04, 0x98, 0x1F, 0xDA, 0x92, 0x2A}};
inline constexpr EFI_GUID gSetupFormBuildEventGuid = {
    0x8199DE6A, 0xAB2B, 0x4F6A, {0xAF, 0xC0, 0xA1, 0x97, 0x4F, 0x8A, 0x51, 0xCB}};
inline constexpr EFI_GUID gSetupFormRefreshEventGuid = {
    0x90A19065, 0x70EF, 0x4521, {0xBE, 0x9A, 0x76, 0xB2, 0x9F, 0x56, 0x9E, 0x89}};
inline constexpr EFI_GUID gSataPolicyPointProtocolGuid = {
    0x769ECFD6, 0xAA42, 0x4DE4, {0x84, 0x1C, 0xE7, 0x74, 0xB7, 0x9D, 0x55, 0xBD}};
