// Machine description files: the accepted forms, what they put into a machine, and the messages
// for bad input.
#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>
#include <vector>

#include "bootmanager/load_options.h"
#include "emulator/emulator.h"
#include "emulator/machine_file.h"
#include "platform/guids.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A failed parse is recorded but does not stop the test, as a function returning a value cannot
// use ASSERT. Callers then get whatever D holds, so they check their lookups for null before using
// them.
emu::MachineDescription ParseOk(const std::string &Text) {
  emu::MachineDescription D;
  std::string Error;
  EXPECT_TRUE(emu::ParseMachineDescription(Text, &D, &Error)) << Error;
  return D;
}

// Matches by name alone and returns the first hit, so a test that cares about the namespace must
// compare Guid itself. The pointer leads into D.Variables and is good only while D lives and its
// list is unchanged.
const emu::StoredVariable *FindIn(const emu::MachineDescription &D, const std::u16string &Name) {
  for (const emu::StoredVariable &V : D.Variables)
    if (V.Name == Name) return &V;
  return nullptr;
}

TEST(MachineFile, ParsesEveryVariableFormAndTheMachineSettings) {
  // The entries differ in where the name stands: the last has none of its own and takes it from
  // inside load_option. CMOS indexes are hex strings of one or two digits, so "c" means 0x0C.
  emu::MachineDescription D = ParseOk(R"({
    "variables": [
      {"name": "Blob", "guid": "fb3b9ece-4aba-4933-b49d-b4d67d892351", "attributes": 3, "data": "00 Ab ff"},
      {"name": "BootOrder", "u16": [1, 258, 65535]},
      {"name": "Boot0001", "load_option": {"attributes": 1, "description": "Ab",
                                            "file_path_hex": "7fff0400", "optional_data_hex": "0102",
                                            "tag": 36883}},
      {"name": "Driver0002", "guid": "global", "load_option": {"file_path_hex": "7fff0400", "trailer": false}},
      {"guid": "factory", "load_option": {"name": "Boot0003", "file_path_hex": "7fff0400"}}
    ],
    "cmos": {"upper": {"EB": "01", "c": "7f"}, "lower": {"0E": "A5"}},
    "drivers": ["Gatekeeper", "Sequencer"],
    "boots": 3,
    "platform": {"setup_strings": true},
    "comment": "a note for readers, allowed in every object"
  })");

  const emu::StoredVariable *Blob = FindIn(D, u"Blob");
  ASSERT_NE(Blob, nullptr);
  // The GUID is spelled out in the input; it is the same one that the short name "vendor" stands
  // for in the Apply test.
  EXPECT_EQ(Blob->Guid, gVendorVariableGuid);
  EXPECT_EQ(Blob->Attributes, 3u);
  // The input "00 Ab ff" shows that blanks between bytes and digits of either case are accepted.
  EXPECT_EQ(Blob->Data, (Bytes{0x00, 0xAB, 0xFF}));

  const emu::StoredVariable *Order = FindIn(D, u"BootOrder");
  ASSERT_NE(Order, nullptr);
  EXPECT_EQ(Order->Guid, gEfiGlobalVariableGuid);  // default namespace
  // 7 is non-volatile (1), boot service access (2) and runtime access (4) together.
  EXPECT_EQ(Order->Attributes, 7u);                // default attributes
  // Each number becomes two bytes, low byte first: 258 is 0x0102 and is stored as 02 01. 65535 is
  // the largest value that fits.
  EXPECT_EQ(Order->Data, (Bytes{0x01, 0x00, 0x02, 0x01, 0xFF, 0xFF}));

  // Attributes, path length, "Ab" with NUL, the end node, optional data, tag 0x9013, signature.
  const Bytes ExpectedBoot = {0x01, 0x00, 0x00, 0x00, 0x04, 0x00, 'A',  0x00, 'b',  0x00, 0x00, 0x00, 0x7F, 0xFF,
                              0x04, 0x00, 0x01, 0x02, 0x13, 0x90, 0x00, 0x00, 0x49, 0x53, 0x51, 0x5A};
  const emu::StoredVariable *Boot = FindIn(D, u"Boot0001");
  ASSERT_NE(Boot, nullptr);
  // The 26 bytes are 4 of attributes, 2 of path length, 6 of description, 4 of path, 2 of optional
  // data and an 8-byte trailer. The path length counts the device path only, and the tag 36883 is
  // 0x9013, stored as 13 90 00 00.
  EXPECT_EQ(Boot->Data, ExpectedBoot);

  // Without a trailer and with the defaults: active, empty description.
  const emu::StoredVariable *Driver = FindIn(D, u"Driver0002");
  ASSERT_NE(Driver, nullptr);
  // An empty description still takes its two-byte NUL, so the option is 4 + 2 + 2 + 4 = 12 bytes.
  EXPECT_EQ(Driver->Data, (Bytes{0x01, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x7F, 0xFF, 0x04, 0x00}));

  const emu::StoredVariable *Named = FindIn(D, u"Boot0003");
  ASSERT_NE(Named, nullptr);
  EXPECT_EQ(Named->Guid, gFactoryVariableGuid);
  // This input equals Driver0002's except that it does not turn the trailer off, so the same 12
  // bytes are followed by the 8 of a trailer: it is added unless refused.
  EXPECT_EQ(Named->Data.size(), 12u + 8u);

  EXPECT_EQ(D.CmosUpper, (std::map<uint8_t, uint8_t>{{0x0C, 0x7F}, {0xEB, 0x01}}));
  EXPECT_EQ(D.CmosLower, (std::map<uint8_t, uint8_t>{{0x0E, 0xA5}}));
  EXPECT_EQ(D.Drivers, (std::vector<std::string>{"Gatekeeper", "Sequencer"}));
  EXPECT_EQ(D.Boots, 3u);
  EXPECT_TRUE(D.Platform["setup_strings"].get<bool>());
  // Document keeps the parsed JSON, the comment key included, although a comment sets nothing in
  // the machine.
  EXPECT_TRUE(D.Document["comment"].is_string());
}

TEST(MachineFile, DefaultsToAllFiveDriversAndOneBoot) {
  emu::MachineDescription D = ParseOk("{}");
  // Comparing vectors also fixes the order, so reordering the default drivers fails this test just
  // as adding or dropping one does.
  EXPECT_EQ(D.Drivers, (std::vector<std::string>{"Sequencer", "QuickStart", "Rescuer", "Configurator", "Gatekeeper"}));
  EXPECT_EQ(D.Boots, 1u);
  EXPECT_TRUE(D.Variables.empty());
  // Without a "platform" key the member is still an empty object and not a JSON null.
  EXPECT_TRUE(D.Platform.is_object());
}

TEST(MachineFile, ApplyPutsVariablesAndCmosIntoTheMachine) {
  emu::MachineDescription D = ParseOk(R"({
    "variables": [{"name": "BootOrder", "u16": [4]}, {"name": "V", "guid": "vendor", "attributes": 2, "data": "aa"}],
    "cmos": {"upper": {"EB": "01"}, "lower": {"7F": "02"}}})");
  emu::Machine M;
  emu::ApplyMachineDescription(D, M);
  // Unlike FindIn, the machine's own lookup takes name and GUID together, so this also proves that
  // the default namespace was carried over.
  const emu::StoredVariable *Order = M.Variables().Find(u"BootOrder", gEfiGlobalVariableGuid);
  ASSERT_NE(Order, nullptr);
  EXPECT_EQ(Order->Data, (Bytes{0x04, 0x00}));
  const emu::StoredVariable *V = M.Variables().Find(u"V", gVendorVariableGuid);
  ASSERT_NE(V, nullptr);
  // 2 is boot service access alone, the one attribute bit that the parser insists on; it must
  // arrive without the defaults being added.
  EXPECT_EQ(V->Attributes, 2u);
  EXPECT_EQ(M.CmosBanks().Upper[0xEB], 0x01);
  // 0x7F is the last index of the 128-byte lower bank; index 80 is refused in the bad input table.
  EXPECT_EQ(M.CmosBanks().Lower[0x7F], 0x02);
  // The neighbour of a written index keeps its zero, so only the listed bytes were set.
  EXPECT_EQ(M.CmosBanks().Upper[0xEC], 0x00);
}

// The shipped machine's options are what the boot manager library accepts, with their tags.
TEST(MachineFile, DefaultMachineHoldsValidTaggedBootOptions) {
  emu::MachineDescription D;
  std::string Error;
  // ZQ_SOURCE_DIR has to be a string literal, as it is joined to the path at compile time. The
  // checks below pin the content of the shipped file, so an edit there may need one here.
  ASSERT_TRUE(emu::LoadMachineFile(ZQ_SOURCE_DIR "/machines/default.json", &D, &Error)) << Error;
  const emu::StoredVariable *Order = FindIn(D, u"BootOrder");
  ASSERT_NE(Order, nullptr);
  EXPECT_EQ(Order->Data, (Bytes{0x01, 0x00, 0x02, 0x00}));
  // Boot0002 expects tag 0 and yet HasTrailer is checked for both, so a tag of zero is a trailer
  // with no tag value, not a missing trailer.
  const std::pair<std::u16string, uint32_t> Options[] = {{u"Boot0001", 0x9013u}, {u"Boot0002", 0u}};
  for (const auto &[Name, Tag] : Options) {
    const emu::StoredVariable *V = FindIn(D, Name);
    ASSERT_NE(V, nullptr);
    LOAD_OPTION_LAYOUT L{};
    // The bytes written by the file parser are read back by the boot manager's own validator,
    // which ties the two layouts together. L is filled by this call, so the checks after it make
    // sense only once it has succeeded.
    ASSERT_EQ(ValidateLoadOptionBytes(V->Data.data(), V->Data.size(), &L), EFI_SUCCESS) << emu::Narrow(Name);
    EXPECT_TRUE(L.HasTrailer);
    EXPECT_EQ(L.Trailer.Tag, Tag);
    EXPECT_EQ(L.OptionalDataSize, 16u);
  }
  const emu::StoredVariable *BootOptions = FindIn(D, u"ZQ_BootOptions");
  ASSERT_NE(BootOptions, nullptr);
  EXPECT_EQ(BootOptions->Data, (Bytes{0x01, 0x00, 0x01, 0x00, 0x01, 0x01}));
  ASSERT_NE(FindIn(D, u"ZQ_SecurityOptions"), nullptr);
  EXPECT_EQ(FindIn(D, u"ZQ_SecurityOptions")->Data.size(), 16u);
  // If the index were missing, at() would throw and fail the test, where operator[] would quietly
  // insert a zero.
  EXPECT_EQ(D.CmosUpper.at(0xEB), 0x01);
  EXPECT_EQ(D.Drivers.size(), 5u);
}

// Both members point at string literals or static arrays. The rows are copied into the test
// parameters and used later, so a pointer to a temporary would dangle.
struct BadCase {
  const char *Text;
  const char *Message;  // the whole message
};
// Kept short: the test's name already tells the case, and the input is traced on failure.
void PrintTo(const BadCase &, std::ostream *Os) { *Os << "bad input"; }

class MachineFileBadInput : public ::testing::TestWithParam<BadCase> {};

TEST_P(MachineFileBadInput, IsRefusedWithThePathOfTheBadValue) {
  emu::MachineDescription D;
  std::string Error;
  SCOPED_TRACE(GetParam().Text);
  EXPECT_FALSE(emu::ParseMachineDescription(GetParam().Text, &D, &Error));
  // Equality and not a prefix: any rewording of a parser message has to be repeated in the table.
  EXPECT_EQ(Error, GetParam().Message);
}

// The path is four bytes long, but its only node gives its length as 06 00, which is 6. It
// therefore claims two bytes that are not there.
const char kPathNoEnd[] = R"({"variables": [{"name": "Boot0001", "load_option": {"file_path_hex": "01010600"}}]})";

// Some rows turn on a small detail. Attributes 5 is 1 + 4 and lacks the required 2. 4294967296 is
// one more than 32 bits can hold. The second "A" is a duplicate because "global" is also the
// default namespace. A node length of 2 is less than the node's own 4-byte header, so stepping by
// it would land inside that header. "EB" and "eb" are different JSON keys for one index, so JSON's
// own duplicate key check cannot catch them.
INSTANTIATE_TEST_SUITE_P(
    Cases, MachineFileBadInput,
    ::testing::Values(
        BadCase{"[1, 2]", "(top level): expected an object, got array"},
        BadCase{R"({"variables": {}})", "variables: expected an array, got object"},
        BadCase{R"({"variables": [{"data": "00"}]})", "variables[0].name: missing"},
        BadCase{R"({"variables": [{"name": "A", "data": "00"}, {"name": "B", "data": "00"},
                                  {"name": "C", "data": "001"}]})",
                "variables[2].data: odd number of hex digits"},
        BadCase{R"({"variables": [{"name": "A", "data": "0g"}]})",
                "variables[0].data: 'g' at position 1 is not a hex digit"},
        BadCase{R"({"variables": [{"name": "A", "data": 5}]})", "variables[0].data: expected a string, got number"},
        BadCase{R"({"variables": [{"name": "A", "data": ""}]})",
                "variables[0]: empty data (a variable holds at least one byte)"},
        BadCase{R"({"variables": [{"name": "A", "guid": "8BE4DF61-93CA-11D2-AA0D", "data": "00"}]})",
                "variables[0].guid: \"8BE4DF61-93CA-11D2-AA0D\" is not a GUID (8-4-4-4-12 hex) nor one of global, "
                "vendor, factory"},
        BadCase{R"({"variables": [{"name": "A", "attributes": -1, "data": "00"}]})",
                "variables[0].attributes: value -1 is negative"},
        BadCase{R"({"variables": [{"name": "A", "attributes": 4294967296, "data": "00"}]})",
                "variables[0].attributes: value 4294967296 is above 4294967295"},
        BadCase{R"({"variables": [{"name": "A", "attributes": 5, "data": "00"}]})",
                "variables[0].attributes: must include BOOTSERVICE_ACCESS (0x2)"},
        BadCase{R"({"variables": [{"name": "A"}]})",
                "variables[0]: no content: give one of \"data\", \"u16\", \"load_option\""},
        BadCase{R"({"variables": [{"name": "A", "data": "00", "u16": [1]}]})",
                "variables[0]: more than one of \"data\", \"u16\", \"load_option\""},
        BadCase{R"({"variables": [{"name": "A", "u16": [1, 70000]}]})",
                "variables[0].u16[1]: value 70000 is above 65535"},
        BadCase{R"({"variables": [{"name": "A", "data": "00"}, {"name": "A", "guid": "global", "data": "01"}]})",
                "variables[1]: same name and guid as variables[0]"},
        BadCase{R"({"variables": [{"name": "Boot0001", "load_option": {"description": "x"}}]})",
                "variables[0].load_option.file_path_hex: missing"},
        BadCase{kPathNoEnd, "variables[0].load_option.file_path_hex: device path node at byte 0 runs past the end"},
        BadCase{R"({"variables": [{"name": "Boot0001", "load_option": {"file_path_hex": "0101020000000000"}}]})",
                "variables[0].load_option.file_path_hex: device path node at byte 0 has length below 4"},
        BadCase{R"({"variables": [{"name": "Boot0001", "load_option": {"file_path_hex": "7fff040000"}}]})",
                "variables[0].load_option.file_path_hex: bytes after the end-of-path node"},
        BadCase{R"({"variables": [{"name": "Boot0001", "load_option": {"file_path_hex": "7fff0400",
                                                                        "trailer": false, "tag": 3}}]})",
                "variables[0].load_option.tag: a tag needs the trailer (\"trailer\": false given)"},
        BadCase{R"({"cmos": {"upper": {"XYZ": "01"}}})", "cmos.upper.XYZ: index \"XYZ\" is not one or two hex digits"},
        BadCase{R"({"cmos": {"upper": {"EB": "100"}}})", "cmos.upper.EB: value \"100\" is not one or two hex digits"},
        BadCase{R"({"cmos": {"lower": {"80": "01"}}})", "cmos.lower.80: index beyond the bank's 128 bytes"},
        BadCase{R"({"cmos": {"upper": {"EB": "01", "eb": "02"}}})", "cmos.upper.eb: index given twice"},
        BadCase{R"({"cmos": {"middle": {}}})", "cmos.middle: unknown key; allowed here: lower, upper"},
        BadCase{R"({"drivers": ["Sequencer", "Bootloader"]})", "drivers[1]: unknown driver \"Bootloader\""},
        BadCase{R"({"drivers": ["Rescuer", "Rescuer"]})", "drivers[1]: driver \"Rescuer\" named twice"},
        BadCase{R"({"boots": 0})", "boots: at least one boot"},
        BadCase{R"({"boots": "two"})", "boots: expected an integer, got string"},
        BadCase{R"({"platform": []})", "platform: expected an object, got array"}),
    [](const ::testing::TestParamInfo<BadCase> &Info) {
      // "variables[2].data: odd ..." -> "variables2data_5": the path of the bad value and the index.
      std::string Name;
      // Stops at the first colon, so only the path part of the message counts; dots, brackets and
      // blanks are dropped. The cast matters because isalnum is undefined for negative char
      // values.
      for (const char *C = Info.param.Message; *C != 0 && *C != ':'; ++C)
        if (isalnum(static_cast<unsigned char>(*C))) Name.push_back(*C);
      // googletest wants unique names made of letters, digits and underscores. Several rows share
      // a path, such as variables[0].data, so the index keeps them apart; inserting a row
      // renumbers those after it.
      return (Name.empty() ? std::string("toplevel") : Name) + "_" + std::to_string(Info.index);
    });

TEST(MachineFile, SyntaxErrorsAndUnreadableFilesAreReported) {
  emu::MachineDescription D;
  std::string Error;
  EXPECT_FALSE(emu::ParseMachineDescription(R"({"variables": [)", &D, &Error));
  // Only the start is compared, which leaves the detail after it free to change.
  EXPECT_EQ(Error.rfind("(top level): not valid JSON", 0), 0u) << Error;
  EXPECT_FALSE(emu::LoadMachineFile("/nonexistent/machine.json", &D, &Error));
  // Error still held the syntax message from the call before, so equality shows that the loader
  // replaces the text and does not append to it.
  EXPECT_EQ(Error, "/nonexistent/machine.json: cannot read");
}

}  // namespace
