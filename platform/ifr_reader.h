// Reading IFR (form packages) within their bounds: a walker over the op-codes and a validator of
// the structure. Header-only and freestanding, so that drivers, the host emulator's form browser,
// tests and fuzz targets share one reader.
//
// Walking the op-codes of a form package found in a package list:
//
//   const UINT8 *Ifr; UINTN IfrSize;
//   if (!FormPackageIfr(Package, PackageSize, &Ifr, &IfrSize)) return EFI_INVALID_PARAMETER;
//   IfrWalker Walk(Ifr, IfrSize);
//   IFR_OP Op;
//   while (Walk.Next(&Op)) {
//     if (const EFI_IFR_VARSTORE *Vs = Op.As<EFI_IFR_VARSTORE>()) {
//       const CHAR8 *Name = IfrVarstoreName(Op);   // null unless NUL-terminated inside the op
//       ...
//     }
//   }
//   if (Walk.Fault() != IFR_FAULT_NONE) ...          // stopped at a malformed op-code
//
// Checking a whole form package before it is used (the first fault and where it is):
//
//   IFR_VALIDATION V;
//   if (ValidateFormPackage(Package, PackageSize, &V) != EFI_SUCCESS)
//     Log("IFR fault %a at offset %d", IfrFaultName(V.Fault), V.FaultOffset);
//
// The walker checks only what it needs to step safely: every op-code is at least a header long,
// ends inside the range, and END never closes more scopes than were opened. Op.As<T>() hands out a
// typed view only when the op-code has that op-code number and is at least sizeof(T) long, so a
// field read through it is always inside the op-code. The validator adds the rules a form browser
// relies on (see ValidateIfr).
#pragma once

#include "platform/uefi_hii_database.h"
#include "platform/uefi_ifr.h"

enum IFR_FAULT : UINT8 {
  IFR_FAULT_NONE = 0,
  IFR_FAULT_TRUNCATED,          // an op-code (or its header) runs past the end
  IFR_FAULT_BAD_LENGTH,         // shorter than its op-code's layout, or inconsistent with its fields
  IFR_FAULT_UNKNOWN_OPCODE,     // op-code number not defined
  IFR_FAULT_SCOPE_UNDERFLOW,    // END without an open scope
  IFR_FAULT_SCOPE_UNCLOSED,     // scopes still open at the end
  IFR_FAULT_TOO_DEEP,           // more nested scopes than IFR_MAX_DEPTH
  IFR_FAULT_NOT_IN_FORM_SET,    // an op-code outside a form set, or a form set inside another
  IFR_FAULT_MISPLACED,          // form outside the form set's top level, question outside a form,
                                // option outside a one-of/ordered list, varstore inside a form
  IFR_FAULT_MISSING_SCOPE,      // form set, form, condition or one-of/ordered list without its scope
  IFR_FAULT_DUPLICATE_ID,       // form, question, varstore or default-store ID used twice
  IFR_FAULT_ZERO_ID,            // question or varstore ID 0
  IFR_FAULT_UNKNOWN_VARSTORE,   // question names a varstore not declared before it
  IFR_FAULT_OUTSIDE_VARSTORE,   // question's storage runs past its buffer varstore's size
  IFR_FAULT_BAD_NAME,           // varstore name empty or not NUL-terminated inside the op-code
  IFR_FAULT_UNKNOWN_FORM,       // reference to a form the form set does not have
  IFR_FAULT_UNKNOWN_QUESTION,   // condition tests a question the form set does not have
  IFR_FAULT_NO_EXPRESSION,      // condition scope does not start with an expression
  IFR_FAULT_TOO_MANY,           // more forms, questions or varstores than the validator tracks
  IFR_FAULT_BAD_PACKAGE,        // package header: wrong type or length
};

inline const CHAR8 *IfrFaultName(IFR_FAULT F) {
  switch (F) {
    case IFR_FAULT_NONE: return "none";
    case IFR_FAULT_TRUNCATED: return "truncated op-code";
    case IFR_FAULT_BAD_LENGTH: return "bad op-code length";
    case IFR_FAULT_UNKNOWN_OPCODE: return "unknown op-code";
    case IFR_FAULT_SCOPE_UNDERFLOW: return "END without scope";
    case IFR_FAULT_SCOPE_UNCLOSED: return "scope not closed";
    case IFR_FAULT_TOO_DEEP: return "scopes nested too deep";
    case IFR_FAULT_NOT_IN_FORM_SET: return "op-code outside a form set";
    case IFR_FAULT_MISPLACED: return "op-code in the wrong scope";
    case IFR_FAULT_MISSING_SCOPE: return "op-code without its scope";
    case IFR_FAULT_DUPLICATE_ID: return "duplicate ID";
    case IFR_FAULT_ZERO_ID: return "ID 0";
    case IFR_FAULT_UNKNOWN_VARSTORE: return "undeclared varstore";
    case IFR_FAULT_OUTSIDE_VARSTORE: return "storage outside its varstore";
    case IFR_FAULT_BAD_NAME: return "bad varstore name";
    case IFR_FAULT_UNKNOWN_FORM: return "reference to a missing form";
    case IFR_FAULT_UNKNOWN_QUESTION: return "condition on a missing question";
    case IFR_FAULT_NO_EXPRESSION: return "condition without expression";
    case IFR_FAULT_TOO_MANY: return "too many IDs";
    case IFR_FAULT_BAD_PACKAGE: return "bad form package header";
  }
  return "?";
}

inline constexpr UINT32 IFR_MAX_DEPTH = 32;

// Which op-codes have the layout T (the typed views of IFR_OP::As).
template <typename T> constexpr bool IfrLayoutOf(UINT8) { return false; }
template <> constexpr bool IfrLayoutOf<EFI_IFR_FORM_SET>(UINT8 Op) { return Op == EFI_IFR_FORM_SET_OP; }
template <> constexpr bool IfrLayoutOf<EFI_IFR_FORM>(UINT8 Op) { return Op == EFI_IFR_FORM_OP; }
template <> constexpr bool IfrLayoutOf<EFI_IFR_SUBTITLE>(UINT8 Op) { return Op == EFI_IFR_SUBTITLE_OP; }
template <> constexpr bool IfrLayoutOf<EFI_IFR_TEXT>(UINT8 Op) { return Op == EFI_IFR_TEXT_OP; }
template <> constexpr bool IfrLayoutOf<EFI_IFR_ONE_OF>(UINT8 Op) {
  return Op == EFI_IFR_ONE_OF_OP || Op == EFI_IFR_NUMERIC_OP;
}
template <> constexpr bool IfrLayoutOf<EFI_IFR_CHECKBOX>(UINT8 Op) { return Op == EFI_IFR_CHECKBOX_OP; }
template <> constexpr bool IfrLayoutOf<EFI_IFR_PASSWORD>(UINT8 Op) { return Op == EFI_IFR_PASSWORD_OP; }
template <> constexpr bool IfrLayoutOf<EFI_IFR_STRING>(UINT8 Op) { return Op == EFI_IFR_STRING_OP; }
template <> constexpr bool IfrLayoutOf<EFI_IFR_ORDERED_LIST>(UINT8 Op) { return Op == EFI_IFR_ORDERED_LIST_OP; }
template <> constexpr bool IfrLayoutOf<EFI_IFR_DATE>(UINT8 Op) { return Op == EFI_IFR_DATE_OP || Op == EFI_IFR_TIME_OP; }
template <> constexpr bool IfrLayoutOf<EFI_IFR_ACTION>(UINT8 Op) { return Op == EFI_IFR_ACTION_OP; }
template <> constexpr bool IfrLayoutOf<EFI_IFR_REF>(UINT8 Op) { return Op == EFI_IFR_REF_OP; }
template <> constexpr bool IfrLayoutOf<EFI_IFR_RESET_BUTTON>(UINT8 Op) { return Op == EFI_IFR_RESET_BUTTON_OP; }
template <> constexpr bool IfrLayoutOf<EFI_IFR_ONE_OF_OPTION>(UINT8 Op) { return Op == EFI_IFR_ONE_OF_OPTION_OP; }
template <> constexpr bool IfrLayoutOf<EFI_IFR_VARSTORE>(UINT8 Op) { return Op == EFI_IFR_VARSTORE_OP; }
template <> constexpr bool IfrLayoutOf<EFI_IFR_VARSTORE_EFI>(UINT8 Op) { return Op == EFI_IFR_VARSTORE_EFI_OP; }
template <> constexpr bool IfrLayoutOf<EFI_IFR_VARSTORE_NAME_VALUE>(UINT8 Op) {
  return Op == EFI_IFR_VARSTORE_NAME_VALUE_OP;
}
template <> constexpr bool IfrLayoutOf<EFI_IFR_DEFAULTSTORE>(UINT8 Op) { return Op == EFI_IFR_DEFAULTSTORE_OP; }
template <> constexpr bool IfrLayoutOf<EFI_IFR_DEFAULT>(UINT8 Op) { return Op == EFI_IFR_DEFAULT_OP; }
template <> constexpr bool IfrLayoutOf<EFI_IFR_GUID>(UINT8 Op) { return Op == EFI_IFR_GUID_OP; }
template <> constexpr bool IfrLayoutOf<EFI_IFR_GUID_LABEL>(UINT8 Op) { return Op == EFI_IFR_GUID_OP; }
template <> constexpr bool IfrLayoutOf<EFI_IFR_GUID_CLASS>(UINT8 Op) { return Op == EFI_IFR_GUID_OP; }
template <> constexpr bool IfrLayoutOf<EFI_IFR_GUID_SUBCLASS>(UINT8 Op) { return Op == EFI_IFR_GUID_OP; }
template <> constexpr bool IfrLayoutOf<EFI_IFR_QUESTION_REF1>(UINT8 Op) { return Op == EFI_IFR_QUESTION_REF1_OP; }
template <> constexpr bool IfrLayoutOf<EFI_IFR_EQ_ID_VAL>(UINT8 Op) { return Op == EFI_IFR_EQ_ID_VAL_OP; }
template <> constexpr bool IfrLayoutOf<EFI_IFR_EQ_ID_ID>(UINT8 Op) { return Op == EFI_IFR_EQ_ID_ID_OP; }
template <> constexpr bool IfrLayoutOf<EFI_IFR_EQ_ID_VAL_LIST>(UINT8 Op) { return Op == EFI_IFR_EQ_ID_VAL_LIST_OP; }
template <> constexpr bool IfrLayoutOf<EFI_IFR_GET>(UINT8 Op) { return Op == EFI_IFR_GET_OP || Op == EFI_IFR_SET_OP; }

// One op-code as the walker found it. Bytes points at its header; Length covers the whole op-code.
struct IFR_OP {
  const UINT8 *Bytes = nullptr;
  UINTN Offset = 0;   // from the start of the walked range
  UINT8 OpCode = 0;
  UINT8 Length = 0;
  bool Scope = false;
  UINT32 Depth = 0;   // scopes open around this op-code (END: the depth it closes back to)

  // A typed view, or null unless this is an op-code with T's layout and at least sizeof(T) long.
  // T is one of the layouts of uefi_ifr.h that IfrLayoutOf knows.
  template <typename T>
  const T *As() const {
    return IfrLayoutOf<T>(OpCode) && Length >= sizeof(T) ? reinterpret_cast<const T *>(Bytes) : nullptr;
  }
  UINT16 U16At(UINTN At) const { return At + 2 <= Length ? static_cast<UINT16>(Bytes[At] | (Bytes[At + 1] << 8)) : 0; }
};

class IfrWalker {
 public:
  IfrWalker(const VOID *Data, UINTN Size) : Data_(static_cast<const UINT8 *>(Data)), Size_(Data ? Size : 0) {}

  // The next op-code; false at the end or at the first malformed op-code (Fault() tells which).
  bool Next(IFR_OP *Op) {
    if (Fault_ != IFR_FAULT_NONE || At_ >= Size_) return false;
    if (Size_ - At_ < sizeof(EFI_IFR_OP_HEADER)) return Stop(IFR_FAULT_TRUNCATED);
    const UINT8 Length = Data_[At_ + 1] & IFR_LENGTH_MASK;
    if (Length < sizeof(EFI_IFR_OP_HEADER)) return Stop(IFR_FAULT_BAD_LENGTH);
    if (Length > Size_ - At_) return Stop(IFR_FAULT_TRUNCATED);
    Op->Bytes = Data_ + At_;
    Op->Offset = At_;
    Op->OpCode = Data_[At_];
    Op->Length = Length;
    Op->Scope = (Data_[At_ + 1] & IFR_SCOPE_BIT) != 0;
    if (Op->OpCode == EFI_IFR_END_OP) {
      if (Depth_ == 0) return Stop(IFR_FAULT_SCOPE_UNDERFLOW);
      --Depth_;
    }
    Op->Depth = Depth_;
    if (Op->Scope) {
      if (Depth_ >= IFR_MAX_DEPTH) return Stop(IFR_FAULT_TOO_DEEP);
      ++Depth_;
    }
    At_ += Length;
    return true;
  }

  IFR_FAULT Fault() const { return Fault_; }
  UINTN Offset() const { return At_; }   // where the walk stands (the faulty op-code after a fault)
  UINT32 Depth() const { return Depth_; }
  bool AtEnd() const { return Fault_ == IFR_FAULT_NONE && At_ >= Size_; }

 private:
  bool Stop(IFR_FAULT F) {
    Fault_ = F;
    return false;
  }

  const UINT8 *Data_;
  UINTN Size_;
  UINTN At_ = 0;
  UINT32 Depth_ = 0;
  IFR_FAULT Fault_ = IFR_FAULT_NONE;
};

// Compares 16 unaligned GUID bytes inside an op-code with a GUID (byte for byte, as stored).
inline bool IfrGuidEquals(const UINT8 *At, const EFI_GUID &Guid) {
  const UINT8 *G = reinterpret_cast<const UINT8 *>(&Guid);
  for (UINTN I = 0; I < sizeof(EFI_GUID); ++I)
    if (At[I] != G[I]) return false;
  return true;
}

// The NUL-terminated ASCII name of a buffer varstore op-code, or null when it is missing, empty or
// not terminated inside the op-code.
inline const CHAR8 *IfrVarstoreName(const IFR_OP &Op) {
  UINTN Start;
  if (Op.OpCode == EFI_IFR_VARSTORE_OP) Start = sizeof(EFI_IFR_VARSTORE);
  else if (Op.OpCode == EFI_IFR_VARSTORE_EFI_OP) Start = sizeof(EFI_IFR_VARSTORE_EFI);
  else return nullptr;
  if (Op.Length <= Start + 1 || Op.Bytes[Start] == 0) return nullptr;
  for (UINTN I = Start; I < Op.Length; ++I)
    if (Op.Bytes[I] == 0) return reinterpret_cast<const CHAR8 *>(Op.Bytes + Start);
  return nullptr;
}

// Finds the IFR of a form package: checks the package header (type EFI_HII_PACKAGE_FORMS, length
// at least the header and at most Size) and hands out the op-codes after it.
inline bool FormPackageIfr(const VOID *Package, UINTN Size, const UINT8 **Ifr, UINTN *IfrSize) {
  if (Package == nullptr || Size < sizeof(EFI_HII_PACKAGE_HEADER)) return false;
  const UINT8 *P = static_cast<const UINT8 *>(Package);
  const UINT32 Word = static_cast<UINT32>(P[0]) | (static_cast<UINT32>(P[1]) << 8) |
                      (static_cast<UINT32>(P[2]) << 16) | (static_cast<UINT32>(P[3]) << 24);
  const UINT32 Length = HiiPackageLength(Word);
  if (HiiPackageType(Word) != EFI_HII_PACKAGE_FORMS || Length < sizeof(EFI_HII_PACKAGE_HEADER) || Length > Size)
    return false;
  *Ifr = P + sizeof(EFI_HII_PACKAGE_HEADER);
  *IfrSize = Length - sizeof(EFI_HII_PACKAGE_HEADER);
  return true;
}

// Limits of the validator's bookkeeping (per form set). Our form sets stay far below them.
inline constexpr UINTN IFR_MAX_FORMS = 64;
inline constexpr UINTN IFR_MAX_QUESTIONS = 768;
inline constexpr UINTN IFR_MAX_VARSTORES = 48;
inline constexpr UINTN IFR_MAX_REFERENCES = 256;

struct IFR_VALIDATION {
  IFR_FAULT Fault = IFR_FAULT_NONE;
  UINTN FaultOffset = 0;  // offset of the op-code at fault, from the start of the IFR
  UINTN FormSets = 0;
  UINTN Forms = 0;
  UINTN Questions = 0;
  UINTN Varstores = 0;
  UINTN DefaultStores = 0;
  UINTN Labels = 0;
  UINTN Conditions = 0;
  UINTN OpCodes = 0;
};

namespace ifr_detail {

// Smallest length of each op-code's layout (0: not defined). Op-codes with a variable tail are
// checked further in LengthFits.
inline UINT8 MinimumLength(UINT8 OpCode) {
  switch (OpCode) {
    case EFI_IFR_FORM_OP: return sizeof(EFI_IFR_FORM);
    case EFI_IFR_SUBTITLE_OP: return sizeof(EFI_IFR_SUBTITLE);
    case EFI_IFR_TEXT_OP: return sizeof(EFI_IFR_TEXT);
    case EFI_IFR_IMAGE_OP: return 4;
    case EFI_IFR_ONE_OF_OP:
    case EFI_IFR_NUMERIC_OP: return sizeof(EFI_IFR_ONE_OF) + 3;
    case EFI_IFR_CHECKBOX_OP: return sizeof(EFI_IFR_CHECKBOX);
    case EFI_IFR_PASSWORD_OP: return sizeof(EFI_IFR_PASSWORD);
    case EFI_IFR_ONE_OF_OPTION_OP: return sizeof(EFI_IFR_ONE_OF_OPTION);
    case EFI_IFR_ACTION_OP: return EFI_IFR_ACTION_SHORT_LENGTH;
    case EFI_IFR_RESET_BUTTON_OP: return sizeof(EFI_IFR_RESET_BUTTON);
    case EFI_IFR_FORM_SET_OP: return sizeof(EFI_IFR_FORM_SET);
    case EFI_IFR_REF_OP: return sizeof(EFI_IFR_REF);
    case EFI_IFR_NO_SUBMIT_IF_OP:
    case EFI_IFR_INCONSISTENT_IF_OP:
    case EFI_IFR_WARNING_IF_OP: return 4;
    case EFI_IFR_EQ_ID_VAL_OP: return sizeof(EFI_IFR_EQ_ID_VAL);
    case EFI_IFR_EQ_ID_ID_OP: return sizeof(EFI_IFR_EQ_ID_ID);
    case EFI_IFR_EQ_ID_VAL_LIST_OP: return sizeof(EFI_IFR_EQ_ID_VAL_LIST);
    case EFI_IFR_RULE_OP: return 3;
    case EFI_IFR_DATE_OP:
    case EFI_IFR_TIME_OP: return sizeof(EFI_IFR_DATE);
    case EFI_IFR_STRING_OP: return sizeof(EFI_IFR_STRING);
    case EFI_IFR_REFRESH_OP: return 3;
    case EFI_IFR_ANIMATION_OP: return 4;
    case EFI_IFR_ORDERED_LIST_OP: return sizeof(EFI_IFR_ORDERED_LIST);
    case EFI_IFR_VARSTORE_OP: return sizeof(EFI_IFR_VARSTORE) + 1;
    case EFI_IFR_VARSTORE_NAME_VALUE_OP: return sizeof(EFI_IFR_VARSTORE_NAME_VALUE);
    case EFI_IFR_VARSTORE_EFI_OP: return sizeof(EFI_IFR_VARSTORE_EFI);
    case EFI_IFR_VARSTORE_DEVICE_OP: return 4;
    case EFI_IFR_GET_OP:
    case EFI_IFR_SET_OP: return sizeof(EFI_IFR_GET);
    case EFI_IFR_RULE_REF_OP: return 3;
    case EFI_IFR_QUESTION_REF1_OP: return 4;
    case EFI_IFR_UINT8_OP: return 3;
    case EFI_IFR_UINT16_OP: return 4;
    case EFI_IFR_UINT32_OP: return 6;
    case EFI_IFR_UINT64_OP: return 10;
    case EFI_IFR_TO_STRING_OP: return 3;
    case EFI_IFR_FIND_OP: return 3;
    case EFI_IFR_STRING_REF1_OP: return 4;
    case EFI_IFR_QUESTION_REF3_OP: return 2;
    case EFI_IFR_SPAN_OP: return 3;
    case EFI_IFR_DEFAULT_OP: return sizeof(EFI_IFR_DEFAULT);
    case EFI_IFR_DEFAULTSTORE_OP: return sizeof(EFI_IFR_DEFAULTSTORE);
    case EFI_IFR_FORM_MAP_OP: return 4;
    case EFI_IFR_GUID_OP: return sizeof(EFI_IFR_GUID);
    case EFI_IFR_SECURITY_OP: return 18;
    case EFI_IFR_REFRESH_ID_OP: return 18;
    case EFI_IFR_MATCH2_OP: return 18;
    default:
      return OpCode >= EFI_IFR_FORM_OP && OpCode <= EFI_IFR_LAST_OP ? 2 : 0;
  }
}

inline bool IsQuestion(UINT8 OpCode) {
  switch (OpCode) {
    case EFI_IFR_ONE_OF_OP:
    case EFI_IFR_CHECKBOX_OP:
    case EFI_IFR_NUMERIC_OP:
    case EFI_IFR_PASSWORD_OP:
    case EFI_IFR_ACTION_OP:
    case EFI_IFR_REF_OP:
    case EFI_IFR_DATE_OP:
    case EFI_IFR_TIME_OP:
    case EFI_IFR_STRING_OP:
    case EFI_IFR_ORDERED_LIST_OP:
      return true;
    default:
      return false;
  }
}

inline bool IsCondition(UINT8 OpCode) {
  return OpCode == EFI_IFR_SUPPRESS_IF_OP || OpCode == EFI_IFR_GRAY_OUT_IF_OP || OpCode == EFI_IFR_DISABLE_IF_OP ||
         OpCode == EFI_IFR_NO_SUBMIT_IF_OP || OpCode == EFI_IFR_INCONSISTENT_IF_OP || OpCode == EFI_IFR_WARNING_IF_OP;
}

// Op-codes that start (or are) an expression.
inline bool IsExpression(UINT8 OpCode) {
  return (OpCode >= EFI_IFR_EQ_ID_VAL_OP && OpCode <= EFI_IFR_NOT_OP) ||
         (OpCode >= EFI_IFR_TO_LOWER_OP && OpCode <= EFI_IFR_MAP_OP) || OpCode == EFI_IFR_MATCH_OP ||
         (OpCode >= EFI_IFR_GET_OP && OpCode <= EFI_IFR_CONDITIONAL_OP && OpCode != EFI_IFR_SET_OP) ||
         (OpCode >= EFI_IFR_QUESTION_REF3_OP && OpCode <= EFI_IFR_VALUE_OP) || OpCode == EFI_IFR_CATENATE_OP ||
         OpCode == EFI_IFR_SECURITY_OP || OpCode == EFI_IFR_MATCH2_OP || OpCode == EFI_IFR_SET_OP;
}

// Length rules beyond the minimum, for op-codes whose tail depends on their fields.
inline bool LengthFits(const IFR_OP &Op) {
  switch (Op.OpCode) {
    case EFI_IFR_FORM_SET_OP: {
      const UINTN Classes = Op.Bytes[offsetof(EFI_IFR_FORM_SET, Flags)] & EFI_IFR_FORM_SET_CLASS_COUNT_MASK;
      return Op.Length >= sizeof(EFI_IFR_FORM_SET) + Classes * sizeof(EFI_GUID);
    }
    case EFI_IFR_ONE_OF_OP:
    case EFI_IFR_NUMERIC_OP:
      return Op.Length == sizeof(EFI_IFR_ONE_OF) +
                              3 * IfrNumericSize(Op.Bytes[offsetof(EFI_IFR_ONE_OF, Flags)]);
    case EFI_IFR_ONE_OF_OPTION_OP: {
      const UINT8 Type = Op.Bytes[offsetof(EFI_IFR_ONE_OF_OPTION, Type)];
      if (Type == EFI_IFR_TYPE_BUFFER || Type == EFI_IFR_TYPE_REF || Type == EFI_IFR_TYPE_OTHER ||
          Type == EFI_IFR_TYPE_UNDEFINED)
        return true;
      return Op.Length >= sizeof(EFI_IFR_ONE_OF_OPTION) + IfrValueSize(Type);
    }
    case EFI_IFR_DEFAULT_OP: {
      const UINT8 Type = Op.Bytes[offsetof(EFI_IFR_DEFAULT, Type)];
      if (Type == EFI_IFR_TYPE_BUFFER || Type == EFI_IFR_TYPE_OTHER || Type == EFI_IFR_TYPE_UNDEFINED) return true;
      return Op.Length >= sizeof(EFI_IFR_DEFAULT) + IfrValueSize(Type);
    }
    case EFI_IFR_ACTION_OP:
      return Op.Length == EFI_IFR_ACTION_SHORT_LENGTH || Op.Length == sizeof(EFI_IFR_ACTION);
    case EFI_IFR_REF_OP:
      return Op.Length == 15 || Op.Length == 17 || Op.Length == 33 || Op.Length == 35;
    case EFI_IFR_EQ_ID_VAL_LIST_OP:
      return Op.Length >= sizeof(EFI_IFR_EQ_ID_VAL_LIST) +
                              2u * Op.U16At(offsetof(EFI_IFR_EQ_ID_VAL_LIST, ListLength));
    default:
      return true;
  }
}

// Bytes of buffer storage a question uses at its VarStoreInfo offset (0: not known from the
// question alone).
inline UINTN StorageWidth(const IFR_OP &Op) {
  switch (Op.OpCode) {
    case EFI_IFR_ONE_OF_OP:
    case EFI_IFR_NUMERIC_OP: return IfrNumericSize(Op.Bytes[offsetof(EFI_IFR_ONE_OF, Flags)]);
    case EFI_IFR_CHECKBOX_OP: return 1;
    case EFI_IFR_STRING_OP: return 2u * Op.Bytes[offsetof(EFI_IFR_STRING, MaxSize)];
    case EFI_IFR_PASSWORD_OP: return 2u * Op.U16At(offsetof(EFI_IFR_PASSWORD, MaxSize));
    case EFI_IFR_ORDERED_LIST_OP: return Op.Bytes[offsetof(EFI_IFR_ORDERED_LIST, MaxContainers)];
    case EFI_IFR_DATE_OP:
    case EFI_IFR_TIME_OP: return 4;
    default: return 0;
  }
}

struct IdSet {
  UINT16 *Ids;
  UINTN Capacity;
  UINTN Count = 0;
  bool Contains(UINT16 Id) const {
    for (UINTN I = 0; I < Count; ++I)
      if (Ids[I] == Id) return true;
    return false;
  }
  bool Add(UINT16 Id) {
    if (Count >= Capacity) return false;
    Ids[Count++] = Id;
    return true;
  }
};

}  // namespace ifr_detail

// Checks the structure of an IFR op-code sequence (the contents of a form package):
//  - every op-code is well formed for its layout (walker rules, minimum and field-dependent
//    lengths, a defined op-code number);
//  - the top level holds only form sets, each opening a scope; forms sit directly in a form set and
//    open a scope; questions and statements sit inside a form; one-of options directly inside a
//    one-of or ordered list; varstores and default stores at the form set's top level;
//  - form, question, varstore and default-store IDs are unique in their form set, question and
//    varstore IDs are not 0, a question names 0 or a varstore declared before it, and its storage
//    lies inside a buffer varstore's size;
//  - conditions open a scope that begins with an expression; references name forms of the form
//    set and EQ_ID_VAL tests questions of the form set (checked at the form set's end).
// EFI_SUCCESS, or EFI_INVALID_PARAMETER with Out->Fault and Out->FaultOffset set.
inline EFI_STATUS ValidateIfr(const VOID *Ifr, UINTN Size, IFR_VALIDATION *Out) {
  using namespace ifr_detail;
  IFR_VALIDATION Local;
  IFR_VALIDATION &V = Out != nullptr ? *Out : Local;
  V = IFR_VALIDATION{};
  if (Ifr == nullptr && Size != 0) {
    V.Fault = IFR_FAULT_TRUNCATED;
    return EFI_INVALID_PARAMETER;
  }

  UINT16 FormIds[IFR_MAX_FORMS], QuestionIds[IFR_MAX_QUESTIONS], VarstoreIds[IFR_MAX_VARSTORES];
  UINT16 VarstoreSizes[IFR_MAX_VARSTORES], DefaultIds[16], RefForms[IFR_MAX_REFERENCES],
      TestedQuestions[IFR_MAX_REFERENCES];
  UINTN RefOffsets[IFR_MAX_REFERENCES], TestOffsets[IFR_MAX_REFERENCES];
  IdSet Forms{FormIds, IFR_MAX_FORMS}, Questions{QuestionIds, IFR_MAX_QUESTIONS},
      Varstores{VarstoreIds, IFR_MAX_VARSTORES}, Defaults{DefaultIds, 16}, Refs{RefForms, IFR_MAX_REFERENCES},
      Tests{TestedQuestions, IFR_MAX_REFERENCES};

  // What each open scope was opened by, to know where an op-code stands.
  UINT8 ScopeOp[IFR_MAX_DEPTH + 1];
  bool ExpectExpression = false;
  UINTN ExpressionScopeFrom = 0;

  auto Fail = [&](IFR_FAULT F, UINTN At) {
    V.Fault = F;
    V.FaultOffset = At;
    return EFI_INVALID_PARAMETER;
  };
  // Closes a form set: the references and tests collected in it must resolve.
  auto CloseFormSet = [&]() -> bool {
    for (UINTN I = 0; I < Refs.Count; ++I)
      if (!Forms.Contains(RefForms[I])) {
        Fail(IFR_FAULT_UNKNOWN_FORM, RefOffsets[I]);
        return false;
      }
    for (UINTN I = 0; I < Tests.Count; ++I)
      if (!Questions.Contains(TestedQuestions[I])) {
        Fail(IFR_FAULT_UNKNOWN_QUESTION, TestOffsets[I]);
        return false;
      }
    Forms.Count = Questions.Count = Varstores.Count = Defaults.Count = Refs.Count = Tests.Count = 0;
    return true;
  };

  IfrWalker Walk(Ifr, Size);
  IFR_OP Op;
  while (Walk.Next(&Op)) {
    ++V.OpCodes;
    const UINT8 Min = MinimumLength(Op.OpCode);
    if (Min == 0) return Fail(IFR_FAULT_UNKNOWN_OPCODE, Op.Offset);
    if (Op.Length < Min || !LengthFits(Op)) return Fail(IFR_FAULT_BAD_LENGTH, Op.Offset);

    if (Op.OpCode == EFI_IFR_END_OP) {
      ScopeOp[Op.Depth] = 0;
      if (ExpectExpression) return Fail(IFR_FAULT_NO_EXPRESSION, Op.Offset);
      if (Op.Depth == 0 && !CloseFormSet()) return EFI_INVALID_PARAMETER;
      continue;
    }
    if (ExpectExpression) {
      if (Op.Depth != ExpressionScopeFrom || !IsExpression(Op.OpCode))
        return Fail(IFR_FAULT_NO_EXPRESSION, Op.Offset);
      ExpectExpression = false;
    }

    const UINT8 Parent = Op.Depth > 0 ? ScopeOp[Op.Depth - 1] : 0;
    // The innermost form set / form around this op-code.
    bool InForm = false;
    for (UINT32 D = 0; D < Op.Depth; ++D)
      if (ScopeOp[D] == EFI_IFR_FORM_OP || ScopeOp[D] == EFI_IFR_FORM_MAP_OP) InForm = true;

    if (Op.Depth == 0 && Op.OpCode != EFI_IFR_FORM_SET_OP) return Fail(IFR_FAULT_NOT_IN_FORM_SET, Op.Offset);

    switch (Op.OpCode) {
      case EFI_IFR_FORM_SET_OP:
        if (Op.Depth != 0) return Fail(IFR_FAULT_NOT_IN_FORM_SET, Op.Offset);
        if (!Op.Scope) return Fail(IFR_FAULT_MISSING_SCOPE, Op.Offset);
        ++V.FormSets;
        break;
      case EFI_IFR_FORM_OP:
      case EFI_IFR_FORM_MAP_OP: {
        if (Op.Depth != 1) return Fail(IFR_FAULT_MISPLACED, Op.Offset);
        if (!Op.Scope) return Fail(IFR_FAULT_MISSING_SCOPE, Op.Offset);
        const UINT16 Id = Op.U16At(offsetof(EFI_IFR_FORM, FormId));
        if (Forms.Contains(Id)) return Fail(IFR_FAULT_DUPLICATE_ID, Op.Offset);
        if (!Forms.Add(Id)) return Fail(IFR_FAULT_TOO_MANY, Op.Offset);
        ++V.Forms;
        break;
      }
      case EFI_IFR_VARSTORE_OP:
      case EFI_IFR_VARSTORE_EFI_OP:
      case EFI_IFR_VARSTORE_NAME_VALUE_OP: {
        if (Op.Depth != 1) return Fail(IFR_FAULT_MISPLACED, Op.Offset);
        UINT16 Id, VsSize;
        if (Op.OpCode == EFI_IFR_VARSTORE_OP) {
          Id = Op.U16At(offsetof(EFI_IFR_VARSTORE, VarStoreId));
          VsSize = Op.U16At(offsetof(EFI_IFR_VARSTORE, Size));
        } else if (Op.OpCode == EFI_IFR_VARSTORE_EFI_OP) {
          Id = Op.U16At(offsetof(EFI_IFR_VARSTORE_EFI, VarStoreId));
          VsSize = Op.U16At(offsetof(EFI_IFR_VARSTORE_EFI, Size));
        } else {
          Id = Op.U16At(offsetof(EFI_IFR_VARSTORE_NAME_VALUE, VarStoreId));
          VsSize = 0xFFFF;  // name/value stores have no buffer size
        }
        if (Op.OpCode != EFI_IFR_VARSTORE_NAME_VALUE_OP && IfrVarstoreName(Op) == nullptr)
          return Fail(IFR_FAULT_BAD_NAME, Op.Offset);
        if (Id == 0) return Fail(IFR_FAULT_ZERO_ID, Op.Offset);
        if (Varstores.Contains(Id)) return Fail(IFR_FAULT_DUPLICATE_ID, Op.Offset);
        if (!Varstores.Add(Id)) return Fail(IFR_FAULT_TOO_MANY, Op.Offset);
        VarstoreSizes[Varstores.Count - 1] = VsSize;
        ++V.Varstores;
        break;
      }
      case EFI_IFR_DEFAULTSTORE_OP: {
        if (Op.Depth != 1) return Fail(IFR_FAULT_MISPLACED, Op.Offset);
        const UINT16 Id = Op.U16At(offsetof(EFI_IFR_DEFAULTSTORE, DefaultId));
        if (Defaults.Contains(Id)) return Fail(IFR_FAULT_DUPLICATE_ID, Op.Offset);
        if (!Defaults.Add(Id)) return Fail(IFR_FAULT_TOO_MANY, Op.Offset);
        ++V.DefaultStores;
        break;
      }
      case EFI_IFR_ONE_OF_OPTION_OP:
        if (Parent != EFI_IFR_ONE_OF_OP && Parent != EFI_IFR_ORDERED_LIST_OP)
          return Fail(IFR_FAULT_MISPLACED, Op.Offset);
        break;
      case EFI_IFR_SUBTITLE_OP:
      case EFI_IFR_TEXT_OP:
      case EFI_IFR_RESET_BUTTON_OP:
        if (!InForm) return Fail(IFR_FAULT_MISPLACED, Op.Offset);
        break;
      case EFI_IFR_EQ_ID_VAL_OP:
        if (!Tests.Add(Op.U16At(offsetof(EFI_IFR_EQ_ID_VAL, QuestionId)))) return Fail(IFR_FAULT_TOO_MANY, Op.Offset);
        TestOffsets[Tests.Count - 1] = Op.Offset;
        break;
      case EFI_IFR_GUID_OP: {
        if (IfrGuidEquals(Op.Bytes + offsetof(EFI_IFR_GUID, Guid), gIfrExtensionGuid)) {
          if (Op.Length < sizeof(EFI_IFR_GUID_LABEL)) return Fail(IFR_FAULT_BAD_LENGTH, Op.Offset);
          if (Op.Bytes[offsetof(EFI_IFR_GUID_LABEL, ExtendOpCode)] == EFI_IFR_EXTEND_OP_LABEL) ++V.Labels;
        }
        break;
      }
      default:
        break;
    }

    if (IsQuestion(Op.OpCode)) {
      if (!InForm) return Fail(IFR_FAULT_MISPLACED, Op.Offset);
      if ((Op.OpCode == EFI_IFR_ONE_OF_OP || Op.OpCode == EFI_IFR_ORDERED_LIST_OP) && !Op.Scope)
        return Fail(IFR_FAULT_MISSING_SCOPE, Op.Offset);
      const EFI_IFR_QUESTION_HEADER *Q =
          reinterpret_cast<const EFI_IFR_QUESTION_HEADER *>(Op.Bytes + sizeof(EFI_IFR_OP_HEADER));
      const UINT16 Qid = Q->QuestionId, Vid = Q->VarStoreId, Offset = Q->VarStoreInfo;
      if (Qid == 0) return Fail(IFR_FAULT_ZERO_ID, Op.Offset);
      if (Questions.Contains(Qid)) return Fail(IFR_FAULT_DUPLICATE_ID, Op.Offset);
      if (!Questions.Add(Qid)) return Fail(IFR_FAULT_TOO_MANY, Op.Offset);
      if (Vid != 0) {
        UINTN Index = Varstores.Count;
        for (UINTN I = 0; I < Varstores.Count; ++I)
          if (VarstoreIds[I] == Vid) Index = I;
        if (Index == Varstores.Count) return Fail(IFR_FAULT_UNKNOWN_VARSTORE, Op.Offset);
        const UINTN Width = StorageWidth(Op);
        if (VarstoreSizes[Index] != 0xFFFF && static_cast<UINTN>(Offset) + Width > VarstoreSizes[Index])
          return Fail(IFR_FAULT_OUTSIDE_VARSTORE, Op.Offset);
      }
      if (Op.OpCode == EFI_IFR_REF_OP) {
        const UINT16 Target = Op.U16At(offsetof(EFI_IFR_REF, FormId));
        // Only references inside this form set (the short and the question form) name its forms.
        if (Target != 0 && Op.Length <= 17) {
          if (!Refs.Add(Target)) return Fail(IFR_FAULT_TOO_MANY, Op.Offset);
          RefOffsets[Refs.Count - 1] = Op.Offset;
        }
      }
      ++V.Questions;
    }

    if (IsCondition(Op.OpCode)) {
      if (!Op.Scope) return Fail(IFR_FAULT_MISSING_SCOPE, Op.Offset);
      ExpectExpression = true;
      ExpressionScopeFrom = Op.Depth + 1;
      ++V.Conditions;
    }
    if (Op.Scope) ScopeOp[Op.Depth] = Op.OpCode;
  }
  if (Walk.Fault() != IFR_FAULT_NONE) return Fail(Walk.Fault(), Walk.Offset());
  if (Walk.Depth() != 0) return Fail(IFR_FAULT_SCOPE_UNCLOSED, Size);
  if (V.FormSets == 0) return Fail(IFR_FAULT_NOT_IN_FORM_SET, 0);
  return EFI_SUCCESS;
}

// ValidateIfr over the op-codes of one form package (package header checked first).
inline EFI_STATUS ValidateFormPackage(const VOID *Package, UINTN Size, IFR_VALIDATION *Out) {
  const UINT8 *Ifr;
  UINTN IfrSize;
  if (!FormPackageIfr(Package, Size, &Ifr, &IfrSize)) {
    if (Out != nullptr) {
      *Out = IFR_VALIDATION{};
      Out->Fault = IFR_FAULT_BAD_PACKAGE;
    }
    return EFI_INVALID_PARAMETER;
  }
  return ValidateIfr(Ifr, IfrSize, Out);
}
