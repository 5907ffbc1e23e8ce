// Classes of load options that the boot policies share.
#include "bootmanager/option_classes.h"

#include "bootmanager/bbs_table.h"
#include "bootmanager/legacy_options.h"
#include "bootmanager/platform_variables.h"
#include "platform/device_path.h"
#include "platform/memory.h"

// Sorts load options into USB, network and restricted-removable classes from the stored option
// alone. IsRestrictedRemovable builds on the other two: it starts from the device class in the
// tag, then rules out USB options, BBS network entries and paths that IsNetworkPath accepts. The
// option is only read, and no state is kept between calls.
BOOLEAN IsUsbOption(const BOOT_LOAD_OPTION *Option) {
  if (Option == nullptr || Option->FilePath == nullptr) return FALSE;
  if (IsBbsDevicePath(Option->FilePath) && Option->OptionalData != nullptr &&
      Option->OptionalDataSize >= sizeof(UINT16)) {
    const UINT16 Index = ReadUnaligned16(Option->OptionalData);
    // An index outside the range settles nothing: the path is still searched for a USB node below.
    if (Index >= LEGACY_BBS_INDEX_USB_OPTION_FIRST && Index <= LEGACY_BBS_INDEX_USB_LAST) return TRUE;
  }
  return PathHasUsbNode(Option->FilePath, DEVICE_PATH_MAX_SIZE) ? TRUE : FALSE;
}

BOOLEAN IsNetworkPath(const EFI_DEVICE_PATH_PROTOCOL *Path, UINTN MaxSize) {
  DevicePathNode Last;
  for (DevicePathNode N(Path, MaxSize); N.IsValid(); N = N.Next()) {
    if (N.IsEnd()) {
      return Last.Is(MESSAGING_DEVICE_PATH, MSG_IPv4_DP) || Last.Is(MESSAGING_DEVICE_PATH, MSG_IPv6_DP) ? TRUE : FALSE;
    }
    // Last trails N by one node, so a path of IPv4, URI, end is judged by its URI node and gives
    // FALSE.
    Last = N;
  }
  return FALSE;
}

BOOLEAN IsNetworkPath(const EFI_DEVICE_PATH_PROTOCOL *Path) { return IsNetworkPath(Path, DEVICE_PATH_MAX_SIZE); }

BOOLEAN IsRestrictedRemovable(const BOOT_LOAD_OPTION *Option) {
  if (Option == nullptr || Option->FilePath == nullptr) return FALSE;
  if (GetTagDeviceClass(Option->Tag) != DEVICE_CLASS_REMOVABLE_BLOCK) return FALSE;
  if (IsUsbOption(Option)) return FALSE;
  UINT16 DeviceType = 0;
  if (GetBbsDeviceType(Option->FilePath, DEVICE_PATH_MAX_SIZE, &DeviceType) &&
      DeviceType == BBS_EMBED_NETWORK) {
    return FALSE;
  }
  return IsNetworkPath(Option->FilePath) ? FALSE : TRUE;
}
