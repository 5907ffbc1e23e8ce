// Legacy (BBS) boot options: building them from the CSM's BBS table, keeping the stored ones in
// step, the BBS priorities of a legacy boot and the El Torito check of CD-ROM media.
#include "bootmanager/legacy_options.h"

#include "bootmanager/option_backups.h"

#include "platform/device_path.h"
#include "platform/guids.h"
#include "platform/legacy_memory.h"
#include "platform/memory.h"
#include "platform/services.h"
#include "platform/strings.h"
#include "platform/uefi_device_protocols.h"

namespace {

// ---- Module state (plain data, one copy per image) -----------------------------------------
struct LEGACY_MODULE_STATE {
  // Set after all three vendor variables below were read together; while it is FALSE the Cached*
  // accessors return null, so a partly filled set is not handed out.
  BOOLEAN ListsLoaded;
  BOOT_ORDER_LIST LegacyList;
  BOOT_ORDER_LIST UefiList;
  ZQ_BOOT_OPTIONS BootOptions;
  BOOLEAN IndexListRead;   // IsLegacyIndexEnabled has looked at the variable
  BOOLEAN IndexListValid;  // ... and it could be read
  // IsLegacyIndexEnabled keeps its own copy of the legacy list, with its own read and valid flags,
  // so its answer does not depend on whether LoadVendorLists has succeeded.
  BOOT_ORDER_LIST IndexList;
};
// All zero means that nothing has been read yet. ResetLegacyModuleState relies on this, so a new
// field must also have zero as its unread state.
LEGACY_MODULE_STATE gLegacyState;

// ---- Small helpers -------------------------------------------------------------------------

// A LocateHandleBuffer result that frees itself.
struct HandleList {
  PoolPtr<EFI_HANDLE> Handles;
  UINTN Count = 0;
  explicit HandleList(const EFI_GUID &Protocol) {
    EFI_HANDLE *Buffer = nullptr;
    // On success the PoolPtr takes over the buffer, so the handles live as long as this object. On
    // failure Count is forced back to 0, which lets callers loop over the list without checking a
    // status.
    if (!EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &Protocol, nullptr, &Count, &Buffer))) {
      Handles.Reset(Buffer);
    } else {
      Count = 0;
    }
  }
  EFI_HANDLE operator[](UINTN I) const { return Handles[I]; }
};

BOOLEAN SameGuid(const EFI_GUID &A, const EFI_GUID &B) { return CompareMem(&A, &B, sizeof(EFI_GUID)) == 0; }

// A null path has size 0, which SamePath and the handle searches treat as "no path".
UINTN PathSize(const EFI_DEVICE_PATH_PROTOCOL *Path) { return Path != nullptr ? DevicePathSize(Path) : 0; }

// Whole paths equal (both well formed, same size, same bytes).
BOOLEAN SamePath(const EFI_DEVICE_PATH_PROTOCOL *A, const EFI_DEVICE_PATH_PROTOCOL *B) {
  // Two missing or malformed paths do not count as equal, because a size of 0 fails at once. The
  // sizes are compared before the bytes, so the comparison stays inside both paths.
  const UINTN SizeA = PathSize(A);
  return SizeA != 0 && SizeA == PathSize(B) && CompareMem(A, B, SizeA) == 0;
}

// Two empty blocks are equal whatever their pointers hold. With a nonzero size, a null pointer on
// one side makes the blocks different instead of being read.
BOOLEAN SameOptionalData(const BOOT_LOAD_OPTION *A, const BOOT_LOAD_OPTION *B) {
  if (A->OptionalDataSize != B->OptionalDataSize) return FALSE;
  if (A->OptionalDataSize == 0 || A->OptionalData == B->OptionalData) return TRUE;
  if (A->OptionalData == nullptr || B->OptionalData == nullptr) return FALSE;
  return CompareMem(A->OptionalData, B->OptionalData, A->OptionalDataSize) == 0;
}

// A missing description compares as an empty one, so two options without a description match here.
BOOLEAN SameDescription(const BOOT_LOAD_OPTION *A, const BOOT_LOAD_OPTION *B) {
  return StrCmp(A->Description != nullptr ? A->Description : u"", B->Description != nullptr ? B->Description : u"") == 0;
}


// BootOrder read whole; only complete 16-bit entries count.
struct BootOrderBuffer {
  PoolBuffer Bytes;
  UINTN Size = 0;  // bytes in use (even)
  BOOLEAN Present = FALSE;

  BOOLEAN Read() {
    VOID *Data = nullptr;
    UINTN DataSize = 0;
    // When the read fails, Size stays 0 and Present stays FALSE, so Count() gives 0 and a loop
    // over the order does nothing.
    if (EFI_ERROR(GetVariableCopy(EFI_BOOT_ORDER_VARIABLE_NAME, &gEfiGlobalVariableGuid, &Data, &DataSize))) return FALSE;
    Bytes = PoolBuffer(Data, DataSize);
    // Clearing the lowest bit drops a trailing half entry: 7 bytes become 6, which is 3 option
    // numbers.
    Size = DataSize & ~static_cast<UINTN>(1);
    Present = TRUE;
    return TRUE;
  }
  UINTN Count() const { return Size / sizeof(UINT16); }
  UINT16 At(UINTN I) const { return ReadUnaligned16(Bytes.Data() + 2 * I); }
  // Gives write access to the buffer itself. DeleteLegacyOption closes gaps in it through this
  // pointer and lowers Size through the caller's &Size, and Write() then stores just the entries
  // that are left.
  UINT16 *Words() const { return reinterpret_cast<UINT16 *>(Bytes.Data()); }
  EFI_STATUS Write() const { return WriteOrderVariable(EFI_BOOT_ORDER_VARIABLE_NAME, Words(), Count()); }
};

// Takes Number out of a vendor list: Entry/Enabled move together, Sequence stays a permutation of
// 1..Count. FALSE when the list does not hold it.
BOOLEAN RemoveListEntry(BOOT_ORDER_LIST *List, UINT16 Number) {
  // Entries are addressed in two ways: Entry and Enabled share a 0-based position, while Sequence
  // holds 1-based positions into them. Removing position J therefore means closing the gap in both
  // arrays, taking the value J + 1 out of Sequence and renumbering the values above it.
  const UINTN Count = List->EntryCount();
  const INTN Found = List->FindEntry(Number);
  if (Found < 0) return FALSE;
  const UINTN J = static_cast<UINTN>(Found);
  for (UINTN K = J; K + 1 < Count; ++K) {
    List->SetEntryAt(K, List->EntryAt(K + 1));
    List->Enabled[K] = List->Enabled[K + 1];
  }
  for (UINTN K = 0; K + 1 < Count; ++K) {
    if (List->Sequence[K] != J + 1) continue;
    for (UINTN M = K; M + 1 < Count; ++M) List->Sequence[M] = List->Sequence[M + 1];
    break;
  }
  // The slot that became free at the end is cleared, so no old position remains behind the
  // shortened sequence.
  List->Sequence[Count - 1] = 0;
  const UINTN NewCount = Count - 1;
  List->Count = static_cast<UINT16>(NewCount);
  for (UINTN K = 0; K < NewCount; ++K) {
    // Positions behind the removed one moved down by one. With Sequence 3,2,1,4 and J = 1, the
    // value 2 is taken out, leaving 3,1,4; the values above 1 are then lowered, giving 2,1,3.
    if (List->Sequence[K] > J) --List->Sequence[K];
  }
  return TRUE;
}

// ---- Device paths of BBS entries ----------------------------------------------------------------

BOOLEAN PciLocationIs(EFI_HANDLE Handle, const BBS_TABLE *Entry) {
  EFI_PCI_IO_PROTOCOL *PciIo = HandleInterface<EFI_PCI_IO_PROTOCOL>(Handle, gEfiPciIoProtocolGuid);
  if (PciIo == nullptr || PciIo->GetLocation == nullptr) return FALSE;
  UINTN Segment = 0, Bus = 0, Device = 0, Function = 0;
  if (EFI_ERROR(PciIo->GetLocation(PciIo, &Segment, &Bus, &Device, &Function))) return FALSE;
  // Segment is filled in because GetLocation returns it, but the match rests on bus, device and
  // function.
  return Bus == Entry->Bus && Device == Entry->Device && Function == Entry->Function;
}

// The path of the PCI function at the entry's bus, device and function (pool), or null.
EFI_DEVICE_PATH_PROTOCOL *PciDevicePath(const BBS_TABLE *Entry) {
  HandleList Pci(gEfiPciIoProtocolGuid);
  for (UINTN i = 0; i < Pci.Count; ++i) {
    if (!PciLocationIs(Pci[i], Entry)) continue;
    const EFI_DEVICE_PATH_PROTOCOL *Path = HandleDevicePath(Pci[i]);
    // A matching handle without a device path does not end the search; a later handle at the same
    // location may still supply one. The result is a copy that the caller frees.
    if (Path != nullptr) return DuplicateDevicePath(Path);
  }
  return nullptr;
}

// Whether a disk's SATA or NVMe node is the one the entry names.
using DiskNodeMatch = BOOLEAN (*)(DevicePathNode Node, const BBS_TABLE *Entry);

BOOLEAN SataNodeMatches(DevicePathNode Node, const BBS_TABLE *Entry) {
  const SATA_DEVICE_PATH *Sata = Node.As<SATA_DEVICE_PATH>();
  // The flag bit in IBV1 marks the entry as a SATA one and is masked off before the remaining bits
  // are compared with the port number. IBV2 is compared with the port multiplier port.
  return Sata != nullptr && Node.Is(MESSAGING_DEVICE_PATH, MSG_SATA_DP) &&
         Sata->HBAPortNumber == (Entry->IBV1 & ~BBS_IBV1_SATA_PORT) && Sata->PortMultiplierPortNumber == Entry->IBV2;
}

BOOLEAN NvmeNodeMatches(DevicePathNode Node, const BBS_TABLE *Entry) {
  const NVME_NAMESPACE_DEVICE_PATH *Nvme = Node.As<NVME_NAMESPACE_DEVICE_PATH>();
  return Nvme != nullptr && Node.Is(MESSAGING_DEVICE_PATH, MSG_NVME_NAMESPACE_DP) && Nvme->NamespaceId == Entry->IBV2;
}

// Among the disks whose disk info is of the given interface kind and whose PCI controller is the
// entry's, the path of the first whose SATA/NVMe node (the first of that subtype) matches.
EFI_DEVICE_PATH_PROTOCOL *DiskDevicePath(const BBS_TABLE *Entry, const EFI_GUID &InterfaceKind, UINT8 NodeSubType,
                                         DiskNodeMatch Matches) {
  HandleList Disks(gEfiDiskInfoProtocolGuid);
  for (UINTN i = 0; i < Disks.Count; ++i) {
    EFI_DISK_INFO_PROTOCOL *Info = HandleInterface<EFI_DISK_INFO_PROTOCOL>(Disks[i], gEfiDiskInfoProtocolGuid);
    if (Info == nullptr || !SameGuid(Info->Interface, InterfaceKind)) continue;
    EFI_DEVICE_PATH_PROTOCOL *Path = HandleDevicePath(Disks[i]);
    const UINTN Size = PathSize(Path);
    if (Size == 0) continue;

    // LocateDevicePath moves the pointer it is given past the part it matched, so it works on a
    // second variable. Path keeps pointing at the start, which the node walk and the final copy
    // need.
    EFI_DEVICE_PATH_PROTOCOL *Remaining = Path;
    EFI_HANDLE Controller = nullptr;
    if (EFI_ERROR(gBS->LocateDevicePath(&gEfiPciIoProtocolGuid, &Remaining, &Controller))) continue;
    if (!PciLocationIs(Controller, Entry)) continue;

    for (DevicePathNode Node(Path, Size); Node.IsValid() && !Node.IsEnd(); Node = Node.Next()) {
      if (!Node.Is(MESSAGING_DEVICE_PATH, NodeSubType)) continue;
      if (Matches(Node, Entry)) return DuplicateDevicePath(Path);
      // The first node of the wanted subtype decides. If it does not match, the search goes on
      // with the next disk rather than with later nodes of this path.
      break;
    }
  }
  return nullptr;
}

EFI_DEVICE_PATH_PROTOCOL *AppendTemplateNode(EFI_DEVICE_PATH_PROTOCOL *Path, const EFI_DEVICE_PATH_PROTOCOL *Node) {
  // Consumes Path: the caller's pointer is freed and replaced by the longer copy, or by null if
  // the append fails. A null Path passes straight through, so LegacyDevicePath need not check
  // whether PciDevicePath found anything.
  if (Path == nullptr) return nullptr;
  EFI_DEVICE_PATH_PROTOCOL *Longer = AppendDevicePathNode(Path, Node);
  FreePool(Path);
  return Longer;
}

// The UEFI device path of a BBS entry (pool), or null when the device cannot be found.
EFI_DEVICE_PATH_PROTOCOL *LegacyDevicePath(const BBS_TABLE *Entry, UINT16 Index) {
  // SATA and NVMe entries are resolved to the path of the actual disk. If that disk is not found,
  // the result is null; there is no fallback to the path of the PCI controller. Entries at or
  // above the first USB index skip both tests, whatever their IBV1 or class fields hold.
  if ((Entry->IBV1 & BBS_IBV1_SATA_PORT) != 0 && Index < LEGACY_BBS_INDEX_USB_FIRST)
    return DiskDevicePath(Entry, gEfiDiskInfoAhciInterfaceGuid, MSG_SATA_DP, SataNodeMatches);
  if (Entry->Class == BBS_CLASS_MASS_STORAGE && Entry->SubClass == BBS_SUBCLASS_NVME && Index < LEGACY_BBS_INDEX_USB_FIRST)
    return DiskDevicePath(Entry, gEfiDiskInfoNvmeInterfaceGuid, MSG_NVME_NAMESPACE_DP, NvmeNodeMatches);

  EFI_DEVICE_PATH_PROTOCOL *Path = PciDevicePath(Entry);
  if (BbsIndexInRange(Index, LEGACY_BBS_INDEX_USB_FIRST, LEGACY_BBS_INDEX_USB_LAST)) {
    USB_DEVICE_PATH Usb = {};
    Usb.Header.Type = MESSAGING_DEVICE_PATH;
    Usb.Header.SubType = MSG_USB_DP;
    SetNodeLength(&Usb.Header, sizeof(Usb));
    // Port and interface are fixed values that do not come from the entry. Two USB entries on the
    // same controller thus get the same device path, and their options differ through the BBS node
    // and the index in the optional data.
    Usb.ParentPortNumber = 0xFF;
    Usb.InterfaceNumber = 0xFF;
    Path = AppendTemplateNode(Path, &Usb.Header);
  } else if (BbsIndexInRange(Index, LEGACY_BBS_INDEX_ADDIN_FIRST, LEGACY_BBS_INDEX_ADDIN_LAST) && Entry->DeviceType == BBS_EMBED_NETWORK) {
    IPv4_DEVICE_PATH Ip = {};
    Ip.Header.Type = MESSAGING_DEVICE_PATH;
    Ip.Header.SubType = MSG_IPv4_DP;
    SetNodeLength(&Ip.Header, sizeof(Ip));
    Path = AppendTemplateNode(Path, &Ip.Header);
  }
  return Path;
}

// Appends up to Max characters of an ASCII string to Text (Chars characters of room).
VOID AppendAscii(CHAR16 *Text, UINTN Chars, UINTN *Used, const CHAR8 *Source, UINTN Length) {
  // One character of room is kept for the terminator: with Chars = 4, at most 3 characters are
  // stored. Going through UINT8 first keeps a byte such as 0xE9 at 0x00E9 instead of letting a
  // signed CHAR8 extend it to 0xFFE9.
  for (UINTN i = 0; i < Length && *Used + 1 < Chars; ++i) Text[(*Used)++] = static_cast<CHAR16>(static_cast<UINT8>(Source[i]));
  Text[*Used] = 0;
}

// Follows the same rules as AppendAscii: text that does not fit is cut off without an error, and
// the result is terminated after each call, so further pieces can be appended at Used.
VOID AppendWide(CHAR16 *Text, UINTN Chars, UINTN *Used, const CHAR16 *Source) {
  for (UINTN i = 0; Source[i] != 0 && *Used + 1 < Chars; ++i) Text[(*Used)++] = Source[i];
  Text[*Used] = 0;
}

// ---- El Torito -------------------------------------------------------------------------------

constexpr CHAR8 kIso9660Id[] = "CD001";
// Both identifiers are compared over sizeof - 1 bytes, which leaves out the terminating zero of
// the literal; that zero is not part of what is matched on the disc.
constexpr CHAR8 kElToritoId[] = "EL TORITO SPECIFICATION";

// One complete pass over the disc: the boot record must carry both identifiers, its pointer leads
// to the boot catalog, and the catalog must start with a validation entry followed by a bootable
// default entry. Media is read afresh from BlockIo at each call, which is what makes the second
// attempt of CheckElToritoMedium useful.
EFI_STATUS CheckElToritoOnce(EFI_BLOCK_IO_PROTOCOL *BlockIo) {
  const EFI_BLOCK_IO_MEDIA *Media = BlockIo->Media;
  if (Media == nullptr) return EFI_INVALID_PARAMETER;
  const UINT32 BlockSize = Media->BlockSize;
  // The block size serves as both the allocation size and the read length, so it is bounded before
  // either use.
  if (BlockSize < EL_TORITO_MIN_BLOCK_SIZE || BlockSize > EL_TORITO_MAX_BLOCK_SIZE) return EFI_UNSUPPORTED;
  const EFI_LBA LastBlock = Media->LastBlock;
  if (LastBlock < EL_TORITO_BOOT_RECORD_LBA) return EFI_NOT_FOUND;

  PoolBuffer Block;
  if (!Block.Allocate(BlockSize)) return EFI_OUT_OF_RESOURCES;
  EFI_STATUS Status = BlockIo->ReadBlocks(BlockIo, Media->MediaId, EL_TORITO_BOOT_RECORD_LBA, BlockSize, Block.Data());
  if (EFI_ERROR(Status)) return Status;
  if (CompareMem(Block.Data() + 1, kIso9660Id, sizeof(kIso9660Id) - 1) != 0 ||
      CompareMem(Block.Data() + 7, kElToritoId, sizeof(kElToritoId) - 1) != 0)
    return EFI_NOT_FOUND;

  const UINT32 Catalog = ReadUnaligned32(Block.Data() + EL_TORITO_CATALOG_POINTER_OFFSET);
  // The pointer comes from the disc, so it is checked against the last block before it is used as
  // a read address.
  if (Catalog > LastBlock) return EFI_VOLUME_CORRUPTED;
  // Clears the boot record out of the shared buffer, so that the catalog checks cannot match bytes
  // left over from the first read.
  ZeroMem(Block.Data(), BlockSize);
  Status = BlockIo->ReadBlocks(BlockIo, Media->MediaId, Catalog, BlockSize, Block.Data());
  if (EFI_ERROR(Status)) return Status;
  const UINT8 *C = Block.Data();
  // Catalog entries are 32 bytes long. Bytes 0, 30 and 31 are the header and key bytes of the
  // validation entry, and byte 32 is the boot indicator of the default entry that follows it.
  if (C[0] != EL_TORITO_VALIDATION_HEADER || C[30] != 0x55 || C[31] != 0xAA || C[32] != EL_TORITO_BOOTABLE)
    return EFI_NOT_FOUND;
  return EFI_SUCCESS;
}

// SCSI inquiry peripheral device type 5 (CD/DVD) or 7 (optical memory), through USB disk info.
BOOLEAN UsbDeviceIsOptical(EFI_HANDLE Handle) {
  EFI_DISK_INFO_PROTOCOL *Info = HandleInterface<EFI_DISK_INFO_PROTOCOL>(Handle, gEfiDiskInfoProtocolGuid);
  if (Info == nullptr || Info->Inquiry == nullptr || !SameGuid(Info->Interface, gEfiDiskInfoUsbInterfaceGuid))
    return FALSE;
  UINT8 Inquiry[96] = {};
  UINT32 Size = sizeof(Inquiry);
  if (EFI_ERROR(Info->Inquiry(Info, Inquiry, &Size)) || Size == 0) return FALSE;
  // The low five bits hold the device type and the upper three the qualifier: a first byte of 0x25
  // gives type 5 and counts as optical.
  const UINT8 Type = Inquiry[0] & 0x1F;
  return Type == 5 || Type == 7;
}

// The whole-device block I/O handle under the entry's PCI function: the PCI node (device and
// function of the entry) followed by a USB node, or by the SATA node of the entry's port. Under a
// USB controller the optical drive is the entry's device: a memory stick beside it is passed over.
EFI_HANDLE FindCdBlockDevice(const BBS_TABLE *Entry, BBS_CD_KIND Kind) {
  // Without the SATA flag, IBV1 does not name a port, so there is nothing to compare a SATA node
  // with.
  if (Kind == BbsCdSata && (Entry->IBV1 & BBS_IBV1_SATA_PORT) == 0) return nullptr;
  HandleList Blocks(gEfiBlockIoProtocolGuid);
  for (UINTN i = 0; i < Blocks.Count; ++i) {
    EFI_BLOCK_IO_PROTOCOL *BlockIo = HandleInterface<EFI_BLOCK_IO_PROTOCOL>(Blocks[i], gEfiBlockIoProtocolGuid);
    // Partitions of a drive have block I/O handles of their own, with paths that contain the same
    // PCI and USB or SATA nodes. Skipping them makes the search end at the drive itself.
    if (BlockIo == nullptr || BlockIo->Media == nullptr || BlockIo->Media->LogicalPartition) continue;
    const EFI_DEVICE_PATH_PROTOCOL *Path = HandleDevicePath(Blocks[i]);
    const UINTN Size = PathSize(Path);
    for (DevicePathNode Node(Path, Size); Node.IsValid() && !Node.IsEnd(); Node = Node.Next()) {
      const PCI_DEVICE_PATH *Pci = Node.As<PCI_DEVICE_PATH>();
      if (Pci == nullptr || !Node.Is(HARDWARE_DEVICE_PATH, HW_PCI_DP)) continue;
      if (Pci->Device != Entry->Device || Pci->Function != Entry->Function) continue;
      // The device node must follow the PCI node directly. A PCI bridge in the path that happens
      // to have the same device and function does not match, because its next node is another PCI
      // node; the loop then goes on to the nodes behind it.
      const DevicePathNode Next = Node.Next();
      if (Kind == BbsCdUsb && Next.Is(MESSAGING_DEVICE_PATH, MSG_USB_DP) && UsbDeviceIsOptical(Blocks[i])) return Blocks[i];
      if (Kind == BbsCdSata) {
        const SATA_DEVICE_PATH *Sata = Next.As<SATA_DEVICE_PATH>();
        if (Sata != nullptr && Next.Is(MESSAGING_DEVICE_PATH, MSG_SATA_DP) &&
            Sata->HBAPortNumber == (Entry->IBV1 & ~BBS_IBV1_SATA_PORT))
          return Blocks[i];
      }
    }
  }
  return nullptr;
}

}  // namespace

// ---- Option helpers ---------------------------------------------------------------------------

const BBS_BBS_DEVICE_PATH *LegacyOptionBbsNode(const BOOT_LOAD_OPTION *Option) {
  // The result points into Option->FilePath and becomes invalid when that path is freed or
  // replaced. Null covers a missing option, a missing or malformed path and a path that begins
  // with another kind of node.
  if (Option == nullptr || Option->FilePath == nullptr) return nullptr;
  const UINTN Size = DevicePathSize(Option->FilePath);
  if (Size == 0) return nullptr;
  DevicePathNode First(Option->FilePath, Size);
  if (!First.Is(BBS_DEVICE_PATH, BBS_BBS_DP)) return nullptr;
  return First.As<BBS_BBS_DEVICE_PATH>();
}

const EFI_DEVICE_PATH_PROTOCOL *PathAfterBbsNode(const BOOT_LOAD_OPTION *Option) {
  // Steps over the BBS node to the device's own path, inside the same allocation.
  // RefreshLegacyOptions compares this part to recognise a device whose description, which is also
  // stored in the BBS node, has changed.
  const BBS_BBS_DEVICE_PATH *Node = LegacyOptionBbsNode(Option);
  if (Node == nullptr) return nullptr;
  return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(reinterpret_cast<const UINT8 *>(Node) +
                                                           NodeLength(&Node->Header));
}

// ---- Vendor-list cache ------------------------------------------------------------------------

BOOLEAN LoadVendorLists(BOOLEAN Reload) {
  // A reload clears the storage the Cached* pointers refer to, so a pointer obtained earlier sees
  // empty lists if the new read fails.
  if (Reload) {
    ZeroMem(&gLegacyState.LegacyList, sizeof(gLegacyState.LegacyList));
    ZeroMem(&gLegacyState.UefiList, sizeof(gLegacyState.UefiList));
    ZeroMem(&gLegacyState.BootOptions, sizeof(gLegacyState.BootOptions));
    gLegacyState.ListsLoaded = FALSE;
  }
  if (gLegacyState.ListsLoaded) return TRUE;
  // The three reads count as one unit. If one fails, the others are thrown away and ListsLoaded
  // stays FALSE, so the next call tries again.
  const BOOLEAN Read = !EFI_ERROR(ReadBootOrderList(ZQ_LEGACY_BOOT_ORDER_NAME, &gLegacyState.LegacyList)) &&
                       !EFI_ERROR(ReadBootOrderList(ZQ_UEFI_BOOT_ORDER_NAME, &gLegacyState.UefiList)) &&
                       !EFI_ERROR(ReadBootOptions(&gLegacyState.BootOptions));
  if (!Read) {
    ZeroMem(&gLegacyState.LegacyList, sizeof(gLegacyState.LegacyList));
    ZeroMem(&gLegacyState.UefiList, sizeof(gLegacyState.UefiList));
    ZeroMem(&gLegacyState.BootOptions, sizeof(gLegacyState.BootOptions));
    return FALSE;
  }
  gLegacyState.ListsLoaded = TRUE;
  return TRUE;
}

const BOOT_ORDER_LIST *CachedLegacyBootOrder() { return gLegacyState.ListsLoaded ? &gLegacyState.LegacyList : nullptr; }
const BOOT_ORDER_LIST *CachedUefiBootOrder() { return gLegacyState.ListsLoaded ? &gLegacyState.UefiList : nullptr; }
const ZQ_BOOT_OPTIONS *CachedBootOptions() { return gLegacyState.ListsLoaded ? &gLegacyState.BootOptions : nullptr; }

BOOLEAN IsLegacyIndexEnabled(UINT16 BbsIndex) {
  if (!gLegacyState.IndexListRead) {
    // Marked as read before the attempt, so a failing variable is not read again at each call.
    // Unlike LoadVendorLists, a failure is remembered until the state is reset or
    // RefreshCachedVendorList supplies a list.
    gLegacyState.IndexListRead = TRUE;
    gLegacyState.IndexListValid = !EFI_ERROR(ReadBootOrderList(ZQ_LEGACY_BOOT_ORDER_NAME, &gLegacyState.IndexList));
  }
  // The list can only switch an index off. An unreadable list, or an index that none of its
  // options names, leaves the entry enabled.
  if (!gLegacyState.IndexListValid) return TRUE;
  const BOOT_ORDER_LIST &List = gLegacyState.IndexList;
  // The list stores option numbers, not BBS indexes, so each option is loaded until one carries
  // the wanted index. Its position in the list then selects the Enabled flag.
  for (UINTN i = 0; i < List.EntryCount(); ++i) {
    BOOT_LOAD_OPTION Option;
    if (EFI_ERROR(LoadOptionByNumber(List.EntryAt(i), &Option))) continue;
    UINT16 Index = 0;
    const BOOLEAN Match = IsLegacyBbsOption(&Option) && LegacyOptionBbsIndex(&Option, &Index) && Index == BbsIndex;
    ReleaseLoadOption(&Option);
    if (Match) return List.Enabled[i] != 0;
  }
  return TRUE;
}

// Brings the cached copies into line with List for the named variable. Copies that have not been
// read yet are left alone: filling one list without the others would not make a complete set, and
// a later load reads the variable anyway.
VOID RefreshCachedVendorList(const CHAR16 *Name, const BOOT_ORDER_LIST *List) {
  if (Name == nullptr || List == nullptr) return;
  if (StrCmp(Name, ZQ_LEGACY_BOOT_ORDER_NAME) == 0) {
    if (gLegacyState.ListsLoaded) CopyMem(&gLegacyState.LegacyList, List, sizeof(*List));
    if (gLegacyState.IndexListRead) {
      CopyMem(&gLegacyState.IndexList, List, sizeof(*List));
      gLegacyState.IndexListValid = TRUE;
    }
  } else if (StrCmp(Name, ZQ_UEFI_BOOT_ORDER_NAME) == 0) {
    if (gLegacyState.ListsLoaded) CopyMem(&gLegacyState.UefiList, List, sizeof(*List));
  }
}

VOID ResetLegacyModuleState() { ZeroMem(&gLegacyState, sizeof(gLegacyState)); }

// ---- Building options ---------------------------------------------------------------------------

const CHAR16 *BbsDeviceTypeName(UINT16 DeviceType) {
  switch (DeviceType) {
    case BBS_FLOPPY: return u"Floppy";
    case BBS_HARDDISK: return u"Harddisk";
    case BBS_CDROM: return u"CDROM";
    case BBS_PCMCIA: return u"PCMCIAe";
    case BBS_USB: return u"USB";
    case BBS_EMBED_NETWORK: return u"Network";
    case BBS_BEV_DEVICE: return u"BEVe";
    default: return u"Unknown";
  }
}

// Composes "manufacturer: description" from the strings the entry points to in legacy memory, and
// falls back to the device type name when neither can be read. With valid arguments Text is
// terminated even if an error is returned, because a failed string read is reported but does not
// stop the composition.
EFI_STATUS BuildLegacyDescription(const BBS_TABLE *Entry, CHAR16 *Text, UINTN TextSize) {
  if (Entry == nullptr || Text == nullptr || TextSize < sizeof(CHAR16)) return EFI_INVALID_PARAMETER;
  const UINTN Chars = TextSize / sizeof(CHAR16);
  UINTN Used = 0;
  Text[0] = 0;

  EFI_STATUS Result = EFI_SUCCESS;
  CHAR8 Manufacturer[BBS_STRING_MAX_CHARS + 1];
  CHAR8 Description[BBS_STRING_MAX_CHARS + 1];
  UINTN ManufacturerLength = 0, DescriptionLength = 0;
  BOOLEAN HasManufacturer = FALSE, HasDescription = FALSE;

  const UINTN ManufacturerAddress = LegacyLinearAddress(Entry->MfgStringSegment, Entry->MfgStringOffset);
  const UINTN DescriptionAddress = LegacyLinearAddress(Entry->DescStringSegment, Entry->DescStringOffset);
  if (ManufacturerAddress != 0) {
    EFI_STATUS S = ReadLegacyAsciiString(Entry->MfgStringSegment, Entry->MfgStringOffset, BBS_STRING_MAX_CHARS,
                                         Manufacturer, sizeof(Manufacturer), &ManufacturerLength);
    if (!EFI_ERROR(S)) HasManufacturer = TRUE;
    else Result = S;
  }
  // When both pointers lead to the same address, the string is used once, as the manufacturer, so
  // the text does not read "Disk: Disk".
  if (DescriptionAddress != 0 && DescriptionAddress != ManufacturerAddress) {
    EFI_STATUS S = ReadLegacyAsciiString(Entry->DescStringSegment, Entry->DescStringOffset, BBS_STRING_MAX_CHARS,
                                         Description, sizeof(Description), &DescriptionLength);
    if (!EFI_ERROR(S)) HasDescription = TRUE;
    else Result = S;
  }

  if (!HasManufacturer && !HasDescription) {
    AppendWide(Text, Chars, &Used, BbsDeviceTypeName(Entry->DeviceType));
    return Result;
  }
  if (HasManufacturer) AppendAscii(Text, Chars, &Used, Manufacturer, ManufacturerLength);
  if (HasDescription) {
    AppendWide(Text, Chars, &Used, u": ");
    AppendAscii(Text, Chars, &Used, Description, DescriptionLength);
  }
  return Result;
}

// Builds the option a table entry would have if it were stored now. The file path is a BBS node
// followed by the device's own path, and the optional data is the BBS index. The other functions
// recognise a device by comparing stored options with this result, so a change of layout makes
// existing options look different.
EFI_STATUS BuildLegacyOption(BOOT_LOAD_OPTION *Option, const BBS_TABLE *Entry, UINT16 BbsIndex) {
  if (Option == nullptr || Entry == nullptr) return EFI_INVALID_PARAMETER;
  ZeroMem(Option, sizeof(*Option));

  CHAR16 Description[LEGACY_DESCRIPTION_MAX_CHARS];
  // The status is not needed: even when a string cannot be read, Description holds a terminated
  // text that can be used.
  BuildLegacyDescription(Entry, Description, sizeof(Description));

  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> DevicePath(LegacyDevicePath(Entry, BbsIndex));
  // Option is still zeroed at this point. RefreshLegacyOptions depends on that: a record whose
  // FilePath is null stands for an entry without an option.
  if (!DevicePath) return EFI_INVALID_PARAMETER;

  // BBS node (device type, status flags, the description narrowed to ASCII) and an end node.
  UINT8 Head[sizeof(BBS_BBS_DEVICE_PATH) + BBS_STRING_MAX_CHARS + 1 + END_DEVICE_PATH_LENGTH] = {};
  // The cap matches the space reserved in Head, so a longer description is shortened in the node
  // while the option itself keeps the full text.
  UINTN Length = StrnLen(Description, BBS_STRING_MAX_CHARS);
  BBS_BBS_DEVICE_PATH *Node = reinterpret_cast<BBS_BBS_DEVICE_PATH *>(Head);
  Node->Header.Type = BBS_DEVICE_PATH;
  Node->Header.SubType = BBS_BBS_DP;
  SetNodeLength(&Node->Header, static_cast<UINT16>(sizeof(BBS_BBS_DEVICE_PATH) + Length + 1));
  Node->DeviceType = Entry->DeviceType;
  Node->StatusFlag = Entry->StatusFlags;
  CHAR8 *Ascii = reinterpret_cast<CHAR8 *>(Head + sizeof(BBS_BBS_DEVICE_PATH));
  for (UINTN i = 0; i < Length; ++i) Ascii[i] = static_cast<CHAR8>(Description[i] & 0xFF);
  Ascii[Length] = 0;
  SetEndNode(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Head + sizeof(BBS_BBS_DEVICE_PATH) + Length + 1));

  // Head ends with an end node so that it is a complete path by itself, which AppendDevicePath
  // needs in order to join the two.
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> FilePath(
      AppendDevicePath(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Head), DevicePath.Get()));
  if (!FilePath) return EFI_OUT_OF_RESOURCES;

  // The index is the part that may differ when a device moves in the table. Because it sits in the
  // optional data and not in the path, LEGACY_COMPARE_INDEX_MOVED can find the same device at
  // another index.
  UINT8 IndexBytes[sizeof(UINT16)];
  WriteUnaligned16(IndexBytes, BbsIndex);
  BOOT_OPTION_TRAILER Trailer = {Entry->DeviceType == BBS_CDROM ? LEGACY_CDROM_TAG : LEGACY_FIXED_TAG,
                                 BOOT_OPTION_SIGNATURE};
  // The option has no number yet. RefreshLegacyOptions adds it as a boot variable if no stored
  // option describes the same device.
  return InitializeLoadOption(Option, LOAD_OPTION_NUMBER_NONE, LOAD_OPTION_TYPE_BOOT, LOAD_OPTION_ACTIVE, Description,
                              FilePath.Get(), IndexBytes, sizeof(IndexBytes), &Trailer);
}

// ---- Comparing and deleting ---------------------------------------------------------------------

BOOLEAN CompareLegacyOptions(const BOOT_LOAD_OPTION *A, const BOOT_LOAD_OPTION *B, UINTN Mode) {
  // A record without a path never matches, so arrays with zeroed records can be passed in as they
  // are.
  if (A == nullptr || B == nullptr || A->FilePath == nullptr || B->FilePath == nullptr) return FALSE;
  // Equal over A's size means B ends where A does: compare the sizes first so that B is never read
  // beyond its own end.
  if (!SameDescription(A, B) || !SamePath(A->FilePath, B->FilePath)) return FALSE;
  // The sizes must agree in both modes. A match in the index-moved mode therefore has data of the
  // same length, and callers copy the new index over the old one in place.
  if (A->OptionalDataSize != B->OptionalDataSize) return FALSE;
  const BOOLEAN DataEqual = SameOptionalData(A, B);
  return Mode == LEGACY_COMPARE_EXACT ? DataEqual : !DataEqual;
}

// Removes the variable and the entry in the vendor's legacy list, and closes the gap in the
// caller's copy of BootOrder. BootOrder itself is not written here: a caller passing a copy stores
// it once after its loop, as PruneLegacyOptions does.
VOID DeleteLegacyOption(UINT16 OptionNumber, UINT16 *BootOrder, UINTN *BootOrderSize) {
  DeleteBootOptionVariable(OptionNumber);
  if (BootOrder != nullptr && BootOrderSize != nullptr) {
    const UINTN Count = *BootOrderSize / sizeof(UINT16);
    for (UINTN i = 0; i < Count; ++i) {
      if (ReadUnaligned16(&BootOrder[i]) != OptionNumber) continue;
      // Moves the later entries down over the match. With 4 entries and a match at position 1, two
      // entries (4 bytes) move and the size drops from 8 to 6.
      CopyMem(&BootOrder[i], &BootOrder[i + 1], (Count - i - 1) * sizeof(UINT16));
      *BootOrderSize = (Count - 1) * sizeof(UINT16);
      break;
    }
  }
  BOOT_ORDER_LIST List;
  if (EFI_ERROR(ReadBootOrderList(ZQ_LEGACY_BOOT_ORDER_NAME, &List))) return;
  // The list is written back only when it held the number, which avoids a needless variable write.
  if (RemoveListEntry(&List, OptionNumber)) WriteBootOrderList(ZQ_LEGACY_BOOT_ORDER_NAME, &List);
}

// ---- Keeping the stored options in step -------------------------------------------------------------

namespace {
// CompareLegacyOptions with the status flags of the BBS nodes left out: the CSM's flags of an
// entry change from boot to boot (media present, a failed boot) and do not make another device.
// The stored option keeps its number and place; the merge of RefreshLegacyOptions stores the
// table's flags in it.
BOOLEAN SameLegacyDevice(const BOOT_LOAD_OPTION *Option, const BOOT_LOAD_OPTION *Built, UINTN Mode) {
  // The flags of the stored node are replaced by those of the built one for the comparison and put
  // back afterwards, so Option is unchanged on return although it is const. The option's path must
  // therefore be in writable memory.
  BBS_BBS_DEVICE_PATH *Node = const_cast<BBS_BBS_DEVICE_PATH *>(LegacyOptionBbsNode(Option));
  const BBS_BBS_DEVICE_PATH *BuiltNode = LegacyOptionBbsNode(Built);
  // Without two BBS nodes there are no flags to set aside. A zeroed record takes this way and
  // compares as different, since it has no path.
  if (Node == nullptr || BuiltNode == nullptr) return CompareLegacyOptions(Option, Built, Mode);
  const UINT16 Flags = Node->StatusFlag;
  Node->StatusFlag = BuiltNode->StatusFlag;
  const BOOLEAN Same = CompareLegacyOptions(Option, Built, Mode);
  Node->StatusFlag = Flags;
  return Same;
}
}  // namespace

EFI_STATUS UpdateAddInIndexes(const BOOT_LOAD_OPTION *Built, UINTN BuiltCount) {
  BootOrderBuffer Order;
  if (!Order.Read()) return EFI_NOT_FOUND;

  // Add-in devices move between indexes 21-28 as cards are added or removed: an option that
  // matches a built one except for its index takes the new index.
  for (UINTN i = 0; i < Order.Count(); ++i) {
    BOOT_LOAD_OPTION Option;
    if (EFI_ERROR(LoadOptionByNumber(Order.At(i), &Option))) continue;
    UINT16 Index = 0;
    if (IsLegacyBbsOption(&Option) && LegacyOptionBbsIndex(&Option, &Index) &&
        BbsIndexInRange(Index, LEGACY_BBS_INDEX_ADDIN_FIRST, LEGACY_BBS_INDEX_ADDIN_LAST)) {
      for (UINTN n = 0; n < BuiltCount; ++n) {
        if (!SameLegacyDevice(&Option, &Built[n], LEGACY_COMPARE_INDEX_MOVED)) continue;
        // Only the index bytes change; number, description and path stay, so the option keeps its
        // place in BootOrder.
        CopyMem(Option.OptionalData, Built[n].OptionalData, Option.OptionalDataSize);
        WriteLoadOptionVariable(&Option);
        break;
      }
    }
    ReleaseLoadOption(&Option);
  }

  // Adopted options (tagged, not created for a device) whose device no longer appears: an active
  // one gets its earlier content back from the backup copy, an inactive one goes.
  BootOrderBuffer Current;
  if (!Current.Read()) return EFI_SUCCESS;
  // Two copies are needed: Current fixes the numbers to visit, while deletions shorten Working.
  // Looping over the copy that shrinks would skip the entry that moves into a freed place.
  BootOrderBuffer Working;
  if (!Working.Read()) return EFI_SUCCESS;
  BOOLEAN Deleted = FALSE;
  for (UINTN i = 0; i < Current.Count(); ++i) {
    const UINT16 Number = Current.At(i);
    BOOT_LOAD_OPTION Option;
    if (EFI_ERROR(LoadOptionByNumber(Number, &Option))) continue;
    BOOLEAN Candidate = IsLegacyBbsOption(&Option) && (Option.Tag & TAG_VALID) != 0 && (Option.Tag & TAG_DEVICE_OPTION) == 0;
    for (UINTN n = 0; Candidate && n < BuiltCount; ++n)
      if (SameLegacyDevice(&Option, &Built[n], LEGACY_COMPARE_EXACT)) Candidate = FALSE;
    // Read out before the option is released, since the decision below follows the release.
    const BOOLEAN Active = (Option.Attributes & LOAD_OPTION_ACTIVE) != 0;
    ReleaseLoadOption(&Option);
    if (!Candidate) continue;

    if (Active) {
      // An invalid backup is left where it is; the option stays as stored.
      RestoreOptionFromBackup(Number);
    } else {
      DeleteLegacyOption(Number, Working.Words(), &Working.Size);
      Deleted = TRUE;
    }
  }
  if (Deleted) Working.Write();
  return EFI_SUCCESS;
}

EFI_STATUS PruneLegacyOptions(const BOOT_LOAD_OPTION *Built, UINTN BuiltCount) {
  BBS_TABLE_VIEW Info;
  EFI_STATUS Status = GetBbsTable(&Info);
  if (EFI_ERROR(Status)) return Status;

  // Disk options the platform did not adopt follow their disk to its new index, or go with it.
  {
    BootOrderBuffer Order;
    if (!Order.Read()) return EFI_NOT_FOUND;
    for (UINTN i = 0; i < Order.Count(); ++i) {
      const UINT16 Number = Order.At(i);
      BOOT_LOAD_OPTION Option;
      if (EFI_ERROR(LoadOptionByNumber(Number, &Option))) continue;
      UINT16 Index = 0;
      if ((Option.Tag & TAG_VALID) == 0 && IsLegacyBbsOption(&Option) && LegacyOptionBbsIndex(&Option, &Index) &&
          BbsIndexInRange(Index, LEGACY_BBS_INDEX_DISK_FIRST, LEGACY_BBS_INDEX_DISK_LAST)) {
        BOOLEAN Exact = FALSE;
        const BOOT_LOAD_OPTION *Moved = nullptr;
        for (UINTN n = 0; n < BuiltCount && !Exact; ++n) {
          // An exact match wins over a moved one, even if the moved one comes first in the table.
          // For two identical disks at indexes 3 and 4, the option for 4 first sees 3 as a move,
          // then finds its exact match at 4 and is left as it is.
          if (SameLegacyDevice(&Option, &Built[n], LEGACY_COMPARE_EXACT)) Exact = TRUE;
          else if (Moved == nullptr && SameLegacyDevice(&Option, &Built[n], LEGACY_COMPARE_INDEX_MOVED)) Moved = &Built[n];
        }
        if (!Exact && Moved != nullptr) {
          // This copy must come before the option is released. Moved points into the caller's
          // Built array, which outlives the loop.
          CopyMem(Option.OptionalData, Moved->OptionalData, Option.OptionalDataSize);
          WriteLoadOptionVariable(&Option);
        } else if (!Exact) {
          RemoveOptionFromOrder(Number, LOAD_OPTION_TYPE_BOOT);
          DeleteBootOptionVariable(Number);
        }
      }
      ReleaseLoadOption(&Option);
    }
  }

  // Every BBS option that no longer describes its table entry goes. BootOrder is read again: the
  // step above may have shortened it.
  BootOrderBuffer Current;
  if (!Current.Read()) return EFI_SUCCESS;
  BootOrderBuffer Working;
  if (!Working.Read()) return EFI_SUCCESS;
  for (UINTN i = 0; i < Current.Count(); ++i) {
    const UINT16 Number = Current.At(i);
    BOOT_LOAD_OPTION Option;
    if (EFI_ERROR(LoadOptionByNumber(Number, &Option))) {
      // A number in BootOrder whose option cannot be loaded is removed along with its entry in the
      // legacy list.
      DeleteLegacyOption(Number, Working.Words(), &Working.Size);
      continue;
    }
    // Tagged options and options that are not BBS ones are kept without a look at the table. The
    // rest start as not kept and must pass each test below, so an unreadable index or one beyond
    // the table leads to deletion.
    BOOLEAN Keep = (Option.Tag & TAG_VALID) != 0 || !IsLegacyBbsOption(&Option);
    UINT16 Index = 0;
    if (!Keep && LegacyOptionBbsIndex(&Option, &Index) && Index < Info.Count) {
      const BBS_TABLE *Entry = &Info.Entries[Index];
      const BBS_BBS_DEVICE_PATH *Node = LegacyOptionBbsNode(&Option);
      CHAR16 Description[LEGACY_DESCRIPTION_MAX_CHARS];
      BuildLegacyDescription(Entry, Description, sizeof(Description));
      // The cheap checks come first: the entry must not be ignored or barred from booting, and
      // type and description must agree. Only then is a full option built to compare the paths.
      if (Entry->BootPriority != BBS_IGNORE_ENTRY && Entry->BootPriority != BBS_DO_NOT_BOOT_FROM &&
          Entry->DeviceType == Node->DeviceType && Option.Description != nullptr &&
          StrCmp(Option.Description, Description) == 0) {
        BOOT_LOAD_OPTION Fresh;
        if (!EFI_ERROR(BuildLegacyOption(&Fresh, Entry, Index))) {
          // The status flags do not count (SameLegacyDevice).
          reinterpret_cast<BBS_BBS_DEVICE_PATH *>(Fresh.FilePath)->StatusFlag = Node->StatusFlag;
          // The comparison covers the BBS node and the device path behind it, so a device that now
          // sits behind another controller or port loses its old option even if its name is the
          // same.
          Keep = SamePath(Option.FilePath, Fresh.FilePath);
          ReleaseLoadOption(&Fresh);
        }
      }
    }
    ReleaseLoadOption(&Option);
    if (!Keep) DeleteLegacyOption(Number, Working.Words(), &Working.Size);
  }
  Working.Write();
  return EFI_SUCCESS;
}

// Brings the stored options into line with the current BBS table: devices are connected, an option
// is built for each usable entry, moved and vanished options are corrected, and what remains is
// merged. The order matters because the merge must see the variables as the two clean-up steps
// left them.
EFI_STATUS RefreshLegacyOptions() {
  EFI_LEGACY_BIOS_PROTOCOL *LegacyBios = LocateProtocolInterface<EFI_LEGACY_BIOS_PROTOCOL>(gEfiLegacyBiosProtocolGuid);
  if (LegacyBios == nullptr) return EFI_UNSUPPORTED;

  // Legacy option ROMs only appear in the BBS table once their devices are connected.
  {
    HandleList RootBridges(gEfiPciRootBridgeIoProtocolGuid);
    // Root bridges come first because connecting them produces the PCI handles that the next list
    // collects. The second pass then connects the PCI devices for which the CSM reports an option
    // ROM.
    for (UINTN i = 0; i < RootBridges.Count; ++i) gBS->ConnectController(RootBridges[i], nullptr, nullptr, FALSE);
    HandleList Pci(gEfiPciIoProtocolGuid);
    for (UINTN i = 0; i < Pci.Count; ++i) {
      VOID *Rom = nullptr;
      UINTN RomSize = 0, Flags = 0;
      if (!EFI_ERROR(LegacyBios->CheckPciRom(LegacyBios, Pci[i], &Rom, &RomSize, &Flags)))
        gBS->ConnectController(Pci[i], nullptr, nullptr, FALSE);
    }
  }

  BBS_TABLE_VIEW Info;
  EFI_STATUS Status = GetBbsTable(&Info);
  if (EFI_ERROR(Status)) return Status;

  // One record per table entry; entries that are not usable or whose device cannot be found keep
  // a zeroed record without a path.
  BOOT_LOAD_OPTION *Built = nullptr;
  if (Info.Count != 0) {
    Built = static_cast<BOOT_LOAD_OPTION *>(AllocateZeroPool(Info.Count * sizeof(BOOT_LOAD_OPTION)));
    if (Built == nullptr) return EFI_OUT_OF_RESOURCES;
    // Record i belongs to table entry i, also when entries are skipped, so the array can be walked
    // with Info.Count. A failed build is not an error here; the record without a path is passed
    // over in the merge.
    for (UINT16 i = 0; i < Info.Count; ++i)
      if (IsBbsPriorityUsable(Info.Entries[i].BootPriority)) BuildLegacyOption(&Built[i], &Info.Entries[i], i);
  }

  // Both results are ignored on purpose of the flow: without a BootOrder variable these steps
  // return EFI_NOT_FOUND, and the merge below must still add the new options.
  UpdateAddInIndexes(Built, Info.Count);
  PruneLegacyOptions(Built, Info.Count);

  UINTN StoredCount = 0;
  BOOT_LOAD_OPTION *Stored = CollectBootOptions(&StoredCount);
  for (UINTN n = 0; n < Info.Count; ++n) {
    BOOT_LOAD_OPTION *New = &Built[n];
    if (New->FilePath == nullptr) continue;
    BBS_BBS_DEVICE_PATH *NewNode = reinterpret_cast<BBS_BBS_DEVICE_PATH *>(New->FilePath);
    // The table's flags are saved because NewNode borrows the flags of each stored option during
    // the comparisons. They are put back after the loop, before New may be stored.
    const UINT16 NewFlags = NewNode->StatusFlag;
    BOOLEAN Present = FALSE;
    for (UINTN e = 0; e < StoredCount && !Present; ++e) {
      BOOT_LOAD_OPTION *Old = &Stored[e];
      BBS_BBS_DEVICE_PATH *OldNode = const_cast<BBS_BBS_DEVICE_PATH *>(LegacyOptionBbsNode(Old));
      if (OldNode == nullptr) continue;
      // Status flags change from boot to boot; they do not make a different device.
      NewNode->StatusFlag = OldNode->StatusFlag;
      // The paths are compared from behind the BBS node because that node contains the
      // description, which is what differs here. The equal optional data makes sure that both have
      // the same BBS index.
      if (!SameDescription(New, Old) && SamePath(PathAfterBbsNode(New), PathAfterBbsNode(Old)) &&
          SameOptionalData(New, Old)) {
        // The same device under a new name: the stored option takes the new description and node.
        CHAR16 *Description = StrDup(New->Description);
        EFI_DEVICE_PATH_PROTOCOL *Path = DuplicateDevicePath(New->FilePath);
        // Both copies must exist before the old strings are freed; otherwise the stored option
        // stays complete and unchanged.
        if (Description != nullptr && Path != nullptr) {
          FreePool(Old->Description);
          FreePool(Old->FilePath);
          Old->Description = Description;
          Old->FilePath = Path;
          // The old node was inside the path just freed, so the pointer has to move to the new
          // path before the flags are examined below.
          OldNode = reinterpret_cast<BBS_BBS_DEVICE_PATH *>(Path);
          if (Old->OptionNumber < LOAD_OPTION_NUMBER_NONE) WriteLoadOptionVariable(Old);
        } else {
          FreePool(Description);
          FreePool(Path);
        }
      }
      // After a rename this test succeeds as well, so a renamed option counts as present and is
      // not added a second time.
      if (SameDescription(New, Old) && SamePath(New->FilePath, Old->FilePath) && SameOptionalData(New, Old)) {
        Present = TRUE;
        if (OldNode->StatusFlag != NewFlags) {
          OldNode->StatusFlag = NewFlags;
          if (Old->OptionNumber < LOAD_OPTION_NUMBER_NONE) WriteLoadOptionVariable(Old);
        }
      }
    }
    NewNode->StatusFlag = NewFlags;
    if (!Present) AddLoadOptionVariable(New, LOAD_OPTION_POSITION_LAST);
  }

  ReleaseLoadOptionArray(Stored, StoredCount);
  ReleaseLoadOptionArray(Built, Info.Count);
  return EFI_SUCCESS;
}

// ---- Legacy boot ------------------------------------------------------------------------------------

namespace {
// An entry the setup policy lets boot and that has no priority of this boot yet. Once an option
// gave its entry a priority, a later option naming the same entry (a duplicate in BootOrder, or an
// adopted copy) leaves it: taking it again would leave a gap in the priorities and, for the booted
// entry, hand the CSM another device as the first one.
BOOLEAN AwaitsPriority(UINT16 Priority) { return Priority == BBS_UNPRIORITIZED_ENTRY; }
}  // namespace

VOID GiveGroupPriorities(const BOOT_LOAD_OPTION *Owner, const BOOT_LOAD_OPTION *Options, BOOLEAN *Taken, UINTN Count,
                         BBS_TABLE *Table, UINT16 BbsCount, UINT16 *NextPriority) {
  if (Owner == nullptr || Options == nullptr || Taken == nullptr || Table == nullptr || NextPriority == nullptr) return;
  // An option created for a device does not pull others along; the group belongs to adopted
  // options.
  if ((Owner->Tag & TAG_DEVICE_OPTION) != 0) return;
  UINT16 OwnerIndex = 0;
  const BOOLEAN OwnerHasIndex = LegacyOptionBbsIndex(Owner, &OwnerIndex);
  const UINT16 Key = GetTagDeviceKey(Owner->Tag);
  for (UINTN j = 0; j < Count; ++j) {
    const BOOT_LOAD_OPTION *Option = &Options[j];
    if (Taken[j] || !IsLegacyBbsOption(Option)) continue;
    if ((Option->Tag & TAG_VALID) == 0 || (Option->Tag & TAG_DEVICE_OPTION) != 0) continue;
    // The key taken from the tag defines the group: adopted options with the owner's key follow it
    // directly, ahead of options that come earlier in BootOrder but have another key.
    if (GetTagDeviceKey(Option->Tag) != Key) continue;
    UINT16 Index = 0;
    if (!LegacyOptionBbsIndex(Option, &Index) || (OwnerHasIndex && Index == OwnerIndex)) continue;
    if (Index >= BbsCount || !AwaitsPriority(Table[Index].BootPriority)) continue;
    // Priorities from BBS_DO_NOT_BOOT_FROM upwards have special meanings, so numbering stops
    // before it could reach them.
    if (*NextPriority >= BBS_DO_NOT_BOOT_FROM) return;
    Table[Index].BootPriority = (*NextPriority)++;
    Taken[j] = TRUE;
  }
}

// Fills in the boot priorities of the CSM's table in two stages: the setup policy marks entries as
// unprioritized or barred, then numbers are given out. The chosen option gets 0, its group
// follows, then the other options in the order CollectBootOptions returns them. If entry 3 is
// booted and ungrouped options name entries 5, 3 and 6, then 3 gets 0, 5 gets 1 and 6 gets 2.
EFI_STATUS PrepareBbsPriorities(const BOOT_LOAD_OPTION *Option) {
  if (Option == nullptr) return EFI_INVALID_PARAMETER;
  BBS_TABLE_VIEW Info;
  EFI_STATUS Status = GetBbsTable(&Info);
  if (EFI_ERROR(Status)) return Status;
  BBS_TABLE *Table = Info.Entries;

  // Which entries may boot at all under the setup policy.
  for (UINT16 i = 0; i < Info.Count; ++i) {
    BBS_TABLE *Entry = &Table[i];
    // A CD-ROM entry is taken up again even if its priority is not usable, because whether it may
    // boot depends on the disc in the drive at this moment.
    if (!IsBbsPriorityUsable(Entry->BootPriority) && Entry->DeviceType != BBS_CDROM) continue;
    Entry->BootPriority = BBS_UNPRIORITIZED_ENTRY;
    BOOLEAN Allowed = TRUE;
    if (i >= LEGACY_BBS_INDEX_USB_CDROM && i <= LEGACY_BBS_INDEX_USB_LAST) {
      // LoadVendorLists must succeed before CachedBootOptions is used, since that returns null
      // otherwise. If the setup options cannot be read, USB and CD-ROM entries are barred.
      Allowed = LoadVendorLists(FALSE) && CachedBootOptions()->UsbBootEnabled();
      if (Allowed && i == LEGACY_BBS_INDEX_USB_CDROM) Allowed = IsBootableCd(Entry, BbsCdUsb);
    } else if (Entry->DeviceType == BBS_CDROM) {
      Allowed = LoadVendorLists(FALSE) && CachedBootOptions()->RemovableBootEnabled() && IsBootableCd(Entry, BbsCdSata);
    }
    // The per-index switch comes last and can only take a permission away; it does not bring back
    // an entry the checks above refused.
    if (Allowed) Allowed = IsLegacyIndexEnabled(i);
    if (!Allowed) Entry->BootPriority = BBS_DO_NOT_BOOT_FROM;
  }

  UINTN Count = 0;
  BOOT_LOAD_OPTION *Options = CollectBootOptions(&Count);
  if (Options == nullptr) return EFI_NOT_FOUND;
  PoolPtr<BOOLEAN> Taken(static_cast<BOOLEAN *>(AllocateZeroPool(Count * sizeof(BOOLEAN))));
  if (!Taken) {
    ReleaseLoadOptionArray(Options, Count);
    return EFI_OUT_OF_RESOURCES;
  }

  UINT16 Next = 0;
  EFI_STATUS Result = EFI_SUCCESS;
  const BBS_BBS_DEVICE_PATH *Node = LegacyOptionBbsNode(Option);
  if (Node != nullptr) {
    UINT16 Index = 0;
    // The index alone is not enough: the table may have changed since the option was stored, so
    // the device type must also agree with the option's BBS node.
    if (!LegacyOptionBbsIndex(Option, &Index) || Index >= Info.Count ||
        !IsBbsPriorityUsable(Table[Index].BootPriority) || Table[Index].DeviceType != Node->DeviceType) {
      ReleaseLoadOptionArray(Options, Count);
      return EFI_NOT_FOUND;
    }
    Table[Index].BootPriority = 0;
    Next = 1;
    for (UINTN j = 0; j < Count; ++j) {
      const BBS_BBS_DEVICE_PATH *Other = LegacyOptionBbsNode(&Options[j]);
      UINT16 OtherIndex = 0;
      if (Other != nullptr && LegacyOptionBbsIndex(&Options[j], &OtherIndex) && OtherIndex == Index &&
          Other->DeviceType == Node->DeviceType) {
        // Marks the stored counterpart of the booted option, so that the loop below does not treat
        // it as a further candidate.
        Taken[j] = TRUE;
        break;
      }
    }
    if ((Option->Tag & TAG_VALID) != 0) GiveGroupPriorities(Option, Options, Taken.Get(), Count, Table, Info.Count, &Next);
  } else {
    // An option without a BBS node cannot be booted this way, yet the loop below still numbers the
    // remaining entries. The caller sees the error and does not start the legacy boot.
    Result = EFI_NOT_FOUND;
  }

  for (UINTN j = 0; j < Count; ++j) {
    if (Taken[j] || !IsLegacyBbsOption(&Options[j])) continue;
    UINT16 Index = 0;
    if (LegacyOptionBbsIndex(&Options[j], &Index) && Index < Info.Count && AwaitsPriority(Table[Index].BootPriority) &&
        Next < BBS_DO_NOT_BOOT_FROM)
      Table[Index].BootPriority = Next++;
    // Marked as handled even when no priority was given, for example because its entry is barred;
    // its group may still receive priorities in the next step.
    Taken[j] = TRUE;
    if ((Options[j].Tag & TAG_VALID) != 0) GiveGroupPriorities(&Options[j], Options, Taken.Get(), Count, Table, Info.Count, &Next);
  }

  ReleaseLoadOptionArray(Options, Count);
  return Result;
}

EFI_STATUS LegacyBootOption(BOOT_LOAD_OPTION *Option) {
  if (Option == nullptr) return EFI_INVALID_PARAMETER;
  EFI_LEGACY_BIOS_PROTOCOL *LegacyBios = LocateProtocolInterface<EFI_LEGACY_BIOS_PROTOCOL>(gEfiLegacyBiosProtocolGuid);
  EFI_STATUS Status = EFI_UNSUPPORTED;
  if (LegacyBios != nullptr) {
    Status = PrepareBbsPriorities(Option);
    // Success means that the option's path begins with a BBS node, which is what makes the cast in
    // the LegacyBoot call valid.
    if (!EFI_ERROR(Status))
      Status = LegacyBios->LegacyBoot(LegacyBios, reinterpret_cast<BBS_BBS_DEVICE_PATH *>(Option->FilePath),
                                      Option->OptionalDataSize, Option->OptionalData);
  }
  // The result is also kept in the option, so it remains available there after the call.
  Option->Status = Status;
  return Status;
}

// ---- CD-ROM media ------------------------------------------------------------------------------------

EFI_STATUS CheckElToritoMedium(EFI_BLOCK_IO_PROTOCOL *BlockIo) {
  if (BlockIo == nullptr || BlockIo->ReadBlocks == nullptr) return EFI_INVALID_PARAMETER;
  EFI_STATUS Status = CheckElToritoOnce(BlockIo);
  // A disc that was just changed reports it on the first read; the media record is fresh then.
  if (Status == EFI_MEDIA_CHANGED) Status = CheckElToritoOnce(BlockIo);
  return Status;
}

BOOLEAN IsBootableCd(const BBS_TABLE *Entry, BBS_CD_KIND Kind) {
  if (Entry == nullptr) return FALSE;
  EFI_HANDLE Device = FindCdBlockDevice(Entry, Kind);
  if (Device == nullptr) return FALSE;
  EFI_BLOCK_IO_PROTOCOL *BlockIo = HandleInterface<EFI_BLOCK_IO_PROTOCOL>(Device, gEfiBlockIoProtocolGuid);
  if (BlockIo == nullptr || BlockIo->Media == nullptr) return FALSE;
  // A fixed disk is turned away before its contents are read. For removable media, each failure of
  // the El Torito check, read errors included, counts as not bootable.
  if (!BlockIo->Media->RemovableMedia) return FALSE;
  return CheckElToritoMedium(BlockIo) == EFI_SUCCESS;
}
