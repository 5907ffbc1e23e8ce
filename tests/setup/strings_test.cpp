// Configurator's string package as the HII database receives it: 15 string packages in the fixed
// language order, 762 UCS-2 strings each, string 1 the language's own name, untranslated strings
// carrying the en-US text, and the texts the messages rely on exactly as they are stored.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "setup/forms/setup_strings.h"
#include "tests/support/emulator_fixture.h"

namespace {

// One language's string package as ReadPackages decodes it. Strings is zero-based while HII string
// IDs start at 1, so the text of an ID sits at Strings[ID - 1].
struct Package {
  std::string Language;
  uint16_t LanguageName;
  std::vector<std::u16string> Strings;  // [0] = ID 1
};

// Reads the packages back with the layout rules a database applies; a layout fault fails the test.
std::vector<Package> ReadPackages(const uint8_t *P, size_t Size) {
  std::vector<Package> Out;
  size_t At = 0;
  while (At < Size) {
    EXPECT_LE(At + 46, Size);
    // The package header is one 32-bit word holding length and type. Packages sit back to back
    // with no padding, so it may start at an odd address and needs an unaligned read.
    const uint32_t Word = ReadUnaligned32(P + At);
    const uint32_t Length = HiiPackageLength(Word);
    EXPECT_EQ(HiiPackageType(Word), EFI_HII_PACKAGE_STRINGS);
    EXPECT_LE(At + Length, Size);
    // The EXPECT checks above record a failure but do not stop the function, so this return keeps
    // the reads inside the buffer. 47 is the 46 fixed bytes plus at least the NUL of the language
    // name; a Length of 0 would otherwise leave At unchanged and loop forever.
    if (At + Length > Size || Length < 47) return Out;
    const uint32_t HdrSize = ReadUnaligned32(P + At + 4), InfoOffset = ReadUnaligned32(P + At + 8);
    Package Pk;
    Pk.Language = reinterpret_cast<const char *>(P + At + 46);
    // The header ends with the language tag and its NUL: for "en-US" that is 46 + 5 + 1 = 52, and
    // the string blocks must begin right there.
    EXPECT_EQ(HdrSize, 46 + Pk.Language.size() + 1);
    EXPECT_EQ(InfoOffset, HdrSize);
    Pk.LanguageName = ReadUnaligned16(P + At + 44);
    size_t B = At + InfoOffset;
    while (B < At + Length && P[B] == EFI_HII_SIBT_STRING_UCS2) {
      ++B;
      std::u16string S;
      // Testing B + 1 keeps both bytes of the character inside this package, even when a string
      // has lost its terminator. The step of 2 after the loop skips the terminator.
      while (B + 1 < At + Length && ReadUnaligned16(P + B) != 0) {
        S.push_back(static_cast<char16_t>(ReadUnaligned16(P + B)));
        B += 2;
      }
      B += 2;
      Pk.Strings.push_back(S);
    }
    // A block of another type also ends the loop, so this check fails for it. The end block must
    // be the last byte of the package, with nothing between it and the next header.
    EXPECT_EQ(P[B], EFI_HII_SIBT_END);
    EXPECT_EQ(B + 1, At + Length);
    Out.push_back(Pk);
    At += Length;
  }
  return Out;
}

class SetupStrings : public EmulatorTest {};

TEST_F(SetupStrings, FifteenLanguagesInOrderWithEveryId) {
  PoolBuffer Buffer;
  ASSERT_EQ(BuildSetupStringPackages(&Buffer), EFI_SUCCESS);
  const std::vector<Package> Packages = ReadPackages(Buffer.Data(), Buffer.Size());
  const std::vector<std::string> Order = {"en-US", "da-DA", "de-DE", "es-ES", "fi-FI", "fr-FR", "it-IT", "ja-JA",
                                          "nl-BE", "no-NO", "pt-PT", "sv-SV", "zh-CN", "zh-TW", "ru-RU"};
  // This has to be an ASSERT, because the loop below indexes Order and Names with the package
  // index.
  ASSERT_EQ(Packages.size(), Order.size());
  const std::vector<std::u16string> Names = {u"English", u"Dansk", u"Deutsch", u"Español", u"Suomi",
                                             u"Français", u"Italiano", u"日本語", u"Nederlands", u"Norsk",
                                             u"Português", u"Svenska", u"简体中文", u"繁體中文", u"Русский"};
  for (size_t I = 0; I < Packages.size(); ++I) {
    SCOPED_TRACE(Order[I]);
    EXPECT_EQ(Packages[I].Language, Order[I]);
    EXPECT_EQ(Packages[I].LanguageName, 1);
    ASSERT_EQ(Packages[I].Strings.size(), 762u);
    EXPECT_EQ(Packages[I].Strings[0], Names[I]);
  }
  // A translated text, and an untranslated one carrying the English text.
  EXPECT_EQ(Packages[2].Strings[STR_FS_SECURITY - 1], u"Sicherheit");
  EXPECT_EQ(Packages[2].Strings[STR_CREATE_ADMIN_PASSWORD - 1], u"Create BIOS Administrator Password");
  // Language index 2 is de-DE and package 0 is en-US, so this compares the direct lookup with the
  // text from the package bytes and shows that both carry the same fallback.
  EXPECT_EQ(SetupStringText(2, STR_CREATE_ADMIN_PASSWORD), Packages[0].Strings[STR_CREATE_ADMIN_PASSWORD - 1]);
  // The limits of the lookup: languages run from 0 to 14 and IDs from 1 to 762, and a value just
  // outside gives a null pointer instead of a text.
  EXPECT_EQ(SetupStringText(15, 1), nullptr);
  EXPECT_EQ(SetupStringText(0, 763), nullptr);
  EXPECT_EQ(SetupStringText(0, 0), nullptr);
}

TEST_F(SetupStrings, MessageTextsAreStoredExactly) {
  struct Row {
    uint16_t Id;
    std::u16string Text;
  };
  const Row Rows[] = {
      {229, u""},
      {342, u"Current Setting:"},
      {343, u"Press the space key followed by the enter key to clear current setting"},
      {347, u"Invalid Feature Byte - CRC failed"},
      {423, u"OK"},
      {430, u"Build ID"},
      {436, u"System Board CT Number"},
      {438, u"SKU Number"},
      {479, u"Product Name"},
      {488, u"Serial Number"},
      {539, u"Feature Byte"},
      {583, u"Asset Tracking Number"},
      {584, u"Ownership Tag"},
      {585, u"Product Family"},
      {598, u"BIOS Administrator Password"},
      {599, u"POST Power-On Password"},
      {601, u"Change BIOS Administrator Password"},
      {603, u"Change POST Power-On Password"},
      {604, u"Enter BIOS Administrator Password"},
      {605, u"Enter POST Power-On Password"},
      {606, u"Please re-enter your password to confirm"},
      {607, u"Passwords are not the same, Please try again"},
      {608, u"Passwords must contain characters.  Please try again."},
      {609, u"Please type in your old password"},
      {610, u"Please type in your new password"},
      {611, u"Invalid Password"},
      {612, u"Error : Doesn't meet the Password Policy requirements "},
      {613, u"Please select another password that meets all of the following criteria "},
      {614, u"Password Minimum Length "},
      {615, u"Spaces are NOT allowed.                  "},
      {721, u"Password Policies"},
      {722, u"At least one symbol is required in Administrator and User passwords"},
      {723, u"At least one number is required in Administrator and User passwords"},
      {724, u"At least one upper case character is required in Administrator and User passwords"},
      {725, u"At least one lower case character is required in Administrator and User passwords"},
      {744, u"  Clear Password Jumper has been removed."},
      {745, u"     Replace jumper to set a password."},
      {746, u""},
      {747, u"Clear Password Jumper Error"},
      {748, u"Confirm"},
  };
  for (const Row &R : Rows) {
    SCOPED_TRACE(R.Id);
    // A null pointer must stop the test here, since building a std::u16string from it is
    // undefined.
    ASSERT_NE(SetupStringText(0, R.Id), nullptr);
    EXPECT_EQ(std::u16string(SetupStringText(0, R.Id)), R.Text);
  }
  // The text has 23 visible characters and 18 trailing spaces, 41 in total. The padding is part of
  // the stored string and must survive edits to the table.
  EXPECT_EQ(std::u16string(SetupStringText(0, 615)).size(), 23u + 18u);
}

// Every ID carries a text, except the deliberately empty ones: the empty title and line of the
// dialogs and the second lines of the two-line values, which stay empty until they are needed.
TEST_F(SetupStrings, OnlyTheDeliberatelyEmptyStringsAreEmpty) {
  std::vector<uint16_t> Empty;
  for (uint16_t Id = 1; Id <= SETUP_STRING_COUNT; ++Id)
    if (std::u16string(SetupStringText(0, Id)).empty()) Empty.push_back(Id);
  // IDs are collected in ascending order and compared as a whole list, so a text that goes missing
  // fails the test just as an empty string that gains a text does.
  EXPECT_EQ(Empty, (std::vector<uint16_t>{229, 461, 463, 541, 542, 543, 544, 746}));
}

}  // namespace
