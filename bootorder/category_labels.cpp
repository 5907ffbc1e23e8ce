/*
 * Builds category labels in two separate ways. NumberCategoryNames takes an array of present
 * devices, resets each name from the inventory and numbers equal names by slot, starting again at
 * 1 on every call. For an option without a present device, DeriveUefiPrefix or DeriveLegacyPrefix
 * gives a prefix, and NumberLabel numbers a complete label in place. NumberLabel draws on
 * gLabelCounters, which last between calls, so its numbers depend on call order until
 * ResetLabelCounters runs. Names in the array are pool strings owned by their entries, while
 * prefixes are constants that must not be freed.
 */
#include "bootorder/category_labels.h"

#include "bootmanager/bbs_table.h"
#include "platform/guids.h"
#include "platform/memory.h"
#include "platform/services.h"
#include "platform/strings.h"
#include "platform/uefi_device_protocols.h"

namespace {

// Module state: plain data, zero-initialised with the image.
UINT32 gLabelCounters[NUMBERED_LABEL_COUNT];

bool IsValidKind(DEVICE_KIND Kind) { return Kind < DEVICE_KIND_COUNT; }

// Pool copy of an outside string, read for at most MaxChars characters (a longer one is cut).
CHAR16 *BoundedStrDup(const CHAR16 *S, UINTN MaxChars) {
  if (S == nullptr) return nullptr;
  const UINTN Length = StrnLen(S, MaxChars);
  CHAR16 *Copy = static_cast<CHAR16 *>(AllocatePool((Length + 1) * sizeof(CHAR16)));
  if (Copy == nullptr) return nullptr;
  CopyMem(Copy, S, Length * sizeof(CHAR16));
  Copy[Length] = 0;
  return Copy;
}

// Writes ":" and Value in decimal at Out (room for 12 characters with the NUL); returns the
// characters written without the NUL.
UINTN FormatColonNumber(CHAR16 *Out, UINT32 Value) {
  // Ten digits hold the largest UINT32, 4294967295; with the colon and the NUL that makes the 12
  // characters Out needs. Digits come out lowest first and are written back in reverse: 120 is
  // stored as 0, 2, 1 and becomes ":120", returning 4.
  CHAR16 Digits[10];
  UINTN Count = 0;
  do {
    Digits[Count++] = static_cast<CHAR16>(u'0' + Value % 10);
    Value /= 10;
  } while (Value != 0);
  UINTN At = 0;
  Out[At++] = u':';
  while (Count > 0) Out[At++] = Digits[--Count];
  Out[At] = 0;
  return At;
}

// New pool string Name + ":" + Number.
CHAR16 *NumberedCopy(const CHAR16 *Name, UINT32 Number) {
  CHAR16 Suffix[12];
  const UINTN SuffixChars = FormatColonNumber(Suffix, Number);
  const UINTN Length = StrLen(Name);
  CHAR16 *Out = static_cast<CHAR16 *>(AllocatePool((Length + SuffixChars + 1) * sizeof(CHAR16)));
  if (Out == nullptr) return nullptr;
  CopyMem(Out, Name, Length * sizeof(CHAR16));
  // One character more than SuffixChars is copied, which brings the terminating NUL along.
  CopyMem(Out + Length, Suffix, (SuffixChars + 1) * sizeof(CHAR16));
  return Out;
}

// Path bytes of one present entry's option, for the identical-path reordering.
struct OPTION_PATH {
  EFI_DEVICE_PATH_PROTOCOL *Path;  // pool, owned
  UINTN Size;
};

// Loads the file path of each entry's option (null where the option cannot be read).
bool LoadOptionPaths(const PRESENT_DEVICE *Present, UINTN Count, OPTION_PATH *Paths) {
  for (UINTN i = 0; i < Count; ++i) {
    Paths[i].Path = nullptr;
    Paths[i].Size = 0;
    BOOT_LOAD_OPTION Option;
    ZeroMem(&Option, sizeof(Option));
    if (EFI_ERROR(LoadOptionByNumber(Present[i].OptionNumber, &Option))) continue;
    Paths[i].Size = DevicePathSize(Option.FilePath);
    Paths[i].Path = Option.FilePath;
    // Clearing the field before ReleaseLoadOption hands the path over to Paths[i];
    // ReorderIdenticalPaths frees it at its end.
    Option.FilePath = nullptr;  // kept
    ReleaseLoadOption(&Option);
    if (Paths[i].Size == 0) {
      FreePool(Paths[i].Path);
      Paths[i].Path = nullptr;
    }
  }
  return true;
}

// Entries without a readable path match nothing, not even each other. Comparing the sizes first
// keeps CompareMem inside both buffers.
bool SamePath(const OPTION_PATH &A, const OPTION_PATH &B) {
  return A.Path != nullptr && B.Path != nullptr && A.Size == B.Size && CompareMem(A.Path, B.Path, A.Size) == 0;
}

template <typename T>
VOID Swap(T &A, T &B) {
  T Tmp = A;
  A = B;
  B = Tmp;
}

// For each position i and each later j: options with identical file paths put the higher option
// number first.
bool ReorderIdenticalPaths(PRESENT_DEVICE *Present, UINTN Count) {
  PoolPtr<OPTION_PATH> Paths(static_cast<OPTION_PATH *>(AllocateZeroPool(Count * sizeof(OPTION_PATH))));
  if (!Paths) return false;
  LoadOptionPaths(Present, Count, Paths.Get());
  // Options 2, 5 and 7 with one shared path go 5, 2, 7, then 7, 2, 5, then 7, 5, 2. The paths are
  // swapped together with the entries so that Paths[i] keeps describing Present[i] for the later
  // comparisons.
  for (UINTN i = 0; i < Count; ++i) {
    for (UINTN j = i + 1; j < Count; ++j) {
      if (SamePath(Paths[i], Paths[j]) && Present[i].OptionNumber < Present[j].OptionNumber) {
        Swap(Present[i], Present[j]);
        Swap(Paths[i], Paths[j]);
      }
    }
  }
  for (UINTN i = 0; i < Count; ++i) FreePool(Paths[i].Path);
  return true;
}

// An entry without a device gets slot 0, which the numbering loop skips because it starts at 1.
UINT16 SlotOf(const PRESENT_DEVICE &Entry) { return Entry.Device != nullptr ? Entry.Device->Slot : 0; }

// Peripheral device type from the SCSI inquiry data of the disk behind a handle; 0xFF when the
// handle has no disk info or the inquiry fails.
UINT8 InquiryPeripheralType(EFI_HANDLE Handle) {
  EFI_DISK_INFO_PROTOCOL *DiskInfo = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(Handle, &gEfiDiskInfoProtocolGuid, reinterpret_cast<VOID **>(&DiskInfo))) ||
      DiskInfo == nullptr || DiskInfo->Inquiry == nullptr) {
    return 0xFF;
  }
  UINT8 Inquiry[96];
  ZeroMem(Inquiry, sizeof(Inquiry));
  UINT32 Size = sizeof(Inquiry);
  if (EFI_ERROR(DiskInfo->Inquiry(DiskInfo, Inquiry, &Size)) || Size == 0) return 0xFF;
  // The low five bits hold the device type and the upper three the peripheral qualifier. The
  // result is therefore at most 0x1F and cannot be confused with the 0xFF failure value.
  return static_cast<UINT8>(Inquiry[0] & 0x1F);
}

}  // namespace

// ---- Category labels ----------------------------------------------------------------------------

BOOLEAN NumberCategoryNames(DEVICE_KIND Kind, PRESENT_DEVICE *Present, UINTN Count) {
  if (Count == 0) return TRUE;
  if (Present == nullptr || !IsValidKind(Kind)) return FALSE;

  // Reordering comes before numbering because entries with the same name and slot are numbered in
  // array order.
  if (Kind == DEVICE_KIND_UEFI && !ReorderIdenticalPaths(Present, Count)) return FALSE;

  PoolPtr<BOOLEAN> Done(static_cast<BOOLEAN *>(AllocateZeroPool(Count * sizeof(BOOLEAN))));
  PoolPtr<BOOLEAN> SameName(static_cast<BOOLEAN *>(AllocateZeroPool(Count * sizeof(BOOLEAN))));
  if (!Done || !SameName) return FALSE;

  // Start every entry from the inventory's own (plain) name.
  for (UINTN i = 0; i < Count; ++i) {
    // CategoryName has to be null or a pool string on entry, since the old value is released here.
    FreePool(Present[i].CategoryName);
    Present[i].CategoryName =
        Present[i].Device != nullptr ? BoundedStrDup(Present[i].Device->CategoryName, CATEGORY_NAME_MAX_CHARS) : nullptr;
  }

  // Each pass numbers one group of equal names. Slots 3, 0, 1, 3 under "HDD:SATA" give ":2", the
  // plain name, ":1" and ":3".
  for (UINTN i = 0; i < Count; ++i) {
    if (Done[i] || Present[i].CategoryName == nullptr) continue;
    // A separate copy is needed because the loop below frees the entry's own name while Name is
    // still being compared and extended.
    PoolPtr<CHAR16> Name(BoundedStrDup(Present[i].CategoryName, CATEGORY_NAME_MAX_CHARS));
    if (!Name) continue;
    for (UINTN j = i; j < Count; ++j) {
      SameName[j] = !Done[j] && Present[j].CategoryName != nullptr && StrCmp(Present[j].CategoryName, Name.Get()) == 0;
    }
    UINT32 Number = 1;
    for (UINT16 Slot = 1; Slot <= 255; ++Slot) {
      for (UINTN j = i; j < Count; ++j) {
        if (!SameName[j] || Done[j] || SlotOf(Present[j]) != Slot) continue;
        CHAR16 *Numbered = NumberedCopy(Name.Get(), Number);
        if (Numbered != nullptr) {
          FreePool(Present[j].CategoryName);
          Present[j].CategoryName = Numbered;
        }
        // The entry counts as done even when the copy failed. It then keeps its plain name and its
        // number is left out of the sequence.
        Done[j] = TRUE;
        ++Number;
      }
    }
  }
  return TRUE;
}

const CHAR16 *DeriveUefiPrefix(const BOOT_LOAD_OPTION *Option) {
  if (Option == nullptr || Option->FilePath == nullptr || gBS == nullptr) return CATEGORY_PREFIX_UNKNOWN;

  // LocateDevicePath moves this local pointer forward, so Option->FilePath stays intact for the
  // network checks.
  EFI_DEVICE_PATH_PROTOCOL *Remaining = Option->FilePath;
  EFI_HANDLE Handle = nullptr;
  if (EFI_ERROR(gBS->LocateDevicePath(&gEfiBlockIoProtocolGuid, &Remaining, &Handle)) || Handle == nullptr) {
    if (PathEndsWithIpv4(Option->FilePath)) return CATEGORY_PREFIX_NETWORK_IPV4;
    if (PathEndsWithIpv6(Option->FilePath)) return CATEGORY_PREFIX_NETWORK_IPV6;
    return CATEGORY_PREFIX_UNKNOWN;
  }

  EFI_BLOCK_IO_PROTOCOL *BlockIo = nullptr;
  EFI_DEVICE_PATH_PROTOCOL *HandlePath = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(Handle, &gEfiBlockIoProtocolGuid, reinterpret_cast<VOID **>(&BlockIo))) ||
      BlockIo == nullptr ||
      EFI_ERROR(gBS->HandleProtocol(Handle, &gEfiDevicePathProtocolGuid, reinterpret_cast<VOID **>(&HandlePath))) ||
      HandlePath == nullptr) {
    return CATEGORY_PREFIX_UNKNOWN;
  }

  // USB disks are judged by inquiry data, not by the removable flag, which would turn a removable
  // USB stick into a CDROM. A failed inquiry gives HDD.
  if (PathHasUsbNode(HandlePath, DEVICE_PATH_MAX_SIZE)) {
    const UINT8 Type = InquiryPeripheralType(Handle);
    return (Type == SCSI_TYPE_CDROM || Type == SCSI_TYPE_OPTICAL) ? CATEGORY_PREFIX_CDROM : CATEGORY_PREFIX_HDD;
  }
  const bool Removable = BlockIo->Media != nullptr && BlockIo->Media->RemovableMedia;
  return Removable ? CATEGORY_PREFIX_CDROM : CATEGORY_PREFIX_HDD;
}

const CHAR16 *DeriveLegacyPrefix(const BOOT_LOAD_OPTION *Option, UINT16 BbsIndex,
                                 const EFI_DEVICE_PATH_PROTOCOL *FilePath) {
  (void)Option;
  UINT16 DeviceType = 0;
  const bool HasType = GetBbsDeviceType(FilePath, DEVICE_PATH_MAX_SIZE, &DeviceType);
  const bool Onboard = BbsIndexInRange(BbsIndex, LEGACY_BBS_INDEX_DISK_FIRST, LEGACY_BBS_INDEX_DISK_LAST);
  const bool Expansion = BbsIndexInRange(BbsIndex, LEGACY_BBS_INDEX_ADDIN_FIRST, LEGACY_BBS_INDEX_ADDIN_LAST);
  const bool UsbDisk = BbsIndexInRange(BbsIndex, LEGACY_BBS_INDEX_USB_DISK_FIRST, LEGACY_BBS_INDEX_USB_LAST);

  if (BbsIndex == LEGACY_BBS_INDEX_USB_CDROM || (HasType && DeviceType == BBS_CDROM)) return CATEGORY_PREFIX_CDROM;
  // A USB disk index is enough by itself, but an onboard index needs a BBS type of hard disk as
  // well; without one the result is null.
  if (UsbDisk || (Onboard && HasType && DeviceType == BBS_HARDDISK)) {
    return CATEGORY_PREFIX_HDD;
  }
  if (Expansion) {
    return (HasType && DeviceType == BBS_EMBED_NETWORK) ? CATEGORY_PREFIX_NETWORK : CATEGORY_PREFIX_HDD;
  }
  return nullptr;
}

const CHAR16 *DeriveLegacyPrefix(const BOOT_LOAD_OPTION *Option) {
  if (Option == nullptr) return nullptr;
  return DeriveLegacyPrefix(Option, BbsIndexOfOption(Option), Option->FilePath);
}

BOOLEAN NumberLabel(CHAR16 *Label, UINTN LabelChars) {
  if (Label == nullptr || LabelChars == 0) return FALSE;
  const UINTN Length = StrnLen(Label, LabelChars);
  if (Length >= LabelChars) return FALSE;  // not terminated inside its buffer
  for (UINTN i = 0; i < NUMBERED_LABEL_COUNT; ++i) {
    if (StrCmp(Label, NUMBERED_LABELS[i]) != 0) continue;
    CHAR16 Suffix[12];
    const UINT32 Next = gLabelCounters[i] + 1;
    const UINTN SuffixChars = FormatColonNumber(Suffix, Next);
    // The comparison leaves room for the NUL: "HDD:USB" plus ":1" is 9 characters and needs a
    // buffer of at least 10. The counter is stored after this check, so a refused label uses up no
    // number.
    if (Length + SuffixChars >= LabelChars) return FALSE;
    gLabelCounters[i] = Next;
    CopyMem(Label + Length, Suffix, (SuffixChars + 1) * sizeof(CHAR16));
    return TRUE;
  }
  return FALSE;
}

VOID ResetLabelCounters() { ZeroMem(gLabelCounters, sizeof(gLabelCounters)); }
