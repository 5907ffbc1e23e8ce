// The emulated variable store with the UEFI attribute rules.
#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <utility>

#include "emulator/emulator.h"

namespace emu {

namespace {

constexpr uint32_t kKnownAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                      EFI_VARIABLE_RUNTIME_ACCESS | EFI_VARIABLE_HARDWARE_ERROR_RECORD |
                                      EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS |
                                      EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_APPEND_WRITE;
constexpr uint32_t kEnhancedAuthenticatedAccess = 0x00000080u;

size_t Align4(size_t N) { return (N + 3) & ~size_t(3); }

size_t StoredBytes(const StoredVariable &V) { return VariableStore::EntryBytes(V.Name.size(), V.Data.size()); }

}  // namespace

size_t VariableStore::EntryBytes(size_t NameChars, size_t DataBytes) {
  return kHeaderBytes + Align4((NameChars + 1) * 2) + Align4(DataBytes);
}

size_t VariableStore::UsedBytes() const {
  size_t N = 0;
  for (const auto &V : Vars_) N += StoredBytes(V);
  return N;
}

const StoredVariable *VariableStore::Find(const std::u16string &Name, const EFI_GUID &Guid) const {
  for (const auto &V : Vars_)
    if (V.Name == Name && V.Guid == Guid) return &V;
  return nullptr;
}

EFI_STATUS VariableStore::Get(const std::u16string &Name, const EFI_GUID &Guid, uint32_t *Attributes, UINTN *DataSize,
                              void *Data) const {
  if (Name.empty() || DataSize == nullptr) return EFI_INVALID_PARAMETER;
  const StoredVariable *V = Find(Name, Guid);
  if (V == nullptr) return EFI_NOT_FOUND;
  if (*DataSize < V->Data.size()) {
    *DataSize = V->Data.size();
    if (Attributes != nullptr) *Attributes = V->Attributes;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Data == nullptr) return EFI_INVALID_PARAMETER;
  if (!V->Data.empty()) std::memcpy(Data, V->Data.data(), V->Data.size());
  *DataSize = V->Data.size();
  if (Attributes != nullptr) *Attributes = V->Attributes;
  return EFI_SUCCESS;
}

EFI_STATUS VariableStore::Set(const std::u16string &Name, const EFI_GUID &Guid, uint32_t Attributes, UINTN DataSize,
                              const void *Data) {
  if (Name.empty()) return EFI_INVALID_PARAMETER;
  if (DataSize != 0 && Data == nullptr) return EFI_INVALID_PARAMETER;
  auto Fail = FailWrites_.find(Name);
  if (Fail != FailWrites_.end()) return Fail->second;
  if (Attributes & kEnhancedAuthenticatedAccess) return EFI_UNSUPPORTED;
  if (Attributes & ~kKnownAttributes) return EFI_INVALID_PARAMETER;
  if (Attributes & (EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS))
    return EFI_UNSUPPORTED;

  const bool Append = Attributes & EFI_VARIABLE_APPEND_WRITE;
  const uint32_t Stored = Attributes & ~EFI_VARIABLE_APPEND_WRITE;
  auto It = std::find_if(Vars_.begin(), Vars_.end(),
                         [&](const StoredVariable &V) { return V.Name == Name && V.Guid == Guid; });

  // Attributes 0 deletes whatever is there.
  if (Stored == 0 && !Append) {
    if (It == Vars_.end()) return EFI_NOT_FOUND;
    Vars_.erase(It);
    return EFI_SUCCESS;
  }
  if ((Stored & EFI_VARIABLE_RUNTIME_ACCESS) && !(Stored & EFI_VARIABLE_BOOTSERVICE_ACCESS))
    return EFI_INVALID_PARAMETER;
  const uint32_t HwErr = EFI_VARIABLE_HARDWARE_ERROR_RECORD | EFI_VARIABLE_NON_VOLATILE |
                         EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
  if ((Stored & EFI_VARIABLE_HARDWARE_ERROR_RECORD) && (Stored & HwErr) != HwErr) return EFI_INVALID_PARAMETER;
  if (Stored == 0) return EFI_INVALID_PARAMETER;  // APPEND_WRITE alone names no variable kind
  if (It != Vars_.end() && It->Attributes != Stored) return EFI_INVALID_PARAMETER;

  if (DataSize == 0) {
    if (Append) return EFI_SUCCESS;  // appending nothing changes nothing
    if (It == Vars_.end()) return EFI_NOT_FOUND;
    Vars_.erase(It);
    return EFI_SUCCESS;
  }

  const uint8_t *Bytes = static_cast<const uint8_t *>(Data);
  size_t Before = It != Vars_.end() ? StoredBytes(*It) : 0;
  size_t After = EntryBytes(Name.size(), (Append && It != Vars_.end() ? It->Data.size() : 0) + DataSize);
  if (MaxVariable_ != 0 && After > MaxVariable_) return EFI_OUT_OF_RESOURCES;
  if (Capacity_ != 0 && UsedBytes() - Before + After > Capacity_) return EFI_OUT_OF_RESOURCES;

  if (It == Vars_.end()) {
    Vars_.push_back(StoredVariable{Name, Guid, Stored, std::vector<uint8_t>(Bytes, Bytes + DataSize)});
  } else if (Append) {
    It->Data.insert(It->Data.end(), Bytes, Bytes + DataSize);
  } else {
    It->Data.assign(Bytes, Bytes + DataSize);
  }
  return EFI_SUCCESS;
}

EFI_STATUS VariableStore::GetNextName(UINTN *NameSize, CHAR16 *Name, EFI_GUID *Guid) const {
  if (NameSize == nullptr || Name == nullptr || Guid == nullptr) return EFI_INVALID_PARAMETER;
  // The input name must end within the buffer it came in.
  size_t MaxChars = *NameSize / 2;
  size_t Len = 0;
  while (Len < MaxChars && Name[Len] != 0) ++Len;
  if (Len == MaxChars) return EFI_INVALID_PARAMETER;
  std::u16string Current(Name, Len);

  size_t Next = 0;
  if (!Current.empty()) {
    auto It = std::find_if(Vars_.begin(), Vars_.end(),
                           [&](const StoredVariable &V) { return V.Name == Current && V.Guid == *Guid; });
    if (It == Vars_.end()) return EFI_INVALID_PARAMETER;
    Next = static_cast<size_t>(It - Vars_.begin()) + 1;
  }
  if (Next >= Vars_.size()) return EFI_NOT_FOUND;
  const StoredVariable &V = Vars_[Next];
  UINTN Needed = (V.Name.size() + 1) * 2;
  if (*NameSize < Needed) {
    *NameSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(Name, V.Name.c_str(), Needed);
  *Guid = V.Guid;
  *NameSize = Needed;
  return EFI_SUCCESS;
}

void VariableStore::Put(const std::u16string &Name, const EFI_GUID &Guid, uint32_t Attributes,
                        std::vector<uint8_t> Data) {
  for (auto &V : Vars_) {
    if (V.Name == Name && V.Guid == Guid) {
      V.Attributes = Attributes;
      V.Data = std::move(Data);
      return;
    }
  }
  Vars_.push_back(StoredVariable{Name, Guid, Attributes, std::move(Data)});
}

void VariableStore::PutAll(std::vector<StoredVariable> Vars) {
  std::set<std::pair<std::string, std::u16string>> Present;
  for (const StoredVariable &V : Vars_) Present.insert({GuidToString(V.Guid), V.Name});
  for (StoredVariable &V : Vars) {
    if (!Present.insert({GuidToString(V.Guid), V.Name}).second) {
      Put(V.Name, V.Guid, V.Attributes, std::move(V.Data));  // replaces the one stored
      continue;
    }
    Vars_.push_back(std::move(V));
  }
}

bool VariableStore::Erase(const std::u16string &Name, const EFI_GUID &Guid) {
  auto It = std::find_if(Vars_.begin(), Vars_.end(),
                         [&](const StoredVariable &V) { return V.Name == Name && V.Guid == Guid; });
  if (It == Vars_.end()) return false;
  Vars_.erase(It);
  return true;
}

std::vector<StoredVariable> VariableStore::All() const {
  std::vector<StoredVariable> R = Vars_;
  std::sort(R.begin(), R.end(), [](const StoredVariable &A, const StoredVariable &B) {
    if (A.Guid != B.Guid) return GuidLess()(A.Guid, B.Guid);
    return A.Name < B.Name;
  });
  return R;
}

void VariableStore::DropVolatile() {
  Vars_.erase(std::remove_if(Vars_.begin(), Vars_.end(),
                             [](const StoredVariable &V) { return !(V.Attributes & EFI_VARIABLE_NON_VOLATILE); }),
              Vars_.end());
}

void VariableStore::FailWritesOf(const std::u16string &Name, EFI_STATUS Status) {
  if (Status == EFI_SUCCESS) {
    FailWrites_.erase(Name);
  } else {
    FailWrites_[Name] = Status;
  }
}

}  // namespace emu
