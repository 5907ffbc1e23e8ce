// How Gatekeeper uses the credential store: record kinds, record reads, the administrator
// authorisation query. Gatekeeper stores no password and computes no hash.
#pragma once

#include "interfaces/credential_store.h"
#include "platform/memory.h"

enum class RecordKind { Administrator, PowerOn, PendingPowerOn, User };

// By Name and Domain, exact and case-sensitive: "AdminPW", "PowerOnPW", "PendingPowerOnPW" with
// an empty domain are the firmware's records; anything else is a user account.
RecordKind ClassifyRecord(const CREDENTIAL_RECORD &Record);

inline constexpr CHAR16 kAdminRecordName[] = u"AdminPW";
inline constexpr CHAR16 kPowerOnRecordName[] = u"PowerOnPW";
inline constexpr CHAR16 kPendingRecordName[] = u"PendingPowerOnPW";

// The located store, or null.
CREDENTIAL_STORE_PROTOCOL *LocateCredentialStore(EFI_STATUS *Status);

// GetRecords for one expected record: size 188 and one zeroed record. Returns the store's status;
// *Count is the store's count.
EFI_STATUS ReadSingleRecord(CREDENTIAL_STORE_PROTOCOL *Store, const CHAR16 *Name, CREDENTIAL_RECORD *Record,
                            UINTN *Count);

// GetRecords for a list (two calls): the records in a new pool buffer owned by *Records.
EFI_STATUS ReadRecordList(CREDENTIAL_STORE_PROTOCOL *Store, const CHAR16 *Name, const CHAR16 *Domain,
                          PoolPtr<CREDENTIAL_RECORD> *Records, UINTN *Count);

// Service operation 4.
BOOLEAN EFIAPI IsAdminAuthorized();
