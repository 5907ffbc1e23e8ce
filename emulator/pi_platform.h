// PI platform data of the emulated machine: the HOB list (hand-off table with the boot mode, GUID
// extension HOBs), further configuration tables, the PCD protocols, and the identities of devices
// (disk-info kinds and SCSI identification, the NVMe driver's component names, device
// descriptions). Host only.
//
// Like the hardware, the description persists across boots; every BeginBoot installs it afresh
// (after the devices): the HOB list as configuration table gEfiHobListGuid, each described table,
// EFI_PCD_PROTOCOL and PCD_PROTOCOL over a per-boot copy of the token values, and the identities.
// What drivers change during a boot (HOB data, PCD values) is gone at the next boot.
//
// Usage from C++:
//   emu::Machine M;
//   M.Pi().Description().BootMode = 4;
//   M.Pi().Description().Hobs.push_back({gEfiMemoryTypeInformationGuid, Bytes});
//   M.Pi().Description().Pcd.Spaces[SpaceGuid][2] = 1;
//   M.Pi().Description().Disks["ssd0"].Kind = "scsi";      // a disk described in M.Devices()
//   M.BeginBoot();
//   std::vector<uint8_t> Now = M.Pi().GuidHobData(gEfiMemoryTypeInformationGuid);
//
// Machine file ("platform" object, next to the device keys of emulator/devices.h):
//   "boot_mode": 0,
//   "hobs": [{"guid": "GUID", "data": "hex"}],                 (GUID extension HOBs, in order)
//   "config_tables": [{"guid": "GUID", "data": "hex"}],
//   "pcd": {"tokens": {"64": true, "45": 3}, "spaces": {"GUID": {"2": true}}},
//                                                              (values: true/false or an integer)
//   "device_descriptions": {"<device id>": "text"},            (DEVICE_DESCRIPTION_PROTOCOL)
//   "nvme_driver": {"component_name2": true, "component_name": true},
//   and in the entries of "disks" / "usb":
//     "disk_info": "ide" | "ahci" | "scsi" | "usb" | "nvme" | "none",  (default: by bus)
//     "vendor": "...", "product": "...",                       (SCSI INQUIRY bytes 8-15, 16-31;
//                                                               on USB devices "product" is the USB string)
//     "controller_name": "..."                                 (NVMe: the driver's controller name; default
//                                                               the firmware's form "<serial>-<model>-0",
//                                                               fields padded to 20 and 40)
// Model and peripheral type come from the disk's own "model" and "peripheral_type".
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "emulator/emulator.h"

namespace emu {

struct GuidBlock {
  EFI_GUID Guid = {};
  std::vector<uint8_t> Data;
};

// Token values; a boolean is stored as 0 or 1. Only declared tokens can be set.
struct PcdDatabase {
  std::map<uint64_t, uint64_t> Tokens;                                // PCD_PROTOCOL by number
  std::map<EFI_GUID, std::map<uint64_t, uint64_t>, GuidLess> Spaces;  // by token space
};

// How a described disk identifies itself (keyed by the disk's id in the hardware description).
struct DiskIdentity {
  // "" keeps the disk-info protocol the hardware installs; "ide", "ahci" answer IDENTIFY (and
  // INQUIRY for a CD), "scsi" and "usb" answer INQUIRY, "nvme" IDENTIFY CONTROLLER; "none" removes
  // the disk-info protocol.
  std::string Kind;
  std::string Vendor;          // INQUIRY vendor identification; empty: "ZQEMU"
  std::string Product;         // INQUIRY product identification; empty: the disk's model
  std::u16string ControllerName;  // NVMe; empty: the disk's model
};

struct NvmeDriverDesc {
  bool ComponentName2 = true;  // EFI_COMPONENT_NAME2_PROTOCOL, languages "en-US"
  bool ComponentName = true;   // EFI_COMPONENT_NAME_PROTOCOL, languages "eng"
};

struct PiPlatformDescription {
  uint32_t BootMode = 0;
  std::vector<GuidBlock> Hobs;
  std::vector<GuidBlock> ConfigTables;
  PcdDatabase Pcd;
  std::map<std::string, std::u16string> DeviceDescriptions;  // device id -> description
  std::map<std::string, DiskIdentity> Disks;                 // disk id -> identity
  NvmeDriverDesc NvmeDriver;
};

// Parses the PI keys of a "platform" object. On bad input returns false with *Where the JSON path
// ("platform.hobs[1].guid") and *What the problem.
bool ParsePiPlatform(const nlohmann::json &Platform, PiPlatformDescription *Out, std::string *Where,
                     std::string *What);

class PiPlatform {
 public:
  explicit PiPlatform(Machine &M);
  ~PiPlatform();
  PiPlatform(const PiPlatform &) = delete;
  PiPlatform &operator=(const PiPlatform &) = delete;

  PiPlatformDescription &Description() { return Desc_; }
  void SetDescription(PiPlatformDescription D) { Desc_ = std::move(D); }

  // Installs the description into the current boot (BeginBoot calls it after the hardware).
  void Install();

  // Current boot.
  void *HobList();                                         // null outside a boot
  std::vector<uint8_t> GuidHobData(const EFI_GUID &Name);  // as the list holds it now; empty if absent
  PcdDatabase &Pcd();                                      // this boot's values
  EFI_HANDLE NvmeDriverImage();                            // null without NVMe disks
  uint64_t ControllerNameCalls() const;

  struct BootState;

 private:
  Machine &M_;
  PiPlatformDescription Desc_;
  std::unique_ptr<BootState> Boot_;
};

// Called by Machine::BeginBoot after InstallHardware.
void InstallPiPlatform(Machine &M);

}  // namespace emu
