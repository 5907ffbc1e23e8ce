// Pieces shared by the UEFI and the legacy reconciliation passes (reconcile_*.cpp only).
#pragma once

#include "bootmanager/load_options.h"
#include "bootorder/reconcile.h"
#include "platform/memory.h"

namespace reconcile {

using OptionRecord = LoadOptionRecord;

// The option records of the kind's existing array, read once for the matching of one pass.
// Loaded[i] is FALSE for an option whose Boot#### could not be read.
struct EXISTING_RECORDS {
  BOOT_LOAD_OPTION *Records;  // pool, Count entries
  BOOLEAN *Loaded;            // pool, Count entries
  // The path each record is matched with, when it is not the record's own: the expansion of a
  // short-form option that keeps a backup (UEFI kind), computed once for all devices. Pool,
  // Count entries, each owned or null.
  EFI_DEVICE_PATH_PROTOCOL **MatchPaths;
  UINTN Count;
};
bool LoadExistingRecords(const DEVICE_KIND_STATE *State, EXISTING_RECORDS *Out);
VOID ReleaseExistingRecords(EXISTING_RECORDS *Records);

// Kind-specific step 1 of CollectPresentDevices: whether Option matches Device and is accepted.
// MatchPath, when not null, stands for the option's path in the path comparison.
typedef bool (*PRESENT_MATCHER)(BOOT_LOAD_OPTION *Option, const BOOT_DEVICE *Device, const BBS_TABLE_VIEW *BbsTable,
                                const EFI_DEVICE_PATH_PROTOCOL *MatchPath);
bool UefiOptionServesDevice(BOOT_LOAD_OPTION *Option, const BOOT_DEVICE *Device, const BBS_TABLE_VIEW *BbsTable,
                            const EFI_DEVICE_PATH_PROTOCOL *MatchPath);
bool LegacyOptionServesDevice(BOOT_LOAD_OPTION *Option, const BOOT_DEVICE *Device, const BBS_TABLE_VIEW *BbsTable,
                              const EFI_DEVICE_PATH_PROTOCOL *MatchPath);
// The path a UEFI record is matched with when it is not its own (see EXISTING_RECORDS), or null.
EFI_DEVICE_PATH_PROTOCOL *UefiMatchPath(const BOOT_LOAD_OPTION *Option);

// The tag condition both kinds share: an untagged option, or one adopted for this device's key
// (the whole 64-bit key, so a key above 0xFFFF never matches).
bool TagAllowsDevice(UINT32 Tag, const BOOT_DEVICE *Device);
bool IsAdoptedTag(UINT32 Tag);

// Runs the UEFI option refresh when no pass of this boot has done so yet.
VOID RunFirstPassOnce();
VOID SetLegacyAvailable();

// List helpers. Every walk stays within EntryCount().
// Appends Number (enabled) unless the list is full or already holds it. TRUE when appended.
bool AppendEntry(BOOT_ORDER_LIST *List, UINT16 Number);
// Sequence[i] = i + 1 below Count, 0 beyond.
VOID ResetSequence(BOOT_ORDER_LIST *List);
// Clears all but ModeEnabled.
VOID ClearListKeepingMode(BOOT_ORDER_LIST *List);
// Step 1 of both AddMissingEntries: present devices whose number is not yet listed are appended.
bool AppendPresentDevices(const DEVICE_KIND_STATE *State, BOOT_ORDER_LIST *List);
// TRUE when Path (well formed) equals EntryPath over EntryPath's size.
bool PathEqualsOverEntrySize(const EFI_DEVICE_PATH_PROTOCOL *EntryPath, const EFI_DEVICE_PATH_PROTOCOL *Path);
// Moves the entries for which IsNetwork[i] holds behind all others (each group keeps its order).
bool MoveFlaggedLast(BOOT_ORDER_LIST *List, bool (&IsNetwork)[BOOT_ORDER_LIST_MAX]);

// The shared frame of both passes after the kind's devices were ensured: existing options,
// capacity, present devices, then the list read, repaired, written and handed on. Reads and
// writes the kind's vendor list.
struct PASS_STEPS {
  DEVICE_KIND Kind;
  const CHAR16 *ListName;
  VOID (*BuildDefault)(BOOT_ORDER_LIST *List);
  BOOLEAN (*FollowOrder)(BOOT_ORDER_LIST *List);  // null for the legacy list
  VOID (*BuildMarshal)(const BOOT_ORDER_LIST *List);
  VOID (*BuildDisk0Map)(const BOOT_ORDER_LIST *List);
};
VOID RunListPass(const PASS_STEPS &Steps, const PLATFORM_SERVICES_PROTOCOL *Services, const BBS_TABLE_VIEW *BbsTable);

}  // namespace reconcile
