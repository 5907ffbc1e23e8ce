// The HII string database of the emulator: strings per (package-list handle, string id,
// language), served through EFI_HII_STRING_PROTOCOL, which every BeginBoot installs. Host only.
//
//   emu::Machine M;
//   EFI_HII_HANDLE Pkg = reinterpret_cast<EFI_HII_HANDLE>(0x5100);   // any value names a list
//   M.Hii().AddString(Pkg, 7, "en-US", u"Internal SSD");
//   M.Hii().AddString(Pkg, 7, "de-DE", u"Interne SSD");
//   M.BeginBoot();
//   ... driver code calls GetString(This, "de-DE", Pkg, 7, ...) ...
//
// GetString picks the list's language by RFC 4646 tag matching (MatchLanguage): the same tag in any
// case first, then the requested tag cut subtag by subtag from the right ("de-AT" -> "de"), each
// range matching a tag equal to it or starting with it and a '-'. A list without any match answers
// EFI_INVALID_LANGUAGE, an unknown id EFI_NOT_FOUND, an unknown list EFI_NOT_FOUND.
// NewString reserves a new ID (one above the list's highest) in every language of the list, with
// the text in the language given and an empty string in the others; SetString changes one
// language's text of an existing ID (a new language joins the list); GetLanguages lists the
// languages in the order they were added, separated by ';'. The strings persist across boots,
// like the machine's other description.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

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
  // The list's languages in the order they were added.
  // Every string of a new package list: language -> ID -> text (what the database parsed).
  void AddPackageStrings(EFI_HII_HANDLE PackageList,
                         const std::map<std::string, std::map<EFI_STRING_ID, std::u16string>> &Strings);
  std::vector<std::string> Languages(EFI_HII_HANDLE PackageList) const;
  // Every string of one language of the list, by ID.
  std::map<EFI_STRING_ID, std::u16string> StringsOf(EFI_HII_HANDLE PackageList, const std::string &Language) const;
  // One string as stored (no language matching); null when absent.
  const std::u16string *Find(EFI_HII_HANDLE PackageList, EFI_STRING_ID Id, const std::string &Language) const;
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

  static EFI_STATUS EFIAPI NewStringThunk(const EFI_HII_STRING_PROTOCOL *This, EFI_HII_HANDLE PackageList,
                                          EFI_STRING_ID *StringId, const CHAR8 *Language, const CHAR16 *LanguageName,
                                          const EFI_STRING String, const EFI_FONT_INFO *StringFontInfo);
  static EFI_STATUS EFIAPI SetStringThunk(const EFI_HII_STRING_PROTOCOL *This, EFI_HII_HANDLE PackageList,
                                          EFI_STRING_ID StringId, const CHAR8 *Language, const EFI_STRING String,
                                          const EFI_FONT_INFO *StringFontInfo);
  static EFI_STATUS EFIAPI GetLanguagesThunk(const EFI_HII_STRING_PROTOCOL *This, EFI_HII_HANDLE PackageList,
                                             CHAR8 *Languages, UINTN *LanguagesSize);
  static EFI_STATUS EFIAPI GetStringThunk(const EFI_HII_STRING_PROTOCOL *This, const CHAR8 *Language,
                                          EFI_HII_HANDLE PackageList, EFI_STRING_ID StringId, EFI_STRING String,
                                          UINTN *StringSize, EFI_FONT_INFO **StringFontInfo);
  EFI_STATUS GetString(const CHAR8 *Language, EFI_HII_HANDLE PackageList, EFI_STRING_ID StringId, EFI_STRING String,
                       UINTN *StringSize, EFI_FONT_INFO **StringFontInfo);
  bool HasPackageList(EFI_HII_HANDLE PackageList) const;
  bool HasLanguage(EFI_HII_HANDLE PackageList, const std::string &Language) const;

  TableWithOwner Table_;
  std::map<Key, std::u16string> Strings_;
  std::map<EFI_HII_HANDLE, std::vector<std::string>> Languages_;  // per list, in order of arrival
  uint64_t GetStringCalls_ = 0;
};

// The tag of Available that RFC 4646 matching picks for Requested (see above); empty when none.
std::string MatchLanguage(const std::vector<std::string> &Available, const std::string &Requested);

// Called by Machine::BeginBoot after the hardware.
void InstallHiiStrings(Machine &M);

}  // namespace emu
