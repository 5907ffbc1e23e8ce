// A minimal HII string database for the emulator: strings per (package-list handle, string id,
// language), served through EFI_HII_STRING_PROTOCOL, which every BeginBoot installs. Host only.
//
//   emu::Machine M;
//   EFI_HII_HANDLE Pkg = reinterpret_cast<EFI_HII_HANDLE>(0x5100);   // any value names a list
//   M.Hii().AddString(Pkg, 7, "en-US", u"Internal SSD");
//   M.Hii().AddString(Pkg, 7, "de-DE", u"Interne SSD");
//   M.BeginBoot();
//   ... driver code calls GetString(This, "de-DE", Pkg, 7, ...) ...
//
// GetString matches the language tag exactly (no best-match rules): a package list that has no
// string in that language answers EFI_INVALID_LANGUAGE, an unknown id EFI_NOT_FOUND, an unknown
// list EFI_NOT_FOUND. The strings persist across boots, like the machine's other description.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <tuple>

#include "platform/uefi_hii.h"

namespace emu {

class Machine;

class HiiStrings {
 public:
  HiiStrings();
  HiiStrings(const HiiStrings &) = delete;
  HiiStrings &operator=(const HiiStrings &) = delete;

  // Adds or replaces one string.
  void AddString(EFI_HII_HANDLE PackageList, EFI_STRING_ID Id, const std::string &Language,
                 const std::u16string &Text);
  // Drops every string of one package list, or of all.
  void RemovePackageList(EFI_HII_HANDLE PackageList);
  void Clear();

  EFI_HII_STRING_PROTOCOL *Protocol() { return &Table_.Protocol; }
  uint64_t GetStringCalls() const { return GetStringCalls_; }

  // Installs the protocol into the current boot (Machine::BeginBoot calls it).
  void Install(Machine &M);

 private:
  struct TableWithOwner {
    EFI_HII_STRING_PROTOCOL Protocol;  // first member: the interface handed out
    HiiStrings *Self;
  };
  using Key = std::tuple<EFI_HII_HANDLE, EFI_STRING_ID, std::string>;

  static EFI_STATUS EFIAPI GetStringThunk(const EFI_HII_STRING_PROTOCOL *This, const CHAR8 *Language,
                                          EFI_HII_HANDLE PackageList, EFI_STRING_ID StringId, EFI_STRING String,
                                          UINTN *StringSize, EFI_FONT_INFO **StringFontInfo);
  EFI_STATUS GetString(const CHAR8 *Language, EFI_HII_HANDLE PackageList, EFI_STRING_ID StringId, EFI_STRING String,
                       UINTN *StringSize, EFI_FONT_INFO **StringFontInfo);
  bool HasPackageList(EFI_HII_HANDLE PackageList) const;
  bool HasLanguage(EFI_HII_HANDLE PackageList, const std::string &Language) const;

  TableWithOwner Table_;
  std::map<Key, std::u16string> Strings_;
  uint64_t GetStringCalls_ = 0;
};

// Called by Machine::BeginBoot after the hardware.
void InstallHiiStrings(Machine &M);

}  // namespace emu
