// bootsim setup and the machine file's "setup" script, run as a user would run them: the "Boot
// Options" form of the default machine with both lists, a reordering and a toggle saved in setup
// (the toggle through Configurator's dispatch and the registry), the reordering applied to
// BootOrder by the next full boot, and refused scripts and forms.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

struct Result {
  int ExitCode = -1;
  std::string Out, Err;
};

class BootsimSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char Template[] = "/tmp/bootsim_setup_XXXXXX";
    ASSERT_NE(mkdtemp(Template), nullptr);
    Dir_ = Template;
  }
  void TearDown() override {
    unlink((Dir_ + "/m.json").c_str());
    unlink((Dir_ + "/err.txt").c_str());
    rmdir(Dir_.c_str());
  }
  std::string Machine(const nlohmann::json &Setup, int Boots) {
    std::ifstream In(ZQ_SOURCE_DIR "/machines/default.json");
    nlohmann::json D = nlohmann::json::parse(In);
    D["setup"] = Setup;
    D["boots"] = Boots;
    std::ofstream(Dir_ + "/m.json") << D.dump();
    return Dir_ + "/m.json";
  }
  Result Bootsim(const std::string &Arguments) {
    const std::string Err = Dir_ + "/err.txt";
    FILE *P = popen(("'" ZQ_BUILD_DIR "/bootsim' " + Arguments + " 2>'" + Err + "'").c_str(), "r");
    Result R;
    if (P == nullptr) return R;
    char B[4096];
    size_t N;
    while ((N = fread(B, 1, sizeof B, P)) > 0) R.Out.append(B, N);
    const int Status = pclose(P);
    R.ExitCode = WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
    std::stringstream S;
    S << std::ifstream(Err).rdbuf();
    R.Err = S.str();
    return R;
  }
  static std::string Variable(const nlohmann::json &Boot, const std::string &Name) {
    for (const nlohmann::json &V : Boot["variables"])
      if (V["name"] == Name) return V["data"];
    return "";
  }
  std::string Dir_;
};

TEST_F(BootsimSetupTest, InformationPageShowsTheTextsSentThroughTheSetupStringChannel) {
  // Both machines fill the pages at their SATA policy point (the default one after its two boots'
  // passes); the channel puts each text into the string its index names, so the page shows the
  // described machine.
  struct Case {
    const char *Machine;
    std::vector<std::string> Lines;
  };
  const Case Cases[] = {
      {"system_information.json",
       {"Product Name  ZQ Desk 400", "Processor Speed  2400 MHz", "Memory Size  8192 MB",
        "System BIOS  Q78 Ver. 01.02.00  05/12/2024", "Serial Number  CZC1234XYZ", "SKU Number  7QK21AV",
        "Universally Unique Identifier (UUID)  4c4c4544-0042-3510-8052-b4c04f4e3432",
        "System Board CT Number  PGBSD0A8J3K1Z2"}},
      {"default.json",
       {"Product Name  ZQ Book 640", "Processor Type  ZQ Processor 7 1360", "Processor Speed  2200 MHz",
        "Memory Size  16384 MB", "System BIOS  Q71 Ver. 02.04.01  09/30/2025", "Serial Number  5CG4210QZK",
        "SKU Number  8N4K2EA", "Product Family  ZQ Book",
        "Universally Unique Identifier (UUID)  6b1e0f52-93a4-4d2c-8e71-0a5c3f9d2b64", "System Board ID  8A3C",
        "System Board CT Number  PKBRL0C4Z9Q1M7", "Born On Date  09/30/2025"}},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Machine);
    const Result R = Bootsim(std::string("setup '") + ZQ_SOURCE_DIR + "/machines/" + C.Machine + "' --form Main/2");
    ASSERT_EQ(R.ExitCode, 0) << R.Err;
    for (const std::string &Line : C.Lines) EXPECT_NE(R.Out.find(Line), std::string::npos) << Line << "\n" << R.Out;
  }
}

TEST_F(BootsimSetupTest, BootOptionsFormOfTheDefaultMachineShowsBothLists) {
  const Result R = Bootsim("setup '" ZQ_SOURCE_DIR "/machines/default.json' --boots 1 --form Advanced/2");
  ASSERT_EQ(R.ExitCode, 0) << R.Err;
  EXPECT_NE(R.Out.find("Boot Options (form 2)"), std::string::npos) << R.Out;
  EXPECT_NE(R.Out.find("(0x3107)"), std::string::npos) << "the UEFI list: " << R.Out;
  EXPECT_NE(R.Out.find("(0x3106)"), std::string::npos) << "the legacy list: " << R.Out;
  EXPECT_NE(R.Out.find("ZQ HDD 1000"), std::string::npos) << R.Out;

  const Result List = Bootsim("setup '" ZQ_SOURCE_DIR "/machines/default.json' --boots 1");
  ASSERT_EQ(List.ExitCode, 0) << List.Err;
  EXPECT_NE(List.Out.find("Advanced  61F90F18-922D-4F5A-BA21-5D11ED8DD1D5"), std::string::npos) << List.Out;

  const Result Missing = Bootsim("setup '" ZQ_SOURCE_DIR "/machines/default.json' --boots 1 --form Nowhere/1");
  EXPECT_EQ(Missing.ExitCode, 1);
  EXPECT_NE(Missing.Err.find("Not Found"), std::string::npos) << Missing.Err;
  EXPECT_EQ(Bootsim("setup '" ZQ_SOURCE_DIR "/machines/default.json' --form Advanced").ExitCode, 2);
}

TEST_F(BootsimSetupTest, ReorderSavedInSetupIsAppliedByTheNextFullBoot) {
  const nlohmann::json Script = nlohmann::json::parse(R"([[
    {"action": "open", "formset": "Advanced", "form": 2},
    {"action": "reorder", "question": 12551, "order": [2, 1, 3, 4, 5]},
    {"action": "reorder", "question": 12551, "order": [1, 1, 2, 3, 4]},
    {"action": "toggle", "question": 12551, "entry": 3},
    {"action": "save"}
  ], []])");
  const Result R = Bootsim("run '" + Machine(Script, 2) + "' --json");
  ASSERT_EQ(R.ExitCode, 0) << R.Err;
  const nlohmann::json J = nlohmann::json::parse(R.Out);
  const nlohmann::json &Setup = J["boots"][0]["setup"];
  ASSERT_EQ(Setup.size(), 5u);
  EXPECT_EQ(Setup[0], nlohmann::json::parse(R"({"action": "open", "status": "Success"})"));
  EXPECT_EQ(Setup[1], nlohmann::json::parse(R"({"action": "reorder", "question": 12551, "status": "Success"})"));
  EXPECT_EQ(Setup[2]["status"], "Invalid Parameter") << "not a permutation";
  EXPECT_EQ(Setup[3], nlohmann::json::parse(R"({"action": "toggle", "question": 12551, "status": "Success"})"))
      << "Configurator dispatches it through the registry to Sequencer";
  EXPECT_EQ(Setup[4], nlohmann::json::parse(R"({"action": "save", "status": "Success", "varstores": ["ZQ_UefiBootOrder"]})"));
  // Enabled[2] (byte 81) of the stored list went from 1 to 0.
  EXPECT_EQ(Variable(J["boots"][0], "ZQ_UefiBootOrder").substr(2 * 81, 2), "00");
  EXPECT_TRUE(J["boots"][1]["setup"].empty());
  // BootOrder's first two options trade places in the second boot.
  const std::string Before = Variable(J["boots"][0], "BootOrder"), After = Variable(J["boots"][1], "BootOrder");
  ASSERT_GE(Before.size(), 8u);
  EXPECT_EQ(After.substr(0, 8), Before.substr(4, 4) + Before.substr(0, 4)) << Before << " -> " << After;
}

// select and set name a question by its ID wherever it stands: no open, any form set; the browser
// refuses what a person could not do there, and a reset ends the script.
TEST_F(BootsimSetupTest, SelectAndSetReachAQuestionWithoutOpeningItsForm) {
  struct Step {
    const char *Action;
    const char *Status;
  } Steps[] = {
      {R"({"action": "set", "question": 8450, "value": 1})", "Success"},             // checkbox, Security
      {R"({"action": "set", "question": 8450, "value": 2})", "Invalid Parameter"},   // a checkbox is 0 or 1
      {R"({"action": "set", "question": 8449, "value": 12})", "Success"},            // numeric 4..32
      {R"({"action": "set", "question": 8449, "value": 3})", "Invalid Parameter"},   // below its minimum
      {R"({"action": "set", "question": 8449, "value": 33})", "Invalid Parameter"},  // above its maximum
      {R"({"action": "set", "question": 8454, "value": 5})", "Invalid Parameter"},   // no such option
      {R"({"action": "set", "question": 20993, "value": 1})", "Access Denied"},      // read-only
      {R"({"action": "select", "question": 8213})", "Access Denied"},  // "Change" is suppressed: no password
      {R"({"action": "select", "question": 39321})", "Not Found"},     // no installed form holds 0x9999
      {R"({"action": "save"})", "Success"},
      {R"({"action": "select", "question": 4101})", "Success"},        // factory defaults and exit: a reset
      {R"({"action": "set", "question": 8450, "value": 0})", ""},      // not carried out
  };
  nlohmann::json Script = nlohmann::json::array();
  for (const Step &S : Steps) Script.push_back(nlohmann::json::parse(S.Action));
  const Result R = Bootsim("run '" + Machine(Script, 1) + "' --json");
  ASSERT_EQ(R.ExitCode, 0) << R.Err;
  const nlohmann::json Boot = nlohmann::json::parse(R.Out)["boots"][0];
  const nlohmann::json &Setup = Boot["setup"];
  ASSERT_EQ(Setup.size(), std::size(Steps) - 1) << Setup.dump();
  for (size_t i = 0; i + 1 < std::size(Steps); ++i) EXPECT_EQ(Setup[i]["status"], Steps[i].Status) << Steps[i].Action;
  EXPECT_EQ(Setup[9]["varstores"], nlohmann::json::array({"ZQ_SecurityOptions"}));
  EXPECT_EQ(Setup[10]["reset"], true);
  EXPECT_EQ(Boot["resets"], nlohmann::json::array({"cold"}));
  // Minimum length 12 (UINT16 at byte 0), symbol required (byte 2).
  EXPECT_EQ(Variable(Boot, "ZQ_SecurityOptions").substr(0, 6), "0c0001");
}

// The shipped example: created (after a mismatch), changed, cleared; the password service hears of
// the two state changes, and no typed password is left in any boot.
TEST_F(BootsimSetupTest, AdministratorPasswordMachineCreatesChangesAndClears) {
  const Result R = Bootsim("run '" ZQ_SOURCE_DIR "/machines/setup-admin-password.json' --json");
  ASSERT_EQ(R.ExitCode, 0) << R.Err;
  const nlohmann::json Boots = nlohmann::json::parse(R.Out)["boots"];
  ASSERT_EQ(Boots.size(), 3u);
  const char *Events[] = {"AdminPW set", nullptr, "AdminPW removed"};
  const size_t Screens[] = {5, 3, 3};
  for (size_t b = 0; b < 3; ++b) {
    SCOPED_TRACE("boot " + std::to_string(b + 1));
    const nlohmann::json &B = Boots[b];
    std::vector<std::string> Calls;
    for (const nlohmann::json &C : B["service_calls"])
      if (C["operation"] == "password_state_changed") Calls.push_back(C["status"]);
    EXPECT_EQ(Calls, Events[b] ? std::vector<std::string>{Events[b]} : std::vector<std::string>{});
    EXPECT_EQ(B["screens"].size(), Screens[b]);
    for (const nlohmann::json &A : B["setup"]) EXPECT_EQ(A["status"], "Success") << A.dump();
    EXPECT_EQ(B["counters"]["passwords_in_freed_pool"], 0);
  }
  EXPECT_EQ(Boots[0]["screens"][2]["lines"], nlohmann::json::array({"Passwords are not the same, Please try again"}));
  EXPECT_EQ(Boots[1]["screens"][0]["title"], "Change BIOS Administrator Password")
      << "the form offers Change once the password is set";
}

TEST_F(BootsimSetupTest, BadScriptsAreRefusedWithTheirPath) {
  struct Case {
    const char *Script;
    const char *Reason;
  } Cases[] = {
      {R"([{"action": "jump"}])", "setup[0].action"},
      {R"([{"action": "reorder", "question": 12551}])", "setup[0].order"},
      {R"([{"action": "toggle", "question": 70000, "entry": 1}])", "setup[0].question"},
      {R"([{"action": "save", "form": 2}])", "setup[0].form"},
      {R"([[{"action": "open"}]])", "setup[0][0].formset"},
      {R"([{"action": "set", "question": 8450}])", "setup[0].value"},
      {R"([{"action": "set", "question": 8450, "value": -1}])", "setup[0].value"},
      {R"([{"action": "select"}])", "setup[0].question"},
      {R"([{"action": "select", "question": 8231, "value": 1}])", "setup[0].value"},
  };
  for (const Case &C : Cases) {
    const Result R = Bootsim("run '" + Machine(nlohmann::json::parse(C.Script), 1) + "'");
    EXPECT_EQ(R.ExitCode, 1) << C.Script;
    EXPECT_NE(R.Err.find(C.Reason), std::string::npos) << C.Script << ": " << R.Err;
  }
}

}  // namespace
