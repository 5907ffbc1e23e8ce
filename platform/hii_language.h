// Choosing the language of a package list for a requested language tag (RFC 4646 lookup, as
// HiiGetString and the host emulator's string protocol do it). Header-only and freestanding.
//
//   CHAR8 Tag[16];
//   if (HiiMatchLanguage("en-US;fr-FR", "en", Tag, sizeof Tag)) ...   // Tag is "en-US"
#pragma once

#include "platform/uefi_base.h"

namespace hii_language_detail {

inline CHAR8 HiiLowerAscii(CHAR8 C) { return C >= 'A' && C <= 'Z' ? static_cast<CHAR8>(C - 'A' + 'a') : C; }

// Whether the tag [Tag, Tag + TagLength) equals the first RangeLength characters of Requested (any
// case) or starts with them followed by '-'.
inline bool HiiTagInRange(const CHAR8 *Tag, UINTN TagLength, const CHAR8 *Requested, UINTN RangeLength) {
  if (TagLength < RangeLength) return false;
  for (UINTN i = 0; i < RangeLength; ++i)
    if (HiiLowerAscii(Tag[i]) != HiiLowerAscii(Requested[i])) return false;
  return TagLength == RangeLength || Tag[RangeLength] == '-';
}

// The first tag of the list in that range: its start and length; false when none.
inline bool HiiFindTagInRange(const CHAR8 *Available, const CHAR8 *Requested, UINTN RangeLength, bool Exact,
                              const CHAR8 **Tag, UINTN *TagLength) {
  for (const CHAR8 *P = Available; *P != 0;) {
    UINTN Length = 0;
    while (P[Length] != 0 && P[Length] != ';') ++Length;
    if (Length != 0 && (!Exact || Length == RangeLength) && HiiTagInRange(P, Length, Requested, RangeLength)) {
      *Tag = P;
      *TagLength = Length;
      return true;
    }
    P += Length;
    if (*P == ';') ++P;
  }
  return false;
}

}  // namespace hii_language_detail

// The tag of Available (RFC 4646 tags separated by ';', as GetLanguages lists them) that Requested
// selects: the same tag in any letter case, else the first tag that the requested tag, cut subtag
// by subtag from its end, is a range of (equal to it, or its start followed by '-': "en" selects
// "en-US", "en-GB-oed" selects "en-GB"). Copies the tag with its NUL into Out; FALSE when no tag
// matches, an argument is null or the tag does not fit OutSize bytes.
inline BOOLEAN HiiMatchLanguage(const CHAR8 *Available, const CHAR8 *Requested, CHAR8 *Out, UINTN OutSize) {
  if (Available == nullptr || Requested == nullptr || Out == nullptr || Requested[0] == 0) return FALSE;
  UINTN Length = 0;
  while (Requested[Length] != 0 && Requested[Length] != ';') ++Length;
  const CHAR8 *Tag = nullptr;
  UINTN TagLength = 0;
  bool Found = hii_language_detail::HiiFindTagInRange(Available, Requested, Length, /* Exact */ true, &Tag, &TagLength);
  for (UINTN Range = Length; !Found && Range != 0;) {
    Found = hii_language_detail::HiiFindTagInRange(Available, Requested, Range, /* Exact */ false, &Tag, &TagLength);
    while (Range != 0 && Requested[Range - 1] != '-') --Range;  // cut the last subtag
    if (Range != 0) --Range;                                      // and its '-'
  }
  if (!Found || TagLength + 1 > OutSize) return FALSE;
  for (UINTN i = 0; i < TagLength; ++i) Out[i] = Tag[i];
  Out[TagLength] = 0;
  return TRUE;
}

