/*
 * Each accessor asks for its PCD protocol afresh on every call, checks both the interface and the
 * method it needs, then forwards the call. The plain functions use the protocol that takes only a
 * token number, while the Ex ones use the other, which also takes a token space GUID. A getter's
 * fallback of 0 or FALSE looks the same as a stored 0 or FALSE, so a caller that must tell them
 * apart asks PcdTokenExistsEx first.
 */
#include "platform/pcd.h"

#include "platform/memory.h"
#include "platform/services.h"

BOOLEAN PcdGetBool(UINTN TokenNumber) {
  PCD_PROTOCOL *Pcd = LocateProtocolInterface<PCD_PROTOCOL>(gPcdProtocolGuid);
  return Pcd != nullptr && Pcd->GetBool != nullptr ? Pcd->GetBool(TokenNumber) : FALSE;
}

UINT32 PcdGet32(UINTN TokenNumber) {
  PCD_PROTOCOL *Pcd = LocateProtocolInterface<PCD_PROTOCOL>(gPcdProtocolGuid);
  return Pcd != nullptr && Pcd->Get32 != nullptr ? Pcd->Get32(TokenNumber) : 0;
}

EFI_STATUS PcdSetBool(UINTN TokenNumber, BOOLEAN Value) {
  PCD_PROTOCOL *Pcd = LocateProtocolInterface<PCD_PROTOCOL>(gPcdProtocolGuid);
  return Pcd != nullptr && Pcd->SetBool != nullptr ? Pcd->SetBool(TokenNumber, Value) : EFI_NOT_FOUND;
}

EFI_STATUS PcdSet32(UINTN TokenNumber, UINT32 Value) {
  PCD_PROTOCOL *Pcd = LocateProtocolInterface<PCD_PROTOCOL>(gPcdProtocolGuid);
  return Pcd != nullptr && Pcd->Set32 != nullptr ? Pcd->Set32(TokenNumber, Value) : EFI_NOT_FOUND;
}

BOOLEAN PcdGetBoolEx(const EFI_GUID &TokenSpace, UINTN TokenNumber) {
  EFI_PCD_PROTOCOL *Pcd = LocateProtocolInterface<EFI_PCD_PROTOCOL>(gEfiPcdProtocolGuid);
  return Pcd != nullptr && Pcd->GetBool != nullptr ? Pcd->GetBool(&TokenSpace, TokenNumber) : FALSE;
}

UINT32 PcdGet32Ex(const EFI_GUID &TokenSpace, UINTN TokenNumber) {
  EFI_PCD_PROTOCOL *Pcd = LocateProtocolInterface<EFI_PCD_PROTOCOL>(gEfiPcdProtocolGuid);
  return Pcd != nullptr && Pcd->Get32 != nullptr ? Pcd->Get32(&TokenSpace, TokenNumber) : 0;
}

EFI_STATUS PcdSetBoolEx(const EFI_GUID &TokenSpace, UINTN TokenNumber, BOOLEAN Value) {
  EFI_PCD_PROTOCOL *Pcd = LocateProtocolInterface<EFI_PCD_PROTOCOL>(gEfiPcdProtocolGuid);
  return Pcd != nullptr && Pcd->SetBool != nullptr ? Pcd->SetBool(&TokenSpace, TokenNumber, Value) : EFI_NOT_FOUND;
}

BOOLEAN PcdTokenExistsEx(const EFI_GUID &TokenSpace, UINTN TokenNumber) {
  EFI_PCD_PROTOCOL *Pcd = LocateProtocolInterface<EFI_PCD_PROTOCOL>(gEfiPcdProtocolGuid);
  if (Pcd == nullptr || Pcd->GetNextTokenSpace == nullptr || Pcd->GetNextToken == nullptr) return FALSE;
  // The token space must be one the database has: a look-up of an unknown space or token is not
  // safe on every firmware.
  const EFI_GUID *Space = nullptr;
  BOOLEAN Known = FALSE;
  // The cap ends the walk even if an implementation keeps returning spaces without ever reporting
  // the end.
  for (UINTN Guard = 0; Guard < 256; ++Guard) {
    if (EFI_ERROR(Pcd->GetNextTokenSpace(&Space)) || Space == nullptr) break;
    // Compared by content, because the walk returns the database's own pointer, not the caller's.
    if (CompareMem(Space, &TokenSpace, sizeof(EFI_GUID)) == 0) {
      Known = TRUE;
      break;
    }
  }
  if (!Known) return FALSE;
  // Starting from 0 asks for the first token of the space; each call then replaces Token with the
  // one after it.
  UINTN Token = 0;
  for (UINTN Guard = 0; Guard < 65536; ++Guard) {
    // A returned 0 means the end of the list, so a TokenNumber of 0 is never reported as present.
    if (EFI_ERROR(Pcd->GetNextToken(&TokenSpace, &Token)) || Token == 0) return FALSE;
    if (Token == TokenNumber) return TRUE;
  }
  return FALSE;
}
