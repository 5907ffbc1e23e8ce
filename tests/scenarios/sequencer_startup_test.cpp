// Sequencer's start-up decision seen from outside: the driver object is started by the emulator
// on a fresh machine and on one whose lists are healthy.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/bootmanager/option_bytes.h"
#include "tests/bootorder/list_bytes.h"
#include "tests/support/emulator_fixture.h"

namespace {

const std::string kSequencer = std::string(ZQ_DRIVER_DIR) + "/libSequencer.so";

class SequencerStartupScenario : public EmulatorTest {};

}  // namespace

TEST_F(SequencerStartupScenario, FreshMachineDemandsAFullBoot) {
  EXPECT_EQ(M.StartDriverObject("Sequencer", kSequencer), EFI_SUCCESS);
  EXPECT_TRUE(M.HasProtocol(gFullBootMarkerProtocolGuid));
}

TEST_F(SequencerStartupScenario, HealthyListsLeaveTheBootFastAndUnwritten) {
  WriteVar(u"ZQ_UefiBootOrder", listbytes::Bytes({2, {}, {1, 2}, {}}));
  WriteVar(u"ZQ_LegacyBootOrder", listbytes::Bytes({1, {}, {3}, {}}));
  WriteVar(u"ZQ_SecurityOptions", std::vector<uint8_t>(16, 0));
  WriteVar(u"BootOrder", gEfiGlobalVariableGuid, VARIABLE_ATTRIBUTES_SETTING, optbytes::U16List({1, 2, 3}));
  const std::vector<emu::StoredVariable> Before = M.Variables().All();

  EXPECT_EQ(M.StartDriverObject("Sequencer", kSequencer), EFI_SUCCESS);
  EXPECT_FALSE(M.HasProtocol(gFullBootMarkerProtocolGuid));
  const std::vector<emu::StoredVariable> After = M.Variables().All();
  ASSERT_EQ(After.size(), Before.size());
  for (size_t i = 0; i < After.size(); ++i) EXPECT_EQ(After[i].Data, Before[i].Data);

  // The same machine after setup stored a reordering: the next boot is a full one.
  Reboot();
  WriteVar(u"ZQ_UefiBootOrder", listbytes::Bytes({2, {2, 1}, {1, 2}, {}}));
  EXPECT_EQ(M.StartDriverObject("Sequencer", kSequencer), EFI_SUCCESS);
  EXPECT_TRUE(M.HasProtocol(gFullBootMarkerProtocolGuid));
}
