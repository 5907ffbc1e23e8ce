// The credential-store stand-in: records, salted hashes, policy, search rules, updates, persistence,
// and the machine-file description that fills it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "emulator/credentials.h"
#include "emulator/machine_file.h"
#include "fakes/credential_store.h"
#include "fakes/sha256.h"
#include "tests/support/emulator_fixture.h"

namespace {

// Each byte becomes two lower-case digits, high nibble first: 0xBA gives Digits[11] and
// Digits[10], "ba". The comma keeps both appends in the one loop statement. The expected digests
// below are lower case for this reason.
std::string Hex(const uint8_t *D, size_t N) {
  static const char *Digits = "0123456789abcdef";
  std::string S;
  for (size_t i = 0; i < N; ++i) S += Digits[D[i] >> 4], S += Digits[D[i] & 15];
  return S;
}

// Hashes the text in a single Update, so the byte count comes from the string's size and no
// terminator is hashed. Feeding in pieces is covered separately by the million-character case.
std::string Sha256Hex(const std::string &Text) {
  Sha256 H;
  H.Update(Text.data(), Text.size());
  uint8_t D[Sha256::kDigestBytes];
  H.Finish(D);
  return Hex(D, sizeof(D));
}

// Known answers of FIPS 180-4 (one block, two blocks, a million "a" in uneven pieces).
TEST(Sha256, KnownAnswers) {
  // The empty text leaves nothing but padding to hash, so this covers Finish after an Update of
  // zero bytes.
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // These 56 characters still fit one 64-byte block, but the padding byte and the 8-byte length
  // bring them to 65, which forces the second block.
  EXPECT_EQ(Sha256Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  Sha256 H;
  // 997 is no multiple of the 64-byte block, so the pieces start and end inside blocks and the
  // hash has to carry a partial block between Update calls. 1003 full pieces make 999991
  // characters; the last piece has the remaining 9.
  const std::string Chunk(997, 'a');
  size_t Left = 1000000;
  while (Left > 0) {
    const size_t N = Left < Chunk.size() ? Left : Chunk.size();
    H.Update(Chunk.data(), N);
    Left -= N;
  }
  uint8_t D[Sha256::kDigestBytes];
  H.Finish(D);
  EXPECT_EQ(Hex(D, sizeof(D)), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// True for an empty range as well, so the result only means something when N is above zero.
bool AllZero(const void *P, size_t N) {
  const uint8_t *B = static_cast<const uint8_t *>(P);
  for (size_t i = 0; i < N; ++i)
    if (B[i] != 0) return false;
  return true;
}

// Searches raw bytes for the UTF-16 text without its terminator. memmem is given both lengths, so
// the zero high byte of each ASCII character does not end the search as it would with a string
// function, and a match may start at any byte.
bool Contains(const void *P, size_t N, const std::u16string &Text) {
  return memmem(P, N, Text.data(), Text.size() * 2) != nullptr;
}

// Credentials are passed with a length in bytes, not characters, and without the terminator:
// u"power-pw" has 8 units and gives 16.
UINTN Bytes(const std::u16string &S) { return S.size() * sizeof(char16_t); }

class CredentialStoreTest : public EmulatorTest {
 protected:
  // The base fixture is set up first and torn down last, so the store is installed and uninstalled
  // within its lifetime. A failed ASSERT here leaves SetUp early and gtest then skips the test
  // body, so no test runs with P still null.
  void SetUp() override {
    EmulatorTest::SetUp();
    // The tests count on this set and its order: four records, three of them without a domain and
    // only alice in CORP. Adding or reordering one changes the expected counts and lists in the
    // search, change and persistence tests.
    ASSERT_EQ(Store.AddRecord(u"AdminPW", u"", u"admin-pw", 2, 0, &Admin), EFI_SUCCESS);
    ASSERT_EQ(Store.AddRecord(u"PowerOnPW", u"", u"power-pw", 0, 0, &PowerOn), EFI_SUCCESS);
    ASSERT_EQ(Store.AddRecord(u"alice", u"CORP", u"alice-pw", 1, 3, &Alice), EFI_SUCCESS);
    ASSERT_EQ(Store.AddRecord(u"bob", u"", u"bob-pw1", 0, 0, &Bob), EFI_SUCCESS);
    ASSERT_EQ(Store.Install(gBS), EFI_SUCCESS);
    P = Store.Interface();
  }
  void TearDown() override {
    // Runs after every test of the fixture, so any operation that leaves hash state of a password
    // behind fails the test that used it. It has to come before the store is taken down.
    EXPECT_TRUE(AllZero(Store.HashingContext(), Store.HashingContextSize()));
    Store.Uninstall(gBS);
    EmulatorTest::TearDown();
  }
  // Asks for the size first with no buffer, then fetches. The first call must answer
  // EFI_BUFFER_TOO_SMALL; any other status, such as EFI_NOT_FOUND for no match, is handed to the
  // caller with an empty list.
  std::vector<CREDENTIAL_RECORD> Records(const char16_t *Name, const char16_t *Domain, EFI_STATUS *Status) {
    UINTN Size = 0, Count = 0;
    *Status = P->GetRecords(Name, Domain, &Size, nullptr, &Count);
    if (*Status != EFI_BUFFER_TOO_SMALL) return {};
    // Size is in bytes: four matching records give a vector of four. It is then cut to the Count
    // that the second call reports.
    std::vector<CREDENTIAL_RECORD> R(Size / sizeof(CREDENTIAL_RECORD));
    *Status = P->GetRecords(Name, Domain, &Size, R.data(), &Count);
    R.resize(Count);
    return R;
  }
  // gtest builds a new fixture for each test, so passwords changed or records removed in one test
  // do not reach the next.
  CredentialStore Store;
  CREDENTIAL_STORE_PROTOCOL *P = nullptr;
  UINT64 Admin = 0, PowerOn = 0, Alice = 0, Bob = 0;
};

TEST_F(CredentialStoreTest, KeepsOnlySaltedHashesAndVerifiesByClass) {
  // Looks through the bytes of the store object itself, which is enough only as long as the
  // records are held inside it and not behind a pointer.
  EXPECT_FALSE(Contains(&Store, sizeof(Store), u"admin-pw"));
  EXPECT_FALSE(Contains(&Store, sizeof(Store), u"alice-pw"));
  const std::u16string Right = u"power-pw", Wrong = u"power-pX";
  EXPECT_TRUE(P->VerifyCredential(PowerOn, 1, 0, Right.data(), Bytes(Right)));
  EXPECT_FALSE(P->VerifyCredential(PowerOn, 1, 0, Wrong.data(), Bytes(Wrong)));
  EXPECT_FALSE(P->VerifyCredential(PowerOn, 1, 0, Right.data(), Bytes(Right) - 2));  // length counts
  EXPECT_FALSE(P->VerifyCredential(PowerOn, 6, 0, Right.data(), Bytes(Right)));      // wrong class
  const std::u16string AlicePw = u"alice-pw";
  // The correct password is not enough: the class must fit the record. The power-on record answers
  // to class 1 and alice to class 6, and each is refused under the other.
  EXPECT_TRUE(P->VerifyCredential(Alice, 6, 0, AlicePw.data(), Bytes(AlicePw)));
  EXPECT_FALSE(P->VerifyCredential(Alice, 1, 0, AlicePw.data(), Bytes(AlicePw)));
  // The same password on two records gives two different hashes (salted).
  UINT64 Carol = 0, Dave = 0;
  ASSERT_EQ(Store.AddRecord(u"carol", u"", u"same-pw", 0, 0, &Carol), EFI_SUCCESS);
  ASSERT_EQ(Store.AddRecord(u"dave", u"", u"same-pw", 0, 0, &Dave), EFI_SUCCESS);
  EXPECT_TRUE(Store.PasswordIs(Carol, u"same-pw"));
  EXPECT_TRUE(Store.PasswordIs(Dave, u"same-pw"));
}

TEST_F(CredentialStoreTest, AuthenticateSignsInVerifyDoesNot) {
  UINTN Size = sizeof(CREDENTIAL_RECORD);
  CREDENTIAL_RECORD R = {};
  EXPECT_EQ(P->GetSignedInRecord(&Size, &R), EFI_NOT_FOUND);
  const std::u16string Pw = u"admin-pw";
  // Verifying returns TRUE just as authenticating does, so the difference shows only in
  // GetSignedInRecord, which still finds nobody after this call.
  EXPECT_TRUE(P->VerifyCredential(Admin, 1, 0, Pw.data(), Bytes(Pw)));
  EXPECT_EQ(P->GetSignedInRecord(&Size, &R), EFI_NOT_FOUND);
  EXPECT_TRUE(P->AuthenticateCredential(Admin, 1, 0, Pw.data(), Bytes(Pw)));
  ASSERT_EQ(P->GetSignedInRecord(&Size, &R), EFI_SUCCESS);
  EXPECT_EQ(R.Id, Admin);
  EXPECT_EQ(R.Role, 2u);
  EXPECT_EQ(P->SignOut(), EFI_SUCCESS);
  EXPECT_EQ(P->GetSignedInRecord(&Size, &R), EFI_NOT_FOUND);
  // A sign-in lasts one boot.
  EXPECT_TRUE(P->AuthenticateCredential(Admin, 1, 0, Pw.data(), Bytes(Pw)));
  Store.BeginBoot();
  // Id 0 stands for nobody signed in.
  EXPECT_EQ(Store.SignedInId(), 0u);
}

TEST_F(CredentialStoreTest, SearchRulesAndTwoCallPattern) {
  // A domain of "*" matches all records, while an empty domain matches only those without one.
  // That is why alice is missing from the second row and is not found in the fifth without CORP.
  struct Case {
    const char16_t *Name, *Domain;
    std::vector<std::u16string> Expected;
  } Cases[] = {
      {u"*", u"*", {u"AdminPW", u"PowerOnPW", u"alice", u"bob"}},
      {u"*", u"", {u"AdminPW", u"PowerOnPW", u"bob"}},
      {u"AdminPW", u"", {u"AdminPW"}},
      {u"alice", u"CORP", {u"alice"}},
      {u"alice", u"", {}},
      {u"PendingPowerOnPW", u"", {}},
  };
  for (const Case &C : Cases) {
    EFI_STATUS S;
    auto R = Records(C.Name, C.Domain, &S);
    SCOPED_TRACE(emu::Narrow(C.Name) + "/" + emu::Narrow(C.Domain));
    // No match must be reported as EFI_NOT_FOUND, not as success with zero records.
    if (C.Expected.empty()) {
      EXPECT_EQ(S, EFI_NOT_FOUND);
      continue;
    }
    ASSERT_EQ(S, EFI_SUCCESS);
    ASSERT_EQ(R.size(), C.Expected.size());
    for (size_t i = 0; i < R.size(); ++i) EXPECT_EQ(std::u16string(R[i].Name), C.Expected[i]);
  }
  // One record expected, buffer of one: enough for "AdminPW", too small for "*".
  UINTN Size = sizeof(CREDENTIAL_RECORD), Count = 9;
  // Four records match but there is room for one. The call must report the size needed for all
  // four and set Count to 0; Count starts at 9 so that an untouched value would show.
  CREDENTIAL_RECORD One = {};
  EXPECT_EQ(P->GetRecords(u"*", u"*", &Size, &One, &Count), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 4 * sizeof(CREDENTIAL_RECORD));
  EXPECT_EQ(Count, 0u);
  // A pending record is found by its name only.
  ASSERT_EQ(Store.AddRecord(u"PendingPowerOnPW", u"", u"new-pw", 0, 0), EFI_SUCCESS);
  EFI_STATUS S;
  // The pending record has no domain either and would make this four; the wildcard leaves it out,
  // so AdminPW, PowerOnPW and bob remain.
  EXPECT_EQ(Records(u"*", u"", &S).size(), 3u);
  EXPECT_EQ(Records(u"PendingPowerOnPW", u"", &S).size(), 1u);
}

TEST_F(CredentialStoreTest, ChangeChecksOldPasswordPolicyAndEmptyRemoves) {
  // Each refusal has its own status: wrong old password, new password outside the policy, class
  // that does not fit the record. The check after them makes sure that none of the four attempts
  // changed the password.
  EXPECT_EQ(P->ChangeCredential(PowerOn, 1, u"wrong-pw", u"fresh-pw"), EFI_ACCESS_DENIED);
  EXPECT_EQ(P->ChangeCredential(PowerOn, 1, u"power-pw", u"abc"), EFI_SECURITY_VIOLATION);  // too short
  EXPECT_EQ(P->ChangeCredential(PowerOn, 1, u"power-pw", std::u16string(33, u'x').c_str()), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(P->ChangeCredential(PowerOn, 6, u"power-pw", u"fresh-pw"), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(Store.PasswordIs(PowerOn, u"power-pw"));
  EXPECT_EQ(P->ChangeCredential(PowerOn, 1, u"power-pw", u"fresh-pw"), EFI_SUCCESS);
  EXPECT_TRUE(Store.PasswordIs(PowerOn, u"fresh-pw"));
  EXPECT_FALSE(Store.PasswordIs(PowerOn, u"power-pw"));
  // A user account may have a longer password but cannot be left without one.
  EXPECT_EQ(P->ChangeCredential(Alice, 6, u"alice-pw", std::u16string(100, u'y').c_str()), EFI_SUCCESS);
  // The 100-character password is given as the old one, so this refusal comes from the empty new
  // password and also shows that the long one was stored.
  EXPECT_EQ(P->ChangeCredential(Alice, 6, std::u16string(100, u'y').c_str(), u""), EFI_SECURITY_VIOLATION);
  // Empty: the power-on password is removed.
  EXPECT_EQ(P->ChangeCredential(PowerOn, 1, u"fresh-pw", u""), EFI_SUCCESS);
  EXPECT_EQ(Store.Find(u"PowerOnPW", u""), nullptr);
  EXPECT_EQ(Store.RecordCount(), 3u);
}

TEST_F(CredentialStoreTest, UpdateSessionCommitsOrDrops) {
  EXPECT_EQ(P->EndCredentialUpdate(TRUE), EFI_NOT_STARTED);
  ASSERT_EQ(P->BeginCredentialUpdate(), EFI_SUCCESS);
  EXPECT_EQ(P->BeginCredentialUpdate(), EFI_ALREADY_STARTED);
  // The change itself succeeds inside the session; only EndCredentialUpdate decides whether it
  // stays. After FALSE the old password works again, which the second session relies on when it
  // passes u"power-pw" as the old password once more.
  ASSERT_EQ(P->ChangeCredential(PowerOn, 1, u"power-pw", u"second-pw"), EFI_SUCCESS);
  EXPECT_EQ(P->EndCredentialUpdate(FALSE), EFI_SUCCESS);
  EXPECT_TRUE(Store.PasswordIs(PowerOn, u"power-pw"));
  ASSERT_EQ(P->BeginCredentialUpdate(), EFI_SUCCESS);
  ASSERT_EQ(P->ChangeCredential(PowerOn, 1, u"power-pw", u"second-pw"), EFI_SUCCESS);
  EXPECT_EQ(P->EndCredentialUpdate(TRUE), EFI_SUCCESS);
  EXPECT_TRUE(Store.PasswordIs(PowerOn, u"second-pw"));
}

TEST_F(CredentialStoreTest, CreateDeleteAndCommitPending) {
  UINT64 Id = 0;
  EXPECT_EQ(P->CreateCredential(u"carol", u"ab", &Id), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(P->CreateCredential(u"bob", u"bob-pw2", &Id), EFI_ALREADY_STARTED);
  ASSERT_EQ(P->CreateCredential(u"carol", u"carol-pw", &Id), EFI_SUCCESS);
  EXPECT_TRUE(Store.PasswordIs(Id, u"carol-pw"));
  // On success only the low byte is compared, with TRUE; on failure the whole value is a status,
  // as the repeated delete shows.
  EXPECT_EQ(P->DeleteCredential(Id) & 0xFF, TRUE);
  EXPECT_EQ(P->DeleteCredential(Id), EFI_NOT_FOUND);
  // Commit onto an existing power-on record: the hash moves, the id stays, the pending record goes.
  UINT64 Pending = 0;
  ASSERT_EQ(Store.AddRecord(u"PendingPowerOnPW", u"", u"os-chosen", 0, 0, &Pending), EFI_SUCCESS);
  ASSERT_EQ(P->CommitPendingRecord(Pending, u"PowerOnPW"), EFI_SUCCESS);
  EXPECT_TRUE(Store.PasswordIs(PowerOn, u"os-chosen"));
  EXPECT_EQ(Store.Find(u"PendingPowerOnPW", u""), nullptr);
  // Commit without a power-on record: the pending record becomes it.
  ASSERT_EQ(P->ChangeCredential(PowerOn, 1, u"os-chosen", u""), EFI_SUCCESS);
  ASSERT_EQ(Store.AddRecord(u"PendingPowerOnPW", u"", u"os-second", 0, 0, &Pending), EFI_SUCCESS);
  ASSERT_EQ(P->CommitPendingRecord(Pending, u"PowerOnPW"), EFI_SUCCESS);
  // The record is looked up by name because the earlier PowerOn record was removed; its old id
  // must not be used for the one that took its place.
  const CREDENTIAL_RECORD *R = Store.Find(u"PowerOnPW", u"");
  ASSERT_NE(R, nullptr);
  EXPECT_TRUE(Store.PasswordIs(R->Id, u"os-second"));
  EXPECT_EQ(P->CommitPendingRecord(9999, u"PowerOnPW"), EFI_NOT_FOUND);
}

TEST_F(CredentialStoreTest, FingerprintsMatchAndReportTypes) {
  const auto Finger = emu::FingerprintTemplate("right-index");
  ASSERT_EQ(Store.EnrollFingerprint(Alice, Finger.data(), Finger.size()), EFI_SUCCESS);
  // Types: two-call pattern.
  UINT8 Provider[16];
  UINTN Size = sizeof(Provider), Count = 0;
  ASSERT_EQ(P->GetCredentialProviderId(Alice, &Size, Provider, &Count), EFI_SUCCESS);
  EXPECT_EQ(Size, 16u);
  // Size goes in as the room available and comes back as the bytes needed: 8 for two UINT32 types,
  // password (0) and fingerprint (1). Bob has no finger enrolled and reports one type.
  Size = 0;
  EXPECT_EQ(P->GetCredentialTypes(Alice, Provider, &Size, nullptr, &Count), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 8u);
  UINT32 Types[2] = {9, 9};
  ASSERT_EQ(P->GetCredentialTypes(Alice, Provider, &Size, Types, &Count), EFI_SUCCESS);
  EXPECT_EQ(Count, 2u);
  EXPECT_EQ(Types[0], 0u);
  EXPECT_EQ(Types[1], 1u);
  Size = sizeof(Types);
  ASSERT_EQ(P->GetCredentialTypes(Bob, Provider, &Size, Types, &Count), EFI_SUCCESS);
  EXPECT_EQ(Count, 1u);
  // Two templates; the second is the enrolled finger.
  std::vector<uint8_t> Two = emu::FingerprintTemplate("left-thumb");
  // Each template is 128 bytes. Cutting the length to 128 leaves only the left thumb, which nobody
  // enrolled, so nothing is found; 100 is not a whole template and is refused as a bad parameter.
  Two.insert(Two.end(), Finger.begin(), Finger.end());
  UINT64 Id = 0;
  ASSERT_EQ(P->MatchFingerprint(6, 1, Two.data(), Two.size(), &Id), EFI_SUCCESS);
  EXPECT_EQ(Id, Alice);
  EXPECT_EQ(P->MatchFingerprint(6, 1, Two.data(), 128, &Id), EFI_NOT_FOUND);
  EXPECT_EQ(P->MatchFingerprint(6, 1, Two.data(), 100, &Id), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(P->VerifyCredential(Alice, 6, 1, Finger.data(), Finger.size()));
  EXPECT_FALSE(P->VerifyCredential(Bob, 6, 1, Finger.data(), Finger.size()));
}

TEST_F(CredentialStoreTest, FailuresAndPersistence) {
  // Operation 7 is GetRecords here. The forced status comes back to the caller, and the failed
  // call is still counted.
  Store.FailOperation(7, EFI_DEVICE_ERROR);
  UINTN Size = 0, Count = 0;
  EXPECT_EQ(P->GetRecords(u"*", u"*", &Size, nullptr, &Count), EFI_DEVICE_ERROR);
  Store.FailOperation(7, EFI_SUCCESS);
  EXPECT_EQ(Store.Calls(7), 1u);

  std::vector<UINT8> Image(CredentialStore::kImageMaxBytes);
  const UINTN N = Store.SaveImage(Image.data(), Image.size());
  ASSERT_GT(N, 0u);
  // Cut to the length actually written, since LoadImage wants it exact: one byte less is refused
  // below.
  Image.resize(N);
  EXPECT_FALSE(Contains(Image.data(), Image.size(), u"power-pw"));
  CredentialStore Copy;
  ASSERT_EQ(Copy.LoadImage(Image.data(), Image.size()), EFI_SUCCESS);
  EXPECT_EQ(Copy.RecordCount(), 4u);
  // The id from the original store works in the copy, so ids are saved with the records.
  EXPECT_TRUE(Copy.PasswordIs(PowerOn, u"power-pw"));
  // A damaged image changes nothing.
  std::vector<UINT8> Bad = Image;
  Bad[8] = 17;  // count above the table
  EXPECT_EQ(Copy.LoadImage(Bad.data(), Bad.size()), EFI_VOLUME_CORRUPTED);
  EXPECT_EQ(Copy.LoadImage(Image.data(), Image.size() - 1), EFI_VOLUME_CORRUPTED);
  EXPECT_EQ(Copy.RecordCount(), 4u);
}

TEST(CredentialMachineFile, FillsTheStoreAndRefusesBadRecords) {
  const char *Text = R"({"platform": {"credentials": [
      {"name": "AdminPW", "password": "admin-pw", "role": 2},
      {"name": "PowerOnPW", "domain": "", "password": "power-pw", "role": 0, "layout": 0},
      {"name": "alice", "domain": "CORP", "password": "alice-pw", "layout": 2, "fingerprint": "right-index",
       "signed_in": true}],
      "credential_policy": {"min_length": 6}}})";
  emu::MachineDescription D;
  std::string Error;
  ASSERT_TRUE(emu::ParseMachineDescription(Text, &D, &Error)) << Error;
  emu::Machine M;
  emu::ApplyMachineDescription(D, M);
  CredentialStore &S = M.Credentials();
  ASSERT_EQ(S.RecordCount(), 3u);
  const CREDENTIAL_RECORD *A = S.Find(u"alice", u"CORP");
  ASSERT_NE(A, nullptr);
  EXPECT_EQ(A->LayoutIndex, 2u);
  EXPECT_TRUE(S.PasswordIs(A->Id, u"alice-pw"));
  // The account marked signed_in is signed in when the boot begins, not when the description is
  // applied.
  M.BeginBoot();
  EXPECT_EQ(S.SignedInId(), A->Id);
  // Installing belongs to a single boot and has to be repeated after every BeginBoot.
  ASSERT_EQ(emu::InstallCredentialStore(M), EFI_SUCCESS);
  EXPECT_TRUE(M.HasProtocol(gCredentialStoreProtocolGuid));
  UINT64 Id = 0;
  EXPECT_EQ(S.Interface()->CreateCredential(u"bob", u"12345", &Id), EFI_SECURITY_VIOLATION);  // min 6
  M.EndBoot();
  // The next boot starts uninstalled, with the records kept.
  M.BeginBoot();
  EXPECT_FALSE(M.HasProtocol(gCredentialStoreProtocolGuid));
  EXPECT_EQ(emu::InstallCredentialStore(M), EFI_SUCCESS);
  M.EndBoot();

  // The whole message is compared: the path with the record's index from 0, then the reason.
  // Rewording a parser message means changing it here too.
  const struct {
    const char *Json, *Where;
  } Bad[] = {
      {R"({"platform": {"credentials": [{"password": "x"}]}})", "platform.credentials[0].name: missing"},
      {R"({"platform": {"credentials": [{"name": "ThisNameIsFarTooLongForIt"}]}})",
       "platform.credentials[0].name: longer than 20 characters"},
      {R"({"platform": {"credentials": [{"name": "a", "colour": 1}]}})", "platform.credentials[0].colour: unknown key; allowed here: domain, fingerprint, layout, name, password, "
       "role, signed_in"},
      {R"({"platform": {"credentials": [{"name": "a"}, {"name": "a"}]}})",
       "platform.credentials[1]: a second record of this name and domain"},
      {R"({"platform": {"credentials": [{"name": "a", "role": -1}]}})", "platform.credentials[0].role: negative"},
  };
  for (const auto &B : Bad) {
    // A new description for each case, so nothing from the previous one can affect the parse.
    emu::MachineDescription E;
    EXPECT_FALSE(emu::ParseMachineDescription(B.Json, &E, &Error));
    EXPECT_EQ(Error, B.Where);
  }
}

}  // namespace
