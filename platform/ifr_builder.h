// Writing IFR: a builder that appends op-codes to a growing pool buffer, tracks the scopes it
// opened and hands out the bytes (or a whole form package) when every scope is closed.
//
//   IfrBuilder B;
//   B.FormSet(FormSetGuid, STR_TITLE, STR_HELP, &gEfiHiiPlatformSetupFormsetGuid);
//   B.Class(EFI_NON_DEVICE_CLASS);
//   B.Subclass(EFI_SETUP_APPLICATION_SUBCLASS);
//   B.DefaultStore(STR_STANDARD, EFI_HII_DEFAULT_CLASS_STANDARD);
//   B.Varstore(1, VendorGuid, 6, "ZQ_BootOptions");
//   B.Form(1, STR_FORM_TITLE);
//     B.SuppressIf(); B.EqIdVal(0x2001, 0); B.End();      // condition scope: expression, then body
//       B.OneOf({STR_FAST, STR_FAST_HELP, 0x3002, 1, 2, EFI_IFR_FLAG_CALLBACK}, EFI_IFR_NUMERIC_SIZE_1);
//         B.OneOfOption(STR_OFF, EFI_IFR_OPTION_DEFAULT, EFI_IFR_TYPE_NUM_SIZE_8, 0);
//         B.OneOfOption(STR_ON, 0, EFI_IFR_TYPE_NUM_SIZE_8, 1);
//       B.End();                                           // one-of
//     B.End();                                             // suppress-if
//   B.End();                                               // form
//   B.End();                                               // form set
//   PoolBuffer Package;
//   EFI_STATUS Status = B.FinishFormPackage(&Package);   // header + op-codes
//
// (The condition's expression is written right after SuppressIf(); the scope's body follows it and
// one End() closes both.) A failed step (pool exhausted, an op-code over 127 bytes, End() without
// a scope) makes the builder fail: later calls do nothing and Finish reports the first error.
// Freestanding: driver code.
#pragma once

#include "platform/memory.h"
#include "platform/uefi_ifr.h"

// The question header fields in the order they are usually written.
struct IFR_QUESTION {
  EFI_STRING_ID Prompt;
  EFI_STRING_ID Help;
  EFI_QUESTION_ID QuestionId;
  EFI_VARSTORE_ID VarStoreId;  // 0: no storage
  UINT16 VarOffset;
  UINT8 Flags;                 // EFI_IFR_FLAG_*
};

class IfrBuilder {
 public:
  IfrBuilder() = default;
  IfrBuilder(const IfrBuilder &) = delete;
  IfrBuilder &operator=(const IfrBuilder &) = delete;

  // ---- Containers (each opens a scope; close with End()) ----
  // ClassGuid may be null (no class); the form set then carries no class GUID.
  VOID FormSet(const EFI_GUID &Guid, EFI_STRING_ID Title, EFI_STRING_ID Help, const EFI_GUID *ClassGuid);
  VOID Form(EFI_FORM_ID Id, EFI_STRING_ID Title);
  VOID SuppressIf();
  VOID GrayOutIf();
  VOID DisableIf();
  VOID End();

  // ---- Form-set level ----
  VOID Varstore(EFI_VARSTORE_ID Id, const EFI_GUID &Guid, UINT16 Size, const CHAR8 *Name);
  VOID DefaultStore(EFI_STRING_ID Name, EFI_DEFAULT_ID Id);
  // Extension op-codes: label (update block boundaries), class, subclass.
  VOID Label(UINT16 Number);
  VOID Class(UINT16 Value);
  VOID Subclass(UINT16 Value);

  // ---- Statements ----
  VOID Subtitle(EFI_STRING_ID Prompt, EFI_STRING_ID Help, UINT8 Flags = 0);
  VOID Text(EFI_STRING_ID Prompt, EFI_STRING_ID Help, EFI_STRING_ID TextTwo);
  VOID ResetButton(EFI_STRING_ID Prompt, EFI_STRING_ID Help, EFI_DEFAULT_ID DefaultId);

  // ---- Questions ----
  // One-of and numeric open a scope (options, defaults); Flags carry the storage size
  // (EFI_IFR_NUMERIC_SIZE_*) and display form. Minimum, maximum and step are written in that size.
  VOID OneOf(const IFR_QUESTION &Q, UINT8 Flags);
  VOID Numeric(const IFR_QUESTION &Q, UINT8 Flags, UINT64 Minimum, UINT64 Maximum, UINT64 Step);
  VOID OneOfOption(EFI_STRING_ID Option, UINT8 Flags, UINT8 Type, UINT64 Value);
  // Check box, string, password, date and time: no scope unless OpenScope (for a default).
  VOID CheckBox(const IFR_QUESTION &Q, UINT8 Flags, bool OpenScope = false);
  VOID String(const IFR_QUESTION &Q, UINT8 MinSize, UINT8 MaxSize, UINT8 Flags);
  VOID Password(const IFR_QUESTION &Q, UINT16 MinSize, UINT16 MaxSize);
  VOID Date(const IFR_QUESTION &Q, UINT8 Flags);
  VOID Time(const IFR_QUESTION &Q, UINT8 Flags);
  // Ordered list: opens a scope for its options.
  VOID OrderedList(const IFR_QUESTION &Q, UINT8 MaxContainers, UINT8 Flags);
  // Action (callback only, no storage) and a reference to another form of this form set.
  VOID Action(const IFR_QUESTION &Q, EFI_STRING_ID QuestionConfig = 0);
  VOID Ref(const IFR_QUESTION &Q, EFI_FORM_ID FormId);
  // A default value for the enclosing question in one default store.
  VOID Default(EFI_DEFAULT_ID DefaultId, UINT8 Type, UINT64 Value);

  // ---- Expressions ----
  VOID EqIdVal(EFI_QUESTION_ID Question, UINT16 Value);
  VOID EqIdValList(EFI_QUESTION_ID Question, const UINT16 *Values, UINT16 Count);
  VOID Get(EFI_VARSTORE_ID VarStore, UINT16 Offset, UINT8 Type);
  VOID Uint8(UINT8 Value);
  VOID Equal();
  VOID And();
  VOID Or();
  VOID Not();
  VOID True();
  VOID False();

  // Any op-code from its body bytes (after the header); for op-codes without a helper.
  VOID Raw(UINT8 OpCode, bool Scope, const VOID *Body, UINTN BodySize);

  // The first error, or EFI_SUCCESS.
  EFI_STATUS Status() const { return Status_; }
  UINT32 Depth() const { return Depth_; }
  UINTN Size() const { return Size_; }
  const UINT8 *Data() const { return Data_.Data(); }

  // Hands out the op-codes (exactly Size() bytes in a pool buffer). EFI_INVALID_PARAMETER when a
  // scope is still open; the first error otherwise.
  EFI_STATUS Finish(PoolBuffer *Out);
  // The same wrapped in a form package (EFI_HII_PACKAGE_HEADER of type EFI_HII_PACKAGE_FORMS).
  EFI_STATUS FinishFormPackage(PoolBuffer *Out);

 private:
  // Appends one op-code: header (with the scope bit) then Body.
  VOID Emit(UINT8 OpCode, bool Scope, const VOID *Body, UINTN BodySize);
  VOID Question(UINT8 OpCode, bool Scope, const IFR_QUESTION &Q, const VOID *Tail, UINTN TailSize);
  VOID Extension(UINT8 ExtendOp, UINT16 Number);
  bool Reserve(UINTN More);

  PoolBuffer Data_;
  UINTN Size_ = 0;
  UINT32 Depth_ = 0;
  EFI_STATUS Status_ = EFI_SUCCESS;
};

// Assembles an HII package list: the header with Guid and total length, the given packages in
// order (each already carrying its own package header), then the end package.
EFI_STATUS BuildPackageList(const EFI_GUID &Guid, const VOID *const *Packages, const UINTN *Sizes, UINTN Count,
                            PoolBuffer *Out);
