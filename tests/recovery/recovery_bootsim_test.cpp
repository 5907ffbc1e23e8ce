// bootsim on the recovery machines: the "launch_recovery" moment and the per-boot recovery output
// ("service_calls", "boot_attempts", "resets", "recovery_marker", "graphics_mode", "handles").
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

namespace {

// Runs the bootsim program on a recovery machine description and checks what it reports for each
// boot. BootsimJson starts it through the shell, once with --json and, when the caller asks for
// readable text, once more before that without it. The tests then pick a boot from the parsed
// document, look up variables by name with Variable, and use a handle variable's data as the key
// into "handles" to get the device path it stands for.
nlohmann::json BootsimJson(const std::string &Machine, std::string *Readable = nullptr) {
  const std::string File = std::string(ZQ_SOURCE_DIR) + "/machines/recovery/" + Machine;
  auto Run = [&](const std::string &Extra) {
    std::string Out;
    FILE *P = popen(("'" ZQ_BUILD_DIR "/bootsim' run '" + File + "'" + Extra + " 2>/dev/null").c_str(), "r");
    if (P == nullptr) return Out;
    char Buffer[4096];
    size_t N;
    while ((N = fread(Buffer, 1, sizeof(Buffer), P)) > 0) Out.append(Buffer, N);
    // pclose waits for the shell and returns a wait status, not an exit code, hence the two
    // macros. A program that cannot be started also ends up here as a non-zero exit.
    const int Status = pclose(P);
    EXPECT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0) << Machine;
    return Out;
  };
  if (Readable != nullptr) *Readable = Run("");
  // parse throws on text that is not JSON, empty output included, so a failed run ends the test
  // here.
  return nlohmann::json::parse(Run(" --json"));
}

// The result points into Boot, which must outlive it; null means that no variable has this name.
const nlohmann::json *Variable(const nlohmann::json &Boot, const std::string &Name) {
  for (const nlohmann::json &V : Boot["variables"])
    if (V["name"] == Name) return &V;
  return nullptr;
}

}  // namespace

TEST(RecoveryBootsim, MbrTargetReport) {
  std::string Text;
  const nlohmann::json J = BootsimJson("mbr-ntfs.json", &Text);
  const nlohmann::json &B = J["boots"][0];
  EXPECT_EQ(B["service_calls"], nlohmann::json::parse(R"([{"operation": "launch_recovery", "status": "Device Error"}])"));
  ASSERT_EQ(B["boot_attempts"].size(), 1u);
  EXPECT_EQ(B["boot_attempts"][0]["kind"], "legacy");
  EXPECT_EQ(B["boot_attempts"][0]["file_path"], "BBS(HD,\"ZQ HDD\",0x0)/PciRoot(0x0)/Pci(0x1F,0x2)/Sata(0x1,0xFFFF,0x0)");
  EXPECT_EQ(B["boot_attempts"][0]["load_options"], "0200");
  EXPECT_EQ(B["recovery_marker"], nlohmann::json::parse(R"({"armed": 1, "lba": 2048})"));
  EXPECT_EQ(B["graphics_mode"], nlohmann::json::parse("[1920, 1080]"));
  EXPECT_EQ(B["resets"], nlohmann::json::array());
  // The handle variable (boot-services only) is listed, and its value names the second disk.
  const nlohmann::json *V = Variable(B, "Mbr_OS_Recovery_Handle");
  ASSERT_NE(V, nullptr);
  EXPECT_EQ((*V)["attributes"], 2);
  // Looking up a missing key in a const json object is undefined, so the key is checked before it
  // is used.
  ASSERT_TRUE(B["handles"].contains((*V)["data"].get<std::string>()));
  EXPECT_EQ(B["handles"][(*V)["data"].get<std::string>()], "PciRoot(0x0)/Pci(0x1F,0x2)/Sata(0x1,0xFFFF,0x0)");
  EXPECT_NE(Text.find("Recovery marker: armed, LBA 2048"), std::string::npos) << Text;
  EXPECT_NE(Text.find("Graphics mode: 1920 x 1080"), std::string::npos);
  EXPECT_NE(Text.find("launch_recovery                    Device Error"), std::string::npos);
}

TEST(RecoveryBootsim, SelfEncryptingDriveResetsOnceAcrossTwoBoots) {
  const nlohmann::json J = BootsimJson("self-encrypting.json");
  ASSERT_EQ(J["boots"].size(), 2u);
  const nlohmann::json &First = J["boots"][0], &Second = J["boots"][1];
  EXPECT_EQ(First["resets"], nlohmann::json::parse(R"(["cold"])"));
  EXPECT_TRUE(First["ended_by_reset"].get<bool>());
  EXPECT_EQ(First["service_calls"][0]["status"], "Reset");
  ASSERT_NE(Variable(First, "F11ColdReset"), nullptr);
  // 3 is non-volatile (1) plus boot-service access (2), so the variable outlives the cold reset.
  // It is gone after the second boot, which goes on to a boot attempt instead of resetting again.
  EXPECT_EQ((*Variable(First, "F11ColdReset"))["attributes"], 3);
  EXPECT_EQ(First["boot_attempts"], nlohmann::json::array());

  EXPECT_EQ(Second["resets"], nlohmann::json::array());
  EXPECT_EQ(Variable(Second, "F11ColdReset"), nullptr);
  EXPECT_EQ(Second["service_calls"][0]["status"], "Device Error");
  ASSERT_EQ(Second["boot_attempts"].size(), 1u);
  EXPECT_EQ(Second["boot_attempts"][0]["load_options"], "0300");
  // 4294967295 is 0xFFFFFFFF, the LBA a cleared marker holds.
  EXPECT_EQ(Second["recovery_marker"], nlohmann::json::parse(R"({"armed": 0, "lba": 4294967295})"));
}

TEST(RecoveryBootsim, GptTargetAndNoLegacyRegion) {
  // B is a copy, not a reference, because the document returned by BootsimJson is destroyed at the
  // end of this statement.
  const nlohmann::json B = BootsimJson("gpt-recovery.json")["boots"][0];
  EXPECT_TRUE(B["recovery_marker"].is_null());
  const nlohmann::json *V = Variable(B, "Gpt_OS_Recovery_Handle");
  ASSERT_NE(V, nullptr);
  EXPECT_EQ(B["handles"][(*V)["data"].get<std::string>()],
            "PciRoot(0x0)/Pci(0x1F,0x2)/Sata(0x0,0xFFFF,0x0)/HD(1,GPT,0E6A1C55-31B8-4A4E-8D0C-2F1E6B9A7C01,0x800,0x1000)");
}
