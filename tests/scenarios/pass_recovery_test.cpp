// A boot-order pass cut short by a reset is finished by the next boot without leaving copies
// behind: the options the pass stored before listing them are listed under their numbers, and
// the old place of content that a take-over had already written at its new number goes. Without
// this the next pass stored second copies beside the first, unlisted for good.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

const std::string kTakeOver = ZQ_SOURCE_DIR "/machines/reliability/take-over.json";

nlohmann::json BootsimJson(const std::string &Machine, int Boots, const std::string &Extra = "") {
  const std::string Command = std::string("'") + ZQ_BUILD_DIR "/bootsim' run '" + Machine + "' --json --boots " +
                              std::to_string(Boots) + " --drivers Sequencer " + Extra + " 2>/dev/null";
  std::string Out;
  FILE *P = popen(Command.c_str(), "r");
  if (P == nullptr) return nlohmann::json();
  char Buffer[4096];
  size_t N;
  while ((N = fread(Buffer, 1, sizeof(Buffer), P)) > 0) Out.append(Buffer, N);
  const int Status = pclose(P);
  if (!WIFEXITED(Status) || WEXITSTATUS(Status) != 0) return nlohmann::json();
  return nlohmann::json::parse(Out, nullptr, false);
}

// The non-volatile variables of a boot, name -> data.
std::map<std::string, std::string> NvStore(const nlohmann::json &Boot) {
  std::map<std::string, std::string> S;
  for (const nlohmann::json &V : Boot["variables"])
    if (V["attributes"].get<int>() & 1) S[V["name"].get<std::string>()] = V["data"].get<std::string>();
  return S;
}

const std::string kDefault = ZQ_SOURCE_DIR "/machines/default.json";
const std::string kShortFormDisks = ZQ_SOURCE_DIR "/machines/short-form-disks-inventory.json";
const std::string kOsShortForm = ZQ_SOURCE_DIR "/machines/reliability/os-short-form.json";

// A power loss after any store write of the first pass: the next boot finishes the pass, and its
// store is the fault-free run's, numbers included. The cut pass may have stored new options and
// backups that nothing lists yet, and taken content over into a device's number; the finishing
// pass lists those under the same numbers and numbers what it adds as the cut pass did (the
// stored options keep their old content until every new option stands). Before, a device option
// stored ahead of BootOrder stayed unlisted for good beside a second copy, and every later number
// shifted by one; on the machine with six short-form options, the device's new place was taken
// for the old place of moved content (BootOrder still listed the user's option it took over) and
// deleted, and an option adopted in place was taken for the device's own. On the machine where
// setup left a reordering of the UEFI list and BootNext names an option, a pass cut after it
// wrote the reordered list was finished by one that made the list follow BootOrder (BootNext's
// option first), which the pass that applies the user's order does not.
TEST(PassRecovery, PowerLossAfterAnyWriteOfThePassEndsInTheFaultFreeStore) {
  for (const std::string &Machine : {kTakeOver, kDefault, kShortFormDisks, kOsShortForm}) {
    SCOPED_TRACE(Machine);
    const nlohmann::json Free = BootsimJson(Machine, 2);
    ASSERT_TRUE(Free.is_object());
    const auto Settled = NvStore(Free["boots"][1]);
    ASSERT_EQ(Settled, NvStore(Free["boots"][0])) << "the fault-free run settles in its first boot";
    const int Writes = Free["boots"][0]["counters"]["store_changing_writes"].get<int>();
    ASSERT_GT(Writes, 8) << "the pass adds and takes over options";
    for (int K = 1; K <= Writes; ++K) {
      SCOPED_TRACE("power loss after write " + std::to_string(K));
      const nlohmann::json Run = BootsimJson(Machine, 2, "--power-loss-after-writes " + std::to_string(K));
      ASSERT_TRUE(Run.is_object());
      ASSERT_TRUE(Run["boots"][0]["ended_by_power_loss"].get<bool>());
      EXPECT_EQ(NvStore(Run["boots"][1]), Settled);
    }
  }
}

// The numbers BootOrder lists in a boot.
std::vector<int> Listed(const nlohmann::json &Boot) {
  std::vector<int> Numbers;
  for (const nlohmann::json &V : Boot["variables"]) {
    if (V["name"] != "BootOrder") continue;
    const std::string Hex = V["data"];
    for (size_t i = 0; i + 4 <= Hex.size(); i += 4)
      Numbers.push_back(std::stoi(Hex.substr(i + 2, 2) + Hex.substr(i, 2), nullptr, 16));
  }
  return Numbers;
}

// Each allocation of the pass failing once: the device option the machine starts with stays
// stored and listed. A failed allocation once took it out of BootOrder (an enumeration that missed
// its device read as the device being gone; a BootOrder rebuilt from a collection that could not
// read every option) or deleted it (a device the run never got to read as one nobody serves).
TEST(PassRecovery, AFailedAllocationNeverCostsTheListedDeviceOption) {
  const nlohmann::json Free = BootsimJson(kTakeOver, 1);
  ASSERT_TRUE(Free.is_object());
  const std::vector<int> FreeOrder = Listed(Free["boots"][0]);
  ASSERT_NE(std::find(FreeOrder.begin(), FreeOrder.end(), 1), FreeOrder.end());
  const int Allocations = Free["boots"][0]["counters"]["allocations"].get<int>();
  ASSERT_GT(Allocations, 100);
  for (int K = 1; K <= Allocations; ++K) {
    SCOPED_TRACE("allocation " + std::to_string(K) + " fails");
    const nlohmann::json Run = BootsimJson(kTakeOver, 1, "--fail-allocation " + std::to_string(K));
    ASSERT_TRUE(Run.is_object());
    const std::vector<int> Order = Listed(Run["boots"][0]);
    EXPECT_NE(std::find(Order.begin(), Order.end(), 1), Order.end());
    EXPECT_EQ(NvStore(Run["boots"][0]).count("Boot0001"), 1u);
  }
}

// The machine of the test above with the mark of a pass that did not finish (or without it), and
// two Boot#### that no order names: Boot0007 with the content of the listed Boot0001 (the old
// place of moved content), Boot0008 an operating system's own option.
std::string MachineWithUnlistedOptions(bool Marked) {
  std::ifstream In(kTakeOver);
  nlohmann::json M = nlohmann::json::parse(In);
  nlohmann::json Copy;
  for (const nlohmann::json &V : M["variables"])
    if (V["name"] == "Boot0001") Copy = V;
  Copy["name"] = "Boot0007";
  Copy["load_option"]["tag"] = 16;  // the tag may differ: the listed place is the rewritten one
  M["variables"].push_back(Copy);
  M["variables"].push_back({{"name", "Boot0008"},
                            {"attributes", 7},
                            {"load_option",
                             {{"attributes", 1},
                              {"description", "OS Loader"},
                              {"file_path_hex", "040412005c0041002e0045004600490000007fff0400"},
                              {"trailer", false}}}});
  if (Marked)
    M["variables"].push_back(
        {{"name", "ZQ_BootOrderPassUnfinished"}, {"guid", "vendor"}, {"attributes", 3}, {"data", "01"}});
  char Template[] = "/tmp/pass_recovery_XXXXXX";
  const int Fd = mkstemp(Template);
  if (Fd < 0) return "";
  close(Fd);
  std::ofstream(Template) << M.dump();
  return Template;
}

TEST(PassRecovery, OnlyAPassAfterAnUnfinishedOneDeletesTheOldPlaceOfMovedContent) {
  struct Case {
    bool Marked;
    bool CopyStays;
  };
  for (const Case &C : {Case{false, true}, Case{true, false}}) {
    SCOPED_TRACE(C.Marked ? "after an unfinished pass" : "after a finished pass");
    const std::string Machine = MachineWithUnlistedOptions(C.Marked);
    ASSERT_FALSE(Machine.empty());
    const nlohmann::json Run = BootsimJson(Machine, 1);
    unlink(Machine.c_str());
    ASSERT_TRUE(Run.is_object());
    const auto Store = NvStore(Run["boots"][0]);
    EXPECT_EQ(Store.count("Boot0007"), C.CopyStays ? 1u : 0u);
    EXPECT_EQ(Store.count("Boot0008"), 1u) << "an unlisted option with content of its own stays";
    EXPECT_EQ(Store.count("ZQ_BootOrderPassUnfinished"), 0u);
  }
}

}  // namespace
