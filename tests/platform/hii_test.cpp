// The HII string reader: language choice with the English fallback, the two-call size protocol,
// and answers of a string protocol that cannot be taken as they are.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "emulator/hii_strings.h"
#include "platform/hii.h"
#include "platform/memory.h"
#include "tests/support/emulator_fixture.h"

namespace {

// A made-up non-null handle, used only to name the list. It differs from the 0x1 handle that
// stands for an unknown list further down.
EFI_HII_HANDLE const kPackage = reinterpret_cast<EFI_HII_HANDLE>(static_cast<uintptr_t>(0x7700));

// Takes ownership of the string: it copies the text and frees the pool buffer, so S must not be
// used afterwards. Null turns into the marker "<null>", which keeps "no string" apart from an
// empty string in a comparison.
std::u16string Take(CHAR16 *S) {
  if (S == nullptr) return u"<null>";
  std::u16string Out(S);
  FreePool(S);
  return Out;
}

class HiiReaderTest : public EmulatorTest {
 protected:
  // ID 3 has text in both languages, ID 4 is empty in German but not in English, and no other ID
  // exists, so ID 9 serves as the missing one in the tests.
  void SetUp() override {
    EmulatorTest::SetUp();
    M.Hii().Clear();
    M.Hii().AddString(kPackage, 3, "en-US", u"Disk");
    M.Hii().AddString(kPackage, 3, "de-DE", u"Platte");
    M.Hii().AddString(kPackage, 4, "de-DE", u"");  // present but empty
    M.Hii().AddString(kPackage, 4, "en-US", u"Empty in German");
  }
  // The strings are cleared only after the base class has torn down, the reverse of the order in
  // SetUp.
  void TearDown() override {
    EmulatorTest::TearDown();
    M.Hii().Clear();
  }
  // A null Lang deletes the variable, which is how the tests express "no platform language".
  // Otherwise the tag is stored with its NUL, so "de-DE" is written as 6 bytes.
  void SetLang(const char *Lang) {
    if (Lang == nullptr) {
      DeleteVar(u"PlatformLang", gEfiGlobalVariableGuid);
      return;
    }
    WriteVar(u"PlatformLang", gEfiGlobalVariableGuid, VARIABLE_ATTRIBUTES_SETTING,
             std::vector<uint8_t>(Lang, Lang + std::strlen(Lang) + 1));
  }
};

TEST_F(HiiReaderTest, PlatformLanguageFirstThenEnglish) {
  struct Case {
    const char *Lang;
    EFI_STRING_ID Id;
    std::u16string Expected;
  };
  // "fr-FR" and the absent variable both end at the English text. German ID 4 exists but is empty,
  // and the reader must treat that like a miss and go on to English. ID 9 is in neither language,
  // so the fallback finds nothing either.
  for (const Case &C : {Case{"de-DE", 3, u"Platte"}, Case{"fr-FR", 3, u"Disk"}, Case{nullptr, 3, u"Disk"},
                        Case{"de-DE", 4, u"Empty in German"}, Case{"de-DE", 9, u"<null>"},
                        Case{"en-US", 9, u"<null>"}}) {
    SCOPED_TRACE(std::string(C.Lang != nullptr ? C.Lang : "absent") + " id " + std::to_string(C.Id));
    SetLang(C.Lang);
    EXPECT_EQ(Take(HiiGetStringInPlatformLanguage(kPackage, C.Id)), C.Expected);
  }
  // No English retry after an English miss: one GetString pair for the size, none more.
  SetLang("en-US");
  // The cases above have already moved the counter, so only the difference counts.
  const uint64_t Before = M.Hii().GetStringCalls();
  EXPECT_EQ(Take(HiiGetStringInPlatformLanguage(kPackage, 9)), u"<null>");
  // A miss ends at the size query, without a second call to fetch text. As the platform language
  // is already English, a fallback would repeat the same question, and the count would then be 2.
  EXPECT_EQ(M.Hii().GetStringCalls() - Before, 1u);
}

TEST_F(HiiReaderTest, UnknownListIdOrLanguageGiveNothing) {
  EXPECT_EQ(Take(HiiGetString(kPackage, 3, "de-DE")), u"Platte");
  EXPECT_EQ(Take(HiiGetString(kPackage, 3, "DE-de")), u"Platte") << "tags match in any case";
  EXPECT_EQ(Take(HiiGetString(kPackage, 3, "de")), u"Platte") << "a language range matches its more specific tag";
  EXPECT_EQ(Take(HiiGetString(kPackage, 3, "de-AT")), u"Platte") << "the requested tag is cut back to \"de\"";
  EXPECT_EQ(Take(HiiGetString(kPackage, 3, "fr-FR")), u"<null>");
  EXPECT_EQ(Take(HiiGetString(kPackage, 3, "d")), u"<null>") << "a range matches whole subtags only";
  // An unknown list, a null list, ID 0 and a null language each have to come back as a null
  // string, with the other arguments left valid so that one cause is tested at a time.
  EXPECT_EQ(Take(HiiGetString(reinterpret_cast<EFI_HII_HANDLE>(static_cast<uintptr_t>(0x1)), 3, "en-US")), u"<null>");
  EXPECT_EQ(Take(HiiGetString(nullptr, 3, "en-US")), u"<null>");
  EXPECT_EQ(Take(HiiGetString(kPackage, 0, "en-US")), u"<null>");
  EXPECT_EQ(Take(HiiGetString(kPackage, 3, nullptr)), u"<null>");
}

TEST_F(HiiReaderTest, OverlongPlatformLangIsIgnored) {
  // 80 characters and the NUL make 81 bytes, more than the reader accepts as a language tag. The
  // value then counts as absent: GetPlatformLanguage gives null and the string is read in English.
  std::string Long(80, 'x');
  SetLang(Long.c_str());
  EXPECT_EQ(Take(HiiGetStringInPlatformLanguage(kPackage, 3)), u"Disk");
  EXPECT_EQ(GetPlatformLanguage(), nullptr);
}

// A string protocol whose answers do not keep the rules: the reader returns a terminated copy or
// nothing, never more than it allocated.
class LyingStrings {
 public:
  // NoTerminator fills its 6 bytes without a NUL, HugeSize asks for 0x100000 bytes, and
  // GrowsOnSecondCall first asks for 6 bytes and then reports 8 along with success.
  enum class Mode { NoTerminator, HugeSize, GrowsOnSecondCall };
  // Zeroing the table leaves the members other than GetString null, so a reader that uses one of
  // them has to cope with its absence.
  explicit LyingStrings(Mode M) : Mode_(M) {
    std::memset(&Table_, 0, sizeof(Table_));
    Table_.Protocol.GetString = GetStringThunk;
    Table_.Self = this;
  }
  EFI_HII_STRING_PROTOCOL *Protocol() { return &Table_.Protocol; }

 private:
  // Protocol must stay the first member: the thunk gets a pointer to it and casts that back to the
  // whole struct to reach Self. The cast relies on standard layout, which the assertion below
  // enforces.
  struct TableWithOwner {
    EFI_HII_STRING_PROTOCOL Protocol;
    LyingStrings *Self;
  };
  static_assert(std::is_standard_layout_v<TableWithOwner>);
  static EFI_STATUS EFIAPI GetStringThunk(const EFI_HII_STRING_PROTOCOL *This, const CHAR8 *, EFI_HII_HANDLE,
                                          EFI_STRING_ID, EFI_STRING String, UINTN *Size, EFI_FONT_INFO **) {
    return reinterpret_cast<const TableWithOwner *>(This)->Self->Answer(String, Size);
  }
  EFI_STATUS Answer(EFI_STRING String, UINTN *Size) {
    // 6 bytes are three CHAR16, exactly the letters written below. 0x100000 bytes is a size the
    // reader is expected to refuse, with null as the result.
    const UINTN Needed = Mode_ == Mode::HugeSize ? 0x100000 : 6;
    // String is touched only once *Size covers Needed, so the size query has to arrive with a
    // smaller size.
    if (*Size < Needed) {
      *Size = Needed;
      return EFI_BUFFER_TOO_SMALL;
    }
    // Success with a size of 8 for a buffer that was requested as 6, and with nothing written to
    // it. Trusting that size would read past the buffer, so the reader has to return null.
    if (Mode_ == Mode::GrowsOnSecondCall) {
      *Size = Needed + 2;
      return EFI_SUCCESS;
    }
    // The expected result is still "ABC", which works only if the reader adds the terminator
    // itself, beyond the 6 bytes it was told.
    String[0] = u'A';
    String[1] = u'B';
    String[2] = u'C';  // no NUL within the 6 bytes
    *Size = Needed;
    return EFI_SUCCESS;
  }
  Mode Mode_;
  TableWithOwner Table_;
};

TEST_F(HiiReaderTest, MisbehavingProtocolAnswers) {
  // Replace the emulator's string protocol by the stand-in.
  EFI_HANDLE *Handles = nullptr;
  UINTN Count = 0;
  ASSERT_EQ(gBS->LocateHandleBuffer(ByProtocol, &gEfiHiiStringProtocolGuid, nullptr, &Count, &Handles), EFI_SUCCESS);
  ASSERT_EQ(Count, 1u);
  ASSERT_EQ(M.UninstallProtocol(Handles[0], gEfiHiiStringProtocolGuid, M.Hii().Protocol()), EFI_SUCCESS);
  FreePool(Handles);

  struct Case {
    LyingStrings::Mode Mode;
    std::u16string Expected;
  };
  for (const Case &C : {Case{LyingStrings::Mode::NoTerminator, u"ABC"}, Case{LyingStrings::Mode::HugeSize, u"<null>"},
                        Case{LyingStrings::Mode::GrowsOnSecondCall, u"<null>"}}) {
    // The installed interface lies inside this local object, so it has to be uninstalled before
    // the iteration ends. Otherwise the next lookup could reach a destroyed table.
    LyingStrings Stand(C.Mode);
    EFI_HANDLE H = M.InstallProtocol(gEfiHiiStringProtocolGuid, Stand.Protocol());
    EXPECT_EQ(Take(HiiGetString(kPackage, 3, "en-US")), C.Expected);
    ASSERT_EQ(M.UninstallProtocol(H, gEfiHiiStringProtocolGuid, Stand.Protocol()), EFI_SUCCESS);
  }
  EXPECT_EQ(Take(HiiGetString(kPackage, 3, "en-US")), u"<null>") << "no string protocol at all";
}

// A string protocol that, like a platform's own, finds a string only under the exact tag of one of
// its languages ("en-US", "de-DE") and lists those languages.
class ExactTagStrings {
 public:
  ExactTagStrings() {
    std::memset(&Table_, 0, sizeof(Table_));
    Table_.Protocol.GetString = GetStringThunk;
    Table_.Protocol.GetLanguages = GetLanguagesThunk;
    Table_.Self = this;
  }
  EFI_HII_STRING_PROTOCOL *Protocol() { return &Table_.Protocol; }
  // When false, GetLanguages answers EFI_UNSUPPORTED, and the reader has no list from which to
  // pick a matching tag.
  bool ListLanguages = true;

 private:
  struct TableWithOwner {
    EFI_HII_STRING_PROTOCOL Protocol;
    ExactTagStrings *Self;
  };
  static_assert(std::is_standard_layout_v<TableWithOwner>);
  static EFI_STATUS EFIAPI GetStringThunk(const EFI_HII_STRING_PROTOCOL *, const CHAR8 *Language, EFI_HII_HANDLE,
                                          EFI_STRING_ID Id, EFI_STRING String, UINTN *Size, EFI_FONT_INFO **) {
    const std::string Tag(Language);
    // The comparison is exact and case-sensitive, so "en", "en-us" and "de-AT" fail here. Such
    // requests succeed only if the reader first turns them into one of the listed tags.
    if (Id != 3 || (Tag != "en-US" && Tag != "de-DE")) return EFI_NOT_FOUND;
    const std::u16string Text = Tag == "en-US" ? u"Disk" : u"Platte";
    // The size is in bytes and includes the NUL: "Disk" needs (4 + 1) * 2 = 10, "Platte" 14.
    const UINTN Needed = (Text.size() + 1) * sizeof(CHAR16);
    if (String == nullptr || *Size < Needed) {
      *Size = Needed;
      return EFI_BUFFER_TOO_SMALL;
    }
    std::memcpy(String, Text.c_str(), Needed);
    *Size = Needed;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI GetLanguagesThunk(const EFI_HII_STRING_PROTOCOL *This, EFI_HII_HANDLE, CHAR8 *Languages,
                                             UINTN *Size) {
    const ExactTagStrings *Self = reinterpret_cast<const TableWithOwner *>(This)->Self;
    if (!Self->ListLanguages) return EFI_UNSUPPORTED;
    // The list is ASCII with semicolons between the tags; sizeof counts the NUL, giving 12 bytes.
    static const char kList[] = "en-US;de-DE";
    if (*Size < sizeof kList) {
      *Size = sizeof kList;
      return EFI_BUFFER_TOO_SMALL;
    }
    std::memcpy(Languages, kList, sizeof kList);
    *Size = sizeof kList;
    return EFI_SUCCESS;
  }
  TableWithOwner Table_;
};

TEST_F(HiiReaderTest, ExactTagProtocolIsAskedWithThePackagesOwnTag) {
  EFI_HANDLE *Handles = nullptr;
  UINTN Count = 0;
  ASSERT_EQ(gBS->LocateHandleBuffer(ByProtocol, &gEfiHiiStringProtocolGuid, nullptr, &Count, &Handles), EFI_SUCCESS);
  ASSERT_EQ(Count, 1u);
  // The emulator's protocol is more lenient about tags and would hide a request made with the
  // wrong one, so it has to go before the strict one is installed.
  ASSERT_EQ(M.UninstallProtocol(Handles[0], gEfiHiiStringProtocolGuid, M.Hii().Protocol()), EFI_SUCCESS);
  FreePool(Handles);
  ExactTagStrings Strings;
  EFI_HANDLE H = M.InstallProtocol(gEfiHiiStringProtocolGuid, Strings.Protocol());

  struct Case {
    const char *Requested;
    std::u16string Expected;
  };
  // A platform language of "en" (a valid PlatformLang) reads the "en-US" strings.
  for (const Case &C : {Case{"en", u"Disk"}, Case{"en-us", u"Disk"}, Case{"de-AT", u"Platte"}, Case{"de", u"Platte"},
                        Case{"fr", u"<null>"}, Case{"e", u"<null>"}}) {
    SCOPED_TRACE(C.Requested);
    EXPECT_EQ(Take(HiiGetString(kPackage, 3, C.Requested)), C.Expected);
  }
  SetLang("en");
  EXPECT_EQ(Take(HiiGetStringInPlatformLanguage(kPackage, 3)), u"Disk");
  // A package whose languages cannot be listed is asked with the requested tag as it is.
  Strings.ListLanguages = false;
  // Without a language list the tag goes through unchanged: "de-DE" happens to be exact and is
  // found, while "de", which worked above, now finds nothing.
  EXPECT_EQ(Take(HiiGetString(kPackage, 3, "de-DE")), u"Platte");
  EXPECT_EQ(Take(HiiGetString(kPackage, 3, "de")), u"<null>");
  ASSERT_EQ(M.UninstallProtocol(H, gEfiHiiStringProtocolGuid, Strings.Protocol()), EFI_SUCCESS);
}

}  // namespace
