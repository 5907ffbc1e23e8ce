/*
 * Validates a HOB list once in Open and afterwards reads it only through the start address and
 * size kept there. Until Open succeeds both stay empty, so BootMode gives 0 and a search finds
 * nothing. FindGuidHobData steps from HOB to HOB by offset and returns a pointer into the list
 * itself, not a copy.
 */
#include "platform/hob_list.h"

#include "platform/memory.h"

bool HobList::Open(VOID *List) {
  Start_ = nullptr;
  Size_ = 0;
  if (List == nullptr || (reinterpret_cast<UINTN>(List) & 7) != 0) return false;
  const auto *Phit = static_cast<const EFI_HOB_HANDOFF_INFO_TABLE *>(List);
  if (Phit->Header.HobType != EFI_HOB_TYPE_HANDOFF || Phit->Header.HobLength < sizeof(EFI_HOB_HANDOFF_INFO_TABLE))
    return false;
  const UINTN Begin = reinterpret_cast<UINTN>(List);
  // This is the address where the end-of-list HOB begins, so its 8-byte header is added to Size_
  // below and taken off the limit here.
  const UINTN End = static_cast<UINTN>(Phit->EfiEndOfHobList);
  if (End < Begin + Phit->Header.HobLength || End - Begin > MAX_HOB_LIST_BYTES - sizeof(EFI_HOB_GENERIC_HEADER))
    return false;
  Start_ = static_cast<UINT8 *>(List);
  Size_ = End - Begin + sizeof(EFI_HOB_GENERIC_HEADER);
  return true;
}

EFI_BOOT_MODE HobList::BootMode() const {
  return Start_ != nullptr ? reinterpret_cast<const EFI_HOB_HANDOFF_INFO_TABLE *>(Start_)->BootMode : 0;
}

UINT8 *HobList::FindGuidHobData(const EFI_GUID &Name, UINTN *DataSize) const {
  if (DataSize != nullptr) *DataSize = 0;
  UINTN Offset = 0;
  while (Start_ != nullptr && Size_ - Offset >= sizeof(EFI_HOB_GENERIC_HEADER)) {
    const auto *Hob = reinterpret_cast<const EFI_HOB_GENERIC_HEADER *>(Start_ + Offset);
    const UINTN Length = Hob->HobLength;
    // Keeps Offset within Size_, so the unsigned subtraction in the loop condition cannot wrap;
    // the minimum length also guarantees progress.
    if (Length < sizeof(EFI_HOB_GENERIC_HEADER) || (Length & 7) != 0 || Length > Size_ - Offset) return nullptr;
    if (Hob->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) return nullptr;
    if (Hob->HobType == EFI_HOB_TYPE_GUID_EXTENSION && Length >= sizeof(EFI_HOB_GUID_TYPE)) {
      const auto *Guid = reinterpret_cast<const EFI_HOB_GUID_TYPE *>(Hob);
      if (Guid->Name == Name) {
        // The length includes whatever padding brought the HOB to a multiple of 8, so this can
        // exceed the size of the payload.
        if (DataSize != nullptr) *DataSize = Length - sizeof(EFI_HOB_GUID_TYPE);
        return Start_ + Offset + sizeof(EFI_HOB_GUID_TYPE);
      }
    }
    Offset += Length;
  }
  return nullptr;
}
