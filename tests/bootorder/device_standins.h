// Small stand-ins for the device protocols that the device classification reads, installed on
// emulator handles, the suite's filling of the inventory stand-in of fakes/, plus device-path byte
// builders written independently of the driver's own helpers.
//
//   StandInDisk Disk(Path(Pci(0x17, 0), Sata(2)), /*Removable=*/false);
//   Disk.Install(M);                      // block I/O + device path on a new handle
//   Disk.SetInquiryType(5);               // adds disk info answering the SCSI inquiry
//
//   StandInInventory Inventory;
//   BOOT_DEVICE &D = Inventory.Add(DEVICE_KIND_UEFI, Disk.PathBytes(), u"HDD:SATA", /*Slot=*/1);
//   Inventory.Install(M);                 // PLATFORM_SERVICES_PROTOCOL with members 43-45
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "bootorder/device_inventory.h"
#include "emulator/emulator.h"
#include "fakes/boot_device_inventory.h"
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
// The suite's way of filling the one inventory stand-in (fakes/boot_device_inventory.h): records
// from path bytes, returned for the test to adjust, installed on the emulator machine. The
// protected-description table stays unpublished until SetProtected.
class StandInInventory {
 public:
  StandInInventory() : Fake_(std::make_unique<BootDeviceInventory>()) { Fake_->PublishMembers(TRUE, TRUE, FALSE); }
  StandInInventory(const StandInInventory &) = delete;

  // Appends a record to a list (the stand-in keeps copies of the path and the name); the record
  // stays where it is for the stand-in's life. An empty name leaves CategoryName null.
  BOOT_DEVICE &Add(DEVICE_KIND Kind, const Bytes &DevicePath, const std::u16string &CategoryName, uint16_t Slot,
                   uint64_t Key = 0, uint8_t DeviceClass = 2) {
    BOOT_DEVICE_SETUP Setup = {};
    Setup.Key = Key;
    Setup.DevicePath = AsPath(DevicePath);
    Setup.DevicePathSize = DevicePath.size();
    Setup.DeviceClass = DeviceClass;
    Setup.Enabled = TRUE;
    Setup.Managed = TRUE;
    Setup.Category = CategoryName.empty() ? nullptr : reinterpret_cast<const CHAR16 *>(CategoryName.c_str());
    Setup.Slot = Slot;
    const BOOT_DEVICE_LIST_KIND List = ListOf(Kind);
    EXPECT_EQ(Fake_->AddDevice(List, Setup), EFI_SUCCESS) << "the record does not fit the stand-in";
    return *Fake_->Record(List, Fake_->Count(List) - 1);
  }

  // The protected table: Count as stored (may lie), Strings as given (null entries allowed).
  void SetProtected(std::vector<const char16_t *> Strings, uint64_t Count) {
    ProtectedStrings_.assign(Strings.begin(), Strings.end());
    Fake_->UseProtectedTable(reinterpret_cast<CHAR16 **>(const_cast<char16_t **>(ProtectedStrings_.data())), Count);
  }

  EFI_HANDLE Install(emu::Machine &M) { return M.InstallProtocol(gPlatformServicesProtocolGuid, Fake_->Interface()); }

  PLATFORM_SERVICES_PROTOCOL *Protocol() { return Fake_->Interface(); }
  LIST_ENTRY *Head(DEVICE_KIND Kind) { return Fake_->Head(ListOf(Kind)); }

 private:
  static BOOT_DEVICE_LIST_KIND ListOf(DEVICE_KIND Kind) {
    return Kind == DEVICE_KIND_UEFI ? BOOT_DEVICE_LIST_UEFI : BOOT_DEVICE_LIST_LEGACY;
  }
  std::unique_ptr<BootDeviceInventory> Fake_;  // large fixed storage: kept off the stack
  std::vector<const char16_t *> ProtectedStrings_;
};

}  // namespace standin
