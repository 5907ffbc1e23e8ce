// IFR builder: op-codes appended to a pool buffer that doubles when it runs out of room.
#include "platform/ifr_builder.h"

#include "platform/uefi_hii_database.h"

namespace {

constexpr UINTN kInitialCapacity = 1024;
// The length field of an op-code has 7 bits and counts the 2-byte header, which leaves 127 - 2 =
// 125 bytes of body.
constexpr UINTN kMaxOpCodeBody = IFR_LENGTH_MASK - sizeof(EFI_IFR_OP_HEADER);

// Little-endian field writer over a small on-stack body.
class Body {
 public:
  VOID U8(UINT8 V) {
    // A byte that finds the body full is dropped without setting Over_. N_ then stands one above
    // kMaxOpCodeBody, and Emit refuses the body by its size.
    if (N_ < sizeof(B_)) B_[N_++] = V;
  }
  VOID U16(UINT16 V) {
    U8(static_cast<UINT8>(V));
    U8(static_cast<UINT8>(V >> 8));
  }
  VOID U32(UINT32 V) {
    U16(static_cast<UINT16>(V));
    U16(static_cast<UINT16>(V >> 16));
  }
  VOID U64(UINT64 V) {
    U32(static_cast<UINT32>(V));
    U32(static_cast<UINT32>(V >> 32));
  }
  // A value of Size bytes (1, 2, 4 or 8).
  VOID Sized(UINT64 V, UINTN Size) {
    // Low byte first; 0x1234 with Size 2 gives 34 12. Bits above Size bytes are cut off.
    for (UINTN I = 0; I < Size; ++I) U8(static_cast<UINT8>(V >> (8 * I)));
  }
  VOID Guid(const EFI_GUID &G) {
    U32(G.Data1);
    U16(G.Data2);
    U16(G.Data3);
    for (UINT8 B : G.Data4) U8(B);
  }
  // The 11 bytes shared by the question op-codes: five 16-bit fields and the flags. The op-code's
  // own fields follow them.
  VOID Question(const IFR_QUESTION &Q) {
    U16(Q.Prompt);
    U16(Q.Help);
    U16(Q.QuestionId);
    U16(Q.VarStoreId);
    U16(Q.VarOffset);
    U8(Q.Flags);
  }
  // Over-long bodies are detected by the caller through Overflow().
  bool Overflow() const { return Over_; }
  VOID Bytes(const VOID *P, UINTN Size) {
    const UINT8 *S = static_cast<const UINT8 *>(P);
    for (UINTN I = 0; I < Size; ++I) {
      if (N_ >= sizeof(B_)) {
        Over_ = true;
        return;
      }
      B_[N_++] = S[I];
    }
  }
  const UINT8 *Data() const { return B_; }
  UINTN Size() const { return N_; }

 private:
  // One byte more than an op-code can carry, so that a body that is too long can be told from one
  // that just fits.
  UINT8 B_[kMaxOpCodeBody + 1] = {};
  UINTN N_ = 0;
  bool Over_ = false;
};

}  // namespace

// Makes room for More bytes after Size_, or records the failure in Status_. With 1000 bytes used
// and 40 wanted, a capacity of 1024 becomes 2048. The old buffer is replaced only after the copy,
// so a failed allocation keeps the op-codes written so far.
bool IfrBuilder::Reserve(UINTN More) {
  if (Status_ != EFI_SUCCESS) return false;
  if (Data_ && Size_ + More <= Data_.Size()) return true;
  UINTN Capacity = Data_ ? Data_.Size() : kInitialCapacity;
  while (Capacity < Size_ + More) Capacity *= 2;
  PoolBuffer Bigger;
  if (!Bigger.Allocate(Capacity)) {
    Status_ = EFI_OUT_OF_RESOURCES;
    return false;
  }
  if (Size_ != 0) CopyMem(Bigger.Data(), Data_.Data(), Size_);
  Data_ = static_cast<PoolBuffer &&>(Bigger);
  return true;
}

// The single place where op-codes are appended. The first error stays in Status_ and turns later
// calls into no-ops, so callers can chain calls and look at the result of Finish alone. Size_ and
// Depth_ change only once the op-code is complete.
VOID IfrBuilder::Emit(UINT8 OpCode, bool Scope, const VOID *BodyBytes, UINTN BodySize) {
  if (Status_ != EFI_SUCCESS) return;
  if (BodySize > kMaxOpCodeBody) {
    Status_ = EFI_BAD_BUFFER_SIZE;
    return;
  }
  if (!Reserve(sizeof(EFI_IFR_OP_HEADER) + BodySize)) return;
  // Taken after Reserve, which may have moved the data to a larger buffer.
  UINT8 *At = Data_.Data() + Size_;
  At[0] = OpCode;
  // Length and scope share this byte: a Form has 4 body bytes, so its length is 6, and with the
  // scope bit the byte is 0x86.
  At[1] = static_cast<UINT8>((sizeof(EFI_IFR_OP_HEADER) + BodySize) | (Scope ? IFR_SCOPE_BIT : 0));
  if (BodySize != 0) CopyMem(At + 2, BodyBytes, BodySize);
  Size_ += sizeof(EFI_IFR_OP_HEADER) + BodySize;
  if (Scope) ++Depth_;
}

VOID IfrBuilder::Raw(UINT8 OpCode, bool Scope, const VOID *BodyBytes, UINTN BodySize) {
  // Sent through End so that Depth_ keeps matching the scopes in the buffer; Scope and the body
  // are ignored for this op-code.
  if (OpCode == EFI_IFR_END_OP) {
    End();
    return;
  }
  Emit(OpCode, Scope, BodyBytes, BodySize);
}

VOID IfrBuilder::End() {
  if (Status_ != EFI_SUCCESS) return;
  // An end without an open scope is an error that sticks, since it would close something outside
  // this builder's op-codes.
  if (Depth_ == 0) {
    Status_ = EFI_INVALID_PARAMETER;
    return;
  }
  Emit(EFI_IFR_END_OP, false, nullptr, 0);
  // Emit can fail for lack of memory, and then the scope is still open.
  if (Status_ == EFI_SUCCESS) --Depth_;
}

VOID IfrBuilder::FormSet(const EFI_GUID &Guid, EFI_STRING_ID Title, EFI_STRING_ID Help, const EFI_GUID *ClassGuid) {
  Body B;
  B.Guid(Guid);
  B.U16(Title);
  B.U16(Help);
  // The number of class GUIDs that follow, here 0 or 1.
  B.U8(ClassGuid != nullptr ? 1 : 0);
  if (ClassGuid != nullptr) B.Guid(*ClassGuid);
  Emit(EFI_IFR_FORM_SET_OP, true, B.Data(), B.Size());
}

VOID IfrBuilder::Form(EFI_FORM_ID Id, EFI_STRING_ID Title) {
  Body B;
  B.U16(Id);
  B.U16(Title);
  Emit(EFI_IFR_FORM_OP, true, B.Data(), B.Size());
}

// These three open a scope: the condition's expression comes first, then the op-codes it governs,
// then End.
VOID IfrBuilder::SuppressIf() { Emit(EFI_IFR_SUPPRESS_IF_OP, true, nullptr, 0); }
VOID IfrBuilder::GrayOutIf() { Emit(EFI_IFR_GRAY_OUT_IF_OP, true, nullptr, 0); }
VOID IfrBuilder::DisableIf() { Emit(EFI_IFR_DISABLE_IF_OP, true, nullptr, 0); }

VOID IfrBuilder::Varstore(EFI_VARSTORE_ID Id, const EFI_GUID &Guid, UINT16 Size, const CHAR8 *Name) {
  Body B;
  B.Guid(Guid);
  B.U16(Id);
  B.U16(Size);
  UINTN Length = 0;
  while (Name != nullptr && Name[Length] != 0) ++Length;
  // A null name and an empty one are both refused. As elsewhere, an earlier error is kept rather
  // than overwritten.
  if (Length == 0) {
    if (Status_ == EFI_SUCCESS) Status_ = EFI_INVALID_PARAMETER;
    return;
  }
  // The NUL is part of the body. After the 20 bytes of GUID, ID and size, a name can have at most
  // 104 characters: 20 + 104 + 1 = 125.
  B.Bytes(Name, Length + 1);
  if (B.Overflow()) {
    if (Status_ == EFI_SUCCESS) Status_ = EFI_BAD_BUFFER_SIZE;
    return;
  }
  Emit(EFI_IFR_VARSTORE_OP, false, B.Data(), B.Size());
}

VOID IfrBuilder::DefaultStore(EFI_STRING_ID Name, EFI_DEFAULT_ID Id) {
  Body B;
  B.U16(Name);
  B.U16(Id);
  Emit(EFI_IFR_DEFAULTSTORE_OP, false, B.Data(), B.Size());
}

// Labels, classes and subclasses are GUID op-codes that differ only in ExtendOp; each is 2 + 16 +
// 1 + 2 = 21 bytes long.
VOID IfrBuilder::Extension(UINT8 ExtendOp, UINT16 Number) {
  Body B;
  B.Guid(gIfrExtensionGuid);
  B.U8(ExtendOp);
  B.U16(Number);
  Emit(EFI_IFR_GUID_OP, false, B.Data(), B.Size());
}

VOID IfrBuilder::Label(UINT16 Number) { Extension(EFI_IFR_EXTEND_OP_LABEL, Number); }
VOID IfrBuilder::Class(UINT16 Value) { Extension(EFI_IFR_EXTEND_OP_CLASS, Value); }
VOID IfrBuilder::Subclass(UINT16 Value) { Extension(EFI_IFR_EXTEND_OP_SUBCLASS, Value); }

VOID IfrBuilder::Subtitle(EFI_STRING_ID Prompt, EFI_STRING_ID Help, UINT8 Flags) {
  Body B;
  B.U16(Prompt);
  B.U16(Help);
  B.U8(Flags);
  Emit(EFI_IFR_SUBTITLE_OP, false, B.Data(), B.Size());
}

VOID IfrBuilder::Text(EFI_STRING_ID Prompt, EFI_STRING_ID Help, EFI_STRING_ID TextTwo) {
  Body B;
  B.U16(Prompt);
  B.U16(Help);
  B.U16(TextTwo);
  Emit(EFI_IFR_TEXT_OP, false, B.Data(), B.Size());
}

VOID IfrBuilder::ResetButton(EFI_STRING_ID Prompt, EFI_STRING_ID Help, EFI_DEFAULT_ID DefaultId) {
  Body B;
  B.U16(Prompt);
  B.U16(Help);
  B.U16(DefaultId);
  Emit(EFI_IFR_RESET_BUTTON_OP, false, B.Data(), B.Size());
}

// Joins the shared question fields with the op-code's own bytes in Tail. A Tail that does not fit
// leaves the body above the limit, and Emit records the error.
VOID IfrBuilder::Question(UINT8 OpCode, bool Scope, const IFR_QUESTION &Q, const VOID *Tail, UINTN TailSize) {
  Body B;
  B.Question(Q);
  B.Bytes(Tail, TailSize);
  Emit(OpCode, Scope, B.Data(), B.Size());
}

// Uses the field layout of Numeric, with a range covering the whole width that Flags selects. The
// scope it opens is for the options and must be closed with End.
VOID IfrBuilder::OneOf(const IFR_QUESTION &Q, UINT8 Flags) {
  const UINTN Width = IfrNumericSize(Flags);
  // A shift by 64 is undefined in C++, so width 8 is handled apart; width 2 gives 65535.
  const UINT64 Max = Width == 8 ? ~0ull : (1ull << (8 * Width)) - 1;
  Body T;
  T.U8(Flags);
  T.Sized(0, Width);    // minimum
  T.Sized(Max, Width);  // maximum
  T.Sized(0, Width);    // step
  Question(EFI_IFR_ONE_OF_OP, true, Q, T.Data(), T.Size());
}

// Flags decides how many bytes each of the three values takes, and higher bits are lost. The scope
// stays open until End, even when nothing is nested in it.
VOID IfrBuilder::Numeric(const IFR_QUESTION &Q, UINT8 Flags, UINT64 Minimum, UINT64 Maximum, UINT64 Step) {
  const UINTN Width = IfrNumericSize(Flags);
  Body T;
  T.U8(Flags);
  T.Sized(Minimum, Width);
  T.Sized(Maximum, Width);
  T.Sized(Step, Width);
  Question(EFI_IFR_NUMERIC_OP, true, Q, T.Data(), T.Size());
}

VOID IfrBuilder::OneOfOption(EFI_STRING_ID Option, UINT8 Flags, UINT8 Type, UINT64 Value) {
  Body B;
  B.U16(Option);
  B.U8(Flags);
  B.U8(Type);
  const UINTN Width = IfrValueSize(Type);
  // A type without a fixed value width cannot be encoded here, and writing the option without a
  // value would give a malformed op-code.
  if (Width == 0) {
    if (Status_ == EFI_SUCCESS) Status_ = EFI_INVALID_PARAMETER;
    return;
  }
  B.Sized(Value, Width);
  Emit(EFI_IFR_ONE_OF_OPTION_OP, false, B.Data(), B.Size());
}

// With OpenScope the caller can nest op-codes such as Default and must then call End; without it
// the checkbox is complete.
VOID IfrBuilder::CheckBox(const IFR_QUESTION &Q, UINT8 Flags, bool OpenScope) {
  Question(EFI_IFR_CHECKBOX_OP, OpenScope, Q, &Flags, 1);
}

VOID IfrBuilder::String(const IFR_QUESTION &Q, UINT8 MinSize, UINT8 MaxSize, UINT8 Flags) {
  const UINT8 T[3] = {MinSize, MaxSize, Flags};
  Question(EFI_IFR_STRING_OP, false, Q, T, sizeof(T));
}

VOID IfrBuilder::Password(const IFR_QUESTION &Q, UINT16 MinSize, UINT16 MaxSize) {
  Body T;
  T.U16(MinSize);
  T.U16(MaxSize);
  Question(EFI_IFR_PASSWORD_OP, false, Q, T.Data(), T.Size());
}

VOID IfrBuilder::Date(const IFR_QUESTION &Q, UINT8 Flags) { Question(EFI_IFR_DATE_OP, false, Q, &Flags, 1); }
VOID IfrBuilder::Time(const IFR_QUESTION &Q, UINT8 Flags) { Question(EFI_IFR_TIME_OP, false, Q, &Flags, 1); }

// Opens a scope for the options of the list, so it needs a matching End.
VOID IfrBuilder::OrderedList(const IFR_QUESTION &Q, UINT8 MaxContainers, UINT8 Flags) {
  const UINT8 T[2] = {MaxContainers, Flags};
  Question(EFI_IFR_ORDERED_LIST_OP, true, Q, T, sizeof(T));
}

VOID IfrBuilder::Action(const IFR_QUESTION &Q, EFI_STRING_ID QuestionConfig) {
  Body T;
  // With 0 the field is left out altogether, which makes the op-code 13 bytes long instead of 15.
  if (QuestionConfig != 0) T.U16(QuestionConfig);
  Question(EFI_IFR_ACTION_OP, false, Q, T.Data(), T.Size());
}

VOID IfrBuilder::Ref(const IFR_QUESTION &Q, EFI_FORM_ID FormId) {
  Body T;
  T.U16(FormId);
  Question(EFI_IFR_REF_OP, false, Q, T.Data(), T.Size());
}

// Belongs inside the scope of the question it applies to, before that question's End.
VOID IfrBuilder::Default(EFI_DEFAULT_ID DefaultId, UINT8 Type, UINT64 Value) {
  const UINTN Width = IfrValueSize(Type);
  if (Width == 0) {
    if (Status_ == EFI_SUCCESS) Status_ = EFI_INVALID_PARAMETER;
    return;
  }
  Body B;
  B.U16(DefaultId);
  B.U8(Type);
  B.Sized(Value, Width);
  Emit(EFI_IFR_DEFAULT_OP, false, B.Data(), B.Size());
}

VOID IfrBuilder::EqIdVal(EFI_QUESTION_ID QuestionId, UINT16 Value) {
  Body B;
  B.U16(QuestionId);
  B.U16(Value);
  Emit(EFI_IFR_EQ_ID_VAL_OP, false, B.Data(), B.Size());
}

VOID IfrBuilder::EqIdValList(EFI_QUESTION_ID QuestionId, const UINT16 *Values, UINT16 Count) {
  Body B;
  B.U16(QuestionId);
  B.U16(Count);
  for (UINT16 I = 0; I < Count; ++I) B.U16(Values[I]);
  // Dropped bytes show up as a size mismatch: 62 values need 128 bytes but the body stops at 126.
  // With 61 values the sizes agree at 126 and Emit refuses the op-code, so 60 is the most that
  // fits.
  if (B.Size() != 4u + 2u * Count) {
    if (Status_ == EFI_SUCCESS) Status_ = EFI_BAD_BUFFER_SIZE;
    return;
  }
  Emit(EFI_IFR_EQ_ID_VAL_LIST_OP, false, B.Data(), B.Size());
}

VOID IfrBuilder::Get(EFI_VARSTORE_ID VarStore, UINT16 Offset, UINT8 Type) {
  Body B;
  B.U16(VarStore);
  B.U16(Offset);
  B.U8(Type);
  Emit(EFI_IFR_GET_OP, false, B.Data(), B.Size());
}

// Expressions are in postfix order: operands first, then the operator. "A or B" is EqIdVal for A,
// EqIdVal for B, then Or; Not follows its one operand.
VOID IfrBuilder::Uint8(UINT8 Value) { Emit(EFI_IFR_UINT8_OP, false, &Value, 1); }
VOID IfrBuilder::Equal() { Emit(EFI_IFR_EQUAL_OP, false, nullptr, 0); }
VOID IfrBuilder::And() { Emit(EFI_IFR_AND_OP, false, nullptr, 0); }
VOID IfrBuilder::Or() { Emit(EFI_IFR_OR_OP, false, nullptr, 0); }
VOID IfrBuilder::Not() { Emit(EFI_IFR_NOT_OP, false, nullptr, 0); }
VOID IfrBuilder::True() { Emit(EFI_IFR_TRUE_OP, false, nullptr, 0); }
VOID IfrBuilder::False() { Emit(EFI_IFR_FALSE_OP, false, nullptr, 0); }

// Hands out a copy of exactly the bytes written and leaves the builder as it was. The first
// recorded error is returned, and a scope still open counts as an invalid parameter.
EFI_STATUS IfrBuilder::Finish(PoolBuffer *Out) {
  if (Out == nullptr) return EFI_INVALID_PARAMETER;
  if (Status_ != EFI_SUCCESS) return Status_;
  if (Depth_ != 0) return EFI_INVALID_PARAMETER;
  PoolBuffer Exact;
  if (!Exact.Allocate(Size_)) return EFI_OUT_OF_RESOURCES;
  if (Size_ != 0) CopyMem(Exact.Data(), Data_.Data(), Size_);
  PoolBuffer Sized(Exact.Release(), Size_);
  *Out = static_cast<PoolBuffer &&>(Sized);
  return EFI_SUCCESS;
}

// Same checks as Finish, but the op-codes are placed behind a package header whose length field
// counts the header as well. That field is narrower than 32 bits, hence the separate limit.
EFI_STATUS IfrBuilder::FinishFormPackage(PoolBuffer *Out) {
  if (Out == nullptr) return EFI_INVALID_PARAMETER;
  if (Status_ != EFI_SUCCESS) return Status_;
  if (Depth_ != 0) return EFI_INVALID_PARAMETER;
  const UINTN Total = sizeof(EFI_HII_PACKAGE_HEADER) + Size_;
  if (Total > HII_PACKAGE_LENGTH_MAX) return EFI_BAD_BUFFER_SIZE;
  PoolBuffer Package;
  if (!Package.Allocate(Total)) return EFI_OUT_OF_RESOURCES;
  WriteUnaligned32(Package.Data(), HiiPackageWord(static_cast<UINT32>(Total), EFI_HII_PACKAGE_FORMS));
  if (Size_ != 0) CopyMem(Package.Data() + sizeof(EFI_HII_PACKAGE_HEADER), Data_.Data(), Size_);
  *Out = static_cast<PoolBuffer &&>(Package);
  return EFI_SUCCESS;
}

// Packages are copied byte for byte in the given order, and the end package is added here, so
// callers must not pass one. Each size should equal the length in that package's own header,
// because readers of the list step by the latter.
EFI_STATUS BuildPackageList(const EFI_GUID &Guid, const VOID *const *Packages, const UINTN *Sizes, UINTN Count,
                            PoolBuffer *Out) {
  if (Out == nullptr || (Count != 0 && (Packages == nullptr || Sizes == nullptr))) return EFI_INVALID_PARAMETER;
  UINTN Total = sizeof(EFI_HII_PACKAGE_LIST_HEADER) + sizeof(EFI_HII_PACKAGE_HEADER);
  for (UINTN I = 0; I < Count; ++I) {
    if (Packages[I] == nullptr || Sizes[I] < sizeof(EFI_HII_PACKAGE_HEADER)) return EFI_INVALID_PARAMETER;
    // Compared by subtraction so that the sum cannot overflow; Total stays within the 32-bit
    // length field of the list header.
    if (Sizes[I] > 0xFFFFFFFFu - Total) return EFI_BAD_BUFFER_SIZE;
    Total += Sizes[I];
  }
  PoolBuffer List;
  if (!List.Allocate(Total)) return EFI_OUT_OF_RESOURCES;
  UINT8 *At = List.Data();
  CopyMem(At, &Guid, sizeof(EFI_GUID));
  WriteUnaligned32(At + sizeof(EFI_GUID), static_cast<UINT32>(Total));
  At += sizeof(EFI_HII_PACKAGE_LIST_HEADER);
  for (UINTN I = 0; I < Count; ++I) {
    CopyMem(At, Packages[I], Sizes[I]);
    At += Sizes[I];
  }
  // The end package is a bare header, and its room was counted in Total from the start.
  WriteUnaligned32(At, HiiPackageWord(sizeof(EFI_HII_PACKAGE_HEADER), EFI_HII_PACKAGE_END));
  *Out = static_cast<PoolBuffer &&>(List);
  return EFI_SUCCESS;
}
