#include "platform/pcd.h"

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
