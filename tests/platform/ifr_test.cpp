// The IFR builder and the reader/validator: byte layouts of the op-codes as the form browser
// reads them, the scope and error rules of the builder, and a table of malformed IFR that the
// validator must refuse with the right fault.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <functional>
#include <vector>

#include "platform/ifr_builder.h"
#include "platform/ifr_reader.h"
#include "tests/support/emulator_fixture.h"

namespace {

// Some tests name a local byte vector Ifr as well, which hides this class name inside them.
class Ifr : public EmulatorTest {};

constexpr EFI_GUID kFormSet = {0x11111111, 0x2222, 0x3333, {0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB}};
constexpr EFI_GUID kStore = {0xFB3B9ECE, 0x4ABA, 0x4933, {0xB4, 0x9D, 0xB4, 0xD6, 0x7D, 0x89, 0x23, 0x51}};

// Finishes the builder and copies its output. It uses EXPECT because ASSERT cannot be used in a
// function that returns a value; after a failed Finish the test goes on with whatever Out holds.
std::vector<uint8_t> Bytes(IfrBuilder &B) {
  PoolBuffer Out;
  EXPECT_EQ(B.Finish(&Out), EFI_SUCCESS);
  return std::vector<uint8_t>(Out.Data(), Out.Data() + Out.Size());
}

// A small but complete form set: class, default stores, a varstore, two forms, a hidden control
// question, conditions, questions of each kind, a label and a reference.
void SampleFormSet(IfrBuilder &B) {
  // FormSet, Form, SuppressIf, GrayOutIf, OneOf and Numeric open a scope that needs its own End.
  // CheckBox, Ref, Action, Text and Label do not. A question's braces hold prompt, help, question
  // ID, varstore ID, offset and flags.
  B.FormSet(kFormSet, 2, 3, &gEfiHiiPlatformSetupFormsetGuid);
  B.Class(EFI_NON_DEVICE_CLASS);
  B.Subclass(EFI_SETUP_APPLICATION_SUBCLASS);
  B.DefaultStore(4, EFI_HII_DEFAULT_CLASS_STANDARD);
  B.DefaultStore(5, EFI_HII_DEFAULT_CLASS_MANUFACTURING);
  // The 6 bytes are used up to the end: the 16-bit numeric at offset 4 covers bytes 4 and 5. A
  // smaller varstore or a larger offset would make the sample invalid.
  B.Varstore(1, kStore, 6, "ZQ_BootOptions");
  B.Form(1, 6);
  // The condition opens a scope, True is its expression, and what follows is governed by it. Of
  // the two Ends, the first closes the one-of and the second the condition.
  B.SuppressIf();
  B.True();
  B.OneOf({7, 8, 0x2001, 1, 0, 0}, EFI_IFR_NUMERIC_SIZE_1);
  B.OneOfOption(9, EFI_IFR_OPTION_DEFAULT, EFI_IFR_TYPE_NUM_SIZE_8, 0);
  B.End();
  B.End();
  B.GrayOutIf();
  // The expression refers to the hidden question 0x2001, which therefore has to stay in the form
  // set although the user never sees it.
  B.EqIdVal(0x2001, 1);
  B.OneOf({10, 11, 0x3002, 1, 2, EFI_IFR_FLAG_CALLBACK}, EFI_IFR_NUMERIC_SIZE_1);
  B.OneOfOption(12, EFI_IFR_OPTION_DEFAULT, EFI_IFR_TYPE_NUM_SIZE_8, 0);
  B.OneOfOption(13, 0, EFI_IFR_TYPE_NUM_SIZE_8, 1);
  B.End();
  B.End();
  B.CheckBox({14, 15, 0x3003, 1, 3, 0}, EFI_IFR_CHECKBOX_DEFAULT);
  B.Numeric({16, 17, 0x3004, 1, 4, 0}, EFI_IFR_NUMERIC_SIZE_2 | EFI_IFR_DISPLAY_UINT_DEC, 1, 99, 1);
  // The default belongs to the numeric because the numeric's scope is still open. Its type matches
  // the 16-bit size, and 5 lies within the range 1 to 99.
  B.Default(EFI_HII_DEFAULT_CLASS_STANDARD, EFI_IFR_TYPE_NUM_SIZE_16, 5);
  B.End();
  // Form 2 is only declared further down, so the sample also covers a forward reference, which the
  // validator has to accept.
  B.Ref({18, 19, 0x3005, 0, 0, 0}, 2);
  B.End();
  B.Form(2, 20);
  B.Label(4);
  B.Label(0xFFFF);
  B.Action({21, 22, 0x1001, 0, 0, EFI_IFR_FLAG_CALLBACK});
  B.End();
  B.End();
}

TEST_F(Ifr, IfrBuilder_WritesTheLayoutsTheBrowserReads) {
  IfrBuilder B;
  // The IDs have different high and low bytes, such as 0x102, so that a value written in the wrong
  // byte order shows up in the comparison.
  B.FormSet(kFormSet, 0x102, 0x103, &gEfiHiiPlatformSetupFormsetGuid);
  B.Label(0x0304);
  B.Varstore(9, kStore, 104, "ZQ_UefiBootOrder");
  B.Form(2, 0x0506);
  // The call passes no range. The expected bytes show what the builder fills in: minimum 0,
  // maximum 0xFFFF and step 0, each two bytes wide because of the size flag.
  B.OneOf({0x0A0B, 0x0C0D, 0x3107, 9, 2, EFI_IFR_FLAG_CALLBACK}, EFI_IFR_NUMERIC_SIZE_2);
  B.OneOfOption(0x0E0F, EFI_IFR_OPTION_DEFAULT, EFI_IFR_TYPE_NUM_SIZE_16, 0x1234);
  B.End();
  B.End();
  B.End();
  const std::vector<uint8_t> Ifr = Bytes(B);

  // The second byte holds the length in its low 7 bits and the scope flag in 0x80. The length is 2
  // for the header, 16 for the GUID, 2 + 2 for title and help, 1 for flags and 16 for the class
  // GUID, 39 in all.
  std::vector<uint8_t> Expected = {EFI_IFR_FORM_SET_OP, 0x80 | 39};
  // The first three GUID fields are stored little-endian and the last eight bytes in order, so
  // 0x2222 and 0x3333 come out as two bytes each ahead of the 0x44 run.
  const uint8_t Guid[] = {0x11, 0x11, 0x11, 0x11, 0x22, 0x22, 0x33, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB};
  Expected.insert(Expected.end(), Guid, Guid + 16);
  // Title 0x0102 and help 0x0103 with the low byte first, then a flags byte whose value 1 says
  // that one class GUID follows.
  Expected.insert(Expected.end(), {0x02, 0x01, 0x03, 0x01, 0x01});
  const uint8_t Class[] = {0x71, 0x99, 0x03, 0x93, 0x45, 0x85, 0x04, 0x4B, 0xB4, 0x5E, 0x32, 0xEB, 0x83, 0x26, 0x04, 0x0E};
  Expected.insert(Expected.end(), Class, Class + 16);
  // Label: GUID op-code, extension GUID, extended op-code 0, number.
  Expected.insert(Expected.end(), {EFI_IFR_GUID_OP, 21, 0x35, 0x17, 0x0B, 0x0F, 0xA0, 0x87, 0x93, 0x41, 0xB2, 0x66,
                                   0x53, 0x8C, 0x38, 0xAF, 0x48, 0xCE, 0x00, 0x04, 0x03});
  // Varstore: GUID, ID, size, ASCII name with NUL.
  Expected.insert(Expected.end(), {EFI_IFR_VARSTORE_OP, 22 + 17, 0xCE, 0x9E, 0x3B, 0xFB, 0xBA, 0x4A, 0x33, 0x49, 0xB4,
                                   0x9D, 0xB4, 0xD6, 0x7D, 0x89, 0x23, 0x51, 0x09, 0x00, 104, 0x00});
  const char Name[] = "ZQ_UefiBootOrder";
  // sizeof includes the NUL, so 17 bytes are added, matching the 22 + 17 in the op-code's length.
  Expected.insert(Expected.end(), Name, Name + sizeof(Name));
  Expected.insert(Expected.end(), {EFI_IFR_FORM_OP, 0x80 | 6, 0x02, 0x00, 0x06, 0x05});
  // One-of: question header (prompt, help, ID, varstore, offset, flags), flags, min, max, step.
  Expected.insert(Expected.end(), {EFI_IFR_ONE_OF_OP, 0x80 | 20, 0x0B, 0x0A, 0x0D, 0x0C, 0x07, 0x31, 0x09, 0x00, 0x02,
                                   0x00, EFI_IFR_FLAG_CALLBACK, EFI_IFR_NUMERIC_SIZE_2, 0, 0, 0xFF, 0xFF, 0, 0});
  // Header 2, text ID 2, flags 1, type 1 and a 16-bit value make 8 bytes. The value takes only the
  // width of its type, not that of the largest one.
  Expected.insert(Expected.end(), {EFI_IFR_ONE_OF_OPTION_OP, 8, 0x0F, 0x0E, EFI_IFR_OPTION_DEFAULT,
                                   EFI_IFR_TYPE_NUM_SIZE_16, 0x34, 0x12});
  // The three Ends close the one-of, the form and the form set, in that order.
  Expected.insert(Expected.end(), {EFI_IFR_END_OP, 2, EFI_IFR_END_OP, 2, EFI_IFR_END_OP, 2});
  EXPECT_EQ(Ifr, Expected);
}

TEST_F(Ifr, IfrBuilder_SampleIsValidAndCounted) {
  IfrBuilder B;
  SampleFormSet(B);
  const std::vector<uint8_t> Ifr = Bytes(B);
  IFR_VALIDATION V;
  ASSERT_EQ(ValidateIfr(Ifr.data(), Ifr.size(), &V), EFI_SUCCESS) << IfrFaultName(V.Fault) << " at " << V.FaultOffset;
  EXPECT_EQ(V.FormSets, 1u);
  EXPECT_EQ(V.Forms, 2u);
  // Two one-ofs, a checkbox, a numeric, the reference and the action: references and actions count
  // as questions too. Labels and options do not.
  EXPECT_EQ(V.Questions, 6u);
  EXPECT_EQ(V.Varstores, 1u);
  EXPECT_EQ(V.DefaultStores, 2u);
  EXPECT_EQ(V.Labels, 2u);
  EXPECT_EQ(V.Conditions, 2u);

  // The form package carries the same bytes behind a forms header.
  PoolBuffer Package;
  // Bytes has already finished the first builder, so the same form set is built again to get the
  // package form.
  IfrBuilder B2;
  SampleFormSet(B2);
  ASSERT_EQ(B2.FinishFormPackage(&Package), EFI_SUCCESS);
  ASSERT_EQ(Package.Size(), Ifr.size() + 4);
  EXPECT_EQ(HiiPackageType(ReadUnaligned32(Package.Data())), EFI_HII_PACKAGE_FORMS);
  // The length in the header covers the 4 header bytes as well as the IFR behind them.
  EXPECT_EQ(HiiPackageLength(ReadUnaligned32(Package.Data())), Package.Size());
  EXPECT_EQ(std::memcmp(Package.Data() + 4, Ifr.data(), Ifr.size()), 0);
  EXPECT_EQ(ValidateFormPackage(Package.Data(), Package.Size(), nullptr), EFI_SUCCESS);
  // The buffer is now one byte shorter than the length stated in the header. That is reported as a
  // package fault, not as a truncated op-code inside the IFR.
  EXPECT_EQ(ValidateFormPackage(Package.Data(), Package.Size() - 1, &V), EFI_INVALID_PARAMETER);
  EXPECT_EQ(V.Fault, IFR_FAULT_BAD_PACKAGE);
}

TEST_F(Ifr, IfrBuilder_RefusesUnbalancedScopesAndOverlongOpCodes) {
  PoolBuffer Out;
  {
    IfrBuilder B;
    B.FormSet(kFormSet, 1, 1, nullptr);
    EXPECT_EQ(B.Finish(&Out), EFI_INVALID_PARAMETER);  // scope open
  }
  {
    IfrBuilder B;
    // An End with no open scope is an error, and it sticks: the valid FormSet that follows adds no
    // bytes, and Finish still fails.
    B.End();
    EXPECT_EQ(B.Status(), EFI_INVALID_PARAMETER);
    B.FormSet(kFormSet, 1, 1, nullptr);  // ignored after the error
    EXPECT_EQ(B.Size(), 0u);
    EXPECT_EQ(B.Finish(&Out), EFI_INVALID_PARAMETER);
  }
  {
    IfrBuilder B;
    B.FormSet(kFormSet, 1, 1, nullptr);
    // The name takes 121 bytes with its NUL, so the op-code would be 143 bytes long, which does
    // not fit the 7-bit length field.
    const std::string Long(120, 'N');
    B.Varstore(1, kStore, 4, Long.c_str());  // 22 + 121 bytes: over the 127-byte op-code limit
    EXPECT_EQ(B.Status(), EFI_BAD_BUFFER_SIZE);
    B.Varstore(2, kStore, 4, "");
  }
  {
    IfrBuilder B;  // a buffer that grows many times keeps every byte
    B.FormSet(kFormSet, 1, 1, nullptr);
    B.Form(1, 1);
    for (UINT16 I = 1; I <= 400; ++I) B.Text(I, I, I);
    B.End();
    B.End();
    const std::vector<uint8_t> Ifr = Bytes(B);
    // 23 bytes for a form set without a class GUID (39 - 16), 6 for the form, 8 for each of 400
    // texts and 2 for each of the two Ends: 3233 in all.
    ASSERT_EQ(Ifr.size(), 23u + 6 + 400 * 8 + 4);
    // The last text starts after 399 others, and its prompt ID sits behind the 2-byte op-code
    // header. Finding 400 there shows that growing the buffer neither lost nor moved anything.
    EXPECT_EQ(ReadUnaligned16(&Ifr[23 + 6 + 399 * 8 + 2]), 400);
    EXPECT_EQ(ValidateIfr(Ifr.data(), Ifr.size(), nullptr), EFI_SUCCESS);
  }
}

TEST_F(Ifr, IfrBuilder_PackageListCarriesPackagesAndEnd) {
  // The first three bytes are the package's whole length, header included, with the low byte
  // first; the fourth is the type. Each length therefore has to agree with the matching entry in
  // Sizes.
  const uint8_t A[] = {8, 0, 0, EFI_HII_PACKAGE_FORMS, 1, 2, 3, 4};
  const uint8_t S[] = {5, 0, 0, EFI_HII_PACKAGE_STRINGS, 9};
  const VOID *Packages[] = {A, S};
  const UINTN Sizes[] = {sizeof(A), sizeof(S)};
  PoolBuffer List;
  ASSERT_EQ(BuildPackageList(kFormSet, Packages, Sizes, 2, &List), EFI_SUCCESS);
  // The list header is a 16-byte GUID and a 4-byte length, and the builder adds a 4-byte end
  // package of its own.
  ASSERT_EQ(List.Size(), 20u + 8 + 5 + 4);
  EXPECT_EQ(std::memcmp(List.Data(), &kFormSet, 16), 0);
  EXPECT_EQ(ReadUnaligned32(List.Data() + 16), List.Size());
  EXPECT_EQ(std::memcmp(List.Data() + 20, A, 8), 0);
  EXPECT_EQ(std::memcmp(List.Data() + 28, S, 5), 0);
  // 20 + 8 + 5 = 33: packages follow each other without padding, so the end package can start at
  // an odd offset and has to be read unaligned.
  EXPECT_EQ(ReadUnaligned32(List.Data() + 33), HiiPackageWord(4, EFI_HII_PACKAGE_END));
  // 2 bytes cannot hold even a 4-byte package header, nor do they match the 8 that the first
  // package states.
  const UINTN TooSmall[] = {2, 5};
  EXPECT_EQ(BuildPackageList(kFormSet, Packages, TooSmall, 2, &List), EFI_INVALID_PARAMETER);
}

TEST_F(Ifr, IfrWalker_StopsAtTheBoundsAndAtScopeUnderflow) {
  IfrBuilder B;
  SampleFormSet(B);
  const std::vector<uint8_t> Ifr = Bytes(B);
  // Every prefix: the walk never reports an op-code that does not fit.
  for (size_t Cut = 0; Cut <= Ifr.size(); ++Cut) {
    // Each prefix gets a vector of its own, so reading past the cut would leave the vector instead
    // of quietly finding the real next bytes.
    std::vector<uint8_t> Part(Ifr.begin(), Ifr.begin() + Cut);
    IfrWalker W(Part.data(), Part.size());
    IFR_OP Op;
    size_t Seen = 0;
    while (W.Next(&Op)) {
      ASSERT_LE(Op.Offset + Op.Length, Cut);
      Seen = Op.Offset + Op.Length;
    }
    // The walk counts as finished only if the last op-code ended exactly at the cut. A cut inside
    // an op-code also makes Next return false, but AtEnd then has to be false. For a cut of 0,
    // Seen stays 0 and AtEnd is true.
    EXPECT_EQ(W.AtEnd(), Seen == Cut);
    // A cut between two op-codes walks without a fault, yet the prefix is still invalid, because
    // the form set's scope is left open or, at 0, never begins.
    if (Cut < Ifr.size()) EXPECT_NE(ValidateIfr(Part.data(), Part.size(), nullptr), EFI_SUCCESS) << Cut;
  }
  const uint8_t Underflow[] = {EFI_IFR_END_OP, 2};
  IfrWalker W(Underflow, sizeof(Underflow));
  IFR_OP Op;
  EXPECT_FALSE(W.Next(&Op));
  EXPECT_EQ(W.Fault(), IFR_FAULT_SCOPE_UNDERFLOW);
  // With a length of 0 the walk would stay on the same op-code forever, so any length that cannot
  // cover the 2-byte header must stop it.
  const uint8_t Zero[] = {EFI_IFR_TRUE_OP, 0};
  IfrWalker W0(Zero, sizeof(Zero));
  EXPECT_FALSE(W0.Next(&Op));
  EXPECT_EQ(W0.Fault(), IFR_FAULT_BAD_LENGTH);
}

TEST_F(Ifr, IfrWalker_TypedViewsAndVarstoreNames) {
  // The op-code is consistent in itself and the walker accepts it, but a form needs 6 bytes and
  // this one ends after the form ID. The typed view is therefore null, while U16At still reads
  // what lies inside: bytes 2 and 3. At offset 3 the second byte would be outside, so it gives 0.
  const uint8_t Short[] = {EFI_IFR_FORM_OP, 4, 1, 0};
  IfrWalker W(Short, sizeof(Short));
  IFR_OP Op;
  ASSERT_TRUE(W.Next(&Op));
  EXPECT_EQ(Op.As<EFI_IFR_FORM>(), nullptr);  // too short for the layout
  EXPECT_EQ(Op.U16At(2), 1);
  EXPECT_EQ(Op.U16At(3), 0);  // past the op-code

  // 22 bytes are the fixed part of a varstore, and the name starts right behind them. With two
  // letters the op-code is 24 bytes long and has no room left for a NUL, so there is no name that
  // could be returned as a C string.
  std::vector<uint8_t> Vs(22, 0);
  Vs[0] = EFI_IFR_VARSTORE_OP;
  Vs.insert(Vs.end(), {'A', 'B'});  // no NUL inside
  Vs[1] = static_cast<uint8_t>(Vs.size());
  IfrWalker W2(Vs.data(), Vs.size());
  ASSERT_TRUE(W2.Next(&Op));
  EXPECT_EQ(IfrVarstoreName(Op), nullptr);
  // Replacing 'B' by a NUL leaves the length at 24 but ends the name inside the op-code, so "A" is
  // now returned.
  Vs.back() = 0;
  IfrWalker W3(Vs.data(), Vs.size());
  ASSERT_TRUE(W3.Next(&Op));
  ASSERT_NE(IfrVarstoreName(Op), nullptr);
  EXPECT_STREQ(IfrVarstoreName(Op), "A");
}

TEST_F(Ifr, IfrValidator_RefusesMalformedFormSets) {
  struct Case {
    const char *What;
    std::function<void(IfrBuilder &)> Build;
    IFR_FAULT Fault;
  };
  // Declares a 6-byte varstore with ID 1 and leaves the form set's scope open, so a case can go on
  // adding to it. The cases that use other varstore IDs or larger offsets rely on these two
  // values.
  auto Open = [](IfrBuilder &B) {
    B.FormSet(kFormSet, 1, 1, nullptr);
    B.Varstore(1, kStore, 6, "ZQ_BootOptions");
  };
  // Each case breaks one rule and keeps the others, so that the reported fault can have one cause
  // only. The first one does without Open because the form set itself has to be missing.
  const Case Cases[] = {
      {"form outside a form set", [](IfrBuilder &B) { B.Form(1, 1); B.End(); }, IFR_FAULT_NOT_IN_FORM_SET},
      {"question outside a form",
       [&](IfrBuilder &B) { Open(B); B.CheckBox({1, 1, 5, 1, 0, 0}, 0); B.End(); }, IFR_FAULT_MISPLACED},
      {"duplicate form",
       [&](IfrBuilder &B) { Open(B); B.Form(1, 1); B.End(); B.Form(1, 1); B.End(); B.End(); }, IFR_FAULT_DUPLICATE_ID},
      {"duplicate question",
       [&](IfrBuilder &B) {
         // Both checkboxes have question ID 5 but different offsets, 0 and 1, so the ID is the
         // only clash.
         Open(B); B.Form(1, 1); B.CheckBox({1, 1, 5, 1, 0, 0}, 0); B.CheckBox({1, 1, 5, 1, 1, 0}, 0); B.End(); B.End();
       },
       IFR_FAULT_DUPLICATE_ID},
      {"question ID 0",
       [&](IfrBuilder &B) { Open(B); B.Form(1, 1); B.CheckBox({1, 1, 0, 1, 0, 0}, 0); B.End(); B.End(); },
       IFR_FAULT_ZERO_ID},
      {"undeclared varstore",
       [&](IfrBuilder &B) { Open(B); B.Form(1, 1); B.CheckBox({1, 1, 5, 2, 0, 0}, 0); B.End(); B.End(); },
       IFR_FAULT_UNKNOWN_VARSTORE},
      {"storage past the varstore",
       [&](IfrBuilder &B) {
         // A 16-bit value at offset 5 needs bytes 5 and 6, but the varstore ends after byte 5.
         Open(B); B.Form(1, 1); B.Numeric({1, 1, 5, 1, 5, 0}, EFI_IFR_NUMERIC_SIZE_2, 0, 9, 1); B.End(); B.End(); B.End();
       },
       IFR_FAULT_OUTSIDE_VARSTORE},
      {"varstore inside a form",
       [&](IfrBuilder &B) { Open(B); B.Form(1, 1); B.Varstore(2, kStore, 1, "X"); B.End(); B.End(); },
       IFR_FAULT_MISPLACED},
      {"duplicate varstore", [&](IfrBuilder &B) { Open(B); B.Varstore(1, kStore, 1, "X"); B.End(); },
       IFR_FAULT_DUPLICATE_ID},
      {"option outside a one-of",
       [&](IfrBuilder &B) { Open(B); B.Form(1, 1); B.OneOfOption(1, 0, EFI_IFR_TYPE_NUM_SIZE_8, 0); B.End(); B.End(); },
       IFR_FAULT_MISPLACED},
      {"reference to a missing form",
       [&](IfrBuilder &B) { Open(B); B.Form(1, 1); B.Ref({1, 1, 5, 0, 0, 0}, 7); B.End(); B.End(); },
       IFR_FAULT_UNKNOWN_FORM},
      {"condition on a missing question",
       [&](IfrBuilder &B) {
         // The condition does have an expression, so the fault is the reference to question 9,
         // which is declared nowhere.
         Open(B); B.Form(1, 1); B.SuppressIf(); B.EqIdVal(9, 1); B.Text(1, 1, 1); B.End(); B.End(); B.End();
       },
       IFR_FAULT_UNKNOWN_QUESTION},
      {"condition without expression",
       [&](IfrBuilder &B) { Open(B); B.Form(1, 1); B.SuppressIf(); B.Text(1, 1, 1); B.End(); B.End(); B.End(); },
       IFR_FAULT_NO_EXPRESSION},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    IfrBuilder B;
    C.Build(B);
    // The builder checks scopes and op-code sizes but not what the IFR means, so each of these has
    // to build without an error and fail only in the validator.
    ASSERT_EQ(B.Status(), EFI_SUCCESS);
    // Close what the case left open so that only the fault under test remains.
    while (B.Depth() != 0) B.End();
    const std::vector<uint8_t> Ifr = Bytes(B);
    IFR_VALIDATION V;
    EXPECT_EQ(ValidateIfr(Ifr.data(), Ifr.size(), &V), EFI_INVALID_PARAMETER);
    EXPECT_EQ(V.Fault, C.Fault) << IfrFaultName(V.Fault);
  }

  // Raw byte faults the builder cannot produce.
  struct RawCase {
    const char *What;
    std::vector<uint8_t> Ifr;
    IFR_FAULT Fault;
  };
  std::vector<uint8_t> FormSet = {EFI_IFR_FORM_SET_OP, 0x80 | 23};
  // Zeros fill the rest of the smallest form set, 23 bytes. The last byte, the flags, is then 0,
  // which claims no class GUIDs.
  FormSet.resize(23, 0);
  // Appends the tail as it is and closes nothing, so each case has to bring the Ends it needs. The
  // copy keeps FormSet unchanged for the next case.
  auto With = [&](std::vector<uint8_t> Tail) {
    std::vector<uint8_t> R = FormSet;
    R.insert(R.end(), Tail.begin(), Tail.end());
    return R;
  };
  // In the one-of case the 17 bytes fit three 8-bit values for minimum, maximum and step, while
  // the size flag announces 16-bit ones, which would take 20 bytes. The truncated case announces 6
  // bytes, of which only 3 are present.
  const RawCase Raw[] = {
      {"unknown op-code", With({0x7E, 2, EFI_IFR_END_OP, 2}), IFR_FAULT_UNKNOWN_OPCODE},
      {"form too short", With({EFI_IFR_FORM_OP, 0x80 | 4, 1, 0, EFI_IFR_END_OP, 2, EFI_IFR_END_OP, 2}),
       IFR_FAULT_BAD_LENGTH},
      {"one-of tail of the wrong size",
       With({EFI_IFR_FORM_OP, 0x80 | 6, 1, 0, 1, 0, EFI_IFR_ONE_OF_OP, 0x80 | 17, 1, 0, 1, 0, 5, 0, 0, 0, 0, 0, 0,
             EFI_IFR_NUMERIC_SIZE_2, 0, 9, 1, EFI_IFR_END_OP, 2, EFI_IFR_END_OP, 2, EFI_IFR_END_OP, 2}),
       IFR_FAULT_BAD_LENGTH},
      {"form set unclosed", FormSet, IFR_FAULT_SCOPE_UNCLOSED},
      {"form set claims a class GUID it lacks", [&] {
         std::vector<uint8_t> R = FormSet;
         // Byte 22 holds the flags. Announcing one class GUID would require a length of 39, but
         // the op-code's length still says 23.
         R[22] = 1;
         R.insert(R.end(), {EFI_IFR_END_OP, 2});
         return R;
       }(), IFR_FAULT_BAD_LENGTH},
      {"truncated op-code", With({EFI_IFR_FORM_OP, 0x80 | 6, 1}), IFR_FAULT_TRUNCATED},
      {"empty", {}, IFR_FAULT_NOT_IN_FORM_SET},
  };
  for (const RawCase &C : Raw) {
    SCOPED_TRACE(C.What);
    IFR_VALIDATION V;
    EXPECT_EQ(ValidateIfr(C.Ifr.data(), C.Ifr.size(), &V), EFI_INVALID_PARAMETER);
    EXPECT_EQ(V.Fault, C.Fault) << IfrFaultName(V.Fault);
  }
}

// The fuzz seed is a well-formed package, so that fuzzing starts from the accepted paths.
TEST_F(Ifr, IfrValidator_AcceptsTheFuzzSeed) {
  std::ifstream In(std::string(ZQ_SOURCE_DIR) + "/fuzz/seeds/ifr/form_set", std::ios::binary);
  // The extra parentheses around the first argument keep this from being parsed as a function
  // declaration.
  const std::vector<uint8_t> Package((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
  // A seed file that cannot be opened leaves the vector empty, so a wrong path fails here instead
  // of appearing as a validator fault.
  ASSERT_FALSE(Package.empty());
  IFR_VALIDATION V;
  EXPECT_EQ(ValidateFormPackage(Package.data(), Package.size(), &V), EFI_SUCCESS)
      << IfrFaultName(V.Fault) << " at " << V.FaultOffset;
  // The counts are tied to the content of the seed and have to be updated along with it.
  EXPECT_EQ(V.Questions, 3u);
  EXPECT_EQ(V.Labels, 2u);
}

}  // namespace
