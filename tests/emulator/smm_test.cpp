// The SMM communication and setup string stand-ins of the machine description, and their reports
// in bootsim.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "emulator/machine_file.h"
#include "emulator/smm.h"
#include "interfaces/setup_string.h"
#include "platform/guids.h"
#include "platform/services.h"
#include "platform/uefi_smm.h"

namespace {

// Puts JSON machine descriptions through the parser and checks the result at three levels:
// protocols and tables a booted machine offers, the parser's error text, and the JSON printed by
// the bootsim program. The in-process tests parse a description, apply it to a Machine and then
// begin a boot, since the installed parts are looked for after BeginBoot. Parse serves the tests
// whose text must be valid. It reports a parser error as a non-fatal failure and still returns the
// description, so the calling test runs on.
emu::MachineDescription Parse(const std::string &Text) {
  emu::MachineDescription D;
  std::string Error;
  EXPECT_TRUE(emu::ParseMachineDescription(Text, &D, &Error)) << Error;
  return D;
}

TEST(SmmMachineFile, DescribedSmmIsInstalledEveryBoot) {
  emu::Machine M;
  // Applied once, ahead of the loop: the second pass shows that BeginBoot installs the described
  // parts again without a new description.
  emu::ApplyMachineDescription(
      Parse(R"({"platform": {"smm": {"disk0_handler_status": "Device Error"}, "setup_strings": true}})"), M);
  for (int Boot = 0; Boot < 2; ++Boot) {
    M.BeginBoot();
    InitializeLibrary(M.NewImageHandle("test"), M.SystemTable());
    EXPECT_TRUE(M.HasProtocol(gEfiSmmCommunicationProtocolGuid));
    EXPECT_TRUE(M.HasProtocol(gSetupStringProtocolGuid));
    auto *T = static_cast<SMM_COMMUNICATION_REGION_TABLE *>(FindConfigurationTable(gSmmCommunicationRegionTableGuid));
    ASSERT_NE(T, nullptr);
    // Fatal on a mismatch, because the loop below reads three descriptors straight out of the
    // table's memory.
    ASSERT_EQ(T->NumberOfEntries, 3u);
    EXPECT_EQ(T->DescriptorSize, 40u);
    const uint32_t Types[] = {0, 7, 7};
    for (uint32_t i = 0; i < 3; ++i) {
      EFI_MEMORY_DESCRIPTOR D;
      // The descriptors start 16 bytes into the table and lie 40 bytes apart, the DescriptorSize
      // checked above; entry 2 is at 16 + 80 = 96. memcpy takes each into a local, which needs no
      // alignment of the source.
      std::memcpy(&D, reinterpret_cast<uint8_t *>(T) + 16 + 40 * i, sizeof D);
      EXPECT_EQ(D.Type, Types[i]);
      EXPECT_NE(D.PhysicalStart, 0u);
      EXPECT_EQ(D.PhysicalStart % 4096, 0u);
      EXPECT_EQ(reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(D.PhysicalStart)), M.Smm().RegionMemory(i));
    }
    // The status name from the JSON has become the code that the handler answers with.
    EXPECT_EQ(M.Smm().Disk0Handler().Answer(), EFI_DEVICE_ERROR);
    emu::BootRecord R = M.EndBoot();
    EXPECT_EQ(R.LeakedPoolBlocks, 0u);
  }
}

TEST(SmmMachineFile, UndescribedOrSwitchedOffPartsStayAway) {
  struct Case {
    const char *Json;
    bool Protocol, Table, Strings;
  };
  // An "smm" object brings both the protocol and the region table unless a key turns one off, so
  // each of the two middle rows loses just the part it names. The setup strings have a switch of
  // their own and come without "smm".
  const Case Cases[] = {
      {R"({})", false, false, false},
      {R"({"platform": {"smm": {"region": false}}})", true, false, false},
      {R"({"platform": {"smm": {"protocol": false}}})", false, true, false},
      {R"({"platform": {"setup_strings": true}})", false, false, true},
  };
  for (const Case &C : Cases) {
    // A new machine for each row, so that a part installed for one row cannot satisfy the next.
    emu::Machine M;
    emu::ApplyMachineDescription(Parse(C.Json), M);
    M.BeginBoot();
    InitializeLibrary(M.NewImageHandle("test"), M.SystemTable());
    EXPECT_EQ(M.HasProtocol(gEfiSmmCommunicationProtocolGuid), C.Protocol) << C.Json;
    EXPECT_EQ(FindConfigurationTable(gSmmCommunicationRegionTableGuid) != nullptr, C.Table) << C.Json;
    EXPECT_EQ(M.HasProtocol(gSetupStringProtocolGuid), C.Strings) << C.Json;
    M.EndBoot();
  }
}

TEST(SmmMachineFile, BadValuesAreReportedWithTheirPath) {
  struct Case {
    const char *Json;
    const char *Error;
  };
  // The texts are compared whole: the path with its array index, as in regions[0], the reason and,
  // for an unknown key, the list of allowed keys. A key added to "smm" therefore changes the
  // expected text here.
  const Case Cases[] = {
      {R"({"platform": {"smm": {"disk0_handler_status": "Fine"}}})",
       "platform.smm.disk0_handler_status: unknown status \"Fine\" (a UEFI status name such as \"Access Denied\")"},
      {R"({"platform": {"smm": {"regions": [{"type": 7, "pages": 0}]}}})",
       "platform.smm.regions[0].pages: a region has at least one page"},
      {R"({"platform": {"smm": {"region": 1}}})", "platform.smm.region: expected true or false, got number"},
      {R"({"platform": {"smm": {"handlers": []}}})", "platform.smm.handlers: unknown key; allowed here: descriptor_size, disk0_handler, "
       "disk0_handler_status, factory_data_handler, feature_byte_check_status, protocol, region, regions, version"},
      {R"({"platform": {"smm": {"feature_byte_check_status": "Bad CRC"}}})",
       "platform.smm.feature_byte_check_status: unknown status \"Bad CRC\" (a UEFI status name such as \"CRC Error\")"},
      {R"({"platform": {"setup_strings": "yes"}})", "platform.setup_strings: expected true or false, got string"},
  };
  for (const Case &C : Cases) {
    emu::MachineDescription D;
    std::string Error;
    EXPECT_FALSE(emu::ParseMachineDescription(C.Json, &D, &Error)) << C.Json;
    EXPECT_EQ(Error, C.Error);
  }
}

TEST(SmmBootsim, JsonCarriesSetupStringsAndSmmMessages) {
  // mkdtemp writes the final name over the X characters, so this has to be a writable array and
  // not a pointer to a literal.
  char Template[] = "/tmp/smm_bootsim_XXXXXX";
  ASSERT_NE(mkdtemp(Template), nullptr);
  const std::string Dir = Template, File = Dir + "/machine.json";
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before bootsim opens it.
  std::ofstream(File) << R"({"platform": {"smm": {}, "setup_strings": true}})";
  // The single quotes keep a path with spaces together as one shell argument. ZQ_BUILD_DIR must be
  // a string literal, as it is joined to the one after it.
  const std::string Command = std::string("'") + ZQ_BUILD_DIR "/bootsim' run '" + File + "' --json --drivers Sequencer";
  FILE *P = popen(Command.c_str(), "r");
  ASSERT_NE(P, nullptr);
  std::string Out;
  char Buffer[4096];
  size_t N;
  while ((N = fread(Buffer, 1, sizeof Buffer, P)) > 0) Out.append(Buffer, N);
  // The pipe has been read to its end by now, so the child cannot be stuck on a full pipe while
  // pclose waits for it. The result is a wait status and needs the WIFEXITED macros.
  const int Status = pclose(P);
  // Removed before the fatal check, so a failed run leaves nothing in /tmp; the file goes first
  // because rmdir takes only an empty directory.
  unlink(File.c_str());
  rmdir(Dir.c_str());
  ASSERT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0) << Out;
  nlohmann::json J = nlohmann::json::parse(Out);
  ASSERT_EQ(J["boots"].size(), 1u);
  EXPECT_TRUE(J["boots"][0]["setup_strings"].is_array());
  EXPECT_TRUE(J["boots"][0]["smm_messages"].is_array());
  EXPECT_TRUE(J["boots"][0]["drivers"].is_array());  // the existing keys stay
}

}  // namespace
