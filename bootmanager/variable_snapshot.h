// A pass-scoped snapshot of the variables the boot manager library reads and writes.
//
// A boot-order pass looks at the same few variables (BootOrder, BootNext, every Boot####, the
// vendor lists, HDDP) again and again from many steps. While a snapshot is open, the library's
// readers (GetVariableCopy, ReadBootOrderList, the "is it stored" test of the number allocation)
// read each variable from the store once and answer every later read from the copy; the
// reporting writer writes through to the store and then updates the copy (a failed write drops
// it, since the store's content is then unknown), and a write that would store the bytes already
// held is skipped without asking the store again. Absence is remembered as well.
//
// The snapshot holds only what this image read or wrote. Code outside the library may write
// variables while the pass hands control away (an event it signals, a driver it connects): the
// pass drops the copies there with ForgetVariableSnapshot, so that the next read goes to the store.
//
// Typical use (Sequencer's full pass):
//   VariableSnapshotScope Snapshot;   // BeginVariableSnapshot
//   ReconcileUefiList();              // reads served from the snapshot, writes go through
//   ForgetVariableSnapshot();         // before a done event lets other code run
//   ...                               // the scope's end drops every copy (EndVariableSnapshot)
//
// The order variables (BootOrder and the two vendor lists) are edited many times in one pass, one
// option at a time. While a snapshot is open their writes are held in it and reach the store once,
// with their final content, when the snapshot is flushed: before the pass deletes any variable
// (so that content that moved is listed at its new place before its old place goes), before it
// hands control away (ForgetVariableSnapshot), and at its end. Every other write goes through at
// once.
//
// New load options (a Boot#### or a backup "Boot%08x" that the store does not hold) are held in
// the same way: an option created, backed up, rewritten or taken over in one pass reaches the
// store once, with its final content, and one created and deleted again never reaches it. New
// content over a stored option is held too, so that the stored options keep what the pass found
// until its flush (a pass cut short before then finds them as they were, and numbers the options
// it adds as the cut pass did). A flush writes the backups first (new or overwritten: a
// backup stands before the option whose content it keeps is written), then the new options, then
// the overwritten options, then the orders; every held option is written before BootNext, so that the old content and
// what BootNext names are never only in memory. A delete of a
// stored option is held as well and done after the orders at the next flush; an option written
// again under that name before then replaces the delete (the held writes are flushed first, so
// that what moved from the old content is stored and listed before it is overwritten).
//
// Snapshots nest: only the outermost End flushes and drops the copies. Outside a snapshot every
// read goes to the store, as before.
#pragma once

#include "bootmanager/load_options.h"
#include "platform/uefi_base.h"

VOID BeginVariableSnapshot();
VOID EndVariableSnapshot();
// Writes the held order variables and drops every copy; an open snapshot stays open and fills
// again on the next reads.
VOID ForgetVariableSnapshot();
// Writes the held new options, then the held order variables, through the reporting writer (each
// skipped when the store already holds its bytes); the copies stay.
VOID FlushVariableSnapshot();
// Writes only the held new and overwritten options (before BootNext is written).
VOID FlushHeldCreations();
// Writes the held new options that hold exactly the bytes of the stored option Name (a backup
// made of it), before that option is overwritten.
VOID FlushHeldCopiesOf(const CHAR16 *Name, const EFI_GUID *Guid);
// TRUE for BootOrder and the two vendor lists, whose writes an open snapshot holds.
BOOLEAN IsHeldOrderVariable(const CHAR16 *Name, const EFI_GUID *Guid);
// Holds a write of an order variable in the open snapshot. FALSE (the caller writes through) when
// no snapshot is open, it is being flushed, or the copy cannot be allocated.
BOOLEAN HoldSnapshotWrite(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes, UINTN Size, const VOID *Data);
// TRUE for the load options whose creation an open snapshot holds: Boot#### (four hexadecimal
// digits, global namespace) and the backups "Boot%08x" (eight digits, vendor namespace).
BOOLEAN IsHeldOptionVariable(const CHAR16 *Name, const EFI_GUID *Guid);
// Holds the write of a load option that the store does not hold (known absent in the snapshot,
// or created earlier in the pass and still held). FALSE (the caller writes through) for any other
// variable, a delete, no open snapshot, a flush in progress or a copy that cannot be allocated.
BOOLEAN HoldSnapshotCreation(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes, UINTN Size,
                             const VOID *Data);
// Holds the write of new content over a load option the store holds (read in this pass, or
// overwritten earlier in it and still held). FALSE (the caller writes through) for any other
// variable, a delete, no open snapshot, a flush in progress or a copy that cannot be allocated.
BOOLEAN HoldSnapshotOverwrite(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes, UINTN Size,
                              const VOID *Data);
// A delete of a held creation: the option becomes absent again without reaching the store. FALSE
// when the variable is not a held creation.
BOOLEAN DropHeldCreation(const CHAR16 *Name, const EFI_GUID *Guid);
// Holds the delete of a load option the store holds. FALSE (the caller deletes at once) for any
// other variable, no open snapshot, a flush in progress or no room for the record.
BOOLEAN HoldSnapshotDelete(const CHAR16 *Name, const EFI_GUID *Guid);
// A write to a load option whose delete is held: the held delete is dropped (the write replaces
// the stored content). FALSE when no delete of that name is held.
BOOLEAN CancelHeldDelete(const CHAR16 *Name, const EFI_GUID *Guid);
// Held writes not yet flushed.
UINTN PendingSnapshotWrites();
BOOLEAN IsVariableSnapshotOpen();

// What the snapshot knows about one variable.
enum class SnapshotState { Unknown, Absent, Present };

// Looks a variable up. For Present, *Data points at the snapshot's own copy (valid until the next
// call that changes the snapshot), *Size and *Attributes are set. Unknown when no snapshot is open.
SnapshotState LookupSnapshotVariable(const CHAR16 *Name, const EFI_GUID *Guid, const UINT8 **Data, UINTN *Size,
                                     UINT32 *Attributes);
// Records what the store now holds: Data/Size (Size 0 or Attributes 0: absent). Nothing happens
// when no snapshot is open; when the copy cannot be allocated the entry is dropped instead.
VOID RecordSnapshotVariable(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes, UINTN Size,
                            const VOID *Data);
// Forgets one variable (its next read goes to the store).
VOID ForgetSnapshotVariable(const CHAR16 *Name, const EFI_GUID *Guid);

// Reads a variable whole into a new pool buffer: from the snapshot when it holds the variable,
// otherwise from the store into a first-guess buffer (the size is asked again only when the store
// answers EFI_BUFFER_TOO_SMALL), and the result is then kept in the open snapshot. EFI_NOT_FOUND
// for an absent (or empty) variable; other failures of the store are passed through. Attributes
// may be null.
EFI_STATUS ReadVariableWhole(const CHAR16 *Name, const EFI_GUID *Guid, VOID **Buffer, UINTN *Size,
                             UINT32 *Attributes);

// A held load option parsed in place: Option points into the snapshot's copy of the variable
// (Description, FilePath and OptionalData are not owned), with the layout of its bytes and a
// summary of its path's nodes (DevicePathNodeSummary, platform/device_path.h)
// that tells at a glance that a path cannot contain a given node.
struct HELD_LOAD_OPTION {
  BOOT_LOAD_OPTION Option;
  LOAD_OPTION_LAYOUT Layout;
  UINT64 PathNodes;
};

// A look at the load option a held variable holds, parsed once per copy (a later look at the same
// copy costs one name look-up). The number and type come from the name, as ReadLoadOptionVariable
// gives them. Unknown when no snapshot is open or it does not hold the variable (the caller reads
// the store); Absent; or Present with *Status EFI_SUCCESS and *Held set, or EFI_INVALID_PARAMETER
// for bytes that are not a load option. *Held stays valid until the snapshot next changes (any
// read that fills it, write, delete, forget or flush): look, never keep it across a call that may
// read or write a variable, and never free or change it.
SnapshotState ViewHeldLoadOption(const CHAR16 *Name, const EFI_GUID *Guid, const HELD_LOAD_OPTION **Held,
                                 EFI_STATUS *Status);

// ViewHeldLoadOption for a variable the open snapshot may not hold yet: it is read from the store
// first (and kept). EFI_SUCCESS with *Held set; EFI_NOT_FOUND, EFI_INVALID_PARAMETER or a failed
// read's status as ReadLoadOptionVariable gives them; EFI_UNSUPPORTED when no snapshot is open or
// its copy could not be kept (the caller then reads a record of its own, LoadOptionByNumber).
EFI_STATUS PeekLoadOptionVariable(const CHAR16 *Name, const EFI_GUID *Guid, const HELD_LOAD_OPTION **Held);
// The same for Boot#### of Number.
EFI_STATUS PeekBootOption(UINT16 Number, const HELD_LOAD_OPTION **Held);

// Observers of the copies: each is called with the name and namespace of every variable whose
// copy is recorded, replaced or dropped, and with null for both when every copy goes (the end of
// the outermost snapshot, a forget, a reset). A module that keeps facts derived from held
// variables (valid while a snapshot is open) drops them there. At most four at a time; FALSE when
// there is no room.
using SNAPSHOT_OBSERVER = VOID (*)(const CHAR16 *Name, const EFI_GUID *Guid);
BOOLEAN AddSnapshotObserver(SNAPSHOT_OBSERVER Observer);
VOID RemoveSnapshotObserver(SNAPSHOT_OBSERVER Observer);

// Counts of the snapshot for tests and traces: variables held (present or absent).
UINTN SnapshotVariableCount();

// Opens a snapshot for its scope.
class VariableSnapshotScope {
 public:
  VariableSnapshotScope() { BeginVariableSnapshot(); }
  VariableSnapshotScope(const VariableSnapshotScope &) = delete;
  VariableSnapshotScope &operator=(const VariableSnapshotScope &) = delete;
  ~VariableSnapshotScope() { EndVariableSnapshot(); }
};

// Drops every copy and closes every level (for tests and a host process that runs many boots).
VOID ResetVariableSnapshot();
