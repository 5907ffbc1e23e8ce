// Runtime services of the emulated platform: variables (counted and traced), time, reset and the
// monotonic counter. The rest answer EFI_UNSUPPORTED.
#include <cstring>
#include <optional>

#include "emulator/boot_state.h"

namespace emu {

namespace {

// Limits the search for a terminator to 32768 characters, so an unterminated name ends in an error
// and not in an endless scan.
constexpr size_t kMaxNameChars = 32 * 1024;

// The arguments are evaluated only while tracing is on, which spares the string building
// otherwise. Machine::Current() is dereferenced without a test, so use this only after the
// function has checked for null.
#define RT_TRACE(...)                                                          \
  do {                                                                         \
    if (Machine::Current()->TraceOn()) Machine::Current()->Trace(__VA_ARGS__); \
  } while (0)

// Copies a NUL-terminated UCS-2 name, looking at no more than kMaxNameChars characters.
bool ReadName(const CHAR16 *Name, std::u16string *Out) {
  if (Name == nullptr) return false;
  for (size_t i = 0; i < kMaxNameChars; ++i) {
    // An empty name also counts as read, which is why callers test Name.empty() themselves.
    // Characters are appended, so Out must be empty on entry. Null, or no terminator within the
    // limit, gives false.
    if (Name[i] == 0) return true;
    Out->push_back(Name[i]);
  }
  return false;
}

bool ValidTime(const EFI_TIME &T) {
  static const uint8_t Days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is checked first because it indexes Days in the next test. April 31 then fails, as
  // Days[3] is 30.
  if (T.Year < 1900 || T.Year > 9999 || T.Month < 1 || T.Month > 12) return false;
  if (T.Day < 1 || T.Day > Days[T.Month - 1]) return false;
  if (T.Hour > 23 || T.Minute > 59 || T.Second > 59 || T.Nanosecond > 999999999) return false;
  // 2047 is the UEFI value for an unspecified time zone; other values are minutes from UTC, at
  // most one day either way.
  if (!(T.TimeZone == 2047 || (T.TimeZone >= -1440 && T.TimeZone <= 1440))) return false;
  // Just the two defined daylight flags, bits 0 and 1, may be set.
  return (T.Daylight & ~3) == 0;
}

}  // namespace

static EFI_STATUS EFIAPI EmuGetVariable(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 *Attributes,
                                        UINTN *DataSize, VOID *Data) {
  Machine *M = Machine::Current();
  if (M == nullptr) return EFI_NOT_READY;
  // Counted before the arguments are checked, so rejected calls are included.
  ++M->BootCounters().GetVariableCalls;
  std::u16string Name;
  EFI_STATUS S;
  // The incoming buffer size is saved because Get may overwrite *DataSize; the trace shows both
  // the size offered and the resulting one.
  UINTN In = DataSize ? *DataSize : 0;
  if (!ReadName(VariableName, &Name) || Name.empty() || VendorGuid == nullptr || DataSize == nullptr) {
    S = EFI_INVALID_PARAMETER;
  } else {
    S = M->Variables().Get(Name, *VendorGuid, Attributes, DataSize, Data);
  }
  // Reading *DataSize is possible for these two results because a null DataSize has already led to
  // EFI_INVALID_PARAMETER.
  RT_TRACE("GetVariable(%s, %s, %llu) = %s%s", Utf16ToTrace(VariableName, 256).c_str(),
           VendorGuid ? GuidToString(*VendorGuid).c_str() : "(null)", static_cast<unsigned long long>(In),
           StatusToString(S).c_str(),
           (S == EFI_SUCCESS || S == EFI_BUFFER_TOO_SMALL) ? (", size " + std::to_string(*DataSize)).c_str() : "");
  return S;
}

static EFI_STATUS EFIAPI EmuSetVariable(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 Attributes,
                                        UINTN DataSize, const VOID *Data) {
  Machine *M = Machine::Current();
  if (M == nullptr) return EFI_NOT_READY;
  // Attempts made after the power is lost, or with bad arguments, count too.
  ++M->BootCounters().SetVariableCalls;
  std::u16string Name;
  EFI_STATUS S;
  bool Changed = false;
  if (M->PowerLost()) {
    S = EFI_DEVICE_ERROR;  // nothing reaches the store once the power is gone
  } else if (!ReadName(VariableName, &Name) || Name.empty() || VendorGuid == nullptr) {
    S = EFI_INVALID_PARAMETER;
  } else {
    const StoredVariable *Old = M->Variables().Find(Name, *VendorGuid);
    // The old value is copied, not just pointed to, because Set may change or remove the entry
    // behind Old before the comparison.
    std::optional<StoredVariable> Before;
    if (Old != nullptr) Before = *Old;
    S = M->Variables().Set(Name, *VendorGuid, Attributes, DataSize, Data);
    const StoredVariable *New = M->Variables().Find(Name, *VendorGuid);
    // The store is the same if the variable is absent before and after, or if attributes and bytes
    // both match. Writing 01 over 01 with equal attributes is the same; writing 02 over 01 is not.
    const bool Same = (!Before && New == nullptr) ||
                      (Before && New != nullptr && Before->Attributes == New->Attributes && Before->Data == New->Data);
    // EFI_NOT_FOUND belongs here as well: deleting a variable that does not exist is a write
    // without effect.
    if ((S == EFI_SUCCESS || S == EFI_NOT_FOUND) && Same) ++M->BootCounters().UnchangedWrites;
    Changed = S == EFI_SUCCESS && !Same;
  }
  // Adds the size the caller passed, even if the content did not change; a delete with size 0 adds
  // nothing.
  if (S == EFI_SUCCESS) M->BootCounters().BytesWritten += DataSize;
  RT_TRACE("SetVariable(%s, %s, 0x%x, %llu) = %s", Utf16ToTrace(VariableName, 256).c_str(),
           VendorGuid ? GuidToString(*VendorGuid).c_str() : "(null)", Attributes,
           static_cast<unsigned long long>(DataSize), StatusToString(S).c_str());
  // This has to stay last: after a power loss nothing below would run, so the counters and the
  // trace line must be complete by now.
  if (Changed) M->NoteStoreChange(Name);  // an injected power loss does not return
  return S;
}

static EFI_STATUS EFIAPI EmuGetNextVariableName(UINTN *VariableNameSize, CHAR16 *VariableName, EFI_GUID *VendorGuid) {
  Machine *M = Machine::Current();
  if (M == nullptr) return EFI_NOT_READY;
  // The position of the enumeration lies in the caller's name and GUID, which the store replaces
  // with the next pair. The name is traced only on success, when the buffer holds a valid result.
  EFI_STATUS S = M->Variables().GetNextName(VariableNameSize, VariableName, VendorGuid);
  RT_TRACE("GetNextVariableName() = %s%s%s", StatusToString(S).c_str(), S == EFI_SUCCESS ? " " : "",
           S == EFI_SUCCESS ? Utf16ToTrace(VariableName, kMaxNameChars).c_str() : "");
  return S;
}

static EFI_STATUS EFIAPI EmuQueryVariableInfo(UINT32 Attributes, UINT64 *MaximumVariableStorageSize,
                                              UINT64 *RemainingVariableStorageSize, UINT64 *MaximumVariableSize) {
  Machine *M = Machine::Current();
  if (M == nullptr) return EFI_NOT_READY;
  // The append flag alone does not describe a kind of variable, so it is masked out first: 0x40 is
  // refused just like 0.
  if (MaximumVariableStorageSize == nullptr || RemainingVariableStorageSize == nullptr ||
      MaximumVariableSize == nullptr || (Attributes & ~EFI_VARIABLE_APPEND_WRITE) == 0)
    return EFI_INVALID_PARAMETER;
  // Runtime access requires boot service access: 0x4 is refused, while 0x6 passes this test.
  if ((Attributes & EFI_VARIABLE_RUNTIME_ACCESS) && !(Attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS))
    return EFI_INVALID_PARAMETER;
  if (Attributes & (EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS))
    return EFI_UNSUPPORTED;
  // A store that reports capacity 0 is presented as one of 0x40000 bytes (256 KiB).
  uint64_t Capacity = M->Variables().Capacity() != 0 ? M->Variables().Capacity() : 0x40000;
  // With 0x1000 bytes used of 0x40000, 0x3F000 remain. The comparison below keeps the unsigned
  // subtraction from wrapping when usage reaches past the capacity. A per-variable limit of 0
  // falls back to the whole capacity.
  uint64_t Used = M->Variables().BytesUsed();
  *MaximumVariableStorageSize = Capacity;
  *RemainingVariableStorageSize = Used < Capacity ? Capacity - Used : 0;
  *MaximumVariableSize = M->Variables().MaxVariableBytes() != 0 ? M->Variables().MaxVariableBytes() : Capacity;
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI EmuGetTime(EFI_TIME *Time, EFI_TIME_CAPABILITIES *Capabilities) {
  Machine *M = Machine::Current();
  if (M == nullptr) return EFI_NOT_READY;
  if (Time == nullptr) return EFI_INVALID_PARAMETER;
  *Time = M->CurrentTime();
  if (Capabilities != nullptr) {
    // The resolution is in counts per second, so the clock is described as ticking once a second.
    Capabilities->Resolution = 1;
    Capabilities->Accuracy = 50000000;  // 50 ppm (the unit is 1E-6 ppm)
    Capabilities->SetsToZero = FALSE;
  }
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI EmuSetTime(EFI_TIME *Time) {
  Machine *M = Machine::Current();
  if (M == nullptr) return EFI_NOT_READY;
  EFI_STATUS S = EFI_SUCCESS;
  // A refused time leaves the machine's clock as it was.
  if (Time == nullptr || !ValidTime(*Time)) {
    S = EFI_INVALID_PARAMETER;
  } else {
    M->SetTime(*Time);
  }
  RT_TRACE("SetTime() = %s", StatusToString(S).c_str());
  return S;
}

// The unsupported services are real functions, so a driver calling them gets a status and does not
// jump through a null pointer.
static EFI_STATUS EFIAPI EmuGetWakeupTime(BOOLEAN *, BOOLEAN *, EFI_TIME *) { return EFI_UNSUPPORTED; }
static EFI_STATUS EFIAPI EmuSetWakeupTime(BOOLEAN, EFI_TIME *) { return EFI_UNSUPPORTED; }
static EFI_STATUS EFIAPI EmuSetVirtualAddressMap(UINTN, UINTN, UINT32, EFI_MEMORY_DESCRIPTOR *) {
  return EFI_UNSUPPORTED;
}
static EFI_STATUS EFIAPI EmuConvertPointer(UINTN, VOID **) { return EFI_UNSUPPORTED; }
static EFI_STATUS EFIAPI EmuUpdateCapsule(EFI_CAPSULE_HEADER **, UINTN, EFI_PHYSICAL_ADDRESS) {
  return EFI_UNSUPPORTED;
}
static EFI_STATUS EFIAPI EmuQueryCapsuleCapabilities(EFI_CAPSULE_HEADER **, UINTN, UINT64 *, EFI_RESET_TYPE *) {
  return EFI_UNSUPPORTED;
}

static EFI_STATUS EFIAPI EmuGetNextHighMonotonicCount(UINT32 *HighCount) {
  Machine *M = Machine::Current();
  if (M == nullptr) return EFI_NOT_READY;
  if (HighCount == nullptr) return EFI_INVALID_PARAMETER;
  *HighCount = M->NextHighMonotonicCount();
  return EFI_SUCCESS;
}

static VOID EFIAPI EmuResetSystem(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus, UINTN DataSize, VOID *ResetData) {
  Machine *M = Machine::Current();
  if (M == nullptr) return;
  // Traced before the request, since control does not come back from it. DataSize and ResetData
  // are not used.
  RT_TRACE("ResetSystem(%u, %s)", static_cast<unsigned>(ResetType), StatusToString(ResetStatus).c_str());
  M->RequestReset(ResetType);  // does not return
}

void FillRuntimeServices(EFI_RUNTIME_SERVICES *T) {
  // Zeroing the table also clears Hdr.CRC32, which must be zero while the checksum is computed
  // below.
  std::memset(T, 0, sizeof *T);
  T->Hdr.Signature = EFI_RUNTIME_SERVICES_SIGNATURE;
  // The major version is in the upper half and the minor version times ten in the lower:
  // 0x00020046 is UEFI 2.7.
  T->Hdr.Revision = (2u << 16) | 70u;
  T->Hdr.HeaderSize = sizeof *T;
  T->GetTime = EmuGetTime;
  T->SetTime = EmuSetTime;
  T->GetWakeupTime = EmuGetWakeupTime;
  T->SetWakeupTime = EmuSetWakeupTime;
  T->SetVirtualAddressMap = EmuSetVirtualAddressMap;
  T->ConvertPointer = EmuConvertPointer;
  T->GetVariable = EmuGetVariable;
  T->GetNextVariableName = EmuGetNextVariableName;
  T->SetVariable = EmuSetVariable;
  T->GetNextHighMonotonicCount = EmuGetNextHighMonotonicCount;
  T->ResetSystem = EmuResetSystem;
  T->UpdateCapsule = EmuUpdateCapsule;
  T->QueryCapsuleCapabilities = EmuQueryCapsuleCapabilities;
  T->QueryVariableInfo = EmuQueryVariableInfo;
  // Computed last because it covers every pointer above. Whoever replaces an entry later has to
  // zero the field and compute it again.
  T->Hdr.CRC32 = Crc32(T, sizeof *T);
}

}  // namespace emu
