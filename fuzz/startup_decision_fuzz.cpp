// Fuzzes the vendor boot-order lists as Sequencer's start-up decision reads them, over any stored
// ZQ_UefiBootOrder, ZQ_LegacyBootOrder, BootOrder and ZQ_SecurityOptions (and the rest of the
// variable set of fuzz/fuzz_variables.h). The decision must demand a full boot whenever a list or
// BootOrder is missing or a list has the wrong size; the normalisation of a stored list must keep
// its Count, leave Sequence 1..Count and move entries only as a permutation (an Entry never goes
// missing or appears twice more than it was).
//   input: variable records (fuzz/fuzz_variables.h)
#include "bootmanager/fast_boot_state.h"
#include "bootmanager/platform_variables.h"
#include "bootorder/boot_order_list.h"
#include "bootorder/startup_decision.h"
#include "fuzz/fuzz_variables.h"

const EFI_GUID *gCallerId = &gSequencerCallerId;

#include <stdio.h>

// A broken invariant names itself on stderr before the fuzzer keeps the input.
using fuzz::Check;

namespace {

bool gMarkerInstalled = false;

EFI_STATUS EFIAPI Install(EFI_HANDLE *Handle, const EFI_GUID *Protocol, EFI_INTERFACE_TYPE, VOID *) {
  if (Handle == nullptr || Protocol == nullptr) return EFI_INVALID_PARAMETER;
  if (*Protocol == gFullBootMarkerProtocolGuid) gMarkerInstalled = true;
  static uint8_t FakeHandle;
  *Handle = &FakeHandle;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Locate(const EFI_GUID *Protocol, VOID *, VOID **Interface) {
  static uint8_t Marker;
  if (Protocol != nullptr && *Protocol == gFullBootMarkerProtocolGuid && gMarkerInstalled) {
    *Interface = &Marker;
    return EFI_SUCCESS;
  }
  if (Interface != nullptr) *Interface = nullptr;
  return EFI_NOT_FOUND;
}

// Entry/Enabled pairs of the first Count entries, sorted, for a permutation check.
void SortedPairs(const BOOT_ORDER_LIST &L, uint32_t *Out, size_t *N) {
  *N = L.EntryCount();
  for (size_t i = 0; i < *N; ++i) Out[i] = (static_cast<uint32_t>(L.EntryAt(i)) << 8) | L.Enabled[i];
  for (size_t i = 1; i < *N; ++i)
    for (size_t j = i; j > 0 && Out[j - 1] > Out[j]; --j) {
      const uint32_t T = Out[j];
      Out[j] = Out[j - 1];
      Out[j - 1] = T;
    }
}

void CheckNormalisation(const uint8_t *Bytes) {
  BOOT_ORDER_LIST Before, List;
  memcpy(&Before, Bytes, sizeof(Before));
  memcpy(&List, Bytes, sizeof(List));
  const BOOLEAN Moved = NormaliseList(&List);
  Check(List.Count == Before.Count);
  const size_t N = List.EntryCount();
  for (size_t i = 0; i < N; ++i) Check(List.Sequence[i] == i + 1);
  uint32_t A[BOOT_ORDER_LIST_MAX], B[BOOT_ORDER_LIST_MAX];
  size_t Na = 0, Nb = 0;
  SortedPairs(Before, A, &Na);
  SortedPairs(List, B, &Nb);
  Check(Na == Nb && memcmp(A, B, Na * sizeof(uint32_t)) == 0);
  // "Moved" speaks of the entries only: with two equal entries a reordering may move just their
  // enable bytes.
  if (!Moved)
    for (size_t i = 0; i < N; ++i) Check(List.EntryAt(i) == Before.EntryAt(i));
  // Nothing outside the entries' part of the record changes.
  Check(List.ModeEnabled == Before.ModeEnabled && List.UserOrdered == Before.UserOrdered);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  fuzz::Platform &P = fuzz::StartPlatform();
  P.BootServices.InstallProtocolInterface = Install;
  P.BootServices.LocateProtocol = Locate;
  gMarkerInstalled = false;
  fuzz::VariableStore Store;
  Store.Load(Data, Size);
  Store.Install(P);

  DemandFullBootIfListsUnusable();

  size_t UefiSize = 0, LegacySize = 0, OrderSize = 0;
  const uint8_t *Uefi = Store.Value(ZQ_UEFI_BOOT_ORDER_NAME, gVendorVariableGuid, &UefiSize);
  const uint8_t *Legacy = Store.Value(ZQ_LEGACY_BOOT_ORDER_NAME, gVendorVariableGuid, &LegacySize);
  const uint8_t *Order = Store.Value(EFI_BOOT_ORDER_VARIABLE_NAME, gEfiGlobalVariableGuid, &OrderSize);
  const bool Usable = Uefi != nullptr && UefiSize == BOOT_ORDER_LIST_SIZE && Legacy != nullptr &&
                      LegacySize == BOOT_ORDER_LIST_SIZE && Order != nullptr;
  if (!Usable) Check(gMarkerInstalled);
  if (Uefi != nullptr && UefiSize == BOOT_ORDER_LIST_SIZE) CheckNormalisation(Uefi);
  if (Legacy != nullptr && LegacySize == BOOT_ORDER_LIST_SIZE) CheckNormalisation(Legacy);
  return 0;
}
