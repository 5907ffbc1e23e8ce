/*
 * Turns package-list bytes into records and back, and answers the HII database protocol from those
 * records. NewPackageList and UpdatePackageList both run Parse over the whole list first, and
 * touch registered state only when it succeeds. After that the data is split: strings live in the
 * machine's HiiStrings under the list's handle, while the other packages stay as raw bytes in the
 * record in Lists_. Export joins the two halves again, and ListPackageLists asks HiiStrings
 * whether a list has strings. A record's own Strings map therefore shows what was registered, not
 * later edits.
 */
#include "emulator/hii_database.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "emulator/emulator.h"
#include "emulator/hii_strings.h"

namespace emu {

namespace {

// Reads byte by byte because package data is packed and P may be unaligned. The bytes 34 12 give
// 0x1234.
uint16_t Le16(const uint8_t *P) { return static_cast<uint16_t>(P[0] | (P[1] << 8)); }
// The top byte is widened to unsigned before the shift, since shifting an int into its sign bit
// would be a signed overflow for values from 0x80 up.
uint32_t Le32(const uint8_t *P) { return P[0] | (P[1] << 8) | (P[2] << 16) | (static_cast<uint32_t>(P[3]) << 24); }

// Reads one NUL-terminated UCS-2 string at *At (unaligned), not past End.
bool ReadUcs2(const uint8_t *Data, size_t *At, size_t End, std::u16string *Out) {
  // On success *At ends just past the NUL; on failure it ends where the scan ran out, which is the
  // position the caller puts in its error text.
  Out->clear();
  size_t Stop = *At;
  while (Stop + 2 <= End && Le16(Data + Stop) != 0) Stop += 2;
  // Fewer than two bytes remain, so no NUL can follow. With *At = 10 and End = 15 the scan stops
  // at 14, and the line below computes the same 14 as 15 - 5 % 2.
  if (Stop + 2 > End) {
    *At = End - (End - *At) % 2;
    return false;
  }
  // Stop is on the NUL here, so the terminator is not part of Out. A string that starts with its
  // NUL gives an empty Out and still succeeds.
  Out->resize((Stop - *At) / 2);
  for (size_t i = 0; i < Out->size(); ++i) (*Out)[i] = static_cast<char16_t>(Le16(Data + *At + 2 * i));
  *At = Stop + 2;
  return true;
}

// Walks the string blocks of one package [Start, End).
bool ParseStringBlocks(const uint8_t *D, size_t At, size_t End, std::map<EFI_STRING_ID, std::u16string> *Strings,
                       std::string *Reason) {
  // IDs are implicit: they start at 1 and grow by one per string, and skip blocks move them on.
  // The counter is 32 bits wide so that it can pass 0xFFFF and be noticed instead of wrapping to
  // 0.
  uint32_t Id = 1;
  // At is captured by reference, so the message gives the position reached at the time of failure,
  // counted from the start of the package list and not of this package.
  auto Fail = [&](const std::string &Why) {
    *Reason = Why + " at byte " + std::to_string(At);
    return false;
  };
  auto Define = [&](std::u16string S) {
    // A skip that carries Id past 0xFFFF is no error by itself; the failure comes when a string is
    // then defined.
    if (Id > 0xFFFF) return false;
    (*Strings)[static_cast<EFI_STRING_ID>(Id++)] = std::move(S);
    return true;
  };
  while (At < End) {
    const uint8_t Type = D[At++];
    std::u16string S;
    switch (Type) {
      case EFI_HII_SIBT_END:
        return true;
      case EFI_HII_SIBT_STRING_UCS2_FONT:
        // The font variant has one extra byte, the font identifier, before the text. It is stepped
        // over, and the rest is read as a plain UCS-2 string.
        if (At + 1 > End) return Fail("truncated font block");
        ++At;
        [[fallthrough]];
      case EFI_HII_SIBT_STRING_UCS2:
        if (!ReadUcs2(D, &At, End, &S)) return Fail("string without its NUL");
        if (!Define(std::move(S))) return Fail("more than 65535 strings");
        break;
      case EFI_HII_SIBT_STRINGS_UCS2_FONT:
      case EFI_HII_SIBT_STRINGS_UCS2: {
        // No bounds check is needed for this byte alone, because the count check on the next line
        // already covers the advanced position.
        if (Type == EFI_HII_SIBT_STRINGS_UCS2_FONT) ++At;
        if (At + 2 > End) return Fail("truncated string-count block");
        uint16_t Count = Le16(D + At);
        At += 2;
        for (uint16_t i = 0; i < Count; ++i) {
          if (!ReadUcs2(D, &At, End, &S)) return Fail("string without its NUL");
          // S is copied, not moved, because the loop reuses it; ReadUcs2 clears it before each
          // read.
          if (!Define(S)) return Fail("more than 65535 strings");
        }
        break;
      }
      case EFI_HII_SIBT_DUPLICATE: {
        if (At + 2 > End) return Fail("truncated duplicate block");
        // The lookup sees the strings defined so far in this package, so a duplicate can refer
        // back but not forward.
        auto It = Strings->find(Le16(D + At));
        At += 2;
        if (It == Strings->end()) return Fail("duplicate of an undefined string");
        if (!Define(It->second)) return Fail("more than 65535 strings");
        break;
      }
      case EFI_HII_SIBT_SKIP1:
        if (At + 1 > End) return Fail("truncated skip block");
        Id += D[At++];
        break;
      case EFI_HII_SIBT_SKIP2:
        if (At + 2 > End) return Fail("truncated skip block");
        Id += Le16(D + At);
        At += 2;
        break;
      case EFI_HII_SIBT_EXT1:
      case EFI_HII_SIBT_EXT2:
      case EFI_HII_SIBT_EXT4: {
        // Block length counts the whole block from its type byte.
        const size_t LengthBytes = Type == EFI_HII_SIBT_EXT1 ? 1 : Type == EFI_HII_SIBT_EXT2 ? 2 : 4;
        // The smallest legal length: the type byte, a second type byte and the length field
        // itself. Requiring it also guarantees that At moves forward.
        const size_t Header = 2 + LengthBytes;
        if (At + 1 + LengthBytes > End) return Fail("truncated extended block");
        const uint8_t *L = D + At + 1;
        const size_t Length = LengthBytes == 1 ? L[0] : LengthBytes == 2 ? Le16(L) : Le32(L);
        if (Length < Header || At - 1 + Length > End) return Fail("extended block length out of range");
        // At is already one past the type byte, hence the - 1. For an EXT2 block at byte 40 with
        // Length 10, At is 41 here and becomes 50, the first byte after the block.
        At = At - 1 + Length;
        break;
      }
      default:
        return Fail("unsupported string block type " + std::to_string(Type));
    }
  }
  *Reason = "string blocks without EFI_HII_SIBT_END";
  // Running exactly to the end of the package is still a failure; success needs the explicit end
  // block.
  return false;
}

bool ParseStringPackage(const uint8_t *D, size_t Start, size_t Length, HiiPackageListRecord *Out,
                        std::string *Reason) {
  // The extra byte is the least room a language tag field can take. The check also makes the fixed
  // header fields read below lie inside the package.
  if (Length < HII_STRING_PACKAGE_FIXED_SIZE + 1) {
    *Reason = "string package shorter than its header";
    return false;
  }
  const uint32_t HdrSize = Le32(D + Start + offsetof(EFI_HII_STRING_PACKAGE_HDR, HdrSize));
  const uint32_t InfoOffset = Le32(D + Start + offsetof(EFI_HII_STRING_PACKAGE_HDR, StringInfoOffset));
  // Both values come from the input and are used as offsets, so they must be in order: header,
  // then string blocks, then package end. InfoOffset equal to Length passes here but fails later,
  // as there is no room for an end block.
  if (HdrSize < HII_STRING_PACKAGE_FIXED_SIZE + 1 || HdrSize > Length || InfoOffset < HdrSize || InfoOffset > Length) {
    *Reason = "string package header sizes out of range";
    return false;
  }
  const char *Tag = reinterpret_cast<const char *>(D + Start + HII_STRING_PACKAGE_FIXED_SIZE);
  const size_t TagRoom = HdrSize - HII_STRING_PACKAGE_FIXED_SIZE;
  // The search is bounded by the header, so a result equal to TagRoom means that no NUL was found
  // within it.
  const size_t TagLength = strnlen(Tag, TagRoom);
  if (TagLength == TagRoom || TagLength == 0) {
    *Reason = "string package language tag empty or without its NUL";
    return false;
  }
  const std::string Language(Tag, TagLength);
  if (Out->Strings.count(Language) != 0) {
    *Reason = "two string packages for " + Language;
    return false;
  }
  // Strings are gathered in a local map and moved into Out after the whole package has parsed, so
  // a bad package leaves no partial language behind.
  std::map<EFI_STRING_ID, std::u16string> Strings;
  if (!ParseStringBlocks(D, Start + InfoOffset, Start + Length, &Strings, Reason)) {
    *Reason = Language + ": " + *Reason;
    return false;
  }
  Out->Languages.push_back(Language);
  Out->Strings[Language] = std::move(Strings);
  return true;
}

}  // namespace

// The protocol pointer handed out is also the address of Table_, which is how the static thunks
// get from This back to the object through Self. That cast relies on the two assertions below. The
// table is zeroed first, so protocol entries not assigned here are null.
HiiDatabase::HiiDatabase() {
  std::memset(&Table_, 0, sizeof(Table_));
  Table_.Protocol.NewPackageList = NewPackageListThunk;
  Table_.Protocol.RemovePackageList = RemovePackageListThunk;
  Table_.Protocol.UpdatePackageList = UpdatePackageListThunk;
  Table_.Protocol.ListPackageLists = ListPackageListsThunk;
  Table_.Protocol.ExportPackageLists = ExportPackageListsThunk;
  Table_.Protocol.GetPackageListHandle = GetPackageListHandleThunk;
  Table_.Self = this;
  static_assert(std::is_standard_layout_v<TableWithOwner>);
  static_assert(offsetof(TableWithOwner, Protocol) == 0);
}

// On failure Out may already hold packages that parsed before the bad one, so callers must discard
// it. Handle and DriverHandle stay null here; NewPackageListThunk fills them in.
bool HiiDatabase::Parse(const uint8_t *D, size_t Size, HiiPackageListRecord *Out, std::string *Reason) {
  *Out = HiiPackageListRecord{};
  if (D == nullptr || Size < sizeof(EFI_HII_PACKAGE_LIST_HEADER)) {
    *Reason = "shorter than the package-list header";
    return false;
  }
  std::memcpy(&Out->Guid, D, sizeof(EFI_GUID));
  const uint32_t Total = Le32(D + offsetof(EFI_HII_PACKAGE_LIST_HEADER, PackageLength));
  if (Total < sizeof(EFI_HII_PACKAGE_LIST_HEADER) || Total > Size) {
    *Reason = "PackageLength " + std::to_string(Total) + " out of range";
    return false;
  }
  size_t At = sizeof(EFI_HII_PACKAGE_LIST_HEADER);
  while (At < Total) {
    if (At + sizeof(EFI_HII_PACKAGE_HEADER) > Total) {
      *Reason = "truncated package header at byte " + std::to_string(At);
      return false;
    }
    const uint32_t Word = Le32(D + At);
    const size_t Length = HiiPackageLength(Word);
    const uint8_t Type = HiiPackageType(Word);
    // A package length includes its 4-byte header. Refusing anything smaller keeps a zero length
    // from looping forever and makes the header of each stored package readable later.
    if (Length < sizeof(EFI_HII_PACKAGE_HEADER) || At + Length > Total) {
      *Reason = "package length " + std::to_string(Length) + " at byte " + std::to_string(At) + " out of range";
      return false;
    }
    // The end package finishes the parse even when Total reaches further; bytes after it are not
    // looked at.
    if (Type == EFI_HII_PACKAGE_END) return true;
    if (Type == EFI_HII_PACKAGE_STRINGS) {
      if (!ParseStringPackage(D, At, Length, Out, Reason)) return false;
    } else {
      ++Out->OtherPackages[Type];
      Out->Packages.emplace_back(D + At, D + At + Length);
    }
    At += Length;
  }
  *Reason = "no end package";
  return false;
}

// The pointer goes into the Lists_ vector, so it is good until a list is registered or removed or
// the next Install. The same holds for FindByHandle and FindMutable.
const HiiPackageListRecord *HiiDatabase::Find(const EFI_GUID &Guid) const {
  for (const HiiPackageListRecord &R : Lists_)
    if (std::memcmp(&R.Guid, &Guid, sizeof(Guid)) == 0) return &R;
  return nullptr;
}

EFI_STATUS EFIAPI HiiDatabase::NewPackageListThunk(const EFI_HII_DATABASE_PROTOCOL *This,
                                                   const EFI_HII_PACKAGE_LIST_HEADER *PackageList,
                                                   EFI_HANDLE DriverHandle, EFI_HII_HANDLE *Handle) {
  if (This == nullptr || PackageList == nullptr || Handle == nullptr) return EFI_INVALID_PARAMETER;
  HiiDatabase *Self = reinterpret_cast<const TableWithOwner *>(This)->Self;
  Machine *M = Machine::Current();
  ++Self->NewCalls_;
  const uint8_t *D = reinterpret_cast<const uint8_t *>(PackageList);
  // The protocol passes no buffer size, so the list's own PackageLength serves as the bound for
  // Parse. The caller's buffer must really hold that many bytes.
  const uint32_t Total = Le32(D + offsetof(EFI_HII_PACKAGE_LIST_HEADER, PackageLength));
  HiiPackageListRecord R;
  std::string Reason;
  EFI_STATUS S = EFI_SUCCESS;
  if (!Parse(D, Total, &R, &Reason)) {
    S = EFI_INVALID_PARAMETER;
  } else {
    // Handle numbers are used up by successful registrations alone, and the counter is not reset
    // by Install, so a handle from an earlier boot is not given out again.
    R.Handle = reinterpret_cast<EFI_HII_HANDLE>(Self->NextHandle_);
    Self->NextHandle_ += 0x10;
    R.DriverHandle = DriverHandle;
    // Must come before R is moved into Lists_ below, which would leave R.Strings empty. Without a
    // current machine the strings stay in the record alone.
    if (M != nullptr) M->Hii().AddPackageStrings(R.Handle, R.Strings);
    *Handle = R.Handle;
    Self->Lists_.push_back(std::move(R));
  }
  if (M != nullptr && M->TraceOn())
    M->Trace("HiiNewPackageList(%u bytes) = %s%s%s", Total, StatusToString(S).c_str(), Reason.empty() ? "" : ": ",
             Reason.c_str());
  return S;
}

EFI_STATUS EFIAPI HiiDatabase::RemovePackageListThunk(const EFI_HII_DATABASE_PROTOCOL *This, EFI_HII_HANDLE Handle) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  HiiDatabase *Self = reinterpret_cast<const TableWithOwner *>(This)->Self;
  for (auto It = Self->Lists_.begin(); It != Self->Lists_.end(); ++It) {
    if (It->Handle != Handle) continue;
    // The strings are held outside the record, so they have to be dropped separately; otherwise
    // they would outlive the list under its handle.
    if (Machine *M = Machine::Current()) M->Hii().RemovePackageList(Handle);
    Self->Lists_.erase(It);
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

std::vector<std::vector<uint8_t>> HiiPackageListRecord::FormPackages() const {
  std::vector<std::vector<uint8_t>> Forms;
  for (const std::vector<uint8_t> &P : Packages)
    if (P.size() >= sizeof(EFI_HII_PACKAGE_HEADER) && HiiPackageType(Le32(P.data())) == EFI_HII_PACKAGE_FORMS)
      Forms.emplace_back(P.begin() + sizeof(EFI_HII_PACKAGE_HEADER), P.end());
  return Forms;
}

const HiiPackageListRecord *HiiDatabase::FindByHandle(EFI_HII_HANDLE Handle) const {
  for (const HiiPackageListRecord &R : Lists_)
    if (R.Handle == Handle) return &R;
  return nullptr;
}

HiiPackageListRecord *HiiDatabase::FindMutable(EFI_HII_HANDLE Handle) {
  for (HiiPackageListRecord &R : Lists_)
    if (R.Handle == Handle) return &R;
  return nullptr;
}

namespace {

// Overwrites four bytes in place, so Out must already reach At + 4. It fills in sizes that are
// known after the rest has been written.
void PutLe32(std::vector<uint8_t> &Out, size_t At, uint32_t V) {
  for (int i = 0; i < 4; ++i) Out[At + i] = static_cast<uint8_t>(V >> (8 * i));
}

// One string package for Language from the current strings of the list: UCS-2 blocks for the
// IDs that exist, skip blocks over gaps, the end block.
std::vector<uint8_t> BuildStringPackage(const std::map<EFI_STRING_ID, std::u16string> &Strings,
                                        const std::string &Language) {
  // The fixed part starts as zeros, and fields not set below stay zero. The language tag and its
  // NUL follow it, so HdrSize for "en-US" is the fixed size plus 6.
  std::vector<uint8_t> P(HII_STRING_PACKAGE_FIXED_SIZE, 0);
  P.insert(P.end(), Language.begin(), Language.end());
  P.push_back(0);
  const uint32_t HdrSize = static_cast<uint32_t>(P.size());
  PutLe32(P, offsetof(EFI_HII_STRING_PACKAGE_HDR, HdrSize), HdrSize);
  PutLe32(P, offsetof(EFI_HII_STRING_PACKAGE_HDR, StringInfoOffset), HdrSize);
  // Sets the low byte of the field, giving string 1 as the language's name; the zero fill supplies
  // the high byte.
  P[offsetof(EFI_HII_STRING_PACKAGE_HDR, LanguageName)] = 1;
  uint32_t Next = 1;
  for (const auto &[Id, Text] : Strings) {
    // Depends on the map being sorted by ID. For IDs 1, 2 and 5, Next is 3 when 5 comes up, so a
    // SKIP1 of 2 is written and the parser counts back to 5. A gap of 300 takes SKIP2 with the
    // bytes 2C 01.
    for (uint32_t Gap = Id - Next; Gap > 0;) {
      const uint32_t Step = std::min<uint32_t>(Gap, 0xFFFF);
      if (Step <= 0xFF) {
        P.push_back(EFI_HII_SIBT_SKIP1);
        P.push_back(static_cast<uint8_t>(Step));
      } else {
        P.push_back(EFI_HII_SIBT_SKIP2);
        P.push_back(static_cast<uint8_t>(Step));
        P.push_back(static_cast<uint8_t>(Step >> 8));
      }
      Gap -= Step;
    }
    P.push_back(EFI_HII_SIBT_STRING_UCS2);
    for (char16_t C : Text) {
      P.push_back(static_cast<uint8_t>(C));
      P.push_back(static_cast<uint8_t>(C >> 8));
    }
    P.push_back(0);
    P.push_back(0);
    // The unsigned 32-bit sum lets Next become 65536 after the last possible ID without wrapping.
    Next = Id + 1u;
  }
  P.push_back(EFI_HII_SIBT_END);
  // The package word holds the total length, so it is written once the end block is in place.
  PutLe32(P, 0, HiiPackageWord(static_cast<uint32_t>(P.size()), EFI_HII_PACKAGE_STRINGS));
  return P;
}

}  // namespace

std::vector<uint8_t> HiiDatabase::Export(EFI_HII_HANDLE Handle) const {
  const HiiPackageListRecord *R = FindByHandle(Handle);
  if (R == nullptr) return {};
  std::vector<uint8_t> Out(sizeof(EFI_HII_PACKAGE_LIST_HEADER), 0);
  std::memcpy(Out.data(), &R->Guid, sizeof(EFI_GUID));
  Machine *M = Machine::Current();
  if (M != nullptr) {
    HiiStrings &Strings = M->Hii();
    // String packages are rebuilt from HiiStrings and written ahead of the others, so the order
    // may differ from the list that was registered.
    for (const std::string &Language : Strings.Languages(Handle)) {
      const std::vector<uint8_t> P = BuildStringPackage(Strings.StringsOf(Handle, Language), Language);
      Out.insert(Out.end(), P.begin(), P.end());
    }
  }
  for (const std::vector<uint8_t> &P : R->Packages) Out.insert(Out.end(), P.begin(), P.end());
  const uint32_t End = HiiPackageWord(sizeof(EFI_HII_PACKAGE_HEADER), EFI_HII_PACKAGE_END);
  for (int i = 0; i < 4; ++i) Out.push_back(static_cast<uint8_t>(End >> (8 * i)));
  // PackageLength covers the whole list with its header and end package, so it is patched in last.
  PutLe32(Out, offsetof(EFI_HII_PACKAGE_LIST_HEADER, PackageLength), static_cast<uint32_t>(Out.size()));
  return Out;
}

EFI_STATUS EFIAPI HiiDatabase::UpdatePackageListThunk(const EFI_HII_DATABASE_PROTOCOL *This, EFI_HII_HANDLE Handle,
                                                      const EFI_HII_PACKAGE_LIST_HEADER *PackageList) {
  if (This == nullptr || PackageList == nullptr) return EFI_INVALID_PARAMETER;
  HiiDatabase *Self = reinterpret_cast<const TableWithOwner *>(This)->Self;
  HiiPackageListRecord *Target = Self->FindMutable(Handle);
  if (Target == nullptr) return EFI_NOT_FOUND;
  const uint8_t *D = reinterpret_cast<const uint8_t *>(PackageList);
  HiiPackageListRecord Update;
  std::string Reason;
  EFI_STATUS S = EFI_SUCCESS;
  // Parsing into a separate record means that a malformed update changes nothing in the target.
  if (!Parse(D, Le32(D + offsetof(EFI_HII_PACKAGE_LIST_HEADER, PackageLength)), &Update, &Reason)) {
    S = EFI_INVALID_PARAMETER;
  } else {
    // Old packages of all updated types go first and the new ones are appended afterwards. Doing
    // both in one pass would delete a new package when the update has two of the same type. An
    // update with two form packages thus replaces one old form package by both.
    for (const auto &[Type, Count] : Update.OtherPackages) {
      auto &P = Target->Packages;
      // Type is copied into the capture because C++17 lambdas cannot capture a structured binding
      // by name.
      P.erase(std::remove_if(P.begin(), P.end(),
                             [Type = Type](const std::vector<uint8_t> &Old) { return HiiPackageType(Le32(Old.data())) == Type; }),
              P.end());
      Target->OtherPackages[Type] = 0;
    }
    for (const std::vector<uint8_t> &P : Update.Packages) {
      Target->Packages.push_back(P);
      ++Target->OtherPackages[HiiPackageType(Le32(P.data()))];
    }
    // Strings are merged by ID and language: an ID in the update overwrites the text, and IDs it
    // does not mention keep theirs.
    if (Machine *M = Machine::Current())
      for (const auto &[Language, Strings] : Update.Strings)
        for (const auto &[Id, Text] : Strings) M->Hii().AddString(Handle, Id, Language, Text);
  }
  if (Machine *M = Machine::Current(); M != nullptr && M->TraceOn())
    M->Trace("HiiUpdatePackageList(%p) = %s%s%s", Handle, StatusToString(S).c_str(), Reason.empty() ? "" : ": ",
             Reason.c_str());
  return S;
}

EFI_STATUS EFIAPI HiiDatabase::ListPackageListsThunk(const EFI_HII_DATABASE_PROTOCOL *This, UINT8 PackageType,
                                                     const EFI_GUID *PackageGuid, UINTN *HandleBufferLength,
                                                     EFI_HII_HANDLE *Handle) {
  if (This == nullptr || HandleBufferLength == nullptr) return EFI_INVALID_PARAMETER;
  HiiDatabase *Self = reinterpret_cast<const TableWithOwner *>(This)->Self;
  std::vector<EFI_HII_HANDLE> Found;
  Machine *M = Machine::Current();
  for (const HiiPackageListRecord &R : Self->Lists_) {
    // HiiStrings is asked instead of the record, so languages added after registration count too.
    const bool HasStrings = M != nullptr && !M->Hii().Languages(R.Handle).empty();
    // The count is compared with zero as well, because an update can leave a type in the map with
    // a count of 0.
    if (PackageType == EFI_HII_PACKAGE_TYPE_ALL || (PackageType == EFI_HII_PACKAGE_STRINGS && HasStrings) ||
        (R.OtherPackages.count(PackageType) != 0 && R.OtherPackages.at(PackageType) != 0))
      Found.push_back(R.Handle);
  }
  if (Found.empty()) return EFI_NOT_FOUND;
  const UINTN Needed = Found.size() * sizeof(EFI_HII_HANDLE);
  // Sizes are in bytes, not handles. A null Handle acts as a size query: two matches on a 64-bit
  // build report 16.
  if (*HandleBufferLength < Needed || Handle == nullptr) {
    *HandleBufferLength = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(Handle, Found.data(), Needed);
  *HandleBufferLength = Needed;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI HiiDatabase::ExportPackageListsThunk(const EFI_HII_DATABASE_PROTOCOL *This, EFI_HII_HANDLE Handle,
                                                       UINTN *BufferSize, EFI_HII_PACKAGE_LIST_HEADER *Buffer) {
  if (This == nullptr || BufferSize == nullptr) return EFI_INVALID_PARAMETER;
  HiiDatabase *Self = reinterpret_cast<const TableWithOwner *>(This)->Self;
  if (Handle == nullptr) return EFI_UNSUPPORTED;  // exporting every list at once is not offered
  const std::vector<uint8_t> Out = Self->Export(Handle);
  // Empty can mean an unknown handle alone, since a known list exports at least its header and the
  // end package.
  if (Out.empty()) return EFI_NOT_FOUND;
  if (*BufferSize < Out.size() || Buffer == nullptr) {
    *BufferSize = Out.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(Buffer, Out.data(), Out.size());
  *BufferSize = Out.size();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI HiiDatabase::GetPackageListHandleThunk(const EFI_HII_DATABASE_PROTOCOL *This,
                                                         EFI_HII_HANDLE PackageListHandle, EFI_HANDLE *DriverHandle) {
  if (This == nullptr || DriverHandle == nullptr) return EFI_INVALID_PARAMETER;
  HiiDatabase *Self = reinterpret_cast<const TableWithOwner *>(This)->Self;
  const HiiPackageListRecord *R = Self->FindByHandle(PackageListHandle);
  // An unknown handle is reported as a bad parameter here, unlike the EFI_NOT_FOUND of the other
  // calls.
  if (R == nullptr) return EFI_INVALID_PARAMETER;
  *DriverHandle = R->DriverHandle;
  return EFI_SUCCESS;
}

void HiiDatabase::Install(Machine &M) {
  // Needs the handles in Lists_, so it runs before the clear. Strings that tests added under other
  // handles are not touched by this loop.
  for (const HiiPackageListRecord &R : Lists_) M.Hii().RemovePackageList(R.Handle);
  Lists_.clear();
  NewCalls_ = 0;
  M.InstallProtocol(gEfiHiiDatabaseProtocolGuid, Protocol());
}

// Created on first use, so it can be reached before the first boot; later calls return the object
// that HiiDb_ holds.
HiiDatabase &Machine::HiiPackages() {
  if (!HiiDb_) HiiDb_ = std::make_shared<HiiDatabase>();
  return *HiiDb_;
}

void InstallHiiDatabase(Machine &M) { M.HiiPackages().Install(M); }

}  // namespace emu
