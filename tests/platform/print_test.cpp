// Formatted print: every conversion in both the UCS-2 and the ASCII variant, cut-off output,
// CatSPrint and status names.
#include <gtest/gtest.h>

#include <string>

#include "platform/guids.h"
#include "platform/memory.h"
#include "platform/print.h"
#include "tests/support/emulator_fixture.h"

namespace {

// Checks the formatted-print functions against literal expected text. Most cases go through
// EXPECT_FORMAT, which formats the same arguments into a wide and a narrow buffer, turns the wide
// result into a std::string with Narrow, and compares both the text and the returned count. The
// other tests make their calls directly, because cut-off output, replaced characters and
// pool-allocated results need buffers of their own. Narrow shows every unit from 0x80 up as '?',
// so it suits ASCII expectations, and the non-ASCII test compares wide units one by one.
std::string Narrow(const CHAR16 *S) {
  std::string R;
  for (; *S != 0; ++S) R.push_back(*S < 0x80 ? static_cast<char>(*S) : '?');
  return R;
}

// Formats the same case through both variants; the UCS-2 format is the u"" form of the same text.
#define EXPECT_FORMAT(Expected, Fmt, ...)                                                   \
  do {                                                                                      \
    CHAR16 Wide[128];                                                                       \
    CHAR8 Ascii[128];                                                                       \
    UINTN WideN = UnicodeSPrint(Wide, 128, u"" Fmt, ##__VA_ARGS__);                         \
    UINTN AsciiN = AsciiSPrint(Ascii, 128, Fmt, ##__VA_ARGS__);                             \
    EXPECT_EQ(Narrow(Wide), std::string(Expected)) << "UCS-2 format \"" << Fmt << "\"";     \
    EXPECT_EQ(std::string(Ascii), std::string(Expected)) << "ASCII format \"" << Fmt << "\""; \
    EXPECT_EQ(WideN, std::string(Expected).size());                                         \
    EXPECT_EQ(AsciiN, std::string(Expected).size());                                        \
  } while (0)

// No two bytes are equal, so a swapped field or a wrong byte order changes the text. The first
// three fields print as numbers, the last eight bytes in array order.
const EFI_GUID kGuid = {0x0A1B2C3D, 0x4E5F, 0x6A7B, {0x8C, 0x9D, 0xAE, 0xBF, 0xC0, 0xD1, 0xE2, 0xF3}};

TEST(PrintFormat, Integers) {
  EXPECT_FORMAT("000000001234ABCD", "%016LX", 0x1234ABCDull);
  EXPECT_FORMAT("deadbeefcafef00d", "%016lx", 0xDEADBEEFCAFEF00Dull);
  EXPECT_FORMAT("FFFFFFFFFFFFFFFF", "%LX", ~0ull);
  EXPECT_FORMAT("0000beef", "%08x", 0xBEEFu);
  EXPECT_FORMAT("12345", "%04x", 0x12345u);  // width is a minimum
  EXPECT_FORMAT("000a", "%04x", 0xAu);
  EXPECT_FORMAT("Boot001A", "Boot%04X", 0x1Au);
  EXPECT_FORMAT("ABC", "%X", 0xABCu);
  EXPECT_FORMAT("ffffffff", "%x", 0xFFFFFFFFu);
  EXPECT_FORMAT("0", "%x", 0u);
  EXPECT_FORMAT("-42", "%d", -42);
  EXPECT_FORMAT("   42", "%5d", 42);
  // The sign counts toward the width and comes before the zeros: five columns hold '-', two zeros
  // and 42.
  EXPECT_FORMAT("-0042", "%05d", -42);
  EXPECT_FORMAT("7   |", "%-4d|", 7);
  // The smallest value has no positive counterpart in its own type, so negating it there before
  // taking digits would overflow. The "- 1" form is needed because 2147483648 does not fit an int.
  EXPECT_FORMAT("-2147483648", "%d", INT32(-2147483647 - 1));
  EXPECT_FORMAT("-9223372036854775808", "%ld", INT64(-9223372036854775807LL - 1));
  EXPECT_FORMAT("4294967295", "%u", 0xFFFFFFFFu);
  EXPECT_FORMAT("18446744073709551615", "%lu", ~0ull);
  // The star takes the width from the arguments, ahead of the value: 4 and 0xFF give two spaces
  // and "ff".
  EXPECT_FORMAT("  ff", "%*x", 4, 0xFFu);
}

TEST(PrintFormat, StringsCharactersGuidsAndStatus) {
  EXPECT_FORMAT("lang=en-US", "lang=%a", "en-US");
  EXPECT_FORMAT("Boot Menu", "%s", u"Boot Menu");
  EXPECT_FORMAT("<null string>", "%s", static_cast<const CHAR16 *>(nullptr));
  EXPECT_FORMAT("<null string>", "%a", static_cast<const CHAR8 *>(nullptr));
  EXPECT_FORMAT("[  ab]", "[%4a]", "ab");
  EXPECT_FORMAT("[ab  ]", "[%-4s]", u"ab");
  EXPECT_FORMAT("abc", "%.3a", "abcdef");
  EXPECT_FORMAT("xy", "%.*s", 2, u"xyz");
  EXPECT_FORMAT("Z!", "%c!", u'Z');
  EXPECT_FORMAT("8BE4DF61-93CA-11D2-AA0D-00E098032B8C", "%g", &gEfiGlobalVariableGuid);
  EXPECT_FORMAT("0A1B2C3D-4E5F-6A7B-8C9D-AEBFC0D1E2F3", "%g", &kGuid);
  EXPECT_FORMAT("Not Found", "%r", EFI_NOT_FOUND);
  EXPECT_FORMAT("Success", "%r", EFI_SUCCESS);
  EXPECT_FORMAT("Buffer Too Small", "%r", EFI_BUFFER_TOO_SMALL);
  EXPECT_FORMAT("Warning Write Failure", "%r", EFI_WARN_WRITE_FAILURE);
  // 99 is 0x63 and EFIERR adds the top bit. No name exists for this code, so %r falls back to the
  // raw 64-bit value.
  EXPECT_FORMAT("Status 0x8000000000000063", "%r", EFIERR(99));
  EXPECT_FORMAT("100%", "100%%");
  EXPECT_FORMAT("%q", "%q");  // unknown conversions stay visible
  EXPECT_FORMAT("end%", "end%");
  EXPECT_FORMAT("Boot0003 \"disk\" 0x1F", "Boot%04X \"%s\" 0x%X", 3u, u"disk", 0x1Fu);
}

TEST(PrintFormat, NonAsciiCharactersSurviveInUcs2AndAreReplacedInAscii) {
  CHAR16 Wide[8];
  CHAR8 Ascii[8];
  UnicodeSPrint(Wide, 8, u"%s", u"\u00e9\u4e2d");
  EXPECT_EQ(Wide[0], u'\u00e9');
  EXPECT_EQ(Wide[1], u'\u4e2d');
  EXPECT_EQ(Wide[2], 0);
  AsciiSPrint(Ascii, 8, "%s", u"a\u4e2d");
  EXPECT_STREQ(Ascii, "a?");
}

// Output that does not fit is cut and terminated, and nothing past the buffer is written.
TEST(PrintFormat, CutOffOutputStaysInsideTheBuffer) {
  struct Case {
    UINTN Chars;
    const char *Expected;
  };
  // The whole text is "Boot0001-tail", 13 characters, so each size here cuts it. Chars includes
  // the terminator: 10 keeps nine characters, and 1 leaves room for the NUL alone.
  const Case Cases[] = {{5, "Boot"}, {9, "Boot0001"}, {10, "Boot0001-"}, {1, ""}, {4, "Boo"}};
  for (const Case &C : Cases) {
    CHAR16 Wide[16];
    CHAR8 Ascii[16];
    for (CHAR16 &W : Wide) W = u'#';
    for (CHAR8 &A : Ascii) A = '#';
    UINTN WideN = UnicodeSPrint(Wide, C.Chars, u"Boot%04X-%a", 1u, "tail");
    UINTN AsciiN = AsciiSPrint(Ascii, C.Chars, "Boot%04X-%a", 1u, "tail");
    EXPECT_EQ(Narrow(Wide), C.Expected) << C.Chars;
    EXPECT_STREQ(Ascii, C.Expected) << C.Chars;
    // The count is what was stored, without the NUL, and not the length the uncut text would have
    // had.
    EXPECT_EQ(WideN, C.Chars - 1);
    EXPECT_EQ(AsciiN, C.Chars - 1);
    EXPECT_EQ(Wide[C.Chars], u'#') << "wrote past " << C.Chars;
    EXPECT_EQ(Ascii[C.Chars], '#') << "wrote past " << C.Chars;
  }
  // A zero-sized or missing buffer is left alone.
  CHAR8 Untouched[2] = {'#', '#'};
  EXPECT_EQ(AsciiSPrint(Untouched, 0, "abc"), 0u);
  EXPECT_EQ(Untouched[0], '#');
  EXPECT_EQ(AsciiSPrint(nullptr, 10, "abc"), 0u);
  // A padded field that does not fit is cut like any text.
  CHAR8 Small[6];
  // The full field is 13 zeros and "ABC"; six bytes hold five of the zeros and the NUL.
  EXPECT_EQ(AsciiSPrint(Small, sizeof(Small), "%016LX", 0xABCull), 5u);
  EXPECT_STREQ(Small, "00000");
}

TEST(PrintFormat, StatusNames) {
  EXPECT_STREQ(StatusName(EFI_SUCCESS), "Success");
  EXPECT_STREQ(StatusName(EFI_NOT_FOUND), "Not Found");
  EXPECT_STREQ(StatusName(EFI_SECURITY_VIOLATION), "Security Violation");
  // Without a known name the top bit decides between the two generic texts. The number itself is
  // lost here, whereas %r prints it.
  EXPECT_STREQ(StatusName(EFIERR(1000)), "Unknown Error");
  EXPECT_STREQ(StatusName(1000), "Unknown Warning");
}

class CatSPrintTest : public EmulatorTest {};

// CatSPrint sizes its result from the whole output, not from a fixed buffer.
TEST_F(CatSPrintTest, AllocatesTheWholeText) {
  std::u16string Long(700, u'x');
  // The result is 700 units of x, the four characters "--5-" (separator, minus sign, digit,
  // separator) and 36 of GUID: 740 before the NUL.
  CHAR16 *S = CatSPrint(u"%s-%d-%g", Long.c_str(), -5, &kGuid);
  ASSERT_NE(S, nullptr);
  EXPECT_EQ(Narrow(S), std::string(700, 'x') + "--5-0A1B2C3D-4E5F-6A7B-8C9D-AEBFC0D1E2F3");
  FreePool(S);

  // Empty output is still a block of its own holding just the NUL, so the caller has to free it
  // too.
  CHAR16 *Empty = CatSPrint(u"");
  ASSERT_NE(Empty, nullptr);
  EXPECT_EQ(Empty[0], 0);
  FreePool(Empty);
}

}  // namespace
