// The credential-store stand-in: fixed record table, salted SHA-256 password hashes.
#include "fakes/credential_store.h"

#include "fakes/fake_bytes.h"
#include "fakes/installed_instance.h"
#include "platform/memory.h"  // the inline unaligned readers and writers only

static_assert(__is_standard_layout(CredentialStore), "the interface is the first member");

namespace {

// The instance that answers the operations (which get no interface argument).
CredentialStore *gInstalledStore = nullptr;

constexpr CHAR16 kAdminName[] = u"AdminPW";
constexpr CHAR16 kPowerOnName[] = u"PowerOnPW";
constexpr CHAR16 kPendingName[] = u"PendingPowerOnPW";

constexpr UINTN kFirmwareMaximumLength = 32;
constexpr UINTN kUserMaximumLength = 128;

// Provider of every credential in this store.
constexpr UINT8 kProviderId[kCredentialProviderIdBytes] = {0x5A, 0x51, 0x43, 0x53, 0x2D, 0x53, 0x54, 0x41,
                                                           0x4E, 0x44, 0x2D, 0x49, 0x4E, 0x00, 0x00, 0x01};

// Stored image header: "ZQCS", version, record count.
constexpr UINT32 kImageMagic = 0x53435A51;
// LoadImage accepts this value alone, so a change to the entry layout needs a new number to keep
// old images from being read with the new layout.
constexpr UINT32 kImageVersion = 1;

BOOLEAN Equal(const CHAR16 *A, const CHAR16 *B) { return fakes::StrEqual(A, B); }

// Length of a NUL-terminated text within Max characters; Max + 1 when it is longer (or null = 0).
UINTN BoundedLength(const CHAR16 *S, UINTN Max) {
  if (S == nullptr) return 0;
  // Reads at most Max + 1 characters, so a text without a NUL is not walked without end. With Max
  // = 4, "abcd" gives 4 and "abcde" gives 5, which callers take as too long.
  UINTN n = 0;
  while (n <= Max && S[n] != 0) ++n;
  return n;
}

// Copies Text into a fixed field and fills the rest with zeros, so nothing of an earlier value
// stays behind. A field of 4 characters takes "abc" but refuses "abcd", as the NUL needs a place;
// a refusal leaves the field as it was. A null Text counts as empty.
BOOLEAN CopyField(CHAR16 *Field, UINTN FieldChars, const CHAR16 *Text) {
  const UINTN Length = BoundedLength(Text, FieldChars);
  if (Length >= FieldChars) return FALSE;
  fakes::ZeroBytes(Field, FieldChars * sizeof(CHAR16));
  if (Length > 0) fakes::CopyBytes(Field, Text, Length * sizeof(CHAR16));
  return TRUE;
}

// Gathers the differences of all bytes instead of stopping at the first, so the time taken does
// not tell how many leading bytes matched. Size 0 gives TRUE, so callers must rule out an empty
// comparison where it matters.
BOOLEAN ConstantTimeEqual(const UINT8 *A, const UINT8 *B, UINTN Size) {
  UINT8 Diff = 0;
  for (UINTN i = 0; i < Size; ++i) Diff |= static_cast<UINT8>(A[i] ^ B[i]);
  return Diff == 0;
}

}  // namespace

CredentialStore::~CredentialStore() {
  if (gInstalledStore == this) gInstalledStore = nullptr;
  fakes::SecureZeroBytes(Entries_, sizeof(Entries_));
  fakes::SecureZeroBytes(Snapshot_, sizeof(Snapshot_));
}

// Empties the store without touching its installation: gInstalledStore and Handle_ stay, so an
// installed store goes on answering, now with no records. The change hook stays too.
VOID CredentialStore::Reset() {
  Protocol_.CreateCredential = OnCreate;
  Protocol_.ChangeCredential = OnChange;
  Protocol_.DeleteCredential = OnDelete;
  Protocol_.VerifyCredential = OnVerify;
  Protocol_.AuthenticateCredential = OnAuthenticate;
  Protocol_.SignOut = OnSignOut;
  Protocol_.Reserved6 = nullptr;
  Protocol_.GetRecords = OnGetRecords;
  Protocol_.Reserved8 = nullptr;
  Protocol_.GetSignedInRecord = OnGetSignedInRecord;
  Protocol_.GetCredentialProviderId = OnGetProviderId;
  Protocol_.GetCredentialTypes = OnGetTypes;
  Protocol_.CommitPendingRecord = OnCommitPending;
  Protocol_.BeginCredentialUpdate = OnBeginUpdate;
  Protocol_.EndCredentialUpdate = OnEndUpdate;
  Protocol_.MatchFingerprint = OnMatchFingerprint;
  fakes::SecureZeroBytes(Entries_, sizeof(Entries_));
  fakes::SecureZeroBytes(Snapshot_, sizeof(Snapshot_));
  Count_ = SnapshotCount_ = 0;
  UpdateOpen_ = FALSE;
  Hasher_.Wipe();
  // Ids start at 1 because 0 stands for no record in SignedIn_, SignInAtBoot_ and EntryOf.
  NextId_ = 1;
  SignedIn_ = SignInAtBoot_ = 0;
  SaltSeed_ = SaltCounter_ = 0;
  MinimumLength_ = kDefaultMinimumLength;
  for (UINTN i = 0; i < kSlots; ++i) Fail_[i] = EFI_SUCCESS, Calls_[i] = 0;
}

// Records, the salt counter and the failure settings survive, while state tied to the running boot
// is dropped. No boot service is called; the old installation is simply forgotten, so Install must
// run again before the operations answer. The boot-time id is looked up first because its record
// may have been deleted meanwhile.
VOID CredentialStore::BeginBoot() {
  if (gInstalledStore == this) gInstalledStore = nullptr;
  Handle_ = nullptr;
  UpdateOpen_ = FALSE;
  SignedIn_ = EntryOf(SignInAtBoot_) != nullptr ? SignInAtBoot_ : 0;
}

// Slot is the index the operations use for Calls_, such as 0 for OnCreate and 4 for
// OnAuthenticate. An index past the end is ignored; EFI_SUCCESS puts back the value set by Reset.
VOID CredentialStore::FailOperation(UINTN Slot, EFI_STATUS Status) {
  if (Slot < kSlots) Fail_[Slot] = Status;
}

// ---- Records ---------------------------------------------------------------------

CredentialStore::Entry *CredentialStore::EntryOf(UINT64 Id) {
  if (Id == 0) return nullptr;
  for (UINTN i = 0; i < Count_; ++i)
    if (Entries_[i].Record.Id == Id) return &Entries_[i];
  return nullptr;
}

const CredentialStore::Entry *CredentialStore::EntryOf(UINT64 Id) const {
  return const_cast<CredentialStore *>(this)->EntryOf(Id);
}

// Judged by name and empty domain alone; the role plays no part. "AdminPW" in a domain "CORP" is
// therefore a user account, with the user class and the longer password limit.
BOOLEAN CredentialStore::IsFirmwareRecord(const CREDENTIAL_RECORD &R) {
  return R.Domain[0] == 0 && (Equal(R.Name, kAdminName) || Equal(R.Name, kPowerOnName) || Equal(R.Name, kPendingName));
}

BOOLEAN CredentialStore::IsPendingRecord(const CREDENTIAL_RECORD &R) {
  return R.Domain[0] == 0 && Equal(R.Name, kPendingName);
}

const CREDENTIAL_RECORD *CredentialStore::Find(const CHAR16 *Name, const CHAR16 *Domain) const {
  if (Name == nullptr || Domain == nullptr) return nullptr;
  for (UINTN i = 0; i < Count_; ++i)
    if (Equal(Entries_[i].Record.Name, Name) && Equal(Entries_[i].Record.Domain, Domain)) return &Entries_[i].Record;
  return nullptr;
}

const CREDENTIAL_RECORD *CredentialStore::FindById(UINT64 Id) const {
  const Entry *E = EntryOf(Id);
  return E != nullptr ? &E->Record : nullptr;
}

BOOLEAN CredentialStore::HasPassword(UINT64 Id) const {
  const Entry *E = EntryOf(Id);
  return E != nullptr && E->HasPassword;
}

// Not const like its neighbours, because hashing works in the shared Hasher_. It checks a password
// without raising the call counters or meeting a failure set by FailOperation.
BOOLEAN CredentialStore::PasswordIs(UINT64 Id, const CHAR16 *Password) {
  Entry *E = EntryOf(Id);
  if (E == nullptr || !E->HasPassword || Password == nullptr) return FALSE;
  return HashMatches(*E, Password, fakes::StrLength(Password) * sizeof(CHAR16));
}

EFI_STATUS CredentialStore::AddRecord(const CHAR16 *Name, const CHAR16 *Domain, const CHAR16 *Password, UINT32 Role,
                                      UINT32 LayoutIndex, UINT64 *Id) {
  if (Count_ >= kMaxRecords) return EFI_OUT_OF_RESOURCES;
  if (Name == nullptr || Name[0] == 0) return EFI_INVALID_PARAMETER;
  // The record is built in place in the first free entry. Until Count_ is raised below, the
  // searches do not see it, so the duplicate check cannot find the new record itself. Both
  // refusals below wipe the entry again.
  Entry &E = Entries_[Count_];
  fakes::SecureZeroBytes(&E, sizeof(E));
  if (!CopyField(E.Record.Name, kCredentialNameChars, Name) ||
      !CopyField(E.Record.Domain, kCredentialDomainChars, Domain != nullptr ? Domain : u"")) {
    fakes::SecureZeroBytes(&E, sizeof(E));
    return EFI_INVALID_PARAMETER;
  }
  if (Find(E.Record.Name, E.Record.Domain) != nullptr) {
    fakes::SecureZeroBytes(&E, sizeof(E));
    return EFI_ALREADY_STARTED;
  }
  E.Record.Id = NextId_++;
  E.Record.Role = Role;
  E.Record.LayoutIndex = LayoutIndex;
  // SetPassword mixes the id into the salt, so the id has to be set first. No length policy
  // applies here, unlike in OnCreate: an empty but non-null text is stored as a password.
  if (Password != nullptr) SetPassword(E, Password, fakes::StrLength(Password) * sizeof(CHAR16));
  ++Count_;
  if (Id != nullptr) *Id = E.Record.Id;
  return EFI_SUCCESS;
}

EFI_STATUS CredentialStore::EnrollFingerprint(UINT64 Id, const VOID *Template, UINTN Bytes) {
  Entry *E = EntryOf(Id);
  if (E == nullptr) return EFI_NOT_FOUND;
  if (Template == nullptr || Bytes == 0 || Bytes > kFingerprintTemplateBytes) return EFI_INVALID_PARAMETER;
  // A short template is padded with zeros, and the full size is what gets recorded. OnVerify
  // therefore expects the padded form: after enrolling fewer bytes, sending just those bytes does
  // not match.
  fakes::ZeroBytes(E->Fingerprint, sizeof(E->Fingerprint));
  fakes::CopyBytes(E->Fingerprint, Template, Bytes);
  E->FingerprintBytes = kFingerprintTemplateBytes;
  return EFI_SUCCESS;
}

EFI_STATUS CredentialStore::SignInAtBoot(UINT64 Id) {
  if (EntryOf(Id) == nullptr) return EFI_NOT_FOUND;
  SignInAtBoot_ = SignedIn_ = Id;
  return EFI_SUCCESS;
}

// Closes the gap by moving later entries down: removing index 1 of 4 moves 2 to 1 and 3 to 2, then
// wipes index 3. Pointers to the removed or later entries then refer to another record or an empty
// entry. SignInAtBoot_ is left alone, since BeginBoot checks it.
VOID CredentialStore::RemoveAt(UINTN Index) {
  if (Index >= Count_) return;
  if (Entries_[Index].Record.Id == SignedIn_) SignedIn_ = 0;
  for (UINTN i = Index; i + 1 < Count_; ++i) Entries_[i] = Entries_[i + 1];
  --Count_;
  fakes::SecureZeroBytes(&Entries_[Count_], sizeof(Entry));
}

// Reports changes made through the protocol operations; AddRecord, EnrollFingerprint and LoadImage
// do not call it. The hook gets the store with the entries already updated.
VOID CredentialStore::Changed() {
  if (ChangeHook_ != nullptr) ChangeHook_(*this, ChangeContext_);
}

// ---- Hashing ---------------------------------------------------------------------

VOID CredentialStore::SetPassword(Entry &E, const VOID *Text, UINTN Bytes) {
  // Salt: a digest of the seed, a counter and the record's id, so that equal passwords of two
  // records (or of one record over time) never share a hash.
  UINT8 Digest[Sha256::kDigestBytes];
  const UINT64 Counter = ++SaltCounter_;
  Hasher_.Start();
  Hasher_.Update(&SaltSeed_, sizeof(SaltSeed_));
  Hasher_.Update(&Counter, sizeof(Counter));
  Hasher_.Update(&E.Record.Id, sizeof(E.Record.Id));
  Hasher_.Finish(Digest);
  fakes::CopyBytes(E.Salt, Digest, kSaltBytes);
  // HashMatches repeats this order, salt and then text; the two must stay alike or stored
  // passwords stop matching. The callers leave the NUL out of Bytes.
  Hasher_.Start();
  Hasher_.Update(E.Salt, kSaltBytes);
  Hasher_.Update(Text, Bytes);
  Hasher_.Finish(E.Hash);  // wipes the context, and with it the text
  E.HasPassword = TRUE;
  fakes::SecureZeroBytes(Digest, sizeof(Digest));
}

BOOLEAN CredentialStore::HashMatches(const Entry &E, const VOID *Text, UINTN Bytes) {
  UINT8 Digest[Sha256::kDigestBytes];
  Hasher_.Start();
  Hasher_.Update(E.Salt, kSaltBytes);
  Hasher_.Update(Text, Bytes);
  Hasher_.Finish(Digest);
  const BOOLEAN Match = ConstantTimeEqual(Digest, E.Hash, sizeof(Digest));
  fakes::SecureZeroBytes(Digest, sizeof(Digest));
  return Match;
}

// Lengths are in characters. For a firmware record BoundedLength stops at 33, which fails the
// upper test; a null password counts as length 0.
BOOLEAN CredentialStore::MeetsPolicy(const CREDENTIAL_RECORD &R, const CHAR16 *Password) const {
  const UINTN Maximum = IsFirmwareRecord(R) ? kFirmwareMaximumLength : kUserMaximumLength;
  const UINTN Length = BoundedLength(Password, Maximum);
  return Length >= MinimumLength_ && Length <= Maximum;
}

// ---- Installation ----------------------------------------------------------------

EFI_STATUS CredentialStore::Install(EFI_BOOT_SERVICES *Bs) {
  return fakes::InstallInstance(Bs, gCredentialStoreProtocolGuid, &Protocol_, this, gInstalledStore, Handle_);
}

EFI_STATUS CredentialStore::Uninstall(EFI_BOOT_SERVICES *Bs) {
  return fakes::UninstallInstance(Bs, gCredentialStoreProtocolGuid, &Protocol_, this, gInstalledStore, Handle_);
}

// ---- Operations ------------------------------------------------------------------

EFI_STATUS EFIAPI CredentialStore::OnCreate(const CHAR16 *Name, const CHAR16 *Password, UINT64 *Id) {
  CredentialStore *Self = gInstalledStore;
  if (Self == nullptr) return EFI_NOT_STARTED;
  // Counted before the failure setting and the argument checks, so a call they refuse still shows
  // in Calls_. The number is this operation's index in both Calls_ and Fail_; the other operations
  // follow the same pattern.
  ++Self->Calls_[0];
  if (EFI_ERROR(Self->Failure(0))) return Self->Failure(0);
  if (Name == nullptr || Password == nullptr || Id == nullptr) return EFI_INVALID_PARAMETER;
  // A trial record with an empty domain lets MeetsPolicy tell a firmware name such as "PowerOnPW"
  // (at most 32 characters) from an account (at most 128) before anything is stored.
  CREDENTIAL_RECORD Probe = {};
  if (!CopyField(Probe.Name, kCredentialNameChars, Name) || Probe.Name[0] == 0) return EFI_INVALID_PARAMETER;
  if (!Self->MeetsPolicy(Probe, Password)) return EFI_SECURITY_VIOLATION;
  const UINT32 Role = Equal(Probe.Name, kAdminName) ? kCredentialRoleAdministrator : 0;
  EFI_STATUS S = Self->AddRecord(Name, u"", Password, Role, 0, Id);
  if (!EFI_ERROR(S)) Self->Changed();
  return S;
}

EFI_STATUS EFIAPI CredentialStore::OnChange(UINT64 Id, UINT32 Class, const CHAR16 *Old, const CHAR16 *New) {
  CredentialStore *Self = gInstalledStore;
  if (Self == nullptr) return EFI_NOT_STARTED;
  ++Self->Calls_[1];
  if (EFI_ERROR(Self->Failure(1))) return Self->Failure(1);
  Entry *E = Self->EntryOf(Id);
  if (E == nullptr) return EFI_NOT_FOUND;
  const UINT32 Expected = IsFirmwareRecord(E->Record) ? kCredentialClassFirmware : kCredentialClassUser;
  if (Class != Expected) return EFI_INVALID_PARAMETER;
  // A record without a password needs no old one, so Old is not read then. Otherwise a null,
  // overlong or wrong old password gets the same answer.
  if (E->HasPassword) {
    if (Old == nullptr) return EFI_ACCESS_DENIED;
    const UINTN OldLength = BoundedLength(Old, kUserMaximumLength);
    if (OldLength > kUserMaximumLength || !Self->HashMatches(*E, Old, OldLength * sizeof(CHAR16)))
      return EFI_ACCESS_DENIED;
  }
  if (New == nullptr || New[0] == 0) {
    // An empty password removes a firmware password; an account cannot be left without one.
    if (!IsFirmwareRecord(E->Record)) return EFI_SECURITY_VIOLATION;
    // The pointer difference turns E into its index. After the removal E refers to another or a
    // wiped entry, so it must not be used again.
    Self->RemoveAt(static_cast<UINTN>(E - Self->Entries_));
    Self->Changed();
    return EFI_SUCCESS;
  }
  if (!Self->MeetsPolicy(E->Record, New)) return EFI_SECURITY_VIOLATION;
  Self->SetPassword(*E, New, fakes::StrLength(New) * sizeof(CHAR16));
  Self->Changed();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CredentialStore::OnDelete(UINT64 Id) {
  CredentialStore *Self = gInstalledStore;
  if (Self == nullptr) return EFI_NOT_STARTED;
  ++Self->Calls_[2];
  if (EFI_ERROR(Self->Failure(2))) return Self->Failure(2);
  Entry *E = Self->EntryOf(Id);
  if (E == nullptr) return EFI_NOT_FOUND;
  Self->RemoveAt(static_cast<UINTN>(E - Self->Entries_));
  Self->Changed();
  return TRUE;
}

BOOLEAN EFIAPI CredentialStore::OnVerify(UINT64 Id, UINT32 Class, UINT32 Kind, const VOID *Data, UINTN Bytes) {
  CredentialStore *Self = gInstalledStore;
  if (Self == nullptr) return FALSE;
  ++Self->Calls_[3];
  if (EFI_ERROR(Self->Failure(3))) return FALSE;
  Entry *E = Self->EntryOf(Id);
  // Null Data is let through when Bytes is 0. The fingerprint branch then fails on the length
  // before it would read Data.
  if (E == nullptr || (Data == nullptr && Bytes != 0)) return FALSE;
  const UINT32 Expected = IsFirmwareRecord(E->Record) ? kCredentialClassFirmware : kCredentialClassUser;
  if (Class != Expected) return FALSE;
  if (Kind == kCredentialKindPassword) {
    // Bytes covers the text without its NUL: 8 characters are 16 bytes. Sending the NUL too gives
    // 18 bytes and a different hash. An odd size cannot be whole characters.
    if (!E->HasPassword || Bytes % sizeof(CHAR16) != 0) return FALSE;
    return Self->HashMatches(*E, Data, Bytes);
  }
  if (Kind == kCredentialKindFingerprint && Class == kCredentialClassUser) {
    // The nonzero test matters because a record without a fingerprint and a request of 0 bytes
    // would otherwise compare equal.
    return E->FingerprintBytes != 0 && Bytes == E->FingerprintBytes &&
           ConstantTimeEqual(static_cast<const UINT8 *>(Data), E->Fingerprint, Bytes);
  }
  return FALSE;
}

BOOLEAN EFIAPI CredentialStore::OnAuthenticate(UINT64 Id, UINT32 Class, UINT32 Kind, const VOID *Data, UINTN Bytes) {
  CredentialStore *Self = gInstalledStore;
  if (Self == nullptr) return FALSE;
  ++Self->Calls_[4];
  if (EFI_ERROR(Self->Failure(4))) return FALSE;
  // Counted once as authentication, not again as a verification.
  const UINTN VerifyCalls = Self->Calls_[3];
  // Shares the checks of OnVerify, so a failure set for slot 3 makes authentication fail too. A
  // failed attempt leaves the signed-in record as it was.
  const BOOLEAN Match = OnVerify(Id, Class, Kind, Data, Bytes);
  Self->Calls_[3] = VerifyCalls;
  if (Match) Self->SignedIn_ = Id;
  return Match;
}

EFI_STATUS EFIAPI CredentialStore::OnSignOut() {
  CredentialStore *Self = gInstalledStore;
  if (Self == nullptr) return EFI_NOT_STARTED;
  ++Self->Calls_[5];
  if (EFI_ERROR(Self->Failure(5))) return Self->Failure(5);
  Self->SignedIn_ = 0;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CredentialStore::OnGetRecords(const CHAR16 *Name, const CHAR16 *Domain, UINTN *Size,
                                                CREDENTIAL_RECORD *Records, UINTN *Count) {
  CredentialStore *Self = gInstalledStore;
  if (Self == nullptr) return EFI_NOT_STARTED;
  ++Self->Calls_[7];
  if (EFI_ERROR(Self->Failure(7))) return Self->Failure(7);
  if (Name == nullptr || Domain == nullptr || Size == nullptr || Count == nullptr) return EFI_INVALID_PARAMETER;
  const BOOLEAN AnyName = Equal(Name, u"*");
  const BOOLEAN AnyDomain = Equal(Domain, u"*");
  UINTN Matches = 0;
  for (UINTN i = 0; i < Self->Count_; ++i) {
    const CREDENTIAL_RECORD &R = Self->Entries_[i].Record;
    // A name wildcard leaves out the pending record, so a caller finds it only by asking for its
    // exact name.
    const BOOLEAN NameMatches = AnyName ? !IsPendingRecord(R) : Equal(R.Name, Name);
    if (NameMatches && (AnyDomain || Equal(R.Domain, Domain))) ++Matches;
  }
  *Count = 0;
  if (Matches == 0) return EFI_NOT_FOUND;
  const UINTN Needed = Matches * sizeof(CREDENTIAL_RECORD);
  // A null Records serves as a size query. Size is in bytes, and Count stays 0 here: two matches
  // with room for one return twice the record size in Size.
  if (*Size < Needed || Records == nullptr) {
    *Size = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  UINTN At = 0;
  // The test must stay the same as in the first pass. Needed was computed from that one, and a
  // looser test here would write past the caller's buffer.
  for (UINTN i = 0; i < Self->Count_; ++i) {
    const CREDENTIAL_RECORD &R = Self->Entries_[i].Record;
    const BOOLEAN NameMatches = AnyName ? !IsPendingRecord(R) : Equal(R.Name, Name);
    if (NameMatches && (AnyDomain || Equal(R.Domain, Domain))) fakes::CopyBytes(&Records[At++], &R, sizeof(R));
  }
  *Size = Needed;
  *Count = Matches;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CredentialStore::OnGetSignedInRecord(UINTN *Size, CREDENTIAL_RECORD *Record) {
  CredentialStore *Self = gInstalledStore;
  if (Self == nullptr) return EFI_NOT_STARTED;
  ++Self->Calls_[9];
  if (EFI_ERROR(Self->Failure(9))) return Self->Failure(9);
  if (Size == nullptr) return EFI_INVALID_PARAMETER;
  const Entry *E = Self->EntryOf(Self->SignedIn_);
  if (E == nullptr) return EFI_NOT_FOUND;
  if (*Size < sizeof(CREDENTIAL_RECORD) || Record == nullptr) {
    *Size = sizeof(CREDENTIAL_RECORD);
    return EFI_BUFFER_TOO_SMALL;
  }
  fakes::CopyBytes(Record, &E->Record, sizeof(CREDENTIAL_RECORD));
  *Size = sizeof(CREDENTIAL_RECORD);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CredentialStore::OnGetProviderId(UINT64 Id, UINTN *Size, VOID *Buffer, UINTN *Count) {
  CredentialStore *Self = gInstalledStore;
  if (Self == nullptr) return EFI_NOT_STARTED;
  ++Self->Calls_[10];
  if (EFI_ERROR(Self->Failure(10))) return Self->Failure(10);
  if (Size == nullptr || Count == nullptr) return EFI_INVALID_PARAMETER;
  // All records share one provider, so the id only has to exist. Count is set to 1 even when the
  // buffer turns out too small.
  if (Self->EntryOf(Id) == nullptr) return EFI_NOT_FOUND;
  *Count = 1;
  if (*Size < kCredentialProviderIdBytes || Buffer == nullptr) {
    *Size = kCredentialProviderIdBytes;
    return EFI_BUFFER_TOO_SMALL;
  }
  fakes::CopyBytes(Buffer, kProviderId, kCredentialProviderIdBytes);
  *Size = kCredentialProviderIdBytes;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CredentialStore::OnGetTypes(UINT64 Id, const VOID *ProviderId, UINTN *Size, UINT32 *Types,
                                              UINTN *Count) {
  CredentialStore *Self = gInstalledStore;
  if (Self == nullptr) return EFI_NOT_STARTED;
  ++Self->Calls_[11];
  if (EFI_ERROR(Self->Failure(11))) return Self->Failure(11);
  if (Size == nullptr || Count == nullptr) return EFI_INVALID_PARAMETER;
  const Entry *E = Self->EntryOf(Id);
  if (E == nullptr) return EFI_NOT_FOUND;
  if (ProviderId != nullptr && fakes::CompareBytes(ProviderId, kProviderId, kCredentialProviderIdBytes) != 0)
    return EFI_NOT_FOUND;
  UINT32 List[2];
  UINTN N = 0;
  if (E->HasPassword) List[N++] = kCredentialTypePassword;
  if (E->FingerprintBytes != 0) List[N++] = kCredentialTypeFingerprint;
  *Count = N;
  // A record with neither a password nor a fingerprint gives the same status as an unknown id, but
  // with Size and Count set to 0.
  if (N == 0) {
    *Size = 0;
    return EFI_NOT_FOUND;
  }
  if (*Size < N * sizeof(UINT32) || Types == nullptr) {
    *Size = N * sizeof(UINT32);
    return EFI_BUFFER_TOO_SMALL;
  }
  fakes::CopyBytes(Types, List, N * sizeof(UINT32));
  *Size = N * sizeof(UINT32);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CredentialStore::OnCommitPending(UINT64 Id, const CHAR16 *TargetName) {
  CredentialStore *Self = gInstalledStore;
  if (Self == nullptr) return EFI_NOT_STARTED;
  ++Self->Calls_[12];
  if (EFI_ERROR(Self->Failure(12))) return Self->Failure(12);
  if (TargetName == nullptr || TargetName[0] == 0) return EFI_INVALID_PARAMETER;
  Entry *Pending = Self->EntryOf(Id);
  if (Pending == nullptr) return EFI_NOT_FOUND;
  if (!Pending->HasPassword) return EFI_INVALID_PARAMETER;
  // Going through a full-size field rejects an overlong name and gives the rename below a
  // zero-filled copy.
  CREDENTIAL_RECORD Target = {};
  if (!CopyField(Target.Name, kCredentialNameChars, TargetName)) return EFI_INVALID_PARAMETER;
  Entry *Existing = nullptr;
  for (UINTN i = 0; i < Self->Count_; ++i)
    if (Equal(Self->Entries_[i].Record.Name, Target.Name) && Self->Entries_[i].Record.Domain[0] == 0)
      Existing = &Self->Entries_[i];
  // The record already has the target name. Without this return the branch below would copy the
  // entry onto itself and then remove it, losing the password.
  if (Existing == Pending) return EFI_SUCCESS;
  if (Existing != nullptr) {
    // The hash moves over; the target keeps its id, role and layout.
    Existing->HasPassword = TRUE;
    fakes::CopyBytes(Existing->Salt, Pending->Salt, kSaltBytes);
    fakes::CopyBytes(Existing->Hash, Pending->Hash, Sha256::kDigestBytes);
    // Comes after the copies because removal shifts entries, and Existing and Pending may then
    // point elsewhere. If the pending record was signed in, RemoveAt signs it out.
    Self->RemoveAt(static_cast<UINTN>(Pending - Self->Entries_));
  } else {
    fakes::CopyBytes(Pending->Record.Name, Target.Name, sizeof(Target.Name));
  }
  Self->Changed();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CredentialStore::OnBeginUpdate() {
  CredentialStore *Self = gInstalledStore;
  if (Self == nullptr) return EFI_NOT_STARTED;
  ++Self->Calls_[13];
  if (EFI_ERROR(Self->Failure(13))) return Self->Failure(13);
  if (Self->UpdateOpen_) return EFI_ALREADY_STARTED;
  // Changes go straight to Entries_ during an update, and only a rollback needs this copy. Updates
  // do not nest: a second begin is refused, which keeps the first snapshot intact.
  fakes::CopyBytes(Self->Snapshot_, Self->Entries_, sizeof(Self->Entries_));
  Self->SnapshotCount_ = Self->Count_;
  Self->UpdateOpen_ = TRUE;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CredentialStore::OnEndUpdate(BOOLEAN Commit) {
  CredentialStore *Self = gInstalledStore;
  if (Self == nullptr) return EFI_NOT_STARTED;
  ++Self->Calls_[14];
  if (EFI_ERROR(Self->Failure(14))) return Self->Failure(14);
  if (!Self->UpdateOpen_) return EFI_NOT_STARTED;
  if (!Commit) {
    // NextId_ is not set back, so ids given out during the abandoned update are not used again. If
    // the signed-in record was created by that update, nobody is signed in afterwards.
    fakes::CopyBytes(Self->Entries_, Self->Snapshot_, sizeof(Self->Entries_));
    Self->Count_ = Self->SnapshotCount_;
    if (Self->EntryOf(Self->SignedIn_) == nullptr) Self->SignedIn_ = 0;
    Self->Changed();
  }
  // A commit has nothing to copy, as the changes are already in Entries_. Both paths end by wiping
  // the second set of hashes and fingerprints.
  fakes::SecureZeroBytes(Self->Snapshot_, sizeof(Self->Snapshot_));
  Self->SnapshotCount_ = 0;
  Self->UpdateOpen_ = FALSE;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CredentialStore::OnMatchFingerprint(UINT32 Class, UINT32 Kind, const VOID *Templates, UINTN Bytes,
                                                      UINT64 *Id) {
  CredentialStore *Self = gInstalledStore;
  if (Self == nullptr) return EFI_NOT_STARTED;
  ++Self->Calls_[15];
  if (EFI_ERROR(Self->Failure(15))) return Self->Failure(15);
  if (Class != kCredentialClassUser || Kind != kCredentialKindFingerprint || Templates == nullptr || Id == nullptr ||
      Bytes == 0 || Bytes % kFingerprintTemplateBytes != 0)
    return EFI_INVALID_PARAMETER;
  const UINT8 *T = static_cast<const UINT8 *>(Templates);
  // Templates holds one or more full-size templates in a row. The outer loop follows the caller's
  // order, so the first template that fits a record decides, and among records the earliest entry
  // wins.
  for (UINTN Offset = 0; Offset < Bytes; Offset += kFingerprintTemplateBytes) {
    for (UINTN i = 0; i < Self->Count_; ++i) {
      const Entry &E = Self->Entries_[i];
      if (E.FingerprintBytes != 0 && ConstantTimeEqual(T + Offset, E.Fingerprint, kFingerprintTemplateBytes)) {
        *Id = E.Record.Id;
        return EFI_SUCCESS;
      }
    }
  }
  return EFI_NOT_FOUND;
}

// ---- Persistence -----------------------------------------------------------------

namespace {

// One entry in the image: record, 8-byte password flag, salt, hash, 8-byte fingerprint length,
// template. Its size is the same whether or not a password or fingerprint is present. SaveImage
// and LoadImage walk these fields in this order, so all three must change together.
constexpr UINTN kImageEntryBytes =
    sizeof(CREDENTIAL_RECORD) + 8 + CredentialStore::kSaltBytes + Sha256::kDigestBytes + 8 + kFingerprintTemplateBytes;

}  // namespace

UINTN CredentialStore::SaveImage(UINT8 *Buffer, UINTN BufferSize) const {
  // A 16-byte header, then fixed-size entries. Even an empty store needs 16 bytes, so a result of
  // 0 can only mean a null or too small buffer.
  const UINTN Needed = 16 + Count_ * kImageEntryBytes;
  if (Buffer == nullptr || BufferSize < Needed) return 0;
  WriteUnaligned32(Buffer, kImageMagic);
  WriteUnaligned32(Buffer + 4, kImageVersion);
  WriteUnaligned32(Buffer + 8, static_cast<UINT32>(Count_));
  WriteUnaligned32(Buffer + 12, static_cast<UINT32>(SignInAtBoot_));
  UINT8 *P = Buffer + 16;
  for (UINTN i = 0; i < Count_; ++i) {
    const Entry &E = Entries_[i];
    fakes::CopyBytes(P, &E.Record, sizeof(CREDENTIAL_RECORD));
    P += sizeof(CREDENTIAL_RECORD);
    WriteUnaligned64(P, E.HasPassword ? 1 : 0);
    P += 8;
    fakes::CopyBytes(P, E.Salt, kSaltBytes);
    P += kSaltBytes;
    fakes::CopyBytes(P, E.Hash, Sha256::kDigestBytes);
    P += Sha256::kDigestBytes;
    WriteUnaligned64(P, E.FingerprintBytes);
    P += 8;
    fakes::CopyBytes(P, E.Fingerprint, kFingerprintTemplateBytes);
    P += kFingerprintTemplateBytes;
  }
  return Needed;
}

// The whole image is checked before the store is touched, so a corrupted one leaves the records as
// they were. SignedIn_ is not changed here; BeginBoot sets it from the loaded SignInAtBoot_.
EFI_STATUS CredentialStore::LoadImage(const UINT8 *Buffer, UINTN Size) {
  if (Buffer == nullptr || Size < 16) return EFI_VOLUME_CORRUPTED;
  const UINT32 Count = ReadUnaligned32(Buffer + 8);
  // Count is held to kMaxRecords before it is used in the size. The size must fit exactly, so
  // missing and surplus bytes both count as corruption.
  if (ReadUnaligned32(Buffer) != kImageMagic || ReadUnaligned32(Buffer + 4) != kImageVersion ||
      Count > kMaxRecords || Size != 16 + Count * kImageEntryBytes)
    return EFI_VOLUME_CORRUPTED;
  // Check every entry before anything is replaced.
  UINT64 MaxId = 0;
  for (UINT32 i = 0; i < Count; ++i) {
    const UINT8 *P = Buffer + 16 + i * kImageEntryBytes;
    CREDENTIAL_RECORD R;
    fakes::CopyBytes(&R, P, sizeof(R));
    const UINT64 Fingerprint = ReadUnaligned64(P + sizeof(R) + 8 + kSaltBytes + Sha256::kDigestBytes);
    // Name and domain must end in a NUL, or later string compares could run past the field. The
    // fingerprint length must be 0 or the full template size, because OnVerify compares that many
    // bytes.
    if (R.Id == 0 || R.Name[0] == 0 || R.Name[kCredentialNameChars - 1] != 0 ||
        R.Domain[kCredentialDomainChars - 1] != 0 || (Fingerprint != 0 && Fingerprint != kFingerprintTemplateBytes))
      return EFI_VOLUME_CORRUPTED;
    if (R.Id > MaxId) MaxId = R.Id;
  }
  fakes::SecureZeroBytes(Entries_, sizeof(Entries_));
  for (UINT32 i = 0; i < Count; ++i) {
    const UINT8 *P = Buffer + 16 + i * kImageEntryBytes;
    Entry &E = Entries_[i];
    fakes::CopyBytes(&E.Record, P, sizeof(CREDENTIAL_RECORD));
    P += sizeof(CREDENTIAL_RECORD);
    E.HasPassword = ReadUnaligned64(P) != 0;
    P += 8;
    fakes::CopyBytes(E.Salt, P, kSaltBytes);
    P += kSaltBytes;
    fakes::CopyBytes(E.Hash, P, Sha256::kDigestBytes);
    P += Sha256::kDigestBytes;
    E.FingerprintBytes = static_cast<UINTN>(ReadUnaligned64(P));
    P += 8;
    fakes::CopyBytes(E.Fingerprint, P, kFingerprintTemplateBytes);
  }
  Count_ = Count;
  // The image does not hold NextId_. One above the highest loaded id keeps new ids unique: ids 2
  // and 5 give 6, and an empty image gives 1.
  NextId_ = MaxId + 1;
  SignInAtBoot_ = ReadUnaligned32(Buffer + 12);
  // The image may have been saved after the boot-time record was deleted, since RemoveAt does not
  // clear this id.
  if (EntryOf(SignInAtBoot_) == nullptr) SignInAtBoot_ = 0;
  return EFI_SUCCESS;
}
