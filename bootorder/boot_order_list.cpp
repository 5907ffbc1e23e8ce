#include "bootorder/boot_order_list.h"

#include "platform/trace.h"
#include "platform/device_path.h"
#include "platform/guids.h"
#include "platform/memory.h"

namespace {

// True when Sequence[0..Count) holds every index 1..Count exactly once.
bool SequenceIsPermutation(const BOOT_ORDER_LIST &List, UINTN Count) {
  bool Seen[BOOT_ORDER_LIST_MAX] = {};
  for (UINTN k = 0; k < Count; ++k) {
    UINT8 S = List.Sequence[k];
    if (S < 1 || S > Count || Seen[S - 1]) return false;
    Seen[S - 1] = true;
  }
  return true;
}

}  // namespace

BOOLEAN NormaliseList(BOOT_ORDER_LIST *List) {
  if (List == nullptr) return FALSE;
  const UINTN Count = List->EntryCount();
  BOOT_ORDER_LIST Copy;
  CopyMem(&Copy, List, sizeof(Copy));

  if (!SequenceIsPermutation(Copy, Count)) {
    for (UINTN k = 0; k < Count; ++k) List->Sequence[k] = static_cast<UINT8>(k + 1);
    return FALSE;
  }

  BOOLEAN Changed = FALSE;
  for (UINTN k = 0; k < Count; ++k) {
    UINTN From = Copy.Sequence[k] - 1u;
    List->SetEntryAt(k, Copy.EntryAt(From));
    List->Enabled[k] = Copy.Enabled[From];
    List->Sequence[k] = static_cast<UINT8>(k + 1);
    if (List->EntryAt(k) != Copy.EntryAt(k)) Changed = TRUE;
  }
  return Changed;
}

BOOLEAN IsBbsOption(const BOOT_LOAD_OPTION *Option) {
  return Option != nullptr && IsBbsDevicePath(Option->FilePath) ? TRUE : FALSE;
}

UINT64 OrderRank(const BOOT_LOAD_OPTION *Option) {
  if (Option == nullptr) return ORDER_RANK_OTHER_LEGACY;
  const UINT16 Number = static_cast<UINT16>(Option->OptionNumber);
  BOOT_ORDER_LIST Uefi;
  const bool HaveUefi = !EFI_ERROR(ReadBootOrderList(ZQ_UEFI_BOOT_ORDER_NAME, &Uefi));

  if (!IsBbsOption(Option)) {
    if (!HaveUefi || Option->OptionNumber > 0xFFFF) return ORDER_RANK_OTHER_UEFI;
    INTN Index = Uefi.FindEntry(Number);
    return Index < 0 ? ORDER_RANK_OTHER_UEFI : static_cast<UINT64>(Index);
  }

  // An option that is not stored (number 0x10000) must not be ranked as Boot0000.
  if (Option->OptionalDataSize == 0 || Option->OptionNumber > 0xFFFF) return ORDER_RANK_OTHER_LEGACY;
  BOOT_ORDER_LIST Legacy;
  if (EFI_ERROR(ReadBootOrderList(ZQ_LEGACY_BOOT_ORDER_NAME, &Legacy))) return ORDER_RANK_OTHER_LEGACY;
  INTN Index = Legacy.FindEntry(Number);
  if (Index < 0) return ORDER_RANK_OTHER_LEGACY;
  return (HaveUefi ? Uefi.EntryCount() : 0) + static_cast<UINT64>(Index);
}

VOID RebuildBootOrder() {
  // A collection or a list read that ran out of pool would leave an option out of the rebuilt
  // order, or rank it wrongly: BootOrder is then left as it stands.
  const UINTN FailedBefore = FailedAllocationCount();
  UINTN Count = 0;
  BOOT_LOAD_OPTION *Options = CollectBootOptions(&Count);
  if (Options == nullptr) return;

  UINTN First = (Count > 0 && Options[0].IsBootNext) ? 1 : 0;
  UINTN Remaining = Count - First;
  if (Remaining == 0) {
    ReleaseLoadOptionArray(Options, Count);
    return;
  }

  PoolPtr<UINT64> Ranks(static_cast<UINT64 *>(AllocatePool(Remaining * sizeof(UINT64))));
  PoolPtr<UINT16> Order(static_cast<UINT16 *>(AllocatePool(Remaining * sizeof(UINT16))));
  if (!Ranks || !Order) {
    ReleaseLoadOptionArray(Options, Count);
    return;
  }

  // Insertion sort: each record goes before the first earlier record with a larger rank, so equal
  // ranks keep their BootOrder order.
  UINTN Sorted = 0;
  for (UINTN i = First; i < Count; ++i) {
    UINT64 Rank = OrderRank(&Options[i]);
    UINTN Position = 0;
    while (Position < Sorted && Ranks[Position] <= Rank) ++Position;
    for (UINTN k = Sorted; k > Position; --k) {
      Ranks[k] = Ranks[k - 1];
      Order[k] = Order[k - 1];
    }
    Ranks[Position] = Rank;
    Order[Position] = static_cast<UINT16>(Options[i].OptionNumber);
    ++Sorted;
  }
  ReleaseLoadOptionArray(Options, Count);

  if (FailedAllocationCount() != FailedBefore) return;
  if (EFI_ERROR(WriteOrderVariable(EFI_BOOT_ORDER_VARIABLE_NAME, Order.Get(), Sorted))) return;
  CHAR8 Numbers[TRACE_NUMBERS_CHARS] = {};
  if (TraceEnabled(TraceLevel::Info)) FormatOptionNumbers(Numbers, TRACE_NUMBERS_CHARS, Order.Get(), Sorted);
  TraceInfo("list: BootOrder set in list order: %a", Numbers);
}
