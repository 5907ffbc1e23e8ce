// Parsing the <ConfigHdr> of a configuration string.
#include "platform/hii_config_header.h"

#include "platform/strings.h"

namespace {

constexpr UINTN kGuidDigits = 32;
constexpr UINTN kGuidStart = 5;   // after "GUID="
constexpr UINTN kNameStart = 43;  // after "GUID=<32>&NAME="

int HexValue(CHAR16 C) {
  if (C >= u'0' && C <= u'9') return C - u'0';
  if (C >= u'a' && C <= u'f') return C - u'a' + 10;
  if (C >= u'A' && C <= u'F') return C - u'A' + 10;
  return -1;
}

bool StartsWith(const CHAR16 *Text, UINTN Length, UINTN At, const CHAR16 *Literal) {
  for (UINTN I = 0; Literal[I] != 0; ++I)
    if (At + I >= Length || Text[At + I] != Literal[I]) return false;
  return true;
}

}  // namespace

EFI_STATUS ParseConfigHeader(const CHAR16 *Text, CONFIG_HEADER *Out) {
  if (Text == nullptr || Out == nullptr) return EFI_INVALID_PARAMETER;
  // Everything below stays inside the string's own length.
  const UINTN Length = StrnLen(Text, kNameStart + 4 * (sizeof Out->Name / sizeof Out->Name[0]) + 1);
  if (Length <= kNameStart || !StartsWith(Text, Length, 0, u"GUID=") || !StartsWith(Text, Length, 37, u"&NAME="))
    return EFI_INVALID_PARAMETER;
  UINT8 *Guid = reinterpret_cast<UINT8 *>(&Out->Guid);
  for (UINTN I = 0; I < kGuidDigits; I += 2) {
    const int Hi = HexValue(Text[kGuidStart + I]), Lo = HexValue(Text[kGuidStart + I + 1]);
    if (Hi < 0 || Lo < 0) return EFI_INVALID_PARAMETER;
    Guid[I / 2] = static_cast<UINT8>(Hi << 4 | Lo);
  }
  UINTN End = kNameStart;
  while (End < Length && Text[End] != u'&') ++End;
  const UINTN Digits = End - kNameStart;
  const UINTN Capacity = sizeof Out->Name / sizeof Out->Name[0];
  // A name fills whole characters, has at least one and leaves room for its NUL.
  if (Digits == 0 || Digits % 4 != 0 || Digits / 4 >= Capacity) return EFI_INVALID_PARAMETER;
  // The name ends at '&' or at the string's end; anything else (the length bound cut it) is refused.
  if (End == Length && Text[End] != 0) return EFI_INVALID_PARAMETER;
  for (UINTN C = 0; C < Digits / 4; ++C) {
    UINT16 V = 0;
    for (UINTN D = 0; D < 4; ++D) {
      const int X = HexValue(Text[kNameStart + 4 * C + D]);
      if (X < 0) return EFI_INVALID_PARAMETER;
      V = static_cast<UINT16>(V << 4 | X);
    }
    if (V == 0) return EFI_INVALID_PARAMETER;  // a NUL inside the name
    Out->Name[C] = static_cast<CHAR16>(V);
  }
  Out->Name[Digits / 4] = 0;
  return EFI_SUCCESS;
}
