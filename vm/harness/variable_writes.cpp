// The SetVariable recorder.
#include "vm/harness/variable_writes.h"

#include "platform/services.h"
#include "vm/harness/serial.h"

namespace vm {
namespace {

using SetVariableFunction = EFI_STATUS(EFIAPI *)(const CHAR16 *, const EFI_GUID *, UINT32, UINTN, const VOID *);

// One recorder at a time: the state lives here so that the EFIAPI bounce finds it.
struct RecorderState {
  SetVariableFunction Original;
  // Counts every call, listed or not; while below kMaxListed it is also the index of the next free
  // slot.
  UINTN Calls;
  VariableWriteRecorder::Call Listed[VariableWriteRecorder::kMaxListed];
};
RecorderState gRecorder;

EFI_STATUS EFIAPI RecordingSetVariable(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes, UINTN DataSize,
                                       const VOID *Data) {
  // The call is passed on first because its status is part of the record.
  const EFI_STATUS Status = gRecorder.Original(Name, Guid, Attributes, DataSize, Data);
  if (gRecorder.Calls < VariableWriteRecorder::kMaxListed) {
    VariableWriteRecorder::Call &C = gRecorder.Listed[gRecorder.Calls];
    UINTN i = 0;
    // Stops at index 47 at the latest, which leaves room for the NUL; a null Name is recorded as
    // an empty string.
    for (; Name != nullptr && i + 1 < VariableWriteRecorder::kMaxNameChars && Name[i] != 0; ++i) C.Name[i] = Name[i];
    C.Name[i] = 0;
    C.Guid = Guid != nullptr ? *Guid : EFI_GUID{};
    C.Attributes = Attributes;
    C.DataSize = DataSize;
    C.Status = Status;
  }
  ++gRecorder.Calls;
  return Status;
}

// The table's CRC must stay right for anyone who checks it.
VOID RefreshRuntimeServicesCrc() {
  // The checksum covers the header's own CRC32 field, which has to be zero while it is computed.
  gRT->Hdr.CRC32 = 0;
  UINT32 Crc = 0;
  gBS->CalculateCrc32(gRT, gRT->Hdr.HeaderSize, &Crc);
  gRT->Hdr.CRC32 = Crc;
}

VOID SwapSetVariable(SetVariableFunction Function) {
  // Holds off notifications up to TPL_NOTIFY, so none of them sees the new pointer with the old
  // CRC.
  EFI_TPL Old = gBS->RaiseTPL(TPL_NOTIFY);
  gRT->SetVariable = Function;
  RefreshRuntimeServicesCrc();
  gBS->RestoreTPL(Old);
}

}  // namespace

VariableWriteRecorder::VariableWriteRecorder() {
  gRecorder.Calls = 0;
  // Must be read before the swap; afterwards it would be the recorder itself, which would then
  // call itself without end.
  gRecorder.Original = gRT->SetVariable;
  SwapSetVariable(RecordingSetVariable);
}

VariableWriteRecorder::~VariableWriteRecorder() { SwapSetVariable(gRecorder.Original); }

UINTN VariableWriteRecorder::Calls() const { return gRecorder.Calls; }

VOID VariableWriteRecorder::Report() const {
  ReportLine("RESULT").Text("setvariable.calls").Decimal(gRecorder.Calls);
  // With 50 calls the count line says 50 and 48 calls are listed.
  const UINTN Listed = gRecorder.Calls < kMaxListed ? gRecorder.Calls : kMaxListed;
  for (UINTN i = 0; i < Listed; ++i) {
    const Call &C = gRecorder.Listed[i];
    // The temporary's destructor sends the line at the end of this statement.
    ReportLine("RESULT")
        .Text("setvariable")
        .Guid(C.Guid)
        .Ucs2(C.Name, kMaxNameChars)
        .Hex(C.Attributes, 8)
        .Decimal(C.DataSize)
        .Status(C.Status);
  }
}

}  // namespace vm
