// Fuzzes the HOB-list reader. The list is the fuzzer's bytes in an exactly sized, 8-aligned heap
// copy; the hand-off table's end-of-list address is made to point inside the copy (the producer of
// a HOB list guarantees that much), at an offset the input chooses. An opened list never extends
// past that end HOB, and a GUID HOB found by name lies, with its data, inside the list.
//   input: 16-byte name to look for, then the HOB list
#include "fuzz/fuzz_platform.h"
#include "platform/guids.h"
#include "platform/hob_list.h"

const EFI_GUID *gCallerId = &gSequencerCallerId;

using fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  fuzz::Reader In(Data, Size);
  const uint8_t *NameBytes = nullptr;
  if (!In.Take(sizeof(EFI_GUID), &NameBytes)) return 0;
  EFI_GUID Name;
  memcpy(&Name, NameBytes, sizeof(Name));

  // A HOB list is handed over as a bare pointer: what bounds it is the hand-off table it starts
  // with, so that table is always there (its contents are the fuzzer's).
  if (In.RestSize() < sizeof(EFI_HOB_HANDOFF_INFO_TABLE)) return 0;
  fuzz::Bytes List(In.Rest(), In.RestSize());
  const size_t ListSize = List.Size();
  constexpr size_t EndField = offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiEndOfHobList);
  UINT64 EndOffset = 0;
  memcpy(&EndOffset, List.Data() + EndField, sizeof(EndOffset));
  EndOffset %= ListSize - 7;  // the end HOB's 8-byte header lies inside the copy
  const UINT64 End = reinterpret_cast<UINTN>(List.Data()) + EndOffset;
  memcpy(List.Data() + EndField, &End, sizeof(End));

  HobList Hobs;
  if (!Hobs.Open(List.Data())) {
    Check(!Hobs.IsOpen() && Hobs.Size() == 0 && Hobs.BootMode() == 0);
    UINTN DataSize = 1;
    Check(Hobs.FindGuidHobData(Name, &DataSize) == nullptr && DataSize == 0);
    return 0;
  }
  Check(Hobs.IsOpen() && Hobs.Size() >= sizeof(EFI_HOB_HANDOFF_INFO_TABLE) + 8 && Hobs.Size() <= ListSize);
  const auto *Phit = reinterpret_cast<const EFI_HOB_HANDOFF_INFO_TABLE *>(List.Data());
  Check(Hobs.BootMode() == Phit->BootMode);

  UINTN DataSize = 0;
  const UINT8 *Found = Hobs.FindGuidHobData(Name, &DataSize);
  if (Found == nullptr) {
    Check(DataSize == 0);
    return 0;
  }
  const UINT8 *Start = List.Data();
  Check(Found >= Start + sizeof(EFI_HOB_HANDOFF_INFO_TABLE) + sizeof(EFI_HOB_GUID_TYPE));
  Check(Found + DataSize <= Start + Hobs.Size());
  const auto *Hob = reinterpret_cast<const EFI_HOB_GUID_TYPE *>(Found - sizeof(EFI_HOB_GUID_TYPE));
  Check(Hob->Header.HobType == EFI_HOB_TYPE_GUID_EXTENSION && Hob->Name == Name);
  Check(Hob->Header.HobLength == DataSize + sizeof(EFI_HOB_GUID_TYPE) && Hob->Header.HobLength % 8 == 0);
  Check((reinterpret_cast<UINTN>(Hob) - reinterpret_cast<UINTN>(Start)) % 8 == 0);
  return 0;
}
