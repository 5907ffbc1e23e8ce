/*
 * Builds IFR records and collects them in one growing pool buffer. Each record method fills a
 * zeroed stack array, writes the two header bytes and the fields, then passes the finished bytes
 * to Append. Append goes through Reserve, the one place where memory is obtained and failure is
 * recorded. The buffer does not count open scopes, so callers using End directly must balance
 * them.
 */
#include "platform/ifr_opcodes.h"

#include "platform/memory.h"

namespace {

// Op-code records are at most 127 bytes (seven length bits).
inline constexpr UINTN IFR_RECORD_MAX = 0x7F;

UINTN ValueSize(UINT8 Type) {
  switch (Type) {
    case EFI_IFR_TYPE_NUM_SIZE_16:
      return 2;
    case EFI_IFR_TYPE_NUM_SIZE_32:
      return 4;
    case EFI_IFR_TYPE_NUM_SIZE_64:
      return 8;
    default:
      return 1;
  }
}

VOID WriteHeader(UINT8 *Record, UINT8 OpCode, UINTN Length, bool Scope) {
  Record[0] = OpCode;
  Record[1] = IfrLengthAndScope(static_cast<UINT8>(Length), Scope);
}

// At points at the question header inside the record, just past the op-code header, so the offsets
// here start from 0 and cover 11 bytes.
VOID WriteQuestion(UINT8 *At, const IFR_QUESTION &Q) {
  WriteUnaligned16(At + 0, Q.Prompt);
  WriteUnaligned16(At + 2, Q.Help);
  WriteUnaligned16(At + 4, Q.QuestionId);
  WriteUnaligned16(At + 6, Q.VarStoreId);
  WriteUnaligned16(At + 8, Q.VarOffset);
  At[10] = Q.Flags;
}

}  // namespace

IfrOpCodeBuffer::~IfrOpCodeBuffer() { FreePool(Data_); }

BOOLEAN IfrOpCodeBuffer::Reserve(UINTN More) {
  if (Failed_) return FALSE;
  if (Size_ + More <= Capacity_) return TRUE;
  // Doubles until the request fits: with 250 of 256 bytes used, 20 more need 270, so the capacity
  // becomes 512.
  UINTN NewCapacity = Capacity_ == 0 ? 256 : Capacity_ * 2;
  while (NewCapacity < Size_ + More) NewCapacity *= 2;
  UINT8 *Grown = static_cast<UINT8 *>(AllocateZeroPool(NewCapacity));
  if (Grown == nullptr) {
    Failed_ = TRUE;
    return FALSE;
  }
  if (Size_ != 0) CopyMem(Grown, Data_, Size_);
  // The old block can go only after its bytes are copied.
  FreePool(Data_);
  Data_ = Grown;
  Capacity_ = NewCapacity;
  return TRUE;
}

// Bytes must not point into this same buffer, since growing frees the old block before the copy.
VOID IfrOpCodeBuffer::Append(const VOID *Bytes, UINTN Size) {
  if (Size == 0 || !Reserve(Size)) return;
  CopyMem(Data_ + Size_, Bytes, Size);
  Size_ += Size;
}

VOID IfrOpCodeBuffer::GuidLabel(UINT16 Number) {
  UINT8 R[sizeof(EFI_IFR_GUID_LABEL)] = {};
  WriteHeader(R, EFI_IFR_GUID_OP, sizeof(R), false);
  CopyMem(R + offsetof(EFI_IFR_GUID_LABEL, Guid), &gIfrExtensionGuid, sizeof(EFI_GUID));
  R[offsetof(EFI_IFR_GUID_LABEL, ExtendOpCode)] = EFI_IFR_EXTEND_OP_LABEL;
  WriteUnaligned16(R + offsetof(EFI_IFR_GUID_LABEL, Number), Number);
  Append(R, sizeof(R));
}

VOID IfrOpCodeBuffer::OneOfOption(EFI_STRING_ID Option, UINT8 Flags, UINT8 Type, UINT64 Value) {
  UINT8 R[sizeof(EFI_IFR_ONE_OF_OPTION) + 8] = {};
  // The record is cut to the value's width, though R has room for 8 value bytes.
  const UINTN Length = sizeof(EFI_IFR_ONE_OF_OPTION) + ValueSize(Type);
  WriteHeader(R, EFI_IFR_ONE_OF_OPTION_OP, Length, false);
  WriteUnaligned16(R + offsetof(EFI_IFR_ONE_OF_OPTION, Option), Option);
  R[offsetof(EFI_IFR_ONE_OF_OPTION, Flags)] = Flags;
  R[offsetof(EFI_IFR_ONE_OF_OPTION, Type)] = Type;
  // Low byte first, higher bytes dropped: 0x1234 is stored as 34 12 in 16 bits, but as 34 in 8.
  for (UINTN i = 0; i < ValueSize(Type); ++i)
    R[sizeof(EFI_IFR_ONE_OF_OPTION) + i] = static_cast<UINT8>(Value >> (8 * i));
  Append(R, Length);
}

VOID IfrOpCodeBuffer::OrderedList(const IFR_QUESTION &Question, UINT8 MaxContainers, UINT8 Flags,
                                  const IfrOpCodeBuffer &Options) {
  // Checked before anything is written, so a list with lost options is never begun.
  if (Options.Failed()) {
    Failed_ = TRUE;
    return;
  }
  UINT8 R[sizeof(EFI_IFR_ORDERED_LIST)] = {};
  static_assert(sizeof(R) <= IFR_RECORD_MAX);
  WriteHeader(R, EFI_IFR_ORDERED_LIST_OP, sizeof(R), true);
  WriteQuestion(R + offsetof(EFI_IFR_ORDERED_LIST, Question), Question);
  R[offsetof(EFI_IFR_ORDERED_LIST, MaxContainers)] = MaxContainers;
  R[offsetof(EFI_IFR_ORDERED_LIST, Flags)] = Flags;
  Append(R, sizeof(R));
  Append(Options.Data(), Options.Size());
  // Closes the scope opened by the list's header, after the options that must lie inside it.
  End();
}

VOID IfrOpCodeBuffer::Text(EFI_STRING_ID Prompt, EFI_STRING_ID Help, EFI_STRING_ID TextTwo) {
  UINT8 R[sizeof(EFI_IFR_TEXT)] = {};
  WriteHeader(R, EFI_IFR_TEXT_OP, sizeof(R), false);
  WriteUnaligned16(R + 2, Prompt);
  WriteUnaligned16(R + 4, Help);
  WriteUnaligned16(R + 6, TextTwo);
  Append(R, sizeof(R));
}

VOID IfrOpCodeBuffer::End() {
  UINT8 R[sizeof(EFI_IFR_END)] = {};
  WriteHeader(R, EFI_IFR_END_OP, sizeof(R), false);
  Append(R, sizeof(R));
}
