// ZqVmVariableCounter.efi: counts the variable calls the rest of the firmware makes through the
// runtime-services table, from this driver's start to ReadyToBoot, so that the platform's own boot
// manager can be measured beside Sequencer (tools/bench.py). Started by the firmware through a
// Driver#### option (vm/scenarios/peer-bench.sh writes it), it wraps GetVariable,
// GetNextVariableName and SetVariable in the table (the table's CRC32 fixed up with the boot
// service CalculateCrc32), counts the calls and, per variable name, the reads and writes, and at the
// first ReadyToBoot reports on COM1:
//
//   ZQVM PEER TOTAL <get> <next> <set> <deletes>     calls of each kind (deletes: SetVariable with
//                                                    no data, also counted in <set>)
//   ZQVM PEER VAR <guid> <name> <reads> <writes>     one line per name that was read or written
//   ZQVM PEER NAMES <tracked> <dropped>              names tracked, calls on names beyond the table
//
// Then it puts the original functions back (when the table still holds its own), so that nothing
// calls into this boot-service image later; it does the same at ExitBootServices in case no
// ReadyToBoot came.
#include "platform/driver_entry.h"
#include "platform/guids.h"
#include "platform/services.h"
#include "vm/harness/serial.h"

static constexpr EFI_GUID gVmVariableCounterCallerId = {
    0x6B1D2E47, 0x3C90, 0x4A5F, {0x9E, 0x21, 0x7A, 0xC4, 0x58, 0x0B, 0xD3, 0x96}};
const EFI_GUID *gCallerId = &gVmVariableCounterCallerId;

namespace {

using GetVariableFunction = EFI_STATUS(EFIAPI *)(const CHAR16 *, const EFI_GUID *, UINT32 *, UINTN *, VOID *);
using GetNextVariableNameFunction = EFI_STATUS(EFIAPI *)(UINTN *, CHAR16 *, EFI_GUID *);
using SetVariableFunction = EFI_STATUS(EFIAPI *)(const CHAR16 *, const EFI_GUID *, UINT32, UINTN, const VOID *);

constexpr UINTN kMaxNames = 160;
constexpr UINTN kMaxNameChars = 48;  // longer names are told apart by their first 47 characters

struct NameRecord {
  EFI_GUID Guid;
  CHAR16 Name[kMaxNameChars];
  UINT32 Reads;
  UINT32 Writes;
};

// The driver's whole state: plain data in the image, no constructors.
struct CounterState {
  GetVariableFunction OriginalGet;
  GetNextVariableNameFunction OriginalNext;
  SetVariableFunction OriginalSet;
  BOOLEAN Counting;
  BOOLEAN Reported;
  UINT64 GetCalls, NextCalls, SetCalls, Deletes, Dropped;
  UINTN Tracked;
  NameRecord Names[kMaxNames];
};
CounterState gCounter;

BOOLEAN SameName(const CHAR16 *Stored, const CHAR16 *Name) {
  for (UINTN i = 0; i + 1 < kMaxNameChars; ++i) {
    if (Stored[i] != Name[i]) return FALSE;
    if (Name[i] == 0) return TRUE;
  }
  return TRUE;  // equal as far as the table keeps names
}

// The entry of (Guid, Name), made on first use; null when the table is full or the name unusable.
NameRecord *Entry(const CHAR16 *Name, const EFI_GUID *Guid) {
  if (Name == nullptr || Guid == nullptr) return nullptr;
  for (UINTN i = 0; i < gCounter.Tracked; ++i) {
    NameRecord &E = gCounter.Names[i];
    if (E.Guid == *Guid && SameName(E.Name, Name)) return &E;
  }
  if (gCounter.Tracked == kMaxNames) {
    ++gCounter.Dropped;
    return nullptr;
  }
  NameRecord &E = gCounter.Names[gCounter.Tracked++];
  E.Guid = *Guid;
  UINTN i = 0;
  for (; i + 1 < kMaxNameChars && Name[i] != 0; ++i) E.Name[i] = Name[i];
  E.Name[i] = 0;
  E.Reads = E.Writes = 0;
  return &E;
}

EFI_STATUS EFIAPI CountingGetVariable(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 *Attributes, UINTN *DataSize,
                                      VOID *Data) {
  if (gCounter.Counting) {
    ++gCounter.GetCalls;
    if (NameRecord *E = Entry(Name, Guid)) ++E->Reads;
  }
  return gCounter.OriginalGet(Name, Guid, Attributes, DataSize, Data);
}

EFI_STATUS EFIAPI CountingGetNextVariableName(UINTN *NameSize, CHAR16 *Name, EFI_GUID *Guid) {
  if (gCounter.Counting) ++gCounter.NextCalls;
  return gCounter.OriginalNext(NameSize, Name, Guid);
}

EFI_STATUS EFIAPI CountingSetVariable(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes, UINTN DataSize,
                                      const VOID *Data) {
  if (gCounter.Counting) {
    ++gCounter.SetCalls;
    if (DataSize == 0) ++gCounter.Deletes;
    if (NameRecord *E = Entry(Name, Guid)) ++E->Writes;
  }
  return gCounter.OriginalSet(Name, Guid, Attributes, DataSize, Data);
}

// The table's CRC must stay right for anyone who checks it.
VOID RefreshRuntimeServicesCrc() {
  gRT->Hdr.CRC32 = 0;
  UINT32 Crc = 0;
  gBS->CalculateCrc32(gRT, gRT->Hdr.HeaderSize, &Crc);
  gRT->Hdr.CRC32 = Crc;
}

VOID Wrap() {
  EFI_TPL Old = gBS->RaiseTPL(TPL_NOTIFY);
  gCounter.OriginalGet = gRT->GetVariable;
  gCounter.OriginalNext = gRT->GetNextVariableName;
  gCounter.OriginalSet = gRT->SetVariable;
  gRT->GetVariable = CountingGetVariable;
  gRT->GetNextVariableName = CountingGetNextVariableName;
  gRT->SetVariable = CountingSetVariable;
  RefreshRuntimeServicesCrc();
  gCounter.Counting = TRUE;
  gBS->RestoreTPL(Old);
}

// Puts back each original that someone else has not replaced since.
VOID Unwrap() {
  EFI_TPL Old = gBS->RaiseTPL(TPL_NOTIFY);
  gCounter.Counting = FALSE;
  if (gRT->GetVariable == CountingGetVariable) gRT->GetVariable = gCounter.OriginalGet;
  if (gRT->GetNextVariableName == CountingGetNextVariableName) gRT->GetNextVariableName = gCounter.OriginalNext;
  if (gRT->SetVariable == CountingSetVariable) gRT->SetVariable = gCounter.OriginalSet;
  RefreshRuntimeServicesCrc();
  gBS->RestoreTPL(Old);
}

VOID Report() {
  vm::ReportLine("PEER")
      .Text("TOTAL")
      .Decimal(gCounter.GetCalls)
      .Decimal(gCounter.NextCalls)
      .Decimal(gCounter.SetCalls)
      .Decimal(gCounter.Deletes);
  for (UINTN i = 0; i < gCounter.Tracked; ++i) {
    const NameRecord &E = gCounter.Names[i];
    vm::ReportLine("PEER").Text("VAR").Guid(E.Guid).Ucs2(E.Name, kMaxNameChars).Decimal(E.Reads).Decimal(E.Writes);
  }
  vm::ReportLine("PEER").Text("NAMES").Decimal(gCounter.Tracked).Decimal(gCounter.Dropped);
}

VOID EFIAPI OnReadyToBoot(EFI_EVENT Event, VOID *) {
  if (gCounter.Reported) return;
  gCounter.Reported = TRUE;
  gCounter.Counting = FALSE;  // the calls made while reporting are not the firmware's
  Report();
  Unwrap();
  gBS->CloseEvent(Event);
}

VOID EFIAPI OnExitBootServices(EFI_EVENT, VOID *) {
  // No boot-service calls here beyond what the table fix-up needs: CalculateCrc32 is still there.
  gCounter.Counting = FALSE;
  if (gRT->GetVariable == CountingGetVariable) gRT->GetVariable = gCounter.OriginalGet;
  if (gRT->GetNextVariableName == CountingGetNextVariableName) gRT->GetNextVariableName = gCounter.OriginalNext;
  if (gRT->SetVariable == CountingSetVariable) gRT->SetVariable = gCounter.OriginalSet;
  RefreshRuntimeServicesCrc();
}

}  // namespace

ZQ_DRIVER_ENTRY EFI_STATUS EFIAPI ZqVmVariableCounterEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  InitializeLibrary(ImageHandle, SystemTable);
  EFI_EVENT Ready = nullptr, Exit = nullptr;
  EFI_STATUS Status = gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnReadyToBoot, nullptr,
                                         &gEfiEventReadyToBootGuid, &Ready);
  if (EFI_ERROR(Status)) return Status;
  Status = gBS->CreateEvent(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_CALLBACK, OnExitBootServices, nullptr, &Exit);
  if (EFI_ERROR(Status)) {
    gBS->CloseEvent(Ready);
    return Status;
  }
  Wrap();
  vm::ReportLine("PEER").Text("START");
  return EFI_SUCCESS;
}
