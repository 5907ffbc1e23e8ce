// Reads and writes of platform configuration database tokens through the PCD protocols.
// A token whose protocol is absent reads as 0 / FALSE and cannot be written (EFI_NOT_FOUND).
#pragma once

#include "platform/uefi_pcd.h"

// Default token space, by number (PCD_PROTOCOL).
BOOLEAN PcdGetBool(UINTN TokenNumber);
UINT32 PcdGet32(UINTN TokenNumber);
EFI_STATUS PcdSetBool(UINTN TokenNumber, BOOLEAN Value);
EFI_STATUS PcdSet32(UINTN TokenNumber, UINT32 Value);

// A named token space (EFI_PCD_PROTOCOL).
BOOLEAN PcdGetBoolEx(const EFI_GUID &TokenSpace, UINTN TokenNumber);
UINT32 PcdGet32Ex(const EFI_GUID &TokenSpace, UINTN TokenNumber);
EFI_STATUS PcdSetBoolEx(const EFI_GUID &TokenSpace, UINTN TokenNumber, BOOLEAN Value);
// TRUE when the database knows the token space and the token in it (walked with GetNextTokenSpace
// and GetNextToken, which every implementation answers for unknown names too).
BOOLEAN PcdTokenExistsEx(const EFI_GUID &TokenSpace, UINTN TokenNumber);
