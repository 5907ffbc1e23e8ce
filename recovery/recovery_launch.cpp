// The recovery launch: self-encrypting drives, graphics mode, and the GPT or legacy boot of the
// target that discovery stored.
#include "recovery/recovery_launch.h"

#include "bootmanager/bbs_table.h"
#include "bootmanager/device_expansion.h"
#include "bootmanager/legacy_options.h"
#include "platform/device_path.h"
#include "platform/guids.h"
#include "platform/memory.h"
#include "platform/services.h"
#include "platform/trace.h"
#include "platform/uefi_device_protocols.h"
#include "platform/graphics_modes.h"
#include "recovery/legacy_marker.h"
#include "recovery/recovery_target.h"
#include "recovery/self_encrypting.h"

namespace {

// Owns a load option built here.
class BuiltOption {
 public:
  BuiltOption() { ZeroMem(&O_, sizeof(O_)); }
  BuiltOption(const BuiltOption &) = delete;
  BuiltOption &operator=(const BuiltOption &) = delete;
  ~BuiltOption() { ReleaseLoadOption(&O_); }
  BOOT_LOAD_OPTION *Get() { return &O_; }

 private:
  BOOT_LOAD_OPTION O_;
};

// One GPT recovery option: the partition, a file node, optional data. Returns the build status.
EFI_STATUS BuildGptOption(EFI_HANDLE Partition, const CHAR16 *File, const UINT8 *Data, UINT32 DataSize,
                          BuiltOption *Out) {
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> Path(AppendFileNode(Partition, File));
  if (!Path) return EFI_OUT_OF_RESOURCES;
  return InitializeLoadOption(Out->Get(), LOAD_OPTION_NUMBER_NONE, LOAD_OPTION_TYPE_BOOT, LOAD_OPTION_ACTIVE, File,
                              Path.Get(), Data, DataSize, /* Trailer */ nullptr);
}

EFI_STATUS LaunchGptTarget(EFI_HANDLE Partition) {
  // An attempt skipped because pool ran out (the option not built, or not stored for its boot) is
  // no failed boot: the launch then returns that status rather than EFI_LOAD_ERROR.
  EFI_STATUS Skipped = EFI_SUCCESS;
  {
    BuiltOption First;
    const EFI_STATUS Built = BuildGptOption(Partition, RECOVERY_BOOT_MANAGER_PATH, nullptr, 0, &First);
    if (EFI_ERROR(Built)) {
      Skipped = TraceStatus(Built, "recovery: the recovery boot manager's option");
    } else {
      BootRecoveryOption(First.Get());
      if (First.Get()->Status == EFI_OUT_OF_RESOURCES) Skipped = EFI_OUT_OF_RESOURCES;
    }
  }
  BuiltOption Second;
  const EFI_STATUS Built = BuildGptOption(Partition, OS_BOOT_MANAGER_PATH,
                                          reinterpret_cast<const UINT8 *>(RECOVERY_BCD_LOAD_OPTIONS),
                                          sizeof(RECOVERY_BCD_LOAD_OPTIONS), &Second);
  if (EFI_ERROR(Built)) return Built;
  BootRecoveryOption(Second.Get());
  if (Second.Get()->Status == EFI_OUT_OF_RESOURCES) Skipped = EFI_OUT_OF_RESOURCES;
  return EFI_ERROR(Skipped) ? Skipped : EFI_LOAD_ERROR;
}

// Bus, device and function of the PCI controller above the disk.
bool ControllerLocation(const EFI_DEVICE_PATH_PROTOCOL *DiskPath, UINTN *Bus, UINTN *Device, UINTN *Function) {
  EFI_DEVICE_PATH_PROTOCOL *Remaining = const_cast<EFI_DEVICE_PATH_PROTOCOL *>(DiskPath);
  EFI_HANDLE Controller = nullptr;
  if (EFI_ERROR(gBS->LocateDevicePath(&gEfiPciIoProtocolGuid, &Remaining, &Controller))) return false;
  auto *PciIo = HandleInterface<EFI_PCI_IO_PROTOCOL>(Controller, gEfiPciIoProtocolGuid);
  UINTN Segment = 0;
  return PciIo != nullptr && !EFI_ERROR(PciIo->GetLocation(PciIo, &Segment, Bus, Device, Function));
}

}  // namespace

BOOLEAN FindRecoveryBbsIndex(const EFI_DEVICE_PATH_PROTOCOL *DiskPath, const BBS_TABLE_VIEW *Bbs, UINT16 *Index) {
  if (DiskPath == nullptr || Bbs == nullptr || Bbs->Entries == nullptr || Index == nullptr) return FALSE;
  const UINTN Count = Bbs->Count > BBS_TABLE_MAX_ENTRIES ? BBS_TABLE_MAX_ENTRIES : Bbs->Count;
  const SATA_DEVICE_PATH *Sata = nullptr;
  bool Nvme = false, Vendor = false;
  for (DevicePathNode N(DiskPath, DEVICE_PATH_MAX_SIZE); N.IsValid() && !N.IsEndEntire(); N = N.Next()) {
    if (Sata == nullptr && N.Is(MESSAGING_DEVICE_PATH, MSG_SATA_DP)) Sata = N.As<SATA_DEVICE_PATH>();
    Nvme = Nvme || N.Is(MESSAGING_DEVICE_PATH, MSG_NVME_NAMESPACE_DP);
    Vendor = Vendor || N.Is(HARDWARE_DEVICE_PATH, HW_VENDOR_DP);
  }
  UINTN Bus = 0, Device = 0, Function = 0;
  if (Sata != nullptr) {
    if (!ControllerLocation(DiskPath, &Bus, &Device, &Function)) return FALSE;
    const UINT16 Port = ReadUnaligned16(&Sata->HBAPortNumber);
    const UINT16 Multiplier = ReadUnaligned16(&Sata->PortMultiplierPortNumber);
    for (UINTN i = 0; i < Count; ++i) {
      const BBS_TABLE &E = Bbs->Entries[i];
      UINT32 EntryPort = 0;
      if (!BbsEntrySataPort(E, &EntryPort) || !BbsEntryAtPciLocation(E, Bus, Device, Function)) continue;
      if (EntryPort == Port && E.IBV2 == Multiplier) {
        *Index = static_cast<UINT16>(i);
        return TRUE;
      }
    }
    return FALSE;
  }
  if (Nvme) {
    if (!ControllerLocation(DiskPath, &Bus, &Device, &Function)) return FALSE;
    for (UINTN i = 0; i < Count; ++i) {
      const BBS_TABLE &E = Bbs->Entries[i];
      if (IsNvmeBbsEntry(E) && BbsEntryAtPciLocation(E, Bus, Device, Function)) {
        *Index = static_cast<UINT16>(i);
        return TRUE;
      }
    }
    return FALSE;
  }
  if (Vendor && Count > RECOVERY_VENDOR_NODE_BBS_INDEX) {
    *Index = RECOVERY_VENDOR_NODE_BBS_INDEX;
    return TRUE;
  }
  return FALSE;
}

EFI_STATUS BootLegacyRecoveryDisk(EFI_HANDLE Disk) {
  // The look-up's own status is the launch's answer when the CSM is absent; the table is read
  // through the library's one reader (count bounded, an interface without GetBbsInfo refused).
  VOID *Interface = nullptr;
  EFI_STATUS Status = gBS->LocateProtocol(&gEfiLegacyBiosProtocolGuid, nullptr, &Interface);
  if (EFI_ERROR(Status)) return Status;
  if (Interface == nullptr) return EFI_NOT_FOUND;
  BBS_TABLE_VIEW Bbs;
  Status = ReadBbsTable(static_cast<EFI_LEGACY_BIOS_PROTOCOL *>(Interface), &Bbs);
  if (EFI_ERROR(Status)) return Status;
  if (Disk == nullptr) return EFI_NOT_STARTED;
  const EFI_DEVICE_PATH_PROTOCOL *DiskPath = HandleDevicePath(Disk);
  if (DiskPath == nullptr) return EFI_NOT_FOUND;

  UINT16 Index = 0;
  if (!FindRecoveryBbsIndex(DiskPath, &Bbs, &Index)) return EFI_SUCCESS;

  UINTN Count = 0;
  BOOT_LOAD_OPTION *Options = CollectBootOptions(&Count);
  for (UINTN i = 0; i < Count; ++i) {
    UINT16 OptionIndex = 0;
    if (IsLegacyBbsOption(&Options[i]) && LegacyOptionBbsIndex(&Options[i], &OptionIndex) && OptionIndex == Index)
      BootRecoveryOption(&Options[i]);
  }
  ReleaseLoadOptionArray(Options, Count);
  return EFI_DEVICE_ERROR;
}

EFI_STATUS SelectLargestGraphicsMode() {
  EFI_GRAPHICS_OUTPUT_PROTOCOL *Gop = ConsoleGraphicsOutput();
  if (Gop == nullptr) return EFI_UNSUPPORTED;
  return Gop->SetMode(Gop, LargestGraphicsMode(Gop));
}

EFI_STATUS LaunchRecoveryTarget() {
  PrepareSelfEncryptingDrives();
  EFI_HANDLE Target = nullptr;
  if (!EFI_ERROR(ReadRecoveryHandleVariable(GPT_RECOVERY_HANDLE_VARIABLE, &Target)) && Target != nullptr)
    return LaunchGptTarget(Target);
  if (EFI_ERROR(ReadRecoveryHandleVariable(MBR_RECOVERY_HANDLE_VARIABLE, &Target)) || Target == nullptr)
    return EFI_NOT_STARTED;
  const EFI_STATUS Status = UpdateLegacyRecoveryMarker(LegacyMarkerArm, 0);
  if (EFI_ERROR(Status)) return TraceStatus(Status, "recovery: arming the legacy recovery marker");
  return BootLegacyRecoveryDisk(Target);
}

EFI_STATUS EFIAPI LaunchLocalRecovery() {
  const UINTN FailedBefore = FailedAllocationCount();
  EFI_STATUS SearchStatus = EFI_SUCCESS;
  EFI_STATUS Status = EFI_SUCCESS;
  if (FindGptRecoveryTarget(&SearchStatus) || FindMbrRecoveryTarget(&SearchStatus)) {
    SelectLargestGraphicsMode();  // a console without graphics output keeps its mode
    Status = LaunchRecoveryTarget();
  } else if (EFI_ERROR(SearchStatus)) {
    return TraceStatus(SearchStatus, "recovery: the target search failed");
  }
  // The launch's usual outcomes (no target found; every attempt came back) hold only when nothing
  // was skipped: an allocation that failed on the way may have cost the search a volume, an
  // attempt its option or the boot policy its lists (a refused boot).
  const BOOLEAN Usual = Status == EFI_SUCCESS || Status == EFI_LOAD_ERROR || Status == EFI_DEVICE_ERROR;
  if (Usual && FailedAllocationCount() != FailedBefore)
    return TraceStatus(EFI_OUT_OF_RESOURCES, "recovery: pool ran out during the launch");
  return Status;
}
