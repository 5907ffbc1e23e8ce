// Gatekeeper's string table: 48 string IDs in 15 languages, registered as one HII package list
// under the driver's caller identity GUID, and the two ways a screen fetches a string.
//
//   CHAR16 *Title = FetchString(GK_STR_POWER_ON_AUTHENTICATION);        // plain fetch
//   CHAR16 *Line = FetchStringWithFallback(GK_STR_ENTER_PASSWORD);      // ... or "en-US"
//   ... FreePool(Title); FreePool(Line);  (either may be null: the screen shows the line empty)
//
// Per-language rules: every language after en-US leaves out IDs 2, 3, 4 and 38 (a plain fetch of
// them gives nothing there), and every language but ru-RU carries the English text in IDs 37 and
// 39 to 48.
#pragma once

#include "platform/memory.h"
#include "platform/uefi_hii_database.h"

inline constexpr EFI_GUID gGatekeeperStringPackageListGuid = {
    0x14702E6F, 0x73FB, 0x46D5, {0xBF, 0x5B, 0xF0, 0xAD, 0x78, 0x1A, 0x17, 0xB7}};

enum : EFI_STRING_ID {
  GK_STR_LANGUAGE_NAME = 1,
  GK_STR_ENTER_ADMIN_OR_POWER_ON = 2,
  GK_STR_COMMAND_AUTHENTICATION = 3,
  GK_STR_ENTER_ADMIN = 4,
  GK_STR_ADMIN_PASSWORD = 5,
  GK_STR_POST_POWER_ON_PASSWORD = 6,
  GK_STR_POWER_ON_AUTHENTICATION = 7,
  GK_STR_ENTER_PASSWORD = 8,
  GK_STR_ENTER_PASSWORD_AGAIN = 9,
  GK_STR_AUTHENTICATION_FAILED = 10,
  GK_STR_SYSTEM_LOCKED = 11,
  GK_STR_PRESS_POWER_BUTTON = 12,
  GK_STR_EMPTY = 13,
  GK_STR_KEYBOARD_LAYOUT = 14,
  GK_STR_PASSWORD_CONFIRMATION = 15,
  GK_STR_OS_REQUESTED_POWER_ON = 16,
  GK_STR_OS_REQUESTED_ADMIN = 17,
  GK_STR_PRESS_KEY_TO_ACCEPT_OR_REJECT = 18,
  GK_STR_F1_ACCEPT = 19,
  GK_STR_F2_REJECT = 20,
  GK_STR_BIOS_ADMINISTRATOR = 21,
  GK_STR_SELECT_A_USER = 22,
  GK_STR_ENTER_PASSWORD_OR = 23,
  GK_STR_SWIPE_TO_AUTHENTICATE = 24,
  GK_STR_SWIPE_YOUR_FINGER = 25,
  GK_STR_BLANK = 26,
  GK_STR_FINGERPRINT_VERIFIED = 27,
  GK_STR_FINGERPRINT_NOT_RECOGNIZED = 28,
  GK_STR_SWIPE_AGAIN = 29,
  GK_STR_SWIPE_FASTER = 30,
  GK_STR_SWIPE_SLOWER = 31,
  GK_STR_SWIPE_WHOLE_FINGER = 32,
  GK_STR_FINGERPRINT = 33,
  GK_STR_PASSWORD = 34,
  GK_STR_OK = 35,
  GK_STR_POLICY_NOT_MET = 36,
  GK_STR_PRESS_F7 = 37,
  GK_STR_PRESS_F7_OR_ESC = 38,
  GK_STR_CHANGE_POWER_ON = 39,
  GK_STR_ENTER_CURRENT_POWER_ON = 40,
  GK_STR_ENTER_OR_ESCAPE = 41,
  GK_STR_INCORRECT_EXISTING = 42,
  GK_STR_ENTER_NEW_POWER_ON = 43,
  GK_STR_CONFIRM_NEW_POWER_ON = 44,
  GK_STR_NEW_DO_NOT_MATCH = 45,
  GK_STR_BLANK_DISABLES = 46,
  GK_STR_OTHERWISE_ENTER_NEW = 47,
  GK_STR_ESCAPE_TO_CANCEL = 48,
};
inline constexpr UINTN GK_STRING_COUNT = 48;
inline constexpr UINTN GK_LANGUAGE_COUNT = 15;

struct GATEKEEPER_LANGUAGE_STRINGS {
  const CHAR8 *Language;                       // RFC 4646 tag as registered
  const CHAR16 *Strings[GK_STRING_COUNT];      // IDs 1..48; null = the language leaves the ID out
};

// The 15 languages in registration order (en-US first).
extern const GATEKEEPER_LANGUAGE_STRINGS gGatekeeperStrings[GK_LANGUAGE_COUNT];

// The whole package list in a new pool buffer; EFI_OUT_OF_RESOURCES when the pool is exhausted.
EFI_STATUS BuildGatekeeperStringPackageList(PoolBuffer *Out);

// Registers the list (no device handle) and remembers its handle for the fetches.
EFI_STATUS RegisterGatekeeperStrings();

// The registered language that best matches PlatformLang (exact tag, else the same primary
// language, else the first registered one, en-US).
const CHAR8 *BestGatekeeperLanguage();

// Plain fetch: the string in the best-matching language; null when it has none there.
CHAR16 *FetchString(EFI_STRING_ID Id);
// Fetch with English fallback: the plain fetch, else the "en-US" string.
CHAR16 *FetchStringWithFallback(EFI_STRING_ID Id);
