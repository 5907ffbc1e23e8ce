// Sequencer's boot-order pass on the default machine, driven by the platform moments of each boot:
// the full boot that builds the lists, the fast boot that hands them over again, the pass inside
// the entry when the boot status point came first, a re-installation, the order-variable list, and
// "no write without a change" over repeated boots.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "bootmanager/platform_variables.h"
#include "bootorder/reconcile.h"
#include "bootorder/sequencer_strings.h"
#include "emulator/boot_moments.h"
#include "emulator/hii_database.h"
#include "emulator/machine_file.h"
#include "emulator/smm.h"
#include "interfaces/disk0_map_smm.h"
#include "platform/guids.h"
#include "platform/services.h"
#include "tests/support/protocol_install_recorder.h"

namespace {

struct BootOutcome {
  emu::BootRecord Record;
  std::vector<std::string> DoneEvents;
  std::vector<std::pair<uint32_t, std::u16string>> SetupStrings;
  std::vector<uint32_t> Disk0Kinds;
  std::vector<emu::HiiPackageListRecord> HiiLists;
};

class SequencerPassScenario : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string Error;
    ASSERT_TRUE(emu::LoadMachineFile(ZQ_SOURCE_DIR "/machines/default.json", &D, &Error)) << Error;
    ASSERT_TRUE(emu::ParseBootMoments(D.Document, &Plan, &Error)) << Error;
    emu::ApplyMachineDescription(D, M);
    M.SetDeferVariableArch(true);
  }

  BootOutcome Boot(const std::vector<std::string> &Moments, bool QueryAnswer = true) {
    BootOutcome O;
    M.BeginBoot();
    InitializeLibrary(M.NewImageHandle("observer"), M.SystemTable());
    ProtocolInstallRecorder Done;
    Done.Watch(gUefiOrderDoneEventGuid, "uefi");
    Done.Watch(gLegacyOrderDoneEventGuid, "legacy");
    emu::RunBootMoments(M, Moments, QueryAnswer, [&] {
      for (const std::string &Name : D.Drivers)
        EXPECT_EQ(M.StartDriverObject(Name, std::string(ZQ_DRIVER_DIR) + "/lib" + Name + ".so"), EFI_SUCCESS) << Name;
    });
    O.DoneEvents = Done.Seen();
    // Sequencer's own package lists (Gatekeeper and Configurator register theirs at entry too).
    for (const emu::HiiPackageListRecord &L : M.HiiPackages().Lists())
      if (L.Guid == gSequencerStringPackageListGuid) O.HiiLists.push_back(L);
    O.Record = M.EndBoot();
    SetupStringRecorder &S = M.Smm().SetupStrings();
    for (UINTN i = 0; i < S.HistoryCount(); ++i)
      O.SetupStrings.push_back({S.HistoryId(i), S.HistoryText(i) ? std::u16string(S.HistoryText(i)) : u""});
    for (const emu::SmmMessage &Msg : M.Smm().Messages())
      if (Msg.HeaderGuid == gDisk0MapHandlerGuid && Msg.Before.size() >= sizeof(DISK0_MAP_MESSAGE))
        O.Disk0Kinds.push_back(ReadUnaligned32(Msg.Before.data() + offsetof(DISK0_MAP_MESSAGE, Kind)));
    EXPECT_TRUE(O.Record.Faults.empty()) << O.Record.Faults.front();
    return O;
  }
  BootOutcome Boot() { return Boot(Plan.ForBoot(0)); }

  const emu::StoredVariable *Var(const std::u16string &Name, const EFI_GUID &Guid = gVendorVariableGuid) {
    return M.Variables().Find(Name, Guid);
  }
  static bool Installed(const BootOutcome &O, const std::string &Name) {
    const auto &P = O.Record.InstalledProtocols;
    return std::find(P.begin(), P.end(), Name) != P.end();
  }
  static void Report(const char *What, const BootOutcome &O) {
    const emu::Counters &C = O.Record.Counts;
    printf("[ figures  ] %s: SetVariable %llu, bytes written %llu, unchanged %llu\n", What,
           static_cast<unsigned long long>(C.SetVariableCalls), static_cast<unsigned long long>(C.BytesWritten),
           static_cast<unsigned long long>(C.UnchangedWrites));
  }

  emu::MachineDescription D;
  emu::BootMomentPlan Plan;
  emu::Machine M;
};

}  // namespace

TEST_F(SequencerPassScenario, DefaultMachineFullBootThenFastBootHandsTheStoredTextsOverAgain) {
  // The pass at the boot-status point, then setup's information pages at the SATA policy point.
  EXPECT_EQ(Plan.ForBoot(0),
            (std::vector<std::string>{"variable_arch", "drivers", "boot_status_point", "sata_policy_point"}));
  ASSERT_EQ(D.Boots, 2u);

  // Boot 1: no vendor lists yet, so the entry demands a full boot and the pass builds them.
  BootOutcome B1 = Boot();
  Report("boot 1", B1);
  EXPECT_TRUE(Installed(B1, "FULL_BOOT_MARKER_PROTOCOL"));
  EXPECT_EQ(B1.DoneEvents, (std::vector<std::string>{"uefi", "legacy"}));
  const emu::StoredVariable *Uefi = Var(u"ZQ_UefiBootOrder");
  ASSERT_NE(Uefi, nullptr);
  ASSERT_EQ(Uefi->Data.size(), BOOT_ORDER_LIST_SIZE);
  EXPECT_GT(ReadUnaligned16(Uefi->Data.data()), 0) << "a default UEFI list with the present devices";
  ASSERT_NE(Var(u"BootOrder", gEfiGlobalVariableGuid), nullptr);
  ASSERT_EQ(B1.HiiLists.size(), 1u);
  EXPECT_EQ(B1.HiiLists[0].Guid, gSequencerStringPackageListGuid);
  EXPECT_EQ(B1.HiiLists[0].Languages.size(), 15u);
  const emu::StoredVariable *Marshal = Var(UEFI_STRING_MARSHAL_NAME);
  ASSERT_NE(Marshal, nullptr);
  const std::u16string StoredText(reinterpret_cast<const char16_t *>(Marshal->Data.data()));
  EXPECT_NE(StoredText.find(u"HDD:SATA:1\n"), std::u16string::npos);

  // Boot 2: lists usable and CMOS armed: the fast path writes nothing and hands over what was
  // stored, UEFI text only (no LEGACY_PRESENCE_PROTOCOL here), legacy map before UEFI map.
  BootOutcome B2 = Boot();
  Report("boot 2", B2);
  EXPECT_FALSE(Installed(B2, "FULL_BOOT_MARKER_PROTOCOL"));
  // The channel carries setup's information texts too (their indexes stop below Sequencer's two IDs).
  std::vector<std::pair<uint32_t, std::u16string>> ListTexts;
  for (const auto &T : B2.SetupStrings)
    if (T.first == SETUP_STRING_ID_UEFI_MARSHAL || T.first == SETUP_STRING_ID_LEGACY_MARSHAL) ListTexts.push_back(T);
  EXPECT_GT(B2.SetupStrings.size(), ListTexts.size()) << "the information pages were filled";
  ASSERT_EQ(ListTexts.size(), 1u);
  EXPECT_EQ(ListTexts[0].first, SETUP_STRING_ID_UEFI_MARSHAL);
  EXPECT_EQ(ListTexts[0].second, StoredText);
  EXPECT_EQ(B2.Disk0Kinds, (std::vector<uint32_t>{DISK0_MAP_KIND_LEGACY, DISK0_MAP_KIND_UEFI}));
  EXPECT_EQ(B2.DoneEvents, (std::vector<std::string>{"uefi", "legacy"}));
  EXPECT_TRUE(B2.HiiLists.empty());
  EXPECT_EQ(B2.Record.Counts.UnchangedWrites, 0u) << "every SetVariable of boot 2 changed the store";
}

// With fast boot disarmed before every boot (QuickStart arms it again at each boot-status point)
// every boot is a full one; once the lists have settled a full boot with nothing changed writes
// only what changes the store.
TEST_F(SequencerPassScenario, RepeatedFullBootsMakeNoWriteThatLeavesTheStoreAsItWas) {
  M.CmosBanks().Upper[0xEB] = 0x00;
  BootOutcome B1 = Boot();
  Report("full boot 1", B1);
  EXPECT_GT(B1.Record.Counts.SetVariableCalls, 0u);
  for (int b = 2; b <= 4; ++b) {
    M.CmosBanks().Upper[0xEB] = 0x00;
    BootOutcome B = Boot();
    Report(("full boot " + std::to_string(b)).c_str(), B);
    EXPECT_TRUE(Installed(B, "FULL_BOOT_MARKER_PROTOCOL") || !B.HiiLists.empty()) << "a full pass ran";
    EXPECT_EQ(B.Record.Counts.UnchangedWrites, 0u) << "boot " << b;
  }
}

TEST_F(SequencerPassScenario, BootStatusPointBeforeTheDriversRunsThePassInsideTheEntry) {
  BootOutcome B = Boot({"variable_arch", "boot_status_point", "drivers"});
  EXPECT_EQ(B.DoneEvents, (std::vector<std::string>{"uefi", "legacy"}));
  EXPECT_NE(Var(u"ZQ_UefiBootOrder"), nullptr);
  EXPECT_EQ(B.HiiLists.size(), 1u);
}

TEST_F(SequencerPassScenario, EveryReinstallationOfTheBootStatusPointRunsThePassAgain) {
  BootOutcome B = Boot({"variable_arch", "drivers", "boot_status_point", "boot_status_point"});
  EXPECT_EQ(B.DoneEvents, (std::vector<std::string>{"uefi", "legacy", "uefi", "legacy"}));
  EXPECT_EQ(B.HiiLists.size(), 1u) << "the string package is registered once per boot";
}

TEST_F(SequencerPassScenario, OrderVariableListIsPublishedAtEntryWhenThePlatformAsks) {
  struct Case {
    const char *Name;
    std::vector<std::string> Moments;
    bool Answer;
    bool Published;
  };
  const Case Cases[] = {
      {"no query protocol", {"variable_arch", "drivers", "boot_status_point"}, true, false},
      {"query says no", {"platform_query", "variable_arch", "drivers", "boot_status_point"}, false, false},
      {"SMM locked", {"smm_ready_to_lock", "platform_query", "variable_arch", "drivers"}, true, false},
      {"query says yes", {"platform_query", "variable_arch", "drivers", "boot_status_point"}, true, true},
      {"query arrives after the entry", {"variable_arch", "drivers", "platform_query"}, true, false},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    EXPECT_EQ(Installed(Boot(C.Moments, C.Answer), "ORDER_VARIABLE_LIST_PROTOCOL"), C.Published);
  }
}
