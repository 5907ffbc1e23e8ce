// A growing pool buffer of IFR op-codes, for drivers that insert questions into a form at run time
// (the fixed form sets are compiled data; this is for what depends on the machine, such as the
// boot-order lists).
//
//   IfrOpCodeBuffer Options, Start;
//   Options.OneOfOption(/* Option */ TextId, /* Flags */ 0x04, EFI_IFR_TYPE_NUM_SIZE_8, /* Value */ 1);
//   Start.GuidLabel(/* Number */ 4);
//   Start.OrderedList(Question, /* MaxContainers */ 25, /* Flags */ 0, Options);
//   if (Start.Failed()) ...   // an allocation failed: the buffer holds nothing usable
//
// Every record is written little-endian and unaligned exactly as it lies in a form package. Once an
// append fails the buffer stays failed and later appends do nothing.
#pragma once

#include "platform/uefi_ifr.h"

// The question header fields a caller fills (the prompt and help string IDs, the question ID, the
// varstore and the offset of the question's value in it, the question flags).
struct IFR_QUESTION {
  EFI_STRING_ID Prompt;
  EFI_STRING_ID Help;
  EFI_QUESTION_ID QuestionId;
  EFI_VARSTORE_ID VarStoreId;
  UINT16 VarOffset;
  UINT8 Flags;
};

class IfrOpCodeBuffer {
 public:
  IfrOpCodeBuffer() = default;
  IfrOpCodeBuffer(const IfrOpCodeBuffer &) = delete;
  IfrOpCodeBuffer &operator=(const IfrOpCodeBuffer &) = delete;
  ~IfrOpCodeBuffer();

  const UINT8 *Data() const { return Data_; }
  UINTN Size() const { return Size_; }
  BOOLEAN Failed() const { return Failed_; }

  // Appends Size bytes as they are.
  VOID Append(const VOID *Bytes, UINTN Size);
  // The label extension (GUID op-code) with this label number.
  VOID GuidLabel(UINT16 Number);
  // One option; Value is written with the size Type gives (8, 16, 32 or 64 bits, boolean as 8).
  VOID OneOfOption(EFI_STRING_ID Option, UINT8 Flags, UINT8 Type, UINT64 Value);
  // An ordered list with its options and the END that closes its scope.
  VOID OrderedList(const IFR_QUESTION &Question, UINT8 MaxContainers, UINT8 Flags, const IfrOpCodeBuffer &Options);
  // A text statement (two texts, not a question).
  VOID Text(EFI_STRING_ID Prompt, EFI_STRING_ID Help, EFI_STRING_ID TextTwo);
  VOID End();

 private:
  BOOLEAN Reserve(UINTN More);
  UINT8 *Data_ = nullptr;
  UINTN Size_ = 0;
  UINTN Capacity_ = 0;
  BOOLEAN Failed_ = FALSE;
};
