// The screen shown when a boot image fails authentication while Secure Boot is on.
//
//   if (LoadStatus == EFI_SECURITY_VIOLATION || LoadStatus == EFI_ACCESS_DENIED) ShowSecureBootViolation();
//
// Shown through KEY_PROMPT_PROTOCOL (interfaces/key_prompt.h), bracketed by
// PROMPT_BRACKET_PROTOCOL with the caller ID; it returns when the user pressed Enter. Nothing is
// shown unless SecureBoot (EFI_GLOBAL_VARIABLE) exists with a first byte of 1, or when there is no
// key prompt.
#pragma once

#include "platform/uefi_base.h"

inline constexpr const CHAR16 *SECURE_BOOT_SCREEN_TITLE = u"Secure Boot";
inline constexpr const CHAR16 *SECURE_BOOT_SCREEN_LINE1 = u"Selected boot image did not authenticate.";
inline constexpr const CHAR16 *SECURE_BOOT_SCREEN_LINE2 = u"Please press enter to attempt boot to next device.";
inline constexpr const CHAR16 *SECURE_BOOT_VARIABLE_NAME = u"SecureBoot";

// TRUE when SecureBoot exists and its first byte is 1.
BOOLEAN IsSecureBootEnabled();
VOID ShowSecureBootViolation();
