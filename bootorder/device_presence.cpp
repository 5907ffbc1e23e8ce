/*
 * Decides by device-path lookups whether a path or a boot option names something the firmware
 * currently exposes, and whether two paths, or a BBS entry and a path, mean the same device. An
 * option check reduces to a path check: a short-form hard-drive path is expanded first and then
 * handled like a full one. The path check runs the same exact handle lookup for one protocol after
 * another. The PCI check finds a function by its location and leaves the comparison to the common
 * path match. No state is kept between calls, so an answer holds only for the handles installed at
 * that moment.
 */
#include "bootorder/device_presence.h"

#include "bootmanager/device_expansion.h"
#include "platform/guids.h"
#include "platform/memory.h"
#include "platform/services.h"
#include "platform/strings.h"

namespace {

// The handle whose path equals Path exactly (end node aside) among the handles with Protocol.
bool LocateExactHandle(const EFI_GUID &Protocol, const EFI_DEVICE_PATH_PROTOCOL *Path, EFI_HANDLE *Handle) {
  // LocateDevicePath moves this pointer past the part it matched; the caller's path itself is not
  // changed.
  EFI_DEVICE_PATH_PROTOCOL *Remaining = const_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path);
  EFI_HANDLE Found = nullptr;
  if (EFI_ERROR(gBS->LocateDevicePath(&Protocol, &Remaining, &Found)) || Found == nullptr) return false;
  // The lookup also succeeds for the closest parent. For a partition path of which only the disk
  // has a handle, it returns the disk with the partition node left over, which must not count as a
  // match.
  if (Remaining == nullptr || !DevicePathNode(Remaining, DEVICE_PATH_MAX_SIZE).IsEnd()) return false;
  *Handle = Found;
  return true;
}

}  // namespace

EFI_BLOCK_IO_PROTOCOL *IsDevicePathPresent(const EFI_DEVICE_PATH_PROTOCOL *Path, BOOLEAN *Present) {
  if (Present != nullptr) *Present = FALSE;
  if (Path == nullptr || gBS == nullptr) return nullptr;
  EFI_HANDLE Handle = nullptr;
  if (LocateExactHandle(gEfiBlockIoProtocolGuid, Path, &Handle)) {
    EFI_BLOCK_IO_PROTOCOL *BlockIo = nullptr;
    // A matching handle that yields no interface is not final: the lookup goes on with the other
    // two protocols.
    if (!EFI_ERROR(gBS->HandleProtocol(Handle, &gEfiBlockIoProtocolGuid, reinterpret_cast<VOID **>(&BlockIo))) &&
        BlockIo != nullptr) {
      if (Present != nullptr) *Present = TRUE;
      return BlockIo;
    }
  }
  // Here *Present can become TRUE while the return value stays null, so a null return alone does
  // not mean absent.
  if (LocateExactHandle(gEfiSimpleFileSystemProtocolGuid, Path, &Handle) ||
      LocateExactHandle(gEfiLoadFileProtocolGuid, Path, &Handle)) {
    if (Present != nullptr) *Present = TRUE;
  }
  return nullptr;
}

EFI_BLOCK_IO_PROTOCOL *IsOptionPresent(const BOOT_LOAD_OPTION *Option, BOOLEAN *Present) {
  if (Present != nullptr) *Present = FALSE;
  if (Option == nullptr || Option->FilePath == nullptr) return nullptr;
  if (!IsShortFormHardDrivePath(Option->FilePath)) return IsDevicePathPresent(Option->FilePath, Present);
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> Expanded(ExpandHardDrivePath(Option->FilePath));
  if (!Expanded) return nullptr;
  return IsDevicePathPresent(Expanded.Get(), Present);
}

BOOLEAN IsProtectedDescription(const BOOT_LOAD_OPTION *Option) {
  if (Option == nullptr || Option->Description == nullptr || Option->FilePath == nullptr) return FALSE;
  if (IsBbsDevicePath(Option->FilePath)) return FALSE;
  PLATFORM_SERVICES_PROTOCOL *Services = LocatePlatformServices();
  if (Services == nullptr || Services->ProtectedDescriptions == nullptr) return FALSE;
  const PROTECTED_DESCRIPTION_TABLE *Table = Services->ProtectedDescriptions;
  if (Table->Descriptions == nullptr) return FALSE;
  const UINTN Count = Table->Count > PROTECTED_DESCRIPTION_LIMIT ? PROTECTED_DESCRIPTION_LIMIT
                                                                  : static_cast<UINTN>(Table->Count);
  // Comparing over the description's own length and NUL never reads a table string past its end.
  const UINTN Chars = StrLen(Option->Description) + 1;
  for (UINTN i = 0; i < Count; ++i) {
    // Chars includes the NUL, so only whole strings match: "Disk" compares five characters and
    // differs from "Disk 2" at the fifth.
    if (Table->Descriptions[i] != nullptr && StrnCmp(Option->Description, Table->Descriptions[i], Chars) == 0) return TRUE;
  }
  return FALSE;
}

BOOLEAN DeviceMatches(const EFI_DEVICE_PATH_PROTOCOL *A, const EFI_DEVICE_PATH_PROTOCOL *B, BOOLEAN NetworkMode) {
  if (A == nullptr || B == nullptr) return FALSE;
  if (NetworkMode) {
    // The nodes before the address are not compared, so two IPv4 paths on different adapters
    // match. One IPv4 and one IPv6 path fall through to the full comparison.
    if (PathEndsWithIpv4(A) && PathEndsWithIpv4(B)) return TRUE;
    if (PathEndsWithIpv6(A) && PathEndsWithIpv6(B)) return TRUE;
  }
  return DevicePathMatches(A, B) ? TRUE : FALSE;
}

BOOLEAN PciFunctionOfBbsEntryMatches(const BBS_TABLE &Entry, const EFI_DEVICE_PATH_PROTOCOL *Path, BOOLEAN NetworkMode) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (gBS == nullptr ||
      EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gEfiPciIoProtocolGuid, nullptr, &Count, &Handles))) {
    return FALSE;
  }
  PoolPtr<EFI_HANDLE> Owned(Handles);
  for (UINTN i = 0; i < Count; ++i) {
    EFI_PCI_IO_PROTOCOL *PciIo = HandleInterface<EFI_PCI_IO_PROTOCOL>(Handles[i], gEfiPciIoProtocolGuid);
    if (PciIo == nullptr || PciIo->GetLocation == nullptr) continue;
    UINTN Segment = 0, Bus = 0, Device = 0, Function = 0;
    if (EFI_ERROR(PciIo->GetLocation(PciIo, &Segment, &Bus, &Device, &Function))) continue;
    if (Bus != Entry.Bus || Device != Entry.Device || Function != Entry.Function) continue;
    EFI_DEVICE_PATH_PROTOCOL *FunctionPath = HandleDevicePath(Handles[i]);
    // The first function found at the entry's location settles the answer; without a path it ends
    // the search with FALSE.
    if (FunctionPath == nullptr) return FALSE;
    return DeviceMatches(FunctionPath, Path, NetworkMode) ? TRUE : FALSE;
  }
  return FALSE;
}
