// The credential store of the emulated platform.
#include "emulator/credentials.h"

#include "emulator/machine_keys.h"

namespace emu {

namespace {

// Turns the credential settings of the machine file into records of the machine's store.
// ParseCredentials checks the JSON through the helpers below, which throw BadCredentials at the
// first bad value; it catches that and hands back the path and reason. ApplyCredentials then loads
// the parsed description into the store that Machine::Credentials creates on first use.
// InstallCredentialStore publishes that same store, and needs a booted machine.
struct BadCredentials {
  std::string Where;
  std::string What;
};
[[noreturn]] void Fail(const std::string &Where, const std::string &What) { throw BadCredentials{Where, What}; }

// Also proves that V is an object, so callers can look up members right after it. An unknown key
// is reported under its full path, except for the comment members that IsCommentMember lets
// through.
void CheckKeys(const nlohmann::json &V, const std::string &Where, std::initializer_list<const char *> Known) {
  if (!V.is_object()) Fail(Where, std::string("expected an object, got ") + V.type_name());
  for (auto It = V.begin(); It != V.end(); ++It) {
    bool Ok = false;
    for (const char *K : Known) Ok = Ok || It.key() == K;
    if (!Ok && !IsCommentMember(It.key(), It.value())) Fail(Where + "." + It.key(), UnknownKeyReason(Known));
  }
}

// The type is tested before get, because a mismatch there would throw a json exception, which
// ParseCredentials does not catch.
std::string ReadString(const nlohmann::json &V, const std::string &Where) {
  if (!V.is_string()) Fail(Where, std::string("expected a string, got ") + V.type_name());
  return V.get<std::string>();
}

uint32_t ReadU32(const nlohmann::json &V, const std::string &Where) {
  if (!V.is_number_integer()) Fail(Where, std::string("expected an integer, got ") + V.type_name());
  // Must come before the unsigned read: -1 would convert to 18446744073709551615 and be reported
  // as too large instead of negative.
  if (!V.is_number_unsigned() && V.get<int64_t>() < 0) Fail(Where, "negative");
  const uint64_t U = V.get<uint64_t>();
  if (U > 0xFFFFFFFFull) Fail(Where, "value " + std::to_string(U) + " is above 4294967295");
  return static_cast<uint32_t>(U);
}

// MaxChars counts UTF-16 units after widening, not bytes of the JSON string. An embedded NUL is
// refused because ApplyCredentials passes the text on as c_str(), where it would end the string
// early.
std::u16string ReadText(const nlohmann::json &V, const std::string &Where, size_t MaxChars) {
  const std::u16string T = Widen(ReadString(V, Where));
  if (T.size() > MaxChars) Fail(Where, "longer than " + std::to_string(MaxChars) + " characters");
  if (T.find(u'\0') != std::u16string::npos) Fail(Where, "contains a NUL character");
  return T;
}

}  // namespace

// "ab" gives 0x61, 0x62 and then zeros. A longer name is cut at the template size without an
// error, so ParseCredentials checks the length first.
std::vector<uint8_t> FingerprintTemplate(const std::string &Finger) {
  std::vector<uint8_t> T(kFingerprintTemplateBytes, 0);
  for (size_t i = 0; i < Finger.size() && i < T.size(); ++i) T[i] = static_cast<uint8_t>(Finger[i]);
  return T;
}

// The keys of "platform" read here (emulator/machine_keys.h).
const MachineKeys kCredentialPlatformKeys("platform", {
    {"credentials", R"("credentials": [{"name": "PowerOnPW", "domain": "", "password": "...", "role": 0, "layout": 0}])"},
    {"credential_policy", R"("credential_policy": {"min_length": 6})"},
});

// Everything is gathered in a local description and moved to Out at the end, so a failure leaves
// Out untouched. A Platform that is not an object succeeds and also leaves Out as it was.
bool ParseCredentials(const nlohmann::json &Platform, CredentialsDescription *Out, std::string *Where,
                      std::string *What) {
  if (!Platform.is_object()) return true;
  CredentialsDescription D;
  try {
    if (Platform.contains("credentials")) {
      const nlohmann::json &A = Platform["credentials"];
      const std::string P = "platform.credentials";
      if (!A.is_array()) Fail(P, std::string("expected an array, got ") + A.type_name());
      if (A.size() > CredentialStore::kMaxRecords)
        Fail(P, "more than " + std::to_string(CredentialStore::kMaxRecords) + " records");
      // Set even for an empty array, which tells "no records" apart from an absent key. A policy
      // given alone leaves it false.
      D.Described = true;
      for (size_t i = 0; i < A.size(); ++i) {
        const std::string At = P + "[" + std::to_string(i) + "]";
        CheckKeys(A[i], At, {"name", "domain", "password", "role", "layout", "fingerprint", "signed_in"});
        CredentialDescription C;
        // Presence is tested first because operator[] on a const json object must not be given a
        // missing key.
        if (!A[i].contains("name")) Fail(At + ".name", "missing");
        // One less than the field size leaves room for the terminator.
        C.Name = ReadText(A[i]["name"], At + ".name", kCredentialNameChars - 1);
        if (C.Name.empty()) Fail(At + ".name", "empty");
        if (A[i].contains("domain")) C.Domain = ReadText(A[i]["domain"], At + ".domain", kCredentialDomainChars - 1);
        if (A[i].contains("password")) {
          // Presence is kept apart from content: "password": "" is an empty password, not a
          // missing one.
          C.HasPassword = true;
          C.Password = ReadText(A[i]["password"], At + ".password", 128);
        }
        if (A[i].contains("role")) C.Role = ReadU32(A[i]["role"], At + ".role");
        if (A[i].contains("layout")) C.Layout = ReadU32(A[i]["layout"], At + ".layout");
        if (A[i].contains("fingerprint")) {
          const std::string F = ReadString(A[i]["fingerprint"], At + ".fingerprint");
          // size() counts the bytes of the UTF-8 string, so a non-ASCII character uses up more
          // than one of the 128.
          if (F.empty() || F.size() > kFingerprintTemplateBytes)
            Fail(At + ".fingerprint", "expected 1 to 128 characters");
          C.Fingerprint = FingerprintTemplate(F);
        }
        if (A[i].contains("signed_in")) {
          if (!A[i]["signed_in"].is_boolean()) Fail(At + ".signed_in", "expected true or false");
          C.SignedIn = A[i]["signed_in"].get<bool>();
        }
        // Only the pair must be unique: the same name may appear again under another domain. The
        // comparison is exact, including case.
        for (const CredentialDescription &Earlier : D.Records)
          if (Earlier.Name == C.Name && Earlier.Domain == C.Domain) Fail(At, "a second record of this name and domain");
        D.Records.push_back(std::move(C));
      }
      size_t SignedIn = 0;
      for (const CredentialDescription &C : D.Records) SignedIn += C.SignedIn ? 1 : 0;
      if (SignedIn > 1) Fail(P, "more than one record signed in");
    }
    if (Platform.contains("credential_policy")) {
      const std::string P = "platform.credential_policy";
      CheckKeys(Platform["credential_policy"], P, {"min_length"});
      if (Platform["credential_policy"].contains("min_length")) {
        const uint32_t N = ReadU32(Platform["credential_policy"]["min_length"], P + ".min_length");
        if (N > 128) Fail(P + ".min_length", "value " + std::to_string(N) + " is above 128");
        D.MinimumLength = N;
      }
    }
  } catch (const BadCredentials &B) {
    if (Where != nullptr) *Where = B.Where;
    if (What != nullptr) *What = B.What;
    return false;
  }
  *Out = std::move(D);
  return true;
}

CredentialStore &Machine::Credentials() {
  if (!Credentials_) {
    Credentials_ = std::make_shared<CredentialStore>();
    RegisterProtocolName(gCredentialStoreProtocolGuid, "CREDENTIAL_STORE_PROTOCOL");
  }
  return *Credentials_;
}

// Id links the steps for one record: AddRecord sets it, and the fingerprint and sign-in calls use
// it.
void ApplyCredentials(const CredentialsDescription &D, Machine &M) {
  CredentialStore &S = M.Credentials();
  S.Reset();
  S.SetMinimumLength(D.MinimumLength);
  for (const CredentialDescription &C : D.Records) {
    UINT64 Id = 0;
    const EFI_STATUS St = S.AddRecord(C.Name.c_str(), C.Domain.c_str(), C.HasPassword ? C.Password.c_str() : nullptr,
                                      C.Role, C.Layout, &Id);
    if (EFI_ERROR(St)) continue;  // the parser already refused what the store would
    if (!C.Fingerprint.empty()) S.EnrollFingerprint(Id, C.Fingerprint.data(), C.Fingerprint.size());
    if (C.SignedIn) S.SignInAtBoot(Id);
    if (C.HasPassword && !C.Password.empty()) {
      const uint8_t *B = reinterpret_cast<const uint8_t *>(C.Password.data());
      // The watched bytes are the UTF-16 text without its terminator: "abc" gives 6 bytes. An
      // empty password has no bytes to look for and is skipped above.
      M.WatchSecret(std::vector<uint8_t>(B, B + C.Password.size() * sizeof(char16_t)));
    }
  }
}

EFI_STATUS InstallCredentialStore(Machine &M) {
  if (!M.Booted()) return EFI_NOT_READY;
  return M.Credentials().Install(M.BootServices());
}

}  // namespace emu
