#include "emulator/hii_database.h"

#include <cstring>
#include <type_traits>

#include "emulator/emulator.h"
#include "emulator/hii_strings.h"

namespace emu {

namespace {

uint16_t Le16(const uint8_t *P) { return static_cast<uint16_t>(P[0] | (P[1] << 8)); }
uint32_t Le32(const uint8_t *P) { return P[0] | (P[1] << 8) | (P[2] << 16) | (static_cast<uint32_t>(P[3]) << 24); }

// Reads one NUL-terminated UCS-2 string at *At (unaligned), not past End.
bool ReadUcs2(const uint8_t *Data, size_t *At, size_t End, std::u16string *Out) {
  Out->clear();
  while (*At + 2 <= End) {
    char16_t C = static_cast<char16_t>(Le16(Data + *At));
    *At += 2;
    if (C == 0) return true;
    Out->push_back(C);
  }
  return false;
}

// Walks the string blocks of one package [Start, End).
bool ParseStringBlocks(const uint8_t *D, size_t At, size_t End, std::map<EFI_STRING_ID, std::u16string> *Strings,
                       std::string *Reason) {
  uint32_t Id = 1;
  auto Fail = [&](const std::string &Why) {
    *Reason = Why + " at byte " + std::to_string(At);
    return false;
  };
  auto Define = [&](std::u16string S) {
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
        if (At + 1 > End) return Fail("truncated font block");
        ++At;
        [[fallthrough]];
      case EFI_HII_SIBT_STRING_UCS2:
        if (!ReadUcs2(D, &At, End, &S)) return Fail("string without its NUL");
        if (!Define(std::move(S))) return Fail("more than 65535 strings");
        break;
      case EFI_HII_SIBT_STRINGS_UCS2_FONT:
      case EFI_HII_SIBT_STRINGS_UCS2: {
        if (Type == EFI_HII_SIBT_STRINGS_UCS2_FONT) ++At;
        if (At + 2 > End) return Fail("truncated string-count block");
        uint16_t Count = Le16(D + At);
        At += 2;
        for (uint16_t i = 0; i < Count; ++i) {
          if (!ReadUcs2(D, &At, End, &S)) return Fail("string without its NUL");
          if (!Define(S)) return Fail("more than 65535 strings");
        }
        break;
      }
      case EFI_HII_SIBT_DUPLICATE: {
        if (At + 2 > End) return Fail("truncated duplicate block");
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
        const size_t Header = 2 + LengthBytes;
        if (At + 1 + LengthBytes > End) return Fail("truncated extended block");
        const uint8_t *L = D + At + 1;
        const size_t Length = LengthBytes == 1 ? L[0] : LengthBytes == 2 ? Le16(L) : Le32(L);
        if (Length < Header || At - 1 + Length > End) return Fail("extended block length out of range");
        At = At - 1 + Length;
        break;
      }
      default:
        return Fail("unsupported string block type " + std::to_string(Type));
    }
  }
  *Reason = "string blocks without EFI_HII_SIBT_END";
  return false;
}

bool ParseStringPackage(const uint8_t *D, size_t Start, size_t Length, HiiPackageListRecord *Out,
                        std::string *Reason) {
  if (Length < HII_STRING_PACKAGE_FIXED_SIZE + 1) {
    *Reason = "string package shorter than its header";
    return false;
  }
  const uint32_t HdrSize = Le32(D + Start + offsetof(EFI_HII_STRING_PACKAGE_HDR, HdrSize));
  const uint32_t InfoOffset = Le32(D + Start + offsetof(EFI_HII_STRING_PACKAGE_HDR, StringInfoOffset));
  if (HdrSize < HII_STRING_PACKAGE_FIXED_SIZE + 1 || HdrSize > Length || InfoOffset < HdrSize || InfoOffset > Length) {
    *Reason = "string package header sizes out of range";
    return false;
  }
  const char *Tag = reinterpret_cast<const char *>(D + Start + HII_STRING_PACKAGE_FIXED_SIZE);
  const size_t TagRoom = HdrSize - HII_STRING_PACKAGE_FIXED_SIZE;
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

HiiDatabase::HiiDatabase() {
  std::memset(&Table_, 0, sizeof(Table_));
  Table_.Protocol.NewPackageList = NewPackageListThunk;
  Table_.Protocol.RemovePackageList = RemovePackageListThunk;
  Table_.Self = this;
  static_assert(std::is_standard_layout_v<TableWithOwner>);
  static_assert(offsetof(TableWithOwner, Protocol) == 0);
}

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
    if (Length < sizeof(EFI_HII_PACKAGE_HEADER) || At + Length > Total) {
      *Reason = "package length " + std::to_string(Length) + " at byte " + std::to_string(At) + " out of range";
      return false;
    }
    if (Type == EFI_HII_PACKAGE_END) return true;
    if (Type == EFI_HII_PACKAGE_STRINGS) {
      if (!ParseStringPackage(D, At, Length, Out, Reason)) return false;
    } else {
      ++Out->OtherPackages[Type];
    }
    At += Length;
  }
  *Reason = "no end package";
  return false;
}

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
  const uint32_t Total = Le32(D + offsetof(EFI_HII_PACKAGE_LIST_HEADER, PackageLength));
  HiiPackageListRecord R;
  std::string Reason;
  EFI_STATUS S = EFI_SUCCESS;
  if (!Parse(D, Total, &R, &Reason)) {
    S = EFI_INVALID_PARAMETER;
  } else {
    R.Handle = reinterpret_cast<EFI_HII_HANDLE>(Self->NextHandle_);
    Self->NextHandle_ += 0x10;
    R.DriverHandle = DriverHandle;
    if (M != nullptr)
      for (const auto &[Language, Strings] : R.Strings)
        for (const auto &[Id, Text] : Strings) M->Hii().AddString(R.Handle, Id, Language, Text);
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
    if (Machine *M = Machine::Current()) M->Hii().RemovePackageList(Handle);
    Self->Lists_.erase(It);
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

void HiiDatabase::Install(Machine &M) {
  for (const HiiPackageListRecord &R : Lists_) M.Hii().RemovePackageList(R.Handle);
  Lists_.clear();
  NewCalls_ = 0;
  M.InstallProtocol(gEfiHiiDatabaseProtocolGuid, Protocol());
}

HiiDatabase &Machine::HiiPackages() {
  if (!HiiDb_) HiiDb_ = std::make_shared<HiiDatabase>();
  return *HiiDb_;
}

void InstallHiiDatabase(Machine &M) { M.HiiPackages().Install(M); }

}  // namespace emu
