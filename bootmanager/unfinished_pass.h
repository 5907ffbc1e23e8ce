// The unfinished-pass mark: a pass that changes the boot variables in many writes (Sequencer's
// full boot-order pass) marks itself unfinished in the store before its first change and clears
// the mark only when it ends with every step done. A boot that loses power in the middle of the
// pass, or a pass that lost work to a failed allocation or write, leaves the mark behind; the next
// boot's start-up decision sees it and demands a full boot, which finishes the work. So what the
// start-up decision and the fast path trust (the vendor lists) never claims a pass that did not
// finish.
//
//   BeginTrackedPass();                 // arms the mark; writes nothing yet
//   ... SetVariableReportingFailure(...) writes the mark before the first write that changes
//       the store; a failed allocation or a failed write is counted ...
//   EndTrackedPass();                   // clears the mark, or keeps it and reports why
//   ...
//   if (UnfinishedPassMarked()) ...     // the start-up decision of a later boot
//
// The mark is ZQ_BootOrderPassUnfinished in the vendor namespace, one byte, attributes 3:
// non-volatile and boot-service only, since nothing after the boot has use for it. The byte is 1,
// or 2 for a pass that applies the user's reordering of the UEFI list (the pass that finishes it
// must not undo that reordering by following BootOrder, as the cut pass did not).
#pragma once

#include "platform/uefi_base.h"

inline constexpr CHAR16 ZQ_UNFINISHED_PASS_NAME[] = u"ZQ_BootOrderPassUnfinished";
inline constexpr UINT32 ZQ_UNFINISHED_PASS_ATTRIBUTES = 0x3u;
// Error status code of a pass that ended with work lost (OEM range of the DXE boot-service driver
// class, after the variable-write failure code).
inline constexpr UINT32 UNFINISHED_PASS_CODE = 0x03058003u;

// Extended data of UNFINISHED_PASS_CODE: what failed during the pass.
#pragma pack(push, 1)
struct UNFINISHED_PASS_DATA {
  UINT32 FailedAllocations;
  UINT32 FailedWrites;
};
#pragma pack(pop)
static_assert(sizeof(UNFINISHED_PASS_DATA) == 8);

VOID BeginTrackedPass();
// The mark's byte for the pass that runs (1 by default, set again to 1 by BeginTrackedPass).
inline constexpr UINT8 UNFINISHED_PASS_MARK = 1;
inline constexpr UINT8 UNFINISHED_PASS_MARK_REORDER = 2;
VOID SetTrackedPassMarkValue(UINT8 Value);
// The stored mark's byte: 0 when there is no mark, 1 for a mark of another size.
UINT8 UnfinishedPassMarkValue();
// Called by the library's writer before a write that changes the store: writes the mark first,
// once per pass. Returns the status of that write (EFI_SUCCESS when nothing was to be written).
EFI_STATUS NoteStoreChangeAhead();
// Counts a failed write of the pass (the library's writer calls it).
VOID NoteFailedWrite();
// Counts a failed allocation the library's pool functions did not see: a firmware service that
// answered EFI_OUT_OF_RESOURCES (a handle buffer it could not allocate).
VOID NoteFailedServiceAllocation();
// Ends the pass. With no failed allocation or write since BeginTrackedPass, deletes the mark (when
// it was written or left by an earlier boot) and returns EFI_SUCCESS. Otherwise keeps the mark (or
// writes it now), reports UNFINISHED_PASS_CODE and returns EFI_ABORTED.
EFI_STATUS EndTrackedPass();
// TRUE while a tracked pass runs that has already had a failed allocation or write: what it would
// still decide (an order built from records it could not all read) may differ from what a whole
// pass decides, so order-setting steps leave the stored order to the next pass.
BOOLEAN TrackedPassLostWork();
// The mark is in the store.
BOOLEAN UnfinishedPassMarked();
