// Variable and protocol reports.
#include "vm/harness/report.h"

#include "platform/guids.h"
#include "platform/services.h"
#include "vm/harness/serial.h"

namespace vm {
namespace {

// Writes the platform's state as report lines: stored variables, (handle, protocol) pairs that
// appeared between two moments, and whether known marker protocols are present. The variable walk
// filters by namespace first and then reads each value through one shared buffer that grows on
// demand. For protocols, Take must have filled both snapshots before ReportNewProtocols compares
// them. A variable that cannot be read gets an error line and the walk continues, while a failure
// of the walk itself ends it.
bool IsReportedNamespace(const EFI_GUID &Guid) {
  return Guid == gEfiGlobalVariableGuid || Guid == gVendorVariableGuid || Guid == gFactoryVariableGuid;
}

// Reads one variable into Data (grown as needed).
EFI_STATUS ReadVariable(const CHAR16 *Name, const EFI_GUID &Guid, UINT32 *Attributes, PoolBuffer *Data,
                        UINTN *Size) {
  // Needed goes in as the buffer's capacity and comes back as the variable's size. With a
  // 1024-byte buffer and a 3000-byte variable, the first call fails with Needed at 3000, the
  // buffer grows and the second call reads it. Size is returned separately because the buffer may
  // be larger than the data.
  UINTN Needed = Data->Size();
  EFI_STATUS Status = gRT->GetVariable(Name, &Guid, Attributes, &Needed, Data->Data());
  if (Status == EFI_BUFFER_TOO_SMALL) {
    if (!Data->Allocate(Needed)) return EFI_OUT_OF_RESOURCES;
    Status = gRT->GetVariable(Name, &Guid, Attributes, &Needed, Data->Data());
  }
  *Size = EFI_ERROR(Status) ? 0 : Needed;
  return Status;
}

struct KnownProtocol {
  const CHAR8 *Name;
  const EFI_GUID *Guid;
};

constexpr KnownProtocol kKnownProtocols[] = {
    {"FULL_BOOT_MARKER_PROTOCOL", &gFullBootMarkerProtocolGuid},
    {"FAST_BOOT_POLICY_PROTOCOL", &gFastBootPolicyProtocolGuid},
};

}  // namespace

VOID ReportVariables(const CHAR8 *Kind) {
  // Firmware stores are small; the bound only stops a store that never reports the end.
  constexpr UINTN kMaxVariables = 4096;
  UINTN NameCapacity = 256;  // bytes
  // Zeroed memory makes the first name empty, which is how GetNextVariableName is asked for the
  // first variable.
  PoolPtr<CHAR16> Name(static_cast<CHAR16 *>(AllocateZeroPool(NameCapacity)));
  PoolBuffer Data;
  if (!Name || !Data.Allocate(1024)) {
    ReportLine("ERROR").Text("variables").Status(EFI_OUT_OF_RESOURCES);
    return;
  }
  EFI_GUID Guid = {};
  UINTN Reported = 0;
  for (UINTN Step = 0; Step < kMaxVariables; ++Step) {
    // Reset on each step, because the call overwrites NameSize with the length of the name it
    // returns.
    UINTN NameSize = NameCapacity;
    EFI_STATUS Status = gRT->GetNextVariableName(&NameSize, Name.Get(), &Guid);
    if (Status == EFI_BUFFER_TOO_SMALL) {
      // Grow the name buffer, keeping the current name: it is where the walk continues.
      PoolPtr<CHAR16> Larger(static_cast<CHAR16 *>(AllocateZeroPool(NameSize)));
      if (!Larger) {
        ReportLine("ERROR").Text("variables").Status(EFI_OUT_OF_RESOURCES);
        return;
      }
      // NameCapacity is still the old size here, so the copy stays inside both buffers. It may
      // only be raised afterwards.
      CopyMem(Larger.Get(), Name.Get(), NameCapacity);
      Name = static_cast<PoolPtr<CHAR16> &&>(Larger);
      NameCapacity = NameSize;
      Status = gRT->GetNextVariableName(&NameSize, Name.Get(), &Guid);
    }
    if (Status == EFI_NOT_FOUND) break;
    if (EFI_ERROR(Status)) {
      ReportLine("ERROR").Text("GetNextVariableName").Status(Status);
      break;
    }
    if (!IsReportedNamespace(Guid)) continue;
    UINT32 Attributes = 0;
    UINTN Size = 0;
    Status = ReadVariable(Name.Get(), Guid, &Attributes, &Data, &Size);
    // The name and Guid stay untouched, so the walk can continue from this variable. It is left
    // out of the count.
    if (EFI_ERROR(Status)) {
      ReportLine("ERROR").Text("GetVariable").Ucs2(Name.Get(), NameCapacity / sizeof(CHAR16)).Status(Status);
      continue;
    }
    ReportLine(Kind)
        .Guid(Guid)
        .Ucs2(Name.Get(), NameCapacity / sizeof(CHAR16))
        .Hex(Attributes, 8)
        .Bytes(Data.Data(), Size);
    ++Reported;
  }
  ReportLine("RESULT").Text("variables").Decimal(Reported);
}

EFI_STATUS ProtocolSnapshot::Take() {
  // Emptied first, so a Take that fails leaves an empty snapshot and not the pairs of an earlier
  // call.
  Entries_.Reset();
  Count_ = 0;
  UINTN HandleCount = 0;
  EFI_HANDLE *Handles = nullptr;
  EFI_STATUS Status = gBS->LocateHandleBuffer(AllHandles, nullptr, nullptr, &HandleCount, &Handles);
  if (EFI_ERROR(Status)) return Status;
  PoolPtr<EFI_HANDLE> HandleOwner(Handles);

  // First pass counts, second pass fills: the protocol database does not change in between
  // (nothing else runs at this TPL while the harness walks it).
  for (int Pass = 0; Pass < 2; ++Pass) {
    UINTN Filled = 0;
    for (UINTN h = 0; h < HandleCount; ++h) {
      EFI_GUID **Guids = nullptr;
      UINTN GuidCount = 0;
      if (EFI_ERROR(gBS->ProtocolsPerHandle(Handles[h], &Guids, &GuidCount))) continue;
      PoolPtr<EFI_GUID *> GuidOwner(Guids);
      for (UINTN g = 0; g < GuidCount; ++g) {
        // Filled counts past Count_ but nothing is stored there. If the first pass counted 3 pairs
        // and the second found 5, 3 are kept; if it found 2, Count_ drops to 2 below, so no zeroed
        // entry is taken for a pair.
        if (Pass == 1 && Filled < Count_) {
          Entries_[Filled].Handle = Handles[h];
          // The GUID is copied by value, since GuidOwner frees only the pointer array and the
          // snapshot must not depend on the database's own storage later.
          Entries_[Filled].Protocol = *Guids[g];
        }
        ++Filled;
      }
    }
    if (Pass == 0) {
      // Room for at least one entry, so that a null result can only mean the allocation failed.
      Entries_.Reset(static_cast<Entry *>(AllocateZeroPool((Filled == 0 ? 1 : Filled) * sizeof(Entry))));
      if (!Entries_) return EFI_OUT_OF_RESOURCES;
      Count_ = Filled;
    } else if (Filled < Count_) {
      Count_ = Filled;
    }
  }
  return EFI_SUCCESS;
}

bool ProtocolSnapshot::Contains(EFI_HANDLE Handle, const EFI_GUID &Protocol) const {
  for (UINTN i = 0; i < Count_; ++i) {
    if (Entries_[i].Handle == Handle && Entries_[i].Protocol == Protocol) return true;
  }
  return false;
}

VOID ReportNewProtocols(const ProtocolSnapshot &Before, const ProtocolSnapshot &After, const HandleLabel *Labels,
                        UINTN LabelCount) {
  UINTN New = 0;
  for (UINTN i = 0; i < After.Count(); ++i) {
    const ProtocolSnapshot::Entry &E = After.At(i);
    // Only additions are reported: a pair that was in Before and is gone from After produces no
    // line.
    if (Before.Contains(E.Handle, E.Protocol)) continue;
    const CHAR8 *Label = "other";
    for (UINTN l = 0; l < LabelCount; ++l) {
      // No break, so when a handle is listed more than once the last label wins.
      if (Labels[l].Handle == E.Handle) Label = Labels[l].Name;
    }
    ReportLine("NEWPROTOCOL").Guid(E.Protocol).Text(Label);
    ++New;
  }
  ReportLine("RESULT").Text("newprotocols").Decimal(New);
}

bool HasProtocolInstance(const EFI_GUID &Protocol) {
  // By handle, not by interface pointer: a marker protocol has a null interface.
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  EFI_STATUS Status = gBS->LocateHandleBuffer(ByProtocol, &Protocol, nullptr, &Count, &Handles);
  FreePool(Handles);
  // The firmware returns an error when no handle carries the protocol, so absence and a failed
  // lookup both give false.
  return !EFI_ERROR(Status) && Count > 0;
}

VOID ReportKnownProtocols() {
  for (const KnownProtocol &P : kKnownProtocols) {
    ReportLine("PROTOCOL").Text(P.Name).Decimal(HasProtocolInstance(*P.Guid) ? 1 : 0);
  }
}

}  // namespace vm
