// The information pages: the SMBIOS string walk, the size and digit texts, the line splitting into
// the HII strings, and FillSystemInformation over an SMBIOS table described as the machine file
// describes it.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "emulator/machine_file.h"
#include "emulator/smbios_table.h"
#include "fakes/setup_platform.h"
#include "interfaces/setup_platform_points.h"
#include "interfaces/setup_string.h"
#include "platform/device_path.h"
#include "platform/guids.h"
#include "platform/memory.h"
#include "platform/services.h"
#include "setup/configurator.h"
#include "setup/forms/form_ids.h"
#include "setup/system_information.h"
#include "tests/support/emulator_fixture.h"

extern "C" EFI_STATUS EFIAPI ConfiguratorEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

namespace {

// Widens byte by byte without decoding UTF-8, so it suits ASCII text and nothing else.
std::u16string U(const std::string &S) { return std::u16string(S.begin(), S.end()); }
std::u16string Take(CHAR16 *P) {
  if (P == nullptr) return u"<none>";
  std::u16string S(P);
  FreePool(P);
  return S;
}

// ---- Texts without the platform ------------------------------------------------------------------

TEST(CacheSizeText, Units) {
  // Bit 15 of the word selects units of 64 KB instead of 1 KB. 0x8060 is 0x60 = 96 units, so 96 *
  // 64 = 6144 KB = 6 MB. A larger unit is used when the size divides evenly, which is why 1536
  // stays in KB while 2048 becomes 2 MB.
  const std::vector<std::pair<UINT16, std::u16string>> Cases = {
      {0, u"0"},           {0x8000, u"0"},        {32, u"32 KB"},          {1024, u"1 MB"},
      {1536, u"1536 KB"},  {0x8060, u"6 MB"},     {0x8000 | 0x4000, u"1 GB"}, {0x7FFF, u"32767 KB"},
      {0x8001, u"64 KB"},  {2048, u"2 MB"}};
  for (const auto &[Word, Want] : Cases) {
    CHAR16 Text[12];
    CacheSizeText(Word, Text, 12);
    EXPECT_EQ(std::u16string(Text), Want) << "word " << Word;
  }
}

TEST(DigitsText, LeadingDigitsKeptUpToTheLimit) {
  // The limit cuts from the right: 12345 with four digits gives 1234, not 2345. Zero still yields
  // one digit, and hexadecimal digits are upper case.
  const std::vector<std::tuple<UINT64, UINT32, UINTN, std::u16string>> Cases = {
      {12345, 10, 4, u"1234"}, {128, 10, 2, u"12"},  {7, 10, 2, u"7"},          {0, 16, 2, u"0"},
      {0xF000000000ull, 16, 16, u"F000000000"},      {0xABCDEF12ull, 16, 8, u"ABCDEF12"},
      {0x1234ABCD5678ull, 16, 8, u"1234ABCD"}};
  for (const auto &[Value, Base, Max, Want] : Cases) {
    CHAR16 Text[24];
    DigitsText(Value, Base, Max, Text, 24);
    EXPECT_EQ(std::u16string(Text), Want) << Value;
  }
}

// A record in a heap block of exactly its size, so that a read past it is caught.
struct RecordBytes {
  explicit RecordBytes(std::vector<uint8_t> B) : Bytes(std::move(B)) {}
  // The pointer refers to the vector's storage and is valid as long as this object lives and Bytes
  // is not resized.
  const EFI_SMBIOS_TABLE_HEADER *Header() const { return reinterpret_cast<const EFI_SMBIOS_TABLE_HEADER *>(Bytes.data()); }
  UINTN Size() const { return Bytes.size(); }
  std::vector<uint8_t> Bytes;
};
// Builds a type 1 record with a zeroed formatted area of Length bytes, which must be at least 2
// for the two header writes. No terminators are added, so a caller passes the complete string set
// and can leave it damaged on purpose.
std::vector<uint8_t> Record(uint8_t Length, const std::string &Strings) {
  std::vector<uint8_t> B(Length, 0);
  B[0] = 1;
  B[1] = Length;
  B.insert(B.end(), Strings.begin(), Strings.end());
  return B;
}

class SmbiosStringTest : public EmulatorTest {};

// The result has three forms: the text, an empty text for number 0, and null for a number that
// does not exist or a malformed record. The s suffix on the literals keeps their embedded NULs,
// which a plain C string would cut at the first one.
TEST_F(SmbiosStringTest, WalkIsBoundedByTheRecordAndItsStringSet) {
  using namespace std::string_literals;
  struct Case {
    const char *Name;
    std::vector<uint8_t> Bytes;
    UINT8 Number;
    std::u16string Want;
  };
  // The record holds 8 + 3 = 11 bytes but its length byte claims 40, so the string set would start
  // outside the block.
  std::vector<uint8_t> LengthBeyond = Record(8, "A\0\0"s);
  LengthBeyond[1] = 40;
  std::vector<uint8_t> ShortHeader = Record(8, "A\0\0"s);
  // A length of 3 is less than the 4 bytes of the SMBIOS header itself, so the string walk would
  // begin inside the header.
  ShortHeader[1] = 3;
  const std::vector<Case> Cases = {
      {"first", Record(8, "One\0Two\0\0"s), 1, u"One"},
      {"second", Record(8, "One\0Two\0\0"s), 2, u"Two"},
      {"number 0 is an empty text", Record(8, "One\0\0"s), 0, u""},
      {"beyond the last", Record(8, "One\0Two\0\0"s), 3, u"<none>"},
      {"no strings", Record(8, "\0\0"s), 1, u"<none>"},
      {"no strings, number 0", Record(8, "\0\0"s), 0, u""},
      {"empty string set cut short", Record(8, "\0"s), 0, u"<none>"},
      {"no double NUL", Record(8, "One\0Two\0"s), 1, u"<none>"},
      {"string without its NUL", Record(8, "One\0Tw"s), 1, u"<none>"},
      {"length beyond the record", LengthBeyond, 1, u"<none>"},
      {"length below the header", ShortHeader, 1, u"<none>"},
  };
  for (const Case &C : Cases) {
    RecordBytes R(C.Bytes);
    EXPECT_EQ(Take(SmbiosString(R.Header(), R.Size(), C.Number)), C.Want) << C.Name;
  }
}

TEST(SmbiosRecords, FieldsAreLaidOutAsStored) {
  std::vector<uint8_t> B;
  std::string Where, What;
  ASSERT_TRUE(emu::EncodeSmbiosRecord(
      nlohmann::json::parse(R"({"type": 1, "handle": 258, "product_name": "P", "serial_number": "",
                                "uuid": "00112233-4455-6677-8899-aabbccddeeff", "sku_number": "S", "wake_up_type": 6})"),
      0, &B, &Where, &What))
      << Where << ": " << What;
  // 0x1B bytes of formatted area are followed by five bytes of strings: P, NUL, S, NUL and the
  // final NUL.
  ASSERT_EQ(B.size(), 0x1Bu + 5);
  EXPECT_EQ(B[1], 0x1B);
  // The handle is stored low byte first: 258 is 0x0102, so byte 2 holds 2 and byte 3 holds 1.
  EXPECT_EQ(B[2] | B[3] << 8, 258);
  EXPECT_EQ(B[0x05], 1);   // product name: string 1
  // An empty text takes no place in the string set. That is why the SKU, the next non-empty text,
  // becomes string 2 and not string 3.
  EXPECT_EQ(B[0x07], 0);   // an empty string is number 0
  EXPECT_EQ(B[0x19], 2);   // sku: string 2
  EXPECT_EQ(B[0x18], 6);
  EXPECT_EQ(B[0x08], 0x33);  // the UUID's first field little-endian
  EXPECT_EQ(B[0x10], 0x88);  // the last eight bytes in order
  EXPECT_EQ(std::string(B.begin() + 0x1B, B.end()), std::string("P\0S\0\0", 5));

  // An unknown key is refused instead of ignored, and Where names the path to it, so a typing
  // mistake in a machine file is found at once.
  EXPECT_FALSE(emu::EncodeSmbiosRecord(nlohmann::json::parse(R"({"type": 1, "colour": "red"})"), 0, &B, &Where, &What));
  EXPECT_EQ(Where, "record.colour");
  EXPECT_FALSE(emu::EncodeSmbiosRecord(nlohmann::json::parse(R"({"type": 9})"), 0, &B, &Where, &What));
  // The size field is a 16-bit word, so 65536 is the first value that does not fit.
  EXPECT_FALSE(emu::EncodeSmbiosRecord(nlohmann::json::parse(R"({"type": 17, "size": 65536})"), 0, &B, &Where, &What));
  EXPECT_EQ(Where, "record.size");
  // With "hex" the bytes are taken as given, with blanks skipped and no string terminators
  // appended. This is how a test can describe a record the normal encoder would not produce, and
  // it makes type 9, refused above without it, acceptable.
  ASSERT_TRUE(emu::EncodeSmbiosRecord(nlohmann::json::parse(R"({"type": 9, "hex": "0905 0300 ff 4142"})"), 0, &B,
                                      &Where, &What));
  EXPECT_EQ(B, (std::vector<uint8_t>{9, 5, 3, 0, 0xFF, 0x41, 0x42}));
}

TEST(SmbiosRecords, ProcessorAnswersAndClockFromTheMachineFile) {
  emu::SmbiosDescription D;
  std::string Where, What;
  ASSERT_TRUE(emu::ParseSmbiosTable(
      nlohmann::json::parse(R"({"msrs": {"8B": "F000000000"}, "cpuid": {"1": [526249, 1, 2, 3]},
                                "clock": "2026-03-04T10:20:30"})"),
      &D, &Where, &What))
      << Where << ": " << What;
  // The description has no "smbios" key, so no table counts as present although the processor
  // answers and the clock are filled in.
  EXPECT_FALSE(D.Present);
  ASSERT_EQ(D.Msrs.size(), 1u);
  EXPECT_EQ(D.Msrs[0], (std::pair<uint32_t, uint64_t>{0x8B, 0xF000000000ull}));
  ASSERT_EQ(D.CpuIds.size(), 1u);
  EXPECT_EQ(D.CpuIds[0].second, (std::vector<uint32_t>{526249, 1, 2, 3}));
  EXPECT_TRUE(D.HasClock);
  EXPECT_EQ(D.Clock.Year, 2026);
  EXPECT_EQ(D.Clock.Second, 30);
  // Each row has one mistake and the path expected for it: month 13, a register number that is not
  // hexadecimal, three CPUID values instead of four, and an unknown key inside a record, whose
  // path includes the index in the array.
  const std::vector<std::pair<const char *, const char *>> Bad = {
      {R"({"clock": "2026-13-04T10:20:30"})", "platform.clock"},
      {R"({"msrs": {"8G": "1"}})", "platform.msrs.8G"},
      {R"({"cpuid": {"1": [1, 2, 3]}})", "platform.cpuid.1"},
      {R"({"smbios": [{"type": 1, "colour": "red"}]})", "platform.smbios[0].colour"}};
  for (const auto &[Json, Path] : Bad) {
    EXPECT_FALSE(emu::ParseSmbiosTable(nlohmann::json::parse(Json), &D, &Where, &What)) << Json;
    EXPECT_EQ(Where, Path);
  }
}

TEST(SmbiosRecords, ExampleMachineLoadsAndAMisspeltKeyIsRefused) {
  emu::MachineDescription D;
  std::string Error;
  ASSERT_TRUE(emu::LoadMachineFile(ZQ_SOURCE_DIR "/machines/system_information.json", &D, &Error)) << Error;
  EXPECT_TRUE(D.Smbios.Present);
  EXPECT_EQ(D.Smbios.Records.size(), 13u);
  EXPECT_FALSE(emu::ParseMachineDescription(R"({"platform": {"msr": {"8B": "1"}}})", &D, &Error));
  // rfind with position 0 can match at the start alone, so this tests the prefix and leaves the
  // rest of the message free.
  EXPECT_EQ(Error.rfind("platform.msr: unknown key", 0), 0u) << Error;
}

// ---- On the emulator -----------------------------------------------------------------------------

// The setup string channel: the last text per index.
std::map<UINT32, std::u16string> *gChannelTexts = nullptr;
// Assigning to the map copies the text, so the caller may free its buffer afterwards. A later text
// for the same index replaces the earlier one.
EFI_STATUS EFIAPI RecordSetupString(UINT32 Index, CHAR16 *Text) {
  if (Text == nullptr) return EFI_INVALID_PARAMETER;
  (*gChannelTexts)[Index] = Text;
  return EFI_SUCCESS;
}
SETUP_STRING_PROTOCOL gChannel = {RecordSetupString};

// The HII string protocol as the split routines see it: three languages, SetString recorded.
struct HiiSet {
  EFI_HII_HANDLE Handle;
  EFI_STRING_ID Id;
  std::string Language;
  std::u16string Text;
};
std::vector<HiiSet> *gHiiSets = nullptr;
EFI_STATUS EFIAPI TestSetString(const EFI_HII_STRING_PROTOCOL *, EFI_HII_HANDLE Handle, EFI_STRING_ID Id,
                                const CHAR8 *Language, const EFI_STRING Text, const EFI_FONT_INFO *) {
  gHiiSets->push_back({Handle, Id, Language, Text});
  return EFI_SUCCESS;
}
// Follows the usual two-call pattern: a buffer that is too small gets the needed size, including
// the NUL, and EFI_BUFFER_TOO_SMALL. The list holds an x-UEFI language so that the tests can see
// the split routines skip it.
EFI_STATUS EFIAPI TestGetLanguages(const EFI_HII_STRING_PROTOCOL *, EFI_HII_HANDLE, CHAR8 *Languages, UINTN *Size) {
  static const char kList[] = "en-US;x-UEFI-ns;de-DE";
  if (*Size < sizeof kList) {
    *Size = sizeof kList;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(Languages, kList, sizeof kList);
  *Size = sizeof kList;
  return EFI_SUCCESS;
}

class SystemInformationTest : public EmulatorTest {
 protected:
  void SetUp() override {
    EmulatorTest::SetUp();
    // The recorders write through these globals because protocol functions have no context of
    // their own; they must point at this test's containers before any driver code can call them.
    gChannelTexts = &Texts;
    gHiiSets = &Sets;
    ASSERT_EQ(ConfiguratorEntry(gImageHandle, gST), EFI_SUCCESS);
    Hii.SetString = TestSetString;
    Hii.GetLanguages = TestGetLanguages;
    // The replacement goes in after the entry point has run, while gConfigurator is set up. Hii is
    // zeroed apart from the two functions above, so code that called another member would jump
    // through a null pointer.
    gConfigurator.HiiString = &Hii;
  }
  void TearDown() override {
    // The device paths are reached through Instances, so they are freed before the array.
    // Instances can be null when the entry point failed in SetUp.
    if (gConfigurator.Instances != nullptr) {
      for (UINTN I = 0; I < SETUP_FORM_SET_COUNT; ++I)
        if (gConfigurator.Instances[I].DriverHandle != nullptr)
          FreePool(HandleDevicePath(gConfigurator.Instances[I].DriverHandle));
      FreePool(gConfigurator.Instances);
    }
    // The remaining state is cleared before the base TearDown ends the boot, because the base
    // class then counts leaked pool blocks and the next test starts from the same globals.
    ResetConfiguratorState();
    emu::SetSmbiosTable(M, {});
    gChannelTexts = nullptr;
    gHiiSets = nullptr;
    EmulatorTest::TearDown();
  }
  // The description has to be set before the table is installed from it. A failed ASSERT leaves
  // this helper but not the calling test, which then goes on without a table.
  void Describe(const char *Json) {
    emu::SmbiosDescription D;
    std::string Where, What;
    ASSERT_TRUE(emu::ParseSmbiosTable(nlohmann::json::parse(Json), &D, &Where, &What)) << Where << ": " << What;
    emu::SetSmbiosTable(M, D);
    emu::InstallSmbiosTable(M);
  }
  void InstallChannel() {
    EFI_HANDLE H = nullptr;
    ASSERT_EQ(gBS->InstallProtocolInterface(&H, &gSetupStringProtocolGuid, EFI_NATIVE_INTERFACE, &gChannel),
              EFI_SUCCESS);
  }
  // The platform's SATA policy point: the moment the pages are filled.
  void SataPolicyPoint() {
    EFI_HANDLE H = nullptr;
    // Static, because the protocol database keeps the interface pointer after this function
    // returns. Installing the protocol is the trigger, so variables, table, clock and channel must
    // be in place before the call.
    static UINT8 Dummy;
    ASSERT_EQ(gBS->InstallProtocolInterface(&H, &gSataPolicyPointProtocolGuid, EFI_NATIVE_INTERFACE, &Dummy),
              EFI_SUCCESS);
  }
  std::u16string Text(UINT32 Index) const {
    auto It = Texts.find(Index);
    // "<unset>" separates an index that was never sent from one that received an empty text.
    return It == Texts.end() ? u"<unset>" : It->second;
  }
  // The texts SetString got for the string of Index, one per language.
  std::vector<std::pair<std::string, std::u16string>> HiiLines(UINT32 Index) {
    EFI_HII_HANDLE Handle = nullptr;
    EFI_STRING_ID Id = 0;
    std::vector<std::pair<std::string, std::u16string>> Out;
    if (EFI_ERROR(GetSetupStringId(Index, &Handle, &Id))) return Out;
    for (const HiiSet &S : Sets)
      if (S.Handle == Handle && S.Id == Id) Out.emplace_back(S.Language, S.Text);
    return Out;
  }
  std::u16string HiiLine(UINT32 Index) {
    auto L = HiiLines(Index);
    // Takes the text of the last recorded call, so after several splits a test sees the newest
    // one.
    return L.empty() ? u"<unset>" : L.back().second;
  }
  std::vector<uint8_t> MemFlags() { return ReadVar(u"SetupMemFlags"); }

  std::map<UINT32, std::u16string> Texts;
  std::vector<HiiSet> Sets;
  EFI_HII_STRING_PROTOCOL Hii = {};
};

TEST_F(SystemInformationTest, TwoLinesFromFiftyOneCharacters) {
  std::u16string A(51, u'a');
  for (size_t I = 0; I < A.size(); ++I) A[I] = static_cast<char16_t>(u'A' + I % 26);
  std::u16string Buffer = A;
  // 51 is the shortest text that is split. The first line gets the larger half, 26 characters, and
  // the second the remaining 25; byte 0 of SetupMemFlags becomes 1 to report the second line.
  SplitTwoLines(Buffer.data(), 10, 11);
  EXPECT_EQ(MemFlags()[0], 1);
  EXPECT_EQ(HiiLine(10), A.substr(0, 26));
  EXPECT_EQ(HiiLine(11), A.substr(26));
  // Every language but the x-UEFI one.
  std::vector<std::string> Languages;
  for (const auto &[L, T] : HiiLines(11)) Languages.push_back(L);
  EXPECT_EQ(Languages, (std::vector<std::string>{"en-US", "de-DE"}));

  // Cleared so that the calls of the first split cannot hide a wrong call in the second. At 50
  // characters the text fits one line: the flag returns to 0, no HII string is set and the buffer
  // is unchanged.
  Sets.clear();
  std::u16string Fifty(50, u'x');
  SplitTwoLines(Fifty.data(), 12, 13);
  EXPECT_EQ(MemFlags()[0], 0);
  EXPECT_TRUE(Sets.empty());
  EXPECT_EQ(Fifty, std::u16string(50, u'x'));
}

TEST_F(SystemInformationTest, FeatureByteLines) {
  struct Case {
    size_t Length;
    std::vector<size_t> Lines;
  };
  // The number of lines is the length divided by 50, rounded up, and the line length is the text
  // divided by that number, again rounded up. For 101 characters this gives 3 lines of 34, 34 and
  // the remaining 33; for 249 it gives 5 lines, the last with 49.
  const std::vector<Case> Cases = {{120, {40, 40, 40}}, {101, {34, 34, 33}}, {50, {}}, {51, {26, 25}},
                                   {249, {50, 50, 50, 50, 49}}};
  const UINT32 Indexes[5] = {15, 16, 17, 18, 19};
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Length);
    Sets.clear();
    std::u16string T(C.Length, u'0');
    for (size_t I = 0; I < T.size(); ++I) T[I] = static_cast<char16_t>(u'0' + I % 10);
    std::u16string Buffer = T;
    SplitLines(Buffer.data(), Indexes);
    // Byte 1 holds the number of lines and is 1 for an unsplit text, unlike byte 0, which is 0 in
    // that case.
    EXPECT_EQ(MemFlags()[1], C.Lines.empty() ? 1 : C.Lines.size());
    size_t At = 0;
    for (size_t L = 0; L < C.Lines.size(); ++L) {
      EXPECT_EQ(HiiLine(Indexes[L]), T.substr(At, C.Lines[L])) << "line " << L;
      At += C.Lines[L];
    }
    if (C.Lines.empty()) EXPECT_TRUE(Sets.empty());
  }
}

TEST_F(SystemInformationTest, SplitLeavesFlagsAloneWithoutSetupMemFlags) {
  // The variable must exist for a split to happen. Without it the routines neither create it nor
  // touch the HII strings, even for a text of 120 characters.
  DeleteVar(u"SetupMemFlags");
  std::u16string T(120, u'z');
  SplitLines(T.data(), {15, 16, 17, 18, 19});
  SplitTwoLines(T.data(), 10, 11);
  EXPECT_FALSE(HasVar(u"SetupMemFlags"));
  EXPECT_TRUE(Sets.empty());
}

// The records are chosen for their edge cases. Two level 1 caches of 32 KB must be added up, one
// cache size has bit 15 set, and the memory devices cover the extended size, the unknown size, a
// manufacturer of zeros and a size in kilobytes. The asset tag has 51 characters, just enough to
// be split.
constexpr const char *kMachine = R"({"smbios": [
  {"type": 0, "version": "1.02", "release_date": "05/12/2024"},
  {"type": 1, "product_name": "Model 7", "serial_number": "SN-1", "uuid": "01234567-89ab-cdef-0123-456789abcdef",
   "sku_number": "SKU9", "family": "Desk"},
  {"type": 2, "product_name": "Board X", "serial_number": "CT-77"},
  {"type": 3, "asset_tag": "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxy"},
  {"type": 7, "handle": 32, "configuration": 384, "installed_size": 32, "system_type": 4},
  {"type": 7, "handle": 33, "configuration": 384, "installed_size": 32, "system_type": 3},
  {"type": 7, "handle": 34, "configuration": 385, "installed_size": 1024, "system_type": 5},
  {"type": 7, "handle": 35, "configuration": 386, "installed_size": 32864, "system_type": 5},
  {"type": 4, "id": 526249, "version": "Processor 9", "current_speed": 12345, "core_count": 128,
   "l1_cache_handle": 32, "l2_cache_handle": 34, "l3_cache_handle": 35},
  {"type": 16, "handle": 4096, "number_of_devices": 4},
  {"type": 17, "array_handle": 4096, "size": 32767, "extended_size": 16384, "locator": "DIMM 1",
   "manufacturer": "Maker", "speed": 3200, "configured_memory_speed": 2933},
  {"type": 17, "array_handle": 4096, "size": 65535, "locator": "DIMM 2", "manufacturer": "Maker"},
  {"type": 17, "array_handle": 4096, "size": 8192, "locator": "DIMM 3", "manufacturer": "0000"},
  {"type": 17, "array_handle": 4096, "size": 33280, "locator": "DIMM 4"},
  {"type": 19, "starting_address": 0, "ending_address": 4294967295},
  {"type": 22, "sbds_serial_number": 42, "sbds_manufacture_date": 20140},
  {"type": 2, "hex": "020f0002 00010002 00000000 000000 4e6f4e554c"}
]})";

TEST_F(SystemInformationTest, PagesFilledFromTheSmbiosTable) {
  Describe(kMachine);
  InstallChannel();
  M.SetMsr(MSR_MICROCODE_SIGNATURE, 0xF000000000ull);
  std::vector<uint8_t> Support = ReadVar(u"PlatformSupport");
  // Checked before byte 7 is changed; the other bytes go back as they were read.
  ASSERT_EQ(Support.size(), PLATFORM_SUPPORT_SIZE);
  Support[7] = 0;
  WriteVar(u"PlatformSupport", gVendorVariableGuid, 6, Support);
  std::vector<uint8_t> Tags(ZQ_TAGS_SIZE, 0);
  // The tag is UCS-2, so the characters go to the even bytes and the zeros from the constructor
  // serve as high bytes and terminator.
  for (size_t I = 0; I < 5; ++I) Tags[2 * I] = static_cast<uint8_t>("AT-42"[I]);
  WriteVar(u"ZQ_TAGS", Tags);
  std::vector<uint8_t> Factory;
  // 120 UCS-2 letters and a terminator, long enough for three lines of 40.
  for (size_t I = 0; I < 120; ++I) Factory.insert(Factory.end(), {static_cast<uint8_t>('a' + I % 26), 0});
  Factory.insert(Factory.end(), {0, 0});
  WriteVar(u"FactoryConfig", gFactoryVariableGuid, 7, Factory);
  WriteVar(u"BuildId", gFactoryVariableGuid, 7, {'B', 0, '7', 0, 0, 0});
  // Unlike the variables above, this one is plain ASCII without a terminator: eight digits in the
  // order year, month, day, shown later as 05/12/2019.
  WriteVar(u"BornOnDate", gBornOnDateVariableGuid, 7, {'2', '0', '1', '9', '0', '5', '1', '2'});
  EFI_TIME Now = {};
  Now.Year = 2026;
  Now.Month = 3;
  Now.Day = 4;
  M.SetTime(Now);

  SataPolicyPoint();

  EXPECT_EQ(Text(40), u"1.02");
  EXPECT_EQ(Text(41), u"05/12/2024");
  EXPECT_EQ(Text(1), u"1.02  05/12/2024");
  EXPECT_EQ(Text(3), u"Model 7");
  EXPECT_EQ(Text(4), u"SN-1");
  EXPECT_EQ(Text(6), u"SKU9");
  EXPECT_EQ(Text(8), u"01234567-89ab-cdef-0123-456789abcdef");
  EXPECT_EQ(Text(21), u"Desk");
  EXPECT_EQ(Text(22), u"Board X");  // the last record has no double NUL: it sets nothing
  EXPECT_EQ(Text(9), u"CT-77");
  // The channel receives the full text, while the HII strings 10 and 11 receive its two halves of
  // 26 and 25 characters.
  EXPECT_EQ(Text(10), U("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxy"));
  EXPECT_EQ(HiiLine(10), U("ABCDEFGHIJKLMNOPQRSTUVWXYZ"));
  EXPECT_EQ(HiiLine(11), U("abcdefghijklmnopqrstuvwxy"));
  EXPECT_EQ(Text(12), u"AT-42");
  EXPECT_EQ(Text(44), u"Processor 9");
  EXPECT_EQ(Text(48), u"9");
  // The field keeps four digits, so 12345 is shown as 1234. The core count below keeps two, which
  // turns 128 into 12.
  EXPECT_EQ(Text(46), u"1234 MHz");
  EXPECT_EQ(Text(116), u"12");
  EXPECT_EQ(Text(50), u"F000000000");
  EXPECT_EQ(Text(45), u"<unset>");
  // Level 1 is the sum of handles 32 and 33, 32 + 32 = 64 KB, although the processor record names
  // just handle 32. Level 3 is 32864 = 0x8060, that is 96 * 64 KB = 6 MB.
  EXPECT_EQ(Text(42), u"64 KB / 1 MB / 6 MB");
  EXPECT_EQ(Text(43), u"<unset>");
  // The range counts kilobytes and its end is inclusive: 4294967295 - 0 + 1 = 4294967296 KB,
  // divided by 1024 is 4194304 MB. In 32 bits the sum would wrap to 0.
  EXPECT_EQ(Text(14), u"4194304 MB");  // 4 TB of addresses, counted in 64 bits
  // The configured speed is shown, not the device's rated 3200.
  EXPECT_EQ(Text(52), u"2933 MHz");
  // The serial number is padded to five digits. The date is packed as (year - 1980) * 512 + month
  // * 32 + day: 20140 = 39 * 512 + 5 * 32 + 12, which is 2019/05/12.
  EXPECT_EQ(Text(28), u"00042 2019/05/12");
  EXPECT_EQ(Text(53), u"DIMM 1");
  // A size of 32767 refers to the extended size, here 16384 MB = 16 GB.
  EXPECT_EQ(Text(69), u"16 GB Maker");
  EXPECT_EQ(Text(70), u"Empty");
  // A manufacturer of "0000" is left out, so the size stands alone.
  EXPECT_EQ(Text(71), u"8 GB");
  EXPECT_EQ(Text(72), u"512 KB");  // a size in kilobytes is that device's own
  EXPECT_EQ(Text(56), u"DIMM 4");
  EXPECT_EQ(ReadVar(u"ZqCpuFlags"), (std::vector<uint8_t>{1, 0, 4, 0, 0, 0}));
  EXPECT_EQ(Text(15).size(), 120u);
  EXPECT_EQ(HiiLine(16), Text(15).substr(40, 40));
  EXPECT_EQ(MemFlags()[1], 3);
  EXPECT_EQ(Text(20), u"B7");
  EXPECT_EQ(Text(38), u"05/12/2019");
  // No install date was stored, so the current clock is shown and saved as a 16-byte EFI_TIME with
  // attributes 7: non-volatile, boot and runtime access.
  EXPECT_EQ(Text(39), u"03/04/2026");
  uint32_t Attributes = 0;
  EXPECT_EQ(ReadVar(u"BiosInstallDate", gVendorVariableGuid, &Attributes).size(), 16u);
  EXPECT_EQ(Attributes, 7u);
}

TEST_F(SystemInformationTest, InstallDateKeptAndNoSmbiosFillsNothing) {
  EFI_TIME Then = {};
  Then.Year = 2020;
  Then.Month = 11;
  Then.Day = 30;
  std::vector<uint8_t> Stored(16);
  std::memcpy(Stored.data(), &Then, 16);
  // With a date already stored, the page must show it and leave the variable untouched byte for
  // byte. The missing BornOnDate gives zeros in the other date field.
  WriteVar(u"BiosInstallDate", gVendorVariableGuid, 7, Stored);
  Describe(R"({"smbios": []})");
  InstallChannel();
  SataPolicyPoint();
  EXPECT_EQ(Text(39), u"11/30/2020");
  EXPECT_EQ(Text(38), u"00/00/0000");
  EXPECT_EQ(ReadVar(u"BiosInstallDate"), Stored);
}

// The channel is a precondition for the whole fill: the trigger alone must not send a text or
// write ZqCpuFlags.
TEST_F(SystemInformationTest, WithoutTheChannelNothingIsFilled) {
  Describe(kMachine);
  SataPolicyPoint();
  EXPECT_TRUE(Texts.empty());
  EXPECT_FALSE(HasVar(u"ZqCpuFlags"));
}

// The value of a memory slot from the device's Size word: GB, MB below 1 GB (an installed device
// is never "Empty"), KB when bit 15 says so, "Empty" for 0 and for an unknown size.
TEST_F(SystemInformationTest, MemorySlotSizeTexts) {
  struct Case {
    unsigned Size;
    const char16_t *Text;
  };
  // Sizes are cut to whole units, so 1536 MB reads 1 GB. Bit 15 marks kilobytes, but 0xFFFF must
  // be tested first: it has that bit set too and means unknown.
  const Case Cases[] = {{0, u"Empty"},       {512, u"512 MB Maker"},     {0xFFFF, u"Empty"},
                        {1024, u"1 GB Maker"}, {0x8000 | 512, u"512 KB Maker"}, {1536, u"1 GB Maker"},
                        {1023, u"1023 MB Maker"}};
  std::string Json = R"({"smbios": [{"type": 16, "handle": 7, "number_of_devices": 7})";
  for (const Case &C : Cases)
    Json += R"(, {"type": 17, "array_handle": 7, "manufacturer": "Maker", "size": )" + std::to_string(C.Size) + "}";
  Json += "]}";
  Describe(Json.c_str());
  InstallChannel();
  SataPolicyPoint();
  for (size_t I = 0; I < sizeof Cases / sizeof Cases[0]; ++I) {
    SCOPED_TRACE(Cases[I].Size);
    EXPECT_EQ(Text(69 + static_cast<UINT32>(I)), Cases[I].Text);
  }
}

TEST_F(SystemInformationTest, MoreThanEightDevicesInAnArray) {
  // An array has eight slots: locators of the first at 53 to 60 and values at 69 to 76, with the
  // second array following at 61 and 77.
  std::string Json = R"({"smbios": [{"type": 16, "handle": 7, "number_of_devices": 10})";
  for (int I = 1; I <= 10; ++I)
    Json += R"(, {"type": 17, "array_handle": 7, "size": )" + std::to_string(1024 * I) + R"(, "locator": "S)" +
            std::to_string(I) + R"("})";
  Json += R"(, {"type": 16, "handle": 8, "number_of_devices": 1})";
  Json += R"(, {"type": 17, "array_handle": 8, "size": 2048, "locator": "Other"}]})";
  Describe(Json.c_str());
  InstallChannel();
  SataPolicyPoint();
  EXPECT_EQ(Text(60), u"S8");
  EXPECT_EQ(Text(76), u"8 GB");
  // The ninth and tenth devices take slots 1 and 2 again; the second array's device its slot 1
  // (a new array starts the count again).
  EXPECT_EQ(Text(53), u"S9");
  EXPECT_EQ(Text(70), u"10 GB");
  EXPECT_EQ(Text(61), u"Other");
  EXPECT_EQ(Text(77), u"2 GB");
  // The counts are the declared ones, 10 and 1, and are not limited to the eight slots that can be
  // shown.
  EXPECT_EQ(ReadVar(u"ZqCpuFlags"), (std::vector<uint8_t>{0, 0, 10, 0, 1, 0}));
}

}  // namespace
