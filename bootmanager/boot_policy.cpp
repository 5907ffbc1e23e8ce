// The vendor boot policy (see boot_policy.h).
#include "bootmanager/boot_policy.h"

#include "bootmanager/legacy_options.h"
#include "bootmanager/option_classes.h"
#include "platform/device_path.h"
#include "platform/uefi_legacy.h"

namespace {

// The lists and ZQ_BootOptions as the policy sees them: all three, or none.
struct VendorLists {
  const BOOT_ORDER_LIST *Uefi = nullptr;
  const BOOT_ORDER_LIST *Legacy = nullptr;
  const ZQ_BOOT_OPTIONS *Options = nullptr;
  BOOLEAN Present() const { return Uefi != nullptr && Legacy != nullptr && Options != nullptr; }
};

VendorLists LoadLists() {
  VendorLists L;
  if (!LoadVendorLists(FALSE)) return L;
  L.Uefi = CachedUefiBootOrder();
  L.Legacy = CachedLegacyBootOrder();
  L.Options = CachedBootOptions();
  return L;
}

// A network option: the path ends with an IPv4/IPv6 node, or it is a BBS path of an embedded
// network device.
BOOLEAN IsNetworkOption(const BOOT_LOAD_OPTION *Option) {
  if (IsNetworkPath(Option->FilePath)) return TRUE;
  const BBS_BBS_DEVICE_PATH *Bbs = LegacyOptionBbsNode(Option);
  return Bbs != nullptr && ReadUnaligned16(&Bbs->DeviceType) == BBS_EMBED_NETWORK ? TRUE : FALSE;
}

// The gate: applications always; other options need their list's mode enabled.
BOOLEAN PassesGate(const BOOT_LOAD_OPTION *Option, const VendorLists &Lists, BOOLEAN Bbs) {
  if ((Option->Attributes & LOAD_OPTION_CATEGORY_APP) != 0) return TRUE;
  if (!Lists.Present()) return FALSE;
  return (Bbs ? Lists.Legacy->ModeEnabled : Lists.Uefi->ModeEnabled) != 0 ? TRUE : FALSE;
}

// TRUE when the option's number is listed in List with its Enabled byte 0.
BOOLEAN IsDisabledInList(const BOOT_LOAD_OPTION *Option, const BOOT_ORDER_LIST *List) {
  if (List == nullptr || Option->OptionNumber >= LOAD_OPTION_NUMBER_NONE) return FALSE;
  const UINT16 Number = static_cast<UINT16>(Option->OptionNumber);
  for (UINTN i = 0; i < List->EntryCount(); ++i) {
    if (List->EntryAt(i) == Number && List->Enabled[i] == 0) return TRUE;
  }
  return FALSE;
}

}  // namespace

BOOLEAN IsPermittedByDeviceRules(const BOOT_LOAD_OPTION *Option) {
  if (Option == nullptr || Option->FilePath == nullptr) return FALSE;
  const VendorLists Lists = LoadLists();
  if (IsUsbOption(Option)) {
    if (Lists.Present() && Lists.Options->UsbBootEnabled()) return TRUE;
    return IsNetworkOption(Option);
  }
  if (GetTagDeviceClass(Option->Tag) != DEVICE_CLASS_REMOVABLE_BLOCK) return TRUE;
  if (IsNetworkOption(Option)) return TRUE;
  return Lists.Present() && Lists.Options->RemovableBootEnabled() ? TRUE : FALSE;
}

BOOLEAN IsBootPermitted(const BOOT_LOAD_OPTION *Option) {
  if (Option == nullptr || Option->FilePath == nullptr) return FALSE;
  const VendorLists Lists = LoadLists();
  const BOOLEAN Bbs = IsBbsDevicePath(Option->FilePath) ? TRUE : FALSE;
  if (!PassesGate(Option, Lists, Bbs)) return FALSE;
  if (Lists.Present() && IsDisabledInList(Option, Bbs ? Lists.Legacy : Lists.Uefi)) return FALSE;
  if (!IsPermittedByDeviceRules(Option)) return FALSE;
  if (Option->Signature == BOOT_OPTION_SIGNATURE && (Option->Tag & TAG_BOOT_BLOCKED) != 0) return FALSE;
  return TRUE;
}
