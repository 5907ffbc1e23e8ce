// String packages built from a driver's tables: the bytes of the format for a small table, and a
// list with long runs of left-out IDs that the HII database serves with every ID in its place.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/hii.h"
#include "platform/hii_string_package.h"
#include "platform/memory.h"
#include "tests/support/emulator_fixture.h"

namespace {

constexpr EFI_GUID kListGuid = {0x3C5A7E90, 0x1B2D, 0x4F60, {0x91, 0xA2, 0xB3, 0xC4, 0xD5, 0xE6, 0xF7, 0x08}};

struct Table {
  std::vector<const CHAR16 *> Texts;  // [0] is ID 1
};

const CHAR16 *TextOf(const VOID *Context, UINTN Id) { return static_cast<const Table *>(Context)->Texts[Id - 1]; }

HII_STRING_SOURCE SourceOf(const CHAR8 *Language, const Table &T) {
  return {Language, 1, T.Texts.size(), &TextOf, &T};
}

std::u16string Take(CHAR16 *S) {
  if (S == nullptr) return u"<null>";
  std::u16string Out(S);
  FreePool(S);
  return Out;
}

using HiiStringPackageTest = EmulatorTest;

}  // namespace

TEST(HiiStringPackage, SmallTableHasTheFormatsBytes) {
  const Table T{{u"A", nullptr, u"C"}};
  const HII_STRING_SOURCE Source = SourceOf("en", T);
  // Header: length word, header size twice, 32 bytes of LanguageWindow, the name's ID, "en\0".
  std::vector<uint8_t> Want;
  auto Put32 = [&](uint32_t V) {
    for (int i = 0; i < 4; ++i) Want.push_back(static_cast<uint8_t>(V >> (8 * i)));
  };
  const uint32_t Hdr = 46 + 3;
  const uint32_t Total = Hdr + (1 + 4) + 2 + (1 + 4) + 1;
  Put32(HiiPackageWord(Total, EFI_HII_PACKAGE_STRINGS));
  Put32(Hdr);
  Put32(Hdr);
  Want.insert(Want.end(), 32, 0);
  Want.insert(Want.end(), {1, 0, 'e', 'n', 0});
  Want.insert(Want.end(), {EFI_HII_SIBT_STRING_UCS2, 'A', 0, 0, 0});
  Want.insert(Want.end(), {EFI_HII_SIBT_SKIP1, 1});
  Want.insert(Want.end(), {EFI_HII_SIBT_STRING_UCS2, 'C', 0, 0, 0});
  Want.push_back(EFI_HII_SIBT_END);

  ASSERT_EQ(HiiStringPackageSize(Source), Want.size());
  std::vector<uint8_t> Got(Want.size() + 1, 0xAA);
  EXPECT_EQ(WriteHiiStringPackage(Got.data(), Source), Got.data() + Want.size());
  EXPECT_EQ(Got.back(), 0xAA);  // nothing written past the package
  Got.pop_back();
  EXPECT_EQ(Got, Want);
}

TEST_F(HiiStringPackageTest, LongRunsOfLeftOutIdsKeepTheLaterIdsInPlace) {
  // 600 IDs: English has them all, German only 1, 2 and 600 (a run of 597 needs three skip blocks).
  std::vector<std::u16string> English;
  for (int i = 1; i <= 600; ++i) English.push_back(u"en " + std::u16string(1, static_cast<char16_t>(u'0' + i % 10)));
  Table En, De;
  for (const auto &S : English) En.Texts.push_back(S.c_str());
  De.Texts.assign(600, nullptr);
  De.Texts[0] = u"Deutsch";
  De.Texts[1] = u"Zwei";
  De.Texts[599] = u"Sechshundert";
  const HII_STRING_SOURCE Sources[] = {SourceOf("en-US", En), SourceOf("de-DE", De)};

  PoolBuffer List;
  ASSERT_EQ(BuildHiiStringPackageList(kListGuid, Sources, 2, &List), EFI_SUCCESS);
  const UINTN Length = ReadUnaligned32(List.Data() + sizeof(EFI_GUID));
  EXPECT_EQ(Length, sizeof(EFI_HII_PACKAGE_LIST_HEADER) + HiiStringPackageSize(Sources[0]) +
                        HiiStringPackageSize(Sources[1]) + sizeof(EFI_HII_PACKAGE_HEADER));

  auto *Db = LocateProtocolInterface<EFI_HII_DATABASE_PROTOCOL>(gEfiHiiDatabaseProtocolGuid);
  ASSERT_NE(Db, nullptr);
  EFI_HII_HANDLE H = nullptr;
  ASSERT_EQ(Db->NewPackageList(Db, reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER *>(List.Data()), nullptr, &H),
            EFI_SUCCESS);
  EXPECT_EQ(Take(HiiGetString(H, 2, "de-DE")), u"Zwei");
  EXPECT_EQ(Take(HiiGetString(H, 600, "de-DE")), u"Sechshundert");
  EXPECT_EQ(Take(HiiGetString(H, 300, "de-DE")), u"<null>");
  EXPECT_EQ(Take(HiiGetString(H, 599, "en-US")), English[598]);
}

TEST(HiiStringPackage, ListArgumentsAreChecked) {
  PoolBuffer List;
  EXPECT_EQ(BuildHiiStringPackageList(kListGuid, nullptr, 1, &List), EFI_INVALID_PARAMETER);
  const Table T{{u"A"}};
  const HII_STRING_SOURCE Source = SourceOf("en", T);
  EXPECT_EQ(BuildHiiStringPackageList(kListGuid, &Source, 1, nullptr), EFI_INVALID_PARAMETER);
}
