// The machine data fields: the text-entry dialog of a field (what it shows, what it takes, the
// clear rule and the capacity bound) and the four editing actions on the browser's pending copies,
// with the feature byte's check by the factory-data handler and the store on save.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "emulator/form_browser.h"
#include "emulator/smm.h"
#include "platform/device_path.h"
#include "platform/guids.h"
#include "platform/hii_forms.h"
#include "platform/services.h"
#include "setup/configurator.h"
#include "tests/support/emulator_fixture.h"

extern "C" EFI_STATUS EFIAPI ConfiguratorEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

namespace {

// A dialog component that shows nothing: it records what it was given and answers as scripted.
struct SeenLine {
  // Taken from the first reserved byte of the DIALOG_LINE. The tests expect 1 on the clear hint
  // and 0 on the other lines they check.
  uint8_t Marker;
  std::u16string Text;
};
// One instance lives in the fixture and serves as both script and record. The script stays in
// force until a test changes it, so Status and Typed set for one entry also apply to the next.
struct Dialog {
  // Starts zeroed. SetUp fills in TextEntry and ListBox, the two entry points the tests answer.
  POST_DIALOG_PROTOCOL Protocol = {};
  // Script of the next text entry.
  EFI_STATUS Status = EFI_SUCCESS;
  // Empty stands for Enter on nothing: the dialog then succeeds with a null text and a length of
  // 0.
  std::u16string Typed;
  bool ReturnLength = true;  // false: answer a length of 0 with the text
  // What it saw.
  unsigned Entries = 0;
  std::u16string Title;
  std::vector<SeenLine> Lines;
  // Starts as the opposite of what the tests expect, so an EXPECT_FALSE on it also shows that the
  // dialog really ran.
  bool Masked = true;
  UINT16 MaxLength = 0;
  // Grows over the whole test, unlike Lines, which holds the latest text entry alone.
  std::vector<std::vector<std::u16string>> Messages;  // title, lines..., then the button
};
// The protocol functions are plain functions with no argument that leads back to the fixture, so
// they find their script and record here. SetUp must set it before any dialog call; TearDown
// clears it.
Dialog *gDialog = nullptr;

// A null string becomes a visible text, so a comparison fails with a readable message instead of
// crashing, and null stays distinct from an empty string.
std::u16string Str(const CHAR16 *S) { return S == nullptr ? u"<null>" : std::u16string(S); }

// Records the request first, then answers from the script in this order: an error status, nothing
// typed, or a pool copy of the typed text that includes its NUL.
EFI_STATUS EFIAPI TextEntry(const CHAR16 *Title, VOID *, DIALOG_LINE **Lines, BOOLEAN Masked, UINT16 Max,
                            UINT16 *Length, CHAR16 **Text) {
  Dialog &D = *gDialog;
  ++D.Entries;
  D.Title = Str(Title);
  D.Lines.clear();
  // The line array ends at a null pointer. The texts are copied, so the record does not depend on
  // how long the caller keeps its lines.
  for (UINTN I = 0; Lines[I] != nullptr; ++I) D.Lines.push_back({Lines[I]->Reserved[0], Str(Lines[I]->Text)});
  D.Masked = Masked;
  D.MaxLength = Max;
  *Length = 0;
  *Text = nullptr;
  // Both outputs are already cleared here, so a scripted error hands back a null text and a length
  // of 0.
  if (EFI_ERROR(D.Status)) return D.Status;
  if (D.Typed.empty()) return EFI_SUCCESS;
  // Deliberately not cut at Max: the caller bounds what it takes.
  *Text = static_cast<CHAR16 *>(AllocateCopyPool((D.Typed.size() + 1) * 2, D.Typed.c_str()));
  *Length = D.ReturnLength ? static_cast<UINT16>(D.Typed.size()) : 0;
  return EFI_SUCCESS;
}

// Stands in for a message box with a single button. It checks that exactly one item was passed,
// stores the title, the lines and the button text in that order, and answers as if item 0 had been
// chosen.
EFI_STATUS EFIAPI ListBox(const CHAR16 *Title, DIALOG_PICTURE *, DIALOG_LINE **Lines, DIALOG_ITEM **Items, UINTN,
                          BOOLEAN, BOOLEAN, UINTN, UINT64 *Selected, BOOLEAN, BOOLEAN, BOOLEAN MessageBox) {
  std::vector<std::u16string> M = {Str(Title)};
  for (UINTN I = 0; Lines[I] != nullptr; ++I) M.push_back(Str(Lines[I]->Text));
  EXPECT_TRUE(MessageBox);
  EXPECT_NE(Items[0], nullptr);
  EXPECT_EQ(Items[1], nullptr);
  M.push_back(Str(Items[0]->Text));
  gDialog->Messages.push_back(M);
  *Selected = 0;
  return EFI_SUCCESS;
}

// Lays out a string as the bytes of a variable, zero filled to the given size. For u"FB-OLD" and
// 500 that is 12 bytes of text and 488 zeros; a longer string is cut at Bytes, which leaves no
// room for a NUL.
std::vector<uint8_t> Chars(const std::u16string &S, size_t Bytes) {
  std::vector<uint8_t> B(Bytes, 0);
  std::memcpy(B.data(), S.data(), std::min(S.size() * 2, Bytes));
  return B;
}

// The text of a field: up to its first NUL within Capacity characters.
std::u16string FieldText(const std::vector<uint8_t> &B, size_t Position, size_t Capacity) {
  std::u16string S;
  // Position and Capacity count characters, while B holds bytes, low byte first. The second
  // condition stops at the last whole character if the variable is shorter than the field.
  for (size_t I = Position; I < Position + Capacity && 2 * I + 1 < B.size(); ++I) {
    const char16_t C = static_cast<char16_t>(B[2 * I] | B[2 * I + 1] << 8);
    if (C == 0) break;
    S.push_back(C);
  }
  return S;
}

class MachineDataTest : public EmulatorTest {
 protected:
  // The base fixture must be set up before M is used. The SMM description is filled in before
  // Install, and a test that changes it later calls Install again.
  void SetUp() override {
    EmulatorTest::SetUp();
    D.Protocol.TextEntry = TextEntry;
    D.Protocol.ListBox = ListBox;
    gDialog = &D;
    M.Smm().Description().Present = true;
    M.Smm().Description().FactoryDataHandler = true;
    M.Smm().Install();
  }
  // The device paths and the instance array are pool memory of the running boot, so they go back
  // before the base class ends it. The paths are reached through the instances and therefore have
  // to be freed first.
  void TearDown() override {
    if (gConfigurator.Instances != nullptr) {
      for (UINTN I = 0; I < SETUP_FORM_SET_COUNT; ++I)
        if (gConfigurator.Instances[I].DriverHandle != nullptr)
          FreePool(HandleDevicePath(gConfigurator.Instances[I].DriverHandle));
      FreePool(gConfigurator.Instances);
    }
    ResetConfiguratorState();
    gDialog = nullptr;
    EmulatorTest::TearDown();
  }
  // Kept apart from SetUp so that a test can start the configurator with no dialog protocol
  // installed.
  void InstallDialog() {
    EFI_HANDLE H = nullptr;
    ASSERT_EQ(gBS->InstallProtocolInterface(&H, &gPostDialogProtocolGuid, EFI_NATIVE_INTERFACE, &D.Protocol),
              EFI_SUCCESS);
  }
  // Configurator started with the given factory data and tags, setup entered and the form sets
  // that hold them opened (so that the browser holds their pending copies).
  void StartSetup() {
    // Attribute value 7 is non-volatile, boot service and runtime access together. The variables
    // must exist before the form sets are opened, so a test that needs other content changes Mud
    // or Tags before calling StartSetup.
    WriteVar(u"FactoryConfig", gFactoryVariableGuid, 7, Chars(u"FB-OLD", 500));
    WriteVar(u"BuildId", gFactoryVariableGuid, 7, Chars(u"BUILD-OLD", 112));
    // An empty Mud leaves the variable out altogether, which is how a test gets a field without a
    // pending copy.
    if (!Mud.empty()) WriteVar(u"ZQ_MUD", gFactoryVariableGuid, 7, Mud);
    WriteVar(u"ZQ_TAGS", gVendorVariableGuid, 7, Tags);
    InstallDialog();
    ASSERT_EQ(ConfiguratorEntry(gImageHandle, gST), EFI_SUCCESS);
    ASSERT_EQ(M.Browser().Open("Security", 0), EFI_SUCCESS);
    ASSERT_EQ(M.Browser().Open("Main", 0), EFI_SUCCESS);
  }
  // Calls the handler directly with nothing but the question filled in, so it suits handlers that
  // return rather than reset the machine.
  EFI_STATUS Run(QUESTION_CALLBACK Handler, EFI_QUESTION_ID Id) {
    QUESTION_CALLBACK_CONTEXT C = {};
    C.QuestionId = Id;
    return Handler(&C);
  }
  // Size must be the full size of the variable. The buffer starts as 0xEE, so bytes the browser
  // did not deliver show up in a comparison instead of passing as zeros.
  std::vector<uint8_t> Pending(const EFI_GUID &Guid, const CHAR16 *Name, size_t Size) {
    std::vector<uint8_t> B(Size, 0xEE);
    EXPECT_EQ(HiiGetBrowserData(&Guid, Name, Size, B.data()), EFI_SUCCESS);
    return B;
  }

  Dialog D;
  // ZQ_MUD: the five fields filled; ZQ_TAGS: both tags.
  std::vector<uint8_t> Mud = [] {
    std::vector<uint8_t> B(390, 0);
    const std::pair<size_t, std::u16string> F[] = {
        {0, u"SERIAL-1"}, {33, u"SKU-2"}, {82, u"FAMILY-3"}, {131, u"CT-4"}, {146, u"PRODUCT-5"}};
    // The positions are in characters and are doubled to get bytes: the SKU at 33 starts at byte
    // 66. No NUL is copied; the zero fill supplies it.
    for (const auto &[At, S] : F) std::memcpy(B.data() + 2 * At, S.data(), S.size() * 2);
    // Byte 388 belongs to character 194. The last field starts at 146 and holds 41 characters, so
    // it ends before 187 and no edit may touch this byte.
    B[388] = 0x5A;  // unused characters keep what they hold
    return B;
  }();
  // Two tags of 81 characters each make 324 bytes, the second starting at byte 162. The 18 bytes
  // copied are the nine characters of each text.
  std::vector<uint8_t> Tags = [] {
    std::vector<uint8_t> B(324, 0);
    std::memcpy(B.data(), u"ASSET-OLD", 18);
    std::memcpy(B.data() + 162, u"OWNER-OLD", 18);
    return B;
  }();
};

// ---- The dialog of a field ------------------------------------------------------------------

struct ShownCase {
  const char *Name;
  std::u16string Value;     // the field's content (the rest of the capacity zero)
  UINT16 Capacity;
  std::u16string Expected;  // line 2 of the dialog
};

TEST_F(MachineDataTest, CurrentValueAsTheDialogShowsIt) {
  // The label takes 17 characters, so 73 more make 90, the longest line that is not split. In the
  // case without a NUL, 15 characters fill the field and 14 are shown, since the last place is
  // kept for the terminator.
  const ShownCase Cases[] = {
      {"plain", u"ABC", 33, u"Current Setting: ABC"},
      {"leading spaces kept", u"  AB", 33, u"Current Setting:   AB"},
      {"spaces only show nothing", u"     ", 33, u"Current Setting: "},
      {"empty", u"", 33, u"Current Setting: "},
      {"no NUL within the capacity: capacity less one", std::u16string(15, u'Q'), 15,
       u"Current Setting: " + std::u16string(14, u'Q')},
      {"73 characters still fit one line", std::u16string(73, u'x'), 81,
       u"Current Setting: " + std::u16string(73, u'x')},
  };
  StartSetup();
  // With the entry aborted, each case looks at what is displayed, and the field must come back
  // unchanged.
  D.Status = EFI_ABORTED;
  for (const ShownCase &C : Cases) {
    SCOPED_TRACE(C.Name);
    std::vector<char16_t> Field(C.Capacity, 0);  // exactly the capacity: a read past it is caught
    std::copy(C.Value.begin(), C.Value.end(), Field.begin());
    EXPECT_EQ(EditTextField(Field.data(), C.Capacity, u"Serial Number", TRUE), EFI_ABORTED);
    ASSERT_EQ(D.Lines.size(), 5u);
    EXPECT_EQ(D.Lines[0].Text, u"Serial Number");
    EXPECT_EQ(D.Lines[1].Text, u"");
    EXPECT_EQ(D.Lines[2].Text, C.Expected);
    EXPECT_EQ(D.Lines[3].Text, u"");
    EXPECT_EQ(D.Title, u"");
    EXPECT_FALSE(D.Masked);
    // One character of the capacity is reserved for the NUL, so a field of 33 lets 32 be typed.
    EXPECT_EQ(D.MaxLength, C.Capacity - 1);
    EXPECT_EQ(std::u16string(Field.begin(), Field.begin() + static_cast<long>(C.Value.size())), C.Value);
  }
}

TEST_F(MachineDataTest, LongValueIsSplitIntoIndentedLinesAndTheClearHintIsMarked) {
  StartSetup();
  D.Status = EFI_ABORTED;
  std::u16string Value;
  // The letters repeat every 26 characters, and 67 is not a multiple of 26, so a piece that starts
  // at the wrong place does not match.
  for (int I = 0; I < 200; ++I) Value.push_back(static_cast<char16_t>(u'a' + I % 26));
  std::vector<char16_t> Field(250, 0);
  std::copy(Value.begin(), Value.end(), Field.begin());
  EditTextField(Field.data(), 250, u"Feature Byte", FALSE);
  // Title, blank, label, three pieces and two closing lines make eight. The 200 characters split
  // into 67, 67 and 66, each behind four spaces.
  ASSERT_EQ(D.Lines.size(), 8u);
  EXPECT_EQ(D.Lines[2].Text, u"Current Setting: ");
  EXPECT_EQ(D.Lines[3].Text, u"    " + Value.substr(0, 67));
  EXPECT_EQ(D.Lines[4].Text, u"    " + Value.substr(67, 67));
  EXPECT_EQ(D.Lines[5].Text, u"    " + Value.substr(134, 66));
  // Without the clear rule both closing lines are empty and unmarked.
  EXPECT_EQ(D.Lines[6].Text, u"");
  EXPECT_EQ(D.Lines[7].Text, u"");
  EXPECT_EQ(D.Lines[7].Marker, 0);
  EXPECT_EQ(D.MaxLength, 249);

  std::vector<char16_t> Short(55, 0);
  EditTextField(Short.data(), 55, u"Build ID", TRUE);
  ASSERT_EQ(D.Lines.size(), 5u);
  EXPECT_EQ(D.Lines[4].Text, u"Press the space key followed by the enter key to clear current setting");
  EXPECT_EQ(D.Lines[4].Marker, 1);
  for (size_t I = 0; I < 4; ++I) EXPECT_EQ(D.Lines[I].Marker, 0) << I;
}

struct EntryCase {
  const char *Name;
  EFI_STATUS DialogStatus;
  std::u16string Typed;
  // False returns the text with a length of 0, which shows that the caller goes by the length and
  // not by the pointer.
  bool ReturnLength;
  BOOLEAN ClearAllowed;
  EFI_STATUS Expected;
  std::u16string Result;  // the field afterwards (then zero up to the capacity)
  bool ZeroedWhole;       // every character of the capacity is zero or the result
};

TEST_F(MachineDataTest, WhatTheEntryDoesToTheField) {
  const std::u16string Old = u"OLD-VALUE";
  const EntryCase Cases[] = {
      {"typed text replaces the value", EFI_SUCCESS, u"NEW", true, TRUE, EFI_SUCCESS, u"NEW", true},
      {"a single space clears", EFI_SUCCESS, u" ", true, TRUE, EFI_SUCCESS, u"", true},
      {"a single space clears without the clear rule too", EFI_SUCCESS, u" ", true, FALSE, EFI_SUCCESS, u"", true},
      {"two spaces are a value", EFI_SUCCESS, u"  ", true, TRUE, EFI_SUCCESS, u"  ", true},
      {"longer than the capacity is cut", EFI_SUCCESS, std::u16string(60, u'z'), true, TRUE, EFI_SUCCESS,
       std::u16string(32, u'z'), true},
      {"Escape leaves it", EFI_ABORTED, u"", true, TRUE, EFI_ABORTED, Old, false},
      {"a dialog error leaves it", EFI_DEVICE_ERROR, u"", true, TRUE, EFI_DEVICE_ERROR, Old, false},
      {"Enter on nothing leaves it", EFI_SUCCESS, u"", true, TRUE, EFI_SUCCESS, Old, false},
      {"a length of 0 leaves it", EFI_SUCCESS, u"IGNORED", false, TRUE, EFI_SUCCESS, Old, false},
  };
  StartSetup();
  for (const EntryCase &C : Cases) {
    SCOPED_TRACE(C.Name);
    // An accepted entry must zero the rest of the capacity, so no '#' may survive. An entry that
    // is not taken must leave every '#' in place, which the comparison with Before checks.
    std::vector<char16_t> Field(33, u'#');  // filler after the NUL shows what is cleared
    std::copy(Old.begin(), Old.end(), Field.begin());
    Field[Old.size()] = 0;
    const std::vector<char16_t> Before = Field;
    D.Status = C.DialogStatus;
    D.Typed = C.Typed;
    D.ReturnLength = C.ReturnLength;
    EXPECT_EQ(EditTextField(Field.data(), 33, u"Serial Number", C.ClearAllowed), C.Expected);
    if (!C.ZeroedWhole) {
      EXPECT_EQ(Field, Before);
      continue;
    }
    std::vector<char16_t> Expected(33, 0);
    std::copy(C.Result.begin(), C.Result.end(), Expected.begin());
    EXPECT_EQ(Field, Expected);
  }
}

TEST_F(MachineDataTest, WithoutTheDialogComponentTheFieldStaysAndLocateFailureIsReturned) {
  // Starts the configurator without StartSetup, so the dialog protocol is not installed and the
  // failed lookup is what EditTextField returns.
  ASSERT_EQ(ConfiguratorEntry(gImageHandle, gST), EFI_SUCCESS);
  std::vector<char16_t> Field(33, 0);
  Field[0] = u'A';
  EXPECT_EQ(EditTextField(Field.data(), 33, u"Serial Number", TRUE), EFI_NOT_FOUND);
  EXPECT_EQ(Field[0], u'A');
  EXPECT_EQ(D.Entries, 0u);
}

// ---- The editing actions ---------------------------------------------------------------------

TEST_F(MachineDataTest, SerialNumberClearedChangesOnlyItsCharacters) {
  StartSetup();
  D.Typed = u" ";
  EXPECT_EQ(Run(EditMachineUniqueData, 0x100A), EFI_SUCCESS);
  EXPECT_EQ(D.Lines[0].Text, u"Serial Number");
  EXPECT_EQ(D.Lines[2].Text, u"Current Setting: SERIAL-1");
  std::vector<uint8_t> Expected = Mud;
  // 66 bytes are the 33 characters of the serial number. The other fields and the marker byte at
  // 388 must stay as they were.
  std::fill(Expected.begin(), Expected.begin() + 66, 0);
  EXPECT_EQ(Pending(gFactoryVariableGuid, u"ZQ_MUD", 390), Expected);
  EXPECT_EQ(ReadVar(u"ZQ_MUD", gFactoryVariableGuid), Mud) << "nothing is stored before the save";
}

struct FieldCase {
  EFI_QUESTION_ID Question;
  QUESTION_CALLBACK Handler;
  const EFI_GUID *Guid;
  const CHAR16 *Variable;
  size_t Size, Position, Capacity;
  std::u16string Title;
};

TEST_F(MachineDataTest, EachFieldIsEditedAtItsPositionWithinItsCapacity) {
  const FieldCase Cases[] = {
      {0x1009, EditBuildId, &gFactoryVariableGuid, u"BuildId", 112, 0, 55, u"Build ID"},
      {0x100B, EditMachineUniqueData, &gFactoryVariableGuid, u"ZQ_MUD", 390, 33, 49, u"SKU Number"},
      {0x100C, EditMachineUniqueData, &gFactoryVariableGuid, u"ZQ_MUD", 390, 82, 49, u"Product Family"},
      {0x100D, EditMachineUniqueData, &gFactoryVariableGuid, u"ZQ_MUD", 390, 131, 15, u"System Board CT Number"},
      {0x100E, EditMachineUniqueData, &gFactoryVariableGuid, u"ZQ_MUD", 390, 146, 41, u"Product Name"},
      {0x2000, EditSystemTag, &gVendorVariableGuid, u"ZQ_TAGS", 324, 0, 81, u"Asset Tracking Number"},
      {0x2005, EditSystemTag, &gVendorVariableGuid, u"ZQ_TAGS", 324, 81, 81, u"Ownership Tag"},
  };
  StartSetup();
  for (const FieldCase &C : Cases) {
    SCOPED_TRACE(C.Question);
    // Read again for every case because earlier edits stay in the pending copy: the four ZQ_MUD
    // cases build on one another, as do the two tags.
    const std::vector<uint8_t> Before = Pending(*C.Guid, C.Variable, C.Size);
    D.Typed = std::u16string(100, u'N');  // more than any of these capacities
    EXPECT_EQ(Run(C.Handler, C.Question), EFI_SUCCESS);
    EXPECT_EQ(D.Lines[0].Text, C.Title);
    EXPECT_EQ(D.MaxLength, C.Capacity - 1);
    std::vector<uint8_t> Expected = Before;
    // The fields adjoin: 33 + 49 = 82, 82 + 49 = 131, 131 + 15 = 146. Writing one character too
    // many would therefore alter the next field and fail here. For the SKU, characters 33 to 80
    // become N and character 81 stays zero.
    std::fill(Expected.begin() + 2 * C.Position, Expected.begin() + 2 * (C.Position + C.Capacity), 0);
    for (size_t I = 0; I + 1 < C.Capacity; ++I) Expected[2 * (C.Position + I)] = 'N';
    EXPECT_EQ(Pending(*C.Guid, C.Variable, C.Size), Expected);
  }
}

TEST_F(MachineDataTest, TagWithoutNulIsShownWithinItsCapacity) {
  // The ownership tag fills the end of ZQ_TAGS without a NUL: the dialog shows 80 characters (on an
  // indented line of their own: with the label they pass 90) and reads nothing past the variable.
  for (size_t I = 81; I < 162; ++I) Tags[2 * I] = 'T', Tags[2 * I + 1] = 0;
  StartSetup();
  D.Status = EFI_ABORTED;
  EXPECT_EQ(Run(EditSystemTag, 0x2005), EFI_ABORTED);
  ASSERT_EQ(D.Lines.size(), 6u);
  EXPECT_EQ(D.Lines[2].Text, u"Current Setting: ");
  EXPECT_EQ(D.Lines[3].Text, u"    " + std::u16string(80, u'T'));
}

TEST_F(MachineDataTest, RefusedFeatureByteIsExplainedAndNotTaken) {
  M.Smm().Description().FeatureByteCheckStatus = EFI_CRC_ERROR;
  // SetUp has already installed the handler with the default description, so it is installed again
  // to take up the failing check.
  M.Smm().Install();
  StartSetup();
  const std::vector<uint8_t> Before = Pending(gFactoryVariableGuid, u"FactoryConfig", 500);
  D.Typed = u"FB-BAD";
  EXPECT_EQ(Run(EditFeatureByte, 0x1008), EFI_CRC_ERROR);
  // The check comes before the new text is taken, so a refusal leaves the entire pending copy as
  // it was.
  EXPECT_EQ(Pending(gFactoryVariableGuid, u"FactoryConfig", 500), Before);
  ::FactoryDataHandler &F = M.Smm().FactoryData();
  ASSERT_EQ(F.Count(), 1u);
  EXPECT_EQ(F.Function(0), 0);
  EXPECT_EQ(Str(F.Text(0)), u"FB-BAD");
  EXPECT_EQ(F.StatusSeen(0), EFI_INVALID_PARAMETER);
  ASSERT_EQ(D.Messages.size(), 1u);
  EXPECT_EQ(D.Messages[0], (std::vector<std::u16string>{u"Feature Byte", u"Invalid Feature Byte - CRC failed", u"OK"}));
}

TEST_F(MachineDataTest, AcceptedFeatureByteAndBuildIdAreStoredByTheHandlerOnSave) {
  StartSetup();
  D.Typed = u" ";  // a cleared feature byte still goes to the check
  EXPECT_EQ(Run(EditFeatureByte, 0x1008), EFI_SUCCESS);
  ::FactoryDataHandler &F = M.Smm().FactoryData();
  ASSERT_EQ(F.Count(), 1u);
  EXPECT_EQ(Str(F.Text(0)), u"");
  EXPECT_EQ(Pending(gFactoryVariableGuid, u"FactoryConfig", 500), std::vector<uint8_t>(500, 0));
  EXPECT_TRUE(D.Messages.empty());

  D.Typed = u"BUILD-NEW";
  EXPECT_EQ(Run(EditBuildId, 0x1009), EFI_SUCCESS);
  std::vector<std::string> Written;
  // The edits so far changed pending copies alone; this save is what brings both values to the
  // handler.
  EXPECT_EQ(M.Browser().Save(&Written), EFI_SUCCESS);
  EXPECT_NE(std::find(Written.begin(), Written.end(), "BuildId"), Written.end());
  EXPECT_NE(std::find(Written.begin(), Written.end(), "FactoryConfig"), Written.end());
  EXPECT_TRUE(F.HasBuildId());
  EXPECT_EQ(Str(F.BuildId()), u"BUILD-NEW");
  // An empty feature byte is still a stored value. The flag tells it apart from one that never
  // arrived, which the empty text alone could not.
  EXPECT_TRUE(F.HasFeatureByte());
  EXPECT_EQ(Str(F.FeatureByte()), u"");
  // The stand-in keeps them where the next boot reads them.
  EXPECT_EQ(FieldText(ReadVar(u"BuildId", gFactoryVariableGuid), 0, 55), u"BUILD-NEW");
  EXPECT_EQ(ReadVar(u"FactoryConfig", gFactoryVariableGuid), std::vector<uint8_t>(500, 0));
}

TEST_F(MachineDataTest, WithoutAPendingCopyNoDialogIsShown) {
  Mud.clear();  // no ZQ_MUD: the browser holds no copy of it
  StartSetup();
  D.Typed = u"X";
  EXPECT_EQ(Run(EditMachineUniqueData, 0x100A), EFI_NOT_FOUND);
  EXPECT_EQ(D.Entries, 0u);
}

TEST_F(MachineDataTest, ForeignQuestionsAndNullContextsAreRefused) {
  StartSetup();
  // Each pair gives a handler a question it does not own: mostly one that belongs to another
  // handler, and also 0x100F, just past the last machine data field, and 0x2001, between the two
  // tags.
  const std::pair<QUESTION_CALLBACK, EFI_QUESTION_ID> Foreign[] = {
      {EditFeatureByte, 0x1009}, {EditBuildId, 0x1008}, {EditMachineUniqueData, 0x2000},
      {EditMachineUniqueData, 0x100F}, {EditSystemTag, 0x100A}, {EditSystemTag, 0x2001}};
  for (const auto &[Handler, Id] : Foreign) {
    SCOPED_TRACE(Id);
    EXPECT_EQ(Handler(nullptr), EFI_INVALID_PARAMETER);
    EXPECT_EQ(Run(Handler, Id), EFI_INVALID_PARAMETER);
  }
  // Refusal has to come before any dialog is opened, for null contexts as well as for foreign
  // questions.
  EXPECT_EQ(D.Entries, 0u);
}

}  // namespace
