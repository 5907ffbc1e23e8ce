// The boot-device filter stand-in: a fixed table of excluded paths.
#include "fakes/boot_device_filter.h"

#include "fakes/installed_instance.h"

// Stores copies of whole device paths and answers the filter call by comparing the queried path
// with each copy. Exclude takes a path only if PathSize walks it to exactly the given size, so a
// match needs just equal size and equal bytes. The call carries no interface pointer, so OnFilter
// reaches the object through gInstalledFilter.
static_assert(__is_standard_layout(BootDeviceFilter), "the interface is the first member");

namespace {

// The instance that answers FilterBootDevice (which gets no interface argument).
BootDeviceFilter *gInstalledFilter = nullptr;

// The length is little-endian and read bytewise, so the node needs no alignment.
UINT16 NodeLengthOf(const UINT8 *Node) { return static_cast<UINT16>(Node[2] | (Node[3] << 8)); }

// Size of a well-formed path (end node included) within Max bytes; 0 when it is not one.
UINTN PathSize(const UINT8 *Path, UINTN Max) {
  UINTN At = 0;
  while (At + 4 <= Max) {
    const UINT16 Length = NodeLengthOf(Path + At);
    // A length below 4 is shorter than the node header, and 0 would keep the loop in place
    // forever. Max - At cannot wrap, because the loop condition keeps At below Max.
    if (Length < 4 || Length > Max - At) return 0;
    const bool End = Path[At] == 0x7F && Path[At + 1] == 0xFF;
    At += Length;
    if (End) return At;
  }
  return 0;
}

}  // namespace

BootDeviceFilter::~BootDeviceFilter() {
  if (gInstalledFilter == this) gInstalledFilter = nullptr;
}

// Handle_ and gInstalledFilter are left alone, so an installed filter stays installed.
VOID BootDeviceFilter::Reset() {
  Protocol_.FilterBootDevice = OnFilter;
  for (UINTN i = 0; i < kMaxPaths; ++i) Paths_[i].Size = 0;
  PathCount_ = 0;
  FailStatus_ = EFI_SUCCESS;
  Calls_ = ExcludedCalls_ = 0;
}

EFI_STATUS BootDeviceFilter::Exclude(const EFI_DEVICE_PATH_PROTOCOL *Path, UINTN Size) {
  if (PathCount_ >= kMaxPaths) return EFI_OUT_OF_RESOURCES;
  if (Path == nullptr || Size < 4 || Size > kMaxPathBytes) return EFI_INVALID_PARAMETER;
  const UINT8 *P = reinterpret_cast<const UINT8 *>(Path);
  // Also rejects bytes after the end node, where the walk stops short of Size.
  if (PathSize(P, Size) != Size) return EFI_INVALID_PARAMETER;
  PathEntry &E = Paths_[PathCount_++];
  for (UINTN i = 0; i < Size; ++i) E.Bytes[i] = P[i];
  E.Size = Size;
  return EFI_SUCCESS;
}

BOOLEAN BootDeviceFilter::IsExcluded(const EFI_DEVICE_PATH_PROTOCOL *Path) const {
  if (Path == nullptr) return FALSE;
  const UINT8 *P = reinterpret_cast<const UINT8 *>(Path);
  // A device path longer than any excluded one cannot be excluded: never walk past that bound.
  const UINTN Size = PathSize(P, kMaxPathBytes);
  if (Size == 0) return FALSE;
  for (UINTN i = 0; i < PathCount_; ++i) {
    if (Paths_[i].Size != Size) continue;
    UINTN k = 0;
    while (k < Size && Paths_[i].Bytes[k] == P[k]) ++k;
    if (k == Size) return TRUE;
  }
  return FALSE;
}

EFI_STATUS BootDeviceFilter::Install(EFI_BOOT_SERVICES *Bs) {
  return fakes::InstallInstance(Bs, gBootDeviceFilterProtocolGuid, &Protocol_, this, gInstalledFilter, Handle_);
}

EFI_STATUS BootDeviceFilter::Uninstall(EFI_BOOT_SERVICES *Bs) {
  return fakes::UninstallInstance(Bs, gBootDeviceFilterProtocolGuid, &Protocol_, this, gInstalledFilter, Handle_);
}

EFI_STATUS EFIAPI BootDeviceFilter::OnFilter(EFI_DEVICE_PATH_PROTOCOL *DevicePath, BOOLEAN *Include) {
  BootDeviceFilter *Self = gInstalledFilter;
  if (Self == nullptr || Include == nullptr) return EFI_INVALID_PARAMETER;
  ++Self->Calls_;
  if (EFI_ERROR(Self->FailStatus_)) return Self->FailStatus_;
  // *Include is written only for an excluded path; otherwise the caller's preset value stands.
  if (Self->IsExcluded(DevicePath)) {
    ++Self->ExcludedCalls_;
    *Include = FALSE;
  }
  return EFI_SUCCESS;
}
