// The drivers' decision trace on described machines: a take-over names the option, where it went
// and the rule, and agrees with what the store holds afterwards; a full boot and the fast boot after
// it show their decisions in order; bootsim prints the same lines, and a sign-in's lines never
// carry the typed password.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "bootmanager/load_options.h"
#include "bootmanager/platform_variables.h"
#include "emulator/boot_moments.h"
#include "emulator/machine_file.h"
#include "platform/guids.h"
#include "platform/print.h"
#include "platform/services.h"

namespace {

class DecisionTraceScenario : public ::testing::Test {
 protected:
  void Load(const char *MachineFile) {
    std::string Error;
    ASSERT_TRUE(emu::LoadMachineFile(std::string(ZQ_SOURCE_DIR) + "/" + MachineFile, &D, &Error)) << Error;
    ASSERT_TRUE(emu::ParseBootMoments(D.Document, &Plan, &Error)) << Error;
    emu::ApplyMachineDescription(D, M);
    M.SetDeferVariableArch(true);
    M.SetDecisionTrace(nullptr, /* decisions */ 2);
  }

  // One boot with the file's moments; Inspect runs while the boot is still on.
  std::vector<std::string> Boot(size_t Index, const std::function<void()> &Inspect = [] {}) {
    const size_t Before = M.DecisionLines().size();
    M.BeginBoot();
    InitializeLibrary(M.NewImageHandle("observer"), M.SystemTable());
    emu::RunBootMoments(M, Plan.ForBoot(Index), true, [&] {
      for (const std::string &Name : D.Drivers)
        EXPECT_EQ(M.StartDriverObject(Name, std::string(ZQ_DRIVER_DIR) + "/lib" + Name + ".so"), EFI_SUCCESS) << Name;
    });
    Inspect();
    M.EndBoot();
    return std::vector<std::string>(M.DecisionLines().begin() + Before, M.DecisionLines().end());
  }

  static size_t IndexOf(const std::vector<std::string> &Lines, const std::string &Start) {
    for (size_t i = 0; i < Lines.size(); ++i)
      if (Lines[i].rfind(Start, 0) == 0) return i;
    return Lines.size();
  }

  emu::MachineDescription D;
  emu::BootMomentPlan Plan;
  emu::Machine M;
};

TEST_F(DecisionTraceScenario, TakeOverNamesTheOptionWhereItWentAndTheRule) {
  Load("machines/default.json");
  struct TakeOver {
    unsigned From, To, Key;
    std::string Description, Category;
  };
  std::vector<TakeOver> Seen;
  std::vector<std::string> Lines = Boot(0, [&] {
    const std::regex Line(R"re(\[Sequencer\] take-over: Boot([0-9a-f]{4}) "(.*)" -> Boot([0-9a-f]{4}) of device )re"
                          R"re(0x([0-9a-f]+) \(([^)]*)\); rule: .*user option.*path.*device.*class.*)re");
    for (const std::string &L : M.DecisionLines()) {
      std::smatch Match;
      if (!std::regex_match(L, Match, Line)) continue;
      Seen.push_back({static_cast<unsigned>(std::stoul(Match[1], nullptr, 16)),
                      static_cast<unsigned>(std::stoul(Match[3], nullptr, 16)),
                      static_cast<unsigned>(std::stoul(Match[4], nullptr, 16)), Match[2], Match[5]});
    }
    // What each line claims is what the store holds: the option now sits under the device's number
    // with its description and the device's key in its tag.
    for (const TakeOver &T : Seen) {
      CHAR16 Name[9];
      UnicodeSPrint(Name, 9, u"Boot%04x", T.To);
      BOOT_LOAD_OPTION Option;
      ASSERT_EQ(ReadLoadOptionVariable(Name, &gEfiGlobalVariableGuid, &Option), EFI_SUCCESS) << T.To;
      std::string Description;
      for (const CHAR16 *C = Option.Description; C != nullptr && *C != 0; ++C) Description.push_back(char(*C));
      EXPECT_EQ(Description, T.Description) << "Boot" << T.To;
      EXPECT_EQ(GetTagDeviceKey(Option.Tag), T.Key) << "Boot" << T.To;
      EXPECT_NE(Option.Attributes & LOAD_OPTION_ACTIVE, 0u);
      ReleaseLoadOption(&Option);
    }
  });
  // The machine's SATA SSD (inventory key 18, category HDD:SATA) finds the firmware's option of
  // its disk and takes it over.
  ASSERT_FALSE(Seen.empty()) << "no take-over line among " << Lines.size() << " lines";
  bool Ssd = false;
  for (const TakeOver &T : Seen) Ssd = Ssd || (T.Key == 18 && T.Category == "HDD:SATA" && T.From != T.To);
  EXPECT_TRUE(Ssd);
}

TEST_F(DecisionTraceScenario, FullBootThenFastBootShowTheirDecisionsInOrder) {
  Load("machines/default.json");
  const std::vector<std::string> First = Boot(0);
  const size_t StartUp = IndexOf(First, "[Sequencer] start-up: full boot: ");
  const size_t UefiList = IndexOf(First, "[Sequencer] list: ZQ_UefiBootOrder written: mode on, ");
  const size_t BootOrder = IndexOf(First, "[Sequencer] list: BootOrder set in list order: ");
  const size_t Status = IndexOf(First, "[QuickStart] boot status point: FastBootStatus 0");
  EXPECT_LT(StartUp, UefiList);
  EXPECT_LT(UefiList, BootOrder);
  EXPECT_LT(BootOrder, First.size());
  EXPECT_LT(Status, First.size());
  EXPECT_LT(IndexOf(First, "[Sequencer] create: Boot"), First.size());
  // Level 2 leaves out the detail of each write.
  EXPECT_EQ(IndexOf(First, "[Sequencer] written "), First.size());

  const std::vector<std::string> Second = Boot(1);
  EXPECT_LT(IndexOf(Second, "[Sequencer] start-up: both lists usable"), Second.size());
  EXPECT_LT(IndexOf(Second, "[QuickStart] decision: fast boot allowed"), Second.size());
  EXPECT_LT(IndexOf(Second, "[QuickStart] boot status point: FastBootStatus 1"), Second.size());
  for (const std::string &L : Second) EXPECT_EQ(L.find("take-over"), std::string::npos) << L;
}

// bootsim prints the same lines; a sign-in's outcome is there, the typed passwords are not.
TEST(DecisionTraceBootsim, SignInOutcomesWithoutThePasswords) {
  const std::string Command = std::string("'") + ZQ_BUILD_DIR + "/bootsim' run '" + ZQ_SOURCE_DIR +
                              "/machines/power-on-sign-in.json' --trace=decisions 2>&1 >/dev/null";
  FILE *P = popen(Command.c_str(), "r");
  ASSERT_NE(P, nullptr);
  std::string Err;
  char Buffer[4096];
  size_t N;
  while ((N = fread(Buffer, 1, sizeof(Buffer), P)) > 0) Err.append(Buffer, N);
  const int Status = pclose(P);
  ASSERT_TRUE(WIFEXITED(Status)) << Err;
  // Boot 1 types the right password, boot 2 three wrong ones (the machine's answers).
  const size_t Boot2 = Err.find("----- boot 2 -----");
  ASSERT_NE(Boot2, std::string::npos) << Err;
  EXPECT_NE(Err.find("[Gatekeeper] prompt: password accepted"), std::string::npos) << Err;
  EXPECT_LT(Err.find("[Gatekeeper] prompt: password accepted"), Boot2);
  EXPECT_NE(Err.find("[Gatekeeper] prompt: password refused, 0 attempts left", Boot2), std::string::npos) << Err;
  EXPECT_NE(Err.find("[Gatekeeper] lock screen", Boot2), std::string::npos) << Err;
  for (const char *Secret : {"power-secret", "admin-secret", "wrong-one", "wrong-two", "wrong-three"})
    EXPECT_EQ(Err.find(Secret), std::string::npos) << Secret;
}

}  // namespace
