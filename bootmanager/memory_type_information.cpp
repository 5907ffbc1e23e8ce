#include "bootmanager/memory_type_information.h"

#include "bootmanager/load_options.h"
#include "platform/hob_list.h"
#include "platform/memory.h"
#include "platform/pcd.h"
#include "platform/services.h"

namespace {

constexpr UINTN kEntrySize = sizeof(EFI_MEMORY_TYPE_INFORMATION);

UINT32 EntryType(const UINT8 *Array, UINTN Index) { return ReadUnaligned32(Array + Index * kEntrySize); }
UINT32 EntryPages(const UINT8 *Array, UINTN Index) { return ReadUnaligned32(Array + Index * kEntrySize + 4); }

// Index of the end marker among the first MaxEntries entries; MaxEntries when there is none.
UINTN EndMarkerIndex(const UINT8 *Array, UINTN MaxEntries) {
  for (UINTN i = 0; i < MaxEntries; ++i)
    if (EntryType(Array, i) == MEMORY_TYPE_INFORMATION_END) return i;
  return MaxEntries;
}

bool VariableExists() {
  UINTN Size = 0;
  return gRT->GetVariable(MEMORY_TYPE_INFORMATION_VARIABLE_NAME, &gEfiMemoryTypeInformationGuid, nullptr, &Size,
                          nullptr) == EFI_BUFFER_TOO_SMALL;
}

}  // namespace

UINT32 AdjustedPageCount(UINT32 Used, UINT32 Reserved, EFI_BOOT_MODE BootMode) {
  // 64-bit arithmetic: U + U/2 and U + U/4 overflow 32 bits for large counts.
  const UINT64 U = Used, R = Reserved;
  UINT64 New;
  if (U + U / 2 < R) {
    New = BootMode == BOOT_WITH_DEFAULT_SETTINGS ? U + U / 4 : R;
  } else {
    New = U > R ? U + U / 4 : R;
  }
  if (New >= 1 && New <= 3) New = 4;
  return New > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<UINT32>(New);
}

VOID UpdateMemoryTypeInformation() {
  if (gRT == nullptr) return;
  HobList Hobs;
  if (!Hobs.Open(FindConfigurationTable(gEfiHobListGuid))) return;
  const EFI_BOOT_MODE BootMode = Hobs.BootMode();
  if (BootMode == BOOT_IN_RECOVERY_MODE) return;

  // In a boot with default settings the stored amounts count as absent: they are rewritten
  // without a reset.
  const bool Existed = BootMode != BOOT_WITH_DEFAULT_SETTINGS && VariableExists();

  const UINT8 *Used = static_cast<const UINT8 *>(FindConfigurationTable(gEfiMemoryTypeInformationGuid));
  UINTN ReservedSize = 0;
  UINT8 *Reserved = Hobs.FindGuidHobData(gEfiMemoryTypeInformationGuid, &ReservedSize);
  if (Used == nullptr || Reserved == nullptr) return;

  // The reserved array is what gets stored: it must carry its end marker within the HOB.
  const UINTN ReservedEnd = EndMarkerIndex(Reserved, ReservedSize / kEntrySize);
  if (ReservedEnd == ReservedSize / kEntrySize) return;
  const UINTN UsedEnd = EndMarkerIndex(Used, MEMORY_TYPE_INFORMATION_MAX_ENTRIES);

  bool Changed = false;
  for (UINTN i = 0; i < ReservedEnd; ++i) {
    const UINT32 Type = EntryType(Reserved, i);
    for (UINTN j = 0; j < UsedEnd; ++j) {
      if (EntryType(Used, j) != Type) continue;
      const UINT32 R = EntryPages(Reserved, i);
      const UINT32 New = AdjustedPageCount(EntryPages(Used, j), R, BootMode);
      if (New != R) {
        WriteUnaligned32(Reserved + i * kEntrySize + 4, New);
        Changed = true;
      }
      break;
    }
  }

  if (!Changed && Existed) return;
  EFI_STATUS Status = SetVariableReportingFailure(MEMORY_TYPE_INFORMATION_VARIABLE_NAME,
                                                  &gEfiMemoryTypeInformationGuid, MEMORY_TYPE_INFORMATION_ATTRIBUTES,
                                                  (ReservedEnd + 1) * kEntrySize, Reserved);
  if (EFI_ERROR(Status)) return;

  // The new reservation only takes effect in the next boot; the platform may want it before the
  // OS loader runs.
  if (Existed && PcdGetBoolEx(gMemoryTypeResetPolicyTokenSpaceGuid, MEMORY_TYPE_RESET_POLICY_TOKEN))
    gRT->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr);
}
