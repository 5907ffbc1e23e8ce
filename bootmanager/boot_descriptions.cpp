#include "bootmanager/boot_descriptions.h"

#include "bootmanager/unfinished_pass.h"
#include "interfaces/device_description.h"
#include "platform/device_path.h"
#include "platform/guids.h"
#include "platform/memory.h"
#include "platform/services.h"
#include "platform/strings.h"
#include "platform/uefi_device_protocols.h"

namespace {

// Messaging subtypes named only here.
constexpr UINT8 kMsgLogicalUnit = 0x11;
constexpr UINT8 kMsgVlan = 0x14;

// The PNP0604 floppy controller family: EISA IDs 0x0604xxxx.
constexpr UINT32 kFloppyHidMask = 0xFFFF0000u;
constexpr UINT32 kFloppyHidFamily = 0x06040000u;

// ATA IDENTIFY: model number in words 27-46. SCSI INQUIRY: vendor 8-15, product 16-31.
constexpr UINTN kAtaModelOffset = 54;
constexpr UINTN kAtaModelChars = 40;
constexpr UINTN kScsiVendorOffset = 8;
constexpr UINTN kScsiVendorChars = 8;
constexpr UINTN kScsiProductOffset = 16;
constexpr UINTN kScsiProductChars = 16;

// NVMe controller name "<H ...>-<T ...>": the parts are limited to these lengths.
constexpr UINTN kNvmeTailChars = 39;
constexpr UINTN kNvmeHeadChars = 19;

constexpr UINT16 kUsbEnglish = 0x0409;

// Pool copy of Length characters of Source with a NUL (Source may hold a NUL earlier).
CHAR16 *CopyChars(const CHAR16 *Source, UINTN Length) {
  CHAR16 *Copy = static_cast<CHAR16 *>(AllocateZeroPool((Length + 1) * sizeof(CHAR16)));
  if (Copy != nullptr && Length > 0) CopyMem(Copy, Source, Length * sizeof(CHAR16));
  return Copy;
}

// Appends Length characters of Source at Dest[*At] and moves *At on.
VOID AppendChars(CHAR16 *Dest, UINTN *At, const CHAR16 *Source, UINTN Length) {
  for (UINTN i = 0; i < Length; ++i) Dest[(*At)++] = Source[i];
}

// Bytes widened to UCS-2, stopping at a NUL byte.
VOID WidenBytes(CHAR16 *Dest, UINTN *At, const UINT8 *Source, UINTN Length) {
  for (UINTN i = 0; i < Length && Source[i] != 0; ++i) Dest[(*At)++] = static_cast<CHAR16>(Source[i]);
}

UINTN TrimmedLength(const CHAR16 *S, UINTN Length) {
  while (Length > 0 && S[Length - 1] == u' ') --Length;
  return Length;
}

BOOLEAN HasRemovableMedia(EFI_HANDLE Handle, BOOLEAN *Removable) {
  EFI_BLOCK_IO_PROTOCOL *BlockIo = HandleInterface<EFI_BLOCK_IO_PROTOCOL>(Handle, gEfiBlockIoProtocolGuid);
  if (BlockIo == nullptr) return FALSE;
  *Removable = BlockIo->Media != nullptr && BlockIo->Media->RemovableMedia;
  return TRUE;
}

// A USB string descriptor by index (0: the device has no such string), at most
// USB_STRING_MAX_CHARS characters; null when it cannot be read.
CHAR16 *ReadUsbString(EFI_USB_IO_PROTOCOL *UsbIo, UINT8 Index, UINTN *Length) {
  *Length = 0;
  if (Index == 0) return nullptr;
  CHAR16 *String = nullptr;
  const EFI_STATUS Status = UsbIo->UsbGetStringDescriptor(UsbIo, kUsbEnglish, Index, &String);
  if (EFI_ERROR(Status)) {
    // A string the service had no pool for is work lost (a pass that stores the shorter
    // description reports it and leaves the rest to the next pass), not a string the device lacks.
    if (Status == EFI_OUT_OF_RESOURCES) NoteFailedServiceAllocation();
    return nullptr;
  }
  if (String != nullptr) *Length = StrnLen(String, USB_STRING_MAX_CHARS);
  return String;
}

CHAR16 *DescribeAtaModel(EFI_DISK_INFO_PROTOCOL *DiskInfo) {
  PoolBuffer Identify;
  if (!Identify.Allocate(ATA_IDENTIFY_DATA_SIZE)) return nullptr;
  UINT32 Size = ATA_IDENTIFY_DATA_SIZE;
  if (EFI_ERROR(DiskInfo->Identify(DiskInfo, Identify.Data(), &Size))) return nullptr;
  if (Size < kAtaModelOffset + kAtaModelChars || Size > ATA_IDENTIFY_DATA_SIZE) return nullptr;
  // ATA strings hold two characters per word, the first in the high byte.
  UINT8 Model[kAtaModelChars];
  for (UINTN i = 0; i < kAtaModelChars; i += 2) {
    Model[i] = Identify.Data()[kAtaModelOffset + i + 1];
    Model[i + 1] = Identify.Data()[kAtaModelOffset + i];
  }
  CHAR16 *Text = static_cast<CHAR16 *>(AllocateZeroPool((kAtaModelChars + 1) * sizeof(CHAR16)));
  if (Text == nullptr) return nullptr;
  UINTN At = 0;
  WidenBytes(Text, &At, Model, kAtaModelChars);
  CompactSpaces(Text);
  return Text;
}

CHAR16 *DescribeScsiIdentity(EFI_DISK_INFO_PROTOCOL *DiskInfo) {
  PoolBuffer Inquiry;
  if (!Inquiry.Allocate(SCSI_INQUIRY_DATA_SIZE)) return nullptr;
  UINT32 Size = SCSI_INQUIRY_DATA_SIZE;
  if (EFI_ERROR(DiskInfo->Inquiry(DiskInfo, Inquiry.Data(), &Size))) return nullptr;
  if (Size < kScsiProductOffset + kScsiProductChars || Size > SCSI_INQUIRY_DATA_SIZE) return nullptr;
  CHAR16 *Text =
      static_cast<CHAR16 *>(AllocateZeroPool((kScsiVendorChars + 1 + kScsiProductChars + 1) * sizeof(CHAR16)));
  if (Text == nullptr) return nullptr;
  UINTN At = 0;
  WidenBytes(Text, &At, Inquiry.Data() + kScsiVendorOffset, kScsiVendorChars);
  Text[At++] = u' ';
  WidenBytes(Text, &At, Inquiry.Data() + kScsiProductOffset, kScsiProductChars);
  CompactSpaces(Text);
  return Text;
}

// Walks the open records of Controller's protocols and gives the agent of the first one that Matches
// accepts. FALSE when none does (a protocol whose records cannot be read is passed over).
template <typename MatchFn>
BOOLEAN FindOpenRecord(EFI_HANDLE Controller, EFI_GUID **Protocols, UINTN ProtocolCount, MatchFn &&Matches,
                       EFI_HANDLE *Agent) {
  for (UINTN i = 0; i < ProtocolCount; ++i) {
    EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Entries = nullptr;
    UINTN EntryCount = 0;
    if (EFI_ERROR(gBS->OpenProtocolInformation(Controller, Protocols[i], &Entries, &EntryCount))) continue;
    PoolPtr<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY> Owner(Entries);
    for (UINTN k = 0; k < EntryCount; ++k) {
      if (!Matches(Entries[k])) continue;
      *Agent = Entries[k].AgentHandle;
      return TRUE;
    }
  }
  return FALSE;
}

// TRUE when one of Controller's protocols has an open record matching the agent, controller handle
// and attribute bit.
BOOLEAN HasOpenRecord(EFI_HANDLE Controller, EFI_GUID **Protocols, UINTN ProtocolCount, EFI_HANDLE Agent,
                      EFI_HANDLE ControllerHandle, UINT32 Attribute) {
  EFI_HANDLE Found = nullptr;
  return FindOpenRecord(
      Controller, Protocols, ProtocolCount,
      [&](const EFI_OPEN_PROTOCOL_INFORMATION_ENTRY &Entry) {
        return (Entry.Attributes & Attribute) != 0 && Entry.AgentHandle == Agent &&
               Entry.ControllerHandle == ControllerHandle;
      },
      &Found);
}

// Room for the first language tag of a supported-languages string (longer tags are cut).
constexpr UINTN kLanguageMaxChars = 32;

// The first language tag of a supported-languages string: up to ';' (RFC 4646 lists) or, for the
// three-letter ISO 639-2 lists, the first three letters.
VOID FirstLanguage(const CHAR8 *Supported, BOOLEAN Iso639, CHAR8 (&Language)[kLanguageMaxChars]) {
  UINTN n = 0;
  const UINTN Limit = Iso639 ? 3 : kLanguageMaxChars - 1;
  while (n < Limit && Supported[n] != 0 && Supported[n] != ';') {
    Language[n] = Supported[n];
    ++n;
  }
  Language[n] = 0;
}

const CHAR16 *PathKindText(EFI_HANDLE Handle) {
  EFI_DEVICE_PATH_PROTOCOL *Path = HandleDevicePath(Handle);
  const UINTN Size = DevicePathSizeBounded(Path, DEVICE_PATH_MAX_SIZE);
  if (Size == 0) return u"Misc Device";
  BOOLEAN Removable = FALSE;
  for (DevicePathNode Node(Path, Size); Node.IsValid() && !Node.IsEnd(); Node = Node.Next()) {
    switch (Node.Type()) {
      case HARDWARE_DEVICE_PATH:
        if (Node.SubType() != 0x05) break;  // hardware controller node
        if (!HasRemovableMedia(Handle, &Removable)) return u"Misc Device";
        return Removable ? u"Removable Disk" : u"Hard Drive";
      case ACPI_DEVICE_PATH:
        if (const auto *Acpi = Node.As<ACPI_HID_DEVICE_PATH>()) {
          if ((ReadUnaligned32(&Acpi->HID) & kFloppyHidMask) == kFloppyHidFamily) return u"Floppy";
        }
        break;
      case MESSAGING_DEVICE_PATH: {
        DevicePathNode Rest = Node.Next();
        while (Rest.Is(MESSAGING_DEVICE_PATH, kMsgLogicalUnit)) Rest = Rest.Next();
        if (!Rest.IsEnd()) break;  // not the last node of the path
        switch (Node.SubType()) {
          case MSG_ATAPI_DP:
          case MSG_SATA_DP:
            return HasRemovableMedia(Handle, &Removable) && Removable ? u"DVD/CDROM" : u"Hard Drive";
          case MSG_SCSI_DP: return u"SCSI Device";
          case MSG_USB_DP: return u"USB Device";
          case MSG_MAC_ADDR_DP:
          case kMsgVlan:
          case MSG_NVME_NAMESPACE_DP: return u"Misc Device";
          case MSG_IPv4_DP: return u"IPV4 Network";
          case MSG_IPv6_DP: return u"IPV6 Network";
          case MSG_URI_DP: return u"Http";
          default: break;
        }
        break;
      }
      default:
        break;
    }
  }
  return u"Misc Device";
}

}  // namespace

VOID CompactSpaces(CHAR16 *String) {
  if (String == nullptr) return;
  UINTN Read = 0, Write = 0;
  while (String[Read] == u' ') ++Read;
  bool PreviousSpace = false;
  for (; String[Read] != 0; ++Read) {
    const bool Space = String[Read] == u' ';
    if (Space && PreviousSpace) continue;
    PreviousSpace = Space;
    String[Write++] = String[Read];
  }
  String[Write] = 0;
}

CHAR16 *DescribeUsbDevice(EFI_HANDLE Handle) {
  EFI_HANDLE UsbHandle = LocatePathOwner(Handle, gEfiUsbIoProtocolGuid);
  auto *UsbIo = HandleInterface<EFI_USB_IO_PROTOCOL>(UsbHandle, gEfiUsbIoProtocolGuid);
  if (UsbIo == nullptr) return nullptr;
  EFI_USB_DEVICE_DESCRIPTOR Device = {};
  if (EFI_ERROR(UsbIo->UsbGetDeviceDescriptor(UsbIo, &Device))) return nullptr;

  UINTN ManufacturerLength, ProductLength, SerialLength;
  PoolPtr<CHAR16> Manufacturer(ReadUsbString(UsbIo, Device.StrManufacturer, &ManufacturerLength));
  PoolPtr<CHAR16> Product(ReadUsbString(UsbIo, Device.StrProduct, &ProductLength));
  PoolPtr<CHAR16> Serial(ReadUsbString(UsbIo, Device.StrSerialNumber, &SerialLength));
  if (ManufacturerLength == 0 && ProductLength == 0 && SerialLength == 0) return nullptr;

  const UINTN Chars = ManufacturerLength + 1 + ProductLength + 1 + SerialLength;
  CHAR16 *Text = static_cast<CHAR16 *>(AllocateZeroPool((Chars + 1) * sizeof(CHAR16)));
  if (Text == nullptr) return nullptr;
  UINTN At = 0;
  AppendChars(Text, &At, Manufacturer.Get(), ManufacturerLength);
  Text[At++] = u' ';
  AppendChars(Text, &At, Product.Get(), ProductLength);
  Text[At++] = u' ';
  AppendChars(Text, &At, Serial.Get(), SerialLength);
  CompactSpaces(Text);
  return Text;
}

CHAR16 *DescribeDiskInfoDevice(EFI_HANDLE Handle) {
  auto *DiskInfo = HandleInterface<EFI_DISK_INFO_PROTOCOL>(Handle, gEfiDiskInfoProtocolGuid);
  if (DiskInfo == nullptr) return nullptr;
  if (DiskInfo->Interface == gEfiDiskInfoIdeInterfaceGuid || DiskInfo->Interface == gEfiDiskInfoAhciInterfaceGuid)
    return DescribeAtaModel(DiskInfo);
  if (DiskInfo->Interface == gEfiDiskInfoScsiInterfaceGuid) return DescribeScsiIdentity(DiskInfo);
  return nullptr;
}

CHAR16 *DescribeNvmeDevice(EFI_HANDLE Handle) {
  auto *DiskInfo = HandleInterface<EFI_DISK_INFO_PROTOCOL>(Handle, gEfiDiskInfoProtocolGuid);
  if (DiskInfo == nullptr || DiskInfo->Interface != gEfiDiskInfoNvmeInterfaceGuid) return nullptr;
  EFI_HANDLE Controller = LocatePathOwner(Handle, gEfiPciIoProtocolGuid);
  if (Controller == nullptr) return nullptr;
  EFI_HANDLE Driver = ControllerDriver(Controller, nullptr);
  if (Driver == nullptr) return nullptr;
  const CHAR16 *Name = DriverControllerName(Driver, Controller, Handle);
  if (Name == nullptr) return nullptr;

  const UINTN Length = StrnLen(Name, CONTROLLER_NAME_MAX_CHARS);
  UINTN Dash = 0;
  while (Dash < Length && Name[Dash] != u'-') ++Dash;
  if (Dash == Length) return nullptr;
  const CHAR16 *Tail = Name + Dash + 1;
  UINTN TailLength = Length - Dash - 1;
  if (TailLength > kNvmeTailChars) TailLength = kNvmeTailChars;
  TailLength = TrimmedLength(Tail, TailLength);
  const UINTN HeadLength = TrimmedLength(Name, Length < kNvmeHeadChars ? Length : kNvmeHeadChars);

  CHAR16 *Text = static_cast<CHAR16 *>(AllocateZeroPool((TailLength + 1 + HeadLength + 1) * sizeof(CHAR16)));
  if (Text == nullptr) return nullptr;
  UINTN At = 0;
  AppendChars(Text, &At, Tail, TailLength);
  Text[At++] = u'-';
  AppendChars(Text, &At, Name, HeadLength);
  return Text;
}

CHAR16 *DescribeByDescriptionProtocol(EFI_HANDLE Handle) {
  const auto *Description = HandleInterface<const CHAR16>(Handle, gDeviceDescriptionProtocolGuid);
  if (Description == nullptr) return nullptr;
  return CopyChars(Description, StrnLen(Description, DEVICE_DESCRIPTION_MAX_CHARS));
}

CHAR16 *DescribeByPathKind(EFI_HANDLE Handle) { return StrDup(PathKindText(Handle)); }

CHAR16 *GetBootDescription(EFI_HANDLE Handle) {
  for (DESCRIPTION_BUILDER Build : DescriptionBuilders) {
    CHAR16 *Text = Build(Handle);
    if (Text != nullptr && Text[0] != 0) return Text;
    FreePool(Text);
  }
  return nullptr;
}

const CHAR16 *DriverControllerName(EFI_HANDLE Driver, EFI_HANDLE Controller, EFI_HANDLE Child) {
  if (Driver == nullptr || gBS == nullptr) return nullptr;
  CHAR8 Language[kLanguageMaxChars];
  CHAR16 *Name = nullptr;
  if (auto *Name2 = HandleInterface<EFI_COMPONENT_NAME2_PROTOCOL>(Driver, gEfiComponentName2ProtocolGuid)) {
    if (Name2->SupportedLanguages != nullptr && Name2->GetControllerName != nullptr) {
      FirstLanguage(Name2->SupportedLanguages, FALSE, Language);
      if (!EFI_ERROR(Name2->GetControllerName(Name2, Controller, Child, Language, &Name)) && Name != nullptr)
        return Name;
    }
    Name = nullptr;
  }
  if (auto *Name1 = HandleInterface<EFI_COMPONENT_NAME_PROTOCOL>(Driver, gEfiComponentNameProtocolGuid)) {
    if (Name1->SupportedLanguages != nullptr && Name1->GetControllerName != nullptr) {
      FirstLanguage(Name1->SupportedLanguages, TRUE, Language);
      if (!EFI_ERROR(Name1->GetControllerName(Name1, Controller, Child, Language, &Name)) && Name != nullptr)
        return Name;
    }
  }
  return nullptr;
}

EFI_HANDLE ControllerDriver(EFI_HANDLE Controller, EFI_HANDLE Child) {
  if (Controller == nullptr || gBS == nullptr) return nullptr;
  EFI_GUID **Protocols = nullptr;
  UINTN ProtocolCount = 0;
  if (EFI_ERROR(gBS->ProtocolsPerHandle(Controller, &Protocols, &ProtocolCount))) return nullptr;
  PoolPtr<EFI_GUID *> ProtocolsOwner(Protocols);
  // The driver is the agent that opened one of the controller's protocols BY_DRIVER and, when a
  // child is named, also opened it on behalf of that child.
  EFI_HANDLE Driver = nullptr;
  FindOpenRecord(
      Controller, Protocols, ProtocolCount,
      [&](const EFI_OPEN_PROTOCOL_INFORMATION_ENTRY &Entry) {
        if ((Entry.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) == 0 || Entry.ControllerHandle != Controller)
          return false;
        return Child == nullptr || HasOpenRecord(Controller, Protocols, ProtocolCount, Entry.AgentHandle, Child,
                                                 EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) != FALSE;
      },
      &Driver);
  return Driver;
}
