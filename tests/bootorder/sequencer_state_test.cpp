// Sequencer's state record: the services of a pass are located once and kept to its end, and the
// one reset brings back the state of a freshly loaded image.
#include <gtest/gtest.h>

#include "bootmanager/variable_snapshot.h"
#include "bootorder/reconcile.h"
#include "bootorder/sequencer_state.h"
#include "platform/guids.h"
#include "tests/support/emulator_fixture.h"

namespace {

// Services is compared by address only. The reset runs before the emulator goes down, so no open
// pass and no kept pointer to this fixture's member outlives the test.
class SequencerStateTest : public EmulatorTest {
 protected:
  void TearDown() override {
    ResetSequencerState();
    EmulatorTest::TearDown();
  }
  EFI_HANDLE Install(PLATFORM_SERVICES_PROTOCOL *Services) {
    EFI_HANDLE Handle = nullptr;
    // A null handle on entry makes the boot service create a new one, which the test needs later
    // to uninstall the protocol.
    EXPECT_EQ(gBS->InstallProtocolInterface(&Handle, &gPlatformServicesProtocolGuid, EFI_NATIVE_INTERFACE, Services),
              EFI_SUCCESS);
    return Handle;
  }
  PLATFORM_SERVICES_PROTOCOL Services{};
};

}  // namespace

TEST_F(SequencerStateTest, APassLocatesThePlatformServicesOnceAndKeepsThemToItsEnd) {
  EXPECT_EQ(PassPlatformServices(), nullptr);
  BeginSequencerPass();
  // A null result is an answer too: this first look inside the pass settles it, so the protocol
  // installed next stays unseen until the pass ends.
  EXPECT_EQ(PassPlatformServices(), nullptr) << "absent at the pass's first look";
  const EFI_HANDLE Handle = Install(&Services);
  EXPECT_EQ(PassPlatformServices(), nullptr) << "the pass keeps its first answer";
  EndSequencerPass();
  EXPECT_EQ(PassPlatformServices(), &Services) << "outside a pass every call looks again";

  BeginSequencerPass();
  EXPECT_EQ(PassPlatformServices(), &Services);
  EXPECT_EQ(gBS->UninstallProtocolInterface(Handle, &gPlatformServicesProtocolGuid, &Services), EFI_SUCCESS);
  // The pointer outlives the protocol's removal because the pass does not look again; only after
  // its end does the lookup come back null.
  EXPECT_EQ(PassPlatformServices(), &Services);
  EndSequencerPass();
  EXPECT_EQ(PassPlatformServices(), nullptr);
}

TEST_F(SequencerStateTest, TheResetForgetsTheBootsFlagsThePassAndTheSnapshot) {
  // Each item is first moved away from the value expected after the reset, otherwise the checks
  // would pass without it.
  SequencerState().FirstPassDone = TRUE;
  SequencerState().LegacyAvailable = TRUE;
  BeginSequencerPass();
  BeginVariableSnapshot();
  ResetSequencerState();
  EXPECT_FALSE(SequencerState().FirstPassDone);
  EXPECT_FALSE(IsLegacyAvailable());
  EXPECT_FALSE(SequencerState().Pass.Active);
  EXPECT_FALSE(IsVariableSnapshotOpen());
}
