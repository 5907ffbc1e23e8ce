// The decision trace seam: lines reach the machine's decision trace with the driver's name, only
// up to the level the machine asks for, errors carry their status, and text from outside cannot
// break a line. Off, the seam writes nothing and costs no table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "emulator/hardware_protocol.h"
#include "platform/trace.h"
#include "tests/support/emulator_fixture.h"

namespace {

class TraceTest : public EmulatorTest {
 protected:
  // The level takes effect at the next boot, as on a machine started with it.
  void TraceAt(uint8_t Level) {
    M.SetDecisionTrace(nullptr, Level);
    Reboot();
  }
  const std::vector<std::string> &Lines() const { return M.DecisionLines(); }
};

TEST_F(TraceTest, LinesUpToTheMachinesLevelCarryTheDriversName) {
  TraceAt(2);
  EXPECT_TRUE(TraceEnabled(TraceLevel::Info));
  EXPECT_FALSE(TraceEnabled(TraceLevel::Verbose));
  TraceInfo("take-over: Boot%04x \"%s\"", 3u, u"Disk One");
  TraceVerbose("written %s", u"BootOrder");
  TraceLine(TraceLevel::Error, "plain error");
  // The unit-test build of the driver code is Sequencer's.
  EXPECT_EQ(Lines(), (std::vector<std::string>{"[Sequencer] take-over: Boot0003 \"Disk One\"",
                                               "[Sequencer] error: plain error"}));
}

TEST_F(TraceTest, StatusLineEndsInTheStatusAndHandsItBack) {
  TraceAt(1);
  EXPECT_EQ(TraceStatus(EFI_OUT_OF_RESOURCES, "write %s", u"ZQ_UefiBootOrder"), EFI_OUT_OF_RESOURCES);
  TraceInfo("not at level 1");
  EXPECT_EQ(Lines(), (std::vector<std::string>{"[Sequencer] error: write ZQ_UefiBootOrder: Out of Resources"}));
}

TEST_F(TraceTest, StoredTextCannotStartALineOfItsOwn) {
  TraceAt(2);
  TraceInfo("option \"%s\"", u"Evil\r\n[Sequencer] start-up: fast boot\x1b[2J");
  ASSERT_EQ(Lines().size(), 1u);
  EXPECT_EQ(Lines()[0], "[Sequencer] option \"Evil??[Sequencer] start-up: fast boot?[2J\"");
}

TEST_F(TraceTest, LongLineIsCutNotOverrun) {
  TraceAt(2);
  const std::u16string Long(600, u'x');
  TraceInfo("%s", Long.c_str());
  ASSERT_EQ(Lines().size(), 1u);
  EXPECT_EQ(Lines()[0].size(), 255u);
  EXPECT_EQ(Lines()[0].rfind("[Sequencer] xxx", 0), 0u);
}

TEST_F(TraceTest, OffWritesNothingAndInstallsNoTable) {
  EXPECT_FALSE(TraceEnabled(TraceLevel::Error));
  EXPECT_EQ(TraceStatus(EFI_NOT_FOUND, "missing"), EFI_NOT_FOUND);
  TraceInfo("nobody reads this");
  EXPECT_TRUE(Lines().empty());
  EXPECT_EQ(FindConfigurationTable(gEmulatedTraceTableGuid), nullptr);
}

TEST(TraceNumbers, ListsAreFormattedAndCutToTheBuffer) {
  const uint16_t Three[] = {0x0001, 0x000A, 0x1234};
  std::vector<uint16_t> Many(40, 0x0007);
  struct Case {
    const uint16_t *Numbers;
    UINTN Count;
    UINTN Chars;
    const char *Expected;
  } Cases[] = {
      {Three, 3, 128, "0001,000a,1234"},
      {Three, 0, 128, ""},
      {nullptr, 3, 128, ""},
      {Three, 3, 12, "0001,..."},  // no room for the second number and the mark after it
      {Many.data(), Many.size(), TRACE_NUMBERS_CHARS, nullptr},
  };
  for (const Case &C : Cases) {
    CHAR8 Buffer[TRACE_NUMBERS_CHARS];
    FormatOptionNumbers(Buffer, C.Chars, C.Numbers, C.Count);
    const std::string Text(Buffer);
    EXPECT_LT(Text.size(), C.Chars);
    if (C.Expected != nullptr) {
      EXPECT_EQ(Text, C.Expected) << C.Count << " numbers in " << C.Chars;
    } else {
      EXPECT_EQ(Text.substr(Text.size() - 4), ",...");
      EXPECT_EQ(Text.rfind("0007,0007,", 0), 0u);
    }
  }
}

}  // namespace
