// HII helpers for drivers that change a form at run time: strings created in every language of a
// package list, the update of a form between two labels, the browser's pending copy of a varstore
// (read and written through EFI_FORM_BROWSER2_PROTOCOL.BrowserCallback, converted by the
// platform's EFI_HII_CONFIG_ROUTING_PROTOCOL), and the configuration header that names a varstore.
//
//   EFI_STRING_ID Id = HiiCreateString(SetupHandle, u"QEMU HARDDISK");      // 0 on failure
//   HiiSetStringText(SetupHandle, Id, u"QEMU HARDDISK  (Disabled)");
//   HiiUpdateForm(SetupHandle, /* FormId */ 2, Start, End);   // Start and End begin with labels
//   BOOT_ORDER_LIST Pending;
//   HiiGetBrowserData(&gVendorVariableGuid, u"ZQ_UefiBootOrder", sizeof(Pending), &Pending);
//
// Every string or buffer these helpers hand out is a new pool copy owned by the caller.
#pragma once

#include "platform/ifr_builder.h"
#include "platform/uefi_hii_config.h"
#include "platform/uefi_hii_database.h"

// A new string with Text in every language of the package list (the ID is reserved in all of
// them by the first language's NewString, the others get the same text). 0 on any failure.
EFI_STRING_ID HiiCreateString(EFI_HII_HANDLE PackageList, const CHAR16 *Text);
// Sets the text of an existing string in every language of the package list.
EFI_STATUS HiiSetStringText(EFI_HII_HANDLE PackageList, EFI_STRING_ID Id, const CHAR16 *Text);

// Replaces what lies in form FormId between the label that starts Start and the first label after
// it whose number is the one that starts End: the form keeps its end label and gets Start's
// op-codes (its label included) in place of the old start label and what followed it. The form
// package is exported from the HII database, rebuilt and handed back with UpdatePackageList.
// EFI_INVALID_PARAMETER when Start or End does not begin with a label (or failed to build, or leaves a scope open),
// EFI_NOT_FOUND when the form or one of the labels is missing, else the database's status.
EFI_STATUS HiiUpdateForm(EFI_HII_HANDLE PackageList, EFI_FORM_ID FormId, const IfrBuilder &Start,
                         const IfrBuilder &End);

// The browser's pending copy of the buffer varstore (VariableGuid, VariableName): BlockSize bytes
// into Block (zeroed first; bytes the browser does not return stay 0). EFI_NOT_FOUND without the
// form browser or the routing protocol, else the first failing call's status.
EFI_STATUS HiiGetBrowserData(const EFI_GUID *VariableGuid, const CHAR16 *VariableName, UINTN BlockSize,
                             UINT8 *Block);
// Hands BlockSize bytes from offset 0 to the browser's pending copy of that varstore.
EFI_STATUS HiiSetBrowserData(const EFI_GUID *VariableGuid, const CHAR16 *VariableName, UINTN BlockSize,
                             const UINT8 *Block);

// "GUID=<32 hex>&NAME=<4 hex per character>&PATH=<hex of the device path>" in lower-case hex, as a
// new pool string; DevicePath null gives the path of a lone end node. Null on exhaustion.
CHAR16 *HiiConstructConfigHeader(const EFI_GUID *VariableGuid, const CHAR16 *VariableName,
                                 const EFI_DEVICE_PATH_PROTOCOL *DevicePath);
