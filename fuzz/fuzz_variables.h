// A small variable store for fuzz targets whose outside data are variables: the fuzzer's input is
// a list of records, each naming one of a fixed set of variables and giving its bytes, and the
// runtime services serve them with the UEFI size rules (EFI_BUFFER_TOO_SMALL with the size). Each
// value is an exactly sized heap copy, so a read past a variable's end is caught.
//
//   fuzz::Platform &P = fuzz::StartPlatform();
//   fuzz::VariableStore Store;                  // one per input
//   Store.Load(Data, Size);                     // records: selector byte, 16-bit length, bytes
//   Store.Install(P);                           // GetVariable/SetVariable of the runtime services
//
// Writes replace or delete a stored value (a name outside the set is refused with
// EFI_OUT_OF_RESOURCES, which the driver code must handle as it handles a full store).
#pragma once

#include "bootmanager/platform_variables.h"
#include "fuzz/fuzz_platform.h"
#include "platform/guids.h"

namespace fuzz {

struct VariableName {
  const CHAR16 *Name;
  const EFI_GUID *Guid;
};

// The variables a record can name: its selector modulo the table size.
inline constexpr VariableName kVariableNames[] = {
    {u"ZQ_UefiBootOrder", &gVendorVariableGuid},   {u"ZQ_LegacyBootOrder", &gVendorVariableGuid},
    {u"BootOrder", &gEfiGlobalVariableGuid},        {u"ZQ_SecurityOptions", &gVendorVariableGuid},
    {u"BootNext", &gEfiGlobalVariableGuid},         {u"ZQ_BootOptions", &gVendorVariableGuid},
    {u"Boot0000", &gEfiGlobalVariableGuid},         {u"Boot0001", &gEfiGlobalVariableGuid},
    {u"Boot0002", &gEfiGlobalVariableGuid},         {u"Boot0003", &gEfiGlobalVariableGuid},
    {u"Boot0004", &gEfiGlobalVariableGuid},         {u"Boot0005", &gEfiGlobalVariableGuid},
    {u"Boot0006", &gEfiGlobalVariableGuid},         {u"Boot0007", &gEfiGlobalVariableGuid},
    {u"Boot00000001", &gVendorVariableGuid},        {u"Boot00000002", &gVendorVariableGuid},
};
inline constexpr size_t kVariableCount = sizeof(kVariableNames) / sizeof(kVariableNames[0]);

inline bool SameName(const CHAR16 *A, const CHAR16 *B) {
  while (*A != 0 && *A == *B) ++A, ++B;
  return *A == *B;
}

class VariableStore {
 public:
  VariableStore() { Current() = this; }
  ~VariableStore() {
    for (size_t i = 0; i < kVariableCount; ++i) free(Values_[i]);
    Current() = nullptr;
  }
  VariableStore(const VariableStore &) = delete;
  VariableStore &operator=(const VariableStore &) = delete;

  // Records until the input ends: selector, little-endian 16-bit length, the bytes (cut short at
  // the end of the input). A later record of the same variable replaces the earlier one.
  void Load(const uint8_t *Data, size_t Size) {
    Reader In(Data, Size);
    while (In.RestSize() >= 3) {
      const size_t Index = In.Int<uint8_t>() % kVariableCount;
      size_t Length = In.Int<uint16_t>();
      if (Length > In.RestSize()) Length = In.RestSize();
      const uint8_t *Bytes = nullptr;
      In.Take(Length, &Bytes);
      Put(Index, Bytes, Length);
    }
  }

  void Install(Platform &P) {
    P.RuntimeServices.GetVariable = GetVariable;
    P.RuntimeServices.SetVariable = SetVariable;
    P.SystemTable.RuntimeServices = &P.RuntimeServices;
    InitializeLibrary(nullptr, &P.SystemTable);
  }

  // The stored bytes of a variable of the set, or null when absent.
  const uint8_t *Value(const CHAR16 *Name, const EFI_GUID &Guid, size_t *Size) const {
    const int i = Find(Name, &Guid);
    if (i < 0 || !Present_[i]) return nullptr;
    *Size = Sizes_[i];
    return Values_[i];
  }

 private:
  static VariableStore *&Current() {
    static VariableStore *S = nullptr;
    return S;
  }

  static int Find(const CHAR16 *Name, const EFI_GUID *Guid) {
    if (Name == nullptr || Guid == nullptr) return -1;
    for (size_t i = 0; i < kVariableCount; ++i)
      if (*kVariableNames[i].Guid == *Guid && SameName(kVariableNames[i].Name, Name)) return static_cast<int>(i);
    return -1;
  }

  void Put(size_t i, const uint8_t *Bytes, size_t Length) {
    free(Values_[i]);
    Values_[i] = static_cast<uint8_t *>(malloc(Length == 0 ? 1 : Length));
    if (Length != 0) memcpy(Values_[i], Bytes, Length);
    Sizes_[i] = Length;
    Present_[i] = Length != 0;  // a variable holds at least one byte
  }

  static EFI_STATUS EFIAPI GetVariable(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 *Attributes, UINTN *DataSize,
                                       VOID *Data) {
    VariableStore *S = Current();
    if (S == nullptr || DataSize == nullptr) return EFI_INVALID_PARAMETER;
    const int i = Find(Name, Guid);
    if (i < 0 || !S->Present_[i]) return EFI_NOT_FOUND;
    if (Attributes != nullptr) *Attributes = 7;
    if (*DataSize < S->Sizes_[i]) {
      *DataSize = S->Sizes_[i];
      return EFI_BUFFER_TOO_SMALL;
    }
    if (Data == nullptr) return EFI_INVALID_PARAMETER;
    memcpy(Data, S->Values_[i], S->Sizes_[i]);
    *DataSize = S->Sizes_[i];
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI SetVariable(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes, UINTN DataSize,
                                       const VOID *Data) {
    VariableStore *S = Current();
    if (S == nullptr) return EFI_INVALID_PARAMETER;
    const int i = Find(Name, Guid);
    if (i < 0) return EFI_OUT_OF_RESOURCES;
    if (DataSize == 0 || Attributes == 0) {
      if (!S->Present_[i]) return EFI_NOT_FOUND;
      S->Put(static_cast<size_t>(i), nullptr, 0);
      return EFI_SUCCESS;
    }
    if (Data == nullptr) return EFI_INVALID_PARAMETER;
    S->Put(static_cast<size_t>(i), static_cast<const uint8_t *>(Data), DataSize);
    return EFI_SUCCESS;
  }

  uint8_t *Values_[kVariableCount] = {};
  size_t Sizes_[kVariableCount] = {};
  bool Present_[kVariableCount] = {};
};

}  // namespace fuzz
