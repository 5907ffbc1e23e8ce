// Load-option storage: validation, reading and writing Boot####, option numbers, the order
// variables with the vendor UEFI list, collection with pruning, searches and failure reports.
#include <gtest/gtest.h>

#include <cstring>

#include "bootmanager/load_options.h"
#include "bootmanager/platform_variables.h"
#include "bootmanager/variable_snapshot.h"
#include "platform/memory.h"
#include "tests/bootmanager/option_bytes.h"
#include "tests/support/emulator_fixture.h"

using namespace optbytes;

namespace {

// A 104-byte vendor list laid out by offset: Count 0, Sequence 2, Entry 27, ModeEnabled 77,
// UserOrdered 78, Enabled 79.
std::vector<uint8_t> ListBytes(uint16_t Count, const std::vector<uint8_t> &Sequence, const std::vector<uint16_t> &Entries,
                               const std::vector<uint8_t> &Enabled, uint8_t ModeEnabled = 1, uint8_t UserOrdered = 0) {
  // Each array has 25 slots: Sequence takes bytes 2 to 26, Entry 27 to 76 and Enabled 79 to 103. A
  // longer argument would spill into the next field, since the loops do not check the sizes.
  std::vector<uint8_t> B(104, 0);
  B[0] = static_cast<uint8_t>(Count);
  B[1] = static_cast<uint8_t>(Count >> 8);
  for (size_t i = 0; i < Sequence.size(); ++i) B[2 + i] = Sequence[i];
  for (size_t i = 0; i < Entries.size(); ++i) {
    // Entry starts at the odd offset 27, so its values are stored byte by byte, low byte first:
    // 0x0118 in slot 0 becomes 18 at offset 27 and 01 at 28.
    B[27 + 2 * i] = static_cast<uint8_t>(Entries[i]);
    B[28 + 2 * i] = static_cast<uint8_t>(Entries[i] >> 8);
  }
  B[77] = ModeEnabled;
  B[78] = UserOrdered;
  for (size_t i = 0; i < Enabled.size(); ++i) B[79 + i] = Enabled[i];
  return B;
}

const EFI_DEVICE_PATH_PROTOCOL *AsPath(const std::vector<uint8_t> &Bytes) {
  // This is a view of the vector's bytes and not a copy, so the vector has to outlive every use of
  // the pointer.
  return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Bytes.data());
}

// Owns a record for the length of a test.
struct Record {
  // Zeroed at the start, so that the destructor finds null pointers when a read failed or never
  // took place.
  BOOT_LOAD_OPTION O{};
  ~Record() { ReleaseLoadOption(&O); }
};

class LoadOptionsTest : public EmulatorTest {
 protected:
  // Stores raw bytes under Boot####, malformed ones too, since nothing here validates them.
  void PutBoot(uint16_t Number, std::vector<uint8_t> Bytes) {
    static const char16_t *Hex = u"0123456789ABCDEF";
    std::u16string N = u"Boot";
    // Takes the digits from the highest down, in upper case: 0x00AB gives 0, 0, A, B for the
    // shifts 12, 8, 4 and 0, hence Boot00AB.
    for (int Shift = 12; Shift >= 0; Shift -= 4) N.push_back(Hex[(Number >> Shift) & 0xF]);
    WriteVar(N, gEfiGlobalVariableGuid, VARIABLE_ATTRIBUTES_SETTING, std::move(Bytes));
  }
  // Serves BootNext as well, which is stored like an order with a single number.
  void PutOrder(const std::u16string &Name, const std::vector<uint16_t> &Values) {
    WriteVar(Name, gEfiGlobalVariableGuid, VARIABLE_ATTRIBUTES_SETTING, U16List(Values));
  }
  std::vector<uint8_t> Global(const std::u16string &Name) { return ReadVar(Name, gEfiGlobalVariableGuid); }
};

}  // namespace

// ---- Validation ------------------------------------------------------------------------

struct ValidationCase {
  const char *Name;
  std::vector<uint8_t> Bytes;
  bool Valid;
};

TEST(LoadOptionValidation, TableOfWellFormedAndMalformedVariables) {
  const std::vector<uint8_t> Pci = PciPath(0x1F, 2);
  // A 6-byte PCI node, an end-instance node (7F 01) and then a second complete path. The walk has
  // to go on past the end-instance node and stop only at 7F FF.
  std::vector<uint8_t> MultiInstance = {0x01, 0x01, 0x06, 0x00, 0x00, 0x01, 0x7F, 0x01, 0x04, 0x00};
  Append(MultiInstance, PciPath(2, 0));

  // After the optional data, Option takes the tag, where nullopt leaves out the trailer, and then
  // a path list length that replaces the real one. Pci has 10 bytes, so 11 reaches one byte past
  // the variable, and 8 cuts the end node after two of its four bytes.
  std::vector<ValidationCase> Cases = {
      {"minimal valid", Option(1, u"", kEnd), true},
      {"valid with trailer", Option(1, u"Disk", Pci, {1, 2, 3}, 0x1234u), true},
      {"end-instance node before the end", Option(1, u"D", MultiInstance), true},
      {"six bytes only", {1, 0, 0, 0, 4, 0}, false},
      {"empty", {}, false},
      {"description without NUL", {1, 0, 0, 0, 4, 0, 'A', 0, 'B', 0}, false},
      // 00 00 at an odd offset is no NUL character: chars are 0x0041, 0x4200.
      {"zero pair at odd offset only", {1, 0, 0, 0, 4, 0, 0x41, 0x00, 0x00, 0x42}, false},
      {"description ends in a lone byte", {1, 0, 0, 0, 4, 0, 'A', 0, 0}, false},
      {"path list length zero", Option(1, u"D", Pci, {}, std::nullopt, 0), false},
      {"path list length beyond the variable", Option(1, u"D", Pci, {}, std::nullopt, 11), false},
      {"node length zero", Option(1, u"D", {0x01, 0x01, 0x00, 0x00, 0x7F, 0xFF, 0x04, 0x00}), false},
      // A 3-byte node whose successors would line up to an end node if short nodes were walked.
      {"node shorter than its header",
       Option(1, u"D", {0x01, 0x01, 0x03, 0x00, 0x00, 0x04, 0x00, 0x7F, 0xFF, 0x04, 0x00}), false},
      {"node runs past the path list", Option(1, u"D", {0x01, 0x01, 0x0A, 0x00, 0, 0, 0x7F, 0xFF, 0x04, 0x00}, {}, std::nullopt, 8), false},
      {"no end node", Option(1, u"D", {0x01, 0x01, 0x06, 0x00, 0, 0}), false},
      {"end node header cut by the list length", Option(1, u"D", Pci, {0, 0}, std::nullopt, 8), false},
      {"only an end-instance node", Option(1, u"D", {0x7F, 0x01, 0x04, 0x00}), false},
  };
  for (const ValidationCase &C : Cases) {
    LOAD_OPTION_LAYOUT L;
    // For the empty row data() may be a null pointer, so the size has to be checked before a byte
    // is read.
    EFI_STATUS S = ValidateLoadOptionBytes(C.Bytes.data(), C.Bytes.size(), &L);
    EXPECT_EQ(!EFI_ERROR(S), C.Valid) << C.Name;
    if (C.Valid) EXPECT_EQ(S, EFI_SUCCESS) << C.Name;
    else EXPECT_EQ(S, EFI_INVALID_PARAMETER) << C.Name;
  }
}

TEST(LoadOptionValidation, LayoutLocatesPartsAndTrailer) {
  const std::vector<uint8_t> Pci = PciPath(3, 1);
  // Traced by size: 4 bytes of attributes and 2 of list length put the description at 6. "Net"
  // with its NUL takes 8 bytes, so the path starts at 14. The 10 path bytes lead to optional data
  // at 24, and its 2 bytes are followed by the 8-byte trailer.
  std::vector<uint8_t> B = Option(0x101, u"Net", Pci, {0xAA, 0xBB}, 0x00ABCDEFu);
  LOAD_OPTION_LAYOUT L;
  ASSERT_EQ(ValidateLoadOptionBytes(B.data(), B.size(), &L), EFI_SUCCESS);
  EXPECT_EQ(L.Attributes, 0x101u);
  EXPECT_EQ(L.DescriptionSize, 8u);
  EXPECT_EQ(L.FilePathOffset, 14u);
  EXPECT_EQ(L.FilePathSize, 10u);
  EXPECT_EQ(L.OptionalDataOffset, 24u);
  // The trailer is not counted as optional data: 10 bytes follow the path, of which 8 are the tag
  // and signature.
  EXPECT_EQ(L.OptionalDataSize, 2u);
  EXPECT_TRUE(L.HasTrailer);
  EXPECT_EQ(L.Trailer.Tag, 0x00ABCDEFu);

  // Four signature bytes that end the path itself are no trailer: fewer than 8 bytes follow it.
  std::vector<uint8_t> Path = {0x04, 0x04, 0x08, 0x00, 0x49, 0x53, 0x51, 0x5A};
  std::vector<uint8_t> OddPath = {0x7F, 0xFF, 0x04, 0x00};
  Append(OddPath, Path);  // end node first, then a node ending in the signature bytes
  std::vector<uint8_t> C = Option(1, u"", OddPath);
  // The list length is 12 here and the variable ends with the list, so the signature bytes lie
  // inside the list and not behind it.
  ASSERT_EQ(ValidateLoadOptionBytes(C.data(), C.size(), &L), EFI_SUCCESS);
  EXPECT_FALSE(L.HasTrailer);
  EXPECT_EQ(L.OptionalDataSize, 0u);
  // The path size runs up to and including the first end node, 4 of the 12 listed bytes. The node
  // after it counts neither as path nor as optional data.
  EXPECT_EQ(L.FilePathSize, 4u);
}

TEST(LoadOptionValidation, NameParsing) {
  // The parser reports no error, so odd names yield defined numbers. A lower-case digit counts as
  // 0, which turns 00a1 into 0x0001. Digits fill from the highest place, so Boot1 is 0x1000, and
  // only the first four after the prefix are read.
  struct {
    const char16_t *Name;
    UINT32 Type;
    UINT16 Number;
  } Cases[] = {
      {u"Boot0001", LOAD_OPTION_TYPE_BOOT, 0x0001},   {u"Boot00A1", LOAD_OPTION_TYPE_BOOT, 0x00A1},
      {u"Boot00a1", LOAD_OPTION_TYPE_BOOT, 0x0001},   {u"BootFFFF", LOAD_OPTION_TYPE_BOOT, 0xFFFF},
      {u"Driver0012", LOAD_OPTION_TYPE_DRIVER, 0x12}, {u"Boot1", LOAD_OPTION_TYPE_BOOT, 0x1000},
      {u"B", LOAD_OPTION_TYPE_BOOT, 0},               {u"Boot0000000a", LOAD_OPTION_TYPE_BOOT, 0},
  };
  for (const auto &C : Cases) {
    // Start values that no row expects, so an output the parser leaves unset fails the comparison.
    UINT32 Type = 99;
    UINT16 Number = 0xDEAD;
    ParseLoadOptionName(reinterpret_cast<const CHAR16 *>(C.Name), &Type, &Number);
    EXPECT_EQ(Type, C.Type) << emu::Narrow(C.Name);
    EXPECT_EQ(Number, C.Number) << emu::Narrow(C.Name);
  }
}

// ---- Reading and writing -------------------------------------------------------------------

TEST_F(LoadOptionsTest, ReadErrors) {
  Record R;
  EXPECT_EQ(ReadLoadOptionVariable(u"Boot0001", nullptr, &R.O), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ReadLoadOptionVariable(u"Boot0001", &gEfiGlobalVariableGuid, &R.O), EFI_NOT_FOUND);
  // The list length is followed by an A without a NUL. The variable exists but is malformed, which
  // must be told apart from EFI_NOT_FOUND.
  PutBoot(1, {1, 0, 0, 0, 4, 0, 'A', 0});
  EXPECT_EQ(ReadLoadOptionVariable(u"Boot0001", &gEfiGlobalVariableGuid, &R.O), EFI_INVALID_PARAMETER);
  // The lookup by number passes the reader's status on unchanged.
  EXPECT_EQ(LoadOptionByNumber(1, &R.O), EFI_INVALID_PARAMETER);
  // Validation only.
  PutBoot(2, Option(1, u"X", kEnd));
  EXPECT_EQ(ReadLoadOptionVariable(u"Boot0002", &gEfiGlobalVariableGuid, nullptr), EFI_SUCCESS);
}

TEST_F(LoadOptionsTest, ForeignOptionWithoutTrailerReadsWithTagZeroAndGainsTrailerOnWrite) {
  const std::vector<uint8_t> Pci = PciPath(0x1D, 0);
  // No tag is given, so these bytes end with the optional data, as an option written by other
  // software would.
  const std::vector<uint8_t> Foreign = Option(LOAD_OPTION_ACTIVE, u"Other OS", Pci, {9, 8, 7, 6, 5});
  PutBoot(1, Foreign);

  Record R;
  ASSERT_EQ(LoadOptionByNumber(1, &R.O), EFI_SUCCESS);
  EXPECT_EQ(R.O.OptionNumber, 1u);
  EXPECT_EQ(R.O.OptionType, LOAD_OPTION_TYPE_BOOT);
  EXPECT_EQ(R.O.Attributes, LOAD_OPTION_ACTIVE);
  EXPECT_EQ(emu::Narrow(reinterpret_cast<const char16_t *>(R.O.Description)), "Other OS");
  EXPECT_EQ(std::vector<uint8_t>(reinterpret_cast<UINT8 *>(R.O.FilePath), reinterpret_cast<UINT8 *>(R.O.FilePath) + 10), Pci);
  ASSERT_EQ(R.O.OptionalDataSize, 5u);
  EXPECT_EQ(std::vector<uint8_t>(R.O.OptionalData, R.O.OptionalData + 5), (std::vector<uint8_t>{9, 8, 7, 6, 5}));
  // Without a stored trailer the tag reads as 0, yet the signature is filled in, so the record can
  // be written back at once.
  EXPECT_EQ(R.O.Tag, 0u);
  EXPECT_EQ(R.O.Signature, BOOT_OPTION_SIGNATURE);
  EXPECT_FALSE(R.O.IsBootNext);

  ASSERT_EQ(WriteLoadOptionVariable(&R.O), EFI_SUCCESS);
  uint32_t Attributes = 0;
  // The rewrite must keep the foreign bytes as they are and only add 8 at the end: the tag 0 and
  // then the signature, stored low byte first as 49 53 51 5A.
  std::vector<uint8_t> Expected = Foreign;
  Put32(Expected, 0);
  Put32(Expected, 0x5A515349u);
  EXPECT_EQ(ReadVar(u"Boot0001", gEfiGlobalVariableGuid, &Attributes), Expected);
  // These are the variable's attributes, non-volatile, boot service and runtime access (1 + 2 +
  // 4), and not the option's own attributes checked above.
  EXPECT_EQ(Attributes, 7u);
}

TEST_F(LoadOptionsTest, OptionalDataEndingInTheSignatureIsTakenAsTrailer) {
  // Optional data 11 22 33 44 | 55 66 77 88 | 49 53 51 5A: the last 8 bytes read as a trailer.
  PutBoot(3, Option(1, u"D", kEnd, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x49, 0x53, 0x51, 0x5A}));
  Record R;
  ASSERT_EQ(LoadOptionByNumber(3, &R.O), EFI_SUCCESS);
  // Of the 12 bytes after the path, 8 go to the trailer and 4 remain. The format cannot tell such
  // data from a real trailer.
  ASSERT_EQ(R.O.OptionalDataSize, 4u);
  EXPECT_EQ(std::vector<uint8_t>(R.O.OptionalData, R.O.OptionalData + 4), (std::vector<uint8_t>{0x11, 0x22, 0x33, 0x44}));
  // The tag is little-endian, so 55 66 77 88 reads as 0x88776655.
  EXPECT_EQ(R.O.Tag, 0x88776655u);
}

TEST_F(LoadOptionsTest, WriteUsesUpperCaseNamesAndKeepsTagAndPath) {
  const std::vector<uint8_t> Pci = PciPath(2, 0);
  Record R;
  // The signature is passed as 0 on purpose, to show that the record does not take it over from
  // the caller.
  BOOT_OPTION_TRAILER Trailer = {MakeDeviceTag(0x1234, 2), 0};
  const UINT8 Marker[16] = {0x4E, 0xAC, 0x08, 0x81, 0x11, 0x9F, 0x59, 0x4D, 0x85, 0x0E, 0xE2, 0x1A, 0x52, 0x2C, 0x59, 0xB2};
  ASSERT_EQ(InitializeLoadOption(&R.O, 0xAB, LOAD_OPTION_TYPE_BOOT, LOAD_OPTION_ACTIVE, u"Fixed Disk", AsPath(Pci), Marker,
                                 16, &Trailer),
            EFI_SUCCESS);
  EXPECT_EQ(R.O.Signature, BOOT_OPTION_SIGNATURE);  // set even though the trailer passed 0
  ASSERT_EQ(WriteLoadOptionVariable(&R.O), EFI_SUCCESS);
  // Variable names are case-sensitive, so a lower-case name would be a second variable beside the
  // expected one.
  EXPECT_FALSE(HasVar(u"Boot00ab", gEfiGlobalVariableGuid));
  EXPECT_EQ(Global(u"Boot00AB"),
            Option(LOAD_OPTION_ACTIVE, u"Fixed Disk", Pci, std::vector<uint8_t>(Marker, Marker + 16), MakeDeviceTag(0x1234, 2)));

  Record Back;
  ASSERT_EQ(LoadOptionByNumber(0xAB, &Back.O), EFI_SUCCESS);
  // The literal pins the value MakeDeviceTag gives for 0x1234 and 2, so a changed encoding shows
  // up here even if writing and reading still agree with each other.
  EXPECT_EQ(Back.O.Tag, 0x91A013u);
  EXPECT_EQ(FindLoadOption(&R.O, &Back.O, 1), 0);

  // A driver option goes to Driver####; an absent description is written as "".
  Record D;
  ASSERT_EQ(InitializeLoadOption(&D.O, 0x1C, LOAD_OPTION_TYPE_DRIVER, 1, u"", AsPath(kEnd), nullptr, 0, nullptr), EFI_SUCCESS);
  FreePool(D.O.Description);
  // Cleared after the free, because the destructor releases the record again and would otherwise
  // free the same pointer twice.
  D.O.Description = nullptr;
  ASSERT_EQ(WriteLoadOptionVariable(&D.O), EFI_SUCCESS);
  // Without a trailer argument the option is still written with one, holding tag 0.
  EXPECT_EQ(Global(u"Driver001C"), Option(1, u"", kEnd, {}, 0u));
}

TEST_F(LoadOptionsTest, InitializeAndWriteRefuseIncompleteRecords) {
  Record R;
  const UINT8 Byte = 1;
  // Each of the four calls breaks one rule: the description is required, the path is required, and
  // optional data needs a pointer and a size together, so neither may come alone.
  EXPECT_EQ(InitializeLoadOption(&R.O, 1, 0, 1, nullptr, AsPath(kEnd), nullptr, 0, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(InitializeLoadOption(&R.O, 1, 0, 1, u"D", nullptr, nullptr, 0, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(InitializeLoadOption(&R.O, 1, 0, 1, u"D", AsPath(kEnd), &Byte, 0, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(InitializeLoadOption(&R.O, 1, 0, 1, u"D", AsPath(kEnd), nullptr, 4, nullptr), EFI_INVALID_PARAMETER);

  // The type is not checked when the record is built. Only the write refuses it, since just boot
  // and driver options have a variable name.
  ASSERT_EQ(InitializeLoadOption(&R.O, 1, 2, 1, u"D", AsPath(kEnd), nullptr, 0, nullptr), EFI_SUCCESS);
  EXPECT_EQ(WriteLoadOptionVariable(&R.O), EFI_INVALID_PARAMETER);  // type 2
  R.O.OptionType = 0;
  R.O.OptionNumber = LOAD_OPTION_NUMBER_NONE;
  EXPECT_EQ(WriteLoadOptionVariable(&R.O), EFI_INVALID_PARAMETER);  // no number yet
  EXPECT_EQ(WriteLoadOptionVariable(nullptr), EFI_INVALID_PARAMETER);
  // Both names are checked because a refused record must not end up under either prefix.
  EXPECT_FALSE(HasVar(u"Boot0001", gEfiGlobalVariableGuid));
  EXPECT_FALSE(HasVar(u"Driver0001", gEfiGlobalVariableGuid));
  EXPECT_EQ(ReleaseLoadOption(nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(ReleaseLoadOptionArray(nullptr, 3), EFI_NOT_FOUND);
}

TEST_F(LoadOptionsTest, AllocationFailureIsReportedAsSuchAndWritesNothing) {
  PutBoot(1, Option(1, u"Disk", PciPath(1, 0), {1, 2}));
  Record R;
  // Out of memory is not absence: an option read as absent is one a pass may replace.
  for (int After : {0, 1, 2}) {  // the variable buffer, then each of the record's copies
    // The argument is the number of allocations that still succeed: 0 fails the variable buffer, 1
    // the first copy and 2 the second.
    M.FailAllocationsAfter(After);
    EXPECT_EQ(LoadOptionByNumber(1, &R.O), EFI_OUT_OF_RESOURCES) << After;
    // After a failure the record must not keep a half-made copy, as the next round reads into it
    // again and the destructor releases it.
    EXPECT_EQ(R.O.Description, nullptr) << After;
    // A value of -1 ends the forced failure. It has to come before the next round and before the
    // check for real absence below.
    M.FailAllocationsAfter(-1);
  }
  EXPECT_EQ(LoadOptionByNumber(2, &R.O), EFI_NOT_FOUND);

  // The record is built before the failure is switched on, because building it allocates memory
  // too.
  ASSERT_EQ(InitializeLoadOption(&R.O, 5, 0, 1, u"D", AsPath(kEnd), nullptr, 0, nullptr), EFI_SUCCESS);
  M.FailAllocationsAfter(0);
  EXPECT_EQ(WriteLoadOptionVariable(&R.O), EFI_OUT_OF_RESOURCES);
  M.FailAllocationsAfter(-1);
  EXPECT_FALSE(HasVar(u"Boot0005", gEfiGlobalVariableGuid));
}

// ---- Option numbers and order variables ---------------------------------------------------

TEST_F(LoadOptionsTest, AllocateOptionNumberSkipsOrderEntriesBootNextAndStoredOptions) {
  // Starts at a value other than the expected 0, so the result proves that the output was written.
  UINT16 N = 0xFFFF;
  ASSERT_EQ(AllocateOptionNumber(u"BootOrder", &N), EFI_SUCCESS);
  EXPECT_EQ(N, 0);
  // Order and BootNext together take 0 to 3 (3, 0 and 1 here, 2 from BootNext), so the lowest free
  // number is 4.
  PutOrder(u"BootOrder", {3, 0, 1});
  PutOrder(u"BootNext", {2});
  ASSERT_EQ(AllocateOptionNumber(u"BootOrder", &N), EFI_SUCCESS);
  EXPECT_EQ(N, 4);
  // A stored Boot#### outside BootOrder (an operating system's own option) is not overwritten,
  // whatever its content: even an invalid record keeps its number.
  PutBoot(4, Option(1, u"OS Loader 1", kEnd));
  WriteVar(u"Boot0005", gEfiGlobalVariableGuid, VARIABLE_ATTRIBUTES_SETTING, {1, 2, 3});
  ASSERT_EQ(AllocateOptionNumber(u"BootOrder", &N), EFI_SUCCESS);
  EXPECT_EQ(N, 6);
  // BootNext is exactly one number: a variable of another size names nothing.
  PutOrder(u"BootOrder", {0, 1});
  // Two numbers make 4 bytes instead of 2. Were they honoured, 2 and 3 would be taken, and since
  // Boot0004 and Boot0005 are still stored the answer would be 6 instead of 2.
  PutOrder(u"BootNext", {2, 3});
  ASSERT_EQ(AllocateOptionNumber(u"BootOrder", &N), EFI_SUCCESS);
  EXPECT_EQ(N, 2);
  // DriverOrder ignores BootNext and Boot#### but not Driver####.
  PutOrder(u"DriverOrder", {0, 1});
  // The content is malformed on purpose: the mere presence of Driver0002 takes the number, so the
  // next free one is 3.
  WriteVar(u"Driver0002", gEfiGlobalVariableGuid, VARIABLE_ATTRIBUTES_SETTING, {1, 2, 3});
  ASSERT_EQ(AllocateOptionNumber(u"DriverOrder", &N), EFI_SUCCESS);
  EXPECT_EQ(N, 3);
}

TEST_F(LoadOptionsTest, AddedOptionDoesNotOverwriteAnUnlistedStoredOption) {
  PutOrder(u"BootOrder", {0});
  PutBoot(0, Option(1, u"Listed", kEnd));
  PutBoot(1, Option(1, u"OS Loader 1", kEnd));
  const std::vector<uint8_t> Unlisted = Global(u"Boot0001");
  Record R;
  ASSERT_EQ(InitializeLoadOption(&R.O, LOAD_OPTION_NUMBER_NONE, LOAD_OPTION_TYPE_BOOT, 1, u"New", AsPath(kEnd),
                                 nullptr, 0, nullptr),
            EFI_SUCCESS);
  // Number 0 is listed and 1 is only stored. An allocator that looked at the order alone would
  // pick 1 and overwrite the other loader.
  ASSERT_EQ(AddLoadOptionVariable(&R.O, LOAD_OPTION_POSITION_LAST), EFI_SUCCESS);
  EXPECT_EQ(R.O.OptionNumber, 2u);
  EXPECT_EQ(Global(u"Boot0001"), Unlisted);
  EXPECT_EQ(Global(u"BootOrder"), U16List({0, 2}));
}

TEST_F(LoadOptionsTest, AllocateOptionNumberReportsExhaustion) {
  std::vector<uint16_t> All(0x10000);
  // Filled downwards from 0xFFFF, so the last element is 0 and the pop_back below frees exactly
  // that number.
  for (size_t i = 0; i < All.size(); ++i) All[i] = static_cast<uint16_t>(0xFFFF - i);
  PutOrder(u"DriverOrder", All);
  UINT16 N = 7;
  // All 0x10000 numbers are listed, so a 16-bit counter that simply wrapped around would never end
  // the search.
  EXPECT_EQ(AllocateOptionNumber(u"DriverOrder", &N), EFI_OUT_OF_RESOURCES);
  All.pop_back();  // 0 is free again
  PutOrder(u"DriverOrder", All);
  ASSERT_EQ(AllocateOptionNumber(u"DriverOrder", &N), EFI_SUCCESS);
  EXPECT_EQ(N, 0);
}

TEST_F(LoadOptionsTest, AddOptionToOrderInsertsAtPositionOrAppends) {
  PutOrder(u"BootOrder", {5, 6});
  // The position is an index into the present order: 1 puts 7 in front of 6, and the old entries
  // keep their order.
  EXPECT_EQ(AddOptionToOrder(u"BootOrder", 7, 1), EFI_SUCCESS);
  EXPECT_EQ(Global(u"BootOrder"), U16List({5, 7, 6}));
  EXPECT_EQ(AddOptionToOrder(u"BootOrder", 8, LOAD_OPTION_POSITION_LAST), EFI_SUCCESS);
  EXPECT_EQ(AddOptionToOrder(u"BootOrder", 9, 0), EFI_SUCCESS);
  EXPECT_EQ(Global(u"BootOrder"), U16List({9, 5, 7, 6, 8}));
  // A number already listed is not moved, even though another position is asked for.
  EXPECT_EQ(AddOptionToOrder(u"BootOrder", 7, 0), EFI_ALREADY_STARTED);
  EXPECT_EQ(Global(u"BootOrder"), U16List({9, 5, 7, 6, 8}));
  // An absent order starts empty; an odd stray byte is dropped with the rewrite.
  EXPECT_EQ(AddOptionToOrder(u"DriverOrder", 3, 4), EFI_SUCCESS);
  EXPECT_EQ(Global(u"DriverOrder"), U16List({3}));
  // Three bytes hold one whole entry, 3, and a stray 0x44. The stray byte is no entry, so adding
  // the number 0x44 next must succeed and not report it as listed.
  WriteVar(u"DriverOrder", gEfiGlobalVariableGuid, 7, {3, 0, 0x44});
  EXPECT_EQ(AddOptionToOrder(u"DriverOrder", 0x44, LOAD_OPTION_POSITION_LAST), EFI_SUCCESS);
  EXPECT_EQ(Global(u"DriverOrder"), U16List({3, 0x44}));
}

TEST_F(LoadOptionsTest, AddLoadOptionVariableAssignsNumberAndWritesOrderThenOption) {
  PutOrder(u"BootOrder", {0, 2});
  Record R;
  ASSERT_EQ(InitializeLoadOption(&R.O, LOAD_OPTION_NUMBER_NONE, 0, 1, u"New", AsPath(kEnd), nullptr, 0, nullptr), EFI_SUCCESS);
  // Numbers 0 and 2 are listed, so the option gets 1, and position 0 puts it at the front. The
  // assigned number is also written back into the record.
  ASSERT_EQ(AddLoadOptionVariable(&R.O, 0), EFI_SUCCESS);
  EXPECT_EQ(R.O.OptionNumber, 1u);
  EXPECT_EQ(Global(u"BootOrder"), U16List({1, 0, 2}));
  EXPECT_EQ(Global(u"Boot0001"), Option(1, u"New", kEnd, {}, 0u));

  // Already in the order: nothing else is written.
  Record Dup;
  // Number 2 is in the order, but Boot0002 was never stored. The order decides, so the add stops
  // before the option is written.
  ASSERT_EQ(InitializeLoadOption(&Dup.O, 2, 0, 1, u"Dup", AsPath(kEnd), nullptr, 0, nullptr), EFI_SUCCESS);
  EXPECT_EQ(AddLoadOptionVariable(&Dup.O, LOAD_OPTION_POSITION_LAST), EFI_ALREADY_STARTED);
  EXPECT_FALSE(HasVar(u"Boot0002", gEfiGlobalVariableGuid));

  // A type that cannot be written leaves no number behind.
  Record Bad;
  ASSERT_EQ(InitializeLoadOption(&Bad.O, LOAD_OPTION_NUMBER_NONE, 2, 1, u"Bad", AsPath(kEnd), nullptr, 0, nullptr), EFI_SUCCESS);
  EXPECT_EQ(AddLoadOptionVariable(&Bad.O, 0), EFI_INVALID_PARAMETER);
  EXPECT_FALSE(HasVar(u"DriverOrder", gEfiGlobalVariableGuid));
  EXPECT_EQ(AddLoadOptionVariable(nullptr, 0), EFI_INVALID_PARAMETER);
  Bad.O.OptionType = 0;
  // This is neither a valid 16-bit number nor the marker for none. Cut to 16 bits it would be 1,
  // an option already in use, so it has to be refused and not truncated.
  Bad.O.OptionNumber = 0x10001;
  EXPECT_EQ(AddLoadOptionVariable(&Bad.O, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Global(u"BootOrder"), U16List({1, 0, 2}));
}

// Inside a pass's variable snapshot the new option is held and stored at the end: a refused write
// there takes its number out of BootOrder as well (the orders are written after the new options).
TEST_F(LoadOptionsTest, FailedHeldOptionWriteTakesItsNumberOutOfBootOrder) {
  PutOrder(u"BootOrder", {0});
  // The vendor list holds only option 0, so taking number 1 back out must leave it byte for byte
  // the same.
  WriteVar(u"ZQ_UefiBootOrder", ListBytes(1, {1}, {0}, {1}));
  M.Variables().FailWritesOf(u"Boot0001", EFI_OUT_OF_RESOURCES);
  {
    // Declared before the records, so it is destroyed after them: the held writes go out when the
    // block closes, at a time when the records have already been released.
    VariableSnapshotScope Snapshot;
    Record R;
    ASSERT_EQ(InitializeLoadOption(&R.O, 1, 0, 1, u"W", AsPath(kEnd), nullptr, 0, nullptr), EFI_SUCCESS);
    // Success here says only that the write is held. The store's refusal arrives at the end of the
    // block, too late for this return value.
    EXPECT_EQ(AddLoadOptionVariable(&R.O, LOAD_OPTION_POSITION_LAST), EFI_SUCCESS) << "held";
    // Another option of the pass (number 2) is stored and stays listed.
    Record S;
    ASSERT_EQ(InitializeLoadOption(&S.O, 2, 0, 1, u"X", AsPath(kEnd), nullptr, 0, nullptr), EFI_SUCCESS);
    EXPECT_EQ(AddLoadOptionVariable(&S.O, LOAD_OPTION_POSITION_LAST), EFI_SUCCESS);
  }
  // Only the refused number is taken out. The order must not name an option that was never stored,
  // while option 2 keeps its place.
  EXPECT_EQ(Global(u"BootOrder"), U16List({0, 2}));
  EXPECT_FALSE(HasVar(u"Boot0001", gEfiGlobalVariableGuid));
  EXPECT_TRUE(HasVar(u"Boot0002", gEfiGlobalVariableGuid));
  EXPECT_EQ(ReadVar(u"ZQ_UefiBootOrder"), ListBytes(1, {1}, {0}, {1}));
  ASSERT_EQ(M.StatusCodes().size(), 1u) << "the refused write is reported";
}

TEST_F(LoadOptionsTest, FailedOptionWriteUndoesOrderInsertionAndIsReported) {
  PutOrder(u"BootOrder", {0});
  WriteVar(u"ZQ_UefiBootOrder", ListBytes(1, {1}, {0}, {1}));
  // Only the option's own write is refused. The order goes first and succeeds, so the number 1 it
  // gained has to be taken out again.
  M.Variables().FailWritesOf(u"Boot0001", EFI_OUT_OF_RESOURCES);
  Record R;
  ASSERT_EQ(InitializeLoadOption(&R.O, 1, 0, 1, u"W", AsPath(kEnd), nullptr, 0, nullptr), EFI_SUCCESS);
  // The caller gets the status of the option's write, not that of the repair to the order.
  EXPECT_EQ(AddLoadOptionVariable(&R.O, LOAD_OPTION_POSITION_LAST), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Global(u"BootOrder"), U16List({0}));
  EXPECT_FALSE(HasVar(u"Boot0001", gEfiGlobalVariableGuid));
  EXPECT_EQ(ReadVar(u"ZQ_UefiBootOrder"), ListBytes(1, {1}, {0}, {1}));

  // Exactly one report, for Boot0001, with the block: GUID, name size, data size, status,
  // attributes padded to 48 bytes, name, data.
  ASSERT_EQ(M.StatusCodes().size(), 1u);
  const emu::StatusCodeRecord &Rec = M.StatusCodes()[0];
  EXPECT_EQ(Rec.Type, 2u);
  EXPECT_EQ(Rec.Value, 0x03058002u);
  ASSERT_TRUE(Rec.HasCallerId);
  EXPECT_EQ(Rec.CallerId, gSequencerCallerId);
  ASSERT_TRUE(Rec.HasData);
  EXPECT_EQ(Rec.DataType, (EFI_GUID{0xF6EE6DBB, 0xD67F, 0x4EA0, {0x8B, 0x96, 0x6A, 0x71, 0xB1, 0x9D, 0x84, 0xAD}}));
  // The expected option has 22 bytes: 4 attributes, 2 list length, 4 description, 4 end node and 8
  // trailer.
  const std::vector<uint8_t> Data = Option(1, u"W", kEnd, {}, 0u);
  std::vector<uint8_t> Block = {0x61, 0xDF, 0xE4, 0x8B, 0xCA, 0x93, 0xD2, 0x11, 0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C};
  // Eight characters and the NUL make 9 UCS-2 units, or 18 bytes.
  Put64(Block, 18);  // u"Boot0001" with NUL
  Put64(Block, Data.size());
  Put64(Block, EFI_OUT_OF_RESOURCES);
  Put32(Block, 7);
  // The GUID takes 16 bytes, the three 64-bit values 24 and the attributes 4, which makes 44.
  // These four zero bytes bring the header to 48, where the name begins.
  Put32(Block, 0);
  Append(Block, Ucs2(u"Boot0001"));
  Append(Block, Data);
  EXPECT_EQ(Rec.Data, Block);
}

TEST_F(LoadOptionsTest, SetVariableReportingFailureReportsOnlyFailures) {
  const uint8_t Payload[3] = {1, 2, 3};
  EXPECT_EQ(SetVariableReportingFailure(u"Thing", &gVendorVariableGuid, 7, 3, Payload), EFI_SUCCESS);
  EXPECT_TRUE(M.StatusCodes().empty());
  M.Variables().FailWritesOf(u"Thing", EFI_WRITE_PROTECTED);
  // Attributes 6 differ from the stored 7. With 7 the same payload would be skipped as unchanged
  // and never reach the forced failure.
  EXPECT_EQ(SetVariableReportingFailure(u"Thing", &gVendorVariableGuid, 6, 3, Payload), EFI_WRITE_PROTECTED);
  ASSERT_EQ(M.StatusCodes().size(), 1u);
  const std::vector<uint8_t> &D = M.StatusCodes()[0].Data;
  // The name "Thing" with its NUL takes 12 bytes, so the data starts at 48 + 12 = 60.
  ASSERT_EQ(D.size(), 48u + 12u + 3u);
  EXPECT_EQ(0, std::memcmp(D.data(), &gVendorVariableGuid, 16));
  EXPECT_EQ(ReadUnaligned64(D.data() + 16), 12u);
  EXPECT_EQ(ReadUnaligned64(D.data() + 24), 3u);
  EXPECT_EQ(ReadUnaligned64(D.data() + 32), EFI_WRITE_PROTECTED);
  EXPECT_EQ(ReadUnaligned32(D.data() + 40), 6u);
  EXPECT_EQ(std::vector<uint8_t>(D.begin() + 60, D.end()), (std::vector<uint8_t>{1, 2, 3}));
}

TEST_F(LoadOptionsTest, RemoveOptionFromOrderEditsOrderAndVendorList) {
  // Number 7 is listed twice, to show that one removal takes out only the first occurrence.
  PutOrder(u"BootOrder", {4, 7, 9, 7});
  // Entries {4, 7, 9}, enables {1, 0, 1}, Sequence {3, 2, 1}: removing 7 (j = 1) drops Sequence value
  // 2, shifts the rest and decrements values above 1.
  WriteVar(u"ZQ_UefiBootOrder", ListBytes(3, {3, 2, 1}, {4, 7, 9}, {1, 0, 1}, 1, 1));
  EXPECT_EQ(RemoveOptionFromOrder(7, LOAD_OPTION_TYPE_BOOT), EFI_SUCCESS);
  EXPECT_EQ(Global(u"BootOrder"), U16List({4, 9, 7}));
  // Vacated Entry/Enabled bytes stay as they were; Sequence {2, 1, 0}.
  EXPECT_EQ(ReadVar(u"ZQ_UefiBootOrder"), ListBytes(2, {2, 1, 0}, {4, 9, 9}, {1, 1, 1}, 1, 1));

  // Absent number: nothing changes. Out-of-range number: refused.
  EXPECT_EQ(RemoveOptionFromOrder(5, LOAD_OPTION_TYPE_BOOT), EFI_NOT_FOUND);
  // One above the largest 16-bit number; cut down it would become option 0.
  EXPECT_EQ(RemoveOptionFromOrder(0x10000, LOAD_OPTION_TYPE_BOOT), EFI_INVALID_PARAMETER);
  // Number 4 is in BootOrder and in the vendor list, but there is no DriverOrder. The miss in the
  // order ends the call, so the list must stay as it is too.
  EXPECT_EQ(RemoveOptionFromOrder(4, LOAD_OPTION_TYPE_DRIVER), EFI_NOT_FOUND);
  EXPECT_EQ(Global(u"BootOrder"), U16List({4, 9, 7}));
  EXPECT_EQ(ReadVar(u"ZQ_UefiBootOrder"), ListBytes(2, {2, 1, 0}, {4, 9, 9}, {1, 1, 1}, 1, 1));
}

TEST_F(LoadOptionsTest, RemovingFromDriverOrderStillEditsTheUefiList) {
  PutOrder(u"DriverOrder", {3});
  PutOrder(u"BootOrder", {3});
  WriteVar(u"ZQ_UefiBootOrder", ListBytes(2, {1, 2}, {3, 8}, {0, 1}));
  // The vendor list is searched by number alone, whatever the type: entry 3 leaves the list
  // although BootOrder still names 3.
  EXPECT_EQ(RemoveOptionFromOrder(3, LOAD_OPTION_TYPE_DRIVER), EFI_SUCCESS);
  EXPECT_FALSE(HasVar(u"DriverOrder", gEfiGlobalVariableGuid));  // emptied order is deleted
  EXPECT_EQ(Global(u"BootOrder"), U16List({3}));
  // Slot 0 goes: entry 8 and its enable byte move down, and their old slot keeps its bytes.
  // Sequence loses the value 1, and the remaining 2 becomes 1.
  EXPECT_EQ(ReadVar(u"ZQ_UefiBootOrder"), ListBytes(1, {1, 0}, {8, 8}, {1, 1}));
}

TEST_F(LoadOptionsTest, RemoveKeepsToTheListSlotsWhateverTheStoredCount) {
  // Count 300 in a 104-byte list: only the 25 slots are looked at and the count is rewritten.
  std::vector<uint16_t> Entries;
  std::vector<uint8_t> Seq, En;
  for (uint16_t i = 0; i < 25; ++i) {
    Entries.push_back(static_cast<uint16_t>(0x100 + i));
    Seq.push_back(static_cast<uint8_t>(i + 1));
    En.push_back(1);
  }
  WriteVar(u"ZQ_UefiBootOrder", ListBytes(300, Seq, Entries, En));
  // 0x118 is 0x100 + 24, the entry in the last slot, so there is nothing behind it to move down.
  PutOrder(u"BootOrder", {0x118});
  EXPECT_EQ(RemoveOptionFromOrder(0x118, LOAD_OPTION_TYPE_BOOT), EFI_SUCCESS);
  std::vector<uint8_t> L = ReadVar(u"ZQ_UefiBootOrder");
  ASSERT_EQ(L.size(), 104u);
  // The stored 300 is first limited to the 25 slots, and removing one entry then leaves 24.
  EXPECT_EQ(ReadUnaligned16(L.data()), 24u);
  EXPECT_EQ(ReadUnaligned16(L.data() + 27 + 2 * 23), 0x117u);
  EXPECT_EQ(ReadUnaligned16(L.data() + 27 + 2 * 24), 0x118u);  // vacated slot kept
  EXPECT_EQ(L[2 + 24], 0);
  // The dropped Sequence value was 25, the highest, so the others are not decremented and slot 23
  // keeps 24.
  EXPECT_EQ(L[2 + 23], 24);

  // A list of the wrong size is no list: left alone.
  WriteVar(u"ZQ_UefiBootOrder", ListBytes(1, {1}, {0x55}, {1}));
  // One byte short of the 104 a list must have.
  M.Variables().Put(u"ZQ_UefiBootOrder", gVendorVariableGuid, 7, std::vector<uint8_t>(103, 1));
  PutOrder(u"BootOrder", {0x55});
  // A list that cannot be used does not stop the removal from BootOrder itself.
  EXPECT_EQ(RemoveOptionFromOrder(0x55, LOAD_OPTION_TYPE_BOOT), EFI_SUCCESS);
  EXPECT_EQ(ReadVar(u"ZQ_UefiBootOrder"), std::vector<uint8_t>(103, 1));
}

// ---- Collecting and searching ----------------------------------------------------------------

TEST_F(LoadOptionsTest, CollectPutsBootNextFirstAndMarksEveryRecordOfThatNumber) {
  PutBoot(5, Option(1, u"Five", kEnd));
  PutBoot(3, Option(1, u"Three", kEnd));
  PutOrder(u"BootOrder", {5, 3});
  PutOrder(u"BootNext", {5});
  UINTN Count = 0;
  BOOT_LOAD_OPTION *A = CollectBootOptions(&Count);
  ASSERT_NE(A, nullptr);
  // BootNext gives one record and BootOrder two, so option 5 is loaded twice instead of being
  // merged.
  ASSERT_EQ(Count, 3u);
  EXPECT_EQ(A[0].OptionNumber, 5u);
  EXPECT_TRUE(A[0].IsBootNext);
  EXPECT_EQ(A[1].OptionNumber, 5u);
  EXPECT_TRUE(A[1].IsBootNext);
  EXPECT_EQ(A[2].OptionNumber, 3u);
  EXPECT_FALSE(A[2].IsBootNext);
  EXPECT_EQ(ReleaseLoadOptionArray(A, Count), EFI_SUCCESS);
}

TEST_F(LoadOptionsTest, CollectPrunesEntriesThatDoNotLoad) {
  PutBoot(1, Option(1, u"One", kEnd));
  PutBoot(2, {1, 0, 0, 0, 0, 0, 0, 0});  // path list length 0
  PutOrder(u"BootOrder", {2, 1, 6});      // 6 does not exist
  WriteVar(u"ZQ_UefiBootOrder", ListBytes(3, {1, 2, 3}, {2, 1, 6}, {1, 1, 0}));
  UINTN Count = 0;
  BOOT_LOAD_OPTION *A = CollectBootOptions(&Count);
  // Entry 2 exists but is malformed and 6 is absent; both are dropped from the result and from the
  // stored orders.
  ASSERT_EQ(Count, 1u);
  EXPECT_EQ(A[0].OptionNumber, 1u);
  ReleaseLoadOptionArray(A, Count);
  EXPECT_EQ(Global(u"BootOrder"), U16List({1}));
  // Removing 2 first gives entries {1, 6, 6}, enables {1, 0, 0} and Sequence {1, 2, 0}. Removing 6
  // from slot 1 then shifts nothing further and drops the value 2, which leaves Sequence {1, 0, 0}
  // and count 1.
  EXPECT_EQ(ReadVar(u"ZQ_UefiBootOrder"), ListBytes(1, {1, 0, 0}, {1, 6, 6}, {1, 0, 0}));
  EXPECT_TRUE(HasVar(u"Boot0002", gEfiGlobalVariableGuid));  // the orphan stays

  // Nothing at all: no array.
  DeleteVar(u"BootOrder", gEfiGlobalVariableGuid);
  // A stale count, to show that it is reset to 0 and a caller cannot loop over a null array.
  Count = 9;
  EXPECT_EQ(CollectBootOptions(&Count), nullptr);
  EXPECT_EQ(Count, 0u);
  // BootNext alone naming a missing option: no array either.
  PutOrder(u"BootNext", {0x42});
  EXPECT_EQ(CollectBootOptions(&Count), nullptr);
  EXPECT_EQ(Count, 0u);
}

TEST_F(LoadOptionsTest, FindAndLocateCompareContentNotAttributesOrTag) {
  const std::vector<uint8_t> P1 = PciPath(1, 0), P2 = PciPath(2, 0);
  PutBoot(0, Option(1, u"Disk", P1, {7}));
  // Same description and data as option 0 but another path; attributes and tag differ from the key
  // below, which must not matter.
  PutBoot(4, Option(0, u"Disk", P2, {7}, 0x99u));
  PutOrder(u"BootOrder", {0, 4});

  Record Key;
  // The one-byte vector is gone after this statement, so the record needs its own copy, which the
  // changes to OptionalData below rely on.
  ASSERT_EQ(InitializeLoadOption(&Key.O, LOAD_OPTION_NUMBER_NONE, 0, 1, u"Disk", AsPath(P2), std::vector<uint8_t>{7}.data(), 1,
                                 nullptr),
            EFI_SUCCESS);
  UINTN Count = 0;
  BOOT_LOAD_OPTION *A = CollectBootOptions(&Count);
  ASSERT_EQ(Count, 2u);
  // The result is the index in the array, here 1, and not the option number, which is 4.
  EXPECT_EQ(FindLoadOption(&Key.O, A, Count), 1);
  EXPECT_EQ(LocateStoredOptionNumber(&Key.O), 4u);

  // A stored number that matches is taken without a search; one that does not falls back to it.
  Key.O.OptionNumber = 4;
  EXPECT_EQ(LocateStoredOptionNumber(&Key.O), 4u);
  // Boot0000 exists but has the other path, so the number in the record is only a hint and its
  // content must match before it is taken.
  Key.O.OptionNumber = 0;
  EXPECT_EQ(LocateStoredOptionNumber(&Key.O), 4u);

  // Differences in optional data, description, path or type: no match.
  Key.O.OptionalData[0] = 8;
  EXPECT_EQ(FindLoadOption(&Key.O, A, Count), -1);
  EXPECT_EQ(LocateStoredOptionNumber(&Key.O), LOAD_OPTION_NUMBER_NONE);
  Key.O.OptionalData[0] = 7;
  Key.O.OptionType = 1;
  EXPECT_EQ(FindLoadOption(&Key.O, A, Count), -1);
  Key.O.OptionType = 0;
  // Begins with the same PCI node as P2 and then adds a second one. A comparison that stopped
  // after the first node would wrongly match option 4.
  std::vector<uint8_t> Longer = {0x01, 0x01, 0x06, 0x00, 0x00, 0x02, 0x01, 0x01, 0x06, 0x00, 0, 0};
  Append(Longer, kEnd);
  Record Long;
  ASSERT_EQ(InitializeLoadOption(&Long.O, LOAD_OPTION_NUMBER_NONE, 0, 1, u"Disk", AsPath(Longer), std::vector<uint8_t>{7}.data(),
                                 1, nullptr),
            EFI_SUCCESS);
  EXPECT_EQ(FindLoadOption(&Long.O, A, Count), -1);
  EXPECT_EQ(FindLoadOption(nullptr, A, Count), -1);
  ReleaseLoadOptionArray(A, Count);
}

TEST_F(LoadOptionsTest, GetVariableCopyBothForms) {
  WriteVar(u"Blob", {1, 2, 3, 4, 5});
  UINTN Size = 0;
  // This form returns the buffer itself, which the caller has to free. It gives null on failure,
  // so only the other form tells absence from lack of memory.
  UINT8 *P = static_cast<UINT8 *>(GetVariableCopy(u"Blob", &gVendorVariableGuid, &Size));
  ASSERT_NE(P, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(P, P + Size), (std::vector<uint8_t>{1, 2, 3, 4, 5}));
  FreePool(P);
  Size = 77;
  EXPECT_EQ(GetVariableCopy(u"Missing", &gVendorVariableGuid, &Size), nullptr);
  EXPECT_EQ(Size, 0u);

  // A pointer that is not null, so the check below proves that a failed call clears it and leaves
  // the caller nothing to free.
  VOID *Buffer = reinterpret_cast<VOID *>(1);
  EXPECT_EQ(GetVariableCopy(u"Missing", &gVendorVariableGuid, &Buffer, &Size), EFI_NOT_FOUND);
  EXPECT_EQ(Buffer, nullptr);
  M.FailAllocationsAfter(0);
  EXPECT_EQ(GetVariableCopy(u"Blob", &gVendorVariableGuid, &Buffer, &Size), EFI_OUT_OF_RESOURCES);
  M.FailAllocationsAfter(-1);
  EXPECT_EQ(Buffer, nullptr);
  // The size was learned before the allocation failed, but it is reset so that it never describes
  // a buffer that is not there.
  EXPECT_EQ(Size, 0u);
  ASSERT_EQ(GetVariableCopy(u"Blob", &gVendorVariableGuid, &Buffer, &Size), EFI_SUCCESS);
  EXPECT_EQ(Size, 5u);
  FreePool(Buffer);
}

// The order editor: one number out of BootOrder alone (the vendor list keeps it), the last one
// deletes the variable, a number that is not there changes nothing; positions as stored.
TEST_F(LoadOptionsTest, OrderEditorRemovesFromTheOrderAloneAndFindsPositions) {
  std::vector<uint8_t> List(BOOT_ORDER_LIST_SIZE, 0);
  List[0] = 1;
  List[27] = 7;  // Entry[0] = 7
  WriteVar(u"ZQ_UefiBootOrder", List);
  PutOrder(u"BootOrder", {5, 7, 5});
  // Number 5 also stands at index 2; the first position is the one reported.
  EXPECT_EQ(OrderPosition(u"BootOrder", 5), 0);
  EXPECT_EQ(OrderPosition(u"BootOrder", 7), 1);
  EXPECT_EQ(OrderPosition(u"BootOrder", 9), -1);
  EXPECT_EQ(RemoveFromOrderOnly(u"BootOrder", 5), EFI_SUCCESS);
  EXPECT_EQ(Global(u"BootOrder"), U16List({7, 5})) << "the first occurrence only";
  EXPECT_EQ(RemoveFromOrderOnly(u"BootOrder", 9), EFI_NOT_FOUND);
  EXPECT_EQ(Global(u"BootOrder"), U16List({7, 5}));
  EXPECT_EQ(RemoveFromOrderOnly(u"BootOrder", 7), EFI_SUCCESS);
  EXPECT_EQ(RemoveFromOrderOnly(u"BootOrder", 5), EFI_SUCCESS);
  EXPECT_FALSE(HasVar(u"BootOrder", gEfiGlobalVariableGuid)) << "an empty order is deleted";
  EXPECT_EQ(ReadVar(u"ZQ_UefiBootOrder"), List) << "the vendor list is not touched";
  // With the variable gone the order counts as empty: removal finds nothing, and the position is
  // -1.
  EXPECT_EQ(RemoveFromOrderOnly(u"BootOrder", 5), EFI_NOT_FOUND);
  EXPECT_EQ(OrderPosition(u"BootOrder", 5), -1);
  const UINT16 Numbers[] = {3, 1};
  // The last argument counts numbers, not bytes: 2 numbers are stored as 4 bytes.
  EXPECT_EQ(WriteOrderVariable(u"BootOrder", Numbers, 2), EFI_SUCCESS);
  EXPECT_EQ(Global(u"BootOrder"), U16List({3, 1}));
}
