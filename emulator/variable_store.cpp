// The emulated variable store with the UEFI attribute rules.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <utility>

#include "emulator/emulator.h"

namespace emu {

namespace {

// Keeps variables in a list in insertion order, with an index from each name to the list iterators
// of its entries and a running byte total in Used_. Append and Remove keep all three in step,
// while Set and Put change an existing entry in place and correct the total themselves. Set
// enforces the attribute rules, the injected failures and the size limits, and Put skips them.
// GetNextName walks the list in its own order, whereas All returns a sorted copy.
constexpr uint32_t kKnownAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                      EFI_VARIABLE_RUNTIME_ACCESS | EFI_VARIABLE_HARDWARE_ERROR_RECORD |
                                      EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS |
                                      EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_APPEND_WRITE;
// Left out of kKnownAttributes, so Set must test it before the unknown-bit check to answer
// EFI_UNSUPPORTED instead of EFI_INVALID_PARAMETER.
constexpr uint32_t kEnhancedAuthenticatedAccess = 0x00000080u;

size_t Align4(size_t N) { return (N + 3) & ~size_t(3); }

size_t StoredBytes(const StoredVariable &V) { return VariableStore::EntryBytes(V.Name.size(), V.Data.size()); }

}  // namespace

// The name is charged as two-byte characters with its terminator, and name and data are each
// padded to 4 bytes. A 4-character name with 5 data bytes costs kHeaderBytes + 12 + 8.
size_t VariableStore::EntryBytes(size_t NameChars, size_t DataBytes) {
  return kHeaderBytes + Align4((NameChars + 1) * 2) + Align4(DataBytes);
}

VariableStore::List::iterator VariableStore::Locate(const std::u16string &Name, const EFI_GUID &Guid) {
  auto It = ByName_.find(Name);
  if (It != ByName_.end())
    for (List::iterator V : It->second)
      if (V->Guid == Guid) return V;
  return Vars_.end();
}

VariableStore::List::const_iterator VariableStore::Locate(const std::u16string &Name, const EFI_GUID &Guid) const {
  auto It = ByName_.find(Name);
  if (It != ByName_.end())
    for (List::iterator V : It->second)
      if (V->Guid == Guid) return V;
  return Vars_.end();
}

void VariableStore::Append(StoredVariable V) {
  // Counted before the move below takes the name and data out of V.
  Used_ += StoredBytes(V);
  Vars_.push_back(std::move(V));
  auto It = std::prev(Vars_.end());
  // Indexed by the name inside the list element, since V has been moved from.
  ByName_[It->Name].push_back(It);
}

void VariableStore::Remove(List::iterator It) {
  Used_ -= StoredBytes(*It);
  // The index is cleaned up while the element still exists, because its name is the lookup key. A
  // name whose last entry goes is dropped too, so ByName_ holds no empty lists.
  auto Named = ByName_.find(It->Name);
  if (Named != ByName_.end()) {
    auto &L = Named->second;
    L.erase(std::remove(L.begin(), L.end(), It), L.end());
    if (L.empty()) ByName_.erase(Named);
  }
  Vars_.erase(It);
}

const StoredVariable *VariableStore::Find(const std::u16string &Name, const EFI_GUID &Guid) const {
  auto It = Locate(Name, Guid);
  return It == Vars_.end() ? nullptr : &*It;
}

EFI_STATUS VariableStore::Get(const std::u16string &Name, const EFI_GUID &Guid, uint32_t *Attributes, UINTN *DataSize,
                              void *Data) const {
  if (Name.empty() || DataSize == nullptr) return EFI_INVALID_PARAMETER;
  const StoredVariable *V = Find(Name, Guid);
  if (V == nullptr) return EFI_NOT_FOUND;
  // Tested before the null check on Data, so a caller can ask for the size with *DataSize 0 and a
  // null buffer. The attributes are reported in this case as well.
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
  // An injected failure applies to the name under every GUID and comes before the attribute
  // checks, so it also blocks deletions.
  auto Fail = FailWrites_.find(Name);
  if (Fail != FailWrites_.end()) return Fail->second;
  if (Attributes & kEnhancedAuthenticatedAccess) return EFI_UNSUPPORTED;
  if (Attributes & ~kKnownAttributes) return EFI_INVALID_PARAMETER;
  if (Attributes & (EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS))
    return EFI_UNSUPPORTED;

  const bool Append = Attributes & EFI_VARIABLE_APPEND_WRITE;
  // APPEND_WRITE describes this one write, not the variable, so it is stripped before attributes
  // are compared or stored.
  const uint32_t Stored = Attributes & ~EFI_VARIABLE_APPEND_WRITE;
  auto It = Locate(Name, Guid);

  // Attributes 0 deletes whatever is there.
  if (Stored == 0 && !Append) {
    if (It == Vars_.end()) return EFI_NOT_FOUND;
    Remove(It);
    return EFI_SUCCESS;
  }
  if ((Stored & EFI_VARIABLE_RUNTIME_ACCESS) && !(Stored & EFI_VARIABLE_BOOTSERVICE_ACCESS))
    return EFI_INVALID_PARAMETER;
  const uint32_t HwErr = EFI_VARIABLE_HARDWARE_ERROR_RECORD | EFI_VARIABLE_NON_VOLATILE |
                         EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
  if ((Stored & EFI_VARIABLE_HARDWARE_ERROR_RECORD) && (Stored & HwErr) != HwErr) return EFI_INVALID_PARAMETER;
  if (Stored == 0) return EFI_INVALID_PARAMETER;  // APPEND_WRITE alone names no variable kind
  // An existing variable keeps its attributes: to change them the caller must delete it first. The
  // deletion by DataSize 0 below also needs matching attributes, while the one by Attributes 0
  // above does not.
  if (It != Vars_.end() && It->Attributes != Stored) return EFI_INVALID_PARAMETER;

  if (DataSize == 0) {
    if (Append) return EFI_SUCCESS;  // appending nothing changes nothing
    if (It == Vars_.end()) return EFI_NOT_FOUND;
    Remove(It);
    return EFI_SUCCESS;
  }

  const uint8_t *Bytes = static_cast<const uint8_t *>(Data);
  size_t Before = It != Vars_.end() ? StoredBytes(*It) : 0;
  // The size the entry will have after the write; only an append keeps the old data in the sum.
  // Appending 3 bytes to 5 leaves the padded data at 8, so the charge does not grow.
  size_t After = EntryBytes(Name.size(), (Append && It != Vars_.end() ? It->Data.size() : 0) + DataSize);
  if (MaxVariable_ != 0 && After > MaxVariable_) return EFI_OUT_OF_RESOURCES;
  // The entry's old size is taken off first, so replacing a variable in a full store works when it
  // does not grow. A limit of 0 means no limit, here and above.
  if (Capacity_ != 0 && UsedBytes() - Before + After > Capacity_) return EFI_OUT_OF_RESOURCES;

  if (It == Vars_.end()) {
    // The local bool Append hides the method of that name, hence the explicit this.
    this->Append(StoredVariable{Name, Guid, Stored, std::vector<uint8_t>(Bytes, Bytes + DataSize)});
  } else if (Append) {
    It->Data.insert(It->Data.end(), Bytes, Bytes + DataSize);
    Used_ = Used_ - Before + After;
  } else {
    It->Data.assign(Bytes, Bytes + DataSize);
    Used_ = Used_ - Before + After;
  }
  return EFI_SUCCESS;
}

// An empty name starts the walk; any other name must still be in the store with its GUID. Deleting
// the current variable in mid-walk therefore makes the next call fail with EFI_INVALID_PARAMETER.
EFI_STATUS VariableStore::GetNextName(UINTN *NameSize, CHAR16 *Name, EFI_GUID *Guid) const {
  if (NameSize == nullptr || Name == nullptr || Guid == nullptr) return EFI_INVALID_PARAMETER;
  // The input name must end within the buffer it came in.
  size_t MaxChars = *NameSize / 2;
  size_t Len = 0;
  while (Len < MaxChars && Name[Len] != 0) ++Len;
  // No terminator was found within the buffer. This also rejects a *NameSize of 0 or 1, which has
  // no room for a single character.
  if (Len == MaxChars) return EFI_INVALID_PARAMETER;
  std::u16string Current(Name, Len);

  auto Next = Vars_.begin();
  if (!Current.empty()) {
    auto It = Locate(Current, *Guid);
    if (It == Vars_.end()) return EFI_INVALID_PARAMETER;
    Next = std::next(It);
  }
  if (Next == Vars_.end()) return EFI_NOT_FOUND;
  const StoredVariable &V = *Next;
  UINTN Needed = (V.Name.size() + 1) * 2;
  // Name and Guid stay untouched here, so the caller can retry from the same position with a
  // larger buffer.
  if (*NameSize < Needed) {
    *NameSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(Name, V.Name.c_str(), Needed);
  *Guid = V.Guid;
  *NameSize = Needed;
  return EFI_SUCCESS;
}

// Replaces attributes and data together, whatever they were, and an existing entry keeps its place
// in the GetNextName order.
void VariableStore::Put(const std::u16string &Name, const EFI_GUID &Guid, uint32_t Attributes,
                        std::vector<uint8_t> Data) {
  auto It = Locate(Name, Guid);
  if (It != Vars_.end()) {
    Used_ -= StoredBytes(*It);
    It->Attributes = Attributes;
    It->Data = std::move(Data);
    Used_ += StoredBytes(*It);
    return;
  }
  Append(StoredVariable{Name, Guid, Attributes, std::move(Data)});
}

void VariableStore::PutAll(std::vector<StoredVariable> Vars) {
  for (StoredVariable &V : Vars) Put(V.Name, V.Guid, V.Attributes, std::move(V.Data));
}

bool VariableStore::Erase(const std::u16string &Name, const EFI_GUID &Guid) {
  auto It = Locate(Name, Guid);
  if (It == Vars_.end()) return false;
  Remove(It);
  return true;
}

std::vector<StoredVariable> VariableStore::All() const {
  std::vector<StoredVariable> R(Vars_.begin(), Vars_.end());
  // Ordering by GUID and then by name makes the result independent of the order in which variables
  // were written.
  std::sort(R.begin(), R.end(), [](const StoredVariable &A, const StoredVariable &B) {
    if (A.Guid != B.Guid) return GuidLess()(A.Guid, B.Guid);
    return A.Name < B.Name;
  });
  return R;
}

void VariableStore::DropVolatile() {
  for (auto It = Vars_.begin(); It != Vars_.end();) {
    // Fetched before Remove, which invalidates It.
    auto Next = std::next(It);
    if (!(It->Attributes & EFI_VARIABLE_NON_VOLATILE)) Remove(It);
    It = Next;
  }
}

void VariableStore::FailWritesOf(const std::u16string &Name, EFI_STATUS Status) {
  if (Status == EFI_SUCCESS) {
    FailWrites_.erase(Name);
  } else {
    FailWrites_[Name] = Status;
  }
}

}  // namespace emu
