// Fuzzes the boot-option description builders over what devices report: ATA IDENTIFY and SCSI
// INQUIRY data of the disk-info protocol (any size claimed, any bytes), USB string descriptors of
// any length, and the controller name the NVMe driver gives. The handle's disk is behind a PCI
// controller whose managing driver answers the controller name; a USB device owns the path when the
// input says so. Each builder's text must be what the data give:
//   ATA   the 40-byte model (words 27-46, byte pairs swapped), up to its first NUL, spaces compacted
//   SCSI  "<vendor 8> <product 16>", each up to its first NUL, spaces compacted
//   USB   "<manufacturer> <product> <serial>", each at most 127 characters, spaces compacted; none
//         when all three are empty
//   NVMe  "<after the first '-', at most 39, trailing spaces cut>-<the first 19, trailing spaces
//         cut>" of the name's first 256 characters; none without a '-'
//   path kind  the generic text of the handle's device path (when the input gives the path: any
//         nodes, each well formed, an end node after them): "Hard Drive", "USB Device", ...
// and the chain's result is the first non-empty text of the builders in their order.
//   input: flags, disk-info kind, the claimed data size, the three USB string lengths, the name
//          length, then the bytes (IDENTIFY/INQUIRY data, the strings' characters, the name's),
//          then the path's nodes (type, subtype, body length, body)
#include <stdio.h>

#include <vector>

#include "bootmanager/boot_descriptions.h"
#include "fuzz/fuzz_platform.h"
#include "platform/guids.h"
#include "platform/uefi_device_protocols.h"

const EFI_GUID *gCallerId = &gSequencerCallerId;

using fuzz::Check;

namespace {

char gDisk, gUsb, gController, gDriver;  // the handles
EFI_HANDLE const kDisk = &gDisk, kUsb = &gUsb, kController = &gController, kDriver = &gDriver;

constexpr size_t kMaxString = 300;

struct Device {
  uint8_t Flags = 0;
  EFI_DISK_INFO_PROTOCOL DiskInfo = {};
  uint32_t ClaimedSize = 0;
  const uint8_t *Data = nullptr;  // IDENTIFY or INQUIRY bytes
  size_t DataSize = 0;
  CHAR16 Strings[3][kMaxString + 1] = {};  // manufacturer, product, serial
  size_t StringLength[3] = {};
  CHAR16 Name[kMaxString + 1] = {};
  EFI_USB_IO_PROTOCOL UsbIo = {};
  EFI_COMPONENT_NAME2_PROTOCOL Name2 = {};
  EFI_BLOCK_IO_MEDIA Media = {};
  EFI_BLOCK_IO_PROTOCOL BlockIo = {};
};
Device gDevice;

constexpr uint8_t kUsbOwned = 0x01, kDataFails = 0x02, kUsbFails = 0x04, kNameFails = 0x08, kRemovable = 0x10,
                  kOwnPath = 0x20, kNoBlockIo = 0x40;

// PciRoot(0)/Pci(0x17,0)/Sata(0,0xFFFF,0)/End.
const uint8_t kDiskPath[] = {2, 1, 12, 0, 0xD0, 0x41, 0x03, 0x0A, 0, 0, 0, 0, 1, 1, 6, 0, 0, 0x17,
                             3, 0x12, 10, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0x7F, 0xFF, 4, 0};

// The path of the handle when the input gives one (exactly sized), and its nodes as the model
// sees them.
struct Node {
  uint8_t Type, SubType;
  size_t Length;
  const uint8_t *Bytes;
};
uint8_t *gPath = nullptr;
Node gNodes[64];
size_t gNodeCount = 0;

EFI_STATUS EFIAPI HandData(EFI_DISK_INFO_PROTOCOL *, VOID *Buffer, UINT32 *Size) {
  if ((gDevice.Flags & kDataFails) != 0) return EFI_DEVICE_ERROR;
  // A device fills at most the caller's buffer, whatever size it then claims.
  const size_t N = gDevice.DataSize < *Size ? gDevice.DataSize : *Size;
  memcpy(Buffer, gDevice.Data, N);
  *Size = gDevice.ClaimedSize;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetDeviceDescriptor(EFI_USB_IO_PROTOCOL *, EFI_USB_DEVICE_DESCRIPTOR *D) {
  *D = {};
  D->StrManufacturer = 1;
  D->StrProduct = 2;
  D->StrSerialNumber = 3;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetStringDescriptor(EFI_USB_IO_PROTOCOL *, UINT16, UINT8 Index, CHAR16 **String) {
  if ((gDevice.Flags & kUsbFails) != 0 || Index < 1 || Index > 3) return EFI_NOT_FOUND;
  const size_t Bytes = (gDevice.StringLength[Index - 1] + 1) * sizeof(CHAR16);
  if (EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, Bytes, reinterpret_cast<VOID **>(String)))) return EFI_OUT_OF_RESOURCES;
  memcpy(*String, gDevice.Strings[Index - 1], Bytes);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetControllerName(EFI_COMPONENT_NAME2_PROTOCOL *, EFI_HANDLE Controller, EFI_HANDLE Child,
                                    const CHAR8 *, CHAR16 **Name) {
  if ((gDevice.Flags & kNameFails) != 0 || Controller != kController || Child != kDisk) return EFI_UNSUPPORTED;
  *Name = gDevice.Name;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI HandleProtocol(EFI_HANDLE Handle, const EFI_GUID *Guid, VOID **Interface) {
  *Interface = nullptr;
  if (Handle == kDisk && *Guid == gEfiDevicePathProtocolGuid) *Interface = gPath != nullptr ? gPath : const_cast<uint8_t *>(kDiskPath);
  if (Handle == kDisk && *Guid == gEfiDiskInfoProtocolGuid) *Interface = &gDevice.DiskInfo;
  if (Handle == kDisk && *Guid == gEfiBlockIoProtocolGuid && (gDevice.Flags & kNoBlockIo) == 0) *Interface = &gDevice.BlockIo;
  if (Handle == kUsb && *Guid == gEfiUsbIoProtocolGuid) *Interface = &gDevice.UsbIo;
  if (Handle == kDriver && *Guid == gEfiComponentName2ProtocolGuid) *Interface = &gDevice.Name2;
  return *Interface != nullptr ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI LocateDevicePath(const EFI_GUID *Guid, EFI_DEVICE_PATH_PROTOCOL **Path, EFI_HANDLE *Owner) {
  if (*Guid == gEfiPciIoProtocolGuid) *Owner = kController;
  else if (*Guid == gEfiUsbIoProtocolGuid && (gDevice.Flags & kUsbOwned) != 0) *Owner = kUsb;
  else return EFI_NOT_FOUND;
  (void)Path;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ProtocolsPerHandle(EFI_HANDLE Handle, EFI_GUID ***Buffer, UINTN *Count) {
  if (Handle != kController) return EFI_INVALID_PARAMETER;
  if (EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, sizeof(EFI_GUID *), reinterpret_cast<VOID **>(Buffer))))
    return EFI_OUT_OF_RESOURCES;
  (*Buffer)[0] = const_cast<EFI_GUID *>(&gEfiPciIoProtocolGuid);
  *Count = 1;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI OpenProtocolInformation(EFI_HANDLE Handle, const EFI_GUID *, EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **Entries,
                                          UINTN *Count) {
  if (Handle != kController) return EFI_NOT_FOUND;
  if (EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, sizeof(**Entries), reinterpret_cast<VOID **>(Entries))))
    return EFI_OUT_OF_RESOURCES;
  **Entries = {kDriver, kController, EFI_OPEN_PROTOCOL_BY_DRIVER, 1};
  *Count = 1;
  return EFI_SUCCESS;
}

// ---- The model ------------------------------------------------------------------------------
struct Text {
  CHAR16 C[1024];
  size_t N = 0;
  void Add(CHAR16 X) { C[N++] = X; }
};

// Leading spaces dropped, runs of spaces reduced to one.
void Compact(Text *T) {
  size_t W = 0, R = 0;
  while (R < T->N && T->C[R] == u' ') ++R;
  bool Previous = false;
  for (; R < T->N; ++R) {
    const bool Space = T->C[R] == u' ';
    if (Space && Previous) continue;
    Previous = Space;
    T->C[W++] = T->C[R];
  }
  T->N = W;
}

void AddBytes(Text *T, const uint8_t *P, size_t N) {
  for (size_t i = 0; i < N && P[i] != 0; ++i) T->Add(P[i]);
}

bool Equals(const CHAR16 *Got, const Text &T) {
  if (Got == nullptr) return false;
  for (size_t i = 0; i < T.N; ++i)
    if (Got[i] != T.C[i]) return false;
  return Got[T.N] == 0;
}

// The bytes the builder saw: what the device filled in, zeros after (a zeroed pool buffer).
uint8_t Seen(size_t At) { return At < gDevice.DataSize ? gDevice.Data[At] : 0; }

bool DataAccepted(uint32_t Low, uint32_t High) {
  return (gDevice.Flags & kDataFails) == 0 && gDevice.ClaimedSize >= Low && gDevice.ClaimedSize <= High;
}

void CheckAta(const CHAR16 *Got) {
  if (!DataAccepted(94, ATA_IDENTIFY_DATA_SIZE)) {
    Check(Got == nullptr);
    return;
  }
  uint8_t Model[40];
  for (size_t i = 0; i < 40; i += 2) {
    Model[i] = Seen(54 + i + 1);
    Model[i + 1] = Seen(54 + i);
  }
  Text T;
  AddBytes(&T, Model, 40);
  Compact(&T);
  Check(Equals(Got, T));
}

void CheckScsi(const CHAR16 *Got) {
  if (!DataAccepted(32, SCSI_INQUIRY_DATA_SIZE)) {
    Check(Got == nullptr);
    return;
  }
  uint8_t Bytes[32];
  for (size_t i = 0; i < 32; ++i) Bytes[i] = Seen(i);
  Text T;
  AddBytes(&T, Bytes + 8, 8);
  T.Add(u' ');
  AddBytes(&T, Bytes + 16, 16);
  Compact(&T);
  Check(Equals(Got, T));
}

void CheckUsb(const CHAR16 *Got) {
  if ((gDevice.Flags & kUsbOwned) == 0 || (gDevice.Flags & kUsbFails) != 0) {
    Check(Got == nullptr);
    return;
  }
  size_t Length[3];
  for (int k = 0; k < 3; ++k) {
    Length[k] = 0;
    while (Length[k] < USB_STRING_MAX_CHARS && gDevice.Strings[k][Length[k]] != 0) ++Length[k];
  }
  if (Length[0] == 0 && Length[1] == 0 && Length[2] == 0) {
    Check(Got == nullptr);
    return;
  }
  Text T;
  for (int k = 0; k < 3; ++k) {
    if (k > 0) T.Add(u' ');
    for (size_t i = 0; i < Length[k]; ++i) T.Add(gDevice.Strings[k][i]);
  }
  Compact(&T);
  Check(Equals(Got, T));
}

size_t TrimSpaces(const CHAR16 *S, size_t N) {
  while (N > 0 && S[N - 1] == u' ') --N;
  return N;
}

void CheckNvme(const CHAR16 *Got) {
  if ((gDevice.Flags & kNameFails) != 0) {
    Check(Got == nullptr);
    return;
  }
  size_t Length = 0;
  while (Length < CONTROLLER_NAME_MAX_CHARS && gDevice.Name[Length] != 0) ++Length;
  size_t Dash = 0;
  while (Dash < Length && gDevice.Name[Dash] != u'-') ++Dash;
  if (Dash == Length) {
    Check(Got == nullptr);
    return;
  }
  const CHAR16 *Tail = gDevice.Name + Dash + 1;
  const size_t TailLength = TrimSpaces(Tail, Length - Dash - 1 < 39 ? Length - Dash - 1 : 39);
  const size_t HeadLength = TrimSpaces(gDevice.Name, Length < 19 ? Length : 19);
  Text T;
  for (size_t i = 0; i < TailLength; ++i) T.Add(Tail[i]);
  T.Add(u'-');
  for (size_t i = 0; i < HeadLength; ++i) T.Add(gDevice.Name[i]);
  Check(Equals(Got, T));
}

// The generic text of the path's kind, walked node by node: a hardware controller node decides by
// the block device's media (none: "Misc Device"), an ACPI node of the floppy controller family
// gives "Floppy", a messaging node that is the last but for logical-unit nodes decides by its
// subtype; a path that is not well formed or that ends on the way gives "Misc Device".
const CHAR16 *PathKind() {
  const Node *N = gNodes;
  const size_t Count = gNodeCount;
  // Well formed: the first end-of-path node is 4 bytes long (the walk ends at any end node).
  for (size_t i = 0; i < Count; ++i)
    if (N[i].Type == 0x7F && N[i].SubType == 0xFF) {
      if (N[i].Length != 4) return u"Misc Device";
      break;
    }
  const bool HasBlockIo = (gDevice.Flags & kNoBlockIo) == 0, Removable = (gDevice.Flags & kRemovable) != 0;
  for (size_t i = 0; i < Count && N[i].Type != 0x7F; ++i) {
    if (N[i].Type == 1 && N[i].SubType == 5) return !HasBlockIo ? u"Misc Device" : Removable ? u"Removable Disk" : u"Hard Drive";
    if (N[i].Type == 2 && N[i].Length >= 12) {
      const uint32_t Hid = N[i].Bytes[4] | N[i].Bytes[5] << 8 | N[i].Bytes[6] << 16 | static_cast<uint32_t>(N[i].Bytes[7]) << 24;
      if ((Hid >> 16) == 0x0604) return u"Floppy";
    }
    if (N[i].Type != 3) continue;
    size_t j = i + 1;
    while (j < Count && N[j].Type == 3 && N[j].SubType == 0x11) ++j;
    if (j >= Count || N[j].Type != 0x7F) continue;
    switch (N[i].SubType) {
      case 0x01:
      case 0x12: return HasBlockIo && Removable ? u"DVD/CDROM" : u"Hard Drive";
      case 0x02: return u"SCSI Device";
      case 0x05: return u"USB Device";
      case 0x0B:
      case 0x14:
      case 0x17: return u"Misc Device";
      case 0x0C: return u"IPV4 Network";
      case 0x0D: return u"IPV6 Network";
      case 0x18: return u"Http";
      default: break;
    }
  }
  return u"Misc Device";
}

bool SameText(const CHAR16 *A, const CHAR16 *B) {
  if (A == nullptr || B == nullptr) return false;
  while (*A != 0 && *A == *B) ++A, ++B;
  return *A == *B;
}

// Characters of a string from the input: printable ASCII mostly, spaces often, NUL rarely.
void TakeString(fuzz::Reader &In, CHAR16 *Out, size_t Length) {
  for (size_t i = 0; i < Length; ++i) {
    const uint8_t B = In.Int<uint8_t>(' ');
    Out[i] = B < 0x20 ? u' ' : B == 0x7F ? 0 : B >= 0xF0 ? static_cast<CHAR16>(0x4E00 + B) : B;
  }
  Out[Length] = 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  fuzz::Reader In(Data, Size);
  gDevice = Device();
  gDevice.Flags = In.Int<uint8_t>();
  const uint8_t Kind = In.Int<uint8_t>() % 5;
  gDevice.ClaimedSize = In.Int<uint16_t>();
  for (size_t &L : gDevice.StringLength) L = In.Int<uint8_t>() % (kMaxString + 1);
  const size_t NameLength = In.Int<uint16_t>() % (kMaxString + 1);
  const size_t DataLength = In.Int<uint16_t>() % 600;
  const size_t Available = DataLength < In.RestSize() ? DataLength : In.RestSize();
  const uint8_t *Bytes = nullptr;
  In.Take(Available, &Bytes);
  fuzz::Bytes DeviceData(Bytes, Available);
  gDevice.Data = DeviceData.Data();
  gDevice.DataSize = DeviceData.Size();
  for (int k = 0; k < 3; ++k) TakeString(In, gDevice.Strings[k], gDevice.StringLength[k]);
  TakeString(In, gDevice.Name, NameLength);
  // The path: nodes while the input lasts (at most 63), then the end of the path.
  std::vector<uint8_t> PathBytes;
  gPath = nullptr;
  gNodeCount = 0;
  if ((gDevice.Flags & kOwnPath) != 0) {
    while (In.RestSize() >= 3 && gNodeCount + 1 < 64) {
      const uint8_t Type = In.Int<uint8_t>(), SubType = In.Int<uint8_t>();
      const size_t Body = In.Int<uint8_t>() % 32;
      const size_t Length = 4 + Body;
      PathBytes.push_back(Type);
      PathBytes.push_back(SubType);
      PathBytes.push_back(static_cast<uint8_t>(Length));
      PathBytes.push_back(0);
      for (size_t i = 0; i < Body; ++i) PathBytes.push_back(In.Int<uint8_t>());
      gNodes[gNodeCount++] = {Type, SubType, Length, nullptr};
    }
    for (uint8_t B : {uint8_t{0x7F}, uint8_t{0xFF}, uint8_t{4}, uint8_t{0}}) PathBytes.push_back(B);
    gNodes[gNodeCount++] = {0x7F, 0xFF, 4, nullptr};
  }
  fuzz::Bytes Path(PathBytes.data(), PathBytes.size());
  if ((gDevice.Flags & kOwnPath) != 0) {
    gPath = Path.Data();
    size_t At = 0;
    for (size_t i = 0; i < gNodeCount; ++i) {
      gNodes[i].Bytes = Path.Data() + At;
      At += gNodes[i].Length;
    }
  }

  static const EFI_GUID *const kKinds[] = {&gEfiDiskInfoIdeInterfaceGuid, &gEfiDiskInfoAhciInterfaceGuid,
                                           &gEfiDiskInfoScsiInterfaceGuid, &gEfiDiskInfoNvmeInterfaceGuid,
                                           &gEfiDevicePathProtocolGuid /* any other interface */};
  gDevice.DiskInfo.Interface = *kKinds[Kind];
  gDevice.DiskInfo.Identify = HandData;
  gDevice.DiskInfo.Inquiry = HandData;
  gDevice.UsbIo.UsbGetDeviceDescriptor = GetDeviceDescriptor;
  gDevice.UsbIo.UsbGetStringDescriptor = GetStringDescriptor;
  gDevice.Name2.GetControllerName = GetControllerName;
  gDevice.Name2.SupportedLanguages = "en";
  gDevice.Media.RemovableMedia = (gDevice.Flags & kRemovable) != 0;
  gDevice.Media.BlockSize = 512;
  gDevice.BlockIo.Media = &gDevice.Media;

  fuzz::Platform &P = fuzz::StartPlatform();
  P.BootServices.HandleProtocol = HandleProtocol;
  P.BootServices.LocateDevicePath = LocateDevicePath;
  P.BootServices.ProtocolsPerHandle = ProtocolsPerHandle;
  P.BootServices.OpenProtocolInformation = OpenProtocolInformation;

  CHAR16 *Ata = DescribeDiskInfoDevice(kDisk);
  if (Kind <= 1) CheckAta(Ata);
  else if (Kind == 2) CheckScsi(Ata);
  else Check(Ata == nullptr);
  CHAR16 *Usb = DescribeUsbDevice(kDisk);
  CheckUsb(Usb);
  CHAR16 *Nvme = DescribeNvmeDevice(kDisk);
  if (Kind == 3) CheckNvme(Nvme);
  else Check(Nvme == nullptr);
  CHAR16 *KindText = DescribeByPathKind(kDisk);
  const CHAR16 *ExpectedKind = gPath != nullptr ? PathKind() : (gDevice.Flags & kNoBlockIo) != 0 ? u"Hard Drive"
                               : (gDevice.Flags & kRemovable) != 0 ? u"DVD/CDROM" : u"Hard Drive";
  Check(SameText(KindText, ExpectedKind));
  // The chain: the first non-empty text in the builders' order (no description protocol here).
  CHAR16 *Chain = GetBootDescription(kDisk);
  const CHAR16 *Expected = ExpectedKind;
  for (const CHAR16 *T : {static_cast<const CHAR16 *>(Usb), static_cast<const CHAR16 *>(Ata), static_cast<const CHAR16 *>(Nvme)})
    if (T != nullptr && T[0] != 0) {
      Expected = T;
      break;
    }
  Check(SameText(Chain, Expected));
  CHAR16 *Texts[] = {Ata, Usb, Nvme, KindText, Chain};
  for (CHAR16 *T : Texts) FreePool(T);
  return 0;
}
