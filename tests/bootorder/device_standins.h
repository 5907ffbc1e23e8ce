// Small stand-ins for the device and inventory protocols that the device classification reads,
// installed on emulator handles, plus device-path byte builders written independently of the
// driver's own helpers.
//
//   StandInDisk Disk(Path(Pci(0x17, 0), Sata(2)), /*Removable=*/false);
//   Disk.Install(M);                      // block I/O + device path on a new handle
//   Disk.SetInquiryType(5);               // adds disk info answering the SCSI inquiry
//
//   StandInInventory Inventory;
//   BOOT_DEVICE &D = Inventory.Add(DEVICE_KIND_UEFI, Disk.PathBytes(), u"HDD:SATA", /*Slot=*/1);
//   Inventory.Install(M);                 // PLATFORM_SERVICES_PROTOCOL with members 43-45
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <type_traits>
#include <vector>

#include "bootorder/device_inventory.h"
#include "emulator/emulator.h"
#include "platform/guids.h"
#include "platform/uefi_device_protocols.h"
#include "tests/support/device_path_bytes.h"

namespace standin {

// ---- Device-path bytes -------------------------------------------------------------------------
// The common nodes come from the shared test builders; the ones below are this suite's own forms.
using dpb::Bytes;
using dpb::End;
using dpb::Node;
using dpb::Pci;
using dpb::Sata;
using dpb::Usb;

inline Bytes UsbClass() { return Node(3, 15, {0xFF, 0xFF, 0xFF, 0xFF, 0x08, 0x06, 0x50}); }
inline Bytes Mac(uint8_t Last) {
  Bytes Body(33, 0);
  Body[5] = Last;
  Body[32] = 1;
  return Node(3, 11, Body);
}
inline Bytes Ipv4() { return Node(3, 12, Bytes(23, 0)); }
inline Bytes Ipv6() { return Node(3, 13, Bytes(56, 0)); }
inline Bytes HardDrive(uint32_t Partition, uint8_t SignatureByte) {
  Bytes Body(38, 0);
  Body[0] = static_cast<uint8_t>(Partition);
  Body[20] = SignatureByte;  // first byte of the 16-byte signature
  Body[36] = 2;              // GPT
  Body[37] = 2;              // GUID signature
  return Node(4, 1, Body);
}
inline Bytes FileNode(const std::u16string &Name) { return dpb::File(Name); }
// BBS node: DeviceType, StatusFlag 0, empty description.
inline Bytes Bbs(uint16_t DeviceType) {
  return Node(5, 1, {static_cast<uint8_t>(DeviceType), static_cast<uint8_t>(DeviceType >> 8), 0, 0, 0});
}

inline void AppendTo(Bytes &) {}
template <typename... Rest>
void AppendTo(Bytes &Out, const Bytes &First, const Rest &...More) {
  Out.insert(Out.end(), First.begin(), First.end());
  AppendTo(Out, More...);
}
// The nodes given, followed by the end node.
template <typename... Nodes>
Bytes Path(const Nodes &...N) {
  Bytes Out;
  AppendTo(Out, N...);
  AppendTo(Out, End());
  return Out;
}

inline EFI_DEVICE_PATH_PROTOCOL *AsPath(Bytes &B) { return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(B.data()); }
inline const EFI_DEVICE_PATH_PROTOCOL *AsPath(const Bytes &B) {
  return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(B.data());
}

// ---- Block device with optional disk info ------------------------------------------------------
// Block I/O and device path on one handle; SetInquiryType adds EFI_DISK_INFO_PROTOCOL whose
// Inquiry answers with that peripheral byte.
class StandInDisk {
 public:
  StandInDisk(Bytes DevicePath, bool Removable) : Path_(std::move(DevicePath)) {
    Media_.MediaId = 1;
    Media_.RemovableMedia = Removable;
    Media_.MediaPresent = TRUE;
    Media_.BlockSize = 512;
    Media_.LastBlock = 2047;
    BlockIo_.Revision = 0x00010000;
    BlockIo_.Media = &Media_;
    DiskInfo_.Self = this;
    DiskInfo_.Protocol.Inquiry = &InquiryThunk;
  }
  StandInDisk(const StandInDisk &) = delete;
  StandInDisk &operator=(const StandInDisk &) = delete;

  void SetInquiryType(uint8_t PeripheralByte) {
    InquiryByte_ = PeripheralByte;
    WantDiskInfo_ = true;
  }
  void SetInquiryFails() {
    WantDiskInfo_ = true;
    InquiryFails_ = true;
  }

  EFI_HANDLE Install(emu::Machine &M) {
    Handle_ = M.InstallProtocol(gEfiDevicePathProtocolGuid, Path_.data());
    M.InstallProtocol(gEfiBlockIoProtocolGuid, &BlockIo_, Handle_);
    if (WantDiskInfo_) M.InstallProtocol(gEfiDiskInfoProtocolGuid, &DiskInfo_.Protocol, Handle_);
    return Handle_;
  }

  const Bytes &PathBytes() const { return Path_; }
  EFI_BLOCK_IO_PROTOCOL *BlockIo() { return &BlockIo_; }
  EFI_HANDLE Handle() const { return Handle_; }
  int InquiryCalls() const { return InquiryCalls_; }

 private:
  struct DiskInfoWithOwner {
    EFI_DISK_INFO_PROTOCOL Protocol{};  // first member: the interface handed out
    StandInDisk *Self = nullptr;
  };
  static_assert(std::is_standard_layout_v<DiskInfoWithOwner>);

  static EFI_STATUS EFIAPI InquiryThunk(EFI_DISK_INFO_PROTOCOL *This, VOID *Data, UINT32 *Size) {
    return reinterpret_cast<DiskInfoWithOwner *>(This)->Self->Inquiry(Data, Size);
  }
  EFI_STATUS Inquiry(VOID *Data, UINT32 *Size) {
    ++InquiryCalls_;
    if (InquiryFails_) return EFI_DEVICE_ERROR;
    if (Data == nullptr || Size == nullptr || *Size < 36) return EFI_BUFFER_TOO_SMALL;
    std::memset(Data, 0, 36);
    static_cast<uint8_t *>(Data)[0] = InquiryByte_;
    *Size = 36;
    return EFI_SUCCESS;
  }

  Bytes Path_;
  EFI_BLOCK_IO_MEDIA Media_{};
  EFI_BLOCK_IO_PROTOCOL BlockIo_{};
  DiskInfoWithOwner DiskInfo_;
  EFI_HANDLE Handle_ = nullptr;
  uint8_t InquiryByte_ = 0;
  bool WantDiskInfo_ = false;
  bool InquiryFails_ = false;
  int InquiryCalls_ = 0;
};

// A handle with a device path and one more protocol (file system, load file) whose table is
// never called by the code under test.
inline EFI_HANDLE InstallPathWith(emu::Machine &M, Bytes &PathBytes, const EFI_GUID &Protocol, void *Interface) {
  EFI_HANDLE H = M.InstallProtocol(gEfiDevicePathProtocolGuid, PathBytes.data());
  M.InstallProtocol(Protocol, Interface, H);
  return H;
}

// ---- Inventory -------------------------------------------------------------------------------
// PLATFORM_SERVICES_PROTOCOL with the two device lists and the protected-description table.
class StandInInventory {
 public:
  StandInInventory() {
    std::memset(&Protocol_, 0, sizeof(Protocol_));
    for (LIST_ENTRY *Head : {&UefiHead_, &LegacyHead_}) Head->ForwardLink = Head->BackLink = Head;
    Protocol_.UefiDeviceList = &UefiHead_;
    Protocol_.LegacyDeviceList = &LegacyHead_;
  }
  StandInInventory(const StandInInventory &) = delete;

  // Appends a record to a list; the path bytes and the name are kept by the stand-in.
  BOOT_DEVICE &Add(DEVICE_KIND Kind, const Bytes &DevicePath, const std::u16string &CategoryName, uint16_t Slot,
                   uint64_t Key = 0, uint8_t DeviceClass = 2) {
    Paths_.push_back(DevicePath);
    Names_.push_back(CategoryName);
    Devices_.emplace_back();
    BOOT_DEVICE &D = Devices_.back();
    std::memset(&D, 0, sizeof(D));
    D.Key = Key;
    D.DevicePath = AsPath(Paths_.back());
    D.CategoryName = Names_.back().empty() ? nullptr : const_cast<CHAR16 *>(Names_.back().c_str());
    D.Slot = Slot;
    D.DeviceClass = DeviceClass;
    D.DeviceEnabled = TRUE;
    D.Managed = TRUE;
    LIST_ENTRY *Head = Kind == DEVICE_KIND_UEFI ? &UefiHead_ : &LegacyHead_;
    D.Link.ForwardLink = Head;
    D.Link.BackLink = Head->BackLink;
    Head->BackLink->ForwardLink = &D.Link;
    Head->BackLink = &D.Link;
    return D;
  }

  // The protected table: Count as stored (may lie), Strings as given (null entries allowed).
  void SetProtected(std::vector<const char16_t *> Strings, uint64_t Count) {
    ProtectedStrings_.assign(Strings.begin(), Strings.end());
    Table_.Descriptions = reinterpret_cast<CHAR16 **>(const_cast<char16_t **>(ProtectedStrings_.data()));
    Table_.Count = Count;
    Protocol_.ProtectedDescriptions = &Table_;
  }

  EFI_HANDLE Install(emu::Machine &M) { return M.InstallProtocol(gPlatformServicesProtocolGuid, &Protocol_); }

  PLATFORM_SERVICES_PROTOCOL *Protocol() { return &Protocol_; }
  LIST_ENTRY *Head(DEVICE_KIND Kind) { return Kind == DEVICE_KIND_UEFI ? &UefiHead_ : &LegacyHead_; }

 private:
  PLATFORM_SERVICES_PROTOCOL Protocol_;
  LIST_ENTRY UefiHead_{}, LegacyHead_{};
  std::deque<BOOT_DEVICE> Devices_;  // deque: records never move once linked
  std::deque<Bytes> Paths_;
  std::deque<std::u16string> Names_;
  std::vector<const char16_t *> ProtectedStrings_;
  PROTECTED_DESCRIPTION_TABLE Table_{};
};

}  // namespace standin
