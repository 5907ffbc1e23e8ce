// Gatekeeper on the emulator, driven by machine descriptions: the policy and skip/wake checks per
// operation, the record kinds, the administrator prompt, the OS-requested confirmation, the F7
// change and the power-on sign-in. Every scenario that types a password ends with the residue
// check of freed pool.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "auth/gatekeeper_state.h"
#include "emulator/auth_platform.h"
#include "emulator/boot_moments.h"
#include "emulator/boot_records.h"
#include "emulator/credentials.h"
#include "emulator/machine_file.h"
#include "fakes/credential_store.h"
#include "interfaces/auth_components.h"
#include "interfaces/post_authentication.h"
#include "platform/guids.h"
#include "platform/services.h"

extern "C" EFI_STATUS EFIAPI GatekeeperEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

namespace {

using nlohmann::json;

// A machine with Gatekeeper's components, the given credentials and answers.
json Machine(std::vector<json> Credentials, std::vector<json> Answers = {}, json Extra = json::object()) {
  json Platform = {{"post_dialog", true},
                   {"keyboard_layouts", {{"layouts", {"English (US)", "Deutsch"}}, {"current", 1}}},
                   {"audio_alert", true},
                   {"credentials", json(Credentials)}};
  for (auto It = Extra.begin(); It != Extra.end(); ++It) Platform[It.key()] = It.value();
  json Doc = json::object();
  Doc["platform"] = Platform;
  Doc["answers"] = json(Answers);
  return Doc;
}

json Admin(const char *Password = "admin-pw") { return {{"name", "AdminPW"}, {"password", Password}, {"role", 2}}; }
json PowerOn(const char *Password = "power-pw") { return {{"name", "PowerOnPW"}, {"password", Password}}; }
json Text(const char *T) { return {{"text", T}}; }
json Key(const char *K) { return {{"key", K}}; }

struct Outcome {
  std::string Result;  // the recorded service call: status name, "true"/"false", "Halted"
  std::vector<emu::ScreenRecord> Screens;
  bool Halted = false;
  size_t Residue = 0;
  size_t AnswersLeft = 0;
  emu::AuthPlatformCounters Counters;
  std::vector<std::string> Calls;  // every service call of the boot, in order
  uint64_t ClockUs = 0;            // the virtual clock when the operation returned
};

class GatekeeperTest : public ::testing::Test {
 protected:
  // One boot: Gatekeeper starts, the store is installed, then the moment runs. Variables of the
  // machine file are applied too.
  Outcome Run(const json &Doc, const std::string &Moment) {
    emu::MachineDescription D;
    std::string Error;
    EXPECT_TRUE(emu::ParseMachineDescription(Doc.dump(), &D, &Error)) << Error;
    emu::ApplyMachineDescription(D, M);
    return Boot(Moment);
  }
  Outcome Boot(const std::string &Moment) {
    ResetGatekeeperState();
    M.BeginBoot();
    EXPECT_EQ(M.StartDriver("Gatekeeper", GatekeeperEntry), EFI_SUCCESS);
    EXPECT_EQ(emu::InstallCredentialStore(M), EFI_SUCCESS);
    M.RunGuarded([&] { emu::RunAuthenticationMoment(M, Moment); });
    Outcome O;
    const auto &Calls = M.Records().ServiceCalls;
    for (const emu::ServiceCallRecord &C : Calls) O.Calls.push_back(C.Operation);
    if (!Calls.empty()) {
      const emu::ServiceCallRecord &C = Calls.back();
      O.Result = C.Kind == emu::ServiceCallRecord::StatusValue ? emu::StatusToString(C.Status)
                 : C.Kind == emu::ServiceCallRecord::Boolean   ? (C.Value ? "true" : "false")
                                                               : C.OutcomeText;
    }
    O.Screens = M.Records().Screens;
    O.Halted = M.Halted();
    O.Counters = emu::AuthCounters();
    O.AnswersLeft = M.Answers().Left();
    O.ClockUs = M.NowMicroseconds();
    emu::BootRecord R = M.EndBoot();
    O.Residue = M.SecretsSeenInFreedPool();
    if (!R.EndedByHalt) EXPECT_EQ(R.LeakedPoolBlocks, 0u);
    EXPECT_TRUE(M.Faults().empty());
    return O;
  }
  static std::vector<std::string> Titles(const Outcome &O) {
    std::vector<std::string> T;
    for (const auto &S : O.Screens) T.push_back(S.Title);
    return T;
  }
  emu::Machine M;
};

// ---- Policy: skip and wake checks per operation ------------------------------------------------

struct PolicyCase {
  const char *Moment;
  bool Skip;
  int WakeUpType;  // -1: no SMBIOS record
  const char *Result;
  size_t Screens;
};

class GatekeeperPolicy : public GatekeeperTest, public ::testing::WithParamInterface<PolicyCase> {};

TEST_P(GatekeeperPolicy, SkipAndWakeDecideWhetherAScreenAppears) {
  const PolicyCase &C = GetParam();
  json Extra = {{"auth_skip", C.Skip}};
  if (C.WakeUpType >= 0) Extra["smbios"] = {{"wake_up_type", C.WakeUpType}};
  std::vector<json> Credentials = {Admin(), PowerOn(), {{"name", "PendingPowerOnPW"}, {"password", "os-chosen"}}};
  // The answers are wrong passwords, then Escape: any screen that appears is visible in the
  // outcome, and none of them can succeed.
  Outcome O = Run(Machine(Credentials, {Text("wrong-1"), Key("Escape")}, Extra), C.Moment);
  EXPECT_EQ(O.Result, C.Result);
  EXPECT_EQ(O.Screens.size(), C.Screens) << C.Moment;
  EXPECT_EQ(O.Residue, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    PerOperation, GatekeeperPolicy,
    ::testing::Values(
        // The skip query answers TRUE: no screen for 0, 1, 2, 5, 6; 3 commits without asking.
        PolicyCase{"authenticate_admin", true, -1, "Success", 0},
        PolicyCase{"authenticate_admin_cancelable", true, -1, "Success", 0},
        PolicyCase{"authenticate_user", true, -1, "Success", 0},
        PolicyCase{"authenticate_admin_verify_only", true, -1, "Success", 0},
        PolicyCase{"authenticate_admin_return_password", true, -1, "Success", 0},
        PolicyCase{"process_pending_power_on_password", true, -1, "Success", 0},
        // A LAN wake: 2 and 3 return at once; the administrator prompt is not affected.
        PolicyCase{"authenticate_user", false, 5, "Success", 0},
        PolicyCase{"process_pending_power_on_password", false, 5, "Success", 0},
        PolicyCase{"process_pending_power_on_password", true, 5, "Success", 0},
        PolicyCase{"authenticate_admin_cancelable", false, 5, "Aborted", 2},
        // A power-switch wake (6) does not skip anything: the list, then the prompt.
        PolicyCase{"authenticate_user", false, 6, "Not Ready", 3},
        // No skip: the cancelable prompt takes one wrong password, then Escape.
        PolicyCase{"authenticate_admin_cancelable", false, -1, "Aborted", 2}),
    [](const ::testing::TestParamInfo<PolicyCase> &I) {
      return std::string(I.param.Moment) + (I.param.Skip ? "_skip" : "") +
             (I.param.WakeUpType >= 0 ? "_wake" + std::to_string(I.param.WakeUpType) : "");
    });

TEST_F(GatekeeperTest, WakeCheckComesBeforeTheSkipForThePendingPassword) {
  std::vector<json> Credentials = {PowerOn(), {{"name", "PendingPowerOnPW"}, {"password", "os-chosen"}}};
  Outcome O = Run(Machine(Credentials, {}, {{"auth_skip", true}, {"smbios", {{"wake_up_type", 5}}}}),
                  "process_pending_power_on_password");
  EXPECT_EQ(O.Result, "Success");
  // Left for a later boot: the woken machine did not commit it.
  EXPECT_NE(M.Credentials().Find(u"PendingPowerOnPW", u""), nullptr);
  // Without the wake the skip commits it.
  Outcome Next = Run(Machine(Credentials, {}, {{"auth_skip", true}}), "process_pending_power_on_password");
  EXPECT_EQ(Next.Result, "Success");
  EXPECT_EQ(M.Credentials().Find(u"PendingPowerOnPW", u""), nullptr);
  EXPECT_TRUE(M.Credentials().PasswordIs(M.Credentials().Find(u"PowerOnPW", u"")->Id, u"os-chosen"));
}

// ---- The administrator prompt ------------------------------------------------------------------

TEST_F(GatekeeperTest, AdministratorPromptVerifiesWithTheRightCheck) {
  Outcome O = Run(Machine({Admin(), PowerOn()}, {Text("admin-pw")}), "authenticate_admin");
  EXPECT_EQ(O.Result, "Success");
  ASSERT_EQ(O.Screens.size(), 1u);
  const emu::ScreenRecord &S = O.Screens[0];
  EXPECT_EQ(S.Component, "post_dialog");
  EXPECT_EQ(S.Slot, 12u);  // hot keys and the layout menu
  EXPECT_EQ(S.Title, "BIOS Administrator Password");
  EXPECT_EQ(S.Lines, (std::vector<std::string>{"Enter Password"}));
  EXPECT_EQ(S.Extra["hot_keys"].dump(), "[\"F1\"]");
  EXPECT_EQ(S.Extra["max_length"], 32);
  EXPECT_EQ(S.Extra["layout_menu"]["preselected"], 1);
  EXPECT_EQ(S.Extra["layout_menu"]["title"], "Keyboard Layout");
  EXPECT_EQ(M.Credentials().Calls(4), 1u);  // AuthenticateCredential
  EXPECT_EQ(M.Credentials().Calls(3), 0u);
  EXPECT_EQ(O.Counters.SuccessSounds, 0u);  // ZQ_AudioAlert absent: no sounds
  EXPECT_EQ(O.Residue, 0u);

  Outcome V = Run(Machine({Admin()}, {Text("admin-pw")}), "authenticate_admin_verify_only");
  EXPECT_EQ(V.Result, "Success");
  EXPECT_EQ(M.Credentials().Calls(3), 1u);  // VerifyCredential
}

TEST_F(GatekeeperTest, ThreeWrongPasswordsLockTheMachine) {
  json Doc = Machine({Admin()}, {Text("nope-1"), Key("Escape"), Text("nope-2"), Text("nope-3"), Text("admin-pw")},
                     {{"platform_services_lock", true}});
  Doc["variables"] = json::array({{{"name", "ZQ_AudioAlert"}, {"guid", "vendor"}, {"data", "0101"}}});
  Outcome O = Run(Doc, "authenticate_admin");
  EXPECT_TRUE(O.Halted);
  EXPECT_EQ(O.Result, "Halted");
  // Escape shows the dialog again without using an attempt; after the first failure line 0 asks
  // again; the lock screen ends it.
  ASSERT_EQ(O.Screens.size(), 5u);
  EXPECT_EQ(O.Screens[1].Lines[0], "Enter Password Again");
  EXPECT_EQ(O.Screens[3].Lines[0], "Enter Password Again");
  EXPECT_EQ(O.Screens[4].Title, "Authentication Failed");
  EXPECT_EQ(O.Screens[4].Lines,
            (std::vector<std::string>{"System Locked", "Press the power button to restart the system"}));
  EXPECT_EQ(O.Counters.FailureSounds, 3u);
  EXPECT_EQ(O.Counters.LockCalls, 1u);
  EXPECT_EQ(O.AnswersLeft, 1u);  // the right password was never asked for
  EXPECT_EQ(O.Residue, 0u);
}

TEST_F(GatekeeperTest, CancelableAndOtherFlagsOfTheAdministratorPath) {
  // Three wrong: a security violation, no lock.
  Outcome O = Run(Machine({Admin()}, {Text("a-wrong"), Text("b-wrong"), Text("c-wrong")}),
                  "authenticate_admin_cancelable");
  EXPECT_EQ(O.Result, "Security Violation");
  EXPECT_FALSE(O.Halted);
  EXPECT_EQ(O.Residue, 0u);
  // No administrator password: nothing to ask.
  Outcome None = Run(Machine({PowerOn()}, {}), "authenticate_admin");
  EXPECT_EQ(None.Result, "Success");
  EXPECT_TRUE(None.Screens.empty());
  // Signed in with administrator rights: no prompt.
  json SignedIn = Admin();
  SignedIn["signed_in"] = true;
  Outcome Role2 = Run(Machine({SignedIn}, {}), "authenticate_admin");
  EXPECT_EQ(Role2.Result, "Success");
  EXPECT_TRUE(Role2.Screens.empty());
  // Signed in without: signed out first, then asked.
  Outcome Role1 = Run(Machine({Admin(), {{"name", "bob"}, {"password", "bob-pw1"}, {"role", 1}, {"signed_in", true}}},
                              {Text("admin-pw")}),
                      "authenticate_admin");
  EXPECT_EQ(Role1.Result, "Success");
  EXPECT_EQ(M.Credentials().Calls(5), 1u);  // SignOut
  EXPECT_EQ(Role1.Screens.size(), 1u);
}

TEST_F(GatekeeperTest, ReturnPasswordReportsTheFullLength) {
  json Doc = Machine({Admin("a-longer-admin-password")}, {Text("a-longer-admin-password")});
  emu::MachineDescription D;
  std::string Error;
  ASSERT_TRUE(emu::ParseMachineDescription(Doc.dump(), &D, &Error)) << Error;
  emu::ApplyMachineDescription(D, M);
  ResetGatekeeperState();
  M.BeginBoot();
  ASSERT_EQ(M.StartDriver("Gatekeeper", GatekeeperEntry), EFI_SUCCESS);
  ASSERT_EQ(emu::InstallCredentialStore(M), EFI_SUCCESS);
  POST_AUTHENTICATION_PROTOCOL *P = nullptr;
  ASSERT_EQ(M.BootServices()->LocateProtocol(&gPostAuthenticationProtocolGuid, nullptr, reinterpret_cast<VOID **>(&P)),
            EFI_SUCCESS);
  UINT8 Buffer[10];
  for (UINT8 &B : Buffer) B = 0xEE;
  UINT16 Size = 8;
  EXPECT_EQ(P->AuthenticateAdminReturnPassword(Buffer, &Size), EFI_SUCCESS);
  EXPECT_EQ(Size, 23u * 2);  // the full length in bytes
  EXPECT_EQ(std::u16string(reinterpret_cast<char16_t *>(Buffer), 4), u"a-lo");
  EXPECT_EQ(Buffer[8], 0xEE);  // nothing beyond the caller's size
  M.EndBoot();
}

// The companion application as the platform's firmware volume holds it: an image found by its
// path, which notes the load options it was started with.
std::vector<uint8_t> gCompanionOptions;
unsigned gCompanionStarts = 0;
EFI_STATUS EFIAPI CompanionEntry(EFI_HANDLE Image, EFI_SYSTEM_TABLE *System) {
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  ++gCompanionStarts;
  if (System->BootServices->HandleProtocol(Image, const_cast<EFI_GUID *>(&gEfiLoadedImageProtocolGuid),
                                           reinterpret_cast<VOID **>(&Loaded)) == EFI_SUCCESS) {
    const uint8_t *O = static_cast<const uint8_t *>(Loaded->LoadOptions);
    gCompanionOptions.assign(O, O + Loaded->LoadOptionsSize);
  }
  return EFI_SUCCESS;
}

TEST_F(GatekeeperTest, F1StartsTheCompanionApplicationFromTheDriversVolume) {
  json Doc = Machine({Admin()}, {Key("F1"), Text("admin-pw")});
  emu::MachineDescription D;
  std::string Error;
  ASSERT_TRUE(emu::ParseMachineDescription(Doc.dump(), &D, &Error)) << Error;
  emu::ApplyMachineDescription(D, M);
  ResetGatekeeperState();
  M.BeginBoot();
  // The application's path: Gatekeeper's own volume, then the application's file node.
  EFI_DEVICE_PATH_PROTOCOL *Volume = nullptr;
  ASSERT_EQ(M.BootServices()->HandleProtocol(M.FirmwareVolumeHandle(), const_cast<EFI_GUID *>(&gEfiDevicePathProtocolGuid),
                                             reinterpret_cast<VOID **>(&Volume)),
            EFI_SUCCESS);
  const uint8_t *V = reinterpret_cast<const uint8_t *>(Volume);
  size_t VolumeBytes = 0;
  while (!(V[VolumeBytes] == 0x7F && V[VolumeBytes + 1] == 0xFF)) VolumeBytes += V[VolumeBytes + 2] | (V[VolumeBytes + 3] << 8);
  emu::HostImage App;
  App.Name = "CompanionApp";
  App.Entry = CompanionEntry;
  App.DevicePath.assign(V, V + VolumeBytes);
  const uint8_t Node[4] = {0x04, 0x06, 0x14, 0x00};
  App.DevicePath.insert(App.DevicePath.end(), Node, Node + 4);
  const uint8_t *G = reinterpret_cast<const uint8_t *>(&gF1CompanionAppFileGuid);
  App.DevicePath.insert(App.DevicePath.end(), G, G + 16);
  const uint8_t End[4] = {0x7F, 0xFF, 0x04, 0x00};
  App.DevicePath.insert(App.DevicePath.end(), End, End + 4);
  M.RegisterImage(App);
  ASSERT_EQ(M.StartDriver("Gatekeeper", GatekeeperEntry), EFI_SUCCESS);
  ASSERT_EQ(emu::InstallCredentialStore(M), EFI_SUCCESS);
  gCompanionStarts = 0;
  gCompanionOptions.clear();
  M.RunGuarded([&] { emu::RunAuthenticationMoment(M, "authenticate_admin"); });
  EXPECT_EQ(gCompanionStarts, 1u);
  EXPECT_EQ(gCompanionOptions, (std::vector<uint8_t>{0x31}));  // "1"
  // The prompt comes back after the application, with all its attempts; the right password then
  // signs in.
  const auto &Screens = M.Records().Screens;
  ASSERT_EQ(Screens.size(), 2u);
  EXPECT_EQ(Screens[1].Lines, (std::vector<std::string>{"Enter Password"}));
  ASSERT_FALSE(M.Records().ServiceCalls.empty());
  EXPECT_EQ(emu::StatusToString(M.Records().ServiceCalls.back().Status), "Success");
  M.EndBoot();
  EXPECT_EQ(M.SecretsSeenInFreedPool(), 0u);
}

// ---- Record kinds ------------------------------------------------------------------------------

struct KindCase {
  const char *Name, *Domain;
  const char *Item;  // the record's entry in the sign-in list
  const char *Title;
  unsigned Slot;
  unsigned MaxLength;
  std::vector<std::string> Lines;
};

class GatekeeperRecordKinds : public GatekeeperTest, public ::testing::WithParamInterface<KindCase> {};

TEST_P(GatekeeperRecordKinds, EachKindHasItsPrompt) {
  const KindCase &C = GetParam();
  json Record = {{"name", C.Name}, {"domain", C.Domain}, {"password", "the-password"}, {"layout", 3}};
  // A second account puts the sign-in list up; the answer picks the record under test.
  json Other = {{"name", "zed"}, {"password", "zed-pw1"}};
  json Extra = json::object();
  if (std::string(C.Domain) != "") Extra["sign_in_options"] = {{"domain_accounts", true}};
  Outcome O = Run(Machine({Record, Other}, {{{"select", 0}}, Text("the-password")}, Extra), "authenticate_user");
  EXPECT_EQ(O.Result, "Success");
  ASSERT_EQ(O.Screens.size(), 2u);
  EXPECT_EQ(O.Screens[0].Items[0], C.Item);
  const emu::ScreenRecord &S = O.Screens[1];
  EXPECT_EQ(S.Title, C.Title);
  EXPECT_EQ(S.Slot, C.Slot);
  EXPECT_EQ(S.Extra["max_length"], C.MaxLength);
  EXPECT_EQ(S.Lines, C.Lines);
  EXPECT_EQ(O.Residue, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    ByNameAndDomain, GatekeeperRecordKinds,
    ::testing::Values(
        KindCase{"PowerOnPW", "", "POST Power-On Password", "POST Power-On Password", 12, 32,
                 {"Enter Password", "", "Press F7 to change Power on Password"}},
        // "AdminPW" with a domain is a user account; a user account without a domain keeps the
        // backslash in its title.
        KindCase{"AdminPW", "CORP", "CORP\\AdminPW", "CORP\\AdminPW", 12, 128, {"Enter Password"}},
        KindCase{"alice", "", "alice", "\\alice", 12, 128, {"Enter Password"}}),
    [](const ::testing::TestParamInfo<KindCase> &I) { return std::string("kind") + std::to_string(I.index); });

TEST_F(GatekeeperTest, UserPromptSetsTheAccountLayoutAndChecksItsClass) {
  Outcome O = Run(Machine({{{"name", "alice"}, {"password", "alice-pw"}, {"layout", 3}}}, {Text("alice-pw")}),
                  "authenticate_user");
  EXPECT_EQ(O.Result, "Success");
  EXPECT_EQ(O.Counters.UserLayoutCalls, (std::vector<uint32_t>{3}));
  EXPECT_EQ(O.Counters.DefaultLayoutCalls, 1u);  // once more when the prompt ends
}

TEST_F(GatekeeperTest, FailingFirstKeyboardCallCountsAsFailure) {
  json Extra = {{"keyboard_layouts", {{"layouts", {"English (US)"}}, {"first_call_status", "Device Error"}}}};
  Outcome O = Run(Machine({Admin()}, {Text("admin-pw")}, Extra), "authenticate_admin_cancelable");
  EXPECT_EQ(O.Result, "Security Violation");
  EXPECT_TRUE(O.Screens.empty());
}

// ---- Strings and languages ---------------------------------------------------------------------

TEST_F(GatekeeperTest, CallerVerifiedPromptInAnotherLanguageHasNoTitleButAnEnglishLine) {
  json Doc = Machine({Admin()}, {Text("admin-pw")});
  Doc["variables"] = json::array({{{"name", "PlatformLang"}, {"data", "64652d444500"}}});  // "de-DE"
  Outcome O = Run(Doc, "authenticate_with_verifier");
  EXPECT_EQ(O.Result, "Success");
  ASSERT_EQ(O.Screens.size(), 1u);
  EXPECT_EQ(O.Screens[0].Title, "");
  EXPECT_EQ(O.Screens[0].Lines, (std::vector<std::string>{"Enter BIOS Admin Password"}));
  EXPECT_EQ(O.Screens[0].Slot, 8u);
  EXPECT_EQ(O.Residue, 0u);
  // A wrong password: line 0 comes from the German package.
  Doc["answers"] = json::array({Text("wrong-pw"), Key("Escape")});
  Outcome W = Run(Doc, "authenticate_with_verifier");
  EXPECT_EQ(W.Result, "Aborted");
  ASSERT_EQ(W.Screens.size(), 2u);
  EXPECT_EQ(W.Screens[1].Lines[0], "Kennwort erneut eingeben");
}

struct LanguageCase {
  const char *Tag;           // PlatformLang
  const char *Title;         // ID 7 of the sign-in list
  const char *Item;          // ID 21
  const char *ChangeHint;    // ID 37 of the power-on prompt: English but in ru-RU
};

class GatekeeperLanguages : public GatekeeperTest, public ::testing::WithParamInterface<LanguageCase> {};

TEST_P(GatekeeperLanguages, SignInScreensInThePlatformLanguage) {
  const LanguageCase &C = GetParam();
  json Doc = Machine({Admin(), PowerOn()}, {{{"select", 1}}, Text("power-pw")});
  std::string Hex;
  for (const char *P = C.Tag; *P != 0; ++P) {
    char B[3];
    snprintf(B, sizeof(B), "%02x", static_cast<unsigned char>(*P));
    Hex += B;
  }
  Doc["variables"] = json::array({{{"name", "PlatformLang"}, {"data", Hex + "00"}}});
  Outcome O = Run(Doc, "authenticate_user");
  EXPECT_EQ(O.Result, "Success");
  ASSERT_EQ(O.Screens.size(), 2u);
  EXPECT_EQ(O.Screens[0].Title, C.Title);
  EXPECT_EQ(O.Screens[0].Items.at(0), C.Item);
  EXPECT_EQ(O.Screens[1].Lines.at(2), C.ChangeHint);
}

INSTANTIATE_TEST_SUITE_P(
    ByTag, GatekeeperLanguages,
    ::testing::Values(LanguageCase{"es-ES", "Autenticación de encendido", "Administrador del BIOS",
                                   "Press F7 to change Power on Password"},
                      LanguageCase{"ja-JA", "電源投入時認証", "BIOS 管理者", "Press F7 to change Power on Password"},
                      LanguageCase{"zh-TW", "開機驗證", "BIOS 管理員", "Press F7 to change Power on Password"},
                      LanguageCase{"ru-RU", "Проверка подлинности при включении", "Администратор BIOS",
                                   "Нажмите F7, чтобы изменить пароль включения"}),
    [](const ::testing::TestParamInfo<LanguageCase> &I) {
      std::string N = I.param.Tag;
      N.erase(N.find('-'), 1);
      return N;
    });

TEST_F(GatekeeperTest, SuppressedLayoutSelectorUsesTheDialogWithoutMenu) {
  std::string Flags(40, '0');
  Flags[19 * 2 + 1] = '1';  // byte 19 = 1
  json Doc = Machine({Admin()}, {Text("admin-pw")});
  Doc["variables"] = json::array({{{"name", "FactoryConfigFlags"}, {"guid", "factory"}, {"data", Flags}}});
  // PCD 45 FALSE: the selector stays.
  EXPECT_EQ(Run(Doc, "authenticate_admin").Screens.at(0).Slot, 12u);
  Doc["platform"]["pcd"] = {{"tokens", {{"45", true}}}};
  EXPECT_EQ(Run(Doc, "authenticate_admin").Screens.at(0).Slot, 11u);
}

// ---- IsAdminAuthorized -------------------------------------------------------------------------

TEST_F(GatekeeperTest, IsAdminAuthorizedAnswersByRecordAndRole) {
  EXPECT_EQ(Run(Machine({PowerOn()}), "is_admin_authorized").Result, "true");
  EXPECT_EQ(Run(Machine({Admin()}), "is_admin_authorized").Result, "false");
  json A = Admin();
  A["signed_in"] = true;
  EXPECT_EQ(Run(Machine({A}), "is_admin_authorized").Result, "true");
  EXPECT_EQ(Run(Machine({Admin(), {{"name", "bob"}, {"role", 1}, {"signed_in", true}}}), "is_admin_authorized").Result,
            "false");
}

// ---- OS-requested confirmation -----------------------------------------------------------------

TEST_F(GatekeeperTest, PendingPasswordWithoutAKeyPromptIsDiscarded) {
  std::vector<json> Credentials = {PowerOn(), {{"name", "PendingPowerOnPW"}, {"password", "os-chosen"}}};
  Outcome O = Run(Machine(Credentials, {Key("F1")}), "process_pending_power_on_password");
  // No key prompt on this machine: the request is rejected, never committed silently.
  EXPECT_EQ(O.Result, "Success");
  EXPECT_EQ(M.Credentials().Find(u"PendingPowerOnPW", u""), nullptr);
  EXPECT_TRUE(M.Credentials().PasswordIs(M.Credentials().Find(u"PowerOnPW", u"")->Id, u"power-pw"));
  // Nothing pending: the store's Not Found, nothing shown.
  Outcome None = Run(Machine({PowerOn()}), "process_pending_power_on_password");
  EXPECT_EQ(None.Result, "Not Found");
  EXPECT_TRUE(None.Screens.empty());
}

struct ConfirmationCase {
  const char *Name;
  std::vector<json> Answers;
  bool Committed;
};

class GatekeeperConfirmation : public GatekeeperTest, public ::testing::WithParamInterface<ConfirmationCase> {};

TEST_P(GatekeeperConfirmation, OnlyF1CommitsTheRequest) {
  const ConfirmationCase &C = GetParam();
  std::vector<json> Credentials = {PowerOn(), {{"name", "PendingPowerOnPW"}, {"password", "os-chosen"}}};
  Outcome O = Run(Machine(Credentials, C.Answers, {{"key_prompt", true}, {"prompt_bracket", true}}),
                  "process_pending_power_on_password");
  EXPECT_EQ(O.Result, "Success");
  ASSERT_EQ(O.Screens.size(), 1u);
  const emu::ScreenRecord &S = O.Screens[0];
  EXPECT_EQ(S.Component, "key_prompt");
  EXPECT_EQ(S.Title, "Password Confirmation");
  EXPECT_EQ(S.Lines, (std::vector<std::string>{"An OS user has requested the creation of a Power-On Password.",
                                               "Please press the appropriate key to accept or reject the password.",
                                               "", "", "Press F1 = Accept", "Press F2 = Reject"}));
  // The pending record is gone either way; the power-on password is the requested one only after F1.
  EXPECT_EQ(M.Credentials().Find(u"PendingPowerOnPW", u""), nullptr);
  const CREDENTIAL_RECORD *R = M.Credentials().Find(u"PowerOnPW", u"");
  ASSERT_NE(R, nullptr);
  EXPECT_EQ(M.Credentials().PasswordIs(R->Id, u"os-chosen"), C.Committed);
  EXPECT_EQ(M.Credentials().PasswordIs(R->Id, u"power-pw"), !C.Committed);
  // The screen is bracketed, begin before end.
  const std::vector<std::string> Bracket = {"begin_prompt", "end_prompt", "process_pending_power_on_password"};
  EXPECT_EQ(O.Calls, Bracket);
}

INSTANTIATE_TEST_SUITE_P(
    ByKey, GatekeeperConfirmation,
    ::testing::Values(ConfirmationCase{"F1", {Key("F1")}, true}, ConfirmationCase{"F2", {Key("F2")}, false},
                      // Keys the prompt does not accept are ignored until one it does.
                      ConfirmationCase{"EscapeThenF1", {Key("Escape"), Key("Enter"), Key("F1")}, true},
                      ConfirmationCase{"EnterThenF2", {Key("Enter"), Key("F2")}, false},
                      // Nobody answers: the screen fails, which is a rejection.
                      ConfirmationCase{"NoKey", {}, false}),
    [](const ::testing::TestParamInfo<ConfirmationCase> &I) { return std::string(I.param.Name); });

// ---- The prompt bracket ------------------------------------------------------------------------

struct BracketCase {
  const char *Moment;
  std::vector<json> Answers;
  size_t Begins, Ends;
};

class GatekeeperBracket : public GatekeeperTest, public ::testing::WithParamInterface<BracketCase> {};

TEST_P(GatekeeperBracket, EveryScreenOfAnOperationIsBracketed) {
  const BracketCase &C = GetParam();
  Outcome O = Run(Machine({Admin(), PowerOn()}, C.Answers, {{"prompt_bracket", true}}), C.Moment);
  size_t Begins = 0, Ends = 0, Depth = 0;
  for (const std::string &Call : O.Calls) {
    if (Call == "begin_prompt") ++Begins, ++Depth;
    if (Call == "end_prompt") {
      ++Ends;
      ASSERT_GT(Depth, 0u) << "end_prompt without its begin_prompt";
      --Depth;
    }
  }
  EXPECT_EQ(Begins, C.Begins) << C.Moment;
  EXPECT_EQ(Ends, C.Ends) << C.Moment;
  EXPECT_FALSE(O.Screens.empty());
}

INSTANTIATE_TEST_SUITE_P(
    PerOperation, GatekeeperBracket,
    ::testing::Values(BracketCase{"authenticate_admin", {Text("admin-pw")}, 1, 1},
                      BracketCase{"authenticate_admin_cancelable", {Key("Escape")}, 1, 1},
                      BracketCase{"authenticate_admin_verify_only", {Text("admin-pw")}, 1, 1},
                      BracketCase{"authenticate_admin_return_password", {Text("admin-pw")}, 1, 1},
                      // The sign-in: one bracket around the list and the prompt together.
                      BracketCase{"authenticate_user", {{{"select", 1}}, Key("Escape"), {{"select", 1}}, Text("power-pw")}, 1, 1},
                      // The caller-verified prompt is the caller's screen: no bracket.
                      BracketCase{"authenticate_with_verifier", {Text("admin-pw")}, 0, 0},
                      // The lock screen ends the boot inside the bracket.
                      BracketCase{"authenticate_admin", {Text("bad-pw-1"), Text("bad-pw-2"), Text("bad-pw-3")}, 1, 0}),
    [](const ::testing::TestParamInfo<BracketCase> &I) {
      return std::string(I.param.Moment) + "_" + std::to_string(I.index);
    });

// ---- F7 ----------------------------------------------------------------------------------------

TEST_F(GatekeeperTest, F7ChangesThePowerOnPassword) {
  Outcome O = Run(Machine({PowerOn()}, {Key("F7"), Text("power-pw"), Text("fresh-pw"), Text("fresh-pX"),
                                        Text("fresh-pw"), Text("fresh-pw")}),
                  "authenticate_user");
  EXPECT_EQ(O.Result, "Success");
  const std::vector<std::string> Expected = {"POST Power-On Password",   "Change Power-on Password",
                                             "Change Power-on Password", "Change Power-on Password",
                                             "Change Power-on Password", "Change Power-on Password",
                                             "Change Power-on Password"};
  EXPECT_EQ(Titles(O), Expected);
  EXPECT_EQ(O.Screens[1].Lines, (std::vector<std::string>{"Enter current Power-on Password",
                                                          "Press Enter to continue or Escape to cancel"}));
  EXPECT_EQ(O.Screens[2].Lines[0], "Enter new Power-on Password");
  EXPECT_EQ(O.Screens[3].Lines[0], "Confirm New Power-on Password");
  EXPECT_EQ(O.Screens[4].Lines, (std::vector<std::string>{"New Passwords do not match"}));
  EXPECT_EQ(O.Screens[5].Lines[0], "Enter new Power-on Password");
  const CREDENTIAL_RECORD *R = M.Credentials().Find(u"PowerOnPW", u"");
  ASSERT_NE(R, nullptr);
  EXPECT_TRUE(M.Credentials().PasswordIs(R->Id, u"fresh-pw"));
  EXPECT_EQ(O.Residue, 0u);
  // The next boot asks for the new one.
  M.Answers().Clear();
  json Next = Machine({}, {Text("fresh-pw")});
  Next["platform"].erase("credentials");
  Outcome N = Run(Next, "authenticate_user");
  EXPECT_EQ(N.Result, "Success");
}

TEST_F(GatekeeperTest, F7EdgeCases) {
  // Escape at the new password: signed in, unchanged.
  Outcome E = Run(Machine({PowerOn()}, {Key("F7"), Text("power-pw"), Key("Escape")}), "authenticate_user");
  EXPECT_EQ(E.Result, "Success");
  EXPECT_TRUE(M.Credentials().PasswordIs(M.Credentials().Find(u"PowerOnPW", u"")->Id, u"power-pw"));
  // Two blank entries remove the power-on password.
  Outcome B = Run(Machine({PowerOn()}, {Key("F7"), Text("power-pw"), Key("Enter"), Key("Enter")}), "authenticate_user");
  EXPECT_EQ(B.Result, "Success");
  EXPECT_EQ(M.Credentials().Find(u"PowerOnPW", u""), nullptr);
  // A new password the policy refuses (longer than 32 characters): the message, then the new-password screen again.
  Outcome P = Run(Machine({PowerOn()}, {Key("F7"), Text("power-pw"), Text("a-new-password-too-long-for-the-policy"),
                                         Text("a-new-password-too-long-for-the-policy"), Key("Escape")}),
                  "authenticate_user");
  EXPECT_EQ(P.Result, "Success");
  ASSERT_GE(P.Screens.size(), 6u);
  EXPECT_EQ(P.Screens[4].Lines, (std::vector<std::string>{"Doesn't meet the Password Policy requirements"}));
  EXPECT_EQ(P.Screens[5].Lines[0], "Enter new Power-on Password");
  // Wrong current password three times: three messages, then the lock screen.
  Outcome W = Run(Machine({PowerOn()}, {Key("F7"), Text("bad-1"), Key("F7"), Text("bad-2"), Key("F7"), Text("bad-3")}),
                  "authenticate_user");
  EXPECT_TRUE(W.Halted);
  size_t Incorrect = 0;
  for (const auto &S : W.Screens)
    if (!S.Lines.empty() && S.Lines[0] == "Incorrect existing password") ++Incorrect;
  EXPECT_EQ(Incorrect, 3u);
  EXPECT_EQ(W.Screens.back().Title, "Authentication Failed");
  EXPECT_EQ(W.Residue + E.Residue + B.Residue + P.Residue, 0u);
}

// ---- Power-on sign-in ---------------------------------------------------------------------------

TEST_F(GatekeeperTest, SignInListFollowsThePolicy) {
  // Only the administrator: nobody is asked.
  Outcome Only = Run(Machine({Admin()}), "authenticate_user");
  EXPECT_EQ(Only.Result, "Success");
  EXPECT_TRUE(Only.Screens.empty());
  // Policy absent: a two-entry list.
  Outcome Two = Run(Machine({Admin(), PowerOn()}, {{{"select", 1}}, Text("power-pw")}), "authenticate_user");
  EXPECT_EQ(Two.Result, "Success");
  ASSERT_EQ(Two.Screens.size(), 2u);
  EXPECT_EQ(Two.Screens[0].Title, "Power-On Authentication");
  EXPECT_EQ(Two.Screens[0].Lines, (std::vector<std::string>{"Select a user"}));
  EXPECT_EQ(Two.Screens[0].Items, (std::vector<std::string>{"BIOS Administrator", "POST Power-On Password"}));
  EXPECT_EQ(Two.Screens[0].Extra["picture"], "124x105, 39114 bytes");
  // Policy 0: no list, the power-on prompt with line 38; Escape brings the list with the
  // administrator.
  json Doc = Machine({Admin(), PowerOn()}, {Key("Escape"), {{"select", 0}}, Text("admin-pw")});
  Doc["variables"] = json::array({{{"name", "AdminAtPowerOnAuthPolicy"}, {"guid", "vendor"}, {"data", "00"}}});
  Outcome Zero = Run(Doc, "authenticate_user");
  EXPECT_EQ(Zero.Result, "Success");
  ASSERT_EQ(Zero.Screens.size(), 3u);
  EXPECT_EQ(Zero.Screens[0].Title, "POST Power-On Password");
  EXPECT_EQ(Zero.Screens[0].Lines[2], "Press F7 to change Power on Password or Press Esc to enter Administrator Password");
  EXPECT_EQ(Zero.Screens[1].Items, (std::vector<std::string>{"BIOS Administrator", "POST Power-On Password"}));
  EXPECT_EQ(Zero.Screens[2].Title, "BIOS Administrator Password");
  EXPECT_EQ(Zero.Residue, 0u);
}

TEST_F(GatekeeperTest, SignInWithDomainAccountsAndSignedInAccounts) {
  std::vector<json> Credentials = {PowerOn(), {{"name", "alice"}, {"domain", "CORP"}, {"password", "alice-pw"}}};
  Outcome O = Run(Machine(Credentials, {Text("alice-pw")}, {{"sign_in_options", {{"domain_accounts", true}}}}),
                  "authenticate_user");
  // The power-on record leaves the list: one account remains, asked directly.
  EXPECT_EQ(O.Result, "Success");
  ASSERT_EQ(O.Screens.size(), 1u);
  EXPECT_EQ(O.Screens[0].Title, "CORP\\alice");
  // Without domain accounts alice (with her domain) is not listed: the power-on prompt.
  Outcome P = Run(Machine(Credentials, {Text("power-pw")}), "authenticate_user");
  EXPECT_EQ(P.Screens.at(0).Title, "POST Power-On Password");
  // Signed in already: no screen.
  std::vector<json> S = {PowerOn(), {{"name", "bob"}, {"password", "bob-pw1"}, {"signed_in", true}}};
  Outcome Signed = Run(Machine(S), "authenticate_user");
  EXPECT_EQ(Signed.Result, "Success");
  EXPECT_TRUE(Signed.Screens.empty());
}

// ---- Fingerprint sign-in -------------------------------------------------------------------------

// alice has a password and an enrolled finger, bob only a password; the sensor answers the given
// captures; platform boolean 61 is declared so that the sensor can see it.
json FingerprintMachine(std::vector<json> Captures, std::vector<json> Answers) {
  std::vector<json> Credentials = {
      PowerOn(), {{"name", "alice"}, {"password", "alice-pw"}, {"fingerprint", "right-index"}},
      {{"name", "bob"}, {"password", "bob-pw1"}}};
  json Extra = {{"user_list_dialog", true},
                {"fingerprint_sensor", {{"captures", json(Captures)}}},
                {"pcd", {{"tokens", {{"61", false}}}}}};
  return Machine(Credentials, Answers, Extra);
}

std::vector<const emu::ScreenRecord *> ScreensOf(const Outcome &O, const char *Component) {
  std::vector<const emu::ScreenRecord *> Out;
  for (const auto &S : O.Screens)
    if (S.Component == Component) Out.push_back(&S);
  return Out;
}

TEST_F(GatekeeperTest, SwipeAtTheListSignsTheAccountIn) {
  Outcome O = Run(FingerprintMachine({{{"finger", "right-index"}}}, {}), "authenticate_user");
  EXPECT_EQ(O.Result, "Success");
  // The list drawn by the sensor's first progress code, then redrawn with the verdict; no
  // password prompt.
  ASSERT_EQ(O.Screens.size(), 2u);
  const emu::ScreenRecord &List = O.Screens[0];
  EXPECT_EQ(List.Component, "user_list_dialog");
  EXPECT_EQ(List.Title, "Power-On Authentication");
  EXPECT_EQ(List.Lines, (std::vector<std::string>{"Select a user", "Swipe your finger", "   "}));
  EXPECT_EQ(List.Items, (std::vector<std::string>{"POST Power-On Password", "alice", "bob"}));
  EXPECT_EQ(List.Extra["list_mode"], true);
  EXPECT_EQ(List.Extra["picture"], "124x105, 39114 bytes");
  EXPECT_EQ(O.Screens[1].Lines, (std::vector<std::string>{"Select a user", "", "Your fingerprint was verified."}));
  // The success message stays up for 0.8 s.
  EXPECT_GE(O.ClockUs, 800000u);
  // Platform boolean 61 is TRUE during the capture and FALSE after it.
  EXPECT_EQ(O.Counters.Captures, 1u);
  EXPECT_EQ(O.Counters.CapturesWithPcd61, 1u);
  EXPECT_EQ(M.Pi().Pcd().Tokens.at(61), 0u);
  EXPECT_EQ(O.Counters.SamplesHandedOut, 1u);
  EXPECT_EQ(O.Residue, 0u);  // sample and templates wiped before they were freed
}

TEST_F(GatekeeperTest, ProgressScreensShowTheMessageOfEachCode) {
  // Captures that give nothing usable (status 9) with one progress code each, an unknown finger,
  // then the sensor runs out (it fails): the plain list takes over.
  std::vector<json> Captures = {
      {{"progress", {12}}, {"status", 9}}, {{"progress", {13}}, {"status", 9}}, {{"progress", {11}}, {"status", 9}},
      {{"progress", {90}}, {"status", 9}}, {{"progress", {77}}, {"status", 9}},
      // With the sensor's picture a code of 1 repeats the last message; without it, string 26.
      {{"progress", {1}}, {"status", 9}, {"picture", true}}, {{"progress", {1}}, {"status", 9}},
      {{"progress", {4}}, {"finger", "left-thumb"}}};
  Outcome O = Run(FingerprintMachine(Captures, {}), "authenticate_user");
  EXPECT_EQ(O.Result, "Not Ready");  // nobody answers the plain list in the end
  const std::vector<std::vector<std::string>> Expected = {
      {"Select a user", "", "Swipe your finger slower."},
      {"Select a user", "", "Swipe your finger faster."},
      {"Select a user", "", "Swipe finger from first joint to tip."},
      {"Select a user", "", ""},
      {"Select a user", "", "Fingerprint not recognized.", "Please swipe again."},
      {"Select a user", "", "Fingerprint not recognized.", "Please swipe again."},
      {"Select a user", "", "   "},
      {"Select a user", "", ""},
      // The unknown finger: matched by nobody.
      {"Select a user", "", "Fingerprint not recognized.", "Please swipe again."}};
  std::vector<std::vector<std::string>> Shown;
  std::vector<std::string> Pictures;
  for (const emu::ScreenRecord *S : ScreensOf(O, "user_list_dialog")) {
    Shown.push_back(S->Lines);
    Pictures.push_back(S->Extra["picture"]);
  }
  EXPECT_EQ(Shown, Expected);
  // The sensor's picture replaces the account picture for every later screen.
  ASSERT_EQ(Pictures.size(), 9u);
  EXPECT_EQ(Pictures[4], "124x105, 39114 bytes");
  EXPECT_EQ(Pictures[5], "8x8, 246 bytes");
  EXPECT_EQ(Pictures[8], "8x8, 246 bytes");
  // Then the plain list: the sensor failed.
  const auto Plain = ScreensOf(O, "post_dialog");
  ASSERT_EQ(Plain.size(), 1u);
  EXPECT_EQ(Plain[0]->Slot, 10u);
  EXPECT_TRUE(Plain[0]->Unanswered);
  EXPECT_EQ(O.Screens.back().Component, "post_dialog");
  EXPECT_EQ(O.Counters.CapturesWithPcd61, O.Counters.Captures);
  EXPECT_LT(O.ClockUs, 800000u);  // nothing was verified: no wait
  EXPECT_EQ(O.Residue, 0u);
}

struct ChoiceCase {
  const char *Name;
  std::vector<json> Captures;
  std::vector<json> Answers;
  std::vector<std::string> Components;  // of the screens after the list
};

class GatekeeperCredentialChoice : public GatekeeperTest, public ::testing::WithParamInterface<ChoiceCase> {};

TEST_P(GatekeeperCredentialChoice, ChosenAccountWithAFingerprint) {
  const ChoiceCase &C = GetParam();
  Outcome O = Run(FingerprintMachine(C.Captures, C.Answers), "authenticate_user");
  EXPECT_EQ(O.Result, "Success");
  ASSERT_GE(O.Screens.size(), 2u);
  EXPECT_EQ(O.Screens[0].Answer, "select 1");  // alice picked at the list
  std::vector<std::string> After;
  for (size_t i = 1; i < O.Screens.size(); ++i)
    After.push_back(O.Screens[i].Component + (O.Screens[i].HasSlot ? " " + std::to_string(O.Screens[i].Slot) : ""));
  EXPECT_EQ(After, C.Components);
  const emu::ScreenRecord &Choice = O.Screens[1];
  if (Choice.Component == "user_list_dialog") {
    EXPECT_EQ(Choice.Lines, (std::vector<std::string>{"Please enter password or", "swipe fingerprint to authenticate",
                                                      "Swipe your finger", "   "}));
    EXPECT_EQ(Choice.Items, (std::vector<std::string>{"Password", "Fingerprint"}));
    EXPECT_EQ(Choice.Extra["list_mode"], false);
    EXPECT_EQ(Choice.Extra["picture"], "154x76, 35318 bytes");
  }
  EXPECT_EQ(O.AnswersLeft, 0u);
  EXPECT_EQ(O.Residue, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    ByAnswer, GatekeeperCredentialChoice,
    ::testing::Values(
        // "Password": the prompt of alice's record.
        ChoiceCase{"Password", {json::object(), json::object()}, {{{"select", 1}}, {{"select", 0}}, Text("alice-pw")},
                   {"user_list_dialog", "post_dialog 12"}},
        // "Fingerprint": the fingerprint-only screen until a verified swipe.
        ChoiceCase{"Fingerprint",
                   {json::object(), json::object(), {{"finger", "left-thumb"}}, {{"finger", "right-index"}}},
                   {{{"select", 1}}, {{"select", 1}}},
                   {"user_list_dialog", "user_list_dialog", "user_list_dialog", "user_list_dialog",
                    "user_list_dialog"}},
        // A swipe at the choice screen itself.
        ChoiceCase{"SwipeAtTheChoice", {json::object(), {{"finger", "right-index"}}}, {{{"select", 1}}},
                   {"user_list_dialog", "user_list_dialog"}},
        // The sensor fails at the choice: the password prompt remains.
        ChoiceCase{"SensorFails", {json::object(), {{"call_status", "Unsupported"}}},
                   {{{"select", 1}}, Text("alice-pw")}, {"user_list_dialog", "post_dialog 12"}},
        // Escape at the choice goes back to the list (now with the administrator offered).
        ChoiceCase{"EscapeBackToTheList",
                   {json::object(), {{"status", 9}}, json::object()},
                   {{{"select", 1}}, Key("Escape"), {{"select", 2}}, Text("bob-pw1")},
                   {"user_list_dialog", "user_list_dialog", "post_dialog 12"}}),
    [](const ::testing::TestParamInfo<ChoiceCase> &I) { return std::string(I.param.Name); });

TEST_F(GatekeeperTest, FingerprintOfAnotherAccountDoesNotSignTheChosenOneIn) {
  // bob enrols a finger too; at alice's fingerprint-only screen bob's finger is not recognised.
  json Doc = FingerprintMachine({json::object(), json::object(), {{"finger", "bob-finger"}}},
                                {{{"select", 1}}, {{"select", 1}}});
  Doc["platform"]["credentials"][2]["fingerprint"] = "bob-finger";
  Outcome O = Run(Doc, "authenticate_user");
  const auto Screens = ScreensOf(O, "user_list_dialog");
  ASSERT_GE(Screens.size(), 4u);
  EXPECT_EQ(Screens[3]->Lines, (std::vector<std::string>{"", "Fingerprint not recognized.", "Please swipe again."}));
  EXPECT_EQ(Screens[3]->Items, (std::vector<std::string>{"alice"}));
  // The sensor then fails: alice is not signed in by it, and nobody answers the next list.
  EXPECT_NE(O.Result, "Success");
  EXPECT_EQ(O.Residue, 0u);
}

TEST_F(GatekeeperTest, NobodyAtTheKeyboardEndsWithoutLooping) {
  Outcome O = Run(Machine({Admin()}), "authenticate_admin");
  EXPECT_EQ(O.Result, "Not Ready");
  ASSERT_EQ(O.Screens.size(), 1u);
  EXPECT_TRUE(O.Screens[0].Unanswered);
}

}  // namespace
