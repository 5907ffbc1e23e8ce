// The outside platform components that Gatekeeper's screens use besides the credential store, the
// dialog component, the prompt bracket and the key prompt. None takes an interface pointer.
//
// Freestanding: driver code includes this header.
#pragma once

#include <stddef.h>

#include "interfaces/post_dialog.h"
#include "platform/uefi_base.h"

// ---- AUTH_SKIP_QUERY_PROTOCOL: TRUE = this boot needs no authentication -----------------------
inline constexpr EFI_GUID gAuthSkipQueryProtocolGuid = {
    0x7EC26682, 0x7FBC, 0x4E1B, {0xA2, 0xFD, 0x8F, 0x91, 0x31, 0xAF, 0xE4, 0x2E}};
struct AUTH_SKIP_QUERY_PROTOCOL {
  BOOLEAN(EFIAPI *ShouldSkip)();
};
static_assert(sizeof(AUTH_SKIP_QUERY_PROTOCOL) == 8);

// ---- KEYBOARD_LAYOUT_PROTOCOL ------------------------------------------------------------------
inline constexpr EFI_GUID gKeyboardLayoutProtocolGuid = {
    0x8CF0948B, 0xF447, 0x4FD2, {0xA6, 0x93, 0x32, 0x24, 0xCA, 0x84, 0x37, 0x48}};
struct KEYBOARD_LAYOUT_PROTOCOL {
  EFI_STATUS(EFIAPI *GetCurrentLayout)(EFI_GUID *Layout);  // slot 0
  EFI_STATUS(EFIAPI *SetLayout)(const EFI_GUID *Layout);   // slot 1
  EFI_STATUS(EFIAPI *SetUserLayout)(UINT32 LayoutIndex);   // slot 2
  EFI_STATUS(EFIAPI *SetDefaultLayout)();                  // slot 3
};
static_assert(sizeof(KEYBOARD_LAYOUT_PROTOCOL) == 4 * 8);

// ---- KEYBOARD_LAYOUT_LIST_PROTOCOL -------------------------------------------------------------
inline constexpr EFI_GUID gKeyboardLayoutListProtocolGuid = {
    0x1D4F75E9, 0x40C9, 0x44F4, {0xA8, 0xF1, 0xD6, 0xAC, 0x75, 0x38, 0x3A, 0x8D}};
// One layout: its GUID and a pool string with its display name (the caller takes the string over).
struct KEYBOARD_LAYOUT_ELEMENT {
  EFI_GUID Guid;
  CHAR16 *Name;
};
static_assert(sizeof(KEYBOARD_LAYOUT_ELEMENT) == 24);
static_assert(offsetof(KEYBOARD_LAYOUT_ELEMENT, Name) == 16);
// Both lists: Elements null gives EFI_BUFFER_TOO_SMALL with *Count; then an array of *Count.
typedef EFI_STATUS(EFIAPI *KEYBOARD_LAYOUT_LIST)(KEYBOARD_LAYOUT_ELEMENT *Elements, UINTN *Count);
struct KEYBOARD_LAYOUT_LIST_PROTOCOL {
  VOID *Reserved[6];
  KEYBOARD_LAYOUT_LIST UserLayouts;      // slot 6: layouts for user accounts
  KEYBOARD_LAYOUT_LIST FirmwareLayouts;  // slot 7: layouts for the administrator and power-on records
};
static_assert(offsetof(KEYBOARD_LAYOUT_LIST_PROTOCOL, UserLayouts) == 6 * 8);
static_assert(offsetof(KEYBOARD_LAYOUT_LIST_PROTOCOL, FirmwareLayouts) == 7 * 8);

// ---- AUDIO_ALERT_PROTOCOL ----------------------------------------------------------------------
inline constexpr EFI_GUID gAudioAlertProtocolGuid = {
    0xB4E3E727, 0xA140, 0x4F8E, {0xBC, 0xD5, 0x2D, 0x71, 0xD3, 0xDD, 0x52, 0x41}};
struct AUDIO_ALERT_PROTOCOL {
  EFI_STATUS(EFIAPI *PlayFailure)();  // slot 0
  EFI_STATUS(EFIAPI *PlaySuccess)();  // slot 1
};
static_assert(sizeof(AUDIO_ALERT_PROTOCOL) == 16);

// ---- SIGN_IN_OPTIONS_PROTOCOL ------------------------------------------------------------------
inline constexpr EFI_GUID gSignInOptionsProtocolGuid = {
    0x7D20A7F8, 0x4226, 0x45A5, {0xA0, 0xAF, 0x43, 0xCB, 0x99, 0x2B, 0xE6, 0xFA}};
// Fills a 4-byte block; byte 1 non-zero = domain accounts are included in the sign-in.
inline constexpr UINTN kSignInOptionsBytes = 4;
inline constexpr UINTN kSignInOptionDomainAccounts = 1;
struct SIGN_IN_OPTIONS_PROTOCOL {
  EFI_STATUS(EFIAPI *GetOptions)(UINT8 *Block);
};
static_assert(sizeof(SIGN_IN_OPTIONS_PROTOCOL) == 8);

// ---- FINGERPRINT_SENSOR_PROTOCOL ---------------------------------------------------------------
inline constexpr EFI_GUID gFingerprintSensorProtocolGuid = {
    0x2EB2D06F, 0xBCED, 0x4D35, {0x8C, 0x34, 0x78, 0xBB, 0xC0, 0xA7, 0xF4, 0x3B}};
// Capture statuses.
inline constexpr UINT16 kCaptureSampleTaken = 0;
inline constexpr UINT16 kCaptureEndedByScreen = 3;
inline constexpr UINT16 kCaptureStatusBeforeCall = 7;
// Progress: the code and, when the sensor has one, a picture to show (a bitmap descriptor).
// EFI_ABORTED stops the capture, EFI_SUCCESS goes on.
typedef EFI_STATUS(EFIAPI *FINGERPRINT_PROGRESS_CALLBACK)(UINT8 ProgressCode, DIALOG_PICTURE *Picture);
struct FINGERPRINT_SENSOR_PROTOCOL {
  // Slot 0. Sample, templates (128 bytes each) and extra are pool buffers for the caller.
  EFI_STATUS(EFIAPI *Capture)(UINTN Reserved0, UINTN Reserved1, UINT16 *CaptureStatus, VOID **Sample,
                              UINT32 *SampleSize, UINT16 *TemplateCount, VOID **Templates, VOID **Extra,
                              FINGERPRINT_PROGRESS_CALLBACK Progress, UINTN Reserved9, UINTN Reserved10);
};
static_assert(sizeof(FINGERPRINT_SENSOR_PROTOCOL) == 8);

// ---- USER_LIST_DIALOG_PROTOCOL: the fingerprint screens ---------------------------------------
inline constexpr EFI_GUID gUserListDialogProtocolGuid = {
    0xF66B5D32, 0x5D22, 0x4C7F, {0x9B, 0xD0, 0xDE, 0xEB, 0x17, 0x48, 0x94, 0x2B}};
struct USER_LIST_ITEM {
  CHAR16 *Text;
  UINT64 Index;
  UINT32 Reserved0;  // 0xFF
  UINT32 Reserved1;  // 0xFF
  UINT64 Reserved2;  // 0
  UINT64 Reserved3;  // 0
};
static_assert(sizeof(USER_LIST_ITEM) == 40);
struct USER_LIST_DIALOG_PROTOCOL {
  EFI_STATUS(EFIAPI *Show)(const CHAR16 *Title, DIALOG_PICTURE *Picture, UINTN Reserved, USER_LIST_ITEM **Items,
                           DIALOG_LINE **Lines, UINT16 *Selection, UINT64 *Status, BOOLEAN ListMode);
};
static_assert(sizeof(USER_LIST_DIALOG_PROTOCOL) == 8);

// ---- The firmware companion application started with F1 at the password prompt ---------------
inline constexpr EFI_GUID gF1CompanionAppFileGuid = {
    0x96D0626B, 0x71D5, 0x4001, {0xAC, 0x71, 0xE0, 0x5B, 0x10, 0x3B, 0xD4, 0x5D}};

// ---- Platform booleans -------------------------------------------------------------------------
// Default token space (PCD_PROTOCOL).
inline constexpr UINTN kPcdLayoutSelectorSuppressible = 45;
inline constexpr UINTN kPcdFingerprintCapture = 61;
// The prompt-in-progress boolean (EFI_PCD_PROTOCOL).
inline constexpr EFI_GUID gPromptInProgressTokenSpaceGuid = {
    0x9CB907C6, 0x2A7A, 0x47C0, {0xB2, 0x06, 0x1B, 0xEB, 0x1A, 0x0C, 0x6A, 0x98}};
inline constexpr UINTN kPcdPromptInProgress = 0x20000022;

// ---- PLATFORM_SERVICES_PROTOCOL member called before the lock screen halts ---------------------
inline constexpr UINTN kPlatformServicesLockMember = 39;
typedef EFI_STATUS(EFIAPI *PLATFORM_SERVICES_LOCK)(UINTN Argument);
