// Emulated hardware: PCI functions, SATA / NVMe / USB disks with real MBR or GPT partition tables,
// in-memory file systems, USB descriptors, network load-file devices, firmware volumes, controllers
// whose devices appear only when they are connected, and the DXE dispatcher. Host only.
//
// The description persists across boots (it is part of the machine, like CMOS); at every BeginBoot
// the machine installs it into the new protocol database. Disk writes persist too.
//
// Usage from C++:
//   emu::Machine M;
//   emu::DiskDesc D;
//   D.Id = "ssd0"; D.Bus = emu::DiskBus::Sata; D.Port = 0; D.Scheme = emu::PartitionScheme::Gpt;
//   emu::PartitionDesc Esp;
//   Esp.Blocks = 4096; Esp.TypeGuid = gEfiPartTypeSystemPartGuid;
//   Esp.FileSystem.emplace().AddFile("\\EFI\\BOOT\\BOOTX64.EFI", emu::BuildPeImage(0x8664, 10));
//   D.Partitions.push_back(Esp);
//   M.Devices().AddDisk(D);
//   M.BeginBoot();                              // PciRoot(0x0)/Pci(0x1F,0x2)/Sata(0x0,0xFFFF,0x0)
//   EFI_HANDLE Disk = M.Devices().Handle("ssd0");      // and the partition "ssd0.1"
//   std::vector<uint8_t> Path = M.Devices().DevicePath("ssd0.1");
// A test whose machine is already booted (the EmulatorTest fixture) adds devices and then calls
// M.Devices().Install() to put them into the current boot.
//
// Ids: every device has an id; a partition's id is "<disk id>.<partition number>" unless given;
// a network device "<nic>" names its load-file child (IPv4 when present, else IPv6), with
// "<nic>.mac", "<nic>.ipv4", "<nic>.ipv6" (and with "http" "<nic>.http4", "<nic>.http6": the IP
// path followed by an empty Uri() node) for the single handles. Implicit controllers: "ahci0"
// (PciRoot(0)/Pci(0x1F,0x2), class 01/06/01), "nvme0" (Pci(0x1D,0x0), 01/08/02), "xhci0"
// (Pci(0x14,0x0), 0C/03/30), and for a NIC without a controller "<nic>.pci" (Pci(0x1C,n), 02/00/00).
// Root bridges PciRoot(n) ("root<n>") are created for every root a function names.
//
// Appearing: a device is installed at the start of the boot, unless
//   - "deferred": the first DXE Dispatch() installs it (Dispatch returns EFI_NOT_FOUND once
//     nothing new is left to dispatch);
//   - "connect_to_appear": ConnectController on its parent controller installs it (a USB host
//     controller connected with a USB class / WWID / USB node as RemainingDevicePath installs only
//     the matching devices; an end node installs none). The partitions and file systems of such a
//     disk appear when the disk's own handle is connected (recursive connects reach them).
//
// Machine file ("platform" object; every key optional; unknown keys inside these entries are
// reported, other keys of "platform" belong to emulator/pi_platform.h):
//   "pci": [{"id": "gfx", "root": 0, "bus": 0, "device": 2, "function": 0, "vendor_id": 4660,
//            "device_id": 4369, "class": [3, 0, 0]            (base class, sub-class, prog. interface)
//            "connect_to_appear": false, "deferred": false}],
//   "disks": [{"id": "ssd0", "bus": "sata" | "nvme" | "usb",  (default sata)
//              "controller": "<pci id>", "port": 0,            (SATA HBA port / USB port)
//              "namespace": 1, "eui": "0011223344556677",       (NVMe)
//              "block_size": 512, "blocks": 262144,             (blocks 0 or absent: fits the partitions)
//              "removable": false, "cdrom": false,               (cdrom: block size 2048, removable, read only)
//              "media_present": true, "read_only": false, "model": "...", "serial": "...",
//              "peripheral_type": 0,                            (SCSI inquiry type; cdrom default 5)
//              "self_encrypting": false | true | {...},          (storage security command protocol,
//                                                                emulator/storage_security.h)
//              "scheme": "gpt" | "mbr" | "none",                (default: gpt with partitions, else none)
//              "disk_guid": "GUID", "mbr_signature": 305419896,
//              "partitions": [{"id": "...", "start": 2048, "blocks": 4096, "size_mib": 2,
//                              "type": "esp" | "basic" | "GUID" | <MBR system id>, "mbr_type": 7,
//                              "guid": "GUID", "name": "EFI System", "active": false,
//                              "files": {...}, "label": "...", "raw": [...]}],
//              "files": {...},                                  (whole-disk file system, no table)
//              "label": "...", "raw": [{"lba": 0, "hex": "..."}] (raw bytes written last, may span blocks)
//              "usb": {...},                                     (USB fields as below for bus usb)
//              "connect_to_appear": false, "deferred": false}],
//   "usb": [ same as a disk with bus "usb"; a USB device without blocks, partitions and files has
//            no block I/O. USB fields: "port", "interface", "vendor_id", "product_id",
//            "device_class": [0,0,0], "interface_class": [8,6,80], "manufacturer", "product",
//            "serial", or "location_serial": true (instead of "serial": the serial QEMU's USB
//            devices report when given none, "1-0000:<bus>:<device>.<function>-<port + 1>" of the
//            host controller's PCI address) ],
//   "network": [{"id": "nic0", "controller": "<pci id>", "mac": "52:54:00:12:34:56", "if_type": 1,
//                "ipv4": true, "ipv6": false, "http": false, "mac_load_file": false,
//                "image": <file content>, "load_status": "Not Found",
//                "connect_to_appear": false, "deferred": false}],
//   "firmware_volumes": [{"id": "fv0", "guid": "GUID", "driver_volume": false,
//                         "memory_mapped": {"base": 4290772992, "size": 65536},   (else Fv(GUID))
//                         "files": [{"guid": "GUID", "type": "application" | "driver" | <n>,
//                                    "sections": [{"type": "pe32" | "ui" | "raw" | <n>,
//                                                  <content> or "text": "..." for ui}],
//                                    "pe": {...}}]}],                 (shorthand: one PE32 section)
//   "inventory": {"uefi": [{"key": 1, "device": "<device id>" or "device_path_hex": "...",
//                           "name": "...", "sort_key": 10, "class": 2, "enabled": true,
//                           "managed": true, "category": "HDD:SATA", "slot": 1}],
//                 "legacy": [...], "protected": ["OS Loader"]}
//                (names are published through HII: HiiHandle/NameId of each record)
//   "graphics_modes": [[1024, 768], [1920, 1080]]   console graphics output (emulator/graphics_output.h)
//   "boot_device_filter": {"exclude": ["<device id>", ...]}   BOOT_DEVICE_FILTER_PROTOCOL leaving
//                out the named devices (their whole paths)
// A file tree "files" is an object of "\\path" (or "path") -> content, a path ending in "\\" being
// a directory. <content> is one of: "hex": "4d5a...", "text": "...", "path": "host/file"
// (relative to the machine file), "pe": {"machine": "x64" | "ia32" | <n>, "subsystem": 10,
// "size": 1024, "magic": 523, "load_status": "Success", "return_status": "Success"}. Generated PE
// images are registered as host images: LoadImage of one returns its "load_status" (by UEFI name;
// "Security Violation" loads it unstartable, as firmware does for an image that fails
// authentication) and its start returns its "return_status". A file tree entry may also be a bare string of hex.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "emulator/emulator.h"
#include "emulator/graphics_output.h"
#include "emulator/storage_security.h"

class BootDeviceInventory;
class BootDeviceFilter;

namespace emu {

// ---- Builders ------------------------------------------------------------------------
// DOS header + PE signature + COFF header + optional header (PE32+ for magic 0x20B, PE32 for
// 0x10B; 0 picks by machine: 0x014C -> PE32, else PE32+), padded with zeros to Size bytes (at least
// the headers). Not an executable: just the headers a loader or a boot manager inspects.
std::vector<uint8_t> BuildPeImage(uint16_t Machine, uint16_t Subsystem, size_t Size = 1024, uint16_t Magic = 0);

// ---- File systems --------------------------------------------------------------------
struct FileEntry {
  std::string Path;  // "\EFI\BOOT\BOOTX64.EFI" (backslashes; a leading one is optional)
  bool Directory = false;
  std::vector<uint8_t> Data;
};

struct FileSystemDesc {
  std::vector<FileEntry> Entries;  // parent directories are created as needed
  std::u16string Label;
  FileSystemDesc &AddFile(const std::string &Path, std::vector<uint8_t> Data);
  FileSystemDesc &AddDirectory(const std::string &Path);
};

// ---- Disks ---------------------------------------------------------------------------
enum class PartitionScheme { None, Mbr, Gpt };
enum class DiskBus { Sata, Nvme, Usb };

// Bytes placed at a block address (relative to the disk, or to the partition for partition raw
// data), written after the partition table so that a test can damage it.
struct RawBytes {
  uint64_t Lba = 0;
  std::vector<uint8_t> Data;
};

struct PartitionDesc {
  std::string Id;           // default "<disk id>.<number>"
  uint64_t StartLba = 0;    // 0: after the previous partition, 1 MiB aligned
  uint64_t Blocks = 0;      // required
  uint8_t MbrType = 0x07;   // MBR system id
  bool Active = false;      // MBR boot indicator 0x80
  EFI_GUID TypeGuid = {};   // GPT partition type; zero: basic data
  EFI_GUID UniqueGuid = {}; // GPT unique partition GUID (the HD node signature); zero: derived
  std::u16string Name;      // GPT partition name (up to 36 characters)
  uint64_t Attributes = 0;  // GPT attributes
  std::optional<FileSystemDesc> FileSystem;
  std::vector<RawBytes> Raw;
};

struct UsbDesc {
  uint8_t Port = 0;
  uint8_t InterfaceNumber = 0;
  uint16_t VendorId = 0x5A51;
  uint16_t ProductId = 0x0001;
  uint8_t DeviceClass = 0, DeviceSubClass = 0, DeviceProtocol = 0;                 // 0: per interface
  uint8_t InterfaceClass = 0x08, InterfaceSubClass = 0x06, InterfaceProtocol = 0x50;  // mass storage, SCSI, bulk-only
  std::u16string Manufacturer, Product, Serial;  // empty: no such string (index 0)
};

struct DiskDesc {
  std::string Id;
  DiskBus Bus = DiskBus::Sata;
  std::string Controller;     // id of a PCI function; empty: the bus's implicit controller
  uint16_t Port = 0;          // SATA HBA port (USB uses Usb.Port)
  uint32_t NamespaceId = 1;   // NVMe
  uint64_t Eui = 0;           // NVMe EUI-64 as it appears in the node (little-endian bytes)
  UsbDesc Usb;                // USB
  uint32_t BlockSize = 512;
  uint64_t Blocks = 0;        // 0: just large enough for the partitions (or 64 MiB)
  bool Removable = false;
  bool Cdrom = false;         // block size 2048, removable, read only
  bool MediaPresent = true;
  bool ReadOnly = false;
  bool MassStorage = true;    // USB only: false for a USB device without block I/O
  std::string Model = "Emulated Disk";
  std::string SerialNumber = "ZQ0000000001";
  int PeripheralType = -1;    // SCSI inquiry peripheral type; -1: 5 for cdrom, else 0
  SelfEncryptingDesc SelfEncrypting;  // storage security command protocol (emulator/storage_security.h)
  PartitionScheme Scheme = PartitionScheme::None;
  EFI_GUID DiskGuid = {};     // GPT disk GUID; zero: derived from the id
  uint32_t MbrSignature = 0;  // MBR disk signature; 0: derived from the id
  std::vector<PartitionDesc> Partitions;
  std::optional<FileSystemDesc> FileSystem;  // whole-disk file system
  std::vector<RawBytes> Raw;
  bool ConnectToAppear = false;
  bool Deferred = false;
};

// ---- PCI, network, firmware volumes ---------------------------------------------------------
struct PciFunctionDesc {
  std::string Id;
  uint32_t RootUid = 0;
  uint8_t Bus = 0, Device = 0, Function = 0;
  uint16_t VendorId = 0x5A51, DeviceId = 0x0001;
  uint8_t BaseClass = 0, SubClass = 0, ProgIf = 0;
  bool ConnectToAppear = false;
  bool Deferred = false;
};

struct NetworkDesc {
  std::string Id;
  std::string Controller;  // id of a PCI function; empty: an implicit "<id>.pci"
  uint8_t Mac[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
  uint8_t IfType = 1;
  bool Ipv4 = true;
  bool Ipv6 = false;
  // HTTP boot: a Uri() child with its own load file under each IP child ("<nic>.http4", "<nic>.http6").
  bool Http = false;
  // The MAC handle itself serves a load file too (OVMF's network stack shows one there: its first
  // "UEFI PXEv4" option has the MAC path).
  bool MacLoadFile = false;
  std::vector<uint8_t> BootImage;       // what LoadFile hands out
  EFI_STATUS LoadStatus = EFI_SUCCESS;  // a failing download (EFI_NOT_FOUND, EFI_TIMEOUT ...)
  bool ConnectToAppear = false;
  bool Deferred = false;
};

struct FvSection {
  uint8_t Type = 0x10;  // EFI_SECTION_PE32
  std::vector<uint8_t> Data;
};
struct FvFile {
  EFI_GUID Name = {};
  uint8_t Type = 0x09;  // EFI_FV_FILETYPE_APPLICATION
  std::vector<FvSection> Sections;
};
struct FirmwareVolumeDesc {
  std::string Id;
  EFI_GUID Name = {};         // Fv(GUID) node; zero: derived from the id
  bool DriverVolume = false;  // served on the volume the driver images come from
  bool MemoryMapped = false;  // path MemoryMapped(0xB,Base,Base+Size-1) instead of Fv(GUID)
  uint64_t Base = 0, Size = 0;
  std::vector<FvFile> Files;
  bool Deferred = false;
};

// ---- Boot-device inventory --------------------------------------------------------------
struct InventoryEntry {
  uint64_t Key = 0;
  std::string Device;                 // id of a described device (its path), or
  std::vector<uint8_t> DevicePathHex; // a literal path
  std::u16string Name;
  uint64_t SortKey = 0;
  uint8_t DeviceClass = 2;
  bool Enabled = true;
  bool Managed = true;
  std::u16string Category;
  uint16_t Slot = 0;
};
struct InventoryDesc {
  bool Present = false;  // installs PLATFORM_SERVICES_PROTOCOL
  bool HasUefiList = true, HasLegacyList = true, HasProtectedTable = true;
  std::vector<InventoryEntry> Uefi, Legacy;
  std::vector<std::u16string> Protected;
};

// File contents that LoadImage accepts as images (their start returns EFI_SUCCESS), for the
// generated PE files of a machine file.
struct StartableImage {
  std::string Name;
  std::vector<uint8_t> Bytes;
  EFI_STATUS LoadStatus = EFI_SUCCESS;    // what LoadImage returns for it ("pe": "load_status")
  EFI_STATUS ReturnStatus = EFI_SUCCESS;  // what its start returns ("pe": "return_status")
};

struct HardwareDescription {
  std::vector<PciFunctionDesc> Pci;
  std::vector<DiskDesc> Disks;
  std::vector<NetworkDesc> Networks;
  std::vector<FirmwareVolumeDesc> FirmwareVolumes;
  InventoryDesc Inventory;
  // BOOT_DEVICE_FILTER_PROTOCOL: installed when given; excludes the described devices named here.
  bool HasBootDeviceFilter = false;
  std::vector<std::string> FilterExcludes;  // device ids
  std::vector<StartableImage> StartableImages;
  // Console graphics output modes (emulator/graphics_output.h); empty: no graphics output.
  std::vector<GraphicsModeDesc> GraphicsModes;
  // Empty when consistent; otherwise the first problem ("disks[1]: id \"ssd0\" used twice").
  std::string Validate() const;
};

// Parses a "platform" object into Out; relative host paths are resolved against BaseDir. On bad
// input returns false with *Error = "platform.<json path>: <what is wrong>".
bool ParseHardwareDescription(const nlohmann::json &Platform, const std::string &BaseDir, HardwareDescription *Out,
                              std::string *Error);

// ---- The machine's hardware -----------------------------------------------------------------
class Hardware {
 public:
  explicit Hardware(Machine &M);
  ~Hardware();
  Hardware(const Hardware &) = delete;
  Hardware &operator=(const Hardware &) = delete;

  HardwareDescription &Description() { return Desc_; }
  const HardwareDescription &Description() const { return Desc_; }
  void SetDescription(HardwareDescription D);
  DiskDesc &AddDisk(DiskDesc D);
  PciFunctionDesc &AddPci(PciFunctionDesc P);
  NetworkDesc &AddNetwork(NetworkDesc N);
  FirmwareVolumeDesc &AddFirmwareVolume(FirmwareVolumeDesc F);
  InventoryDesc &Inventory() { return Desc_.Inventory; }

  // Installs into the current boot everything described that should be present now (and the
  // DXE services table); devices already installed in this boot are left alone. BeginBoot calls
  // it; a test that changes the description of a booted machine calls it again.
  void Install();

  // Current boot.
  EFI_HANDLE Handle(const std::string &Id) const;  // null when absent from this boot
  bool Present(const std::string &Id) const { return Handle(Id) != nullptr; }
  // The whole path (with end node) of a described device, present or not; empty when unknown.
  std::vector<uint8_t> DevicePath(const std::string &Id) const;
  std::vector<std::string> DeviceIds() const;  // every id, in install order
  uint64_t DispatchCalls() const { return DispatchCalls_; }
  uint64_t LoadFileCalls(const std::string &NicId) const;
  uint64_t BlockReads(const std::string &Id) const;  // ReadBlocks calls on a disk or partition
  uint64_t SecurityReceives(const std::string &DiskId) const;  // storage security ReceiveData calls
  size_t OpenFiles() const;                            // file handles not yet closed
  // Bytes of a disk as the machine holds them (partition table, raw data, writes).
  std::vector<uint8_t> ReadDisk(const std::string &DiskId, uint64_t Lba, size_t Blocks) const;
  // The inventory fake of this boot (null without an "inventory").
  BootDeviceInventory *InventoryFake() { return Inventory_.get(); }
  // The boot-device filter stand-in (null without a "boot_device_filter").
  BootDeviceFilter *FilterFake() { return Filter_.get(); }
  // The console's graphics output of this boot (null without "graphics_modes"), and its mode.
  GraphicsOutputDevice *Graphics() { return Graphics_.get(); }
  std::optional<GraphicsModeDesc> CurrentGraphicsMode() const;

  // Internal: DXE services Dispatch(), the connect of a device-tree node, the start of a boot.
  EFI_STATUS Dispatch();
  EFI_STATUS ConnectNode(const std::string &Id, const EFI_DEVICE_PATH_PROTOCOL *Remaining, std::vector<EFI_HANDLE> &Children);
  void BeginBoot();
  struct BootState;

 private:
  friend struct BootState;
  Machine &M_;
  HardwareDescription Desc_;
  std::unique_ptr<BootState> Boot_;
  uint64_t DispatchCalls_ = 0;
  std::map<std::string, std::map<uint64_t, std::vector<uint8_t>>> Written_;  // disk id -> lba -> block
  std::set<std::string> RegisteredImages_;
  std::unique_ptr<BootDeviceInventory> Inventory_;
  std::unique_ptr<BootDeviceFilter> Filter_;
  std::unique_ptr<GraphicsOutputDevice> Graphics_;
};

// Called by Machine::BeginBoot after the platform protocols.
void InstallHardware(Machine &M);

}  // namespace emu
