// Classes of load options that the boot policies of every driver linking the library share.
#pragma once

#include "bootmanager/load_options.h"

// TRUE for a BBS option whose index (the first 16 bits of its optional data) is 18, 19 or 20, and
// for an option whose path holds a USB (3/5) or USB-class (3/15) node. FALSE for null.
BOOLEAN IsUsbOption(const BOOT_LOAD_OPTION *Option);
// TRUE when the last node before the end node is IPv4 (3/12) or IPv6 (3/13): a network boot path.
// A path that is malformed, or not terminated within MaxSize bytes, is not a network path.
BOOLEAN IsNetworkPath(const EFI_DEVICE_PATH_PROTOCOL *Path, UINTN MaxSize);
BOOLEAN IsNetworkPath(const EFI_DEVICE_PATH_PROTOCOL *Path);

// TRUE when the tag's DeviceClass is 1 (removable block device), the option is not USB, its path is
// not a BBS path of DeviceType 6 (embedded network) and does not end with an IPv4 or IPv6 node.
BOOLEAN IsRestrictedRemovable(const BOOT_LOAD_OPTION *Option);
