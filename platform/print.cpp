// Formatted print with the firmware conventions (see print.h).
//
// One formatting core, a template over the output character type, serves the UCS-2 and the ASCII
// variants. Output goes to a sink that stores what fits (always leaving room for the NUL) and counts
// everything the format would produce, so CatSPrint can size its buffer in a first pass.
#include "platform/print.h"

#include "platform/memory.h"

namespace {

// Width and precision are saturated here: a typo such as "%99999999999d" pads a little, not forever.
constexpr UINTN kMaxFieldWidth = 0x1000;

// Stored_ stops growing when the buffer is full while Wanted_ keeps counting. Finish must be
// called once after the last Put, since nothing else writes the NUL.
template <typename CharT>
class Sink {
 public:
  // Buffer null: count only.
  Sink(CharT *Buffer, UINTN Capacity) : Buffer_(Buffer), Capacity_(Buffer != nullptr ? Capacity : 0) {}

  VOID Put(UINT32 C) {
    ++Wanted_;
    // The + 1 reserves the last slot for the NUL: with Capacity_ 4, "hello" stores "hel" and
    // Wanted_ still reaches 5. With Capacity_ 0 the test never holds, so a null buffer is not
    // touched.
    if (Stored_ + 1 < Capacity_) Buffer_[Stored_++] = Narrow(C);
  }
  VOID Repeat(UINT32 C, UINTN Count) {
    for (UINTN i = 0; i < Count; ++i) Put(C);
  }
  // Terminates the output; returns the number of characters stored.
  UINTN Finish() {
    if (Capacity_ != 0) Buffer_[Stored_] = 0;
    return Stored_;
  }
  UINTN Wanted() const { return Wanted_; }

 private:
  static CharT Narrow(UINT32 C) {
    // A character too wide for the output becomes '?' instead of losing its high bits: 0x20AC
    // would otherwise turn into 0xAC in ASCII output.
    constexpr UINT32 Max = sizeof(CharT) == 1 ? 0xFFu : 0xFFFFu;
    return static_cast<CharT>(C <= Max ? C : '?');
  }

  CharT *Buffer_;
  UINTN Capacity_;
  UINTN Stored_ = 0;
  UINTN Wanted_ = 0;
};

// The flags, width and precision parsed from one conversion. A fresh one is built for every '%',
// so nothing carries over to the next.
struct FieldSpec {
  bool ZeroPad = false;
  bool LeftAlign = false;
  bool HasPrecision = false;
  bool Long = false;
  UINTN Width = 0;
  UINTN Precision = 0;
};

// PadBefore and PadAfter are called as a pair around a field with the same Length; LeftAlign
// decides which of them writes the spaces, so at most one does. A field longer than its width is
// written whole.
template <typename CharT>
VOID PadBefore(Sink<CharT> &Out, const FieldSpec &Spec, UINTN Length) {
  if (!Spec.LeftAlign && Spec.Width > Length) Out.Repeat(' ', Spec.Width - Length);
}
template <typename CharT>
VOID PadAfter(Sink<CharT> &Out, const FieldSpec &Spec, UINTN Length) {
  if (Spec.LeftAlign && Spec.Width > Length) Out.Repeat(' ', Spec.Width - Length);
}

// A string of either character type, cut at the precision when one is given.
template <typename CharT, typename SrcT>
VOID PutString(Sink<CharT> &Out, const FieldSpec &Spec, const SrcT *S) {
  static const CHAR8 kNull[] = "<null string>";
  // The precision is dropped so that the marker is not cut short, but width and alignment still
  // apply. The nested call gets a non-null string, so it goes only one level deep.
  if (S == nullptr) {
    FieldSpec Plain = Spec;
    Plain.HasPrecision = false;
    PutString(Out, Plain, kNull);
    return;
  }
  // The precision is tested before the character is read, so with "%.3s" at most three characters
  // are touched and the source needs no NUL within them.
  UINTN Length = 0;
  while ((!Spec.HasPrecision || Length < Spec.Precision) && S[Length] != 0) ++Length;
  PadBefore(Out, Spec, Length);
  for (UINTN i = 0; i < Length; ++i) {
    // Single bytes go through UINT8 to avoid sign extension: where CHAR8 is signed, 0xE9 would
    // become 0xFFFFFFE9 and print as '?'.
    Out.Put(sizeof(SrcT) == 1 ? static_cast<UINT8>(S[i]) : static_cast<UINT32>(S[i]));
  }
  PadAfter(Out, Spec, Length);
}

template <typename CharT>
VOID PutNumber(Sink<CharT> &Out, const FieldSpec &Spec, UINT64 Magnitude, bool Negative, UINT32 Base,
               bool Upper) {
  const CHAR8 *Digits = Upper ? "0123456789ABCDEF" : "0123456789abcdef";
  // Digits come out lowest first and are written back to front. The largest 64-bit value takes 20
  // decimal digits, so 24 suffice for the bases used here, 10 and 16.
  CHAR8 Reversed[24];
  UINTN Count = 0;
  // The body runs at least once so that 0 prints as "0".
  do {
    Reversed[Count++] = Digits[Magnitude % Base];
    Magnitude /= Base;
  } while (Magnitude != 0);
  const UINTN Length = Count + (Negative ? 1 : 0);
  // Zeros go between the sign and the digits, while spaces go before the sign: -42 with width 6
  // gives "-00042" or "   -42". Left alignment overrides zero padding, as zeros after the digits
  // would change the number.
  if (Spec.ZeroPad && !Spec.LeftAlign) {
    if (Negative) Out.Put('-');
    if (Spec.Width > Length) Out.Repeat('0', Spec.Width - Length);
  } else {
    PadBefore(Out, Spec, Length);
    if (Negative) Out.Put('-');
  }
  while (Count > 0) Out.Put(static_cast<UINT8>(Reversed[--Count]));
  PadAfter(Out, Spec, Length);
}

// Writes at least Digits uppercase digits with leading zeros. A larger value is not cut, so
// callers pass the full digit count of the value's type.
template <typename CharT>
VOID PutHex(Sink<CharT> &Out, UINT64 Value, UINTN Digits) {
  FieldSpec Spec;
  Spec.ZeroPad = true;
  Spec.Width = Digits;
  PutNumber(Out, Spec, Value, false, 16, true);
}

template <typename CharT>
VOID PutGuid(Sink<CharT> &Out, const FieldSpec &Spec, const EFI_GUID *Guid) {
  if (Guid == nullptr) {
    PutString(Out, Spec, "<null guid>");
    return;
  }
  // 36 is the length of the text form: 32 hex digits and 4 dashes. It must match what is written
  // below, or columns lose their alignment.
  PadBefore(Out, Spec, 36);
  PutHex(Out, Guid->Data1, 8);
  Out.Put('-');
  PutHex(Out, Guid->Data2, 4);
  Out.Put('-');
  PutHex(Out, Guid->Data3, 4);
  Out.Put('-');
  for (UINTN i = 0; i < 8; ++i) {
    // Data4 is split after its second byte, giving the last two groups of 4 and 12 digits.
    if (i == 2) Out.Put('-');
    PutHex(Out, Guid->Data4[i], 2);
  }
  PadAfter(Out, Spec, 36);
}

// Name of a known status, or null.
const CHAR8 *KnownStatusName(EFI_STATUS Status) {
  struct Entry {
    EFI_STATUS Status;
    const CHAR8 *Name;
  };
  static const Entry kNames[] = {
      {EFI_SUCCESS, "Success"},
      {EFI_LOAD_ERROR, "Load Error"},
      {EFI_INVALID_PARAMETER, "Invalid Parameter"},
      {EFI_UNSUPPORTED, "Unsupported"},
      {EFI_BAD_BUFFER_SIZE, "Bad Buffer Size"},
      {EFI_BUFFER_TOO_SMALL, "Buffer Too Small"},
      {EFI_NOT_READY, "Not Ready"},
      {EFI_DEVICE_ERROR, "Device Error"},
      {EFI_WRITE_PROTECTED, "Write Protected"},
      {EFI_OUT_OF_RESOURCES, "Out of Resources"},
      {EFI_VOLUME_CORRUPTED, "Volume Corrupted"},
      {EFI_VOLUME_FULL, "Volume Full"},
      {EFI_NO_MEDIA, "No Media"},
      {EFI_MEDIA_CHANGED, "Media Changed"},
      {EFI_NOT_FOUND, "Not Found"},
      {EFI_ACCESS_DENIED, "Access Denied"},
      {EFI_NO_RESPONSE, "No Response"},
      {EFI_NO_MAPPING, "No Mapping"},
      {EFI_TIMEOUT, "Timeout"},
      {EFI_NOT_STARTED, "Not Started"},
      {EFI_ALREADY_STARTED, "Already Started"},
      {EFI_ABORTED, "Aborted"},
      {EFI_ICMP_ERROR, "ICMP Error"},
      {EFI_TFTP_ERROR, "TFTP Error"},
      {EFI_PROTOCOL_ERROR, "Protocol Error"},
      {EFI_INCOMPATIBLE_VERSION, "Incompatible Version"},
      {EFI_SECURITY_VIOLATION, "Security Violation"},
      {EFI_CRC_ERROR, "CRC Error"},
      {EFI_END_OF_MEDIA, "End of Media"},
      {EFI_END_OF_FILE, "End of File"},
      {EFI_INVALID_LANGUAGE, "Invalid Language"},
      {EFI_COMPROMISED_DATA, "Compromised Data"},
      {EFI_WARN_UNKNOWN_GLYPH, "Warning Unknown Glyph"},
      {EFI_WARN_DELETE_FAILURE, "Warning Delete Failure"},
      {EFI_WARN_WRITE_FAILURE, "Warning Write Failure"},
      {EFI_WARN_BUFFER_TOO_SMALL, "Warning Buffer Too Small"},
  };
  for (const Entry &E : kNames) {
    if (E.Status == Status) return E.Name;
  }
  return nullptr;
}

// An unknown status is shown with its value so that a log still says what happened.
template <typename CharT>
VOID PutStatus(Sink<CharT> &Out, const FieldSpec &Spec, EFI_STATUS Status) {
  const CHAR8 *Name = KnownStatusName(Status);
  if (Name != nullptr) {
    PutString(Out, Spec, Name);
    return;
  }
  // 25 is the 9 characters of "Status 0x" plus 16 hex digits. The text is written with an empty
  // FieldSpec so that the caller's width and precision are not applied to that part alone.
  PadBefore(Out, Spec, 25);
  PutString(Out, FieldSpec(), "Status 0x");
  PutHex(Out, Status, 16);
  PadAfter(Out, Spec, 25);
}

// Reads decimal digits and leaves F on the first character that is not one; with no digits it
// returns 0. Capping after every digit keeps N small, so a long run of digits cannot overflow it.
template <typename CharT>
UINTN ParseCount(const CharT *&F) {
  UINTN N = 0;
  while (*F >= '0' && *F <= '9') {
    N = N * 10 + static_cast<UINTN>(*F - '0');
    if (N > kMaxFieldWidth) N = kMaxFieldWidth;
    ++F;
  }
  return N;
}

// Walks the format once, parsing each conversion in the order flags, width, precision, length and
// type. Each va_arg type must match what the caller passed, since a mismatch also shifts the
// arguments after it. Args is used up by the walk, so a second pass needs its own copy.
template <typename CharT>
UINTN FormatCore(Sink<CharT> &Out, const CharT *Format, va_list Args) {
  if (Format == nullptr) return Out.Finish();
  for (const CharT *F = Format; *F != 0; ++F) {
    if (*F != '%') {
      Out.Put(static_cast<UINT32>(sizeof(CharT) == 1 ? static_cast<UINT8>(*F) : *F));
      continue;
    }
    ++F;
    FieldSpec Spec;
    // Zeros are taken as flags only here, before the width: in "%08x" the 0 sets ZeroPad and the 8
    // is left for ParseCount. ',', ' ' and '+' are accepted without effect.
    for (;; ++F) {
      if (*F == '0') Spec.ZeroPad = true;
      else if (*F == '-') Spec.LeftAlign = true;
      else if (*F == ',' || *F == ' ' || *F == '+') continue;
      else break;
    }
    if (*F == '*') {
      INT32 W = va_arg(Args, INT32);
      // A negative '*' width means left alignment with its absolute value. The lowest INT32 has no
      // positive counterpart, so it is replaced by the largest one, which the cap below then
      // reduces.
      if (W < 0) {
        Spec.LeftAlign = true;
        W = W == INT32(0x80000000) ? INT32(0x7FFFFFFF) : -W;
      }
      Spec.Width = static_cast<UINTN>(W) > kMaxFieldWidth ? kMaxFieldWidth : static_cast<UINTN>(W);
      ++F;
    } else {
      Spec.Width = ParseCount(F);
    }
    if (*F == '.') {
      ++F;
      Spec.HasPrecision = true;
      if (*F == '*') {
        INT32 P = va_arg(Args, INT32);
        Spec.Precision = P < 0 ? 0 : static_cast<UINTN>(P);
        ++F;
      } else {
        Spec.Precision = ParseCount(F);
      }
    }
    // One or more 'l' select a 64-bit argument for the d, i, u, x and X conversions; without it
    // they read 32 bits.
    while (*F == 'l' || *F == 'L') {
      Spec.Long = true;
      ++F;
    }
    switch (*F) {
      case 0:  // a lone '%' at the end
        Out.Put('%');
        // Returning here matters: the loop's ++F would step over the NUL and read beyond the
        // format.
        return Out.Finish();
      case '%':
        Out.Put('%');
        break;
      case 's':
      case 'S':
        PutString(Out, Spec, va_arg(Args, const CHAR16 *));
        break;
      case 'a':
        PutString(Out, Spec, va_arg(Args, const CHAR8 *));
        break;
      case 'c': {
        FieldSpec Plain = Spec;
        Plain.ZeroPad = false;
        PadBefore(Out, Plain, 1);
        // A character argument arrives widened to 32 bits by the variadic call, so it is read as
        // UINT32 and then reduced to one UCS-2 unit.
        Out.Put(static_cast<UINT16>(va_arg(Args, UINT32)));
        PadAfter(Out, Plain, 1);
        break;
      }
      case 'g':
        PutGuid(Out, Spec, va_arg(Args, const EFI_GUID *));
        break;
      case 'r':
        PutStatus(Out, Spec, va_arg(Args, EFI_STATUS));
        break;
      case 'd':
      case 'i': {
        INT64 V = Spec.Long ? va_arg(Args, INT64) : static_cast<INT64>(va_arg(Args, INT32));
        // Magnitude without negating INT64_MIN as a signed value.
        UINT64 Magnitude = V < 0 ? ~static_cast<UINT64>(V) + 1 : static_cast<UINT64>(V);
        PutNumber(Out, Spec, Magnitude, V < 0, 10, false);
        break;
      }
      case 'u':
      case 'x':
      case 'X': {
        UINT64 V = Spec.Long ? va_arg(Args, UINT64) : static_cast<UINT64>(va_arg(Args, UINT32));
        PutNumber(Out, Spec, V, false, *F == 'u' ? 10 : 16, *F == 'X');
        break;
      }
      case 'p': {
        const VOID *P = va_arg(Args, const VOID *);
        // Pointers are shown with 16 digits whatever width was given.
        PutHex(Out, reinterpret_cast<UINTN>(P), 16);
        break;
      }
      default:
        // Unknown conversion: shown as written, so the mistake is visible in the output.
        Out.Put('%');
        Out.Put(static_cast<UINT32>(sizeof(CharT) == 1 ? static_cast<UINT8>(*F) : *F));
        break;
    }
  }
  return Out.Finish();
}

}  // namespace

// Returns the characters stored without the NUL, so cut output gives BufferChars - 1. A null
// Format yields an empty string.
UINTN UnicodeVSPrint(CHAR16 *Buffer, UINTN BufferChars, const CHAR16 *Format, va_list Args) {
  if (Buffer == nullptr || BufferChars == 0) return 0;
  Sink<CHAR16> Out(Buffer, BufferChars);
  return FormatCore(Out, Format, Args);
}

UINTN UnicodeSPrint(CHAR16 *Buffer, UINTN BufferChars, const CHAR16 *Format, ...) {
  va_list Args;
  va_start(Args, Format);
  UINTN N = UnicodeVSPrint(Buffer, BufferChars, Format, Args);
  va_end(Args);
  return N;
}

UINTN AsciiVSPrint(CHAR8 *Buffer, UINTN BufferChars, const CHAR8 *Format, va_list Args) {
  if (Buffer == nullptr || BufferChars == 0) return 0;
  Sink<CHAR8> Out(Buffer, BufferChars);
  return FormatCore(Out, Format, Args);
}

UINTN AsciiSPrint(CHAR8 *Buffer, UINTN BufferChars, const CHAR8 *Format, ...) {
  va_list Args;
  va_start(Args, Format);
  UINTN N = AsciiVSPrint(Buffer, BufferChars, Format, Args);
  va_end(Args);
  return N;
}

// Returns a pool buffer that the caller must free with FreePool, or null when the allocation
// fails.
CHAR16 *CatSPrint(const CHAR16 *Format, ...) {
  va_list Args;
  va_start(Args, Format);
  va_list Again;
  // The copy is taken before the counting pass, which uses up Args; the writing pass then starts
  // again from the first argument.
  va_copy(Again, Args);
  Sink<CHAR16> Counter(nullptr, 0);
  FormatCore(Counter, Format, Args);
  va_end(Args);

  // Wanted leaves out the NUL, hence the + 1. Both passes see the same format and arguments, so
  // the text fits exactly as long as the strings they point to do not change in between.
  const UINTN Chars = Counter.Wanted() + 1;
  CHAR16 *Result = static_cast<CHAR16 *>(AllocatePool(Chars * sizeof(CHAR16)));
  if (Result != nullptr) {
    Sink<CHAR16> Out(Result, Chars);
    FormatCore(Out, Format, Again);
  }
  va_end(Again);
  return Result;
}

// Never returns null, and the result is a constant string that must not be freed. Unlike %r, it
// does not show the value of an unknown status, only whether it is an error or a warning.
const CHAR8 *StatusName(EFI_STATUS Status) {
  const CHAR8 *Name = KnownStatusName(Status);
  if (Name != nullptr) return Name;
  return EFI_ERROR(Status) ? "Unknown Error" : "Unknown Warning";
}
