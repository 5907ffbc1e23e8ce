// Internal to the device emulation (emulator/devices*.cpp): the per-boot objects behind the device
// protocol interfaces, and the protocol functions with which emulator/devices.cpp fills their
// tables. Host only.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "emulator/boot_state.h"
#include "emulator/devices_internal.h"
#include "platform/device_path.h"
#include "platform/uefi_device_protocols.h"
#include "platform/uefi_storage_security.h"

namespace emu {

// Holds the state behind the emulated device protocols and declares the functions that serve them.
// A caller is handed the protocol table at the start of an instance; the protocol function gets
// that table back as This, casts it to the instance and finds there the state it works on.
// Descriptions, disk images and counters are reached through raw pointers, so what they point to
// must outlive the instance. File system and firmware volume instances point to a separate state
// object, which several handles can share.
struct FsNode {
  std::u16string Name;
  bool Directory = false;
  std::vector<uint8_t> Data;
  // Each child is owned through its own pointer, so a node keeps its address when this vector
  // grows and the Parent and FileInstance::Node pointers to it stay valid. Destroying a node
  // destroys its subtree.
  std::vector<std::unique_ptr<FsNode>> Children;
  // Non-owning link back to the directory that holds this node; null until set.
  FsNode *Parent = nullptr;
};

// Declared ahead because FsInstance and FileInstance point to a volume, while the volume in turn
// names FileInstance.
struct FsVolumeState;

struct PciIoInstance {
  EFI_PCI_IO_PROTOCOL Proto;
  // Backing bytes of configuration space. PciConfigRead and PciConfigWrite check offsets against
  // the literal 256, so the array size and those checks must change together.
  uint8_t Config[256];
  uint8_t Bus, Device, Function;
};
// A window onto a disk image. Media gives the block size, the last valid block and the media state
// that requests are checked against.
struct BlockIoInstance {
  EFI_BLOCK_IO_PROTOCOL Proto;
  EFI_BLOCK_IO_MEDIA Media;
  DiskImage *Image;
  // Image block at which the window starts; it is added to the caller's block number. With 2048
  // here, a request for block 5 reaches image block 2053.
  uint64_t FirstLba;
  // Raised by BlockRead without a null check, so it must point to a live counter.
  uint64_t *Reads;
  // Keyed by block number within the image, not within the window, so windows that share one map
  // record the same block under the same key.
  std::map<uint64_t, std::vector<uint8_t>> *Written;
};
// The two size fields say how many bytes of the fixed arrays are valid, and must not exceed the
// array sizes. A size of 0 makes the matching call answer EFI_NOT_FOUND.
struct DiskInfoInstance {
  EFI_DISK_INFO_PROTOCOL Proto;
  uint8_t Inquiry[36];
  uint32_t InquirySize;  // 0: no inquiry data (ATA disk)
  uint8_t Identify[4096];
  uint32_t IdentifySize;
  uint32_t IdeChannel;
  // When false, DiskWhichIde refuses and IdeChannel is not read.
  BOOLEAN HasIde;
};
struct StorageSecurityInstance {
  EFI_STORAGE_SECURITY_COMMAND_PROTOCOL Proto;
  const SelfEncryptingDesc *Desc;
  // A pointer rather than a copy, so a change of MediaPresent or MediaId in the pointed-to media
  // shows up in security commands at once.
  const EFI_BLOCK_IO_MEDIA *Media;  // the disk's block I/O media (its MediaId)
  uint64_t *Receives;
};
struct UsbIoInstance {
  EFI_USB_IO_PROTOCOL Proto;
  const UsbDesc *Usb;
  // UsbSupportedLanguages hands out a pointer to this array and takes the byte size from its type,
  // so the instance must live as long as callers may read the table.
  UINT16 Languages[1];
};
struct FsInstance {
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL Proto;
  FsVolumeState *Volume;
};
struct FileInstance {
  EFI_FILE_PROTOCOL Proto;
  FsVolumeState *Volume;
  // Non-owning; the node belongs to the tree under the volume's Root.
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
// Standard layout guarantees that a struct and its first member share an address, which the casts
// from This rely on. The assertion does not look at member order, so Proto has to stay first by
// hand. Add new instance types to this list.
static_assert(std::is_standard_layout_v<PciIoInstance> && std::is_standard_layout_v<BlockIoInstance> &&
                  std::is_standard_layout_v<DiskInfoInstance> && std::is_standard_layout_v<UsbIoInstance> &&
                  std::is_standard_layout_v<FsInstance> && std::is_standard_layout_v<FileInstance> &&
                  std::is_standard_layout_v<LoadFileInstance> && std::is_standard_layout_v<Fv2Instance> &&
                  std::is_standard_layout_v<StorageSecurityInstance>,
              "each interface is the first member of its instance");

struct FsVolumeState {
  // Held by value, so moving the volume state would leave the Parent pointers of top-level nodes
  // aimed at the old location.
  FsNode Root;
  std::u16string Label;
  uint64_t VolumeBytes = 0;
  uint32_t BlockSize = 512;
  // The list that owns the open file objects lives outside the volume. There is no initializer
  // here, so the creator must set it.
  std::vector<std::unique_ptr<FileInstance>> *Files;
};

namespace devproto {

inline constexpr EFI_GUID kFileSystemInfoGuid = {0x09576E93, 0x6D3F, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
inline constexpr EFI_GUID kFileSystemVolumeLabelGuid = {0xDB47D7D3, 0xFE81, 0x11D3, {0x9A, 0x35, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
inline constexpr size_t kMaxFileNameChars = 4096;

inline Machine *CurrentMachine() { return Machine::Current(); }

// New boot-services pool for a caller (null outside a boot or when the pool is exhausted).
inline VOID *AllocateFromPool(UINTN Size) {
  // May be null, which is why the next test checks the pointer before it calls Booted.
  Machine *M = CurrentMachine();
  VOID *P = nullptr;
  if (M == nullptr || !M->Booted()) return nullptr;
  // A request for 0 bytes becomes 1 byte, so that a null result means failure alone. The caller
  // owns the memory and releases it through the boot services' FreePool.
  if (EFI_ERROR(M->BootServices()->AllocatePool(EfiBootServicesData, Size == 0 ? 1 : Size, &P))) return nullptr;
  return P;
}

// PCI I/O, block I/O, disk info, USB I/O (emulator/devices_storage_protocols.cpp).
EFI_STATUS EFIAPI BlockReset(EFI_BLOCK_IO_PROTOCOL *This, BOOLEAN);
EFI_STATUS EFIAPI BlockRead(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize, VOID *Buffer);
EFI_STATUS EFIAPI BlockWrite(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize, VOID *Buffer);
EFI_STATUS EFIAPI BlockFlush(EFI_BLOCK_IO_PROTOCOL *This);
EFI_STATUS EFIAPI DiskInquiry(EFI_DISK_INFO_PROTOCOL *This, VOID *Data, UINT32 *Size);
EFI_STATUS EFIAPI DiskIdentify(EFI_DISK_INFO_PROTOCOL *This, VOID *Data, UINT32 *Size);
EFI_STATUS EFIAPI DiskSenseData(EFI_DISK_INFO_PROTOCOL *, VOID *, UINT32 *, UINT8 *);
EFI_STATUS EFIAPI DiskWhichIde(EFI_DISK_INFO_PROTOCOL *This, UINT32 *Channel, UINT32 *Device);
// Fills exactly Bytes bytes and adds no terminator, so At must have room for the whole field
// however short S is.
void PutPadded(uint8_t *At, size_t Bytes, const std::string &S);
void PutAtaString(uint8_t *At, size_t Bytes, const std::string &S);
EFI_STATUS EFIAPI UsbControl(EFI_USB_IO_PROTOCOL *This, EFI_USB_DEVICE_REQUEST *, EFI_USB_DATA_DIRECTION, UINT32, VOID *, UINTN, UINT32 *Status);
EFI_STATUS EFIAPI UsbBulk(EFI_USB_IO_PROTOCOL *, UINT8, VOID *, UINTN *, UINTN, UINT32 *);
EFI_STATUS EFIAPI UsbAsyncInt(EFI_USB_IO_PROTOCOL *, UINT8, BOOLEAN, UINTN, UINTN, EFI_ASYNC_USB_TRANSFER_CALLBACK, VOID *);
EFI_STATUS EFIAPI UsbSyncInt(EFI_USB_IO_PROTOCOL *, UINT8, VOID *, UINTN *, UINTN, UINT32 *);
EFI_STATUS EFIAPI UsbIso(EFI_USB_IO_PROTOCOL *, UINT8, VOID *, UINTN, UINT32 *);
EFI_STATUS EFIAPI UsbAsyncIso(EFI_USB_IO_PROTOCOL *, UINT8, VOID *, UINTN, EFI_ASYNC_USB_TRANSFER_CALLBACK, VOID *);
EFI_STATUS EFIAPI UsbDeviceDescriptor(EFI_USB_IO_PROTOCOL *This, EFI_USB_DEVICE_DESCRIPTOR *D);
EFI_STATUS EFIAPI UsbConfigDescriptor(EFI_USB_IO_PROTOCOL *This, EFI_USB_CONFIG_DESCRIPTOR *C);
EFI_STATUS EFIAPI UsbInterfaceDescriptor(EFI_USB_IO_PROTOCOL *This, EFI_USB_INTERFACE_DESCRIPTOR *I);
EFI_STATUS EFIAPI UsbEndpointDescriptor(EFI_USB_IO_PROTOCOL *This, UINT8 Index, EFI_USB_ENDPOINT_DESCRIPTOR *E);
EFI_STATUS EFIAPI UsbStringDescriptor(EFI_USB_IO_PROTOCOL *This, UINT16 LangId, UINT8 StringId, CHAR16 **String);
EFI_STATUS EFIAPI UsbSupportedLanguages(EFI_USB_IO_PROTOCOL *This, UINT16 **Table, UINT16 *Size);
EFI_STATUS EFIAPI UsbPortReset(EFI_USB_IO_PROTOCOL *This);
EFI_STATUS EFIAPI PciIoMemUnsupported(EFI_PCI_IO_PROTOCOL *, EFI_PCI_IO_PROTOCOL_WIDTH, UINT8, UINT64, UINTN, VOID *);
EFI_STATUS EFIAPI PciConfigRead(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT32 Offset, UINTN Count, VOID *Buffer);
EFI_STATUS EFIAPI PciConfigWrite(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT32 Offset, UINTN Count, VOID *Buffer);
EFI_STATUS EFIAPI PciGetLocation(EFI_PCI_IO_PROTOCOL *This, UINTN *Segment, UINTN *Bus, UINTN *Device, UINTN *Function);
// Storage security command of a self-encrypting disk (emulator/devices_storage_protocols.cpp).
EFI_STATUS EFIAPI SecurityReceiveData(EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *This, UINT32 MediaId, UINT64 Timeout,
                                      UINT8 ProtocolId, UINT16 SpecificData, UINTN BufferSize, VOID *Buffer,
                                      UINTN *Transferred);
EFI_STATUS EFIAPI SecuritySendData(EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *, UINT32, UINT64, UINT8, UINT16, UINTN, VOID *);
// The node's fields may be wildcards, so one node can match several devices.
bool UsbClassNodeMatches(const UsbDesc &U, const USB_CLASS_DEVICE_PATH &N);
// Length is that of the whole node including its header; the serial text is whatever follows the
// fixed part.
bool UsbWwidNodeMatches(const UsbDesc &U, const EFI_DEVICE_PATH_PROTOCOL *Node, UINT16 Length);

// Simple file system (emulator/devices_file_system.cpp).
EFI_STATUS EFIAPI FsOpenVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, EFI_FILE_PROTOCOL **Root);
void BuildFsTree(const FileSystemDesc &Desc, FsVolumeState *V);

// Load file and firmware volume 2 (emulator/devices_firmware_protocols.cpp).
EFI_STATUS EFIAPI NicLoadFile(EFI_LOAD_FILE_PROTOCOL *This, EFI_DEVICE_PATH_PROTOCOL *FilePath, BOOLEAN BootPolicy, UINTN *BufferSize, VOID *Buffer);
void BuildFvFiles(const FirmwareVolumeDesc &D, FvState *Fv);
EFI_STATUS EFIAPI FvGetAttributes(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, EFI_FV_ATTRIBUTES *A);
EFI_STATUS EFIAPI FvSetAttributes(const EFI_FIRMWARE_VOLUME2_PROTOCOL *, EFI_FV_ATTRIBUTES *);
EFI_STATUS EFIAPI FvReadFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, const EFI_GUID *Name, VOID **Buffer, UINTN *BufferSize, EFI_FV_FILETYPE *FoundType, EFI_FV_FILE_ATTRIBUTES *Attributes, UINT32 *AuthenticationStatus);
EFI_STATUS EFIAPI FvReadSection(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, const EFI_GUID *Name, EFI_SECTION_TYPE Type, UINTN Instance, VOID **Buffer, UINTN *BufferSize, UINT32 *AuthenticationStatus);
EFI_STATUS EFIAPI FvGetNextFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, VOID *Key, EFI_FV_FILETYPE *FileType, EFI_GUID *NameGuid, EFI_FV_FILE_ATTRIBUTES *Attributes, UINTN *Size);

}  // namespace devproto
}  // namespace emu
