// Gatekeeper driver entry: service pointers, the string package, both service protocols.
#include "auth/auth_policy.h"
#include "auth/credential_records.h"
#include "auth/gatekeeper_state.h"
#include "auth/gatekeeper_strings.h"
#include "auth/password_prompt.h"
#include "auth/pending_password.h"
#include "auth/sign_in.h"
#include "interfaces/post_authentication.h"
#include "platform/driver_entry.h"
#include "platform/guids.h"
#include "platform/memory.h"
#include "platform/services.h"

const EFI_GUID *gCallerId = &gGatekeeperCallerId;

namespace {

GATEKEEPER_STATE gState;  // plain data: zero in a freshly loaded image

EFI_STATUS EFIAPI AuthenticateAdmin() {
  if (AuthenticationSkipped()) return EFI_SUCCESS;
  PROMPT_FLAGS Flags = {};
  Flags.LockOnFailure = TRUE;
  BeginPrompt();
  const EFI_STATUS Status = AdministratorEntryPath(Flags);
  EndPrompt();
  return Status;
}

EFI_STATUS EFIAPI AuthenticateAdminCancelable() {
  if (AuthenticationSkipped()) return EFI_SUCCESS;
  PROMPT_FLAGS Flags = {};
  Flags.EscapeCancels = TRUE;
  BeginPrompt();
  const EFI_STATUS Status = AdministratorEntryPath(Flags);
  EndPrompt();
  return Status;
}

EFI_STATUS EFIAPI AuthenticateAdminVerifyOnly() {
  if (AuthenticationSkipped()) return EFI_SUCCESS;
  PROMPT_FLAGS Flags = {};
  Flags.LockOnFailure = TRUE;
  Flags.UseVerifyOnly = TRUE;
  BeginPrompt();
  const EFI_STATUS Status = AdministratorEntryPath(Flags);
  EndPrompt();
  return Status;
}

EFI_STATUS EFIAPI AuthenticateAdminReturnPassword(VOID *Buffer, UINT16 *BufferSize) {
  if (AuthenticationSkipped()) return EFI_SUCCESS;
  PROMPT_FLAGS Flags = {};
  Flags.LockOnFailure = TRUE;
  Flags.UseVerifyOnly = TRUE;
  Flags.ReturnPassword = TRUE;
  Flags.Buffer = Buffer;
  Flags.BufferSize = BufferSize;
  BeginPrompt();
  const EFI_STATUS Status = AdministratorEntryPath(Flags);
  EndPrompt();
  return Status;
}

EFI_STATUS EFIAPI AuthenticateWithVerifier(BOOLEAN AdminOnly, PASSWORD_VERIFY_CALLBACK Verify, VOID *Context) {
  return CallerVerifiedPrompt(AdminOnly, Verify, Context);
}

POST_AUTHENTICATION_PROTOCOL gService = {
    AuthenticateAdmin,         AuthenticateAdminCancelable, AuthenticateUser,
    ProcessPendingPowerOnPassword, IsAdminAuthorized,       AuthenticateAdminVerifyOnly,
    AuthenticateAdminReturnPassword};

POST_AUTHENTICATION2_PROTOCOL gService2 = {
    AuthenticateAdmin,         AuthenticateAdminCancelable, AuthenticateUser,
    ProcessPendingPowerOnPassword, IsAdminAuthorized,       AuthenticateAdminVerifyOnly,
    AuthenticateAdminReturnPassword, AuthenticateWithVerifier};

}  // namespace

GATEKEEPER_STATE &Gatekeeper() { return gState; }

VOID ResetGatekeeperState() { ZeroMem(&gState, sizeof(gState)); }

ZQ_DRIVER_ENTRY EFI_STATUS EFIAPI GatekeeperEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  InitializeLibrary(ImageHandle, SystemTable);
  // The HII string, configuration routing, font and image protocols are located where they are
  // used; SMBIOS is kept for the wake-by-LAN check (optional).
  Gatekeeper().Smbios = LocateProtocolInterface<EFI_SMBIOS_PROTOCOL>(gEfiSmbiosProtocolGuid);
  // A package list that cannot be registered leaves every string null: the screens show their
  // lines empty but still work.
  RegisterGatekeeperStrings();
  EFI_HANDLE Handle = nullptr;
  return gBS->InstallMultipleProtocolInterfaces(&Handle, &gPostAuthenticationProtocolGuid, &gService,
                                                &gPostAuthentication2ProtocolGuid, &gService2, nullptr);
}
