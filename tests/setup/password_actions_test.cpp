// The Security form set's password actions on the emulator, driven as a person drives them: the
// browser's select on a question (Configurator's Callback, the registry, the handler), the setup
// dialog and message box answered from "answers", the credential store stand-in, the password
// service keeping PwDisplay. Every flow that types a password ends with the residue check (no
// typed password in freed pool, blocks still allocated, variables or status codes).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "emulator/auth_platform.h"
#include "emulator/boot_records.h"
#include "emulator/credentials.h"
#include "emulator/form_browser.h"
#include "emulator/machine_file.h"
#include "emulator/smm.h"
#include "fakes/credential_store.h"
#include "fakes/question_callback_registry.h"
#include "fakes/setup_platform.h"
#include "interfaces/auth_components.h"
#include "interfaces/setup_actions.h"
#include "platform/guids.h"
#include "setup/configurator.h"

extern "C" EFI_STATUS EFIAPI ConfiguratorEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

namespace {

using nlohmann::json;

constexpr uint16_t kCreateAdmin = 0x2027, kCreatePowerOn = 0x2028, kChangeAdmin = 0x2015, kRestore = 0x201C;

json Text(const char *T) { return {{"text", T}}; }
json Key(const char *K) { return {{"key", K}}; }
json Admin(const char *Password) { return {{"name", "AdminPW"}, {"password", Password}, {"role", 2}}; }
json PowerOn(const char *Password) { return {{"name", "PowerOnPW"}, {"password", Password}}; }

// ZQ_SecurityOptions: minimum length 8, a number required, spaces allowed, jumper honoured.
const char *kSecurityOptions = "08000001000001000000000100000000";

json Machine(std::vector<json> Credentials, std::vector<json> Answers, json Platform = json::object(),
             const char *SecurityOptions = kSecurityOptions) {
  json P = {{"post_dialog", true}, {"setup_dialog", true}, {"password_event", true}, {"audio_alert", true},
            {"smm", {{"region", true}}}, {"credentials", json(Credentials)}};
  for (auto It = Platform.begin(); It != Platform.end(); ++It) P[It.key()] = It.value();
  json Doc = {{"platform", P}, {"answers", json(Answers)}};
  Doc["variables"] = json::array(
      {{{"name", "ZQ_SecurityOptions"}, {"guid", "vendor"}, {"attributes", 7}, {"data", SecurityOptions}}});
  return Doc;
}

struct Outcome {
  EFI_STATUS Status = EFI_NOT_READY;
  std::vector<emu::ScreenRecord> Screens;
  std::vector<std::string> Events;  // the password service's calls
  size_t AnswersLeft = 0;
  std::vector<uint8_t> PwDisplay;  // at the end of the boot (a volatile variable)
  bool Reset = false;
  emu::AuthPlatformCounters Sounds;
  size_t Residue = 0;
};

// Serves the restore tests: the defaults service's slot 3, with what it saw.
struct DefaultsSeen {
  unsigned Calls = 0;
  uint64_t Value = 0;
  std::u16string Password;  // the text at the address, read during the call
  EFI_STATUS Answer = EFI_SUCCESS;
};
DefaultsSeen *gDefaults = nullptr;
EFI_STATUS EFIAPI RestoreSecurityDefaults(DEFAULTS_REQUEST *Request) {
  ++gDefaults->Calls;
  gDefaults->Value = Request->Parameter->Value;
  if (gDefaults->Value != 0) gDefaults->Password = reinterpret_cast<const char16_t *>(gDefaults->Value);
  return gDefaults->Answer;
}
SETUP_DEFAULTS_PROTOCOL gDefaultsProtocol = {nullptr, nullptr, nullptr, RestoreSecurityDefaults};

class PasswordActionsTest : public ::testing::Test {
 protected:
  void SetUp() override { gDefaults = &Defaults; }
  void TearDown() override { gDefaults = nullptr; }

  void Describe(const json &Doc) {
    emu::MachineDescription D;
    std::string Error;
    ASSERT_TRUE(emu::ParseMachineDescription(Doc.dump(), &D, &Error)) << Error;
    emu::ApplyMachineDescription(D, M);
  }
  // One boot: Configurator starts, the store is installed (unless told not to), Before runs, then
  // a person selects each question in turn.
  Outcome Boot(std::vector<uint16_t> Questions, const std::function<void()> &Before = [] {}, bool Store = true) {
    M.BeginBoot();
    Registry.Reset();
    EFI_HANDLE Handle = nullptr;
    M.BootServices()->InstallProtocolInterface(&Handle, &gQuestionCallbackRegistryProtocolGuid, EFI_NATIVE_INTERFACE,
                                               Registry.Protocol());
    EXPECT_EQ(M.StartDriver("Configurator", ConfiguratorEntry), EFI_SUCCESS);
    if (Store) EXPECT_EQ(emu::InstallCredentialStore(M), EFI_SUCCESS);
    Before();
    const size_t LiveBefore = M.LivePoolBlocks();
    Outcome O;
    for (uint16_t Q : Questions) {
      O.Status = M.Browser().Select(Q);
      if (M.ResetRequested()) break;
    }
    After();
    LastAllocations = M.BootCounters().Allocations;
    O.Screens = M.Records().Screens;
    for (const emu::ServiceCallRecord &C : M.Records().ServiceCalls)
      if (C.Operation == "password_state_changed") O.Events.push_back(C.OutcomeText);
    O.AnswersLeft = M.Answers().Left();
    if (const emu::StoredVariable *V = M.Variables().Find(u"PwDisplay", gVendorVariableGuid)) O.PwDisplay = V->Data;
    O.Reset = M.ResetRequested();
    O.Sounds = emu::AuthCounters();
    const emu::BootRecord R = M.EndBoot();
    O.Residue = M.SecretsSeenInFreedPool();
    if (!R.EndedByReset) EXPECT_EQ(R.LeakedPoolBlocks, LiveBefore) << "the action leaks";
    M.FailAllocationsAfter(-1);
    EXPECT_TRUE(M.Faults().empty());
    return O;
  }
  bool PasswordIs(const char16_t *Name, const char16_t *Password) {
    const CREDENTIAL_RECORD *R = M.Credentials().Find(Name, u"");
    return R != nullptr && M.Credentials().PasswordIs(R->Id, Password);
  }
  bool HasRecord(const char16_t *Name) { return M.Credentials().Find(Name, u"") != nullptr; }
  static std::vector<std::string> Titles(const Outcome &O) {
    std::vector<std::string> T;
    for (const emu::ScreenRecord &S : O.Screens) T.push_back(S.Component + ": " + S.Title);
    return T;
  }
  // The message boxes' lines, in order.
  static std::vector<std::string> Messages(const Outcome &O) {
    std::vector<std::string> L;
    for (const emu::ScreenRecord &S : O.Screens)
      if (S.Component == "post_dialog")
        for (const std::string &Line : S.Lines) L.push_back(Line);
    return L;
  }

  std::function<void()> After = [] {};
  uint64_t LastAllocations = 0;  // allocations of the boot when its actions ended
  emu::Machine M;
  QuestionCallbackRegistry Registry;
  DefaultsSeen Defaults;
};

// ---- Creating, changing and clearing -------------------------------------------------------------

TEST_F(PasswordActionsTest, AdministratorPasswordIsCreatedChangedAndClearedAcrossBoots) {
  json Doc = Machine({}, {});
  Doc["answers"] = json::array({json::array({Text("First-pw1"), Text("First-pw1")}),
                                json::array({Text("First-pw1"), Text("Second-pw2"), Text("Second-pw2")}),
                                json::array({Text("Second-pw2"), Key("Enter"), Key("Enter")})});
  Describe(Doc);

  Outcome Create = Boot({kCreateAdmin});
  EXPECT_EQ(Create.Status, EFI_SUCCESS);
  EXPECT_EQ(Titles(Create), (std::vector<std::string>{"setup_dialog: BIOS Administrator Password",
                                                       "setup_dialog: BIOS Administrator Password"}));
  EXPECT_EQ(Create.Screens[0].Lines, std::vector<std::string>{"Enter BIOS Administrator Password"});
  EXPECT_EQ(Create.Screens[1].Lines, std::vector<std::string>{"Please re-enter your password to confirm"});
  EXPECT_EQ(Create.Screens[0].Extra["max_length"], 32);
  EXPECT_EQ(Create.Events, std::vector<std::string>{"AdminPW set"});
  EXPECT_TRUE(PasswordIs(u"AdminPW", u"First-pw1"));
  EXPECT_EQ(Create.PwDisplay, (std::vector<uint8_t>{1, 0}));
  EXPECT_EQ(Create.Residue, 0u);

  // "Create" is suppressed now that the password is set; "Change" is offered.
  Outcome Change = Boot({kCreateAdmin, kChangeAdmin});
  EXPECT_EQ(Change.Status, EFI_SUCCESS);
  ASSERT_EQ(Change.Screens.size(), 3u);
  EXPECT_EQ(Change.Screens[0].Title, "Change BIOS Administrator Password");
  EXPECT_EQ(Change.Screens[0].Lines, std::vector<std::string>{"Please type in your old password"});
  EXPECT_EQ(Change.Screens[1].Lines, std::vector<std::string>{"Please type in your new password"});
  EXPECT_TRUE(PasswordIs(u"AdminPW", u"Second-pw2"));
  EXPECT_TRUE(Change.Events.empty()) << "the password stays set";
  EXPECT_EQ(Change.PwDisplay, (std::vector<uint8_t>{1, 0})) << "written again when setup is entered";
  EXPECT_EQ(Change.Residue, 0u);

  Outcome Clear = Boot({kChangeAdmin});
  EXPECT_EQ(Clear.Status, EFI_SUCCESS);
  EXPECT_FALSE(HasRecord(u"AdminPW"));
  EXPECT_EQ(Clear.Events, std::vector<std::string>{"AdminPW removed"});
  EXPECT_EQ(Clear.PwDisplay, (std::vector<uint8_t>{0, 0}));
  EXPECT_EQ(Clear.Residue, 0u);
}

struct CreateCase {
  const char *Name;
  std::vector<json> Credentials;
  std::vector<json> Answers;
  uint16_t Question;
  EFI_STATUS Status;
  size_t Screens;                     // every screen shown
  std::vector<std::string> Messages;  // the message boxes' lines
  bool Created;
  // Without the password service PwDisplay stays 0 and "Create" is offered even with a password set.
  bool PasswordService = true;
};

void PrintTo(const CreateCase &C, std::ostream *Os) { *Os << C.Name; }

class CreatePasswordCases : public PasswordActionsTest, public ::testing::WithParamInterface<CreateCase> {};

TEST_P(CreatePasswordCases, OutcomeScreensAndStore) {
  const CreateCase &C = GetParam();
  Describe(Machine(C.Credentials, C.Answers, {{"password_event", C.PasswordService}}));
  const Outcome O = Boot({C.Question});
  EXPECT_EQ(O.Status, C.Status) << emu::StatusToString(O.Status);
  EXPECT_EQ(O.Screens.size(), C.Screens);
  EXPECT_EQ(Messages(O), C.Messages);
  const char16_t *Name = C.Question == kCreateAdmin ? u"AdminPW" : u"PowerOnPW";
  EXPECT_EQ(PasswordIs(Name, u"Power-pw9"), C.Created);
  EXPECT_EQ(O.Events.size(), C.Created ? 1u : 0u);
  EXPECT_EQ(O.Residue, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CreatePasswordCases,
    ::testing::Values(
        CreateCase{"PowerOnCreated", {}, {Text("Power-pw9"), Text("Power-pw9")}, kCreatePowerOn, EFI_SUCCESS, 2, {}, true},
        CreateCase{"Mismatch", {}, {Text("Power-pw9"), Text("Power-pw8")}, kCreatePowerOn, EFI_SUCCESS, 3,
                   {"Passwords are not the same, Please try again"}, false},
        CreateCase{"ConfirmationEmpty", {}, {Text("Power-pw9"), Key("Enter")}, kCreatePowerOn, EFI_SUCCESS, 3,
                   {"Passwords must contain characters.  Please try again."}, false},
        CreateCase{"EscapeAtFirst", {}, {Key("Escape"), Text("Power-pw9")}, kCreatePowerOn, EFI_ABORTED, 1, {}, false},
        CreateCase{"EscapeAtConfirmation", {}, {Text("Power-pw9"), Key("Escape")}, kCreatePowerOn, EFI_ABORTED, 2, {},
                   false},
        CreateCase{"AlreadySet", {PowerOn("Other-pw1")}, {Text("Power-pw9"), Text("Power-pw9")}, kCreatePowerOn,
                   EFI_ALREADY_STARTED, 0, {}, false, /* PasswordService */ false},
        // With the password service "Create" is suppressed: a person cannot select it.
        CreateCase{"AlreadySetAndHidden", {PowerOn("Other-pw1")}, {}, kCreatePowerOn, EFI_ACCESS_DENIED, 0, {}, false}),
    [](const ::testing::TestParamInfo<CreateCase> &I) { return std::string(I.param.Name); });

// A password the store refuses by its policy: the policy list shows what ZQ_SecurityOptions asks.
TEST_F(PasswordActionsTest, PolicyRefusalShowsThePasswordPolicies) {
  struct Case {
    const char *Options;
    std::vector<std::string> Lines;
  } Cases[] = {
      {kSecurityOptions,  // a number required, spaces allowed
       {"Error : Doesn't meet the Password Policy requirements ",
        "Please select another password that meets all of the following criteria ",
        "Password Minimum Length  : 8 characters",
        "At least one number is required in Administrator and User passwords"}},
      {"0c000101010100000000000100000000",  // 12, symbol, number, upper, lower, no spaces
       {"Error : Doesn't meet the Password Policy requirements ",
        "Please select another password that meets all of the following criteria ",
        "Password Minimum Length  : 12 characters",
        "At least one symbol is required in Administrator and User passwords",
        "At least one number is required in Administrator and User passwords",
        "At least one upper case character is required in Administrator and User passwords",
        "At least one lower case character is required in Administrator and User passwords",
        "Spaces are NOT allowed.                  "}},
  };
  for (const Case &C : Cases) {
    // The store's own rule refuses "abc" (shorter than its minimum of 4).
    Describe(Machine({}, {Text("abc"), Text("abc")}, json::object(), C.Options));
    const Outcome O = Boot({kCreateAdmin});
    EXPECT_EQ(O.Status, EFI_SECURITY_VIOLATION);
    ASSERT_EQ(O.Screens.size(), 3u);
    const emu::ScreenRecord &P = O.Screens[2];
    EXPECT_EQ(P.Component, "setup_dialog");
    EXPECT_EQ(P.Slot, 1u);
    EXPECT_EQ(P.Title, "Password Policies");
    EXPECT_EQ(P.Lines, C.Lines) << C.Options;
    EXPECT_EQ(P.Items, std::vector<std::string>{"OK"});
    EXPECT_FALSE(HasRecord(u"AdminPW"));
    EXPECT_EQ(O.Residue, 0u);
  }
}

TEST_F(PasswordActionsTest, JumperStoreAndUpdateFailuresShowNoEntry) {
  // The clear-password jumper removed while ZQ_SecurityOptions honours it.
  Describe(Machine({}, {Text("Admin-pw1"), Text("Admin-pw1")}));
  PlatformStateHandler Jumper;
  Jumper.SetAnswer(PLATFORM_STATE_SELECT_JUMPER, 1);
  Outcome O = Boot({kCreateAdmin}, [&] { M.Smm().RegisterHandler(gPlatformStateSmmRequestGuid, PlatformStateHandler::Dispatch, &Jumper); });
  EXPECT_EQ(O.Status, EFI_INVALID_PARAMETER);
  ASSERT_EQ(O.Screens.size(), 1u);
  EXPECT_EQ(O.Screens[0].Title, "Clear Password Jumper Error");
  EXPECT_EQ(O.Screens[0].Lines, (std::vector<std::string>{"  Clear Password Jumper has been removed.",
                                                          "     Replace jumper to set a password.", ""}));
  EXPECT_EQ(O.Screens[0].Items, std::vector<std::string>{"Confirm"});
  EXPECT_EQ(Jumper.LastSelector(), PLATFORM_STATE_SELECT_JUMPER);

  // The same jumper state is ignored when byte 11 says so.
  Describe(Machine({}, {Text("Admin-pw1"), Text("Admin-pw1")}, json::object(), "08000001000001000000000000000000"));
  O = Boot({kCreateAdmin}, [&] { M.Smm().RegisterHandler(gPlatformStateSmmRequestGuid, PlatformStateHandler::Dispatch, &Jumper); });
  EXPECT_EQ(O.Status, EFI_SUCCESS);
  EXPECT_TRUE(PasswordIs(u"AdminPW", u"Admin-pw1"));

  Jumper.SetAnswer(PLATFORM_STATE_SELECT_JUMPER, 0);  // the handler stays registered: jumper in place

  // No credential store: LocateProtocol's status, nothing shown.
  Describe(Machine({}, {Text("Admin-pw1"), Text("Admin-pw1")}));
  M.Credentials().Reset();
  O = Boot({kCreatePowerOn}, [] {}, /* Store */ false);
  EXPECT_EQ(O.Status, EFI_NOT_FOUND);
  EXPECT_TRUE(O.Screens.empty());

  // The store refuses to open an update.
  Describe(Machine({}, {Text("Admin-pw1"), Text("Admin-pw1")}));
  O = Boot({kCreatePowerOn}, [&] { M.Credentials().FailOperation(13, EFI_DEVICE_ERROR); });
  M.Credentials().FailOperation(13, 0);
  EXPECT_EQ(O.Status, EFI_WRITE_PROTECTED);
  EXPECT_TRUE(O.Screens.empty());
}

struct ChangeCase {
  const char *Name;
  std::vector<json> Answers;
  EFI_STATUS Status;
  size_t Screens;
  std::vector<std::string> Messages;
  const char16_t *StoredAfter;  // null: the record is gone
  std::function<void(CredentialStore &)> Arrange;
};

void PrintTo(const ChangeCase &C, std::ostream *Os) { *Os << C.Name; }

class ChangePasswordCases : public PasswordActionsTest, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(ChangePasswordCases, OutcomeScreensAndStore) {
  const ChangeCase &C = GetParam();
  Describe(Machine({Admin("Admin-old1")}, C.Answers));
  const Outcome O = Boot({kChangeAdmin}, [&] {
    if (C.Arrange) C.Arrange(M.Credentials());
  });
  M.Credentials().FailOperation(1, 0);
  EXPECT_EQ(O.Status, C.Status) << emu::StatusToString(O.Status);
  EXPECT_EQ(O.Screens.size(), C.Screens);
  EXPECT_EQ(Messages(O), C.Messages);
  if (C.StoredAfter == nullptr)
    EXPECT_FALSE(HasRecord(u"AdminPW"));
  else
    EXPECT_TRUE(PasswordIs(u"AdminPW", C.StoredAfter));
  EXPECT_EQ(O.Residue, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChangePasswordCases,
    ::testing::Values(
        // A wrong old password ends the action at the message: the new entries are not asked for,
        // so nobody clears a password without knowing it.
        ChangeCase{"WrongOldPassword", {Text("Admin-bad1"), Key("Enter"), Key("Enter")}, EFI_SUCCESS, 2,
                   {"Invalid Password"}, u"Admin-old1", nullptr},
        ChangeCase{"NewEntriesDiffer", {Text("Admin-old1"), Text("Admin-new1"), Text("Admin-new2")}, EFI_SUCCESS, 4,
                   {"Passwords are not the same, Please try again"}, u"Admin-old1", nullptr},
        ChangeCase{"OneNewEntryEmpty", {Text("Admin-old1"), Key("Enter"), Text("Admin-new2")}, EFI_SUCCESS, 4,
                   {"Passwords are not the same, Please try again"}, u"Admin-old1", nullptr},
        ChangeCase{"PolicyRefusal", {Text("Admin-old1"), Text("ab"), Text("ab")}, EFI_SECURITY_VIOLATION, 4, {},
                   u"Admin-old1", nullptr},
        ChangeCase{"StoreDeniesTheOldPassword", {Text("Admin-old1"), Text("Admin-new1"), Text("Admin-new1")},
                   EFI_ACCESS_DENIED, 4, {"Invalid Password"}, u"Admin-old1",
                   [](CredentialStore &S) { S.FailOperation(1, EFI_ACCESS_DENIED); }},
        ChangeCase{"EscapeAtTheNewPassword", {Text("Admin-old1"), Key("Escape")}, EFI_ABORTED, 2, {}, u"Admin-old1",
                   nullptr},
        ChangeCase{"BothNewEntriesEmptyClear", {Text("Admin-old1"), Key("Enter"), Key("Enter")}, EFI_SUCCESS, 3, {},
                   nullptr, nullptr}),
    [](const ::testing::TestParamInfo<ChangeCase> &I) { return std::string(I.param.Name); });

// ---- Restore security settings: the administrator check ---------------------------------------

TEST_F(PasswordActionsTest, RestoreAsksForTheAdministratorPasswordAndRestarts) {
  struct Case {
    const char *Name;
    std::vector<json> Credentials;
    std::vector<json> Answers;
    bool SmcInProgress;
    size_t Prompts;                     // setup dialog entries shown
    std::vector<std::string> Messages;  // message boxes
    unsigned Success, Failure;          // sounds
    bool Restored;                      // the defaults service was called and the machine restarted
    const char16_t *Password;           // what the service found at the address (null: value 0)
  } Cases[] = {
      {"RightPassword", {Admin("Admin-pw1")}, {Text("Admin-pw1")}, false, 1, {}, 1, 0, true, u"Admin-pw1"},
      {"WrongPassword", {Admin("Admin-pw1")}, {Text("Admin-pw2")}, false, 1, {"Invalid Password"}, 0, 1, false, nullptr},
      {"Escape", {Admin("Admin-pw1")}, {Key("Escape")}, false, 1, {}, 0, 0, false, nullptr},
      {"NoAdministratorPassword", {}, {}, false, 0, {}, 0, 0, true, nullptr},
      {"SmcInProgress", {Admin("Admin-pw1")}, {}, true, 0, {}, 0, 0, true, nullptr},
  };
  for (const Case &C : Cases) {
    json Doc = Machine(C.Credentials, C.Answers);
    Doc["variables"].push_back({{"name", "ZQ_AudioAlert"}, {"guid", "vendor"}, {"attributes", 7}, {"data", "0101"}});
    if (C.SmcInProgress)
      Doc["variables"].push_back({{"name", "SmcInProgress"}, {"guid", "vendor"}, {"attributes", 7}, {"data", "01"}});
    Describe(Doc);
    Defaults = DefaultsSeen{};
    const Outcome O = Boot({kRestore}, [&] { M.InstallProtocol(gSetupDefaultsProtocolGuid, &gDefaultsProtocol); });
    size_t Prompts = 0;
    for (const emu::ScreenRecord &S : O.Screens) Prompts += S.Component == "setup_dialog";
    EXPECT_EQ(Prompts, C.Prompts) << C.Name;
    EXPECT_EQ(Messages(O), C.Messages) << C.Name;
    EXPECT_EQ(O.Sounds.SuccessSounds, C.Success) << C.Name;
    EXPECT_EQ(O.Sounds.FailureSounds, C.Failure) << C.Name;
    EXPECT_EQ(Defaults.Calls, C.Restored ? 1u : 0u) << C.Name;
    EXPECT_EQ(O.Reset, C.Restored) << C.Name;
    EXPECT_EQ(Defaults.Value != 0, C.Password != nullptr) << C.Name;
    if (C.Password != nullptr) EXPECT_EQ(Defaults.Password, C.Password) << C.Name;
    EXPECT_EQ(O.Residue, 0u) << C.Name;
  }
}

TEST_F(PasswordActionsTest, RestoreWithoutStoreOrRefusedByTheServiceDoesNotRestart) {
  Describe(Machine({Admin("Admin-pw1")}, {Text("Admin-pw1")}));
  Outcome O = Boot({kRestore}, [&] { M.InstallProtocol(gSetupDefaultsProtocolGuid, &gDefaultsProtocol); },
                   /* Store */ false);
  EXPECT_EQ(O.Status, EFI_SUCCESS);
  EXPECT_TRUE(O.Screens.empty());
  EXPECT_EQ(Defaults.Calls, 0u);
  EXPECT_FALSE(O.Reset);

  Defaults.Answer = EFI_DEVICE_ERROR;
  O = Boot({kRestore}, [&] { M.InstallProtocol(gSetupDefaultsProtocolGuid, &gDefaultsProtocol); });
  EXPECT_EQ(Defaults.Calls, 1u);
  EXPECT_EQ(Defaults.Password, u"Admin-pw1");
  EXPECT_FALSE(O.Reset);
  EXPECT_EQ(O.Residue, 0u);
}

// ---- The store's update and the browser's copy ------------------------------------------------

TEST_F(PasswordActionsTest, SaveAfterAChangeCommitsTheUpdateAndDiscardDropsIt) {
  // Created, then a setting changed and saved: RouteConfig ends the update with commit.
  Describe(Machine({}, {Text("Admin-pw1"), Text("Admin-pw1")}));
  After = [&] {
    EXPECT_TRUE(M.Credentials().UpdateOpen());
    EXPECT_EQ(M.Browser().Set(0x2102, 1), EFI_SUCCESS);
    EXPECT_EQ(M.Browser().Save(nullptr), EFI_SUCCESS);
    EXPECT_FALSE(M.Credentials().UpdateOpen());
  };
  Outcome O = Boot({kCreateAdmin});
  EXPECT_TRUE(PasswordIs(u"AdminPW", u"Admin-pw1"));

  // Changed, then the restore (no defaults service here) ends the update without commit: the
  // change is dropped and the old password holds again.
  Describe(Machine({Admin("Admin-pw1")}, {Text("Admin-pw1"), Text("Admin-pw2"), Text("Admin-pw2"), Text("Admin-pw2")}));
  After = [] {};
  O = Boot({kChangeAdmin, kRestore});
  EXPECT_EQ(O.AnswersLeft, 0u);
  EXPECT_FALSE(O.Reset);
  EXPECT_FALSE(M.Credentials().UpdateOpen());
  EXPECT_TRUE(PasswordIs(u"AdminPW", u"Admin-pw1"));
  EXPECT_EQ(O.Residue, 0u);

  // Escape at the restore's prompt leaves the update open with the change in it.
  Describe(Machine({Admin("Admin-pw1")}, {Text("Admin-pw1"), Text("Admin-pw2"), Text("Admin-pw2"), Key("Escape")}));
  O = Boot({kChangeAdmin, kRestore});
  EXPECT_TRUE(M.Credentials().UpdateOpen());
  EXPECT_TRUE(PasswordIs(u"AdminPW", u"Admin-pw2"));
}

// While authentication is skipped the browser may hold other options; when the update's end stops
// the skipping, the browser gets ZQ_SecurityOptions from the variable again.
BOOLEAN EFIAPI SkippedWhileUpdateOpen() { return emu::Machine::Current()->Credentials().UpdateOpen(); }
AUTH_SKIP_QUERY_PROTOCOL gSkipWhileOpen = {SkippedWhileUpdateOpen};

TEST_F(PasswordActionsTest, EndOfSkippingRefreshesTheBrowsersSecurityOptions) {
  Describe(Machine({}, {}));
  std::vector<uint8_t> Pending;
  After = [&] {
    ASSERT_EQ(M.Browser().Set(0x2102, 1), EFI_SUCCESS);  // the pending copy differs from the variable
    M.Credentials().Interface()->BeginCredentialUpdate();
    RefreshSecurityOptions(TRUE);
    Pending = *M.Browser().Pending(u"ZQ_SecurityOptions");
  };
  Boot({}, [&] { M.InstallProtocol(gAuthSkipQueryProtocolGuid, &gSkipWhileOpen); });
  EXPECT_EQ(Pending, M.Variables().Find(u"ZQ_SecurityOptions", gVendorVariableGuid)->Data);

  // Without the change of the skip answer the pending copy stays as the person left it.
  After = [&] {
    ASSERT_EQ(M.Browser().Set(0x2102, 1), EFI_SUCCESS);
    RefreshSecurityOptions(TRUE);
    Pending = *M.Browser().Pending(u"ZQ_SecurityOptions");
  };
  Boot({}, [&] { M.InstallProtocol(gAuthSkipQueryProtocolGuid, &gSkipWhileOpen); });
  EXPECT_EQ(Pending[2], 1);
}

// ---- Every path wipes what was typed ----------------------------------------------------------

// Allocation failures from every point of a create and a change on: whatever the outcome, no typed
// password is left anywhere and nothing leaks.
TEST_F(PasswordActionsTest, AllocationFailuresLeaveNoTypedPasswordBehind) {
  struct Flow {
    std::vector<json> Credentials;
    std::vector<json> Answers;
    uint16_t Question;
  } Flows[] = {
      {{}, {Text("Admin-pw1"), Text("Admin-pw1")}, kCreateAdmin},
      {{Admin("Admin-pw1")}, {Text("Admin-pw1"), Text("Admin-pw2"), Text("Admin-pw2")}, kChangeAdmin},
      {{Admin("Admin-pw1")}, {Text("Admin-pw1")}, kRestore},
  };
  for (const Flow &F : Flows) {
    // The allocations the flow makes without a fault give the points to sweep.
    Describe(Machine(F.Credentials, F.Answers));
    uint64_t From = 0, To = 0;
    Boot({F.Question}, [&] { From = M.BootCounters().Allocations; });
    To = LastAllocations;
    ASSERT_GT(To, From);
    for (uint64_t K = 0; K < To - From; ++K) {
      Describe(Machine(F.Credentials, F.Answers));
      const Outcome O = Boot({F.Question}, [&] { M.FailAllocationsAfter(static_cast<long>(K)); });
      EXPECT_EQ(O.Residue, 0u) << "question " << F.Question << ", allocations failing after " << K;
    }
  }
}

}  // namespace
