// The boot-device inventory stand-in: fixed storage, lists relinked on every change.
#include "fakes/boot_device_inventory.h"

#include "fakes/fake_bytes.h"

// Holds boot devices in fixed arrays and shows them to drivers as circular linked lists, next to a
// table of protected descriptions. AddDevice fills the next free slot and relinks its list, and
// Publish chooses which lists and table the protocol exposes, with null for a hidden one.
// OnStartup casts the interface pointer back to the object, so Protocol_ has to be the first
// member. OnValue gets no such pointer and uses the instance that Install recorded.
static_assert(__is_standard_layout(BootDeviceInventory), "member 40 finds the object from its interface");

namespace {

// The instance whose member 39 (which gets no interface argument) is answered.
BootDeviceInventory *gInstalledInventory = nullptr;

// Returns Max when no NUL lies within the first Max characters, which is how CopyString recognises
// a string that is too long.
UINTN StringLength(const CHAR16 *S, UINTN Max) {
  UINTN N = 0;
  while (N < Max && S[N] != 0) ++N;
  return N;
}

// Copies S with its NUL into Out (Capacity characters); FALSE when it does not fit.
BOOLEAN CopyString(CHAR16 *Out, UINTN Capacity, const CHAR16 *S) {
  if (S == nullptr) {
    Out[0] = 0;
    return TRUE;
  }
  UINTN N = StringLength(S, Capacity);
  // The terminator needs a place too: with a Capacity of 4, three characters fit and four do not.
  if (N >= Capacity) return FALSE;
  for (UINTN i = 0; i <= N; ++i) Out[i] = S[i];
  return TRUE;
}

using fakes::ZeroBytes;

}  // namespace

BootDeviceInventory::~BootDeviceInventory() {
  if (gInstalledInventory == this) gInstalledInventory = nullptr;
}

// The publish choices and Handle_ survive a reset, so an installed inventory stays installed and
// shows empty lists.
VOID BootDeviceInventory::Reset() {
  ZeroBytes(&Protocol_, sizeof Protocol_);
  ZeroBytes(&Uefi_, sizeof Uefi_);
  ZeroBytes(&Legacy_, sizeof Legacy_);
  ZeroBytes(ProtectedStrings_, sizeof ProtectedStrings_);
  ZeroBytes(ProtectedPointers_, sizeof ProtectedPointers_);
  ProtectedTable_.Descriptions = ProtectedPointers_;
  ProtectedTable_.Count = 0;
  ZeroBytes(&ForeignTable_, sizeof ForeignTable_);
  StartupCalls_ = ValueCalls_ = LastValue_ = 0;
  Protocol_.StartupCall = OnStartup;
  Protocol_.ValueCall = OnValue;
  // Zeroed heads hold null links; relinking with a count of 0 points each head at itself, which is
  // how an empty circular list looks.
  Relink(Uefi_);
  Relink(Legacy_);
  Publish();
}

// Rebuilds all links from array order, so two entries give head, 0, 1, head. Any reordering made
// through the links is lost at the next AddDevice on that list.
VOID BootDeviceInventory::Relink(DeviceList &L) {
  LIST_ENTRY *Prev = &L.Head;
  for (UINTN i = 0; i < L.Count; ++i) {
    LIST_ENTRY *Link = &L.Entries[i].Device.Link;
    Prev->ForwardLink = Link;
    Link->BackLink = Prev;
    Prev = Link;
  }
  Prev->ForwardLink = &L.Head;
  L.Head.BackLink = Prev;
}

VOID BootDeviceInventory::Publish() {
  Protocol_.LegacyDeviceList = PublishLegacy_ ? &Legacy_.Head : nullptr;
  Protocol_.UefiDeviceList = PublishUefi_ ? &Uefi_.Head : nullptr;
  Protocol_.ProtectedDescriptions = PublishProtected_ ? &ProtectedTable_ : nullptr;
}

VOID BootDeviceInventory::PublishMembers(BOOLEAN Legacy, BOOLEAN Uefi, BOOLEAN Protected) {
  PublishLegacy_ = Legacy;
  PublishUefi_ = Uefi;
  PublishProtected_ = Protected;
  Publish();
}

// Keeps only the pointer, so the caller's array must outlive its use. It is shown even when
// protected descriptions are switched off, until PublishMembers or Reset publishes again.
VOID BootDeviceInventory::UseProtectedTable(CHAR16 **Descriptions, UINT64 Count) {
  ForeignTable_.Descriptions = Descriptions;
  ForeignTable_.Count = Count;
  Protocol_.ProtectedDescriptions = &ForeignTable_;
}

EFI_STATUS BootDeviceInventory::AddDevice(BOOT_DEVICE_LIST_KIND List, const BOOT_DEVICE_SETUP &Setup) {
  DeviceList &L = ListOf(List);
  if (L.Count >= kMaxDevices) return EFI_OUT_OF_RESOURCES;
  if (Setup.DevicePath != nullptr && (Setup.DevicePathSize < 4 || Setup.DevicePathSize > kMaxPathBytes))
    return EFI_INVALID_PARAMETER;
  // The slot is not counted until everything has been copied, so a name that is too long leaves
  // the list as it was.
  Entry &E = L.Entries[L.Count];
  ZeroBytes(&E, sizeof E);
  if (!CopyString(E.Name, kMaxNameChars, Setup.Name) || !CopyString(E.Category, kMaxCategoryChars, Setup.Category))
    return EFI_INVALID_PARAMETER;
  if (Setup.DevicePath != nullptr) {
    const UINT8 *P = reinterpret_cast<const UINT8 *>(Setup.DevicePath);
    for (UINTN i = 0; i < Setup.DevicePathSize; ++i) E.Path[i] = P[i];
    // Points at the entry's own copy, so the caller's path buffer may go away after the call.
    E.Device.DevicePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(E.Path);
  }
  E.Device.Key = Setup.Key;
  E.Device.OptionNumber = 0;
  E.Device.HiiHandle = Setup.HiiHandle;
  E.Device.NameId = Setup.NameId;
  E.Device.SortKey = Setup.SortKey;
  E.Device.DeviceClass = Setup.DeviceClass;
  E.Device.DeviceEnabled = Setup.Enabled;
  E.Device.Managed = Setup.Managed;
  // A missing category stays null for the driver, although CopyString has stored an empty string
  // in the entry.
  E.Device.CategoryName = Setup.Category != nullptr ? E.Category : nullptr;
  E.Device.Slot = Setup.Slot;
  ++L.Count;
  Relink(L);
  return EFI_SUCCESS;
}

EFI_STATUS BootDeviceInventory::AddProtected(const CHAR16 *Description) {
  UINTN N = static_cast<UINTN>(ProtectedTable_.Count);
  if (N >= kMaxProtected) return EFI_OUT_OF_RESOURCES;
  if (Description == nullptr || !CopyString(ProtectedStrings_[N], kMaxNameChars, Description))
    return EFI_INVALID_PARAMETER;
  ProtectedPointers_[N] = ProtectedStrings_[N];
  // Raised last, so a rejected description leaves the table unchanged.
  ProtectedTable_.Count = N + 1;
  return EFI_SUCCESS;
}

EFI_STATUS BootDeviceInventory::Install(EFI_BOOT_SERVICES *Bs) {
  if (Bs == nullptr) return EFI_INVALID_PARAMETER;
  if (Handle_ != nullptr) return EFI_ALREADY_STARTED;
  EFI_HANDLE H = nullptr;
  // A null handle asks the boot services for a new one. The local H keeps Handle_ null, meaning
  // not installed, if this fails.
  EFI_STATUS S = Bs->InstallProtocolInterface(&H, &gPlatformServicesProtocolGuid, EFI_NATIVE_INTERFACE, &Protocol_);
  if (EFI_ERROR(S)) return S;
  Handle_ = H;
  // The latest inventory to install receives the OnValue calls, even if another is still
  // installed.
  gInstalledInventory = this;
  return EFI_SUCCESS;
}

EFI_STATUS BootDeviceInventory::Uninstall(EFI_BOOT_SERVICES *Bs) {
  if (Bs == nullptr) return EFI_INVALID_PARAMETER;
  if (Handle_ == nullptr) return EFI_NOT_STARTED;
  EFI_STATUS S = Bs->UninstallProtocolInterface(Handle_, &gPlatformServicesProtocolGuid, &Protocol_);
  if (EFI_ERROR(S)) return S;
  Handle_ = nullptr;
  // Another inventory may have taken over since, and its registration must stay.
  if (gInstalledInventory == this) gInstalledInventory = nullptr;
  return EFI_SUCCESS;
}

UINTN BootDeviceInventory::Count(BOOT_DEVICE_LIST_KIND List) const { return ListOf(List).Count; }

// Returns the live record in the array, so changes made through it are what the driver sees.
BOOT_DEVICE *BootDeviceInventory::Record(BOOT_DEVICE_LIST_KIND List, UINTN Index) {
  DeviceList &L = ListOf(List);
  return Index < L.Count ? &L.Entries[Index].Device : nullptr;
}

const CHAR16 *BootDeviceInventory::Name(BOOT_DEVICE_LIST_KIND List, UINTN Index) const {
  const DeviceList &L = ListOf(List);
  return Index < L.Count ? L.Entries[Index].Name : nullptr;
}

LIST_ENTRY *BootDeviceInventory::Head(BOOT_DEVICE_LIST_KIND List) { return &ListOf(List).Head; }

EFI_STATUS EFIAPI BootDeviceInventory::OnStartup(PLATFORM_SERVICES_PROTOCOL *This) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  BootDeviceInventory *Self = reinterpret_cast<BootDeviceInventory *>(This);
  ++Self->StartupCalls_;
  return EFI_SUCCESS;
}

VOID EFIAPI BootDeviceInventory::OnValue(UINTN Value) {
  // Without an installed inventory there is nowhere to count the call, so it is dropped.
  if (gInstalledInventory == nullptr) return;
  ++gInstalledInventory->ValueCalls_;
  gInstalledInventory->LastValue_ = Value;
}
