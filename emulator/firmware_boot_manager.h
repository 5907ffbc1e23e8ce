// The platform's own boot manager between the drivers and the boot option, as OVMF's behaves when
// watched from outside (vm/scenarios/firmware-options.sh pins what it does). Host only.
//
// On a real machine the drivers run beside the firmware's boot manager, which keeps automatic
// options of its own for the bootable devices. With the machine-file switch
//   "platform": {"firmware_boot_manager": true}
//   "platform": {"firmware_boot_manager": {"boot_priority": ["disk0", "nvme0", "stick", "nic"]}}
// it runs in every boot after the drivers' passes, right before the "boot" moment (or at the end of
// the moments when there is none):
//  - every present disk (the whole disk, media present unless it is removable: an empty DVD drive
//    has one) and every load file of a network card (with "boot_priority": every card that list
//    names) gets an automatic option:
//    attributes LOAD_OPTION_ACTIVE, the device's path, no trailer and the firmware's 16-byte marker as
//    optional data, with the description the firmware gives such a device:
//      SATA   "UEFI <model> <serial> "          NVMe  "UEFI <model> <serial> <namespace>"
//      USB    "UEFI <manufacturer> <product> <serial>" (the USB strings that exist)
//      network "UEFI <kind> (MAC:<12 hex digits>)", one per load file of the card, in this order:
//        the MAC handle's ("mac_load_file": PXEv4, or PXEv6 for an IPv6-only card), IPv4's (PXEv4),
//        IPv6's (PXEv6), and with "http" IPv4/Uri()'s (HTTPv4) and IPv6/Uri()'s (HTTPv6). With both
//        stacks, HTTP and the MAC load file, as OVMF's network stack is seen on a virtio card, that is
//        "UEFI PXEv4 (MAC:..)", "UEFI PXEv4 (MAC:..) 2" (the IPv4 child), PXEv6, HTTPv4, HTTPv6;
//    a description already used by an earlier device gets " 2", " 3", ...;
//  - a stored option with the marker that is not byte for byte one of those is deleted (and dropped
//    from BootOrder); each expected option that is not stored under any number is written at the
//    lowest number no Boot#### uses and appended to BootOrder, removable disks first, then the
//    other devices in "boot_priority" order (without the list: disks, then cards, as described);
//  - an inactive option of others (no marker as its whole optional data; the drivers' device
//    options are inactive) leaves BootOrder; its variable stays;
//  - with "boot_priority" (the device ids in the order a QEMU boot index gives them): an option of
//    anyone that leads to no device of that list (its path starts with the device's path, a
//    card's MAC path for a network card, or is a short-form HD() path of one of its partitions) is
//    deleted, firmware-volume applications aside;
//    BootOrder is then sorted by the priority of the device each entry leads to, entries of one
//    device keeping their order, entries that lead to none last.
// The writes go to the store directly (they are not the drivers' calls, so the boot's counters and
// injected faults do not see them); the boot's "service_calls" get {"operation":
// "firmware_boot_manager", "status": "created Boot0005 Boot0006; deleted Boot0002; unlisted
// Boot0007"} ("unchanged" when nothing was written).
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "emulator/emulator.h"

namespace emu {

// Reads "firmware_boot_manager" of a "platform" object; false with the JSON path and the reason.
bool ParseFirmwareBootManager(const nlohmann::json &Platform, FirmwareBootManagerConfig *Out, std::string *Where,
                              std::string *What);

// Runs the firmware's boot manager step in the current boot (does nothing when not enabled).
void RunFirmwareBootManager(Machine &M);

// The firmware's marker in the optional data of its automatic options, as stored.
extern const std::vector<uint8_t> kFirmwareOptionMarker;

}  // namespace emu
