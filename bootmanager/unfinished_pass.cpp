/*
 * Tracks whether a pass over the boot variables lost work, and keeps a one-byte variable in the
 * store that outlives a pass cut short. BeginTrackedPass resets the shared gTracked state, the
 * Note functions record the mark and the failures while it is active, and EndTrackedPass turns the
 * totals into a deleted mark or a kept one with a status code report. There is one state, so a
 * second begin discards the counts of the first.
 */
#include "bootmanager/unfinished_pass.h"

#include "platform/guids.h"
#include "platform/memory.h"
#include "platform/services.h"
#include "platform/uefi_protocols.h"

namespace {

// Module state of this image's copy of the library.
struct TRACKED_PASS {
  BOOLEAN Active;
  BOOLEAN MarkWritten;
  // Baseline of a running counter that is not reset here; only the difference belongs to this
  // pass.
  UINTN AllocationFailuresAtStart;
  UINT32 FailedWrites;
  UINT32 FailedServiceAllocations;
  UINT8 MarkValue;
};
TRACKED_PASS gTracked;

EFI_STATUS WriteMark() {
  if (gRT == nullptr) return EFI_NOT_READY;
  // Zero is never stored, because UnfinishedPassMarkValue returns 0 for no mark.
  UINT8 Value = gTracked.MarkValue != 0 ? gTracked.MarkValue : UNFINISHED_PASS_MARK;
  return gRT->SetVariable(ZQ_UNFINISHED_PASS_NAME, &gVendorVariableGuid, ZQ_UNFINISHED_PASS_ATTRIBUTES, sizeof(Value),
                          &Value);
}

VOID ReportUnfinished(UINT32 FailedAllocations, UINT32 FailedWrites) {
  EFI_STATUS_CODE_PROTOCOL *StatusCode =
      LocateProtocolInterface<EFI_STATUS_CODE_PROTOCOL>(gEfiStatusCodeRuntimeProtocolGuid);
  if (StatusCode == nullptr) return;
  // Built on the stack: the pass may have ended short because pool ran out.
  struct {
    EFI_STATUS_CODE_DATA Header;
    // The packed Data has alignment 1, so it directly follows the header, at HeaderSize bytes from
    // the start.
    UNFINISHED_PASS_DATA Data;
  } Report;
  ZeroMem(&Report, sizeof(Report));
  Report.Header.HeaderSize = sizeof(EFI_STATUS_CODE_DATA);
  Report.Header.Size = sizeof(UNFINISHED_PASS_DATA);
  Report.Header.Type = gUnfinishedPassDataGuid;
  Report.Data.FailedAllocations = FailedAllocations;
  Report.Data.FailedWrites = FailedWrites;
  StatusCode->ReportStatusCode(EFI_ERROR_CODE, UNFINISHED_PASS_CODE, 0, gCallerId, &Report.Header);
}

}  // namespace

VOID BeginTrackedPass() {
  gTracked.Active = TRUE;
  gTracked.MarkWritten = FALSE;
  gTracked.AllocationFailuresAtStart = FailedAllocationCount();
  gTracked.FailedWrites = 0;
  gTracked.FailedServiceAllocations = 0;
  gTracked.MarkValue = UNFINISHED_PASS_MARK;
}

// Call it after BeginTrackedPass, which resets the value, and before the first store change: once
// the mark is written, a new value no longer reaches the store in that pass.
VOID SetTrackedPassMarkValue(UINT8 Value) { gTracked.MarkValue = Value; }

UINT8 UnfinishedPassMarkValue() {
  if (gRT == nullptr) return 0;
  UINT8 Byte = 0;
  UINTN Size = sizeof(Byte);
  UINT32 Attributes = 0;
  const EFI_STATUS Status = gRT->GetVariable(ZQ_UNFINISHED_PASS_NAME, &gVendorVariableGuid, &Attributes, &Size, &Byte);
  if (Status == EFI_BUFFER_TOO_SMALL) return UNFINISHED_PASS_MARK;
  if (Status != EFI_SUCCESS) return 0;
  return Byte != 0 ? Byte : UNFINISHED_PASS_MARK;
}

EFI_STATUS NoteStoreChangeAhead() {
  if (!gTracked.Active || gTracked.MarkWritten) return EFI_SUCCESS;
  EFI_STATUS Status = WriteMark();
  // Set only on success, so a failed mark write is tried again before the next change.
  if (!EFI_ERROR(Status)) gTracked.MarkWritten = TRUE;
  return Status;
}

VOID NoteFailedWrite() {
  // Stops at the maximum, since wrapping to 0 would make a lossy pass look whole.
  if (gTracked.Active && gTracked.FailedWrites < 0xFFFFFFFFu) ++gTracked.FailedWrites;
}

VOID NoteFailedServiceAllocation() {
  if (gTracked.Active && gTracked.FailedServiceAllocations < 0xFFFFFFFFu) ++gTracked.FailedServiceAllocations;
}

EFI_STATUS EndTrackedPass() {
  if (!gTracked.Active) return EFI_NOT_STARTED;
  gTracked.Active = FALSE;
  // With 5 failures at the start, 7 now and 1 from a firmware service, this gives 7 - 5 + 1 = 3.
  const UINTN Allocations =
      FailedAllocationCount() - gTracked.AllocationFailuresAtStart + gTracked.FailedServiceAllocations;
  if (Allocations == 0 && gTracked.FailedWrites == 0) {
    if (gTracked.MarkWritten || UnfinishedPassMarked()) {
      if (gRT == nullptr) return EFI_NOT_READY;
      // Size 0 deletes the variable; EFI_NOT_FOUND means it is already gone, which is the wanted
      // result.
      EFI_STATUS Status = gRT->SetVariable(ZQ_UNFINISHED_PASS_NAME, &gVendorVariableGuid, 0, 0, nullptr);
      if (EFI_ERROR(Status) && Status != EFI_NOT_FOUND) return Status;
    }
    return EFI_SUCCESS;
  }
  // Work was lost: the next boot must be a full one.
  if (!gTracked.MarkWritten && !UnfinishedPassMarked()) WriteMark();
  // Clamped because a plain cast would turn 0x100000000 into 0.
  ReportUnfinished(Allocations > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<UINT32>(Allocations), gTracked.FailedWrites);
  return EFI_ABORTED;
}

BOOLEAN TrackedPassLostWork() {
  if (!gTracked.Active) return FALSE;
  return FailedAllocationCount() != gTracked.AllocationFailuresAtStart || gTracked.FailedWrites != 0 ||
         gTracked.FailedServiceAllocations != 0;
}

BOOLEAN UnfinishedPassMarked() {
  if (gRT == nullptr) return FALSE;
  UINT8 Byte = 0;
  UINTN Size = sizeof(Byte);
  UINT32 Attributes = 0;
  EFI_STATUS Status = gRT->GetVariable(ZQ_UNFINISHED_PASS_NAME, &gVendorVariableGuid, &Attributes, &Size, &Byte);
  // Any content counts: a mark of another size is still a mark (EFI_BUFFER_TOO_SMALL).
  return Status == EFI_SUCCESS || Status == EFI_BUFFER_TOO_SMALL;
}
