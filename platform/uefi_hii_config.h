// HII configuration and form-browser protocols, written from the UEFI specification:
// EFI_HII_CONFIG_ROUTING_PROTOCOL (the platform's router between the browser and the drivers'
// configuration-access instances, with the block <-> configuration-string converters),
// EFI_HII_CONFIG_ACCESS_PROTOCOL (what a driver installs next to its forms) and
// EFI_FORM_BROWSER2_PROTOCOL (SendForm, and BrowserCallback through which a driver reads and
// writes the browser's pending copy of a varstore).
//
// Configuration strings are UCS-2:
//   <ConfigHdr>  = GUID=<32 hex digits, bytes in memory order>&NAME=<4 hex digits per char>&PATH=<hex>
//   <ConfigReq>  = <ConfigHdr>[&OFFSET=<hex>&WIDTH=<hex>]...
//   <ConfigResp> = <ConfigHdr>&OFFSET=<hex>&WIDTH=<hex>&VALUE=<hex, last byte first>...
//
// Freestanding: driver code includes this header.
#pragma once

#include <stddef.h>

#include "platform/uefi_base.h"
#include "platform/uefi_hii.h"
#include "platform/uefi_hii_database.h"
#include "platform/uefi_ifr.h"

// Carries settings between a form browser and the drivers that own them, as text strings. A read
// goes through the router's ExtractConfig to the ExtractConfig of the driver concerned, and a
// write takes the same path through RouteConfig. Inside those calls a driver can use BlockToConfig
// and ConfigToBlock to convert between its binary settings structure and the string form. While a
// form is open, the browser reports events through Callback, and the driver reaches values not yet
// saved through BrowserCallback.
inline constexpr EFI_GUID gEfiHiiConfigAccessProtocolGuid = {
    0x330D4706, 0xF2A0, 0x4E4F, {0xA3, 0x69, 0xB6, 0x6F, 0xA8, 0xD5, 0x43, 0x85}};
inline constexpr EFI_GUID gEfiFormBrowser2ProtocolGuid = {
    0xB9D4C360, 0xBCFB, 0x4F9B, {0x92, 0x98, 0x53, 0xC1, 0x36, 0x98, 0x22, 0x58}};
// gEfiHiiConfigRoutingProtocolGuid comes with platform/uefi_hii_database.h.

typedef UINTN EFI_BROWSER_ACTION;
// Sent before a new value is accepted, so the driver can still refuse it by returning an error;
// EFI_BROWSER_ACTION_CHANGED comes after the value has been taken.
inline constexpr EFI_BROWSER_ACTION EFI_BROWSER_ACTION_CHANGING = 0;
inline constexpr EFI_BROWSER_ACTION EFI_BROWSER_ACTION_CHANGED = 1;
// Sent while the browser is fetching a value for display, so the driver may replace what the user
// will see.
inline constexpr EFI_BROWSER_ACTION EFI_BROWSER_ACTION_RETRIEVE = 2;
inline constexpr EFI_BROWSER_ACTION EFI_BROWSER_ACTION_FORM_OPEN = 3;
inline constexpr EFI_BROWSER_ACTION EFI_BROWSER_ACTION_FORM_CLOSE = 4;
inline constexpr EFI_BROWSER_ACTION EFI_BROWSER_ACTION_SUBMITTED = 5;
// Default requests form their own range, with the low bits numbering the default store: 0x1000 is
// store 0 and 0x1001 is store 1.
inline constexpr EFI_BROWSER_ACTION EFI_BROWSER_ACTION_DEFAULT_STANDARD = 0x1000;
inline constexpr EFI_BROWSER_ACTION EFI_BROWSER_ACTION_DEFAULT_MANUFACTURING = 0x1001;

// The answer a driver gives, as opposed to the action it receives. Both types are UINTN, so the
// compiler does not catch a mix-up: 2 means RETRIEVE as an action but SUBMIT as a request.
typedef UINTN EFI_BROWSER_ACTION_REQUEST;
inline constexpr EFI_BROWSER_ACTION_REQUEST EFI_BROWSER_ACTION_REQUEST_NONE = 0;
inline constexpr EFI_BROWSER_ACTION_REQUEST EFI_BROWSER_ACTION_REQUEST_RESET = 1;
inline constexpr EFI_BROWSER_ACTION_REQUEST EFI_BROWSER_ACTION_REQUEST_SUBMIT = 2;
inline constexpr EFI_BROWSER_ACTION_REQUEST EFI_BROWSER_ACTION_REQUEST_EXIT = 3;
inline constexpr EFI_BROWSER_ACTION_REQUEST EFI_BROWSER_ACTION_REQUEST_FORM_SUBMIT_EXIT = 4;
inline constexpr EFI_BROWSER_ACTION_REQUEST EFI_BROWSER_ACTION_REQUEST_FORM_DISCARD_EXIT = 5;
inline constexpr EFI_BROWSER_ACTION_REQUEST EFI_BROWSER_ACTION_REQUEST_FORM_APPLY = 6;
inline constexpr EFI_BROWSER_ACTION_REQUEST EFI_BROWSER_ACTION_REQUEST_FORM_DISCARD = 7;
inline constexpr EFI_BROWSER_ACTION_REQUEST EFI_BROWSER_ACTION_REQUEST_RECONNECT = 8;
inline constexpr EFI_BROWSER_ACTION_REQUEST EFI_BROWSER_ACTION_REQUEST_QUESTION_APPLY = 9;

// ---- EFI_HII_CONFIG_ROUTING_PROTOCOL -----------------------------------------------------------
struct EFI_HII_CONFIG_ROUTING_PROTOCOL;

// Results is allocated by the callee and freed by the caller. Progress points into the caller's
// Request string, at the place where parsing failed or at its terminator on success, so it must
// not be freed.
typedef EFI_STATUS(EFIAPI *EFI_HII_ROUTING_EXTRACT_CONFIG)(const EFI_HII_CONFIG_ROUTING_PROTOCOL *This,
                                                            const EFI_STRING Request, EFI_STRING *Progress,
                                                            EFI_STRING *Results);
typedef EFI_STATUS(EFIAPI *EFI_HII_ROUTING_EXPORT_CONFIG)(const EFI_HII_CONFIG_ROUTING_PROTOCOL *This,
                                                           EFI_STRING *Results);
// Progress points into Configuration in the same way. A failure part way through can leave earlier
// parts of the string already applied.
typedef EFI_STATUS(EFIAPI *EFI_HII_ROUTING_ROUTE_CONFIG)(const EFI_HII_CONFIG_ROUTING_PROTOCOL *This,
                                                          const EFI_STRING Configuration, EFI_STRING *Progress);
// Reads the OFFSET and WIDTH pairs of the request out of Block and appends a VALUE to each. With
// OFFSET=0&WIDTH=2 and a block starting 0x34, 0x12, the value is 1234, since the last byte is
// written first. The caller frees Config.
typedef EFI_STATUS(EFIAPI *EFI_HII_ROUTING_BLOCK_TO_CONFIG)(const EFI_HII_CONFIG_ROUTING_PROTOCOL *This,
                                                             const EFI_STRING ConfigRequest, const UINT8 *Block,
                                                             const UINTN BlockSize, EFI_STRING *Config,
                                                             EFI_STRING *Progress);
// BlockSize is in and out: the capacity going in, and on success the index of the last byte
// written, not a count. Writing OFFSET=4&WIDTH=2 returns 5. Bytes the string does not name stay
// untouched, so load the current settings into Block first.
typedef EFI_STATUS(EFIAPI *EFI_HII_ROUTING_CONFIG_TO_BLOCK)(const EFI_HII_CONFIG_ROUTING_PROTOCOL *This,
                                                             const EFI_STRING ConfigResp, UINT8 *Block,
                                                             UINTN *BlockSize, EFI_STRING *Progress);
// Guid, Name and DevicePath narrow the search, and a null one matches anything. The result is a
// new string that the caller frees.
typedef EFI_STATUS(EFIAPI *EFI_HII_ROUTING_GET_ALT_CFG)(const EFI_HII_CONFIG_ROUTING_PROTOCOL *This,
                                                         const EFI_STRING ConfigResp, const EFI_GUID *Guid,
                                                         const EFI_STRING Name,
                                                         const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                                         const UINT16 *AltCfgId, EFI_STRING *AltCfgResp);

// Slot order is the interface: firmware and drivers call by offset, so a member may not be moved
// even though the code would still compile.
struct EFI_HII_CONFIG_ROUTING_PROTOCOL {
  EFI_HII_ROUTING_EXTRACT_CONFIG ExtractConfig;
  EFI_HII_ROUTING_EXPORT_CONFIG ExportConfig;
  EFI_HII_ROUTING_ROUTE_CONFIG RouteConfig;
  EFI_HII_ROUTING_BLOCK_TO_CONFIG BlockToConfig;
  EFI_HII_ROUTING_CONFIG_TO_BLOCK ConfigToBlock;
  EFI_HII_ROUTING_GET_ALT_CFG GetAltConfig;
};
static_assert(sizeof(EFI_HII_CONFIG_ROUTING_PROTOCOL) == 48);
static_assert(offsetof(EFI_HII_CONFIG_ROUTING_PROTOCOL, BlockToConfig) == 24);
static_assert(offsetof(EFI_HII_CONFIG_ROUTING_PROTOCOL, ConfigToBlock) == 32);

// ---- EFI_HII_CONFIG_ACCESS_PROTOCOL ------------------------------------------------------------
struct EFI_HII_CONFIG_ACCESS_PROTOCOL;

// Has the router's argument list but a different This type, so the two function types are not
// interchangeable. A null Request asks the driver for its whole configuration.
typedef EFI_STATUS(EFIAPI *EFI_HII_ACCESS_EXTRACT_CONFIG)(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This,
                                                           const EFI_STRING Request, EFI_STRING *Progress,
                                                           EFI_STRING *Results);
// The string may name just some of the fields, so a driver should start from its stored settings
// and overlay the new values before saving.
typedef EFI_STATUS(EFIAPI *EFI_HII_ACCESS_ROUTE_CONFIG)(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This,
                                                         const EFI_STRING Configuration, EFI_STRING *Progress);
// Type says which member of the Value union is valid, so check it before reading. ActionRequest is
// an output by which the driver asks the browser to act once the callback returns. A driver
// answers EFI_UNSUPPORTED to actions it does not handle.
typedef EFI_STATUS(EFIAPI *EFI_HII_ACCESS_FORM_CALLBACK)(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This,
                                                          EFI_BROWSER_ACTION Action, EFI_QUESTION_ID QuestionId,
                                                          UINT8 Type, EFI_IFR_TYPE_VALUE *Value,
                                                          EFI_BROWSER_ACTION_REQUEST *ActionRequest);

// The services receive no context argument besides This, so a driver finds its own state from the
// address of this table, usually by embedding it in a larger structure.
struct EFI_HII_CONFIG_ACCESS_PROTOCOL {
  EFI_HII_ACCESS_EXTRACT_CONFIG ExtractConfig;
  EFI_HII_ACCESS_ROUTE_CONFIG RouteConfig;
  EFI_HII_ACCESS_FORM_CALLBACK Callback;
};
static_assert(sizeof(EFI_HII_CONFIG_ACCESS_PROTOCOL) == 24);

// ---- EFI_FORM_BROWSER2_PROTOCOL ----------------------------------------------------------------
struct EFI_SCREEN_DESCRIPTOR {
  // Measured in character cells of the text screen, not in pixels.
  UINTN LeftColumn;
  UINTN RightColumn;
  UINTN TopRow;
  UINTN BottomRow;
};
static_assert(sizeof(EFI_SCREEN_DESCRIPTOR) == 32);

struct EFI_FORM_BROWSER2_PROTOCOL;

// Handle is an array of HandleCount entries, not a single handle. FormId 0 opens the first form,
// and null ScreenDimensions lets the browser use the whole screen. The call returns after the user
// leaves the forms, and ActionRequest then tells whether a reset was asked for.
typedef EFI_STATUS(EFIAPI *EFI_SEND_FORM2)(const EFI_FORM_BROWSER2_PROTOCOL *This, EFI_HII_HANDLE *Handle,
                                            UINTN HandleCount, EFI_GUID *FormSetGuid, EFI_FORM_ID FormId,
                                            const EFI_SCREEN_DESCRIPTOR *ScreenDimensions,
                                            EFI_BROWSER_ACTION_REQUEST *ActionRequest);
// RetrieveData TRUE: the browser writes its pending copy of the varstore (VariableGuid,
// VariableName) as a <ConfigResp> without the <ConfigHdr> ("OFFSET=...&WIDTH=...&VALUE=...")
// into ResultsData; FALSE: it takes such a string and updates its pending copy.
typedef EFI_STATUS(EFIAPI *EFI_BROWSER_CALLBACK2)(const EFI_FORM_BROWSER2_PROTOCOL *This, UINTN *ResultsDataSize,
                                                   EFI_STRING ResultsData, BOOLEAN RetrieveData,
                                                   const EFI_GUID *VariableGuid, const CHAR16 *VariableName);

struct EFI_FORM_BROWSER2_PROTOCOL {
  EFI_SEND_FORM2 SendForm;
  // Works on the browser's pending values, so nothing reaches the driver's storage until the form
  // is submitted. Retrieved text lacks the header that ConfigToBlock expects; prepend a
  // <ConfigHdr> and '&' before converting it.
  EFI_BROWSER_CALLBACK2 BrowserCallback;
};
static_assert(sizeof(EFI_FORM_BROWSER2_PROTOCOL) == 16);
