// Per-boot records and scripted answers: parsing "answers", one queue per boot, screens marked
// when no answer is left, records handed over at the end of a boot.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "emulator/boot_records.h"
#include "emulator/emulator.h"
#include "emulator/machine_file.h"

namespace {

// Turns machine JSON into answer plans and checks how a machine hands those answers to the screens
// of each boot. Plan parses a whole machine description and passes on just its answers; a parse
// error there is reported without stopping the test. The second test takes one machine through
// three boots: BeginBoot sets up that boot's queue, ShowScreen takes from it, and EndBoot returns
// the records gathered in between.
emu::AnswerPlan Plan(const char *Text) {
  emu::MachineDescription D;
  std::string Error;
  EXPECT_TRUE(emu::ParseMachineDescription(Text, &D, &Error)) << Error;
  return D.Answers;
}

TEST(AnswersTest, MachineFileFormsAndRefusals) {
  emu::AnswerPlan P = Plan(R"({"answers": [{"text": "abc"}, {"key": "Escape"}, {"select": 2}, {"layout": 1},
                                           {"key": "F7"}, {"key": "Enter"}]})");
  // A flat list of answers is stored as a single boot's list, which is why asking for boot 5 below
  // still finds all six.
  ASSERT_EQ(P.PerBoot.size(), 1u);
  const std::vector<emu::Answer> &A = P.ForBoot(5);  // one list: every boot
  ASSERT_EQ(A.size(), 6u);
  EXPECT_EQ(A[0].Kind, emu::AnswerKind::Text);
  EXPECT_EQ(A[0].Text, "abc");
  EXPECT_EQ(A[1].Kind, emu::AnswerKind::Key);
  EXPECT_EQ(A[1].ScanCode, emu::kScanEscape);
  EXPECT_EQ(A[2].Kind, emu::AnswerKind::Select);
  EXPECT_EQ(A[2].Index, 2u);
  EXPECT_EQ(A[3].Kind, emu::AnswerKind::Layout);
  EXPECT_EQ(A[3].Index, 1u);
  EXPECT_EQ(A[4].ScanCode, emu::kScanF7);
  // Enter is told by its character, a carriage return, and has the null scan code; Escape and F7
  // above are told by scan code.
  EXPECT_EQ(A[5].ScanCode, emu::kScanNull);
  EXPECT_EQ(A[5].Unicode, u'\r');

  // Typed text arrives as its characters and Enter; the description never shows the text.
  EXPECT_EQ(A[0].Keystrokes(), (std::vector<std::pair<uint16_t, char16_t>>{{0, u'a'}, {0, u'b'}, {0, u'c'}, {0, u'\r'}}));
  EXPECT_EQ(A[0].Describe(), "text (3 characters)");
  // A select answer carries an index and no keys, so it has nothing to type.
  EXPECT_TRUE(A[2].Keystrokes().empty());

  // The empty list in the middle counts as a boot without answers; it is neither skipped nor
  // filled from its neighbours. Boot 7 is past the end and gets the third list, with two keys.
  emu::AnswerPlan PerBoot = Plan(R"({"answers": [[{"key": "F1"}], [], [{"key": "F2"}, {"key": "F2"}]]})");
  ASSERT_EQ(PerBoot.PerBoot.size(), 3u);
  EXPECT_EQ(PerBoot.ForBoot(0).size(), 1u);
  EXPECT_TRUE(PerBoot.ForBoot(1).empty());
  EXPECT_EQ(PerBoot.ForBoot(7).size(), 2u) << "the last list repeats";
  EXPECT_TRUE(Plan("{}").ForBoot(0).empty());

  struct Bad {
    const char *Json;
    const char *Error;
  };
  // The path in a message follows the form of the input: a flat list gives answers[0], a list per
  // boot gives answers[1][0]. In the last entry the first element is a list, so a bare object at
  // index 1 is an error.
  const Bad kBad[] = {
      {R"({"answers": {"key": "Enter"}})", "answers: expected a list of answers"},
      {R"({"answers": [{"key": "Enterr"}]})", "answers[0].key: unknown key \"Enterr\""},
      {R"({"answers": [{"key": 13}]})", "answers[0].key: unknown key"},
      {R"({"answers": [{"press": "Enter"}]})", "answers[0]: unknown answer \"press\""},
      {R"({"answers": [{"key": "Enter", "text": "a"}]})", "answers[0]: expected an object with one of"},
      {R"({"answers": [{"select": -1}]})", "answers[0].select: expected an index"},
      {R"({"answers": [{"layout": "1"}]})", "answers[0].layout: expected an index"},
      {R"({"answers": [{"text": "a\nb"}]})", "answers[0].text: control character"},
      {R"({"answers": [[{"key": "F1"}], [{"text": 5}]]})", "answers[1][0].text: expected a string"},
      {R"({"answers": [[{"key": "F1"}], {"key": "F2"}]})", "answers[1]: expected a list of answers"},
  };
  for (const Bad &B : kBad) {
    emu::MachineDescription D;
    std::string Error;
    EXPECT_FALSE(emu::ParseMachineDescription(B.Json, &D, &Error)) << B.Json;
    // rfind from position 0 can match just at the start, so a result of 0 means the message begins
    // with the expected text; whatever follows is not checked.
    EXPECT_EQ(Error.rfind(B.Error, 0), 0u) << B.Json << " -> " << Error;
  }
}

TEST(BootRecordsTest, EachBootConsumesItsOwnAnswersAndMarksScreensWithoutOne) {
  emu::Machine M;
  M.SetAnswerPlan(Plan(R"({"answers": [[{"key": "F1"}, {"text": "pw"}], [{"select": 3}]]})"));
  // Returns whether an answer was left for the screen and fills *A if so. The record is moved into
  // the machine, so a new one is built for each call.
  auto Show = [&M](const char *Title, emu::Answer *A) {
    emu::ScreenRecord S;
    S.Component = "key_prompt";
    S.Title = Title;
    S.Lines = {"line"};
    return M.ShowScreen(std::move(S), A);
  };

  M.BeginBoot();
  emu::Answer A;
  ASSERT_TRUE(Show("first", &A));
  EXPECT_EQ(A.KeyName, "F1");
  ASSERT_TRUE(Show("second", &A));
  EXPECT_EQ(A.Text, "pw");
  EXPECT_FALSE(Show("third", &A)) << "two answers for three screens";
  // The type of the second argument decides the kind of record: the cast gives a status, the next
  // call a boolean, the third a text.
  M.Records().AddServiceCall("authenticate_admin", static_cast<EFI_STATUS>(EFI_ABORTED));
  M.Records().AddServiceCall("is_admin_authorized", true);
  M.Records().AddServiceCall("try_fast_boot", "Not Installed");
  M.Records().AddFault({"SetVariable", 4, "BootOrder"});
  emu::BootRecord R1 = M.EndBoot();

  ASSERT_EQ(R1.Records.Screens.size(), 3u);
  EXPECT_EQ(R1.Records.Screens[0].Answer, "key F1");
  EXPECT_EQ(R1.Records.Screens[1].Answer, "text (2 characters)");
  EXPECT_FALSE(R1.Records.Screens[1].Unanswered);
  EXPECT_TRUE(R1.Records.Screens[2].Unanswered);
  EXPECT_EQ(R1.Records.Screens[2].Title, "third");
  ASSERT_EQ(R1.Records.ServiceCalls.size(), 3u);
  EXPECT_EQ(R1.Records.ServiceCalls[0].Kind, emu::ServiceCallRecord::StatusValue);
  EXPECT_EQ(R1.Records.ServiceCalls[0].Status, static_cast<EFI_STATUS>(EFI_ABORTED));
  EXPECT_EQ(R1.Records.ServiceCalls[1].Kind, emu::ServiceCallRecord::Boolean);
  EXPECT_TRUE(R1.Records.ServiceCalls[1].Value);
  EXPECT_EQ(R1.Records.ServiceCalls[2].OutcomeText, "Not Installed");
  ASSERT_EQ(R1.Records.Faults.size(), 1u);
  EXPECT_EQ(R1.Records.Faults[0].Variable, "BootOrder");

  // The second boot starts with no records and its own list, whatever the first one left.
  M.BeginBoot();
  EXPECT_TRUE(M.Records().Screens.empty());
  EXPECT_TRUE(M.Records().ServiceCalls.empty());
  // The unanswered third screen did not borrow from this boot's list, so its one answer is still
  // here.
  EXPECT_EQ(M.Answers().Left(), 1u);
  ASSERT_TRUE(Show("boot 2", &A));
  EXPECT_EQ(A.Kind, emu::AnswerKind::Select);
  EXPECT_EQ(A.Index, 3u);
  emu::BootRecord R2 = M.EndBoot();
  EXPECT_EQ(R2.Records.Screens.size(), 1u);

  // The last list repeats, afresh.
  M.BeginBoot();
  // Boot 3 is past the two lists and gets the last one again in full, although boot 2 used up its
  // answer.
  EXPECT_EQ(M.Answers().Left(), 1u);
  M.EndBoot();
}

}  // namespace
