// The emulated compatibility support module: EFI_LEGACY_BIOS_PROTOCOL over a BBS table that lives,
// with its strings, in an emulated 1 MiB low-memory image; and El Torito content for emulated
// CD-ROM media. Host only.
//
// GetBbsInfo hands out the table inside the low-memory image (so drivers write priorities into
// it, as on a real machine); CheckPciRom succeeds for the PCI functions named as having a legacy
// option ROM; LegacyBoot records its path, optional data and the table's priorities at the moment
// of the call and returns the configured status. The driver side reaches the image through
// EMULATED_HARDWARE_PROTOCOL.GetLegacyMemory (platform/host/legacy_memory.cpp).
//
// The description persists across boots; every BeginBoot lays out the image afresh (after the
// hardware and PI platform), so priorities written in one boot are gone in the next.
//
// Usage from C++:
//   emu::BbsEntryDesc E;
//   E.Index = 3; E.DeviceType = BBS_CDROM; E.Ibv1 = 0x10 | 1; E.Ibv2 = 0xFFFF;
//   E.Manufacturer = "ZQ"; E.Description = "Optical Drive";
//   M.Csm().Description().Present = true;
//   M.Csm().Description().Bbs.push_back(E);
//   M.Csm().Install();                          // a booted machine; BeginBoot does it otherwise
//   ... driver code ...
//   M.Csm().BootCalls()[0].Priorities[3]        // what the table said when LegacyBoot was called
//
//   emu::DiskDesc Cd; Cd.Id = "cd0"; Cd.Cdrom = true; Cd.Blocks = 64;
//   Cd.Raw = emu::BuildElToritoMedium({});      // bootable; ElToritoDesc changes the catalog
//
// Machine file ("platform" object, next to the device keys of emulator/devices.h):
//   "csm": {"bbs": [{"index": 3, "priority": 65534, "bus": 0, "device": 31, "function": 2,
//                    "class": 1, "subclass": 6, "device_type": 3, "status": 0,
//                    "manufacturer": "...", "description": "...", "ibv1": 17, "ibv2": 65535,
//                    "manufacturer_addr": "F000:FFF0", "description_addr": "FFFF:FFF0"}],
//                                             (…_addr: a raw segment:offset instead of the placed
//                                              string, for hostile tables; "0000:0000" for none)
//           "count": 32,                      (table entries; default: highest index + 1)
//           "pci_roms": ["<pci id>"],         (CheckPciRom succeeds for these functions)
//           "legacy_boot_status": "Success",  (what LegacyBoot returns)
//           "low_memory": [{"addr": "E000:0100", "hex": "4142"}]}   (raw bytes, written last)
//   "el_torito": [{"disk": "cd0", "catalog_lba": 19, "bootable": true, "valid_key": true}]
//                                             (El Torito content on a described disk)
//   "legacy_region": true                     (EFI_LEGACY_REGION2_PROTOCOL over the F-segment of
//                                              the same low-memory image; its UnLock/Lock calls
//                                              are recorded; absent: no protocol, as on OVMF)
// Priorities default to 0xFFFE (unprioritised); entries not described are 0xFFFF (ignore).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "emulator/devices.h"
#include "emulator/emulator.h"
#include "platform/uefi_legacy.h"

namespace emu {

// ---- Description ------------------------------------------------------------------------------
struct BbsEntryDesc {
  uint16_t Index = 0;
  uint16_t Priority = BBS_UNPRIORITIZED_ENTRY;
  uint32_t Bus = 0, Device = 0, Function = 0;
  uint8_t Class = 0, SubClass = 0;
  uint16_t DeviceType = BBS_HARDDISK;
  uint16_t Status = 0;
  std::optional<std::string> Manufacturer, Description;  // placed in low memory, NUL-terminated
  uint32_t Ibv1 = 0, Ibv2 = 0;
  // A raw segment:offset (segment in the high 16 bits) used instead of the placed string.
  std::optional<uint32_t> ManufacturerAddress, DescriptionAddress;
};

struct LowMemoryBytes {
  uint32_t Linear = 0;
  std::vector<uint8_t> Data;
};

struct CsmDescription {
  bool Present = false;  // installs EFI_LEGACY_BIOS_PROTOCOL
  std::vector<BbsEntryDesc> Bbs;
  std::optional<uint16_t> Count;  // default: highest index + 1
  std::set<std::string> PciRoms;  // ids of PCI functions with a legacy option ROM
  EFI_STATUS LegacyBootStatus = EFI_SUCCESS;
  std::vector<LowMemoryBytes> LowMemory;
  bool LegacyRegion = false;  // installs EFI_LEGACY_REGION2_PROTOCOL over the image
};

// One call of the legacy region protocol.
struct LegacyRegionCall {
  std::string Operation;  // "UnLock", "Lock", "BootLock", "Decode"
  uint32_t Start = 0;
  uint32_t Length = 0;
};

// The legacy recovery marker in the F-segment: armed flag at 0xF807A, starting LBA at 0xF807B.
struct RecoveryMarkerBytes {
  uint8_t Armed = 0;
  uint32_t Lba = 0;
};

// El Torito content of a CD-ROM medium (2048-byte blocks): the primary volume descriptor at block
// 16, the boot record at 17 ("CD001", "EL TORITO SPECIFICATION", catalog pointer at byte 71), the
// descriptor-set terminator at 18, and the boot catalog (validation entry: header 1, checksum, key
// bytes 0x55 0xAA at 30/31; default entry at 32: 0x88 when bootable). A catalog address beyond
// the medium is written as the pointer only.
struct ElToritoDesc {
  uint32_t CatalogLba = 19;
  bool Bootable = true;
  bool ValidKey = true;
  uint32_t BootImageLba = 20;
  uint16_t BootImageSectors = 4;
};
std::vector<RawBytes> BuildElToritoMedium(const ElToritoDesc &D);

// Parses "platform.csm" and "platform.el_torito". The El Torito content is added to the raw bytes
// of the named disks of Hardware (which must be described). On bad input returns false with
// *Where the JSON path ("platform.csm.bbs[1].index") and *What the problem.
bool ParseCsmDescription(const nlohmann::json &Platform, CsmDescription *Out, HardwareDescription *Hardware,
                         std::string *Where, std::string *What);

// ---- The CSM of one machine --------------------------------------------------------------------
struct LegacyBootCall {
  std::vector<uint8_t> Path;           // the whole file path handed in (BBS node first), with end node
  std::vector<uint8_t> Data;           // the optional data
  std::vector<uint16_t> Priorities;    // every table entry's priority at the call
};

// Where the CSM puts things in its low-memory image.
inline constexpr uint32_t kCsmLowMemorySize = 0x100000;
inline constexpr uint32_t kCsmBbsTableLinear = 0x9A000;
inline constexpr uint32_t kCsmHddInfoLinear = 0x98000;
inline constexpr uint16_t kCsmStringSegment = 0xE000;  // strings from E000:0000 on
inline constexpr uint32_t kCsmOptionRomLinear = 0xC0000;

class CsmEmulation {
 public:
  explicit CsmEmulation(Machine &M);
  ~CsmEmulation();
  CsmEmulation(const CsmEmulation &) = delete;
  CsmEmulation &operator=(const CsmEmulation &) = delete;

  CsmDescription &Description() { return Desc_; }
  void SetDescription(CsmDescription D) { Desc_ = std::move(D); }

  // Lays out the low-memory image and, when the CSM is present, installs the protocol into the
  // current boot (once per boot; a second call lays the image out again).
  void Install();

  // Current boot.
  bool Installed() const { return Installed_; }
  uint8_t *LowMemory() { return Low_.data(); }
  size_t LowMemorySize() const { return Low_.size(); }
  BBS_TABLE *Table();                   // the table inside the image
  uint16_t TableCount() const { return Count_; }
  std::vector<uint16_t> Priorities() const;
  const std::vector<LegacyBootCall> &BootCalls() const { return Calls_; }
  uint64_t GetBbsInfoCalls() const { return GetBbsInfoCalls_; }
  const std::vector<EFI_HANDLE> &CheckedRoms() const { return CheckedRoms_; }  // CheckPciRom handles
  EFI_LEGACY_BIOS_PROTOCOL *Protocol();
  // The legacy region protocol of this boot (installed when described) and its calls.
  bool LegacyRegionInstalled() const { return RegionInstalled_; }
  const std::vector<LegacyRegionCall> &LegacyRegionCalls() const { return RegionCalls_; }
  // The marker bytes of the image; nothing without a legacy region in this boot.
  std::optional<RecoveryMarkerBytes> RecoveryMarker() const;
  // Internal: the legacy region protocol functions.
  EFI_STATUS RegionOperation(const char *Operation, UINT32 Start, UINT32 Length, UINT32 *Granularity);

  // Internal: the protocol functions.
  EFI_STATUS GetBbsInfo(UINT16 *HddCount, HDD_INFO **HddInfo, UINT16 *BbsCount, BBS_TABLE **BbsTable);
  EFI_STATUS CheckPciRom(EFI_HANDLE PciHandle, VOID **RomImage, UINTN *RomSize, UINTN *Flags);
  EFI_STATUS LegacyBoot(BBS_BBS_DEVICE_PATH *BootOption, UINT32 LoadOptionsSize, VOID *LoadOptions);
  // Internal: the image for GetLegacyMemory (null when the CSM is not installed in this boot).
  uint8_t *LowMemoryForDrivers(size_t *Size);

  struct Instance;
  struct RegionInstance;

 private:
  void InstallLegacyRegion();
  Machine &M_;
  CsmDescription Desc_;
  std::vector<uint8_t> Low_;
  uint16_t Count_ = 0;
  bool Installed_ = false;
  std::vector<LegacyBootCall> Calls_;
  uint64_t GetBbsInfoCalls_ = 0;
  std::vector<EFI_HANDLE> CheckedRoms_;
  std::unique_ptr<Instance> Instance_;
  std::unique_ptr<RegionInstance> Region_;
  bool RegionInstalled_ = false;
  std::vector<LegacyRegionCall> RegionCalls_;
};

// Called by Machine::BeginBoot after InstallPiPlatform.
void InstallCsm(Machine &M);

// EMULATED_HARDWARE_PROTOCOL.GetLegacyMemory: the current machine's CSM image.
EFI_STATUS EFIAPI EmulatedGetLegacyMemory(VOID **Base, UINTN *Size);

}  // namespace emu
