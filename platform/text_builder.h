// A UCS-2 text in a pool buffer that grows as pieces are appended: the text form of device paths,
// the setup string marshals.
//
//   TextBuilder Text;
//   Text.Append(u"HDD:SATA", 64);          // at most 64 characters of the piece
//   Text.Format(u":%u", Number);           // short formatted pieces
//   CHAR16 *Result = Text.Take();          // pool, owned by the caller
//
// An allocation failure drops everything built so far: later appends are ignored and Take()
// hands back null, so that a text is either whole or absent, never cut at a random place.
#pragma once

#include <stdarg.h>

#include "platform/memory.h"
#include "platform/print.h"
#include "platform/strings.h"

class TextBuilder {
 public:
  TextBuilder() = default;
  TextBuilder(const TextBuilder &) = delete;
  TextBuilder &operator=(const TextBuilder &) = delete;
  ~TextBuilder() { FreePool(Data_); }

  VOID Char(UINT32 C) {
    if (!Reserve(1)) return;
    Data_[Length_++] = static_cast<CHAR16>(C);
    Data_[Length_] = 0;
  }
  // At most MaxChars characters of S (up to its NUL); a null S appends nothing.
  VOID Append(const CHAR16 *S, UINTN MaxChars) {
    if (S == nullptr) return;
    const UINTN Chars = StrnLen(S, MaxChars);
    if (!Reserve(Chars)) return;
    CopyMem(Data_ + Length_, S, Chars * sizeof(CHAR16));
    Length_ += Chars;
    Data_[Length_] = 0;
  }
  VOID Ascii(const CHAR8 *S) {
    for (; *S != 0; ++S) Char(static_cast<UINT8>(*S));
  }
  // Short formatted pieces only (numbers, GUIDs, names): longer text goes through Append().
  VOID Format(const CHAR16 *Fmt, ...) {
    CHAR16 Piece[96];
    va_list Args;
    va_start(Args, Fmt);
    UnicodeVSPrint(Piece, sizeof(Piece) / sizeof(Piece[0]), Fmt, Args);
    va_end(Args);
    Append(Piece, sizeof(Piece) / sizeof(Piece[0]));
  }
  VOID Hex(UINT64 Value) { Format(u"0x%lX", Value); }
  VOID HexDump(const UINT8 *Bytes, UINTN Count) {
    for (UINTN i = 0; i < Count; ++i) Format(u"%02X", Bytes[i]);
  }
  VOID Guid(EFI_GUID G) { Format(u"%g", &G); }  // by value: GUIDs in nodes are unaligned

  UINTN Length() const { return Length_; }
  BOOLEAN Failed() const { return Failed_ ? TRUE : FALSE; }

  // The finished text (an empty one when nothing was appended); null after a failed allocation.
  CHAR16 *Take() {
    if (!Reserve(0)) return nullptr;
    CHAR16 *Result = Data_;
    Data_ = nullptr;
    Length_ = Capacity_ = 0;
    return Result;
  }

 private:
  // Room for More characters plus the NUL.
  bool Reserve(UINTN More) {
    if (Failed_) return false;
    if (Data_ != nullptr && Length_ + More < Capacity_) return true;
    UINTN NewCapacity = Capacity_ == 0 ? 64 : Capacity_;
    while (NewCapacity <= Length_ + More) {
      if (NewCapacity > MAX_UINTN / 2 / sizeof(CHAR16)) return Fail();
      NewCapacity *= 2;
    }
    CHAR16 *NewData = static_cast<CHAR16 *>(AllocatePool(NewCapacity * sizeof(CHAR16)));
    if (NewData == nullptr) return Fail();
    if (Data_ != nullptr)
      CopyMem(NewData, Data_, (Length_ + 1) * sizeof(CHAR16));
    else
      NewData[0] = 0;
    FreePool(Data_);
    Data_ = NewData;
    Capacity_ = NewCapacity;
    return true;
  }
  bool Fail() {
    Failed_ = true;
    FreePool(Data_);
    Data_ = nullptr;
    Length_ = Capacity_ = 0;
    return false;
  }

  CHAR16 *Data_ = nullptr;
  UINTN Length_ = 0;
  UINTN Capacity_ = 0;
  bool Failed_ = false;
};
