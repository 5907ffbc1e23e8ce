// The machine's hardware at run time: installing the device tree into a boot's protocol database,
// the connect and dispatch semantics, and the device protocols (PCI I/O, block I/O, disk info,
// USB I/O, simple file system, load file, firmware volume 2).
#include "emulator/devices.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <type_traits>

#include "emulator/boot_state.h"
#include "emulator/caller_buffer.h"
#include "emulator/devices_internal.h"
#include "emulator/hii_strings.h"
#include "fakes/boot_device_filter.h"
#include "fakes/boot_device_inventory.h"
#include "platform/device_path.h"
#include "platform/guids.h"
#include "platform/uefi_device_protocols.h"

namespace {
// Its address names the package list that holds the inventory's display names.
const char InventoryNamePackageTag = 0;
}  // namespace

namespace emu {

namespace {

constexpr EFI_GUID kFileSystemInfoGuid = {0x09576E93, 0x6D3F, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
constexpr EFI_GUID kFileSystemVolumeLabelGuid = {0xDB47D7D3, 0xFE81, 0x11D3, {0x9A, 0x35, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
constexpr EFI_GUID kStorageSecurityCommandProtocolGuid = {
    0xC88B0B6D, 0x0DFC, 0x49A7, {0x9C, 0xB4, 0x49, 0x07, 0x4B, 0x4C, 0x3A, 0x78}};
constexpr size_t kMaxFileNameChars = 4096;
constexpr uint64_t kDxeServicesSignature = 0x565245535F455844ull;  // "DXE_SERV"

Machine *CurrentMachine() { return Machine::Current(); }

VOID *AllocateFromPool(UINTN Size) {
  Machine *M = CurrentMachine();
  VOID *P = nullptr;
  if (M == nullptr || !M->Booted()) return nullptr;
  if (EFI_ERROR(M->BootServices()->AllocatePool(EfiBootServicesData, Size == 0 ? 1 : Size, &P))) return nullptr;
  return P;
}

char16_t FoldCase(char16_t C) { return (C >= u'a' && C <= u'z') ? static_cast<char16_t>(C - 32) : C; }

bool SameName(const std::u16string &A, const std::u16string &B) {
  if (A.size() != B.size()) return false;
  for (size_t i = 0; i < A.size(); ++i)
    if (FoldCase(A[i]) != FoldCase(B[i])) return false;
  return true;
}

}  // namespace

// ---- Per-boot objects behind the protocol interfaces ------------------------------------------

struct FsNode {
  std::u16string Name;
  bool Directory = false;
  std::vector<uint8_t> Data;
  std::vector<std::unique_ptr<FsNode>> Children;
  FsNode *Parent = nullptr;
};

struct FsVolumeState;

struct PciIoInstance {
  EFI_PCI_IO_PROTOCOL Proto;
  uint8_t Config[256];
  uint8_t Bus, Device, Function;
};
struct BlockIoInstance {
  EFI_BLOCK_IO_PROTOCOL Proto;
  EFI_BLOCK_IO_MEDIA Media;
  DiskImage *Image;
  uint64_t FirstLba;
  uint64_t *Reads;
  std::map<uint64_t, std::vector<uint8_t>> *Written;
};
struct DiskInfoInstance {
  EFI_DISK_INFO_PROTOCOL Proto;
  uint8_t Inquiry[36];
  uint32_t InquirySize;  // 0: no inquiry data (ATA disk)
  uint8_t Identify[4096];
  uint32_t IdentifySize;
  uint32_t IdeChannel;
  BOOLEAN HasIde;
};
struct StorageSecurityInstance {
  VOID *ReceiveData;
  VOID *SendData;
};
struct UsbIoInstance {
  EFI_USB_IO_PROTOCOL Proto;
  const UsbDesc *Usb;
  UINT16 Languages[1];
};
struct FsInstance {
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL Proto;
  FsVolumeState *Volume;
};
struct FileInstance {
  EFI_FILE_PROTOCOL Proto;
  FsVolumeState *Volume;
  FsNode *Node;
  uint64_t Position;
  BOOLEAN Closed;
};
struct LoadFileInstance {
  EFI_LOAD_FILE_PROTOCOL Proto;
  const NetworkDesc *Nic;
  uint64_t *Calls;
};
struct FvSectionData {
  uint8_t Type;
  std::vector<uint8_t> Data;
};
struct FvFileData {
  EFI_GUID Name;
  uint8_t Type;
  std::vector<FvSectionData> Sections;
  std::vector<uint8_t> Stream;  // the sections with their headers, as the file holds them
};
struct FvState {
  std::vector<FvFileData> Files;
};
struct Fv2Instance {
  EFI_FIRMWARE_VOLUME2_PROTOCOL Proto;
  FvState *Fv;
};
static_assert(std::is_standard_layout_v<PciIoInstance> && std::is_standard_layout_v<BlockIoInstance> &&
                  std::is_standard_layout_v<DiskInfoInstance> && std::is_standard_layout_v<UsbIoInstance> &&
                  std::is_standard_layout_v<FsInstance> && std::is_standard_layout_v<FileInstance> &&
                  std::is_standard_layout_v<LoadFileInstance> && std::is_standard_layout_v<Fv2Instance>,
              "each interface is the first member of its instance");

struct FsVolumeState {
  FsNode Root;
  std::u16string Label;
  uint64_t VolumeBytes = 0;
  uint32_t BlockSize = 512;
  std::vector<std::unique_ptr<FileInstance>> *Files;
};

struct Hardware::BootState {
  std::vector<TreeNode> Tree;
  std::vector<std::vector<int>> Kids;
  std::vector<EFI_HANDLE> Handles;
  std::vector<std::unique_ptr<std::vector<uint8_t>>> Paths;
  bool Dispatched = false;
  bool TableInstalled = false;
  bool InventoryInstalled = false;
  bool FilterInstalled = false;
  DXE_SERVICES Dxe = {};
  std::map<std::string, std::unique_ptr<DiskImage>> Images;  // by disk id
  std::map<std::string, DiskLayout> Layouts;
  std::vector<std::unique_ptr<PciIoInstance>> PciIos;
  std::vector<std::unique_ptr<BlockIoInstance>> BlockIos;
  std::vector<std::unique_ptr<DiskInfoInstance>> DiskInfos;
  std::vector<std::unique_ptr<StorageSecurityInstance>> Securities;
  std::vector<std::unique_ptr<UsbDesc>> UsbDescs;
  std::vector<std::unique_ptr<UsbIoInstance>> UsbIos;
  std::vector<std::unique_ptr<FsVolumeState>> Volumes;
  std::vector<std::unique_ptr<FsInstance>> FileSystems;
  std::vector<std::unique_ptr<FileInstance>> Files;
  std::vector<std::unique_ptr<NetworkDesc>> Nics;
  std::vector<std::unique_ptr<LoadFileInstance>> LoadFiles;
  std::vector<std::unique_ptr<FvState>> Fvs;
  std::vector<std::unique_ptr<Fv2Instance>> Fv2s;
  std::map<std::string, uint64_t> Reads;
  std::map<std::string, uint64_t> LoadFileCalls;
};

// ============================================================================================
// PCI I/O
// ============================================================================================

namespace {

UINTN WidthBytes(EFI_PCI_IO_PROTOCOL_WIDTH W) { return W <= EfiPciIoWidthUint64 ? (UINTN(1) << W) : 0; }

EFI_STATUS EFIAPI PciConfigRead(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT32 Offset, UINTN Count,
                                VOID *Buffer) {
  UINTN W = WidthBytes(Width);
  if (This == nullptr || Buffer == nullptr || W == 0) return EFI_INVALID_PARAMETER;
  if (Offset % W != 0) return EFI_INVALID_PARAMETER;
  if (Count > 256 || Offset + W * Count > 256) return EFI_UNSUPPORTED;
  auto *P = reinterpret_cast<PciIoInstance *>(This);
  std::memcpy(Buffer, P->Config + Offset, W * Count);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PciConfigWrite(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT32 Offset, UINTN Count,
                                 VOID *Buffer) {
  UINTN W = WidthBytes(Width);
  if (This == nullptr || Buffer == nullptr || W == 0) return EFI_INVALID_PARAMETER;
  if (Offset % W != 0) return EFI_INVALID_PARAMETER;
  if (Count > 256 || Offset + W * Count > 256) return EFI_UNSUPPORTED;
  auto *P = reinterpret_cast<PciIoInstance *>(This);
  // Identity registers (IDs, class code, header type) are read-only.
  const uint8_t *Src = static_cast<const uint8_t *>(Buffer);
  for (UINTN i = 0; i < W * Count; ++i) {
    UINT32 At = Offset + static_cast<UINT32>(i);
    if (At < 4 || (At >= 8 && At < 0x10)) continue;
    P->Config[At] = Src[i];
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PciIoMemUnsupported(EFI_PCI_IO_PROTOCOL *, EFI_PCI_IO_PROTOCOL_WIDTH, UINT8, UINT64, UINTN, VOID *) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI PciGetLocation(EFI_PCI_IO_PROTOCOL *This, UINTN *Segment, UINTN *Bus, UINTN *Device, UINTN *Function) {
  if (This == nullptr || Segment == nullptr || Bus == nullptr || Device == nullptr || Function == nullptr)
    return EFI_INVALID_PARAMETER;
  auto *P = reinterpret_cast<PciIoInstance *>(This);
  *Segment = 0;
  *Bus = P->Bus;
  *Device = P->Device;
  *Function = P->Function;
  return EFI_SUCCESS;
}

// ============================================================================================
// Block I/O
// ============================================================================================

EFI_STATUS EFIAPI BlockReset(EFI_BLOCK_IO_PROTOCOL *This, BOOLEAN) {
  return This == nullptr ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
}

EFI_STATUS CheckTransfer(BlockIoInstance *B, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize, VOID *Buffer) {
  if (!B->Media.MediaPresent) return EFI_NO_MEDIA;
  if (MediaId != B->Media.MediaId) return EFI_MEDIA_CHANGED;
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  if (BufferSize == 0) return EFI_SUCCESS;
  if (BufferSize % B->Media.BlockSize != 0) return EFI_BAD_BUFFER_SIZE;
  UINT64 Count = BufferSize / B->Media.BlockSize;
  if (Lba > B->Media.LastBlock || Count > B->Media.LastBlock - Lba + 1) return EFI_INVALID_PARAMETER;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BlockRead(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize, VOID *Buffer) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  auto *B = reinterpret_cast<BlockIoInstance *>(This);
  ++*B->Reads;
  EFI_STATUS S = CheckTransfer(B, MediaId, Lba, BufferSize, Buffer);
  if (EFI_ERROR(S) || BufferSize == 0) return S;
  uint8_t *Out = static_cast<uint8_t *>(Buffer);
  for (UINT64 i = 0; i < BufferSize / B->Media.BlockSize; ++i)
    B->Image->ReadBlock(B->FirstLba + Lba + i, Out + i * B->Media.BlockSize);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BlockWrite(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize, VOID *Buffer) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  auto *B = reinterpret_cast<BlockIoInstance *>(This);
  if (B->Media.MediaPresent && B->Media.ReadOnly) return EFI_WRITE_PROTECTED;
  EFI_STATUS S = CheckTransfer(B, MediaId, Lba, BufferSize, Buffer);
  if (EFI_ERROR(S) || BufferSize == 0) return S;
  const uint8_t *In = static_cast<const uint8_t *>(Buffer);
  for (UINT64 i = 0; i < BufferSize / B->Media.BlockSize; ++i) {
    uint64_t Abs = B->FirstLba + Lba + i;
    B->Image->Write(Abs * B->Media.BlockSize, In + i * B->Media.BlockSize, B->Media.BlockSize);
    (*B->Written)[Abs].assign(In + i * B->Media.BlockSize, In + (i + 1) * B->Media.BlockSize);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BlockFlush(EFI_BLOCK_IO_PROTOCOL *This) { return This == nullptr ? EFI_INVALID_PARAMETER : EFI_SUCCESS; }

// ============================================================================================
// Disk info and storage security
// ============================================================================================

EFI_STATUS EFIAPI DiskInquiry(EFI_DISK_INFO_PROTOCOL *This, VOID *Data, UINT32 *Size) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  auto *D = reinterpret_cast<DiskInfoInstance *>(This);
  if (D->InquirySize == 0) return EFI_NOT_FOUND;
  return CopyOut(D->Inquiry, D->InquirySize, Data, Size);
}
EFI_STATUS EFIAPI DiskIdentify(EFI_DISK_INFO_PROTOCOL *This, VOID *Data, UINT32 *Size) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  auto *D = reinterpret_cast<DiskInfoInstance *>(This);
  if (D->IdentifySize == 0) return EFI_NOT_FOUND;
  return CopyOut(D->Identify, D->IdentifySize, Data, Size);
}
EFI_STATUS EFIAPI DiskSenseData(EFI_DISK_INFO_PROTOCOL *, VOID *, UINT32 *, UINT8 *) { return EFI_NOT_FOUND; }
EFI_STATUS EFIAPI DiskWhichIde(EFI_DISK_INFO_PROTOCOL *This, UINT32 *Channel, UINT32 *Device) {
  if (This == nullptr || Channel == nullptr || Device == nullptr) return EFI_INVALID_PARAMETER;
  auto *D = reinterpret_cast<DiskInfoInstance *>(This);
  if (!D->HasIde) return EFI_UNSUPPORTED;
  *Channel = D->IdeChannel;
  *Device = 0;
  return EFI_SUCCESS;
}

// ATA strings are space-padded with the two bytes of each word swapped.
void PutAtaString(uint8_t *At, size_t Bytes, const std::string &S) {
  for (size_t i = 0; i < Bytes; ++i) {
    size_t Src = i ^ 1;
    At[i] = Src < S.size() ? static_cast<uint8_t>(S[Src]) : ' ';
  }
}
void PutPadded(uint8_t *At, size_t Bytes, const std::string &S) {
  for (size_t i = 0; i < Bytes; ++i) At[i] = i < S.size() ? static_cast<uint8_t>(S[i]) : ' ';
}

// ============================================================================================
// USB I/O
// ============================================================================================

const UsbDesc &UsbOf(EFI_USB_IO_PROTOCOL *This) { return *reinterpret_cast<UsbIoInstance *>(This)->Usb; }

EFI_STATUS EFIAPI UsbControl(EFI_USB_IO_PROTOCOL *This, EFI_USB_DEVICE_REQUEST *, EFI_USB_DATA_DIRECTION, UINT32,
                             VOID *, UINTN, UINT32 *Status) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  if (Status != nullptr) *Status = 0;
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI UsbBulk(EFI_USB_IO_PROTOCOL *, UINT8, VOID *, UINTN *, UINTN, UINT32 *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI UsbAsyncInt(EFI_USB_IO_PROTOCOL *, UINT8, BOOLEAN, UINTN, UINTN, EFI_ASYNC_USB_TRANSFER_CALLBACK,
                              VOID *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI UsbSyncInt(EFI_USB_IO_PROTOCOL *, UINT8, VOID *, UINTN *, UINTN, UINT32 *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI UsbIso(EFI_USB_IO_PROTOCOL *, UINT8, VOID *, UINTN, UINT32 *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI UsbAsyncIso(EFI_USB_IO_PROTOCOL *, UINT8, VOID *, UINTN, EFI_ASYNC_USB_TRANSFER_CALLBACK, VOID *) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI UsbDeviceDescriptor(EFI_USB_IO_PROTOCOL *This, EFI_USB_DEVICE_DESCRIPTOR *D) {
  if (This == nullptr || D == nullptr) return EFI_INVALID_PARAMETER;
  const UsbDesc &U = UsbOf(This);
  *D = {};
  D->Length = sizeof *D;
  D->DescriptorType = 1;
  D->BcdUSB = 0x0200;
  D->DeviceClass = U.DeviceClass;
  D->DeviceSubClass = U.DeviceSubClass;
  D->DeviceProtocol = U.DeviceProtocol;
  D->MaxPacketSize0 = 64;
  D->IdVendor = U.VendorId;
  D->IdProduct = U.ProductId;
  D->BcdDevice = 0x0100;
  D->StrManufacturer = U.Manufacturer.empty() ? 0 : 1;
  D->StrProduct = U.Product.empty() ? 0 : 2;
  D->StrSerialNumber = U.Serial.empty() ? 0 : 3;
  D->NumConfigurations = 1;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI UsbConfigDescriptor(EFI_USB_IO_PROTOCOL *This, EFI_USB_CONFIG_DESCRIPTOR *C) {
  if (This == nullptr || C == nullptr) return EFI_INVALID_PARAMETER;
  *C = {};
  C->Length = sizeof *C;
  C->DescriptorType = 2;
  C->TotalLength = 9 + 9 + 2 * 7;
  C->NumInterfaces = 1;
  C->ConfigurationValue = 1;
  C->Attributes = 0x80;
  C->MaxPower = 50;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI UsbInterfaceDescriptor(EFI_USB_IO_PROTOCOL *This, EFI_USB_INTERFACE_DESCRIPTOR *I) {
  if (This == nullptr || I == nullptr) return EFI_INVALID_PARAMETER;
  const UsbDesc &U = UsbOf(This);
  *I = {};
  I->Length = sizeof *I;
  I->DescriptorType = 4;
  I->InterfaceNumber = U.InterfaceNumber;
  I->NumEndpoints = 2;
  I->InterfaceClass = U.InterfaceClass;
  I->InterfaceSubClass = U.InterfaceSubClass;
  I->InterfaceProtocol = U.InterfaceProtocol;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI UsbEndpointDescriptor(EFI_USB_IO_PROTOCOL *This, UINT8 Index, EFI_USB_ENDPOINT_DESCRIPTOR *E) {
  if (This == nullptr || E == nullptr) return EFI_INVALID_PARAMETER;
  if (Index > 1) return EFI_NOT_FOUND;
  *E = {};
  E->Length = 7;
  E->DescriptorType = 5;
  E->EndpointAddress = Index == 0 ? 0x81 : 0x02;
  E->Attributes = 0x02;  // bulk
  E->MaxPacketSize = 512;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI UsbStringDescriptor(EFI_USB_IO_PROTOCOL *This, UINT16 LangId, UINT8 StringId, CHAR16 **String) {
  if (This == nullptr || String == nullptr) return EFI_INVALID_PARAMETER;
  const UsbDesc &U = UsbOf(This);
  if (LangId != 0x0409) return EFI_NOT_FOUND;
  const std::u16string *S = StringId == 1 ? &U.Manufacturer : StringId == 2 ? &U.Product : StringId == 3 ? &U.Serial : nullptr;
  if (S == nullptr || S->empty()) return EFI_NOT_FOUND;
  auto *Out = static_cast<CHAR16 *>(AllocateFromPool((S->size() + 1) * sizeof(CHAR16)));
  if (Out == nullptr) return EFI_OUT_OF_RESOURCES;
  std::memcpy(Out, S->data(), S->size() * sizeof(CHAR16));
  Out[S->size()] = 0;
  *String = Out;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI UsbSupportedLanguages(EFI_USB_IO_PROTOCOL *This, UINT16 **Table, UINT16 *Size) {
  if (This == nullptr || Table == nullptr || Size == nullptr) return EFI_INVALID_PARAMETER;
  auto *U = reinterpret_cast<UsbIoInstance *>(This);
  *Table = U->Languages;
  *Size = sizeof U->Languages;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI UsbPortReset(EFI_USB_IO_PROTOCOL *This) { return This == nullptr ? EFI_INVALID_PARAMETER : EFI_SUCCESS; }

// True when a USB class node (3/0x0F) names the device.
bool UsbClassNodeMatches(const UsbDesc &U, const USB_CLASS_DEVICE_PATH &N) {
  if (N.VendorId != 0xFFFF && N.VendorId != U.VendorId) return false;
  if (N.ProductId != 0xFFFF && N.ProductId != U.ProductId) return false;
  const bool PerInterface = U.DeviceClass == 0;
  uint8_t C = PerInterface ? U.InterfaceClass : U.DeviceClass;
  uint8_t S = PerInterface ? U.InterfaceSubClass : U.DeviceSubClass;
  uint8_t P = PerInterface ? U.InterfaceProtocol : U.DeviceProtocol;
  return (N.DeviceClass == 0xFF || N.DeviceClass == C) && (N.DeviceSubClass == 0xFF || N.DeviceSubClass == S) &&
         (N.DeviceProtocol == 0xFF || N.DeviceProtocol == P);
}

// True when a USB WWID node (3/0x10) names the device: IDs, interface and the serial's tail.
bool UsbWwidNodeMatches(const UsbDesc &U, const EFI_DEVICE_PATH_PROTOCOL *Node, UINT16 Length) {
  if (Length < sizeof(USB_WWID_DEVICE_PATH)) return false;
  const auto *W = reinterpret_cast<const USB_WWID_DEVICE_PATH *>(Node);
  if (W->VendorId != U.VendorId || W->ProductId != U.ProductId || W->InterfaceNumber != U.InterfaceNumber) return false;
  if (U.Serial.empty()) return false;
  size_t Chars = (Length - sizeof(USB_WWID_DEVICE_PATH)) / 2;
  const uint8_t *Text = reinterpret_cast<const uint8_t *>(Node) + sizeof(USB_WWID_DEVICE_PATH);
  std::u16string Serial;
  for (size_t i = 0; i < Chars; ++i) Serial.push_back(static_cast<char16_t>(Text[2 * i] | (Text[2 * i + 1] << 8)));
  if (!Serial.empty() && Serial.back() == 0) Serial.pop_back();
  return Serial.size() <= U.Serial.size() && U.Serial.compare(U.Serial.size() - Serial.size(), Serial.size(), Serial) == 0;
}

// ============================================================================================
// Simple file system
// ============================================================================================

FsNode *ChildNamed(FsNode *Dir, const std::u16string &Name) {
  for (auto &C : Dir->Children)
    if (SameName(C->Name, Name)) return C.get();
  return nullptr;
}

EFI_STATUS EFIAPI FileOpen(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle, const CHAR16 *FileName, UINT64 OpenMode,
                           UINT64 Attributes);
EFI_STATUS EFIAPI FileClose(EFI_FILE_PROTOCOL *This);
EFI_STATUS EFIAPI FileDelete(EFI_FILE_PROTOCOL *This);
EFI_STATUS EFIAPI FileRead(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer);
EFI_STATUS EFIAPI FileWrite(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer);
EFI_STATUS EFIAPI FileGetPosition(EFI_FILE_PROTOCOL *This, UINT64 *Position);
EFI_STATUS EFIAPI FileSetPosition(EFI_FILE_PROTOCOL *This, UINT64 Position);
EFI_STATUS EFIAPI FileGetInfo(EFI_FILE_PROTOCOL *This, const EFI_GUID *Type, UINTN *BufferSize, VOID *Buffer);
EFI_STATUS EFIAPI FileSetInfo(EFI_FILE_PROTOCOL *This, const EFI_GUID *Type, UINTN BufferSize, VOID *Buffer);
EFI_STATUS EFIAPI FileFlush(EFI_FILE_PROTOCOL *This);

EFI_FILE_PROTOCOL *NewFile(FsVolumeState *V, FsNode *Node) {
  auto F = std::make_unique<FileInstance>();
  std::memset(static_cast<void *>(F.get()), 0, sizeof *F);
  F->Proto.Revision = 0x00010000;
  F->Proto.Open = FileOpen;
  F->Proto.Close = FileClose;
  F->Proto.Delete = FileDelete;
  F->Proto.Read = FileRead;
  F->Proto.Write = FileWrite;
  F->Proto.GetPosition = FileGetPosition;
  F->Proto.SetPosition = FileSetPosition;
  F->Proto.GetInfo = FileGetInfo;
  F->Proto.SetInfo = FileSetInfo;
  F->Proto.Flush = FileFlush;
  F->Volume = V;
  F->Node = Node;
  V->Files->push_back(std::move(F));
  return &V->Files->back()->Proto;
}

// The open file behind an interface; null (and a fault) for a handle already closed.
FileInstance *LiveFile(EFI_FILE_PROTOCOL *This, const char *Op) {
  if (This == nullptr) return nullptr;
  auto *F = reinterpret_cast<FileInstance *>(This);
  if (F->Closed) {
    if (Machine *M = CurrentMachine()) M->RecordFault(std::string("EFI_FILE_PROTOCOL.") + Op + " on a closed file");
    return nullptr;
  }
  return F;
}

EFI_STATUS EFIAPI FsOpenVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, EFI_FILE_PROTOCOL **Root) {
  if (This == nullptr || Root == nullptr) return EFI_INVALID_PARAMETER;
  auto *Fs = reinterpret_cast<FsInstance *>(This);
  *Root = NewFile(Fs->Volume, &Fs->Volume->Root);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileOpen(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle, const CHAR16 *FileName, UINT64 OpenMode,
                           UINT64) {
  FileInstance *F = LiveFile(This, "Open");
  if (F == nullptr || NewHandle == nullptr || FileName == nullptr) return EFI_INVALID_PARAMETER;
  if (OpenMode != EFI_FILE_MODE_READ && OpenMode != (EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE) &&
      OpenMode != (EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE))
    return EFI_INVALID_PARAMETER;
  size_t Length = 0;
  while (Length < kMaxFileNameChars && FileName[Length] != 0) ++Length;
  if (Length == kMaxFileNameChars) return EFI_INVALID_PARAMETER;
  FsNode *Cur = F->Node;
  size_t i = 0;
  if (Length > 0 && FileName[0] == u'\\') {
    Cur = &F->Volume->Root;
    i = 1;
  } else if (!Cur->Directory && Length > 0) {
    return EFI_NOT_FOUND;  // names are relative to a directory
  }
  while (i < Length) {
    size_t j = i;
    while (j < Length && FileName[j] != u'\\') ++j;
    std::u16string Part(FileName + i, FileName + j);
    i = j + 1;
    if (Part.empty() || Part == u".") continue;
    if (!Cur->Directory) return EFI_NOT_FOUND;
    if (Part == u"..") {
      if (Cur->Parent == nullptr) return EFI_NOT_FOUND;
      Cur = Cur->Parent;
      continue;
    }
    FsNode *Next = ChildNamed(Cur, Part);
    if (Next == nullptr) return (OpenMode & EFI_FILE_MODE_CREATE) ? EFI_WRITE_PROTECTED : EFI_NOT_FOUND;
    Cur = Next;
  }
  if (OpenMode & EFI_FILE_MODE_WRITE) return EFI_WRITE_PROTECTED;  // the volumes are read-only
  *NewHandle = NewFile(F->Volume, Cur);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileClose(EFI_FILE_PROTOCOL *This) {
  FileInstance *F = LiveFile(This, "Close");
  if (F == nullptr) return EFI_INVALID_PARAMETER;
  F->Closed = TRUE;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileDelete(EFI_FILE_PROTOCOL *This) {
  FileInstance *F = LiveFile(This, "Delete");
  if (F == nullptr) return EFI_INVALID_PARAMETER;
  F->Closed = TRUE;  // Delete closes the handle even when the file stays
  return EFI_WARN_DELETE_FAILURE;
}

UINTN FileInfoSize(const FsNode *N) { return offsetof(EFI_FILE_INFO, FileName) + (N->Name.size() + 1) * sizeof(CHAR16); }

void FillFileInfo(const FsNode *N, uint32_t BlockSize, EFI_FILE_INFO *Info) {
  std::memset(Info, 0, offsetof(EFI_FILE_INFO, FileName));
  Info->Size = FileInfoSize(N);
  Info->FileSize = N->Directory ? 0 : N->Data.size();
  Info->PhysicalSize = (Info->FileSize + BlockSize - 1) / BlockSize * BlockSize;
  EFI_TIME T = {2024, 1, 1, 0, 0, 0, 0, 0, 2047, 0, 0};
  Info->CreateTime = Info->LastAccessTime = Info->ModificationTime = T;
  Info->Attribute = EFI_FILE_READ_ONLY | (N->Directory ? EFI_FILE_DIRECTORY : EFI_FILE_ARCHIVE);
  CHAR16 *Name = reinterpret_cast<CHAR16 *>(reinterpret_cast<uint8_t *>(Info) + offsetof(EFI_FILE_INFO, FileName));
  std::memcpy(Name, N->Name.data(), N->Name.size() * sizeof(CHAR16));
  Name[N->Name.size()] = 0;
}

EFI_STATUS EFIAPI FileRead(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer) {
  FileInstance *F = LiveFile(This, "Read");
  if (F == nullptr || BufferSize == nullptr) return EFI_INVALID_PARAMETER;
  if (F->Node->Directory) {
    // One EFI_FILE_INFO per read, in directory order; size 0 at the end.
    if (F->Position >= F->Node->Children.size()) {
      *BufferSize = 0;
      return EFI_SUCCESS;
    }
    const FsNode *C = F->Node->Children[F->Position].get();
    UINTN Need = FileInfoSize(C);
    if (*BufferSize < Need) {
      *BufferSize = Need;
      return EFI_BUFFER_TOO_SMALL;
    }
    if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
    FillFileInfo(C, F->Volume->BlockSize, static_cast<EFI_FILE_INFO *>(Buffer));
    *BufferSize = Need;
    ++F->Position;
    return EFI_SUCCESS;
  }
  const uint64_t Size = F->Node->Data.size();
  if (F->Position > Size) return EFI_DEVICE_ERROR;
  UINTN N = static_cast<UINTN>(std::min<uint64_t>(*BufferSize, Size - F->Position));
  if (N > 0 && Buffer == nullptr) return EFI_INVALID_PARAMETER;
  if (N > 0) std::memcpy(Buffer, F->Node->Data.data() + F->Position, N);
  F->Position += N;
  *BufferSize = N;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileWrite(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *) {
  FileInstance *F = LiveFile(This, "Write");
  if (F == nullptr || BufferSize == nullptr) return EFI_INVALID_PARAMETER;
  if (F->Node->Directory) return EFI_UNSUPPORTED;
  return EFI_ACCESS_DENIED;  // opened read-only: the volumes are read-only
}

EFI_STATUS EFIAPI FileGetPosition(EFI_FILE_PROTOCOL *This, UINT64 *Position) {
  FileInstance *F = LiveFile(This, "GetPosition");
  if (F == nullptr || Position == nullptr) return EFI_INVALID_PARAMETER;
  if (F->Node->Directory) return EFI_UNSUPPORTED;
  *Position = F->Position;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileSetPosition(EFI_FILE_PROTOCOL *This, UINT64 Position) {
  FileInstance *F = LiveFile(This, "SetPosition");
  if (F == nullptr) return EFI_INVALID_PARAMETER;
  if (F->Node->Directory) {
    if (Position != 0) return EFI_UNSUPPORTED;
    F->Position = 0;
    return EFI_SUCCESS;
  }
  F->Position = Position == UINT64_MAX ? F->Node->Data.size() : Position;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileGetInfo(EFI_FILE_PROTOCOL *This, const EFI_GUID *Type, UINTN *BufferSize, VOID *Buffer) {
  FileInstance *F = LiveFile(This, "GetInfo");
  if (F == nullptr || Type == nullptr || BufferSize == nullptr) return EFI_INVALID_PARAMETER;
  const FsVolumeState *V = F->Volume;
  if (*Type == gEfiFileInfoGuid) {
    UINTN Need = FileInfoSize(F->Node);
    if (*BufferSize < Need) {
      *BufferSize = Need;
      return EFI_BUFFER_TOO_SMALL;
    }
    if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
    FillFileInfo(F->Node, V->BlockSize, static_cast<EFI_FILE_INFO *>(Buffer));
    *BufferSize = Need;
    return EFI_SUCCESS;
  }
  if (*Type == kFileSystemInfoGuid) {
    // UINT64 Size, BOOLEAN ReadOnly, UINT64 VolumeSize, UINT64 FreeSpace, UINT32 BlockSize, label.
    constexpr UINTN kLabelAt = 36;
    UINTN Need = kLabelAt + (V->Label.size() + 1) * sizeof(CHAR16);
    if (*BufferSize < Need) {
      *BufferSize = Need;
      return EFI_BUFFER_TOO_SMALL;
    }
    if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
    uint8_t *B = static_cast<uint8_t *>(Buffer);
    std::memset(B, 0, Need);
    uint64_t Size64 = Need, VolumeSize = V->VolumeBytes, Free = 0;
    uint32_t Block = V->BlockSize;
    std::memcpy(B, &Size64, 8);
    B[8] = 1;
    std::memcpy(B + 16, &VolumeSize, 8);
    std::memcpy(B + 24, &Free, 8);
    std::memcpy(B + 32, &Block, 4);
    std::memcpy(B + kLabelAt, V->Label.data(), V->Label.size() * sizeof(CHAR16));
    *BufferSize = Need;
    return EFI_SUCCESS;
  }
  if (*Type == kFileSystemVolumeLabelGuid) {
    UINTN Need = (V->Label.size() + 1) * sizeof(CHAR16);
    if (*BufferSize < Need) {
      *BufferSize = Need;
      return EFI_BUFFER_TOO_SMALL;
    }
    if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
    std::memset(Buffer, 0, Need);
    std::memcpy(Buffer, V->Label.data(), V->Label.size() * sizeof(CHAR16));
    *BufferSize = Need;
    return EFI_SUCCESS;
  }
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI FileSetInfo(EFI_FILE_PROTOCOL *This, const EFI_GUID *, UINTN, VOID *) {
  return LiveFile(This, "SetInfo") == nullptr ? EFI_INVALID_PARAMETER : EFI_WRITE_PROTECTED;
}

EFI_STATUS EFIAPI FileFlush(EFI_FILE_PROTOCOL *This) {
  return LiveFile(This, "Flush") == nullptr ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
}

void BuildFsTree(const FileSystemDesc &Desc, FsVolumeState *V) {
  V->Root.Directory = true;
  V->Label = Desc.Label;
  for (const FileEntry &E : Desc.Entries) {
    std::vector<std::string> Parts = SplitFilePath(E.Path);
    FsNode *Cur = &V->Root;
    for (size_t i = 0; i < Parts.size(); ++i) {
      const bool Last = i + 1 == Parts.size();
      std::u16string Name = Widen(Parts[i]);
      FsNode *Next = ChildNamed(Cur, Name);
      if (Next == nullptr) {
        auto N = std::make_unique<FsNode>();
        N->Name = Name;
        N->Directory = !Last || E.Directory;
        N->Parent = Cur;
        Next = N.get();
        Cur->Children.push_back(std::move(N));
      }
      if (Last && !E.Directory) {
        Next->Directory = false;
        Next->Data = E.Data;
      }
      Cur = Next;
    }
  }
}

// ============================================================================================
// Load file
// ============================================================================================

EFI_STATUS EFIAPI NicLoadFile(EFI_LOAD_FILE_PROTOCOL *This, EFI_DEVICE_PATH_PROTOCOL *FilePath, BOOLEAN BootPolicy,
                              UINTN *BufferSize, VOID *Buffer) {
  if (This == nullptr || FilePath == nullptr || BufferSize == nullptr) return EFI_INVALID_PARAMETER;
  auto *L = reinterpret_cast<LoadFileInstance *>(This);
  ++*L->Calls;
  if (!BootPolicy) return EFI_UNSUPPORTED;  // a network boot device only answers boot requests
  if (EFI_ERROR(L->Nic->LoadStatus)) return L->Nic->LoadStatus;
  const std::vector<uint8_t> &Image = L->Nic->BootImage;
  if (Image.empty()) return EFI_NOT_FOUND;
  if (Buffer == nullptr || *BufferSize < Image.size()) {
    *BufferSize = Image.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(Buffer, Image.data(), Image.size());
  *BufferSize = Image.size();
  return EFI_SUCCESS;
}

// ============================================================================================
// Firmware volume 2
// ============================================================================================

const FvFileData *FindFvFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, const EFI_GUID *Name) {
  const auto *F = reinterpret_cast<const Fv2Instance *>(This);
  for (const FvFileData &D : F->Fv->Files)
    if (D.Name == *Name) return &D;
  return nullptr;
}

// Hands out Data: into the caller's buffer (truncated with a warning when short) or a new pool one.
EFI_STATUS HandOut(const std::vector<uint8_t> &Data, VOID **Buffer, UINTN *BufferSize) {
  if (*Buffer == nullptr) {
    VOID *P = AllocateFromPool(Data.size());
    if (P == nullptr) return EFI_OUT_OF_RESOURCES;
    if (!Data.empty()) std::memcpy(P, Data.data(), Data.size());
    *Buffer = P;
    *BufferSize = Data.size();
    return EFI_SUCCESS;
  }
  if (*BufferSize < Data.size()) {
    std::memcpy(*Buffer, Data.data(), *BufferSize);
    return EFI_WARN_BUFFER_TOO_SMALL;
  }
  if (!Data.empty()) std::memcpy(*Buffer, Data.data(), Data.size());
  *BufferSize = Data.size();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FvGetAttributes(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, EFI_FV_ATTRIBUTES *A) {
  if (This == nullptr || A == nullptr) return EFI_INVALID_PARAMETER;
  *A = 0x0000000000000004ull | 0x0000000000000800ull;  // read enabled, memory mapped
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI FvSetAttributes(const EFI_FIRMWARE_VOLUME2_PROTOCOL *, EFI_FV_ATTRIBUTES *) { return EFI_UNSUPPORTED; }

EFI_STATUS EFIAPI FvReadFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, const EFI_GUID *Name, VOID **Buffer,
                             UINTN *BufferSize, EFI_FV_FILETYPE *FoundType, EFI_FV_FILE_ATTRIBUTES *Attributes,
                             UINT32 *AuthenticationStatus) {
  if (This == nullptr || Name == nullptr || BufferSize == nullptr || FoundType == nullptr || Attributes == nullptr ||
      AuthenticationStatus == nullptr)
    return EFI_INVALID_PARAMETER;
  const FvFileData *F = FindFvFile(This, Name);
  if (F == nullptr) return EFI_NOT_FOUND;
  *FoundType = F->Type;
  *Attributes = 0;
  *AuthenticationStatus = 0;
  if (Buffer == nullptr) {  // size and attributes only
    *BufferSize = F->Stream.size();
    return EFI_SUCCESS;
  }
  return HandOut(F->Stream, Buffer, BufferSize);
}

EFI_STATUS EFIAPI FvReadSection(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, const EFI_GUID *Name, EFI_SECTION_TYPE Type,
                                UINTN Instance, VOID **Buffer, UINTN *BufferSize, UINT32 *AuthenticationStatus) {
  if (This == nullptr || Name == nullptr || Buffer == nullptr || BufferSize == nullptr || AuthenticationStatus == nullptr)
    return EFI_INVALID_PARAMETER;
  const FvFileData *F = FindFvFile(This, Name);
  if (F == nullptr) return EFI_NOT_FOUND;
  *AuthenticationStatus = 0;
  if (Type == 0) return HandOut(F->Stream, Buffer, BufferSize);  // EFI_SECTION_ALL: the whole file
  UINTN Seen = 0;
  for (const FvSectionData &S : F->Sections)
    if (S.Type == Type && Seen++ == Instance) return HandOut(S.Data, Buffer, BufferSize);
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI FvGetNextFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, VOID *Key, EFI_FV_FILETYPE *FileType,
                                EFI_GUID *NameGuid, EFI_FV_FILE_ATTRIBUTES *Attributes, UINTN *Size) {
  if (This == nullptr || Key == nullptr || FileType == nullptr || NameGuid == nullptr || Attributes == nullptr ||
      Size == nullptr)
    return EFI_INVALID_PARAMETER;
  const auto *Fv = reinterpret_cast<const Fv2Instance *>(This)->Fv;
  UINT64 Next;
  std::memcpy(&Next, Key, sizeof Next);  // 0 at the start, else one past the last file handed out
  for (UINT64 i = Next; i < Fv->Files.size(); ++i) {
    const FvFileData &F = Fv->Files[i];
    if (*FileType != 0 && *FileType != F.Type) continue;
    *FileType = F.Type;
    *NameGuid = F.Name;
    *Attributes = 0;
    *Size = F.Stream.size();
    UINT64 K = i + 1;
    std::memcpy(Key, &K, sizeof K);
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

void BuildFvFiles(const FirmwareVolumeDesc &D, FvState *Fv) {
  for (const FvFile &F : D.Files) {
    FvFileData Out{F.Name, F.Type, {}, {}};
    for (const FvSection &S : F.Sections) {
      Out.Sections.push_back({S.Type, S.Data});
      while (Out.Stream.size() % 4 != 0) Out.Stream.push_back(0);  // sections are 4-byte aligned
      uint32_t Size = static_cast<uint32_t>(S.Data.size() + 4);
      Out.Stream.push_back(static_cast<uint8_t>(Size));
      Out.Stream.push_back(static_cast<uint8_t>(Size >> 8));
      Out.Stream.push_back(static_cast<uint8_t>(Size >> 16));
      Out.Stream.push_back(S.Type);
      Out.Stream.insert(Out.Stream.end(), S.Data.begin(), S.Data.end());
    }
    Fv->Files.push_back(std::move(Out));
  }
}

// ============================================================================================
// DXE services
// ============================================================================================

EFI_STATUS EFIAPI DxeDispatch() {
  Machine *M = CurrentMachine();
  if (M == nullptr || !M->Booted()) return EFI_NOT_READY;
  return M->Devices().Dispatch();
}

EFI_STATUS EFIAPI StartableImageEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *) { return EFI_SUCCESS; }

void RegisterDeviceProtocolNames() {
  static bool Done = false;
  if (Done) return;
  Done = true;
  Machine::RegisterProtocolName(gEfiPciIoProtocolGuid, "EFI_PCI_IO_PROTOCOL");
  Machine::RegisterProtocolName(gEfiBlockIoProtocolGuid, "EFI_BLOCK_IO_PROTOCOL");
  Machine::RegisterProtocolName(gEfiDiskInfoProtocolGuid, "EFI_DISK_INFO_PROTOCOL");
  Machine::RegisterProtocolName(gEfiUsbIoProtocolGuid, "EFI_USB_IO_PROTOCOL");
  Machine::RegisterProtocolName(gEfiSimpleFileSystemProtocolGuid, "EFI_SIMPLE_FILE_SYSTEM_PROTOCOL");
  Machine::RegisterProtocolName(gEfiLoadFileProtocolGuid, "EFI_LOAD_FILE_PROTOCOL");
  Machine::RegisterProtocolName(gEfiFirmwareVolume2ProtocolGuid, "EFI_FIRMWARE_VOLUME2_PROTOCOL");
  Machine::RegisterProtocolName(kStorageSecurityCommandProtocolGuid, "EFI_STORAGE_SECURITY_COMMAND_PROTOCOL");
  Machine::RegisterProtocolName(gPlatformServicesProtocolGuid, "PLATFORM_SERVICES_PROTOCOL");
}

}  // namespace

// ============================================================================================
// Hardware
// ============================================================================================

Hardware &Machine::Devices() {
  if (!Devices_) Devices_ = std::make_shared<Hardware>(*this);
  return *Devices_;
}

void InstallHardware(Machine &M) {
  M.Devices().BeginBoot();
  M.Devices().Install();
}

Hardware::Hardware(Machine &M) : M_(M) { RegisterDeviceProtocolNames(); }
Hardware::~Hardware() = default;

void Hardware::SetDescription(HardwareDescription D) { Desc_ = std::move(D); }
DiskDesc &Hardware::AddDisk(DiskDesc D) {
  Desc_.Disks.push_back(std::move(D));
  return Desc_.Disks.back();
}
PciFunctionDesc &Hardware::AddPci(PciFunctionDesc P) {
  Desc_.Pci.push_back(std::move(P));
  return Desc_.Pci.back();
}
NetworkDesc &Hardware::AddNetwork(NetworkDesc N) {
  Desc_.Networks.push_back(std::move(N));
  return Desc_.Networks.back();
}
FirmwareVolumeDesc &Hardware::AddFirmwareVolume(FirmwareVolumeDesc F) {
  Desc_.FirmwareVolumes.push_back(std::move(F));
  return Desc_.FirmwareVolumes.back();
}

namespace {

struct Installer {
  Machine &M;
  Hardware::BootState &B;
  HardwareDescription &D;
  std::map<std::string, std::map<uint64_t, std::vector<uint8_t>>> &Written;

  EFI_BOOT_SERVICES *Bs() { return M.BootServices(); }

  void Put(EFI_HANDLE *H, const EFI_GUID &G, void *Interface) {
    EFI_STATUS S = Bs()->InstallProtocolInterface(H, &G, EFI_NATIVE_INTERFACE, Interface);
    if (EFI_ERROR(S))
      throw std::runtime_error("devices: installing " + GuidToString(G) + " failed: " + StatusToString(S));
  }

  DiskImage *ImageOf(const DiskDesc &Disk) {
    auto It = B.Images.find(Disk.Id);
    if (It != B.Images.end()) return It->second.get();
    DiskLayout L;
    std::string Why;
    if (!LayoutDisk(Disk, &L, &Why)) throw std::invalid_argument("devices: disk \"" + Disk.Id + "\": " + Why);
    auto Image = std::make_unique<DiskImage>();
    BuildDiskImage(Disk, L, Image.get());
    for (const auto &[Lba, Block] : Written[Disk.Id])
      if (Block.size() == Image->BlockSize) Image->Blocks[Lba] = Block;
    B.Layouts[Disk.Id] = L;
    DiskImage *Raw = Image.get();
    B.Images[Disk.Id] = std::move(Image);
    return Raw;
  }

  void PutBlockIo(EFI_HANDLE *H, const TreeNode &N, const DiskDesc &Disk, DiskImage *Image, uint64_t First,
                  uint64_t Blocks, bool Partition) {
    auto Bio = std::make_unique<BlockIoInstance>();
    std::memset(static_cast<void *>(Bio.get()), 0, sizeof *Bio);
    Bio->Proto.Revision = 0x00020001;
    Bio->Proto.Media = &Bio->Media;
    Bio->Proto.Reset = BlockReset;
    Bio->Proto.ReadBlocks = BlockRead;
    Bio->Proto.WriteBlocks = BlockWrite;
    Bio->Proto.FlushBlocks = BlockFlush;
    Bio->Media.MediaId = 1;
    Bio->Media.RemovableMedia = Disk.Removable || Disk.Cdrom;
    Bio->Media.MediaPresent = Disk.MediaPresent;
    Bio->Media.LogicalPartition = Partition;
    Bio->Media.ReadOnly = Disk.ReadOnly || Disk.Cdrom;
    Bio->Media.BlockSize = Image->BlockSize;
    Bio->Media.IoAlign = 1;
    Bio->Media.LastBlock = Blocks - 1;
    Bio->Media.LogicalBlocksPerPhysicalBlock = 1;
    Bio->Image = Image;
    Bio->FirstLba = First;
    Bio->Reads = &B.Reads[N.Id];
    Bio->Written = &Written[Disk.Id];
    Put(H, gEfiBlockIoProtocolGuid, &Bio->Proto);
    B.BlockIos.push_back(std::move(Bio));
  }

  void PutFileSystem(EFI_HANDLE *H, const FileSystemDesc &Fs, uint64_t Bytes, uint32_t BlockSize) {
    auto V = std::make_unique<FsVolumeState>();
    BuildFsTree(Fs, V.get());
    V->VolumeBytes = Bytes;
    V->BlockSize = BlockSize;
    V->Files = &B.Files;
    auto I = std::make_unique<FsInstance>();
    I->Proto.Revision = 0x00010000;
    I->Proto.OpenVolume = FsOpenVolume;
    I->Volume = V.get();
    Put(H, gEfiSimpleFileSystemProtocolGuid, &I->Proto);
    B.Volumes.push_back(std::move(V));
    B.FileSystems.push_back(std::move(I));
  }

  void PutDiskInfo(EFI_HANDLE *H, const DiskDesc &Disk) {
    auto I = std::make_unique<DiskInfoInstance>();
    std::memset(static_cast<void *>(I.get()), 0, sizeof *I);
    I->Proto.Inquiry = DiskInquiry;
    I->Proto.Identify = DiskIdentify;
    I->Proto.SenseData = DiskSenseData;
    I->Proto.WhichIde = DiskWhichIde;
    const int Peripheral = Disk.PeripheralType >= 0 ? Disk.PeripheralType : (Disk.Cdrom ? 5 : 0);
    auto Inquiry = [&]() {
      I->Inquiry[0] = static_cast<uint8_t>(Peripheral & 0x1F);
      I->Inquiry[1] = (Disk.Removable || Disk.Cdrom) ? 0x80 : 0x00;
      I->Inquiry[2] = 0x05;
      I->Inquiry[4] = 31;
      PutPadded(I->Inquiry + 8, 8, "ZQEMU");
      PutPadded(I->Inquiry + 16, 16, Disk.Model);
      PutPadded(I->Inquiry + 32, 4, "1.00");
      I->InquirySize = 36;
    };
    switch (Disk.Bus) {
      case DiskBus::Sata:
        I->Proto.Interface = gEfiDiskInfoAhciInterfaceGuid;
        I->HasIde = TRUE;
        I->IdeChannel = Disk.Port;
        if (Disk.Cdrom) Inquiry();  // ATAPI devices answer an inquiry, ATA disks do not
        PutAtaString(I->Identify + 20, 20, Disk.SerialNumber);
        PutAtaString(I->Identify + 54, 40, Disk.Model);
        I->IdentifySize = 512;
        break;
      case DiskBus::Nvme:
        I->Proto.Interface = gEfiDiskInfoNvmeInterfaceGuid;
        PutPadded(I->Identify + 4, 20, Disk.SerialNumber);
        PutPadded(I->Identify + 24, 40, Disk.Model);
        I->IdentifySize = 4096;
        break;
      case DiskBus::Usb:
        I->Proto.Interface = gEfiDiskInfoUsbInterfaceGuid;
        Inquiry();
        break;
    }
    Put(H, gEfiDiskInfoProtocolGuid, &I->Proto);
    B.DiskInfos.push_back(std::move(I));
  }

  void PutUsbIo(EFI_HANDLE *H, const DiskDesc &Disk) {
    auto U = std::make_unique<UsbDesc>(Disk.Usb);
    auto I = std::make_unique<UsbIoInstance>();
    I->Proto = {UsbControl,          UsbBulk,
                UsbAsyncInt,         UsbSyncInt,
                UsbIso,              UsbAsyncIso,
                UsbDeviceDescriptor, UsbConfigDescriptor,
                UsbInterfaceDescriptor, UsbEndpointDescriptor,
                UsbStringDescriptor, UsbSupportedLanguages,
                UsbPortReset};
    I->Usb = U.get();
    I->Languages[0] = 0x0409;
    Put(H, gEfiUsbIoProtocolGuid, &I->Proto);
    B.UsbDescs.push_back(std::move(U));
    B.UsbIos.push_back(std::move(I));
  }

  void PutPciIo(EFI_HANDLE *H, const PciFunctionDesc &P) {
    auto I = std::make_unique<PciIoInstance>();
    std::memset(static_cast<void *>(I.get()), 0, sizeof *I);
    I->Proto.Mem = {PciIoMemUnsupported, PciIoMemUnsupported};
    I->Proto.Io = {PciIoMemUnsupported, PciIoMemUnsupported};
    I->Proto.Pci = {PciConfigRead, PciConfigWrite};
    I->Proto.GetLocation = PciGetLocation;
    uint8_t *C = I->Config;
    C[0] = static_cast<uint8_t>(P.VendorId);
    C[1] = static_cast<uint8_t>(P.VendorId >> 8);
    C[2] = static_cast<uint8_t>(P.DeviceId);
    C[3] = static_cast<uint8_t>(P.DeviceId >> 8);
    C[4] = 0x07;  // I/O, memory, bus master
    C[8] = 0x01;  // revision
    C[9] = P.ProgIf;
    C[10] = P.SubClass;
    C[11] = P.BaseClass;
    C[0x2C] = C[0];
    C[0x2D] = C[1];
    C[0x2E] = C[2];
    C[0x2F] = C[3];
    I->Bus = P.Bus;
    I->Device = P.Device;
    I->Function = P.Function;
    Put(H, gEfiPciIoProtocolGuid, &I->Proto);
    B.PciIos.push_back(std::move(I));
  }

  void PutLoadFile(EFI_HANDLE *H, const NetworkDesc &Nic, const std::string &NicId) {
    auto Copy = std::make_unique<NetworkDesc>(Nic);
    auto I = std::make_unique<LoadFileInstance>();
    I->Proto.LoadFile = NicLoadFile;
    I->Nic = Copy.get();
    I->Calls = &B.LoadFileCalls[NicId];
    Put(H, gEfiLoadFileProtocolGuid, &I->Proto);
    B.Nics.push_back(std::move(Copy));
    B.LoadFiles.push_back(std::move(I));
  }

  void PutFv(EFI_HANDLE *H, const FirmwareVolumeDesc &F) {
    auto State = std::make_unique<FvState>();
    BuildFvFiles(F, State.get());
    auto I = std::make_unique<Fv2Instance>();
    std::memset(static_cast<void *>(I.get()), 0, sizeof *I);
    I->Proto.GetVolumeAttributes = FvGetAttributes;
    I->Proto.SetVolumeAttributes = FvSetAttributes;
    I->Proto.ReadFile = FvReadFile;
    I->Proto.ReadSection = FvReadSection;
    I->Proto.GetNextFile = FvGetNextFile;
    I->Proto.KeySize = 16;
    I->Fv = State.get();
    Put(H, gEfiFirmwareVolume2ProtocolGuid, &I->Proto);
    B.Fvs.push_back(std::move(State));
    B.Fv2s.push_back(std::move(I));
  }

  // Installs node I's handle and protocols.
  void Materialize(int I);
  void AttachConnect(int I);
  void Propagate();
  EFI_STATUS Connect(int I, const EFI_DEVICE_PATH_PROTOCOL *Remaining, std::vector<EFI_HANDLE> &Children);
  bool Matches(int Child, const EFI_DEVICE_PATH_PROTOCOL *Remaining);
  bool Eligible(int I) const { return !B.Tree[I].Deferred || B.Dispatched; }
};

void Installer::Materialize(int I) {
  const TreeNode N = B.Tree[I];
  EFI_HANDLE H = nullptr;
  const bool DriverVolume = N.Kind == NodeKind::Fv && D.FirmwareVolumes[N.Desc].DriverVolume;
  if (DriverVolume) {
    H = M.FirmwareVolumeHandle();
  } else {
    B.Paths.push_back(std::make_unique<std::vector<uint8_t>>(N.Path));
    Put(&H, gEfiDevicePathProtocolGuid, B.Paths.back()->data());
  }
  switch (N.Kind) {
    case NodeKind::RootBridge:
    case NodeKind::Mac:
      break;
    case NodeKind::Pci:
      PutPciIo(&H, N.PciFn);
      break;
    case NodeKind::Disk: {
      const DiskDesc &Disk = D.Disks[N.Desc];
      const bool Media = Disk.Bus != DiskBus::Usb || Disk.MassStorage;
      if (Disk.Bus == DiskBus::Usb) PutUsbIo(&H, Disk);
      if (Media) {
        DiskImage *Image = ImageOf(Disk);
        PutBlockIo(&H, N, Disk, Image, 0, Image->BlockCount, false);
        PutDiskInfo(&H, Disk);
        if (Disk.FileSystem) PutFileSystem(&H, *Disk.FileSystem, Image->BlockCount * Image->BlockSize, Image->BlockSize);
        if (Disk.SelfEncrypting) {
          B.Securities.push_back(std::make_unique<StorageSecurityInstance>());
          Put(&H, kStorageSecurityCommandProtocolGuid, B.Securities.back().get());
        }
      }
      break;
    }
    case NodeKind::Partition: {
      const DiskDesc &Disk = D.Disks[N.Desc];
      const PartitionDesc &P = Disk.Partitions[N.Part];
      DiskImage *Image = ImageOf(Disk);
      const auto &Where = B.Layouts[Disk.Id].Partitions[N.Part];
      PutBlockIo(&H, N, Disk, Image, Where.first, Where.second, true);
      if (P.FileSystem) PutFileSystem(&H, *P.FileSystem, Where.second * Image->BlockSize, Image->BlockSize);
      const bool Esp = Disk.Scheme == PartitionScheme::Gpt ? P.TypeGuid == gEfiPartTypeSystemPartGuid : P.MbrType == 0xEF;
      if (Esp) Put(&H, gEfiPartTypeSystemPartGuid, nullptr);  // the partition driver marks system partitions
      break;
    }
    case NodeKind::Ip:
      PutLoadFile(&H, D.Networks[N.Desc], D.Networks[N.Desc].Id);
      break;
    case NodeKind::Fv:
      PutFv(&H, D.FirmwareVolumes[N.Desc]);
      break;
  }
  B.Handles[I] = H;
  BootServicesEmulation *Core = M.BootState();
  if (N.Parent >= 0 && B.Handles[N.Parent] != nullptr) {
    if (HandleRecord *P = Core->FindHandle(B.Handles[N.Parent])) P->Children.push_back(H);
  }
  AttachConnect(I);
}

void Installer::AttachConnect(int I) {
  if (B.Kids[I].empty() || B.Handles[I] == nullptr) return;
  HandleRecord *R = M.BootState()->FindHandle(B.Handles[I]);
  if (R == nullptr || R->ConnectWithPath) return;
  Machine *Owner = &M;
  std::string Id = B.Tree[I].Id;  // by id: a later Install may renumber the tree
  R->ConnectWithPath = [Owner, Id](EFI_HANDLE, const EFI_DEVICE_PATH_PROTOCOL *Remaining,
                                   std::vector<EFI_HANDLE> &Children) -> EFI_STATUS {
    return Owner->Devices().ConnectNode(Id, Remaining, Children);
  };
}

void Installer::Propagate() {
  for (size_t i = 0; i < B.Tree.size(); ++i) {
    const TreeNode &N = B.Tree[i];
    if (B.Handles[i] != nullptr || N.OnConnect || !Eligible(static_cast<int>(i))) continue;
    if (N.Parent >= 0 && B.Handles[N.Parent] == nullptr) continue;
    Materialize(static_cast<int>(i));
  }
}

bool Installer::Matches(int Child, const EFI_DEVICE_PATH_PROTOCOL *Remaining) {
  if (Remaining == nullptr) return true;
  DevicePathNode First(Remaining, DevicePathBytes(Remaining, 64 * 1024));
  if (!First.IsValid()) return false;
  const TreeNode &C = B.Tree[Child];
  if (C.Kind == NodeKind::Disk && D.Disks[C.Desc].Bus == DiskBus::Usb) {
    const UsbDesc &U = D.Disks[C.Desc].Usb;
    if (First.Is(MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP)) {
      const auto *Node = First.As<USB_CLASS_DEVICE_PATH>();
      return Node != nullptr && UsbClassNodeMatches(U, *Node);
    }
    if (First.Is(MESSAGING_DEVICE_PATH, MSG_USB_WWID_DP)) return UsbWwidNodeMatches(U, First.Raw(), First.Length());
  }
  return First.Length() == C.OwnNode.size() && std::memcmp(First.Raw(), C.OwnNode.data(), C.OwnNode.size()) == 0;
}

EFI_STATUS Installer::Connect(int I, const EFI_DEVICE_PATH_PROTOCOL *Remaining, std::vector<EFI_HANDLE> &Children) {
  const bool EndOnly = Remaining != nullptr && DevicePathBytes(Remaining, 64 * 1024) == END_DEVICE_PATH_LENGTH;
  if (!EndOnly) {
    for (int C : B.Kids[I])
      if (B.Handles[C] == nullptr && B.Tree[C].OnConnect && Eligible(C) && Matches(C, Remaining)) Materialize(C);
    Propagate();
  }
  for (int C : B.Kids[I])
    if (B.Handles[C] != nullptr) Children.push_back(B.Handles[C]);
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS Hardware::ConnectNode(const std::string &Id, const EFI_DEVICE_PATH_PROTOCOL *Remaining,
                                 std::vector<EFI_HANDLE> &Children) {
  if (!Boot_) return EFI_NOT_FOUND;
  for (size_t i = 0; i < Boot_->Tree.size(); ++i) {
    if (Boot_->Tree[i].Id != Id) continue;
    Installer In{M_, *Boot_, Desc_, Written_};
    return In.Connect(static_cast<int>(i), Remaining, Children);
  }
  return EFI_NOT_FOUND;
}

void Hardware::BeginBoot() { Boot_.reset(); }

void Hardware::Install() {
  if (!M_.Booted()) throw std::logic_error("Hardware::Install: the machine is not booted");
  if (!Boot_) Boot_ = std::make_unique<BootState>();
  BootState &B = *Boot_;

  std::vector<TreeNode> Tree;
  std::string Error;
  if (!BuildDeviceTree(Desc_, &Tree, &Error)) throw std::invalid_argument("devices: " + Error);
  // Keep the handles of devices already installed in this boot.
  std::map<std::string, EFI_HANDLE> Old;
  for (size_t i = 0; i < B.Tree.size(); ++i)
    if (B.Handles[i] != nullptr) Old[B.Tree[i].Id] = B.Handles[i];
  B.Tree = std::move(Tree);
  B.Kids.assign(B.Tree.size(), {});
  B.Handles.assign(B.Tree.size(), nullptr);
  for (size_t i = 0; i < B.Tree.size(); ++i) {
    if (B.Tree[i].Parent >= 0) B.Kids[B.Tree[i].Parent].push_back(static_cast<int>(i));
    auto It = Old.find(B.Tree[i].Id);
    if (It != Old.end()) B.Handles[i] = It->second;
  }

  if (!B.TableInstalled) {
    B.Dxe.Hdr.Signature = kDxeServicesSignature;
    B.Dxe.Hdr.Revision = (1u << 16) | 70u;
    B.Dxe.Hdr.HeaderSize = sizeof B.Dxe;
    B.Dxe.Dispatch = DxeDispatch;
    B.Dxe.Hdr.CRC32 = 0;
    B.Dxe.Hdr.CRC32 = Crc32(&B.Dxe, sizeof B.Dxe);
    M_.BootServices()->InstallConfigurationTable(&gEfiDxeServicesTableGuid, &B.Dxe);
    B.TableInstalled = true;
  }

  for (const StartableImage &I : Desc_.StartableImages) {
    std::string Key = I.Name + ":" + std::to_string(IdHash(std::string(I.Bytes.begin(), I.Bytes.end())));
    if (!RegisteredImages_.insert(Key).second) continue;
    HostImage H;
    H.Name = I.Name;
    H.Entry = StartableImageEntry;
    H.FileBytes = I.Bytes;
    M_.RegisterImage(std::move(H));
  }

  Installer In{M_, B, Desc_, Written_};
  for (size_t i = 0; i < B.Tree.size(); ++i) In.AttachConnect(static_cast<int>(i));
  In.Propagate();

  if (Desc_.Inventory.Present && !B.InventoryInstalled) {
    Inventory_ = std::make_unique<BootDeviceInventory>();
    // Display names live in a package list of the platform's own, as on a real machine: the
    // drivers read them through HII by the record's HiiHandle and NameId.
    EFI_HII_HANDLE NamePackage = const_cast<char *>(&InventoryNamePackageTag);
    EFI_STRING_ID NextNameId = 1;
    auto AddAll = [&](BOOT_DEVICE_LIST_KIND Kind, const std::vector<InventoryEntry> &List) {
      for (const InventoryEntry &E : List) {
        std::vector<uint8_t> Path = E.Device.empty() ? E.DevicePathHex : DevicePath(E.Device);
        BOOT_DEVICE_SETUP S = {};
        S.Key = E.Key;
        S.DevicePath = Path.empty() ? nullptr : reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Path.data());
        S.DevicePathSize = Path.size();
        S.Name = E.Name.c_str();
        if (!E.Name.empty()) {
          S.HiiHandle = NamePackage;
          S.NameId = NextNameId++;
          M_.Hii().AddString(NamePackage, S.NameId, "en-US", E.Name);
        }
        S.SortKey = E.SortKey;
        S.DeviceClass = E.DeviceClass;
        S.Enabled = E.Enabled;
        S.Managed = E.Managed;
        S.Category = E.Category.empty() ? nullptr : E.Category.c_str();
        S.Slot = E.Slot;
        if (EFI_ERROR(Inventory_->AddDevice(Kind, S)))
          throw std::invalid_argument("devices: inventory entry with key " + std::to_string(E.Key) +
                                      " does not fit the inventory (too many, or a path / name too long)");
      }
    };
    AddAll(BOOT_DEVICE_LIST_UEFI, Desc_.Inventory.Uefi);
    AddAll(BOOT_DEVICE_LIST_LEGACY, Desc_.Inventory.Legacy);
    for (const std::u16string &P : Desc_.Inventory.Protected)
      if (EFI_ERROR(Inventory_->AddProtected(P.c_str())))
        throw std::invalid_argument("devices: protected description does not fit the inventory");
    Inventory_->PublishMembers(Desc_.Inventory.HasLegacyList, Desc_.Inventory.HasUefiList,
                               Desc_.Inventory.HasProtectedTable);
    Inventory_->Install(M_.BootServices());
    B.InventoryInstalled = true;
  }

  if (Desc_.HasBootDeviceFilter && !B.FilterInstalled) {
    Filter_ = std::make_unique<BootDeviceFilter>();
    for (const std::string &Id : Desc_.FilterExcludes) {
      std::vector<uint8_t> Path = DevicePath(Id);
      if (Path.empty() ||
          EFI_ERROR(Filter_->Exclude(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Path.data()), Path.size())))
        throw std::invalid_argument("devices: boot_device_filter excludes \"" + Id + "\", which is not a described device");
    }
    Filter_->Install(M_.BootServices());
    B.FilterInstalled = true;
  }
}

EFI_STATUS Hardware::Dispatch() {
  ++DispatchCalls_;
  if (!Boot_) return EFI_NOT_FOUND;
  BootState &B = *Boot_;
  if (B.Dispatched) return EFI_NOT_FOUND;
  bool Any = false;
  for (const TreeNode &N : B.Tree) Any = Any || N.Deferred;
  if (!Any) return EFI_NOT_FOUND;
  B.Dispatched = true;
  Installer In{M_, B, Desc_, Written_};
  In.Propagate();
  return EFI_SUCCESS;
}

EFI_HANDLE Hardware::Handle(const std::string &Id) const {
  if (!Boot_ || !M_.Booted()) return nullptr;
  const BootState &B = *Boot_;
  for (size_t i = 0; i < B.Tree.size(); ++i)
    if (B.Tree[i].Id == Id) return B.Handles[i];
  for (const char *Suffix : {".ipv4", ".ipv6"})
    for (size_t i = 0; i < B.Tree.size(); ++i)
      if (B.Tree[i].Id == Id + Suffix) return B.Handles[i];
  return nullptr;
}

std::vector<uint8_t> Hardware::DevicePath(const std::string &Id) const {
  std::vector<TreeNode> Tree;
  std::string Error;
  if (!BuildDeviceTree(Desc_, &Tree, &Error)) return {};
  for (const TreeNode &N : Tree)
    if (N.Id == Id) return N.Path;
  for (const char *Suffix : {".ipv4", ".ipv6"})
    for (const TreeNode &N : Tree)
      if (N.Id == Id + Suffix) return N.Path;
  return {};
}

std::vector<std::string> Hardware::DeviceIds() const {
  std::vector<TreeNode> Tree;
  std::string Error;
  std::vector<std::string> Ids;
  if (!BuildDeviceTree(Desc_, &Tree, &Error)) return Ids;
  for (const TreeNode &N : Tree) Ids.push_back(N.Id);
  return Ids;
}

uint64_t Hardware::LoadFileCalls(const std::string &NicId) const {
  if (!Boot_) return 0;
  auto It = Boot_->LoadFileCalls.find(NicId);
  return It == Boot_->LoadFileCalls.end() ? 0 : It->second;
}

uint64_t Hardware::BlockReads(const std::string &Id) const {
  if (!Boot_) return 0;
  auto It = Boot_->Reads.find(Id);
  return It == Boot_->Reads.end() ? 0 : It->second;
}

size_t Hardware::OpenFiles() const {
  if (!Boot_) return 0;
  size_t N = 0;
  for (const auto &F : Boot_->Files) N += !F->Closed;
  return N;
}

std::vector<uint8_t> Hardware::ReadDisk(const std::string &DiskId, uint64_t Lba, size_t Blocks) const {
  for (const DiskDesc &Disk : Desc_.Disks) {
    if (Disk.Id != DiskId) continue;
    DiskLayout L;
    std::string Why;
    if (!LayoutDisk(Disk, &L, &Why)) return {};
    DiskImage Image;
    BuildDiskImage(Disk, L, &Image);
    auto W = Written_.find(DiskId);
    if (W != Written_.end())
      for (const auto &[At, Block] : W->second)
        if (Block.size() == Image.BlockSize) Image.Blocks[At] = Block;
    std::vector<uint8_t> Out(Blocks * Image.BlockSize, 0);
    for (size_t i = 0; i < Blocks && Lba + i < Image.BlockCount; ++i) Image.ReadBlock(Lba + i, &Out[i * Image.BlockSize]);
    return Out;
  }
  return {};
}

}  // namespace emu
