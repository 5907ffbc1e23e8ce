// Operations shared by every boot-order path of Sequencer: applying the user's arrangement stored
// in a vendor list, ranking a boot option by its place in the two vendor lists, and rewriting
// BootOrder in that ranking.
#pragma once

#include "bootmanager/load_options.h"
#include "bootmanager/platform_variables.h"

// Ranks beyond the lists: legacy options not in the legacy list, then UEFI options not in the UEFI
// list.
inline constexpr UINT64 ORDER_RANK_OTHER_LEGACY = 99;
inline constexpr UINT64 ORDER_RANK_OTHER_UEFI = 100;

// Applies List's Sequence (1-based entry indices) to Entry and Enabled and resets Sequence to
// 1..Count, in memory only. TRUE exactly when the first Count entries moved. A Sequence that is not
// a permutation of 1..Count (a value out of range, or one index twice) is not applied: it would lose
// entries. Such a list is taken as needing no reordering and only Sequence is rebuilt.
BOOLEAN NormaliseList(BOOT_ORDER_LIST *List);

// True when the option's file path starts with a BBS node (a legacy option).
BOOLEAN IsBbsOption(const BOOT_LOAD_OPTION *Option);

// The option's place in the two vendor lists (reads both): UEFI list entries first, then legacy
// list entries, then other legacy options (99), then other UEFI options (100). No option: 99.
UINT64 OrderRank(const BOOT_LOAD_OPTION *Option);

// Rewrites BootOrder with the collected boot options sorted stably by OrderRank. The BootNext
// record that leads the collection is left out: the same option keeps its own BootOrder record.
VOID RebuildBootOrder();
