// Disk-0 maps: the text record of a list's option paths, its variable and its delivery to SMM.
#include "bootorder/disk0_maps.h"

#include "bootmanager/device_expansion.h"
#include "bootmanager/load_options.h"
#include "platform/device_path.h"
#include "platform/memory.h"
#include "platform/services.h"
#include "platform/smm_region.h"

namespace {

// The communication protocol once located; it stays installed for the rest of the boot.
EFI_SMM_COMMUNICATION_PROTOCOL *gSmmCommunication = nullptr;

// A failed lookup leaves the pointer null, so the next call tries again.
EFI_SMM_COMMUNICATION_PROTOCOL *SmmCommunication() {
  if (gSmmCommunication == nullptr)
    gSmmCommunication = LocateProtocolInterface<EFI_SMM_COMMUNICATION_PROTOCOL>(gEfiSmmCommunicationProtocolGuid);
  return gSmmCommunication;
}

// Only the first node counts: a full path with a hard-drive node further along is not short-form.
bool StartsWithHardDriveNode(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  return Path != nullptr && Path->Type == MEDIA_DEVICE_PATH && Path->SubType == MEDIA_HARDDRIVE_DP;
}

// Any collection failure, not only an empty list, leads to the empty message and leaves the stored
// variable alone. A failed variable write does not stop the delivery.
VOID BuildDisk0MapFor(const BOOT_ORDER_LIST *List, BOOLEAN Expand, const CHAR16 *Name, UINT32 Kind) {
  PoolBuffer Record;
  UINT64 Count = 0;
  if (!EFI_ERROR(CollectDisk0Map(List, Expand, &Record, &Count))) {
    SetVariableReportingFailure(Name, &gVendorVariableGuid, VARIABLE_ATTRIBUTES_SETTING, Record.Size(), Record.Data());
    DeliverDisk0Map(Record.Data(), Record.Size(), Kind);
  } else {
    DeliverDisk0Map(nullptr, 0, Kind);
  }
}

}  // namespace

EFI_STATUS CollectDisk0Map(const BOOT_ORDER_LIST *List, BOOLEAN ExpandShortForm, PoolBuffer *Record, UINT64 *Count) {
  if (Record == nullptr || Count == nullptr) return EFI_INVALID_PARAMETER;
  Record->Reset();
  *Count = 0;
  if (List == nullptr) return EFI_NOT_FOUND;

  // Each entry adds at most one text, so the array suffices as long as EntryCount() stays within
  // BOOT_ORDER_LIST_MAX.
  CHAR16 *Texts[BOOT_ORDER_LIST_MAX] = {};
  UINTN TextCount = 0;
  for (UINTN i = 0; i < List->EntryCount(); ++i) {
    BOOT_LOAD_OPTION Option = {};
    // Skipped entries leave no gap: three entries with the second unreadable give two texts and a
    // count of 2.
    if (EFI_ERROR(LoadOptionByNumber(List->EntryAt(i), &Option))) continue;
    const EFI_DEVICE_PATH_PROTOCOL *Path = Option.FilePath;
    PoolPtr<EFI_DEVICE_PATH_PROTOCOL> Expanded;
    if (ExpandShortForm && StartsWithHardDriveNode(Path)) {
      Expanded.Reset(ExpandHardDrivePath(Path));
      // Without an expansion the short-form path itself is recorded.
      if (Expanded) Path = Expanded.Get();
    }
    // The text must be made before the option is released, because Path may still point into it.
    CHAR16 *Text = Path != nullptr ? DevicePathToText(Path, DEVICE_PATH_MAX_SIZE) : nullptr;
    ReleaseLoadOption(&Option);
    if (Text != nullptr) Texts[TextCount++] = Text;
  }

  EFI_STATUS Status = EFI_NOT_FOUND;
  if (TextCount != 0) {
    Status = BuildDisk0Map(Texts, TextCount, Record);
    if (!EFI_ERROR(Status)) *Count = TextCount;
  }
  // The texts are freed whether or not the record was built.
  for (UINTN i = 0; i < TextCount; ++i) FreePool(Texts[i]);
  return Status;
}

VOID BuildUefiDisk0Map(const BOOT_ORDER_LIST *List) {
  BuildDisk0MapFor(List, TRUE, ZQ_DISK0_MAP_UEFI_NAME, DISK0_MAP_KIND_UEFI);
}

VOID BuildLegacyDisk0Map(const BOOT_ORDER_LIST *List) {
  BuildDisk0MapFor(List, FALSE, ZQ_DISK0_MAP_LEGACY_NAME, DISK0_MAP_KIND_LEGACY);
}

EFI_STATUS DeliverDisk0Map(const VOID *Record, UINTN Size, UINT32 Kind) {
  // A null record with a nonzero size is treated as empty, so the copy below never reads from
  // null.
  if (Record == nullptr) Size = 0;
  // Without this check the sum could wrap to a small buffer size and the record copy would run
  // past the region. With the 64-byte overhead, a 200-byte record asks for 264 bytes.
  if (Size > MAX_UINTN - DISK0_MAP_BUFFER_OVERHEAD) return EFI_OUT_OF_RESOURCES;
  const UINTN BufferSize = Size + DISK0_MAP_BUFFER_OVERHEAD;

  SmmRegionTable Table(static_cast<SMM_COMMUNICATION_REGION_TABLE *>(FindConfigurationTable(gSmmCommunicationRegionTableGuid)),
                       DISK0_REGION_WALK_LIMIT);
  EFI_MEMORY_DESCRIPTOR Before = {};
  // Before keeps the descriptor as it was before the region was taken, for the write-back at the
  // end.
  const UINT32 Region = TakeSmmRegion(Table, BufferSize, &Before);
  if (Region == 0) return EFI_OUT_OF_RESOURCES;

  // The region's physical address is where the handler looks for the message.
  UINT8 *Buffer = reinterpret_cast<UINT8 *>(static_cast<UINTN>(Table.Read(Region).PhysicalStart));
  ZeroMem(Buffer, BufferSize);
  DISK0_MAP_MESSAGE Message = {};
  Message.HeaderGuid = gDisk0MapHandlerGuid;
  Message.MessageLength = DISK0_MAP_MESSAGE_LENGTH;
  Message.Kind = Kind;
  // Preset so that a handler that never fills in the field leaves a refusal, not a success.
  Message.Status = EFI_ACCESS_DENIED;
  Message.RecordSize = Size;
  CopyMem(Buffer, &Message, sizeof Message);
  if (Size != 0) CopyMem(Buffer + sizeof Message, Record, Size);

  EFI_STATUS Result = EFI_SUCCESS;
  if (EFI_SMM_COMMUNICATION_PROTOCOL *Smm = SmmCommunication()) {
    UINTN CommSize = BufferSize;
    Smm->Communicate(Smm, Buffer, &CommSize);  // the handler's answer is in the buffer
    // The status is read while the region is still held; once given back, its memory may be
    // reused.
    Result = static_cast<EFI_STATUS>(ReadUnaligned64(Buffer + offsetof(DISK0_MAP_MESSAGE, Status)));
  } else {
    // No early return here, because the region must be given back on this path too.
    Result = EFI_NOT_FOUND;
  }
  // Give back only the region this code took, as it was: one reserved or taken by someone else
  // stays theirs.
  Table.Write(Region, Before);
  return Result;
}

VOID ResetDisk0MapState() { gSmmCommunication = nullptr; }
