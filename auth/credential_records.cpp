// Record kinds, record reads and the administrator authorisation query.
#include "auth/credential_records.h"

#include "platform/services.h"
#include "platform/strings.h"

RecordKind ClassifyRecord(const CREDENTIAL_RECORD &Record) {
  // The fields are fixed arrays: compare within them, whatever the store put there.
  if (StrnLen(Record.Domain, kCredentialDomainChars) != 0) return RecordKind::User;
  if (StrnCmp(Record.Name, kAdminRecordName, kCredentialNameChars) == 0) return RecordKind::Administrator;
  if (StrnCmp(Record.Name, kPowerOnRecordName, kCredentialNameChars) == 0) return RecordKind::PowerOn;
  if (StrnCmp(Record.Name, kPendingRecordName, kCredentialNameChars) == 0) return RecordKind::PendingPowerOn;
  return RecordKind::User;
}

CREDENTIAL_STORE_PROTOCOL *LocateCredentialStore(EFI_STATUS *Status) {
  VOID *Interface = nullptr;
  *Status = gBS->LocateProtocol(&gCredentialStoreProtocolGuid, nullptr, &Interface);
  if (!EFI_ERROR(*Status) && Interface == nullptr) *Status = EFI_NOT_FOUND;
  return EFI_ERROR(*Status) ? nullptr : static_cast<CREDENTIAL_STORE_PROTOCOL *>(Interface);
}

EFI_STATUS ReadSingleRecord(CREDENTIAL_STORE_PROTOCOL *Store, const CHAR16 *Name, CREDENTIAL_RECORD *Record,
                            UINTN *Count) {
  ZeroMem(Record, sizeof(*Record));
  UINTN Size = sizeof(CREDENTIAL_RECORD);
  *Count = 0;
  return Store->GetRecords(Name, u"", &Size, Record, Count);
}

EFI_STATUS ReadRecordList(CREDENTIAL_STORE_PROTOCOL *Store, const CHAR16 *Name, const CHAR16 *Domain,
                          PoolPtr<CREDENTIAL_RECORD> *Records, UINTN *Count) {
  *Count = 0;
  Records->Reset();
  UINTN Size = 0;
  UINTN Ignored = 0;
  EFI_STATUS Status = Store->GetRecords(Name, Domain, &Size, nullptr, &Ignored);
  if (Status != EFI_BUFFER_TOO_SMALL) return EFI_ERROR(Status) ? Status : EFI_NOT_FOUND;
  if (Size < sizeof(CREDENTIAL_RECORD)) return EFI_NOT_FOUND;
  const UINTN Room = Size;
  Records->Reset(static_cast<CREDENTIAL_RECORD *>(AllocateZeroPool(Room)));
  if (!*Records) return EFI_OUT_OF_RESOURCES;
  UINTN N = 0;
  Status = Store->GetRecords(Name, Domain, &Size, Records->Get(), &N);
  if (EFI_ERROR(Status)) {
    Records->Reset();
    return Status;
  }
  // The count is clamped to what the buffer holds.
  const UINTN Fits = Room / sizeof(CREDENTIAL_RECORD);
  *Count = N < Fits ? N : Fits;
  return EFI_SUCCESS;
}

BOOLEAN EFIAPI IsAdminAuthorized() {
  EFI_STATUS Status;
  CREDENTIAL_STORE_PROTOCOL *Store = LocateCredentialStore(&Status);
  if (Store == nullptr) return FALSE;
  CREDENTIAL_RECORD Admin;
  UINTN Count = 0;
  // No administrator password (none found, or a count of 0) authorises everybody; any other read
  // failure authorises nobody, so that a failing store never opens the machine.
  const EFI_STATUS Read = ReadSingleRecord(Store, kAdminRecordName, &Admin, &Count);
  if (Read == EFI_NOT_FOUND || (!EFI_ERROR(Read) && Count == 0)) return TRUE;
  if (EFI_ERROR(Read)) return FALSE;
  CREDENTIAL_RECORD SignedIn = {};
  UINTN Size = sizeof(SignedIn);
  if (EFI_ERROR(Store->GetSignedInRecord(&Size, &SignedIn))) return FALSE;
  return SignedIn.Role == kCredentialRoleAdministrator;
}
