// bootsim's boot steps as a process: the fast boot of machines/fast-boot.json against its full
// boot, a power-on password that makes the second boot full, the platform's "boot" step through a
// Secure Boot failure, through a network option with the platform's components around it and
// through a disk with an encrypted volume, and the refusal of bad component keys.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

// Runs the bootsim program as a child process on a machine description and checks the JSON it
// prints. Each test builds a machine as JSON or alters the fast-boot one; Run writes it to a
// temporary file, starts bootsim through the shell and parses what comes back, and Call looks up
// the outcome of a service call within one boot. Standard error is discarded, so a test sees a
// refusal by its exit code alone.
class BootsimBootTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (!Machine_.empty()) unlink(Machine_.c_str());
  }
  // Reads the file afresh on each call, so a test can change its copy without affecting another.
  static json FastBootMachine() {
    std::ifstream In(std::string(ZQ_SOURCE_DIR) + "/machines/fast-boot.json");
    return json::parse(In);
  }
  // Runs bootsim --json on the machine; the exit code in *Exit.
  json Run(const json &Machine, int *Exit) {
    char Template[] = "/tmp/bootsim_boot_XXXXXX";
    // mkstemp replaces the X's in Template and creates the file. The descriptor is closed at once
    // because the file is written by name below.
    int Fd = mkstemp(Template);
    if (Fd >= 0) close(Fd);
    Machine_ = Template;
    // The stream is a temporary, destroyed at the end of this statement, so the text is flushed
    // and the file closed before bootsim opens it.
    std::ofstream(Machine_) << Machine.dump();
    const std::string Command = std::string("'") + ZQ_BUILD_DIR "/bootsim' run '" + Machine_ + "' --json 2>/dev/null";
    FILE *P = popen(Command.c_str(), "r");
    std::string Out;
    char Buffer[4096];
    size_t N;
    while (P != nullptr && (N = fread(Buffer, 1, sizeof(Buffer), P)) > 0) Out.append(Buffer, N);
    // pclose returns a wait status, which has to be decoded to get the exit code; anything but a
    // normal exit becomes -1.
    const int Status = P != nullptr ? pclose(P) : -1;
    *Exit = WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
    // Output is parsed after exit code 0 only. Otherwise the result is a null JSON value, so
    // callers assert on the exit code before they index into it.
    return *Exit == 0 ? json::parse(Out) : json();
  }
  // Gives the first call of that operation in the boot. A string status is returned as it is and
  // another value as its JSON text, so a boolean true becomes "true"; "(none)" means that the
  // operation was not called.
  static std::string Call(const json &Boot, const std::string &Operation) {
    for (const json &C : Boot["service_calls"])
      if (C["operation"] == Operation) return C["status"].is_string() ? C["status"].get<std::string>() : C["status"].dump();
    return "(none)";
  }
  std::string Machine_;
};

TEST_F(BootsimBootTest, SecondBootIsFastAndBootsTheFirstFixedDiskDirectly) {
  int Exit = 0;
  const json Out = Run(FastBootMachine(), &Exit);
  ASSERT_EQ(Exit, 0);
  const json &Full = Out["boots"][0], &Fast = Out["boots"][1];
  EXPECT_EQ(Call(Full, "try_fast_boot"), "Not Installed");
  EXPECT_EQ(Call(Fast, "try_fast_boot"), "Returned");
  ASSERT_FALSE(Fast["boot_attempts"].empty());
  const json &First = Fast["boot_attempts"][0];
  EXPECT_EQ(First["kind"], "image");
  EXPECT_EQ(First["boot_current"], "0001");
  // A prefix match: the controller, the SATA port and partition 1 are fixed, while the partition's
  // identifier and the rest of the path may vary.
  EXPECT_EQ(First["file_path"].get<std::string>().rfind("PciRoot(0x0)/Pci(0x17,0x0)/Sata(0x0,0xFFFF,0x0)/HD(1,GPT,", 0), 0u)
      << First["file_path"];
  EXPECT_EQ(First["status"], "Success");
  // No enumeration in the fast boot: far fewer variable reads and writes. (Connects are printed:
  // the emulated devices are connected when a boot starts, so they count the boot steps' own.)
  for (const char *Counter : {"get_variable", "set_variable"}) {
    // The counts are compared with each other, not with fixed numbers, so both boots may change as
    // long as the fast one stays strictly lower.
    EXPECT_LT(Fast["counters"][Counter].get<uint64_t>(), Full["counters"][Counter].get<uint64_t>()) << Counter;
  }
  std::printf("[ figures  ] full boot: get %llu, set %llu, connect %llu; fast boot: get %llu, set %llu, connect %llu\n",
              Full["counters"]["get_variable"].get<unsigned long long>(),
              Full["counters"]["set_variable"].get<unsigned long long>(),
              Full["counters"]["connect_controller"].get<unsigned long long>(),
              Fast["counters"]["get_variable"].get<unsigned long long>(),
              Fast["counters"]["set_variable"].get<unsigned long long>(),
              Fast["counters"]["connect_controller"].get<unsigned long long>());
}

TEST_F(BootsimBootTest, PowerOnPasswordMakesTheSecondBootFull) {
  json M = FastBootMachine();
  // The outer braces belong to the array, the next to an object and the innermost to a key and its
  // value, so this is a list of one credential.
  M["platform"]["credentials"] = json::array({{{"name", "PowerOnPW"}, {"password", "secret1"}}});
  // credential_store comes before try_fast_boot, so the password is in place when the fast boot is
  // tried; the other way round, the refusal checked below would not be tested.
  M["moments"] = {"variable_arch", "drivers", "credential_store", "sata_policy_point", "boot_status_point",
                  "try_fast_boot", "boot"};
  int Exit = 0;
  const json Out = Run(M, &Exit);
  ASSERT_EQ(Exit, 0);
  const json &Second = Out["boots"][1];
  EXPECT_EQ(Call(Second, "try_fast_boot"), "Not Fast");
  bool Marker = false;
  for (const json &P : Second["protocols"]) Marker = Marker || P == "FULL_BOOT_MARKER_PROTOCOL";
  EXPECT_TRUE(Marker);
  // Starts as a text that no hex data can equal, so a missing variable fails the comparison and
  // shows up as such.
  std::string FastBootStatus = "(absent)";
  for (const json &V : Second["variables"])
    if (V["name"] == "FastBootStatus") FastBootStatus = V["data"];
  EXPECT_EQ(FastBootStatus, "00");
}

TEST_F(BootsimBootTest, BootStepPassesOverAnImageThatFailsAuthentication) {
  // A disk with a whole-disk file system (no partition table) holding an unsigned and a signed image.
  const json Disk = {{"id", "ssd0"},
                     {"blocks", 16384},
                     {"files",
                      {{"\\EFI\\A\\unsigned.efi", {{"pe", {{"load_status", "Security Violation"}}}}},
                       {"\\EFI\\B\\signed.efi", {{"pe", {{"return_status", "Success"}}}}}}}};
  // Boot0001/Boot0002: the two files on PciRoot(0)/Pci(0x1F,2)/Sata(0).
  auto Option = [](const std::string &File) {
    // Writes the path as hex of little-endian UTF-16: each ASCII character becomes its byte and a
    // zero byte, so "A" gives 4100, and four more zeros end the string.
    std::string Hex;
    for (char C : File) {
      char B[8];
      std::snprintf(B, sizeof(B), "%02x00", static_cast<unsigned char>(C));
      Hex += B;
    }
    Hex += "0000";
    char Len[8];
    std::snprintf(Len, sizeof(Len), "%02x%02x", (4 + Hex.size() / 2) & 0xFF, (4 + Hex.size() / 2) >> 8);
    // Each device path node opens with its type, subtype and a two-byte length: 02010c00 starts a
    // 12-byte node, 0404 the file path node whose length is Len, and 7fff0400 is the 4-byte end
    // node.
    return json{{"attributes", 1}, {"description", File},
                {"file_path_hex", "02010c00d041030a00000000 0101060002 1f 03120a000000ffff0000 0404" +
                                      std::string(Len) + Hex + " 7fff0400"}};
  };
  // BootOrder puts the unsigned image first, so the boot has to get past Boot0001 to reach
  // Boot0002. The single Enter answers the one screen expected on the way.
  json M = {
      {"variables",
       json::array({{{"name", "SecureBoot"}, {"attributes", 6}, {"data", "01"}},
                    {{"name", "BootOrder"}, {"u16", {1, 2}}},
                    {{"name", "Boot0001"}, {"load_option", Option("\\EFI\\A\\unsigned.efi")}},
                    {{"name", "Boot0002"}, {"load_option", Option("\\EFI\\B\\signed.efi")}},
                    {{"name", "ZQ_BootOptions"}, {"guid", "vendor"}, {"data", "000001000101"}},
                    {{"name", "ZQ_UefiBootOrder"}, {"guid", "vendor"}, {"data", std::string(154, '0') + "01" + std::string(52, '0')}},
                    {{"name", "ZQ_LegacyBootOrder"}, {"guid", "vendor"}, {"data", std::string(208, '0')}}})},
      {"drivers", json::array()},
      {"moments", {"variable_arch", "boot"}},
      {"answers", json::array({{{"key", "Enter"}}})},
      {"platform", {{"disks", json::array({Disk})}, {"key_prompt", true}, {"prompt_bracket", true}}}};
  int Exit = 0;
  const json Out = Run(M, &Exit);
  ASSERT_EQ(Exit, 0);
  const json &B = Out["boots"][0];
  EXPECT_EQ(Call(B, "boot"), "Success");
  ASSERT_EQ(B["boot_attempts"].size(), 1u) << "a load that fails is no attempt";
  EXPECT_EQ(B["boot_attempts"][0]["boot_current"], "0002");
  ASSERT_EQ(B["screens"].size(), 1u);
  EXPECT_EQ(B["screens"][0]["component"], "key_prompt");
  EXPECT_EQ(B["screens"][0]["title"], "Secure Boot");
  EXPECT_EQ(B["screens"][0]["lines"][1], "Please press enter to attempt boot to next device.");
  EXPECT_EQ(Call(B, "begin_prompt"), "Success");
  EXPECT_EQ(Call(B, "end_prompt"), "Success");
  bool CallerSeen = false;
  // One status code with this caller ID is enough; the others may carry different ones.
  for (const json &C : B["status_codes"]) CallerSeen = CallerSeen || C["caller_id"] == "5D0F2C34-5DF5-474F-AC4B-B49A709B59DF";
  EXPECT_TRUE(CallerSeen) << "the platform's boot step reports with its own caller ID";
}

TEST_F(BootsimBootTest, BootStepPreparesANetworkOptionDropsTheLogoAndWaitsForTheTimer) {
  // Boot 1 of the fast-boot machine boots its network option first (setup's reordering).
  struct Case {
    const char *Name;
    bool Components;        // boot logo, network preparation and a busy timer described
    uint64_t Port408Reads;  // the one start's guard: three busy reads, then a free one
  };
  // The second case describes none of the components and expects no calls and no port reads, which
  // ties the first case's results to the keys added below.
  for (const Case &C : {Case{"components described", true, 4}, Case{"none described", false, 0}}) {
    SCOPED_TRACE(C.Name);
    json M = FastBootMachine();
    // A second boot of this machine would be the fast one, which goes to the fixed disk and not to
    // the network.
    M["boots"] = 1;
    if (C.Components) {
      M["platform"]["boot_logo"] = true;
      M["platform"]["network_boot_prepare"] = true;
      M["platform"]["port_408"] = {{"busy_reads", 3}};
    }
    int Exit = 0;
    const json Out = Run(M, &Exit);
    ASSERT_EQ(Exit, 0);
    const json &B = Out["boots"][0];
    ASSERT_EQ(B["boot_attempts"].size(), 1u);
    EXPECT_EQ(B["boot_attempts"][0]["boot_current"], "0002");
    EXPECT_NE(B["boot_attempts"][0]["file_path"].get<std::string>().find("IPv4("), std::string::npos);
    EXPECT_EQ(Call(B, "prepare_network_boot"), C.Components ? "Success" : "(none)");
    EXPECT_EQ(Call(B, "drop_boot_logo"), C.Components ? "Success" : "(none)");
    EXPECT_EQ(B["counters"]["port_408_reads"], C.Port408Reads);
  }
}

TEST_F(BootsimBootTest, BootStepSwitchesTheEncryptedBootModeAroundADiskWithAnEncryptedVolume) {
  // A whole-disk volume whose block 0 carries the encrypted-volume signature, holding the loader.
  std::string Sector(1024, '0');
  // Offsets in the hex text are twice the byte offsets: 1024 digits make a 512-byte block, digit 6
  // is byte 3, the 8 signature bytes take 16 digits, and 55aa lands at byte 510.
  Sector.replace(6, 16, "2d4656452d46532d");  // "-FVE-FS-" at offset 3
  Sector.replace(1020, 4, "55aa");
  const json Disk = {{"id", "ssd0"},
                     {"blocks", 16384},
                     {"raw", json::array({{{"lba", 0}, {"hex", Sector}}})},
                     {"files", {{"\\EFI\\A\\loader.efi", {{"pe", json::object()}}}}}};
  std::string File;
  for (char C : std::string("\\EFI\\A\\loader.efi")) {
    char B[8];
    std::snprintf(B, sizeof(B), "%02x00", static_cast<unsigned char>(C));
    File += B;
  }
  File += "0000";
  char Len[8];
  // The high length byte is written as a constant zero, which holds while the node stays under 256
  // bytes. Here 17 characters and the terminator take 36 bytes, and with the 4-byte header that is
  // 40, written as 2800.
  std::snprintf(Len, sizeof(Len), "%02x00", static_cast<unsigned>(4 + File.size() / 2));
  const json Option = {{"attributes", 1},
                       {"description", "Encrypted disk"},
                       {"file_path_hex", "02010c00d041030a00000000 0101060002 1f 03120a000000ffff0000 0404" +
                                             std::string(Len) + File + " 7fff0400"}};
  struct Case {
    const char *Name;
    const char *FactoryFlags;  // FactoryConfigFlags, byte 19 switches the handling on
    bool Token45;
    std::vector<std::string> Sets;  // set_boot_mode calls: the encrypted-volume mode, then the kept one
  };
  // The mode is switched only with both the factory flag and token 45 on; the other two rows turn
  // off one each and expect no mode call at all. The 7 in the first row is the mode described in
  // the machine below, so it must come back after the 2. The flag literals are split to set their
  // last byte apart.
  const Case Cases[] = {
      {"handling on", "00000000000000000000000000000000000000" "01", true, {"2", "7"}},
      {"token 45 off", "00000000000000000000000000000000000000" "01", false, {}},
      {"factory flag off", "00000000000000000000000000000000000000" "00", true, {}},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    json M = {
        {"variables",
         json::array({{{"name", "BootOrder"}, {"u16", {1}}},
                      {{"name", "Boot0001"}, {"load_option", Option}},
                      {{"name", "FactoryConfigFlags"}, {"guid", "factory"}, {"data", C.FactoryFlags}},
                      {{"name", "ZQ_BootOptions"}, {"guid", "vendor"}, {"data", "000001000101"}},
                      {{"name", "ZQ_UefiBootOrder"}, {"guid", "vendor"}, {"data", std::string(154, '0') + "01" + std::string(52, '0')}},
                      {{"name", "ZQ_LegacyBootOrder"}, {"guid", "vendor"}, {"data", std::string(208, '0')}}})},
        {"drivers", json::array()},
        {"moments", {"variable_arch", "boot"}},
        {"platform",
         {{"disks", json::array({Disk})},
          {"encrypted_boot_mode", {{"mode", 7}}},
          {"pcd", {{"tokens", {{"45", C.Token45}}}}}}}};
    int Exit = 0;
    const json Out = Run(M, &Exit);
    ASSERT_EQ(Exit, 0);
    const json &B = Out["boots"][0];
    EXPECT_EQ(Call(B, "boot"), "Success");
    ASSERT_EQ(B["boot_attempts"].size(), 1u);
    // Gathers the set_boot_mode calls in order, since Call stops at the first and could not show
    // that the kept mode is set again. Numbers become text here, so 2 compares as "2".
    std::vector<std::string> Sets;
    for (const json &Ca : B["service_calls"])
      if (Ca["operation"] == "set_boot_mode") Sets.push_back(Ca["status"].is_string() ? Ca["status"].get<std::string>() : Ca["status"].dump());
    EXPECT_EQ(Sets, C.Sets);
  }
}

TEST_F(BootsimBootTest, BadComponentKeysAreRefused) {
  // One fault for each machine: a number out of range, an unknown key inside a component, and a
  // value of the wrong type.
  for (const json &Platform : {json{{"port_408", {{"busy_reads", -1}}}}, json{{"encrypted_boot_mode", {{"modus", 1}}}},
                               json{{"key_prompt", "yes"}}}) {
    SCOPED_TRACE(Platform.dump());
    int Exit = 0;
    // The result is dropped because a refused machine yields no JSON. The exit code must be
    // exactly 1, so a bootsim that crashes does not pass for one that refuses its input.
    Run(json{{"platform", Platform}}, &Exit);
    EXPECT_EQ(Exit, 1);
  }
}

}  // namespace
