// CREDENTIAL_STORE_PROTOCOL: the platform's credential store. Passwords, fingerprint templates and
// user accounts live here; QuickStart, Configurator and Gatekeeper call it and never store or hash a
// password themselves.
//
// The operations take no interface pointer (the store is a singleton of the platform). Slots are
// eight bytes each, counted from 0; slots 6 and 8 are reserved and must not be called.
//
// Records are named with short UCS-2 names: "AdminPW" (the administrator password), "PowerOnPW"
// (the power-on password), "PendingPowerOnPW" (a power-on password requested from the operating
// system and not yet confirmed) or a user account name. "*" as a search name matches every
// account; "*" as a search domain matches every domain, "" only the firmware's own records.
//
// Credentials are addressed by (class, kind):
//   (1, 0) the password of "AdminPW" or "PowerOnPW"
//   (6, 0) the password of a user account
//   (6, 1) the fingerprint of a user account
// Typed text is NUL-terminated UCS-2; a length is in bytes, without the NUL.
//
// Freestanding: driver code includes this header.
#pragma once

#include <stddef.h>

#include "platform/uefi_base.h"

inline constexpr EFI_GUID gCredentialStoreProtocolGuid = {
    0xDC6FB3A7, 0x45C9, 0x6444, {0xFC, 0xDE, 0x37, 0x9C, 0x56, 0xAD, 0x38, 0x7B}};

inline constexpr UINTN kCredentialNameChars = 21;    // Name, NUL included
inline constexpr UINTN kCredentialDomainChars = 65;  // Domain, NUL included

// Role of an account with administrator rights.
inline constexpr UINT32 kCredentialRoleAdministrator = 2;

// Credential classes and kinds.
inline constexpr UINT32 kCredentialClassFirmware = 1;  // "AdminPW", "PowerOnPW"
inline constexpr UINT32 kCredentialClassUser = 6;      // user accounts
inline constexpr UINT32 kCredentialKindPassword = 0;
inline constexpr UINT32 kCredentialKindFingerprint = 1;

// Credential types reported by GetCredentialTypes.
inline constexpr UINT32 kCredentialTypePassword = 0;
inline constexpr UINT32 kCredentialTypeFingerprint = 1;

// Bytes of one fingerprint template handed to MatchFingerprint.
inline constexpr UINTN kFingerprintTemplateBytes = 128;
// Bytes of a credential provider identifier.
inline constexpr UINTN kCredentialProviderIdBytes = 16;

#pragma pack(push, 4)
// One record of the store, 188 bytes.
struct CREDENTIAL_RECORD {
  UINT64 Id;                              // account handle for every per-account call
  CHAR16 Name[kCredentialNameChars];      // "AdminPW", "PowerOnPW", "PendingPowerOnPW" or an account
  CHAR16 Domain[kCredentialDomainChars];  // empty for the firmware's own records
  UINT32 Role;                            // kCredentialRoleAdministrator = administrator rights
  UINT32 LayoutIndex;                     // keyboard layout of the account
};
#pragma pack(pop)
static_assert(sizeof(CREDENTIAL_RECORD) == 188);
static_assert(offsetof(CREDENTIAL_RECORD, Id) == 0);
static_assert(offsetof(CREDENTIAL_RECORD, Name) == 8);
static_assert(offsetof(CREDENTIAL_RECORD, Domain) == 50);
static_assert(offsetof(CREDENTIAL_RECORD, Role) == 180);
static_assert(offsetof(CREDENTIAL_RECORD, LayoutIndex) == 184);

struct CREDENTIAL_STORE_PROTOCOL {
  // Slot 0. Creates a record with a password. EFI_SECURITY_VIOLATION: the password does not meet
  // the store's policy.
  EFI_STATUS(EFIAPI *CreateCredential)(const CHAR16 *Name, const CHAR16 *Password, UINT64 *Id);
  // Slot 1. EFI_SECURITY_VIOLATION: the new password does not meet the policy; EFI_ACCESS_DENIED:
  // the old password is wrong. An empty new password removes a power-on password.
  EFI_STATUS(EFIAPI *ChangeCredential)(UINT64 Id, UINT32 Class, const CHAR16 *OldPassword,
                                       const CHAR16 *NewPassword);
  // Slot 2. The low byte of the result is TRUE when the record was removed.
  EFI_STATUS(EFIAPI *DeleteCredential)(UINT64 Id);
  // Slot 3. TRUE when Data (Bytes long) matches the credential (Class, Kind) of the account.
  BOOLEAN(EFIAPI *VerifyCredential)(UINT64 Id, UINT32 Class, UINT32 Kind, const VOID *Data, UINTN Bytes);
  // Slot 4. As VerifyCredential; a match also signs the account in for the rest of the boot.
  BOOLEAN(EFIAPI *AuthenticateCredential)(UINT64 Id, UINT32 Class, UINT32 Kind, const VOID *Data, UINTN Bytes);
  // Slot 5. Signs the signed-in account out.
  EFI_STATUS(EFIAPI *SignOut)();
  VOID *Reserved6;
  // Slot 7. The records matching Name and Domain, in the store's order. *Size is the buffer's size
  // in bytes; EFI_BUFFER_TOO_SMALL sets it to the size needed; EFI_NOT_FOUND when none match.
  EFI_STATUS(EFIAPI *GetRecords)(const CHAR16 *Name, const CHAR16 *Domain, UINTN *Size, CREDENTIAL_RECORD *Records,
                                 UINTN *Count);
  VOID *Reserved8;
  // Slot 9. The record of the account signed in during this boot; EFI_NOT_FOUND when none.
  EFI_STATUS(EFIAPI *GetSignedInRecord)(UINTN *Size, CREDENTIAL_RECORD *Record);
  // Slot 10. The 16-byte identifier of the provider holding the account's credentials.
  EFI_STATUS(EFIAPI *GetCredentialProviderId)(UINT64 Id, UINTN *Size, VOID *Buffer, UINTN *Count);
  // Slot 11. The credential types enrolled for the account (kCredentialType*); two-call pattern:
  // *Size in bytes, EFI_BUFFER_TOO_SMALL with the size needed.
  EFI_STATUS(EFIAPI *GetCredentialTypes)(UINT64 Id, const VOID *ProviderId, UINTN *Size, UINT32 *Types,
                                         UINTN *Count);
  // Slot 12. The pending password of record Id becomes the password of the record TargetName.
  EFI_STATUS(EFIAPI *CommitPendingRecord)(UINT64 Id, const CHAR16 *TargetName);
  // Slot 13. Success or EFI_ALREADY_STARTED: changes may be made.
  EFI_STATUS(EFIAPI *BeginCredentialUpdate)();
  // Slot 14. Ends the update; Commit FALSE drops the changes made since BeginCredentialUpdate.
  EFI_STATUS(EFIAPI *EndCredentialUpdate)(BOOLEAN Commit);
  // Slot 15. The account whose enrolled fingerprint matches one of the templates (Bytes long, a
  // multiple of kFingerprintTemplateBytes).
  EFI_STATUS(EFIAPI *MatchFingerprint)(UINT32 Class, UINT32 Kind, const VOID *Templates, UINTN Bytes, UINT64 *Id);
};
static_assert(offsetof(CREDENTIAL_STORE_PROTOCOL, CreateCredential) == 0 * 8);
static_assert(offsetof(CREDENTIAL_STORE_PROTOCOL, ChangeCredential) == 1 * 8);
static_assert(offsetof(CREDENTIAL_STORE_PROTOCOL, DeleteCredential) == 2 * 8);
static_assert(offsetof(CREDENTIAL_STORE_PROTOCOL, VerifyCredential) == 3 * 8);
static_assert(offsetof(CREDENTIAL_STORE_PROTOCOL, AuthenticateCredential) == 4 * 8);
static_assert(offsetof(CREDENTIAL_STORE_PROTOCOL, SignOut) == 5 * 8);
static_assert(offsetof(CREDENTIAL_STORE_PROTOCOL, GetRecords) == 7 * 8);
static_assert(offsetof(CREDENTIAL_STORE_PROTOCOL, GetSignedInRecord) == 9 * 8);
static_assert(offsetof(CREDENTIAL_STORE_PROTOCOL, GetCredentialProviderId) == 10 * 8);
static_assert(offsetof(CREDENTIAL_STORE_PROTOCOL, GetCredentialTypes) == 11 * 8);
static_assert(offsetof(CREDENTIAL_STORE_PROTOCOL, CommitPendingRecord) == 12 * 8);
static_assert(offsetof(CREDENTIAL_STORE_PROTOCOL, BeginCredentialUpdate) == 13 * 8);
static_assert(offsetof(CREDENTIAL_STORE_PROTOCOL, EndCredentialUpdate) == 14 * 8);
static_assert(offsetof(CREDENTIAL_STORE_PROTOCOL, MatchFingerprint) == 15 * 8);
static_assert(sizeof(CREDENTIAL_STORE_PROTOCOL) == 16 * 8);
