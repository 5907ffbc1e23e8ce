// A stand-in for the platform's CREDENTIAL_STORE_PROTOCOL (interfaces/credential_store.h), for host
// tests, bootsim and (built into a firmware driver) the VM.
//
// It keeps up to kMaxRecords records. A password is kept only as a salted SHA-256 hash; the text a
// caller passes is hashed in the store's own hashing context, which is wiped before every call
// returns, so no typed text outlives a call. Policy: a new password (CreateCredential,
// ChangeCredential) shorter than the minimum length (default 4 characters) or longer than the
// maximum (32 characters for "AdminPW"/"PowerOnPW", 128 for user accounts) is refused with
// EFI_SECURITY_VIOLATION. An empty new password in ChangeCredential removes a firmware record
// ("AdminPW", "PowerOnPW"); for a user account it is refused by the policy.
//
// Plain on purpose (fixed-size storage, no allocation, no hosted library) so that the same class
// serves inside a VM driver.
//
//   CredentialStore Store;                               // must outlive its installation
//   UINT64 PowerOn = 0;
//   Store.AddRecord(u"PowerOnPW", u"", u"secret", 0, 0, &PowerOn);
//   Store.AddRecord(u"alice", u"CORP", u"alice-pw", 2, 1);
//   Store.EnrollFingerprint(PowerOn, Template, 128);     // optional
//   Store.Install(gBS);                                  // CREDENTIAL_STORE_PROTOCOL on a new handle
//   ... driver code runs ...
//   EXPECT_TRUE(Store.PasswordIs(PowerOn, u"secret"));
//   Store.Uninstall(gBS);
//
// The operations have no interface argument, so the installed instance answers them; only one
// instance can be installed at a time. BeginBoot() forgets the installation and the signed-in
// account at the start of a boot (the records stay, as in a real store).
//
// Search rules of GetRecords: Name "*" matches every record except the pending one
// ("PendingPowerOnPW" with an empty domain), which is returned only when asked for by name;
// Domain "*" matches every domain, any other domain (also "") must match exactly.
#pragma once

#include <stddef.h>

#include "fakes/sha256.h"
#include "interfaces/credential_store.h"
#include "platform/uefi_tables.h"

class CredentialStore {
 public:
  static constexpr UINTN kMaxRecords = 16;
  static constexpr UINTN kSaltBytes = 16;
  static constexpr UINTN kSlots = 16;
  static constexpr UINTN kDefaultMinimumLength = 4;

  CredentialStore() { Reset(); }
  CredentialStore(const CredentialStore &) = delete;
  CredentialStore &operator=(const CredentialStore &) = delete;
  ~CredentialStore();

  // Forgets every record, the policy, the failures and the counters.
  VOID Reset();
  // Start of a boot: the installation and the signed-in account are forgotten; the account marked
  // with SignInAtBoot (if any) is signed in again.
  VOID BeginBoot();

  // Set-up. Password null: the record has no password. EFI_OUT_OF_RESOURCES when the table is full,
  // EFI_INVALID_PARAMETER for a name or domain that does not fit its field.
  EFI_STATUS AddRecord(const CHAR16 *Name, const CHAR16 *Domain, const CHAR16 *Password, UINT32 Role,
                       UINT32 LayoutIndex, UINT64 *Id = nullptr);
  // Enrols a fingerprint template (1 to 128 bytes, zero-padded to 128) for an account.
  EFI_STATUS EnrollFingerprint(UINT64 Id, const VOID *Template, UINTN Bytes);
  // The account counts as signed in from now on in this boot, and again at every BeginBoot.
  EFI_STATUS SignInAtBoot(UINT64 Id);
  VOID SetMinimumLength(UINTN Chars) { MinimumLength_ = Chars; }
  // Mixed into every salt (the VM driver seeds it from the clock).
  VOID SetSaltSeed(UINT64 Seed) { SaltSeed_ = Seed; }
  // Every call of operation Slot returns Status (a BOOLEAN operation answers FALSE); 0 clears.
  VOID FailOperation(UINTN Slot, EFI_STATUS Status);
  // Called after every change of the records (for a store that persists them).
  VOID SetChangeHook(VOID (*Hook)(CredentialStore &Store, VOID *Context), VOID *Context) {
    ChangeHook_ = Hook;
    ChangeContext_ = Context;
  }

  EFI_STATUS Install(EFI_BOOT_SERVICES *Bs);
  EFI_STATUS Uninstall(EFI_BOOT_SERVICES *Bs);
  EFI_HANDLE InstalledHandle() const { return Handle_; }
  CREDENTIAL_STORE_PROTOCOL *Interface() { return &Protocol_; }

  // Inspection.
  UINTN RecordCount() const { return Count_; }
  // The record with exactly this name and domain, or null.
  const CREDENTIAL_RECORD *Find(const CHAR16 *Name, const CHAR16 *Domain) const;
  const CREDENTIAL_RECORD *FindById(UINT64 Id) const;
  BOOLEAN HasPassword(UINT64 Id) const;
  // TRUE when Password (NUL-terminated) is the account's password.
  BOOLEAN PasswordIs(UINT64 Id, const CHAR16 *Password);
  UINT64 SignedInId() const { return SignedIn_; }  // 0 = nobody
  BOOLEAN UpdateOpen() const { return UpdateOpen_; }
  UINTN Calls(UINTN Slot) const { return Slot < kSlots ? Calls_[Slot] : 0; }
  // The hashing context, for a residue check: it must be all zero between calls.
  const VOID *HashingContext() const { return &Hasher_; }
  UINTN HashingContextSize() const { return sizeof(Hasher_); }

  // Persistence of the records (hashes, never text): a flat image with a header. Load refuses a
  // malformed image with EFI_VOLUME_CORRUPTED and leaves the records unchanged.
  static constexpr UINTN kImageMaxBytes = 16 + kMaxRecords * (sizeof(CREDENTIAL_RECORD) + 8 + kSaltBytes +
                                                              Sha256::kDigestBytes + 8 + kFingerprintTemplateBytes);
  UINTN SaveImage(UINT8 *Buffer, UINTN BufferSize) const;  // bytes written; 0 when it does not fit
  EFI_STATUS LoadImage(const UINT8 *Buffer, UINTN Size);

 private:
  struct Entry {
    CREDENTIAL_RECORD Record;
    BOOLEAN HasPassword;
    UINT8 Salt[kSaltBytes];
    UINT8 Hash[Sha256::kDigestBytes];
    UINTN FingerprintBytes;  // 0 = none enrolled
    UINT8 Fingerprint[kFingerprintTemplateBytes];
  };

  // Operations (bounce into the installed instance).
  static EFI_STATUS EFIAPI OnCreate(const CHAR16 *Name, const CHAR16 *Password, UINT64 *Id);
  static EFI_STATUS EFIAPI OnChange(UINT64 Id, UINT32 Class, const CHAR16 *Old, const CHAR16 *New);
  static EFI_STATUS EFIAPI OnDelete(UINT64 Id);
  static BOOLEAN EFIAPI OnVerify(UINT64 Id, UINT32 Class, UINT32 Kind, const VOID *Data, UINTN Bytes);
  static BOOLEAN EFIAPI OnAuthenticate(UINT64 Id, UINT32 Class, UINT32 Kind, const VOID *Data, UINTN Bytes);
  static EFI_STATUS EFIAPI OnSignOut();
  static EFI_STATUS EFIAPI OnGetRecords(const CHAR16 *Name, const CHAR16 *Domain, UINTN *Size,
                                        CREDENTIAL_RECORD *Records, UINTN *Count);
  static EFI_STATUS EFIAPI OnGetSignedInRecord(UINTN *Size, CREDENTIAL_RECORD *Record);
  static EFI_STATUS EFIAPI OnGetProviderId(UINT64 Id, UINTN *Size, VOID *Buffer, UINTN *Count);
  static EFI_STATUS EFIAPI OnGetTypes(UINT64 Id, const VOID *ProviderId, UINTN *Size, UINT32 *Types, UINTN *Count);
  static EFI_STATUS EFIAPI OnCommitPending(UINT64 Id, const CHAR16 *TargetName);
  static EFI_STATUS EFIAPI OnBeginUpdate();
  static EFI_STATUS EFIAPI OnEndUpdate(BOOLEAN Commit);
  static EFI_STATUS EFIAPI OnMatchFingerprint(UINT32 Class, UINT32 Kind, const VOID *Templates, UINTN Bytes,
                                              UINT64 *Id);

  Entry *EntryOf(UINT64 Id);
  const Entry *EntryOf(UINT64 Id) const;
  static BOOLEAN IsFirmwareRecord(const CREDENTIAL_RECORD &R);
  static BOOLEAN IsPendingRecord(const CREDENTIAL_RECORD &R);
  BOOLEAN MeetsPolicy(const CREDENTIAL_RECORD &R, const CHAR16 *Password) const;
  VOID SetPassword(Entry &E, const VOID *Text, UINTN Bytes);
  BOOLEAN HashMatches(const Entry &E, const VOID *Text, UINTN Bytes);
  VOID RemoveAt(UINTN Index);
  VOID Changed();
  EFI_STATUS Failure(UINTN Slot) const { return Slot < kSlots ? Fail_[Slot] : EFI_SUCCESS; }

  // The interface comes first, as in every stand-in of this tree.
  CREDENTIAL_STORE_PROTOCOL Protocol_;
  Entry Entries_[kMaxRecords];
  UINTN Count_ = 0;
  Entry Snapshot_[kMaxRecords];  // the records when the open update began
  UINTN SnapshotCount_ = 0;
  BOOLEAN UpdateOpen_ = FALSE;
  Sha256 Hasher_;
  UINT64 NextId_ = 1;
  UINT64 SignedIn_ = 0;
  UINT64 SignInAtBoot_ = 0;
  UINT64 SaltSeed_ = 0;
  UINT64 SaltCounter_ = 0;
  UINTN MinimumLength_ = kDefaultMinimumLength;
  EFI_STATUS Fail_[kSlots];
  UINTN Calls_[kSlots];
  EFI_HANDLE Handle_ = nullptr;
  VOID (*ChangeHook_)(CredentialStore &Store, VOID *Context) = nullptr;
  VOID *ChangeContext_ = nullptr;
};
