// The one owner of a typed password: the text the dialog component allocated, wiped with zeros
// over its byte length before it is freed, on every path (the destructor does it).
//
//   TypedPassword Typed;
//   Status = Dialog->TextEntry(Title, nullptr, Lines, TRUE, 32, Typed.LengthOut(), Typed.TextOut());
//   if (!EFI_ERROR(Status)) Verified = Check(Typed.Text(), Typed.Bytes());
//   Typed.Wipe();                        // or let it go out of scope
//
// The length the component reports is not trusted beyond the text's NUL: Bytes() is twice the
// smaller of the reported length and the characters up to the NUL, so that neither the check nor
// the wipe reads past what the component wrote.
#pragma once

#include "platform/memory.h"

class TypedPassword {
 public:
  TypedPassword() = default;
  TypedPassword(const TypedPassword &) = delete;
  TypedPassword &operator=(const TypedPassword &) = delete;
  ~TypedPassword() { Wipe(); }

  // For the dialog's out-parameters; a text still held is wiped first.
  CHAR16 **TextOut() {
    Wipe();
    return &Text_;
  }
  UINT16 *LengthOut() { return &Length_; }

  // The text as typed (never null: "" when nothing was typed).
  CHAR16 *Text() { return Text_ != nullptr ? Text_ : Empty_; }
  // Length in bytes, without the NUL.
  UINTN Bytes() const {
    if (Text_ == nullptr) return 0;
    UINTN n = 0;
    while (n < Length_ && Text_[n] != 0) ++n;
    return n * sizeof(CHAR16);
  }
  UINTN Characters() const { return Bytes() / sizeof(CHAR16); }
  BOOLEAN IsEmpty() const { return Bytes() == 0; }

  // Zeroes the text over its byte length and frees it.
  VOID Wipe() {
    if (Text_ != nullptr) ZeroAndFreePool(Text_, Bytes());
    Text_ = nullptr;
    Length_ = 0;
  }

 private:
  CHAR16 *Text_ = nullptr;
  UINT16 Length_ = 0;
  CHAR16 Empty_[1] = {0};
};
