// The exit, defaults and launch actions that hand over to an outside service or write CMOS: which
// slot is called with what request, when the machine restarts, and what the CMOS bytes become.
#include <gtest/gtest.h>

#include <vector>

#include "interfaces/setup_actions.h"
#include "setup/configurator.h"
#include "tests/support/emulator_fixture.h"

namespace {

// Stand-ins for the three services: calls recorded, answers set by the test.
struct Services {
  // Slot numbers in call order. S lives as long as one test, so the list grows across its reboots:
  // {0} after the first served call, {0, 1} after the second.
  std::vector<int> DefaultsSlots;
  DEFAULTS_REQUEST Seen = {};
  // A copy of its own, because Seen.Parameter still points at memory owned by the caller, which
  // may be gone once the handler has returned.
  DEFAULTS_PARAMETER SeenParameter = {};
  BOOLEAN CommitAnswer = FALSE, RomManagerAnswer = FALSE;
  unsigned CommitCalls = 0, RomManagerCalls = 0;
  EFI_STATUS LaunchAnswer = EFI_SUCCESS;
};
Services *gServices = nullptr;

// Each slot needs a function of its own, since the request does not say through which table entry
// it came. The template argument is what ends up in DefaultsSlots.
template <int Slot>
EFI_STATUS EFIAPI DefaultsCall(DEFAULTS_REQUEST *Request) {
  gServices->DefaultsSlots.push_back(Slot);
  gServices->Seen = *Request;
  if (Request->Parameter != nullptr) gServices->SeenParameter = *Request->Parameter;
  return EFI_SUCCESS;
}
// The comma operator counts the call first and then returns the preset answer, so refused commits
// are counted too.
BOOLEAN EFIAPI CommitAndExit() { return ++gServices->CommitCalls, gServices->CommitAnswer; }
BOOLEAN EFIAPI CommitBeforeRomManager() { return ++gServices->RomManagerCalls, gServices->RomManagerAnswer; }
EFI_STATUS EFIAPI Launch() { return gServices->LaunchAnswer; }

SETUP_DEFAULTS_PROTOCOL gDefaults = {DefaultsCall<0>, DefaultsCall<1>, DefaultsCall<2>, DefaultsCall<3>};
SETUP_EXIT_PROTOCOL gExit = {CommitAndExit, CommitBeforeRomManager};
FIRMWARE_UPDATE_LAUNCH_PROTOCOL gLaunch = {Launch};

class ExitActionsTest : public EmulatorTest {
 protected:
  void SetUp() override {
    EmulatorTest::SetUp();
    gServices = &S;
  }
  void TearDown() override {
    gServices = nullptr;
    EmulatorTest::TearDown();
  }
  void Install(VOID *Interface, const EFI_GUID &Guid) { M.InstallProtocol(Guid, Interface); }
  // Runs the handler for Id; false when it reset the machine.
  bool Run(QUESTION_CALLBACK Handler, EFI_QUESTION_ID Id, EFI_STATUS *Status = nullptr) {
    QUESTION_CALLBACK_CONTEXT C = {};
    C.QuestionId = Id;
    // A reset cuts the guarded call short before the assignment, so Result then stays
    // EFI_NOT_READY. Callers that expect a restart therefore check the return value and not the
    // status.
    EFI_STATUS Result = EFI_NOT_READY;
    const bool Returned = M.RunGuarded([&] { Result = Handler(&C); });
    if (Status != nullptr) *Status = Result;
    return Returned;
  }
  // Returns a reference, so the tests use it both to seed a CMOS byte and to read it back.
  uint8_t &Upper(uint8_t I) { return M.CmosBanks().Upper[I]; }

  Services S;
};

TEST_F(ExitActionsTest, DefaultsActionsCallTheirSlotAndAlwaysRestart) {
  EXPECT_FALSE(Run(ApplyFactoryDefaultsAndExit, 0x1005));  // no service: the restart still comes
  EXPECT_TRUE(M.ResetRequested());
  EXPECT_EQ(M.LastResetType(), EfiResetCold);
  EXPECT_TRUE(S.DefaultsSlots.empty());

  Reboot();
  // The table is installed again after each reboot, while the recordings in S carry over.
  Install(&gDefaults, gSetupDefaultsProtocolGuid);
  EXPECT_FALSE(Run(ApplyFactoryDefaultsAndExit, 0x1005));
  EXPECT_EQ(S.DefaultsSlots, std::vector<int>{0});
  // The request holds exactly one parameter, read from the copy taken during the call.
  EXPECT_EQ(S.Seen.ParameterCount, 1);
  EXPECT_EQ(S.SeenParameter.Type, 4u);
  EXPECT_EQ(S.SeenParameter.Value, 0u);

  Reboot();
  Install(&gDefaults, gSetupDefaultsProtocolGuid);
  EXPECT_FALSE(Run(ApplyCustomDefaultsAndExit, 0x1004));
  EXPECT_EQ(S.DefaultsSlots, (std::vector<int>{0, 1}));
  EXPECT_EQ(M.LastResetType(), EfiResetCold);
}

TEST_F(ExitActionsTest, SaveChangesRestartsOnlyWhenTheServiceCommitted) {
  EFI_STATUS Status = EFI_NOT_READY;
  EXPECT_TRUE(Run(SaveChangesAndExit, 0x1007, &Status));  // no service
  EXPECT_EQ(Status, EFI_SUCCESS);
  Install(&gExit, gSetupExitProtocolGuid);
  // CommitAnswer is still FALSE here: the service is called once, yet the handler returns success
  // and the machine keeps running.
  EXPECT_TRUE(Run(SaveChangesAndExit, 0x1007, &Status));
  EXPECT_EQ(Status, EFI_SUCCESS);
  EXPECT_EQ(S.CommitCalls, 1u);
  EXPECT_FALSE(M.ResetRequested());
  S.CommitAnswer = TRUE;
  EXPECT_FALSE(Run(SaveChangesAndExit, 0x1007));
  EXPECT_EQ(M.LastResetType(), EfiResetCold);
}

TEST_F(ExitActionsTest, OptionRomManagerWritesTheHotKeyOnlyAfterTheCommit) {
  // Seeded so that a write to any of the three bytes shows: a refused commit leaves 4, 0, 0x20,
  // and an accepted one gives 0, 13, 0.
  Upper(0xEC) = 4;
  Upper(0xED) = 0;
  Upper(0xEE) = 0x20;
  Install(&gExit, gSetupExitProtocolGuid);
  EFI_STATUS Status = EFI_NOT_READY;
  EXPECT_TRUE(Run(EnterOptionRomManager, 0xF001, &Status));
  EXPECT_EQ(Status, EFI_SUCCESS);
  EXPECT_EQ(S.RomManagerCalls, 1u);
  EXPECT_EQ(Upper(0xEC), 4);
  EXPECT_EQ(Upper(0xED), 0);
  EXPECT_EQ(Upper(0xEE), 0x20);
  S.RomManagerAnswer = TRUE;
  EXPECT_FALSE(Run(EnterOptionRomManager, 0xF001));
  EXPECT_EQ(Upper(0xED), 13);
  EXPECT_EQ(Upper(0xEC), 0);
  EXPECT_EQ(Upper(0xEE), 0);
  EXPECT_EQ(M.LastResetType(), EfiResetCold);
}

TEST_F(ExitActionsTest, OptionRomPolicyDisarmsTheFastBootOnly) {
  // Two bits are set so that clearing one can be told from clearing the byte: 0x81 becomes 0x80.
  Upper(0xEB) = 0x81;
  EFI_STATUS Status = EFI_NOT_READY;
  EXPECT_TRUE(Run(OptionRomPolicyChanged, 0x3001, &Status));
  EXPECT_EQ(Status, EFI_SUCCESS);
  EXPECT_EQ(Upper(0xEB), 0x80);
}

TEST_F(ExitActionsTest, FirmwareUpdateAnswersTheLaunchStatus) {
  // Starts as success, so the EFI_NOT_FOUND below must come from the handler itself.
  EFI_STATUS Status = EFI_SUCCESS;
  EXPECT_TRUE(Run(UpdateFirmwareFromMedia, 0x1002, &Status));
  EXPECT_EQ(Status, EFI_NOT_FOUND);
  Install(&gLaunch, gFirmwareUpdateLaunchProtocolGuid);
  S.LaunchAnswer = EFI_ABORTED;
  EXPECT_TRUE(Run(UpdateFirmwareFromMedia, 0x1002, &Status));
  EXPECT_EQ(Status, EFI_ABORTED);
}

TEST_F(ExitActionsTest, ForeignQuestionsAndNullContextsAreRefused) {
  const QUESTION_CALLBACK Handlers[] = {UpdateFirmwareFromMedia, ApplyCustomDefaultsAndExit,
                                        ApplyFactoryDefaultsAndExit, SaveChangesAndExit,
                                        OptionRomPolicyChanged,     EnterOptionRomManager};
  // Bit 0 is what OptionRomPolicyChanged clears for its own question, so it must survive the
  // foreign one.
  Upper(0xEB) = 1;
  for (QUESTION_CALLBACK H : Handlers) {
    EXPECT_EQ(H(nullptr), EFI_INVALID_PARAMETER);
    QUESTION_CALLBACK_CONTEXT C = {};
    // None of the six handlers is run with this ID in the tests above.
    C.QuestionId = 0x1008;
    EFI_STATUS Status = EFI_SUCCESS;
    // A true result also proves that the two defaults handlers, which restart even without a
    // service, check the ID first.
    EXPECT_TRUE(M.RunGuarded([&] { Status = H(&C); }));
    EXPECT_EQ(Status, EFI_INVALID_PARAMETER);
  }
  EXPECT_EQ(Upper(0xEB), 1);
}

}  // namespace
