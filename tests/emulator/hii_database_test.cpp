// The emulated HII database: package lists registered through EFI_HII_DATABASE_PROTOCOL are parsed
// and their strings served by the one EFI_HII_STRING_PROTOCOL; malformed lists are refused whole.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "emulator/hii_database.h"
#include "emulator/hii_strings.h"
#include "platform/hii.h"
#include "platform/memory.h"
#include "tests/support/emulator_fixture.h"

namespace {

// PackageList copies these 16 bytes to the front of each list it builds, and the first test finds
// its record by them. Lists registered together therefore share one GUID, and only their handles
// tell them apart.
constexpr EFI_GUID kListGuid = {0x1D2C3B4A, 0x5E6F, 0x4071, {0x82, 0x93, 0xA4, 0xB5, 0xC6, 0xD7, 0xE8, 0xF9}};

void Put16(std::vector<uint8_t> &B, uint16_t V) {
  B.push_back(static_cast<uint8_t>(V));
  B.push_back(static_cast<uint8_t>(V >> 8));
}
void Put32(std::vector<uint8_t> &B, uint32_t V) {
  for (int i = 0; i < 4; ++i) B.push_back(static_cast<uint8_t>(V >> (8 * i)));
}
// Each UTF-16 unit goes out low byte first, then a NUL unit. An empty string still writes its two
// zero bytes, so its block remains well formed and takes up an ID.
void PutString(std::vector<uint8_t> &B, const std::u16string &S) {
  for (char16_t C : S) Put16(B, C);
  Put16(B, 0);
}

// One string package: header, then the given blocks (the caller ends them).
std::vector<uint8_t> StringPackage(const std::string &Language, const std::vector<uint8_t> &Blocks) {
  std::vector<uint8_t> P;
  // The fixed part is 4 bytes of length and type, 4 of header size, 4 of string offset, 32 of
  // language window and 2 of language name ID: 46. With "en-US" and its NUL the header is 52
  // bytes.
  const uint32_t Hdr = static_cast<uint32_t>(46 + Language.size() + 1);
  Put32(P, HiiPackageWord(static_cast<uint32_t>(Hdr + Blocks.size()), EFI_HII_PACKAGE_STRINGS));
  Put32(P, Hdr);
  // The same number again, now as the offset of the string blocks: they start straight after the
  // header.
  Put32(P, Hdr);
  P.resize(P.size() + 32, 0);
  // String ID 1 is given as the language's own name, which is why the first strings in the first
  // test are "English" and "Deutsch".
  Put16(P, 1);
  P.insert(P.end(), Language.begin(), Language.end());
  P.push_back(0);
  P.insert(P.end(), Blocks.begin(), Blocks.end());
  return P;
}

std::vector<uint8_t> PackageList(const std::vector<std::vector<uint8_t>> &Packages) {
  std::vector<uint8_t> L(reinterpret_cast<const uint8_t *>(&kListGuid), reinterpret_cast<const uint8_t *>(&kListGuid) + 16);
  // Placeholder for the list length at offset 16, filled in once all packages are appended.
  Put32(L, 0);
  for (const auto &P : Packages) L.insert(L.end(), P.begin(), P.end());
  Put32(L, HiiPackageWord(4, EFI_HII_PACKAGE_END));
  // Must follow the last append, as the length counts the end package too and appending may move
  // the buffer. One en-US package holding "English" has 52 + 18 bytes, so its list is 20 + 70 + 4
  // = 94 bytes long.
  WriteUnaligned32(L.data() + 16, static_cast<uint32_t>(L.size()));
  return L;
}

// A block carries no ID: strings are numbered from 1 by their position. With End false the caller
// can append more blocks, or leave the package unterminated on purpose.
std::vector<uint8_t> Blocks(const std::vector<std::u16string> &Strings, bool End = true) {
  std::vector<uint8_t> B;
  for (const auto &S : Strings) {
    B.push_back(EFI_HII_SIBT_STRING_UCS2);
    PutString(B, S);
  }
  if (End) B.push_back(EFI_HII_SIBT_END);
  return B;
}

class HiiDatabaseTest : public EmulatorTest {
 protected:
  // The function returns a value, so a fatal ASSERT cannot be used here; the early return keeps a
  // missing protocol from being dereferenced and lets the caller's status check fail.
  EFI_STATUS Add(const std::vector<uint8_t> &List, EFI_HII_HANDLE *Handle) {
    auto *Db = LocateProtocolInterface<EFI_HII_DATABASE_PROTOCOL>(gEfiHiiDatabaseProtocolGuid);
    EXPECT_NE(Db, nullptr);
    if (Db == nullptr) return EFI_NOT_FOUND;
    return Db->NewPackageList(Db, reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER *>(List.data()), nullptr, Handle);
  }
};

}  // namespace

TEST_F(HiiDatabaseTest, RegisteredStringsAreServedInTheirLanguageAndDropAtTheNextBoot) {
  // The skip block's count of 2 moves the next ID on without storing strings: "Deutsch" is 1, then
  // 2 and 3 are passed over, and "Vier" becomes 4.
  std::vector<uint8_t> Skip = {EFI_HII_SIBT_SKIP1, 2};
  std::vector<uint8_t> De = Blocks({u"Deutsch"}, false);
  De.insert(De.end(), Skip.begin(), Skip.end());
  std::vector<uint8_t> Tail = Blocks({u"Vier"});
  De.insert(De.end(), Tail.begin(), Tail.end());
  EFI_HII_HANDLE H = nullptr;
  ASSERT_EQ(Add(PackageList({StringPackage("en-US", Blocks({u"English", u"Two", u"", u"Four"})),
                             StringPackage("de-DE", De)}),
                &H),
            EFI_SUCCESS);
  ASSERT_NE(H, nullptr);
  const emu::HiiPackageListRecord *R = M.HiiPackages().Find(kListGuid);
  ASSERT_NE(R, nullptr);
  EXPECT_EQ(R->Languages, (std::vector<std::string>{"en-US", "de-DE"}));

  CHAR16 *S = HiiGetString(H, 2, "en-US");
  ASSERT_NE(S, nullptr);
  EXPECT_EQ(std::u16string(S), u"Two");
  FreePool(S);
  S = HiiGetString(H, 4, "de-DE");  // ids 2 and 3 skipped
  ASSERT_NE(S, nullptr);
  EXPECT_EQ(std::u16string(S), u"Vier");
  FreePool(S);
  // ID 2 does exist in en-US as "Two", so null here also shows that a gap in one language is not
  // filled from another.
  EXPECT_EQ(HiiGetString(H, 2, "de-DE"), nullptr);

  Reboot();
  EXPECT_EQ(M.HiiPackages().Find(kListGuid), nullptr);
  EXPECT_EQ(HiiGetString(H, 2, "en-US"), nullptr);
}

TEST_F(HiiDatabaseTest, MalformedListsAreRefusedWhole) {
  std::vector<uint8_t> Good = PackageList({StringPackage("en-US", Blocks({u"English"}))});
  struct Case {
    const char *Name;
    std::vector<uint8_t> List;
  };
  std::vector<Case> Cases;
  {
    auto L = Good;  // PackageLength beyond the bytes given
    // Offset 16 is the list's length field. Parse gets the true size as well, so it can see that
    // the claim is 100 bytes too high.
    WriteUnaligned32(L.data() + 16, static_cast<uint32_t>(L.size() + 100));
    Cases.push_back({"list length past the end", L});
  }
  {
    auto L = Good;  // the string package claims more than the list holds
    // Offset 20 is the first package's length and type word, right behind the list header. The
    // claim of 65536 bytes meets a list of 94.
    WriteUnaligned32(L.data() + 20, HiiPackageWord(0x10000, EFI_HII_PACKAGE_STRINGS));
    Cases.push_back({"package length past the list", L});
  }
  {
    // 'A', 0 is one whole character, not a terminator. The end package follows directly, so a scan
    // bounded only by the list would read on into it.
    std::vector<uint8_t> B = {EFI_HII_SIBT_STRING_UCS2, 'A', 0};  // no NUL before the package ends
    Cases.push_back({"string without its NUL", PackageList({StringPackage("en-US", B)})});
  }
  Cases.push_back({"no end block", PackageList({StringPackage("en-US", Blocks({u"A"}, false))})});
  {
    // A proper end block follows, so the refusal has to come from the block type and not from a
    // missing end.
    std::vector<uint8_t> B = {0x7E, EFI_HII_SIBT_END};
    Cases.push_back({"unknown block", PackageList({StringPackage("en-US", B)})});
  }
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    emu::HiiPackageListRecord R;
    std::string Reason;
    EXPECT_FALSE(emu::HiiDatabase::Parse(C.List.data(), C.List.size(), &R, &Reason));
    EXPECT_FALSE(Reason.empty());
  }
  // Through the protocol (the list's own length is what the caller vouches for).
  for (size_t i = 1; i < Cases.size(); ++i) {
    // Case 0 is left out because NewPackageList receives no buffer size and could not tell that
    // the vector ends before the claimed length.
    SCOPED_TRACE(Cases[i].Name);
    EFI_HII_HANDLE H = nullptr;
    EXPECT_EQ(Add(Cases[i].List, &H), EFI_INVALID_PARAMETER);
    EXPECT_TRUE(M.HiiPackages().Lists().empty());
  }
  EFI_HII_HANDLE H = nullptr;
  EXPECT_EQ(Add(Good, &H), EFI_SUCCESS);
}

// The string services work on one list's strings among several: removing a list leaves the
// others' strings, a new string takes the next ID of its own list, and a set string must exist
// in its list.
TEST_F(HiiDatabaseTest, StringServicesKeepToTheirOwnList) {
  EFI_HII_HANDLE A = nullptr, B = nullptr, C = nullptr;
  // Five strings, more than in B or C, so that an ID counter shared between lists would show up in
  // the NewString check below.
  ASSERT_EQ(Add(PackageList({StringPackage("en-US", Blocks({u"A1", u"A2", u"A3", u"A4", u"A5"}))}), &A), EFI_SUCCESS);
  ASSERT_EQ(Add(PackageList({StringPackage("en-US", Blocks({u"B1", u"B2"})),
                             StringPackage("fr-FR", Blocks({u"b1", u"b2"}))}), &B),
            EFI_SUCCESS);
  ASSERT_EQ(Add(PackageList({StringPackage("en-US", Blocks({u"C1"}))}), &C), EFI_SUCCESS);
  auto *Db = LocateProtocolInterface<EFI_HII_DATABASE_PROTOCOL>(gEfiHiiDatabaseProtocolGuid);
  auto *Strings = LocateProtocolInterface<EFI_HII_STRING_PROTOCOL>(gEfiHiiStringProtocolGuid);
  ASSERT_NE(Db, nullptr);
  ASSERT_NE(Strings, nullptr);
  auto Text = [](EFI_HII_HANDLE H, EFI_STRING_ID Id, const char *Language) {
    CHAR16 *S = HiiGetString(H, Id, Language);
    std::u16string Out = S != nullptr ? std::u16string(S) : u"(none)";
    FreePool(S);
    return Out;
  };

  ASSERT_EQ(Db->RemovePackageList(Db, A), EFI_SUCCESS);
  EXPECT_EQ(Text(A, 1, "en-US"), u"(none)");
  EXPECT_EQ(Text(B, 2, "fr-FR"), u"b2");
  EXPECT_EQ(Text(C, 1, "en-US"), u"C1");

  EFI_STRING_ID Id = 0;
  CHAR16 New[] = u"B3";
  ASSERT_EQ(Strings->NewString(Strings, B, &Id, "en-US", nullptr, New, nullptr), EFI_SUCCESS);
  // B ends at ID 2. Counting on from the removed list would give 6, and from C it would give 2.
  EXPECT_EQ(Id, 3) << "the next ID of list B, not of the five-string list removed or of list C";
  EXPECT_EQ(Text(B, 3, "en-US"), u"B3");

  CHAR16 Set[] = u"c1";
  EXPECT_EQ(Strings->SetString(Strings, C, 1, "en-US", Set, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Text(C, 1, "en-US"), u"c1");
  EXPECT_EQ(Strings->SetString(Strings, C, 2, "en-US", Set, nullptr), EFI_NOT_FOUND) << "list B has an ID 2, C has not";
}
