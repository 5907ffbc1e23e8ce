// The four form sets as the driver builds them: valid IFR, the forms, varstores, labels and
// callback questions the code and the other drivers rely on, the display-control conditions, and
// that every string they name exists in the en-US package.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/guids.h"
#include "platform/ifr_reader.h"
#include "setup/forms/form_sets.h"
#include "setup/forms/setup_strings.h"
#include "tests/support/emulator_fixture.h"

namespace {

// One question as read from its op-code header. Its question ID is not a member but the key in
// Parsed::Questions.
struct Question {
  uint8_t OpCode;
  uint8_t Flags;
  // Prompt and Help are string IDs; Store is the varstore ID and Offset the byte position inside
  // that varstore.
  uint16_t Prompt, Help, Store, Offset;
  uint16_t Form;
  bool Conditional;  // inside a suppress-if or gray-out-if
};
struct Store {
  uint16_t Id, Size;
  EFI_GUID Guid;
};
// Everything the tests ask about one form set, gathered in a single walk. The vectors keep IFR
// order, which the checks on the first form, the first string and the labels depend on.
struct Parsed {
  std::vector<std::pair<uint16_t, uint16_t>> Forms;  // (form ID, title string) in order
  std::map<std::string, Store> Stores;
  std::map<uint16_t, Question> Questions;
  std::map<uint16_t, std::vector<uint16_t>> Labels;  // per form
  std::vector<uint16_t> Strings;                     // every string ID an op-code names
  std::vector<uint16_t> ConditionTests;              // question IDs tested by conditions
  int DefaultStores = 0, ClassOps = 0, SubclassOps = 0, ClassGuids = 0;
};

// Walks the op-codes once and tracks two things between them: the stack of open scopes, which
// decides Conditional, and the latest form, to which labels and questions are assigned. The
// numeric offsets count from the start of the op-code, so its two-byte header comes before offset
// 2.
Parsed Parse(const std::vector<uint8_t> &Package) {
  Parsed P;
  const UINT8 *Ifr;
  UINTN Size;
  EXPECT_TRUE(FormPackageIfr(Package.data(), Package.size(), &Ifr, &Size));
  IfrWalker W(Ifr, Size);
  IFR_OP Op;
  uint16_t Form = 0;
  // Op-codes whose scope is still open, innermost last. An END op-code closes the last one, so the
  // walk needs balanced scopes.
  std::vector<uint8_t> Scopes;
  while (W.Next(&Op)) {
    if (Op.OpCode == EFI_IFR_END_OP) {
      Scopes.pop_back();
      continue;
    }
    bool Conditional = false;
    // Looks at the whole stack, so a question deep inside a suppress-if counts even when other
    // scopes lie between. It runs before the push below, so an op-code is not counted as inside
    // itself.
    for (uint8_t S : Scopes) Conditional |= S == EFI_IFR_SUPPRESS_IF_OP || S == EFI_IFR_GRAY_OUT_IF_OP;
    if (Op.Scope) Scopes.push_back(Op.OpCode);
    switch (Op.OpCode) {
      case EFI_IFR_FORM_SET_OP:
        // The form set GUID fills bytes 2 to 17, so the title is at 18 and the help at 20. The
        // title must be pushed first: a test reads it back as Strings[0].
        P.Strings.push_back(Op.U16At(18));
        P.Strings.push_back(Op.U16At(20));
        // The low two bits of the flags byte hold the number of class GUIDs that follow it.
        P.ClassGuids = Op.Bytes[22] & 3;
        break;
      case EFI_IFR_FORM_OP:
        // Stays in force until the next form op-code, so whatever comes before the first form is
        // filed under 0.
        Form = Op.U16At(2);
        P.Forms.push_back({Form, Op.U16At(4)});
        P.Strings.push_back(Op.U16At(4));
        break;
      case EFI_IFR_VARSTORE_OP: {
        Store S{Op.U16At(18), Op.U16At(20), {}};
        // IFR is a packed byte stream, so the GUID may be unaligned and is copied out instead of
        // being read through a cast pointer.
        std::memcpy(&S.Guid, Op.Bytes + 2, 16);
        P.Stores[IfrVarstoreName(Op)] = S;
        break;
      }
      case EFI_IFR_DEFAULTSTORE_OP:
        ++P.DefaultStores;
        P.Strings.push_back(Op.U16At(2));
        break;
      case EFI_IFR_GUID_OP:
        // Vendor op-codes share this op-code and differ by the GUID at byte 2. Only for the
        // extension GUID does byte 18 hold the extended op-code and, for a label, byte 19 the
        // start of its number.
        if (IfrGuidEquals(Op.Bytes + 2, gIfrExtensionGuid)) {
          const uint8_t Ext = Op.Bytes[18];
          if (Ext == EFI_IFR_EXTEND_OP_LABEL) P.Labels[Form].push_back(Op.U16At(19));
          if (Ext == EFI_IFR_EXTEND_OP_CLASS) ++P.ClassOps;
          if (Ext == EFI_IFR_EXTEND_OP_SUBCLASS) ++P.SubclassOps;
        }
        break;
      case EFI_IFR_SUBTITLE_OP:
      case EFI_IFR_TEXT_OP:
        P.Strings.push_back(Op.U16At(2));
        P.Strings.push_back(Op.U16At(4));
        // A text op-code has a second text after prompt and help; a subtitle has none, and reading
        // offset 6 there would pick up unrelated bytes.
        if (Op.OpCode == EFI_IFR_TEXT_OP) P.Strings.push_back(Op.U16At(6));
        break;
      case EFI_IFR_ONE_OF_OPTION_OP:
        P.Strings.push_back(Op.U16At(2));
        break;
      // Both comparisons keep the tested question's ID at offset 2. Other kinds of condition fall
      // through to the default and are not collected.
      case EFI_IFR_EQ_ID_VAL_OP:
      case EFI_IFR_EQ_ID_VAL_LIST_OP:
        P.ConditionTests.push_back(Op.U16At(2));
        break;
      default:
        break;
    }
    // These op-codes all begin with the same question header: prompt at 2, help at 4, question ID
    // at 6, varstore ID at 8, offset at 10 and flags at 12. One block after the switch can
    // therefore read them all.
    if (Op.OpCode == EFI_IFR_ONE_OF_OP || Op.OpCode == EFI_IFR_CHECKBOX_OP || Op.OpCode == EFI_IFR_NUMERIC_OP ||
        Op.OpCode == EFI_IFR_ACTION_OP || Op.OpCode == EFI_IFR_REF_OP || Op.OpCode == EFI_IFR_STRING_OP ||
        Op.OpCode == EFI_IFR_DATE_OP || Op.OpCode == EFI_IFR_TIME_OP || Op.OpCode == EFI_IFR_PASSWORD_OP ||
        Op.OpCode == EFI_IFR_ORDERED_LIST_OP) {
      Question Q{Op.OpCode, Op.Bytes[12], Op.U16At(2), Op.U16At(4), Op.U16At(8), Op.U16At(10), Form, Conditional};
      P.Questions[Op.U16At(6)] = Q;
      P.Strings.push_back(Q.Prompt);
      P.Strings.push_back(Q.Help);
    }
  }
  // Had the walk stopped early, the result would be incomplete and later checks on it would
  // mislead.
  EXPECT_TRUE(W.AtEnd());
  return P;
}

class SetupForms : public EmulatorTest {
 protected:
  std::vector<uint8_t> Package(UINTN Index) {
    PoolBuffer Out;
    EXPECT_EQ(BuildFormPackage(*gSetupFormSets[Index], &Out), EFI_SUCCESS);
    // Copies the bytes out, because the pool buffer is local and ends with this function.
    return std::vector<uint8_t>(Out.Data(), Out.Data() + Out.Size());
  }
  static std::u16string En(uint16_t Id) {
    // Language 0 is English. A null text becomes a visible marker, so a failed comparison prints
    // something readable and no string is built from a null pointer.
    const CHAR16 *S = SetupStringText(0, Id);
    return S != nullptr ? std::u16string(S) : u"<missing>";
  }
};

TEST_F(SetupForms, EveryFormSetIsValidIfrWithClassAndDefaultStores) {
  // Follows the order of gSetupFormSets: 0 UEFI Drivers, 1 Advanced, 2 Security, 3 Main. The other
  // tests use these numbers as their form set index.
  const EFI_GUID *Guids[] = {&gSetupUefiDriversFormSetGuid, &gSetupAdvancedFormSetGuid, &gSetupSecurityFormSetGuid,
                             &gSetupMainFormSetGuid};
  const char16_t *Titles[] = {u"UEFI Drivers", u"Advanced", u"Security", u"Main"};
  for (UINTN I = 0; I < SETUP_FORM_SET_COUNT; ++I) {
    SCOPED_TRACE(I);
    const std::vector<uint8_t> P = Package(I);
    IFR_VALIDATION V;
    // Fatal on purpose: the raw offsets and Parse below only make sense on a package that passed
    // validation.
    ASSERT_EQ(ValidateFormPackage(P.data(), P.size(), &V), EFI_SUCCESS)
        << IfrFaultName(V.Fault) << " at " << V.FaultOffset;
    EXPECT_EQ(V.FormSets, 1u);
    // Skips the 4-byte package header and the 2-byte op-code header.
    EXPECT_TRUE(std::memcmp(P.data() + 4 + 2, Guids[I], 16) == 0);  // the form set's GUID
    EXPECT_EQ(*gSetupFormSets[I]->Guid, *Guids[I]);
    const Parsed F = Parse(P);
    EXPECT_EQ(En(F.Strings[0]), Titles[I]);
    EXPECT_EQ(F.ClassGuids, 1);  // listed by the platform's setup front page
    // Within the form set op-code the flags byte is at 22, so the first class GUID starts at 23.
    EXPECT_TRUE(std::memcmp(P.data() + 4 + 23, &gEfiHiiPlatformSetupFormsetGuid, 16) == 0);
    EXPECT_EQ(F.ClassOps, 1);
    EXPECT_EQ(F.SubclassOps, 1);
    EXPECT_EQ(F.DefaultStores, 2);
  }
}

TEST_F(SetupForms, FormsInOrderWithTheirTitles) {
  // The outer index is the form set; each inner pair is a form ID and its English title.
  const std::vector<std::vector<std::pair<uint16_t, std::u16string>>> Expected = {
      {{1, u"UEFI Drivers"}},
      {{1, u"Advanced"}, {13, u"Display Language"}, {11, u"Secure Boot Configuration"}, {2, u"Boot Options"},
       {5, u"System Options"}, {6, u"Built-In Device Options"}, {7, u"Port Options"},
       {8, u"Option ROM Launch Policy"}, {9, u"Graphics Configuration"}, {40708, u"Power Management Options"},
       {38164, u"Electronic Labels"}, {38157, u"MAC Address Pass Through"}, {32788, u"Remote Hardware Diagnostics"},
       {12, u"Scheduled Power-On"}},
      {{1, u"Password Settings"}, {2, u"Password Policies"}, {3, u"TPM Embedded Security"},
       {12, u"Hard Drive Utilities"}, {7, u"Restore Security Settings to Factory Defaults"}, {8, u"Select a Drive"},
       {9, u"Drive Password Options"}, {10, u"Select a Drive"}, {14, u"Secure Erase Options"}},
      {{1, u"Main"}, {2, u"System Information"}, {3, u"ADVANCED SYSTEM INFORMATION"}, {11, u"Save Custom Defaults"},
       {6, u"Apply Custom Defaults and Exit"}, {5, u"Apply Factory Defaults and Exit"},
       {4, u"Ignore Changes and Exit"}, {10, u"Update System BIOS"}, {32785, u"BIOS Update Preferences"},
       {32787, u"Network Configuration Settings"}, {7, u"Set Machine Unique Data"}, {8, u"System IDs"},
       {9, u"Replicated Setup"}, {12, u"Change Date And Time"}, {14, u"View BIOS Event Log"}},
  };
  for (UINTN I = 0; I < SETUP_FORM_SET_COUNT; ++I) {
    SCOPED_TRACE(I);
    const Parsed F = Parse(Package(I));
    std::vector<std::pair<uint16_t, std::u16string>> Got;
    for (auto [Id, Title] : F.Forms) Got.push_back({Id, En(Title)});
    // The first form comes first; the order of the others is a layout choice.
    ASSERT_FALSE(Got.empty());
    EXPECT_EQ(Got.front(), Expected[I].front());
    // Sets drop the order, so forms may move freely behind the first one, while a missing, extra
    // or renamed form still fails.
    std::set<std::pair<uint16_t, std::u16string>> A(Got.begin(), Got.end()), B(Expected[I].begin(), Expected[I].end());
    EXPECT_EQ(A, B);
  }
}

TEST_F(SetupForms, VarstoresWithSizesAndNamespaces) {
  struct Row {
    UINTN FormSet;
    const char *Name;
    uint16_t Size;
    const EFI_GUID *Guid;
    int Id;  // -1: any
  };
  // Varstores a form set must declare; others may exist, since only these rows are looked up. An
  // ID is pinned for just the two boot order stores, 8 and 9. ZQ_BootOptions is listed for two
  // form sets and needs the same size in both.
  const Row Rows[] = {
      {3, "ZQ_BootOptions", 6, &gVendorVariableGuid, -1},     {3, "PlatformSupport", 39, &gVendorVariableGuid, -1},
      {3, "ZqCpuFlags", 6, &gVendorVariableGuid, -1},         {3, "SetupMiscMemFlags", 5, &gVendorVariableGuid, -1},
      {3, "SecurityMemFlags", 10, &gVendorVariableGuid, -1},  {3, "SetupMemFlags", 4, &gVendorVariableGuid, -1},
      {3, "RestoreApplyDisplay", 4, &gVendorVariableGuid, -1}, {3, "MudAndSysIdsDisplay", 2, &gVendorVariableGuid, -1},
      {3, "FactoryConfig", 500, &gFactoryVariableGuid, -1},   {3, "BuildId", 112, &gFactoryVariableGuid, -1},
      {3, "ZQ_MUD", 390, &gFactoryVariableGuid, -1},          {3, "FactoryConfigFlags", 26, &gFactoryVariableGuid, -1},
      {2, "ZQ_SecurityOptions", 16, &gVendorVariableGuid, -1}, {2, "TpmOptions", 4, &gVendorVariableGuid, -1},
      {2, "ZQ_TAGS", 324, &gVendorVariableGuid, -1},          {1, "ZQ_LegacyBootOrder", 104, &gVendorVariableGuid, 8},
      {1, "ZQ_UefiBootOrder", 104, &gVendorVariableGuid, 9},  {1, "ZQ_BootOptions", 6, &gVendorVariableGuid, -1},
  };
  std::vector<Parsed> All;
  for (UINTN I = 0; I < SETUP_FORM_SET_COUNT; ++I) All.push_back(Parse(Package(I)));
  for (const Row &R : Rows) {
    SCOPED_TRACE(R.Name);
    auto It = All[R.FormSet].Stores.find(R.Name);
    // Stops the test here, because the lines below dereference the iterator.
    ASSERT_NE(It, All[R.FormSet].Stores.end());
    EXPECT_EQ(It->second.Size, R.Size);
    EXPECT_EQ(It->second.Guid, *R.Guid);
    if (R.Id >= 0) EXPECT_EQ(It->second.Id, R.Id);
  }
}

TEST_F(SetupForms, CallbackQuestionsAreInteractiveWithPromptAndHelp) {
  struct Row {
    UINTN FormSet;
    uint16_t Id;
  };
  // Pairs of form set index and question ID. Moving a question to another form set means changing
  // its row, as the lookup covers only the form set named.
  const Row Rows[] = {{3, 0x1001}, {3, 0x1002}, {3, 0x1003}, {3, 0x1004}, {3, 0x1005}, {2, 0x201C}, {2, 0x201D},
                      {3, 0x1006}, {3, 0x1007}, {3, 0x2000}, {3, 0x2005}, {2, 0x2027}, {2, 0x2028}, {2, 0x2015},
                      {2, 0x2014}, {1, 0x3001}, {0, 0xF001}, {1, 0x3002}, {3, 0x1008}, {3, 0x1009}, {3, 0x100A},
                      {3, 0x100B}, {3, 0x100C}, {3, 0x100D}, {3, 0x100E}, {3, 0x100F}, {3, 0x1010}};
  std::vector<Parsed> All;
  for (UINTN I = 0; I < SETUP_FORM_SET_COUNT; ++I) All.push_back(Parse(Package(I)));
  for (const Row &R : Rows) {
    SCOPED_TRACE(R.Id);
    auto It = All[R.FormSet].Questions.find(R.Id);
    ASSERT_NE(It, All[R.FormSet].Questions.end());
    // Without this flag the form browser does not call the driver back for the question.
    EXPECT_TRUE(It->second.Flags & EFI_IFR_FLAG_CALLBACK);
    EXPECT_FALSE(En(It->second.Prompt).empty());
    EXPECT_FALSE(En(It->second.Help).empty());
  }
  // 0xF001 is the reference question of "UEFI Drivers"; Fast Boot sits on ZQ_BootOptions byte 2.
  EXPECT_EQ(All[0].Questions[0xF001].OpCode, EFI_IFR_REF_OP);
  const Question &Fast = All[1].Questions[0x3002];
  EXPECT_EQ(Fast.Store, All[1].Stores["ZQ_BootOptions"].Id);
  EXPECT_EQ(Fast.Offset, 2);
  // Messages and dialog titles the handlers name carry their texts.
  EXPECT_EQ(En(539), u"Feature Byte");
  EXPECT_EQ(En(583), u"Asset Tracking Number");
  EXPECT_EQ(En(598), u"BIOS Administrator Password");
}

TEST_F(SetupForms, BootOptionsFormCarriesTheHostLabels) {
  const Parsed F = Parse(Package(1));
  // Form 2 is "Boot Options". If it has no labels, at() throws and the test fails.
  const std::vector<uint16_t> Labels = F.Labels.at(2);
  // Each block: its start label, then the shared end label.
  EXPECT_EQ(Labels, (std::vector<uint16_t>{4, 0xFFFF, 3, 0xFFFF}));
}

TEST_F(SetupForms, ConditionsTestHiddenDisplayControlQuestions) {
  for (UINTN I = 0; I < SETUP_FORM_SET_COUNT; ++I) {
    SCOPED_TRACE(I);
    const Parsed F = Parse(Package(I));
    for (uint16_t Tested : F.ConditionTests) {
      auto It = F.Questions.find(Tested);
      // A condition can only test a question of its own form set, so the lookup stays within F.
      ASSERT_NE(It, F.Questions.end()) << Tested;
      if (Tested >= 0x5000) {  // display-control questions: read-only, suppressed, bound to a variable
        EXPECT_TRUE(It->second.Flags & EFI_IFR_FLAG_READ_ONLY);
        EXPECT_TRUE(It->second.Conditional);
        // Varstore ID 0 means no storage, and the condition would then have no variable to follow.
        EXPECT_NE(It->second.Store, 0);
      }
    }
  }
  // Processor 2 and memory lines follow ZqCpuFlags.
  const Parsed Main = Parse(Package(3));
  // Ties the questions to byte positions in the variable, so a change to the layout of ZqCpuFlags
  // has to be matched here and in the form.
  EXPECT_EQ(Main.Questions.at(question::CPU2_PRESENT).Store, Main.Stores.at("ZqCpuFlags").Id);
  EXPECT_EQ(Main.Questions.at(question::CPU2_PRESENT).Offset, 1);
  EXPECT_EQ(Main.Questions.at(question::MEMORY_DEVICES_2).Offset, 4);
}

TEST_F(SetupForms, EveryStringTheFormsNameExistsInEnglish) {
  for (UINTN I = 0; I < SETUP_FORM_SET_COUNT; ++I) {
    const Parsed F = Parse(Package(I));
    for (uint16_t Id : F.Strings) {
      // String ID 0 means no string, so every prompt, help, title and option collected must name a
      // real one. Both range checks are fatal because Id indexes the string table next;
      // SETUP_STRING_COUNT itself is still a valid ID.
      ASSERT_GE(Id, 1) << I;
      ASSERT_LE(Id, SETUP_STRING_COUNT) << I;
      EXPECT_NE(gSetupStringLanguages[0].Strings[Id], nullptr);
    }
    for (auto &[Id, Q] : F.Questions) {
      // Only hidden questions from 0x5000 up may have an empty prompt. A conditional question
      // below that, or an unconditional one above it, still needs text.
      if (!Q.Conditional || Id < 0x5000) EXPECT_FALSE(En(Q.Prompt).empty()) << I << " question " << Id;
    }
  }
}

}  // namespace

namespace {

TEST_F(SetupForms, DefaultBlocksFollowTheFormData) {
  // Filled with 0xEE so that an expected 0 proves the builder wrote the byte, also where no
  // question covers it, as at offset 79.
  std::vector<uint8_t> Block(ADVANCED_OPTIONS_SIZE, 0xEE);
  ASSERT_EQ(BuildDefaultBlock(gAdvancedFormSet, store::ADVANCED_OPTIONS, Block.data(), Block.size()), EFI_SUCCESS);
  EXPECT_EQ(Block[0], 0);   // language: English
  EXPECT_EQ(Block[2], 1);   // legacy support off, Secure Boot on
  EXPECT_EQ(Block[6], 1);   // hyperthreading on
  EXPECT_EQ(Block[8], 0);   // VTx off
  EXPECT_EQ(Block[22], 2);  // 256 MB video memory
  EXPECT_EQ(Block[45], 30); // remote diagnostics timeout
  EXPECT_EQ(Block[66], 1);  // PCI Express power management on
  EXPECT_EQ(Block[71], 100); // battery charge limit
  EXPECT_EQ(Block[79], 0);  // no question: zero
  std::vector<uint8_t> Update(UPDATE_OPTIONS_SIZE, 0xEE);
  ASSERT_EQ(BuildDefaultBlock(gMainFormSet, store::UPDATE_OPTIONS, Update.data(), Update.size()), EFI_SUCCESS);
  // The value spans bytes 9 and 10; the odd offset is why it is read with the unaligned helper.
  EXPECT_EQ(ReadUnaligned16(&Update[9]), 100);  // a two-byte numeric default
  EXPECT_EQ(Update[3], 1);
  EXPECT_EQ(Update[15], 0);
  // A block smaller than the questions in it is refused.
  EXPECT_EQ(BuildDefaultBlock(gAdvancedFormSet, store::ADVANCED_OPTIONS, Block.data(), 64), EFI_BAD_BUFFER_SIZE);
}

}  // namespace
