// EFI_HII_DATABASE_PROTOCOL for the emulator: NewPackageList parses the string packages of a
// package list and puts their strings into the machine's HiiStrings (emulator/hii_strings.h), so
// that one EFI_HII_STRING_PROTOCOL serves what drivers register and what tests add by hand.
// Packages of other types (forms above all) are kept as they came, in order. UpdatePackageList
// replaces, for each package type in the update, the list's packages of that type (string
// packages update the strings); ExportPackageLists writes a list back (its string packages
// rebuilt from the current strings, so strings added by NewString/SetString are in it);
// ListPackageLists and GetPackageListHandle answer from the registered lists. Host only.
//
//   emu::Machine M;
//   M.BeginBoot();                                  // installs the protocol
//   ... driver calls NewPackageList(This, List, nullptr, &Handle) ...
//   const emu::HiiPackageListRecord *R = M.HiiPackages().Find(gSomeListGuid);
//   R->Languages;                                   // in package order, e.g. {"en-US", "de-DE"}
//   R->Strings.at("de-DE").at(1);                   // string 1 of that language
//
// Malformed input (a length past the list, a string without its NUL, an unknown string block)
// makes NewPackageList answer EFI_INVALID_PARAMETER and register nothing. Package lists live for
// one boot: the next BeginBoot drops them and their strings.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/uefi_hii_database.h"

namespace emu {

class Machine;

struct HiiPackageListRecord {
  EFI_GUID Guid = {};
  EFI_HII_HANDLE Handle = nullptr;
  EFI_HANDLE DriverHandle = nullptr;
  std::vector<std::string> Languages;                              // string packages, in order
  std::map<std::string, std::map<EFI_STRING_ID, std::u16string>> Strings;  // per language, by ID
  std::map<uint8_t, size_t> OtherPackages;                         // type -> count
  std::vector<std::vector<uint8_t>> Packages;  // every package other than strings, header included, in order

  // The op-codes of each form package (the bytes after the package header).
  std::vector<std::vector<uint8_t>> FormPackages() const;
};

class HiiDatabase {
 public:
  HiiDatabase();
  HiiDatabase(const HiiDatabase &) = delete;
  HiiDatabase &operator=(const HiiDatabase &) = delete;

  EFI_HII_DATABASE_PROTOCOL *Protocol() { return &Table_.Protocol; }
  const std::vector<HiiPackageListRecord> &Lists() const { return Lists_; }
  // The first list registered under Guid in this boot; null when none.
  const HiiPackageListRecord *Find(const EFI_GUID &Guid) const;
  const HiiPackageListRecord *FindByHandle(EFI_HII_HANDLE Handle) const;
  // The list as ExportPackageLists writes it; empty for an unknown handle.
  std::vector<uint8_t> Export(EFI_HII_HANDLE Handle) const;
  uint64_t NewPackageListCalls() const { return NewCalls_; }

  // Parses a whole package list into a record (no registration). False with a reason on bad input.
  static bool Parse(const uint8_t *Data, size_t Size, HiiPackageListRecord *Out, std::string *Reason);

  // Drops the lists of the last boot and installs the protocol (Machine::BeginBoot calls it).
  void Install(Machine &M);

 private:
  struct TableWithOwner {
    EFI_HII_DATABASE_PROTOCOL Protocol;  // first member: the interface handed out
    HiiDatabase *Self;
  };
  static EFI_STATUS EFIAPI NewPackageListThunk(const EFI_HII_DATABASE_PROTOCOL *This,
                                               const EFI_HII_PACKAGE_LIST_HEADER *PackageList,
                                               EFI_HANDLE DriverHandle, EFI_HII_HANDLE *Handle);
  static EFI_STATUS EFIAPI RemovePackageListThunk(const EFI_HII_DATABASE_PROTOCOL *This, EFI_HII_HANDLE Handle);
  static EFI_STATUS EFIAPI UpdatePackageListThunk(const EFI_HII_DATABASE_PROTOCOL *This, EFI_HII_HANDLE Handle,
                                                  const EFI_HII_PACKAGE_LIST_HEADER *PackageList);
  static EFI_STATUS EFIAPI ListPackageListsThunk(const EFI_HII_DATABASE_PROTOCOL *This, UINT8 PackageType,
                                                 const EFI_GUID *PackageGuid, UINTN *HandleBufferLength,
                                                 EFI_HII_HANDLE *Handle);
  static EFI_STATUS EFIAPI ExportPackageListsThunk(const EFI_HII_DATABASE_PROTOCOL *This, EFI_HII_HANDLE Handle,
                                                   UINTN *BufferSize, EFI_HII_PACKAGE_LIST_HEADER *Buffer);
  static EFI_STATUS EFIAPI GetPackageListHandleThunk(const EFI_HII_DATABASE_PROTOCOL *This,
                                                     EFI_HII_HANDLE PackageListHandle, EFI_HANDLE *DriverHandle);
  HiiPackageListRecord *FindMutable(EFI_HII_HANDLE Handle);

  TableWithOwner Table_;
  std::vector<HiiPackageListRecord> Lists_;
  uint64_t NewCalls_ = 0;
  uintptr_t NextHandle_ = 0x48494900;  // handle values are opaque; these never collide with pool
};

void InstallHiiDatabase(Machine &M);

}  // namespace emu
