// What a boot-order pass cut short leaves behind, and how the next pass finishes it.
//
// A pass writes each new option before it lists it (BootOrder and the vendor lists are written
// after the options they name), and when content moves from one number to another it writes the
// new place before it deletes the old one. A reset in between therefore loses nothing, but leaves
// Boot#### variables that no order lists: an option the pass was about to add, or the old place of
// content that already stands at its new number. Left alone, the next pass would add a second copy
// under a new number beside the first and every later number would shift.
//
// So a pass that starts while the unfinished-pass mark stands (see unfinished_pass.h) first
// collects these leftovers: every stored Boot#### that neither BootOrder, BootNext nor a vendor
// list names.
//   - A leftover whose content (attributes, description, path, optional data) equals an option
//     that BootOrder lists is the old place of moved content: it is deleted at the end of the pass
//     (nothing is lost, the content stands under the listed number; until then its number is not
//     handed out, as with the old places a take-over leaves).
//   - The others are remembered for the pass: adding an option whose content and tag equal one of
//     them lists that number instead of allocating a new one (AddLoadOptionVariable), and a device
//     that has no listed option takes the leftover tagged for it (FindOrCreateOption), whatever
//     content a take-over had already written there.
//   - A vendor backup "Boot%08x" whose option is stored neither when the pass begins nor when it
//     ends was written ahead of an option the cut-short pass never stored: it is deleted at the
//     end (it would otherwise pass for the backup of a later option of that number).
// A pass that starts without the mark does none of this, so a fault-free boot behaves as before.
//
//   BeginTrackedPass();
//   if (UnfinishedPassMarked()) CollectPassLeftovers();
//   ... the pass; AddLoadOptionVariable asks FindLeftoverCopy ...
//   EndPassLeftovers();
//   EndTrackedPass();
#pragma once

#include "bootmanager/load_options.h"

// Collects the leftovers of an earlier pass that was cut short; the ones whose content is listed
// under another number are deleted by EndPassLeftovers.
VOID CollectPassLeftovers();
// TRUE with *Number when a leftover of this pass holds exactly Option's content and tag and is
// still stored and unlisted.
BOOLEAN FindLeftoverCopy(const BOOT_LOAD_OPTION *Option, UINT16 *Number);
// TRUE with *Number when a leftover of this pass is an option tagged for the device of this key
// (TAG_VALID, its key in the tag) with a path of the kind (a BBS path for Legacy), still stored
// and unlisted: the device's option that the cut-short pass stored before it listed it. Taken.
BOOLEAN FindLeftoverOfDevice(UINT16 DeviceKey, BOOLEAN Legacy, UINT16 *Number);
// Deletes the old places of moved content found by CollectPassLeftovers (through the reporting
// writer) and forgets the leftovers: the end of the pass, while it is still tracked.
VOID EndPassLeftovers();
// TRUE between CollectPassLeftovers and EndPassLeftovers: this pass finishes one that was cut
// short, whose last steps (BootOrder set in list order) may not have run even where nothing is
// left to change now.
BOOLEAN FinishingCutShortPass();
// Records that the pass this one finishes applied the user's reordering of the UEFI list (its
// mark said so) and that none is pending any more: the list it wrote holds the user's order.
VOID NoteCutPassAppliedUserOrder();
// TRUE between NoteCutPassAppliedUserOrder and EndPassLeftovers: the UEFI list is not made to
// follow BootOrder in this pass, as the cut pass, which applied the user's order, did not.
BOOLEAN CutPassAppliedUserOrder();
// Number of leftovers remembered for the pass (for tests).
UINTN PassLeftoverCount();
