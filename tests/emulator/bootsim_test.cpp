// bootsim as a process: the --json contract, the readable report and the refusal of bad machines.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/boot_device_inventory.h"

namespace {

struct ProcessResult {
  int ExitCode = -1;
  std::string Out;
  std::string Err;
};

class BootsimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char Template[] = "/tmp/bootsim_test_XXXXXX";
    ASSERT_NE(mkdtemp(Template), nullptr);
    Dir_ = Template;
  }
  void TearDown() override {
    for (const std::string &F : Files_) unlink(F.c_str());
    rmdir(Dir_.c_str());
  }

  std::string WriteFile(const std::string &Name, const std::string &Text) {
    std::string Path = Dir_ + "/" + Name;
    std::ofstream(Path) << Text;
    Files_.push_back(Path);
    return Path;
  }

  ProcessResult Bootsim(const std::string &Arguments) {
    std::string ErrPath = Dir_ + "/stderr.txt";
    if (std::find(Files_.begin(), Files_.end(), ErrPath) == Files_.end()) Files_.push_back(ErrPath);
    std::string Command = std::string("'") + ZQ_BUILD_DIR "/bootsim' " + Arguments + " 2>'" + ErrPath + "'";
    ProcessResult R;
    FILE *P = popen(Command.c_str(), "r");
    if (P == nullptr) return R;
    char Buffer[4096];
    size_t N;
    while ((N = fread(Buffer, 1, sizeof(Buffer), P)) > 0) R.Out.append(Buffer, N);
    int Status = pclose(P);
    R.ExitCode = WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
    std::ifstream E(ErrPath);
    std::stringstream S;
    S << E.rdbuf();
    R.Err = S.str();
    return R;
  }

  std::string Dir_;
  std::vector<std::string> Files_;
};

// A namespace none of the drivers uses, so its variable must come out exactly as it went in.
constexpr char kMachine[] = R"({
  "variables": [
    {"name": "Untouched", "guid": "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9", "attributes": 7, "data": "DEADBEEF0001Ff"},
    {"name": "BootOrder", "u16": [1]},
    {"name": "Boot0001", "load_option": {"description": "Disk", "file_path_hex": "7fff0400", "tag": 36883}}
  ],
  "cmos": {"upper": {"EB": "01"}, "lower": {"e": "a5"}}
})";

TEST_F(BootsimTest, JsonFollowsTheContractAndKeepsUntouchedVariablesByteForByte) {
  std::string File = WriteFile("machine.json", kMachine);
  ProcessResult R = Bootsim("run '" + File + "' --json --boots 2 --drivers Sequencer,Gatekeeper");
  ASSERT_EQ(R.ExitCode, 0) << R.Err;
  nlohmann::json J = nlohmann::json::parse(R.Out, nullptr, false);
  ASSERT_FALSE(J.is_discarded()) << R.Out;
  ASSERT_TRUE(J["boots"].is_array());
  ASSERT_EQ(J["boots"].size(), 2u);

  const std::regex UpperGuid("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$");
  const std::regex LowerHex("^([0-9a-f]{2})*$");
  const std::regex TwoUpperHex("^[0-9A-F]{2}$");
  for (const nlohmann::json &Boot : J["boots"]) {
    ASSERT_TRUE(Boot["variables"].is_array());
    bool FoundUntouched = false;
    for (const nlohmann::json &V : Boot["variables"]) {
      ASSERT_TRUE(V["name"].is_string());
      ASSERT_TRUE(V["attributes"].is_number_integer());
      EXPECT_TRUE(std::regex_match(V["guid"].get<std::string>(), UpperGuid)) << V.dump();
      EXPECT_TRUE(std::regex_match(V["data"].get<std::string>(), LowerHex)) << V.dump();
      if (V["name"] == "Untouched") {
        FoundUntouched = true;
        EXPECT_EQ(V["guid"], "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9");
        EXPECT_EQ(V["attributes"], 7);
        EXPECT_EQ(V["data"], "deadbeef0001ff");
      }
    }
    EXPECT_TRUE(FoundUntouched);

    ASSERT_TRUE(Boot["cmos"]["upper"].is_object());
    ASSERT_TRUE(Boot["cmos"]["lower"].is_object());
    for (const char *Bank : {"upper", "lower"})
      for (auto It = Boot["cmos"][Bank].begin(); It != Boot["cmos"][Bank].end(); ++It) {
        EXPECT_TRUE(std::regex_match(It.key(), TwoUpperHex)) << It.key();
        EXPECT_TRUE(std::regex_match(It.value().get<std::string>(), TwoUpperHex)) << It.value();
        EXPECT_NE(It.value(), "00");
      }
    EXPECT_EQ(Boot["cmos"]["lower"]["0E"], "A5");
    EXPECT_TRUE(Boot["cmos"]["upper"].contains("EB"));

    ASSERT_EQ(Boot["drivers"].size(), 2u);
    EXPECT_EQ(Boot["drivers"][0]["name"], "Sequencer");
    EXPECT_EQ(Boot["drivers"][1]["name"], "Gatekeeper");
    EXPECT_TRUE(Boot["drivers"][0]["status"].is_string());
    EXPECT_TRUE(Boot["ended_by_reset"].is_boolean());
    EXPECT_TRUE(Boot["protocols"].is_array());
    ASSERT_TRUE(Boot["status_codes"].is_array());
    for (const nlohmann::json &S : Boot["status_codes"]) {
      for (const char *K : {"type", "value", "instance"}) EXPECT_TRUE(S[K].is_number_integer()) << S.dump();
      EXPECT_TRUE(S["caller_id"].is_null() || std::regex_match(S["caller_id"].get<std::string>(), UpperGuid));
      EXPECT_TRUE(S["data_type"].is_null() || std::regex_match(S["data_type"].get<std::string>(), UpperGuid));
      EXPECT_TRUE(std::regex_match(S["data"].get<std::string>(), LowerHex));
    }
    for (const char *K : {"get_variable", "set_variable", "bytes_written"})
      EXPECT_TRUE(Boot["counters"][K].is_number_unsigned()) << K;
    // The per-boot records are always there, empty when nothing was recorded.
    for (const char *K : {"service_calls", "boot_attempts", "screens", "resets", "faults"})
      EXPECT_TRUE(Boot[K].is_array()) << K;
    EXPECT_TRUE(Boot["resets"].empty());
  }
}

TEST_F(BootsimTest, ReadableReportDecodesTheDefaultMachine) {
  ProcessResult R = Bootsim("run '" ZQ_SOURCE_DIR "/machines/default.json'");
  ASSERT_EQ(R.ExitCode, 0) << R.Err;
  // The default machine runs a full boot and then a fast one (machines/default.json).
  for (const char *Expected : {"=== Boot 1", "=== Boot 2", "Moments: variable_arch, drivers, boot_status_point",
                               "Sequencer", "Gatekeeper", "BootOrder", "ZQ_UefiBootOrder", "0x007B:", "HDD:SATA:1",
                               "disk-0 map, kind 0 (UEFI)", "HII package lists registered (7)",
                               "982ECA04-0492-4AF0-9C6E-354A3BEAC9FF: 15 string packages",
                               "\"Internal Disk\"", "PciRoot(0x0)/Pci(0x17,0x0)/Sata(0x0,0xFFFF,0x0)",
                               "0x00009013: valid, device option, class 2 (fixed block), key 0x0012",
                               "(automatic-option marker)", "ZQ_BootOptions", "Counters:"})
    EXPECT_NE(R.Out.find(Expected), std::string::npos) << "missing: " << Expected << "\n" << R.Out;
}

TEST_F(BootsimTest, BadMachineFileOrArgumentsExitNonZeroWithAMessage) {
  std::string Bad = WriteFile("bad.json", R"({"variables": [{"name": "A", "data": "abc"}]})");
  ProcessResult R = Bootsim("run '" + Bad + "' --json");
  EXPECT_NE(R.ExitCode, 0);
  EXPECT_TRUE(R.Out.empty()) << R.Out;
  EXPECT_NE(R.Err.find("variables[0].data: odd number of hex digits"), std::string::npos) << R.Err;

  R = Bootsim("run '" + Dir_ + "/missing.json'");
  EXPECT_NE(R.ExitCode, 0);
  EXPECT_NE(R.Err.find("missing.json: cannot read"), std::string::npos) << R.Err;

  std::string BadAnswer = WriteFile("answer.json", R"({"answers": [[], [{"key": "F13"}]]})");
  R = Bootsim("run '" + BadAnswer + "'");
  EXPECT_EQ(R.ExitCode, 1);
  EXPECT_NE(R.Err.find("answers[1][0].key: unknown key \"F13\""), std::string::npos) << R.Err;

  // An inventory list longer than the inventory takes is refused, not a crash in the boot.
  std::string Devices;
  const int TooMany = static_cast<int>(BootDeviceInventory::kMaxDevices) + 1;
  for (int i = 0; i < TooMany; ++i)
    Devices += std::string(i ? ", " : "") + R"({"key": )" + std::to_string(i + 1) + R"(, "device_path_hex": "7fff0400"})";
  std::string Crowded = WriteFile("crowded.json", R"({"platform": {"inventory": {"uefi": [)" + Devices + "]}}}");
  R = Bootsim("run '" + Crowded + "' --json");
  EXPECT_EQ(R.ExitCode, 1);
  EXPECT_NE(R.Err.find("platform.inventory.uefi: holds " + std::to_string(TooMany) +
                       " devices; the inventory takes at most " + std::to_string(TooMany - 1) + " per list"),
            std::string::npos)
      << R.Err;

  std::string Good = WriteFile("good.json", "{}");
  for (const std::string &Args : {std::string("run '") + Good + "' --boots 0", std::string("run '") + Good +
                                                                                  "' --drivers Sequencer,Nobody",
                                  std::string("frobnicate")}) {
    R = Bootsim(Args);
    EXPECT_NE(R.ExitCode, 0) << Args;
    EXPECT_FALSE(R.Err.empty()) << Args;
  }
}

std::string ReadAll(const std::string &Path) {
  std::ifstream In(Path, std::ios::binary);
  std::stringstream S;
  S << In.rdbuf();
  return S.str();
}

std::vector<std::string> Lines(const std::string &Text) {
  std::vector<std::string> L;
  std::stringstream S(Text);
  for (std::string Line; std::getline(S, Line);) L.push_back(Line);
  return L;
}

// A dump in the efivarfs layout: run --export writes it, import turns it into a machine file whose
// store exports byte for byte the same, decode reads it as a directory or a tar, bad files are
// named and skipped, and Debian's efibootmgr reads the same boot entries from it.
TEST_F(BootsimTest, VariableDumpsRoundTripAndDecodeAsEfibootmgrShowsThem) {
  const std::string D1 = Dir_ + "/d1", D2 = Dir_ + "/d2";
  ProcessResult R = Bootsim("run '" ZQ_SOURCE_DIR "/machines/default.json' --boots 1 --export '" + D1 + "'");
  ASSERT_EQ(R.ExitCode, 0) << R.Err;
  const std::string Global = "-8be4df61-93ca-11d2-aa0d-00e098032b8c";
  auto Put = [&](const std::string &Name, const std::string &Bytes) { std::ofstream(D1 + "/" + Name) << Bytes; };
  Put("Timeout" + Global, std::string("\x07\0\0\0\x05\0", 6));
  Put("BootCurrent" + Global, std::string("\x06\0\0\0\x01\0", 6));
  Put("BootNext" + Global, std::string("\x07\0\0\0\x03\0", 6));
  ASSERT_TRUE(std::ifstream(D1 + "/BootOrder" + Global).good()) << "the export holds BootOrder";

  // The drivers' store, imported and run with no moments, exports exactly the same files.
  R = Bootsim("import '" + D1 + "'");
  ASSERT_EQ(R.ExitCode, 0) << R.Err;
  nlohmann::json Machine = nlohmann::json::parse(R.Out, nullptr, false);
  ASSERT_TRUE(Machine.is_object()) << R.Out;
  Machine["moments"] = nlohmann::json::array();
  std::string File = WriteFile("imported.json", Machine.dump());
  R = Bootsim("run '" + File + "' --export '" + D2 + "'");
  ASSERT_EQ(R.ExitCode, 0) << R.Err;
  size_t Compared = 0;
  for (const nlohmann::json &V : Machine["variables"]) {
    std::string Guid = V["guid"].get<std::string>();
    for (char &C : Guid) C = static_cast<char>(tolower(C));
    const std::string Name = V["name"].get<std::string>() + "-" + Guid;
    EXPECT_EQ(ReadAll(D2 + "/" + Name), ReadAll(D1 + "/" + Name)) << Name;
    ++Compared;
  }
  EXPECT_GE(Compared, 20u);

  // Bad files are named and skipped; the rest is still read.
  Put("Junk", "12345");
  Put("Short" + Global, "12");
  R = Bootsim("decode '" + D1 + "'");
  ASSERT_EQ(R.ExitCode, 0) << R.Err;
  EXPECT_NE(R.Err.find("Junk skipped: name without a GUID"), std::string::npos) << R.Err;
  EXPECT_NE(R.Err.find("Short" + Global + " skipped: shorter than 4 bytes"), std::string::npos) << R.Err;
  const std::string Decoded = R.Out;
  for (const char *Expected : {"BootNext: 0003\n", "BootCurrent: 0001\n", "Timeout: 5 seconds\n",
                               "Boot0001* ZQ SSD 256 \tPciRoot(0x0)/Pci(0x17,0x0)/Sata(0x0,0xFFFF,0x0)",
                               "Variables of this system:", "ZQ_UefiBootOrder", "Count:", "Other variables:",
                               "PlatformLang-8BE4DF61-93CA-11D2-AA0D-00E098032B8C  (NV+BS+RT, "})
    EXPECT_NE(Decoded.find(Expected), std::string::npos) << Expected << "\n" << Decoded;

  // A tar of the directory reads the same.
  ASSERT_EQ(system(("tar -cf '" + Dir_ + "/d1.tar' -C '" + Dir_ + "' d1").c_str()), 0);
  R = Bootsim("decode '" + Dir_ + "/d1.tar'");
  ASSERT_EQ(R.ExitCode, 0) << R.Err;
  EXPECT_EQ(R.Out, Decoded);

  // Debian's efibootmgr on the same dump: the same lines, the device path aside (it prints older
  // text forms of some nodes).
  if (system("command -v efibootmgr >/dev/null 2>&1") != 0) {
    system(("rm -rf '" + D1 + "' '" + D2 + "' '" + Dir_ + "/d1.tar'").c_str());
    GTEST_SKIP() << "efibootmgr is not installed (tools/install-deps.sh installs it)";
  }
  const std::string Out = Dir_ + "/efibootmgr.txt";
  ASSERT_EQ(system(("EFIVARFS_PATH='" + D1 + "/' efibootmgr -v > '" + Out + "' 2>/dev/null").c_str()), 0);
  std::vector<std::string> Theirs = Lines(ReadAll(Out)), Ours = Lines(Decoded);
  unlink(Out.c_str());
  ASSERT_GE(Theirs.size(), 8u);
  ASSERT_GE(Ours.size(), Theirs.size());
  for (size_t i = 0; i < Theirs.size(); ++i) {
    if (Theirs[i].rfind("Boot", 0) == 0 && Theirs[i].find('\t') != std::string::npos) {
      EXPECT_EQ(Ours[i].substr(0, Ours[i].find('\t')), Theirs[i].substr(0, Theirs[i].find('\t'))) << i;
    } else {
      EXPECT_EQ(Ours[i], Theirs[i]) << i;
    }
  }
  system(("rm -rf '" + D1 + "' '" + D2 + "' '" + Dir_ + "/d1.tar'").c_str());
}

// The per-boot records end to end: a moment's service call and the screens of a dialog stand-in,
// the first answered from "answers", the next marked as finding none; the typed text never shows.
TEST_F(BootsimTest, RecordsOfScreensAndServiceCallsShowInBothForms) {
  std::string File = WriteFile("gatekeeper.json", R"json({"drivers": ["Gatekeeper"],
    "moments": ["variable_arch", "drivers", "credential_store", "authenticate_admin"],
    "platform": {"post_dialog": true, "keyboard_layouts": {"layouts": ["English (US)"], "current": 0},
                 "credentials": [{"name": "AdminPW", "password": "admin-pw", "role": 2}]},
    "answers": [{"text": "typed-secret"}]})json");
  ProcessResult R = Bootsim("run '" + File + "' --json");
  ASSERT_EQ(R.ExitCode, 0) << R.Err;
  EXPECT_EQ(R.Out.find("typed-secret"), std::string::npos);
  nlohmann::json J = nlohmann::json::parse(R.Out, nullptr, false);
  ASSERT_FALSE(J.is_discarded());
  const nlohmann::json &Boot = J["boots"][0];
  ASSERT_EQ(Boot["service_calls"].size(), 1u) << Boot["service_calls"].dump();
  EXPECT_EQ(Boot["service_calls"][0]["operation"], "authenticate_admin");
  EXPECT_TRUE(Boot["service_calls"][0]["status"].is_string());
  const nlohmann::json &Screens = Boot["screens"];
  ASSERT_GE(Screens.size(), 2u) << Screens.dump();
  EXPECT_EQ(Screens[0]["component"], "post_dialog");
  EXPECT_TRUE(Screens[0]["slot"].is_number_unsigned());
  EXPECT_EQ(Screens[0]["answer"], "text (12 characters)");
  EXPECT_EQ(Screens[0]["unanswered"], false);
  EXPECT_TRUE(Screens[0]["lines"].is_array() && Screens[0]["items"].is_array());
  EXPECT_EQ(Screens[1]["unanswered"], true);
  EXPECT_TRUE(Screens[1]["answer"].is_null());

  R = Bootsim("run '" + File + "'");
  ASSERT_EQ(R.ExitCode, 0) << R.Err;
  EXPECT_EQ(R.Out.find("typed-secret"), std::string::npos);
  for (const char *Expected : {"Service calls (1):", "authenticate_admin", "Screens (", "post_dialog slot ",
                               "-> text (12 characters)", "NO ANSWER LEFT (Aborted)"})
    EXPECT_NE(R.Out.find(Expected), std::string::npos) << Expected << "\n" << R.Out;
}

// Help lists the commands, the options and every declared machine-file key with its example.
TEST_F(BootsimTest, HelpListsCommandsOptionsAndMachineFileKeys) {
  ProcessResult R = Bootsim("--help");
  ASSERT_EQ(R.ExitCode, 0) << R.Err;
  for (const char *Expected : {"bootsim run MACHINE.json", "--export DIR", "bootsim decode", "bootsim import",
                               "top level:", "variables[].load_option:", "platform:", "\"boots\": 2",
                               "answers", "file_path_hex", "inventory", "comment"})
    EXPECT_NE(R.Out.find(Expected), std::string::npos) << Expected << "\n" << R.Out;
  R = Bootsim("decode --help");
  ASSERT_EQ(R.ExitCode, 0);
  EXPECT_NE(R.Out.find("efibootmgr -v"), std::string::npos) << R.Out;
  R = Bootsim("import --help");
  ASSERT_EQ(R.ExitCode, 0);
  EXPECT_NE(R.Out.find("machine.json"), std::string::npos) << R.Out;
  EXPECT_EQ(Bootsim("help nothing").ExitCode, 2);
}

// The start-up decision on the machines of machines/startup/ (disks, a USB stick and a PXE NIC; only
// Sequencer's entry runs): each case either demands a full boot or leaves the boot alone, and the
// decision never writes a variable.
TEST_F(BootsimTest, StartupMachinesShowTheFullBootDecision) {
  const struct {
    const char *File;
    bool Marker;
  } Cases[] = {
      {"fresh", true},          {"healthy", false},         {"uefi-mode-empty", true},
      {"legacy-empty-allowed", false}, {"legacy-empty-security-absent", true}, {"pending-reorder", true},
      {"no-bootorder", true},
  };
  for (const auto &C : Cases) {
    std::string Path = std::string(ZQ_SOURCE_DIR) + "/machines/startup/" + C.File + ".json";
    ProcessResult R = Bootsim("run '" + Path + "' --json");
    ASSERT_EQ(R.ExitCode, 0) << C.File << ": " << R.Err;
    nlohmann::json J = nlohmann::json::parse(R.Out, nullptr, false);
    ASSERT_FALSE(J.is_discarded()) << C.File;
    const nlohmann::json &Boot = J["boots"][0];
    bool Marker = false;
    for (const nlohmann::json &P : Boot["protocols"]) Marker = Marker || P == "FULL_BOOT_MARKER_PROTOCOL";
    EXPECT_EQ(Marker, C.Marker) << C.File;
    EXPECT_EQ(Boot["counters"]["set_variable"], 0) << C.File << ": the decision writes nothing";
  }
}

// The fault options strike the named boot only and show in "faults"; the store limits of the
// machine file make a driver's write fail with a status code.
TEST_F(BootsimTest, InjectedFaultsStrikeTheNamedBootAndShowInJson) {
  const std::string Default = "run '" ZQ_SOURCE_DIR "/machines/default.json' --json --boots 3";
  ProcessResult Free = Bootsim(Default);
  ProcessResult Lost = Bootsim(Default + " --power-loss-after-writes 5");
  ASSERT_EQ(Free.ExitCode, 0) << Free.Err;
  ASSERT_EQ(Lost.ExitCode, 0) << Lost.Err;
  nlohmann::json F = nlohmann::json::parse(Free.Out), L = nlohmann::json::parse(Lost.Out);
  ASSERT_GT(F["boots"][0]["counters"]["store_changing_writes"], 5) << "the default machine's full boot writes more";
  EXPECT_TRUE(F["boots"][0]["faults"].empty());
  const nlohmann::json &Boot1 = L["boots"][0];
  EXPECT_TRUE(Boot1["ended_by_power_loss"]);
  EXPECT_EQ(Boot1["counters"]["store_changing_writes"], 5);
  ASSERT_EQ(Boot1["faults"].size(), 1u);
  EXPECT_EQ(Boot1["faults"][0]["service"], "SetVariable");
  EXPECT_EQ(Boot1["faults"][0]["count"], 5);
  EXPECT_TRUE(Boot1["faults"][0]["variable"].is_string());
  EXPECT_NE(Boot1["variables"], F["boots"][0]["variables"]) << "the writes after the fifth never happened";
  EXPECT_FALSE(L["boots"][1]["ended_by_power_loss"]);
  EXPECT_TRUE(L["boots"][1]["faults"].empty());

  ProcessResult Alloc = Bootsim(Default + " --fail-allocation 286 --fail-allocations-from 2:3");
  ASSERT_EQ(Alloc.ExitCode, 0) << Alloc.Err;
  nlohmann::json A = nlohmann::json::parse(Alloc.Out);
  ASSERT_EQ(A["boots"][0]["faults"].size(), 1u);
  EXPECT_EQ(A["boots"][0]["faults"][0],
            nlohmann::json::parse(R"({"service": "AllocatePool", "count": 286, "variable": null})"));
  const nlohmann::json &Boot2 = A["boots"][1]["faults"];
  ASSERT_FALSE(Boot2.empty());
  EXPECT_EQ(Boot2[0]["count"], 3);
  EXPECT_EQ(Boot2.size(), A["boots"][1]["counters"]["allocations"].get<size_t>() - 2) << "every one from the third";
  EXPECT_TRUE(A["boots"][2]["faults"].empty());

  // A largest variable below the vendor list's size: every write of it fails and is reported.
  std::string Small = WriteFile("small.json", R"({
    "variables": [{"name": "BootOrder", "u16": [1]},
                  {"name": "Boot0001", "load_option": {"description": "Disk", "file_path_hex": "7fff0400"}}],
    "platform": {"max_variable_bytes": 120}})");
  ProcessResult R = Bootsim("run '" + Small + "' --json --drivers Sequencer");
  ASSERT_EQ(R.ExitCode, 0) << R.Err;
  nlohmann::json J = nlohmann::json::parse(R.Out);
  for (const nlohmann::json &V : J["boots"][0]["variables"]) EXPECT_NE(V["name"], "ZQ_UefiBootOrder");
  EXPECT_FALSE(J["boots"][0]["status_codes"].empty()) << "the failed write is reported";

  std::string Full = WriteFile("full.json", R"({"variables": [{"name": "A", "data": "00"}],
    "platform": {"variable_store_bytes": 39}})");
  R = Bootsim("run '" + Full + "'");
  EXPECT_EQ(R.ExitCode, 1);
  EXPECT_NE(R.Err.find("platform.variable_store_bytes: the file's variables take 40 bytes"), std::string::npos)
      << R.Err;
}

TEST_F(BootsimTest, BadFaultPointsAreRefused) {
  std::string Good = WriteFile("good.json", "{}");
  for (const char *Args : {"--power-loss-after-writes 0", "--power-loss-after-writes x", "--fail-allocation 1:0",
                           "--fail-allocation 0:1", "--fail-allocations-from :3", "--fail-allocation 3:",
                           "--fail-allocation 2:1", "--fail-allocation 1 --fail-allocations-from 1:4",
                           "--power-loss-after-writes"}) {
    ProcessResult R = Bootsim("run '" + Good + "' " + Args);
    EXPECT_EQ(R.ExitCode, 2) << Args;
    EXPECT_NE(R.Err.find("bootsim: "), std::string::npos) << Args;
  }
}

// A boot-order pass cut short by a power loss or a failed allocation leaves the unfinished-pass
// mark, so the next boot is a full one that ends where a fault-free run does. Without the mark the
// stored vendor lists made every later boot a fast one that never finished the work.
TEST_F(BootsimTest, PassCutShortIsFinishedByTheNextBoot) {
  // QuickStart is left out: its own write (FastBootStatus) and allocations at the boot-status point
  // would move the fault points below off Sequencer's pass.
  const std::string Default = "run '" ZQ_SOURCE_DIR
                              "/machines/default.json' --json --boots 3 --drivers Sequencer,Rescuer,Configurator,Gatekeeper";
  nlohmann::json Free = nlohmann::json::parse(Bootsim(Default).Out);
  auto NvStore = [](const nlohmann::json &Boot) {
    std::map<std::string, std::string> S;
    for (const nlohmann::json &V : Boot["variables"])
      if (V["attributes"].get<int>() & 1) S[V["guid"].get<std::string>() + V["name"].get<std::string>()] = V["data"];
    return S;
  };
  auto Has = [](const nlohmann::json &Boot, const char *Name) {
    for (const nlohmann::json &V : Boot["variables"])
      if (V["name"] == Name) return true;
    return false;
  };
  auto Full = [](const nlohmann::json &Boot) {
    for (const nlohmann::json &P : Boot["protocols"])
      if (P == "FULL_BOOT_MARKER_PROTOCOL") return true;
    return false;
  };
  EXPECT_FALSE(Has(Free["boots"][0], "ZQ_BootOrderPassUnfinished"));
  EXPECT_FALSE(Full(Free["boots"][1])) << "the fault-free run fast-boots after its full boot";
  // The last but one write of the pass (the vendor lists are stored by then), and a pool allocation
  // late in the pass. The pass ends with the deletion of ZQ_BootOrderPassUnfinished; setup's
  // information pages write after it (SATA policy point), so the pass's writes are counted in the
  // trace of the first boot up to that deletion, not taken from the whole boot's counter.
  ProcessResult Traced = Bootsim(Default + " --trace");
  ASSERT_EQ(Traced.ExitCode, 0) << Traced.Err;
  int Writes = 0;
  bool PassEnded = false;
  std::istringstream TraceLines(Traced.Err);
  for (std::string Line; !PassEnded && std::getline(TraceLines, Line);) {
    if (Line.rfind("SetVariable(", 0) != 0) continue;
    ++Writes;
    PassEnded = Line.find("\"ZQ_BootOrderPassUnfinished\"") != std::string::npos && Line.find(", 0x0, 0)") != std::string::npos;
  }
  ASSERT_TRUE(PassEnded) << "the pass's closing write is in the trace";
  ASSERT_GT(Writes, 2);
  ASSERT_LT(Writes, Free["boots"][0]["counters"]["set_variable"].get<int>()) << "writes follow the pass in this boot";
  for (const std::string &Fault :
       {"--power-loss-after-writes " + std::to_string(Writes - 1), std::string("--fail-allocation 450")}) {
    SCOPED_TRACE(Fault);
    ProcessResult R = Bootsim(Default + " " + Fault);
    ASSERT_EQ(R.ExitCode, 0) << R.Err;
    nlohmann::json J = nlohmann::json::parse(R.Out);
    EXPECT_TRUE(Has(J["boots"][0], "ZQ_BootOrderPassUnfinished"));
    EXPECT_TRUE(Full(J["boots"][1])) << "the start-up decision distrusts the lists of an unfinished pass";
    EXPECT_FALSE(Has(J["boots"][1], "ZQ_BootOrderPassUnfinished"));
    EXPECT_EQ(NvStore(J["boots"][2]), NvStore(Free["boots"][2]));
  }
  ProcessResult R = Bootsim(Default + " --fail-allocation 450");
  bool Reported = false;
  const nlohmann::json Codes = nlohmann::json::parse(R.Out)["boots"][0]["status_codes"];
  for (const nlohmann::json &S : Codes)
    Reported = Reported || (S["type"] == 2 && S["value"] == 0x03058003);
  EXPECT_TRUE(Reported) << "the lost work is reported as an error status code";
}

}  // namespace

namespace {

// Sequencer settles in the boot that first sees the machine: every later boot stores nothing.
class SequencerSettles : public BootsimTest {};

TEST_F(SequencerSettles, EveryBootAfterTheFirstWritesNothingOnTheShippedMachines) {
  for (const char *File : {"default.json", "disks-usb-pxe.json"}) {
    SCOPED_TRACE(File);
    ProcessResult R = Bootsim(std::string("run '") + ZQ_SOURCE_DIR + "/machines/" + File +
                              "' --json --boots 3 --drivers Sequencer");
    ASSERT_EQ(R.ExitCode, 0) << R.Err;
    const nlohmann::json Out = nlohmann::json::parse(R.Out);
    ASSERT_EQ(Out["boots"].size(), 3u);
    EXPECT_GT(Out["boots"][0]["counters"]["set_variable"].get<uint64_t>(), 0u);
    for (size_t Boot = 1; Boot < 3; ++Boot)
      EXPECT_EQ(Out["boots"][Boot]["counters"]["set_variable"].get<uint64_t>(), 0u) << "boot " << Boot + 1;
  }
}

}  // namespace

namespace {

std::string HexOf(const std::vector<uint8_t> &B) {
  static const char *Digits = "0123456789abcdef";
  std::string S;
  for (uint8_t V : B) {
    S.push_back(Digits[V >> 4]);
    S.push_back(Digits[V & 15]);
  }
  return S;
}

// Short form of partition 1 (LBA 2048, 4096 blocks) with GUID 5a510000-0000-0000-0000-0000000000<i>.
std::string ShortFormHex(int I) {
  std::vector<uint8_t> N = {4, 1, 42, 0, 1, 0, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 16, 0, 0, 0, 0, 0, 0};
  const std::vector<uint8_t> Guid = {0x00, 0x00, 0x51, 0x5a, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(I)};
  N.insert(N.end(), Guid.begin(), Guid.end());
  N.push_back(2);
  N.push_back(2);
  N.insert(N.end(), {0x7f, 0xff, 4, 0});
  return HexOf(N);
}

// Several short-form options on several disks: the expansions share one cache, which must not be
// rewritten on every boot (each hit moved to the front in turn would change it every time).
TEST_F(SequencerSettles, ShortFormOptionsOnSeveralDisksStopWriting) {
  for (bool Inventory : {false, true}) {
    SCOPED_TRACE(Inventory ? "with inventory" : "without inventory");
    std::string Disks, Options, Devices, Order;
    for (int I = 0; I < 3; ++I) {
      const std::string Id = "d" + std::to_string(I), Sep = I ? ", " : "";
      Disks += Sep + R"({"id": ")" + Id + R"(", "bus": "sata", "port": )" + std::to_string(I) +
               R"(, "scheme": "gpt", "partitions": [{"type": "esp", "blocks": 4096, "guid": "00005a51-0000-0000-0000-0000000000)" +
               (I < 16 ? "0" : "") + "0123456789abcdef"[I] + R"(", "files": {"\\EFI\\BOOT\\BOOTX64.EFI": {"pe": {"machine": "x64", "subsystem": 10}}}}]})";
      Options += Sep + R"({"name": "Boot000)" + std::to_string(I) + R"(", "load_option": {"description": "OS )" +
                 std::to_string(I) + R"(", "file_path_hex": ")" + ShortFormHex(I) + R"(", "trailer": false}})";
      Devices += Sep + R"({"key": )" + std::to_string(I + 1) + R"(, "device": ")" + Id + R"(", "name": "Disk )" +
                 std::to_string(I) + R"(", "sort_key": )" + std::to_string(I + 1) +
                 R"(, "class": "fixed", "enabled": true, "managed": true, "category": "HDD:SATA", "slot": 1})";
      Order += Sep + std::to_string(I);
    }
    std::string Platform = R"({"disks": [)" + Disks + "]";
    if (Inventory) Platform += R"(, "inventory": {"uefi": [)" + Devices + R"(], "legacy": [], "protected": []})";
    Platform += "}";
    const std::string Machine = WriteFile(std::string("short") + (Inventory ? "i" : "") + ".json",
                                          R"({"platform": )" + Platform + R"(, "variables": [)" + Options +
                                              R"(, {"name": "BootOrder", "u16": [)" + Order + "]}]}");
    ProcessResult R = Bootsim("run '" + Machine + "' --json --boots 5 --drivers Sequencer");
    ASSERT_EQ(R.ExitCode, 0) << R.Err;
    const nlohmann::json Out = nlohmann::json::parse(R.Out);
    ASSERT_EQ(Out["boots"].size(), 5u);
    for (size_t Boot = 3; Boot < 5; ++Boot)
      EXPECT_EQ(Out["boots"][Boot]["counters"]["set_variable"].get<uint64_t>(), 0u) << "boot " << Boot + 1;
  }
}

}  // namespace
