// Bounded reading of the PI HOB list.
//
// The list is accepted only when its first HOB is the hand-off information table and that table's
// EfiEndOfHobList lies after it and within MAX_HOB_LIST_BYTES: that address bounds every walk.
// A walk stops at the end-of-list HOB, or at the first HOB whose length is below 8, not a multiple
// of 8 or beyond the bound.
//
//   HobList Hobs;
//   if (Hobs.Open(FindConfigurationTable(gEfiHobListGuid))) {
//     EFI_BOOT_MODE Mode = Hobs.BootMode();
//     UINTN Size = 0;
//     UINT8 *Data = Hobs.FindGuidHobData(gSomeGuid, &Size);
//   }
#pragma once

#include "platform/uefi_hob.h"

inline constexpr UINTN MAX_HOB_LIST_BYTES = 16u * 1024 * 1024;

class HobList {
 public:
  // False (and the view stays empty) when the list is absent or its hand-off table is malformed.
  bool Open(VOID *List);
  bool IsOpen() const { return Start_ != nullptr; }
  EFI_BOOT_MODE BootMode() const;
  // Bytes from the start of the list to the end of the end-of-list HOB.
  UINTN Size() const { return Size_; }
  // Data of the first GUID extension HOB with this name (after the 24-byte header); null when
  // there is none before the end of the list.
  UINT8 *FindGuidHobData(const EFI_GUID &Name, UINTN *DataSize) const;

 private:
  UINT8 *Start_ = nullptr;
  UINTN Size_ = 0;
};
