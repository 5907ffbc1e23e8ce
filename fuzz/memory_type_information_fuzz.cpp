// Fuzzes the memory-type information update over fuzzed reserved amounts (the GUID HOB), used
// amounts (the configuration table) and a stored MemoryTypeInformation variable. Both arrays are
// exactly sized heap copies: the reserved array ends with its HOB (the end-of-list HOB follows),
// the used table ends right after its end marker (or after the 32 entries the reader may look at),
// so a read past either is caught. The outcome is compared with a plain model of the policy: the
// variable written (or left alone when it already holds the bytes), its size up to and including
// the reserved array's end marker, and a reset only when an existing variable changed and the
// policy asks for it.
//   input: flags, reserved count, used count, reserved entries, used entries, stored variable
#include "bootmanager/memory_type_information.h"
#include "fuzz/fuzz_platform.h"
#include "platform/guids.h"
#include "platform/uefi_pcd.h"

const EFI_GUID *gCallerId = &gSequencerCallerId;

using fuzz::Check;

namespace {

constexpr size_t kEntry = sizeof(EFI_MEMORY_TYPE_INFORMATION);
constexpr size_t kMaxReserved = 40;

struct State {
  bool ResetPolicy = false;
  bool WriteFails = false;
  // The one variable of the store.
  bool Present = false;
  uint8_t Stored[kMaxReserved * kEntry + 64] = {};
  size_t StoredSize = 0;
  // What the update did.
  int Writes = 0;
  int Resets = 0;
};
State *gState = nullptr;

bool IsOurVariable(const CHAR16 *Name, const EFI_GUID *Guid) {
  if (Name == nullptr || Guid == nullptr || !(*Guid == gEfiMemoryTypeInformationGuid)) return false;
  const CHAR16 *Want = MEMORY_TYPE_INFORMATION_VARIABLE_NAME;
  size_t i = 0;
  for (; Want[i] != 0; ++i)
    if (Name[i] != Want[i]) return false;
  return Name[i] == 0;
}

EFI_STATUS EFIAPI GetVariable(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 *Attributes, UINTN *DataSize,
                              VOID *Data) {
  Check(DataSize != nullptr);
  if (!IsOurVariable(Name, Guid) || !gState->Present) return EFI_NOT_FOUND;
  if (*DataSize < gState->StoredSize) {
    *DataSize = gState->StoredSize;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Attributes != nullptr) *Attributes = MEMORY_TYPE_INFORMATION_ATTRIBUTES;
  memcpy(Data, gState->Stored, gState->StoredSize);
  *DataSize = gState->StoredSize;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetVariable(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes, UINTN DataSize,
                              const VOID *Data) {
  Check(IsOurVariable(Name, Guid) && Attributes == MEMORY_TYPE_INFORMATION_ATTRIBUTES);
  Check(DataSize <= sizeof(gState->Stored));
  ++gState->Writes;
  if (gState->WriteFails) return EFI_DEVICE_ERROR;
  memcpy(gState->Stored, Data, DataSize);  // reads every byte handed over
  gState->StoredSize = DataSize;
  gState->Present = true;
  return EFI_SUCCESS;
}

VOID EFIAPI ResetSystem(EFI_RESET_TYPE, EFI_STATUS, UINTN, VOID *) { ++gState->Resets; }

BOOLEAN EFIAPI PcdGetBool(const EFI_GUID *TokenSpace, UINTN Token) {
  Check(TokenSpace != nullptr && *TokenSpace == gMemoryTypeResetPolicyTokenSpaceGuid &&
        Token == MEMORY_TYPE_RESET_POLICY_TOKEN);
  return gState->ResetPolicy ? TRUE : FALSE;
}

EFI_PCD_PROTOCOL gPcd;

EFI_STATUS EFIAPI LocateProtocol(const EFI_GUID *Protocol, VOID *, VOID **Interface) {
  if (Protocol != nullptr && *Protocol == gEfiPcdProtocolGuid) {
    *Interface = &gPcd;
    return EFI_SUCCESS;
  }
  *Interface = nullptr;
  return EFI_NOT_FOUND;
}

uint32_t Read32(const uint8_t *P) { return P[0] | (P[1] << 8) | (P[2] << 16) | (static_cast<uint32_t>(P[3]) << 24); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  fuzz::Reader In(Data, Size);
  const uint8_t Flags = In.Int<uint8_t>();
  const size_t ReservedCount = In.Int<uint8_t>() % (kMaxReserved + 1);
  const size_t UsedCount = In.Int<uint8_t>() % (MEMORY_TYPE_INFORMATION_MAX_ENTRIES + 1);
  const uint8_t *ReservedIn = nullptr, *UsedIn = nullptr;
  if (!In.Take(ReservedCount * kEntry, &ReservedIn) || !In.Take(UsedCount * kEntry, &UsedIn)) return 0;

  State S;
  gState = &S;
  S.ResetPolicy = (Flags & 1) != 0;
  S.WriteFails = (Flags & 2) != 0;
  static const EFI_BOOT_MODE kModes[] = {0x00, BOOT_WITH_DEFAULT_SETTINGS, BOOT_IN_RECOVERY_MODE, 0x01};
  const EFI_BOOT_MODE Mode = kModes[(Flags >> 2) & 3];
  S.Present = (Flags & 16) != 0;
  S.StoredSize = In.RestSize() < sizeof(S.Stored) ? In.RestSize() : sizeof(S.Stored);
  if (S.StoredSize != 0) memcpy(S.Stored, In.Rest(), S.StoredSize);
  S.Present = S.Present && S.StoredSize != 0;

  // HOB list: hand-off table, the reserved-amounts GUID HOB, end of list.
  const size_t GuidHobSize = sizeof(EFI_HOB_GUID_TYPE) + ReservedCount * kEntry;
  const size_t ListSize = sizeof(EFI_HOB_HANDOFF_INFO_TABLE) + GuidHobSize + sizeof(EFI_HOB_GENERIC_HEADER);
  uint8_t *Hobs = static_cast<uint8_t *>(calloc(1, ListSize));
  auto *Phit = reinterpret_cast<EFI_HOB_HANDOFF_INFO_TABLE *>(Hobs);
  Phit->Header.HobType = EFI_HOB_TYPE_HANDOFF;
  Phit->Header.HobLength = sizeof(EFI_HOB_HANDOFF_INFO_TABLE);
  Phit->Version = EFI_HOB_HANDOFF_TABLE_VERSION;
  Phit->BootMode = Mode;
  Phit->EfiEndOfHobList = reinterpret_cast<UINTN>(Hobs) + ListSize - sizeof(EFI_HOB_GENERIC_HEADER);
  auto *Guid = reinterpret_cast<EFI_HOB_GUID_TYPE *>(Hobs + sizeof(EFI_HOB_HANDOFF_INFO_TABLE));
  Guid->Header.HobType = EFI_HOB_TYPE_GUID_EXTENSION;
  Guid->Header.HobLength = static_cast<UINT16>(GuidHobSize);
  Guid->Name = gEfiMemoryTypeInformationGuid;
  uint8_t *Reserved = Hobs + sizeof(EFI_HOB_HANDOFF_INFO_TABLE) + sizeof(EFI_HOB_GUID_TYPE);
  if (ReservedCount != 0) memcpy(Reserved, ReservedIn, ReservedCount * kEntry);
  auto *End = reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(Hobs + ListSize - sizeof(EFI_HOB_GENERIC_HEADER));
  End->HobType = EFI_HOB_TYPE_END_OF_HOB_LIST;
  End->HobLength = sizeof(EFI_HOB_GENERIC_HEADER);

  // Used table: up to its end marker, or all 32 entries the reader may look at.
  size_t UsedEnd = 0;
  while (UsedEnd < UsedCount && Read32(UsedIn + UsedEnd * kEntry) != MEMORY_TYPE_INFORMATION_END) ++UsedEnd;
  const bool UsedMarked = UsedEnd < UsedCount || UsedCount < MEMORY_TYPE_INFORMATION_MAX_ENTRIES;
  const size_t UsedEntries = UsedMarked ? UsedEnd + 1 : UsedCount;
  uint8_t *Used = static_cast<uint8_t *>(calloc(UsedEntries, kEntry));
  if (UsedEnd != 0) memcpy(Used, UsedIn, UsedEnd * kEntry);
  if (UsedMarked) {
    const uint32_t Marker = MEMORY_TYPE_INFORMATION_END;
    memcpy(Used + UsedEnd * kEntry, &Marker, 4);
    if (UsedEnd < UsedCount) memcpy(Used + UsedEnd * kEntry + 4, UsedIn + UsedEnd * kEntry + 4, 4);
  }

  // The model, worked out before the update changes the reserved array in place.
  size_t ReservedEnd = 0;
  while (ReservedEnd < ReservedCount && Read32(Reserved + ReservedEnd * kEntry) != MEMORY_TYPE_INFORMATION_END)
    ++ReservedEnd;
  const bool Existed = Mode != BOOT_WITH_DEFAULT_SETTINGS && S.Present;
  const bool StoredBefore = S.Present;
  uint8_t StoredCopy[sizeof(S.Stored)];
  memcpy(StoredCopy, S.Stored, sizeof(StoredCopy));
  const size_t StoredSizeBefore = S.StoredSize;
  uint8_t Expected[kMaxReserved * kEntry];
  bool Changed = false;
  for (size_t i = 0; i <= ReservedEnd && i < ReservedCount; ++i) {
    uint32_t Pages = Read32(Reserved + i * kEntry + 4);
    if (i < ReservedEnd) {
      const uint32_t Type = Read32(Reserved + i * kEntry);
      for (size_t j = 0; j < UsedEnd; ++j) {
        if (Read32(Used + j * kEntry) != Type) continue;
        const uint32_t UsedPages = Read32(Used + j * kEntry + 4);
        const uint32_t New = AdjustedPageCount(UsedPages, Pages, Mode);
        Check(New >= UsedPages && (New == 0 || New >= 4));
        Changed = Changed || New != Pages;
        Pages = New;
        break;
      }
    }
    memcpy(Expected + i * kEntry, Reserved + i * kEntry, 4);
    memcpy(Expected + i * kEntry + 4, &Pages, 4);
  }
  const size_t ExpectedSize = (ReservedEnd + 1) * kEntry;

  fuzz::Platform &P = fuzz::StartPlatform();
  P.BootServices.LocateProtocol = LocateProtocol;
  gPcd.GetBool = PcdGetBool;
  P.RuntimeServices.GetVariable = GetVariable;
  P.RuntimeServices.SetVariable = SetVariable;
  P.RuntimeServices.ResetSystem = ResetSystem;
  EFI_CONFIGURATION_TABLE Tables[] = {{gEfiHobListGuid, Hobs}, {gEfiMemoryTypeInformationGuid, Used}};
  fuzz::InstallTables(Tables, 2);

  UpdateMemoryTypeInformation();

  const bool Acts = Mode != BOOT_IN_RECOVERY_MODE && ReservedEnd < ReservedCount && (Changed || !Existed);
  if (!Acts) {
    Check(S.Writes == 0 && S.Resets == 0);
  } else {
    const bool AlreadyStored = StoredBefore && StoredSizeBefore == ExpectedSize &&
                               memcmp(StoredCopy, Expected, ExpectedSize) == 0;
    Check(S.Writes == (AlreadyStored ? 0 : 1));
    const bool Written = AlreadyStored || !S.WriteFails;
    if (Written) Check(S.Present && S.StoredSize == ExpectedSize && memcmp(S.Stored, Expected, ExpectedSize) == 0);
    Check(S.Resets == (Written && Existed && S.ResetPolicy ? 1 : 0));
  }

  free(Used);
  free(Hobs);
  gState = nullptr;
  return 0;
}
