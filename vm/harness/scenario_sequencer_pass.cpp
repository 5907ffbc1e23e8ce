// Sequencer's boot-order pass under OVMF (three boots on one variable store).
//
// Every boot: the harness reports the store as the firmware left it, starts Sequencer.efi, publishes the platform's boot-device inventory
// (PLATFORM_SERVICES_PROTOCOL with one UEFI device: the ESP disk, by the device path the firmware
// shows for it, named through an HII string package the harness registers), then installs
// BOOT_STATUS_POINT_PROTOCOL (null interface, new handle). Sequencer's notification runs the pass
// inside that install; the harness records every SetVariable call made meanwhile and counts the
// two done events the pass signals. Then it reports the options, the disk-0 map, the marshal and
// all variables.
//
// Boot 0, fresh store: Sequencer's start-up decision finds no lists and installs the full-boot
// marker, so the pass takes the full path (option refresh, UEFI reconciliation). A platform
// without a CSM never gets a legacy list from the pass; the harness then stores the empty,
// disabled legacy list that setup would, so that the next start-up finds both lists.
// Boot 1: the lists are usable (no marker) and the upper CMOS bank reads 0xFF under QEMU, so the
// fast path runs: the stored marshal and maps are handed over again and nothing is written.
// Boot 2: the harness installs the full-boot marker itself before the pass, so the full path runs
// again on the settled store (the host checks that it changes nothing that matters).
#include "bootmanager/cmos.h"
#include "bootmanager/device_expansion.h"
#include "bootmanager/fast_boot_state.h"
#include "bootmanager/load_options.h"
#include "bootmanager/platform_variables.h"
#include "fakes/boot_device_inventory.h"
#include "interfaces/platform_moments.h"
#include "platform/device_path.h"
#include "platform/guids.h"
#include "platform/memory.h"
#include "platform/services.h"
#include "platform/uefi_hii_database.h"
#include "vm/harness/drivers.h"
#include "vm/harness/esp.h"
#include "vm/harness/paths.h"
#include "vm/harness/report.h"
#include "vm/harness/scenarios.h"
#include "vm/harness/serial.h"
#include "vm/harness/variable_writes.h"

// Placement construction into pool memory (no hosted <new> here); the tag keeps it apart from the
// standard placement form.
struct PoolPlacement {};
inline void *operator new(size_t, PoolPlacement, void *Where) noexcept { return Where; }

namespace vm {
namespace {

// The inventory's one UEFI device: the ESP disk.
constexpr UINT64 kEspDeviceKey = 0x5A51;
constexpr CHAR16 kEspDeviceName[] = u"ZQ VM ESP Disk";
constexpr CHAR16 kEspDeviceCategory[] = u"HDD:SATA";
constexpr CHAR8 kNameLanguage[] = "en-US";
constexpr EFI_STRING_ID kEspDeviceNameId = 1;
// The harness's own HII package list (the display names of its inventory devices).
constexpr EFI_GUID kHarnessNamesPackageListGuid = {
    0x3F0C6A52, 0x9B1E, 0x4D27, {0x8A, 0x44, 0x6E, 0x15, 0xC2, 0x7B, 0x90, 0xD3}};

// The firmware's own device-path-to-text protocol, to set its text beside ours in the report.
constexpr EFI_GUID kDevicePathToTextProtocolGuid = {
    0x8B843E20, 0x8132, 0x4852, {0x90, 0xCC, 0x55, 0x1A, 0x4E, 0x4A, 0x7F, 0x1C}};
struct DEVICE_PATH_TO_TEXT_PROTOCOL {
  CHAR16 *(EFIAPI *ConvertDeviceNodeToText)(const EFI_DEVICE_PATH_PROTOCOL *Node, BOOLEAN DisplayOnly,
                                            BOOLEAN AllowShortcuts);
  CHAR16 *(EFIAPI *ConvertDevicePathToText)(const EFI_DEVICE_PATH_PROTOCOL *Path, BOOLEAN DisplayOnly,
                                            BOOLEAN AllowShortcuts);
};
static_assert(sizeof(DEVICE_PATH_TO_TEXT_PROTOCOL) == 16);

constexpr UINTN kMaxOptionPath = 4096;
constexpr UINTN kMaxReportedChars = 1024;

// ---- The display name: one en-US string package ------------------------------------------

UINTN Ucs2Bytes(const CHAR16 *S) {
  UINTN N = 0;
  while (S[N] != 0) ++N;
  return (N + 1) * sizeof(CHAR16);
}

// Package list: header, one string package (ID 1 = the name), end package.
EFI_STATUS BuildNamePackageList(PoolBuffer *List) {
  const UINTN LanguageBytes = sizeof(kNameLanguage);
  const UINTN HeaderSize = HII_STRING_PACKAGE_FIXED_SIZE + LanguageBytes;
  const UINTN PackageSize = HeaderSize + 1 + Ucs2Bytes(kEspDeviceName) + 1;
  const UINTN Total = sizeof(EFI_HII_PACKAGE_LIST_HEADER) + PackageSize + sizeof(EFI_HII_PACKAGE_HEADER);
  if (!List->Allocate(Total)) return EFI_OUT_OF_RESOURCES;
  UINT8 *At = List->Data();
  ZeroMem(At, Total);
  CopyMem(At, &kHarnessNamesPackageListGuid, sizeof(EFI_GUID));
  WriteUnaligned32(At + sizeof(EFI_GUID), static_cast<UINT32>(Total));
  At += sizeof(EFI_HII_PACKAGE_LIST_HEADER);

  UINT8 *Package = At;
  WriteUnaligned32(Package, HiiPackageWord(static_cast<UINT32>(PackageSize), EFI_HII_PACKAGE_STRINGS));
  WriteUnaligned32(Package + 4, static_cast<UINT32>(HeaderSize));   // HdrSize
  WriteUnaligned32(Package + 8, static_cast<UINT32>(HeaderSize));   // StringInfoOffset
  WriteUnaligned16(Package + HII_STRING_PACKAGE_FIXED_SIZE - 2, 0); // LanguageName: none
  CopyMem(Package + HII_STRING_PACKAGE_FIXED_SIZE, kNameLanguage, LanguageBytes);
  At = Package + HeaderSize;
  *At++ = EFI_HII_SIBT_STRING_UCS2;
  for (const CHAR16 *C = kEspDeviceName;; ++C) {
    WriteUnaligned16(At, static_cast<UINT16>(*C));
    At += 2;
    if (*C == 0) break;
  }
  *At++ = EFI_HII_SIBT_END;
  WriteUnaligned32(At, HiiPackageWord(sizeof(EFI_HII_PACKAGE_HEADER), EFI_HII_PACKAGE_END));
  return EFI_SUCCESS;
}

EFI_HII_HANDLE RegisterDeviceName() {
  EFI_HII_DATABASE_PROTOCOL *Database = LocateProtocolInterface<EFI_HII_DATABASE_PROTOCOL>(gEfiHiiDatabaseProtocolGuid);
  EFI_STATUS Status = EFI_NOT_FOUND;
  EFI_HII_HANDLE Handle = nullptr;
  PoolBuffer List;
  if (Database != nullptr) Status = BuildNamePackageList(&List);
  if (Database != nullptr && !EFI_ERROR(Status)) {
    Status = Database->NewPackageList(Database, reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER *>(List.Data()),
                                      nullptr, &Handle);
  }
  ReportLine("RESULT").Text("hii.names").Status(Status);
  return EFI_ERROR(Status) ? nullptr : Handle;
}

// ---- The ESP disk -----------------------------------------------------------------------

// The ESP partition's path cut before its hard-drive node: the whole disk as the firmware shows
// it. Reported, together with the status of finding a block device at exactly that path.
EFI_DEVICE_PATH_PROTOCOL *EspDiskPath(UINTN *Size) {
  *Size = 0;
  UINTN PartitionSize = 0;
  const EFI_DEVICE_PATH_PROTOCOL *Partition = HandleDevicePath(EspDeviceHandle(), &PartitionSize);
  if (Partition == nullptr) {
    ReportLine("ERROR").Text("esp-path");
    return nullptr;
  }
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> Disk(DuplicateDevicePath(Partition));
  if (!Disk) return nullptr;
  DevicePathNode Node(Disk.Get(), PartitionSize);
  while (Node.IsValid() && !Node.IsEnd() && !Node.Is(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP)) Node = Node.Next();
  if (!Node.Is(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP)) {
    ReportLine("ERROR").Text("esp-no-hd-node");
    return nullptr;
  }
  SetEndNode(const_cast<EFI_DEVICE_PATH_PROTOCOL *>(Node.Raw()));
  *Size = BoundedPathSize(Disk.Get(), PartitionSize);

  EFI_DEVICE_PATH_PROTOCOL *Remaining = Disk.Get();
  EFI_HANDLE Handle = nullptr;
  EFI_STATUS Status = gBS->LocateDevicePath(&gEfiBlockIoProtocolGuid, &Remaining, &Handle);
  if (!EFI_ERROR(Status) && !DevicePathNode(Remaining, *Size).IsEnd()) Status = EFI_NOT_FOUND;
  ReportPathText("inventory.path", Disk.Get(), *Size);
  ReportLine("RESULT").Text("inventory.blockio").Status(Status);
  return Disk.Release();
}

// ---- The inventory ----------------------------------------------------------------------

// Lives in pool memory for the rest of the boot (the installed interface points into it).
BootDeviceInventory *PublishInventory(EFI_HII_HANDLE Names) {
  UINTN PathSize = 0;
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> Disk(EspDiskPath(&PathSize));
  VOID *Memory = AllocateZeroPool(sizeof(BootDeviceInventory));
  if (!Disk || Memory == nullptr) {
    FreePool(Memory);
    ReportLine("RESULT").Text("inventory.install").Status(EFI_OUT_OF_RESOURCES);
    return nullptr;
  }
  auto *Inventory = new (PoolPlacement{}, Memory) BootDeviceInventory();
  BOOT_DEVICE_SETUP Esp = {};
  Esp.Key = kEspDeviceKey;
  Esp.DevicePath = Disk.Get();
  Esp.DevicePathSize = PathSize;
  Esp.Name = kEspDeviceName;
  Esp.SortKey = 1;
  Esp.DeviceClass = BOOT_DEVICE_CLASS_FIXED;
  Esp.Enabled = TRUE;
  Esp.Managed = TRUE;
  Esp.Category = kEspDeviceCategory;
  Esp.Slot = 1;
  Esp.HiiHandle = Names;
  Esp.NameId = Names != nullptr ? kEspDeviceNameId : 0;
  EFI_STATUS Status = Inventory->AddDevice(BOOT_DEVICE_LIST_UEFI, Esp);
  if (!EFI_ERROR(Status)) Status = Inventory->Install(gBS);
  ReportLine("RESULT").Text("inventory.install").Status(Status);
  // An uninstalled inventory is never referenced again; an installed one stays for the boot.
  if (EFI_ERROR(Status)) {
    Inventory->~BootDeviceInventory();
    FreePool(Memory);
    return nullptr;
  }
  return Inventory;
}

// ---- Done events ------------------------------------------------------------------------

struct DoneCounter {
  UINTN Signals;
};

VOID EFIAPI CountSignal(EFI_EVENT, VOID *Context) { ++static_cast<DoneCounter *>(Context)->Signals; }

// A TPL_NOTIFY listener, so that it runs at once even inside the pass (which runs at
// TPL_CALLBACK) and every install is counted.
EFI_EVENT ListenForDoneEvent(const EFI_GUID &Guid, DoneCounter *Counter) {
  EFI_EVENT Event = nullptr;
  if (EFI_ERROR(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, CountSignal, Counter, &Event))) return nullptr;
  VOID *Registration = nullptr;
  if (EFI_ERROR(gBS->RegisterProtocolNotify(&Guid, Event, &Registration))) {
    gBS->CloseEvent(Event);
    return nullptr;
  }
  return Event;
}

// The done events' GUIDs (the pass signals them by installing and uninstalling a protocol).
constexpr EFI_GUID kUefiOrderDoneEventGuid = {0x55E74ABC, 0xB433, 0x4BD1, {0x8B, 0x98, 0xEF, 0xBD, 0xCB, 0xD9, 0xE8, 0x5A}};
constexpr EFI_GUID kLegacyOrderDoneEventGuid = {0x680FD8D3, 0xF70B, 0x44A3, {0x99, 0x4A, 0x89, 0x2D, 0x2A, 0x24, 0x29, 0x06}};

// ---- Reports ----------------------------------------------------------------------------

VOID ReportMarker(const CHAR8 *Key) {
  ReportLine("RESULT").Text(Key).Decimal(HasProtocolInstance(gFullBootMarkerProtocolGuid) ? 1 : 0);
}

// The 16-bit numbers of an order-style variable (BootOrder).
UINTN ReadOrder(PoolPtr<UINT8> *Order) {
  UINTN Size = 0;
  Order->Reset(static_cast<UINT8 *>(GetVariableCopy(EFI_BOOT_ORDER_VARIABLE_NAME, &gEfiGlobalVariableGuid, &Size)));
  return *Order ? Size / sizeof(UINT16) : 0;
}

VOID ReportFirmwareText(const CHAR8 *Key, UINTN Number, const EFI_DEVICE_PATH_PROTOCOL *Path) {
  auto *ToText = LocateProtocolInterface<DEVICE_PATH_TO_TEXT_PROTOCOL>(kDevicePathToTextProtocolGuid);
  if (ToText == nullptr || ToText->ConvertDevicePathToText == nullptr || Path == nullptr) return;
  CHAR16 *Text = ToText->ConvertDevicePathToText(Path, FALSE, FALSE);
  if (Text == nullptr) return;
  ReportLine("RESULT").Text(Key).Hex(Number, 4).Ucs2(Text, kMaxReportedChars);
  gBS->FreePool(Text);
}

// "RESULT <key> <number> <read status> <attributes> <tag> <optional data> <description> <path>",
// plus "<key>.fwtext <number> <firmware's text of the path>" and, for a short-form hard-drive
// path, "<key>.expanded <number> <text of its expansion>".
VOID ReportOption(const CHAR8 *Key, UINT16 Number) {
  BOOT_LOAD_OPTION Option;
  ZeroMem(&Option, sizeof(Option));
  EFI_STATUS Status = LoadOptionByNumber(Number, &Option);
  {
    ReportLine Line("RESULT");
    Line.Text(Key).Hex(Number, 4).Status(Status);
    if (EFI_ERROR(Status)) return;
    Line.Hex(Option.Attributes, 8).Hex(Option.Tag, 8).Bytes(Option.OptionalData, Option.OptionalDataSize);
    Line.Ucs2(Option.Description, 128);
    const UINTN PathSize = BoundedPathSize(Option.FilePath, kMaxOptionPath);
    PoolPtr<CHAR16> Text(PathSize != 0 ? DevicePathToText(Option.FilePath, PathSize) : nullptr);
    if (Text)
      Line.Ucs2(Text.Get(), kMaxReportedChars);
    else
      Line.Text("-");
  }
  CHAR8 Sub[48];
  const CHAR8 Fw[] = ".fwtext", Ex[] = ".expanded";
  UINTN n = 0;
  for (; Key[n] != 0 && n < 32; ++n) Sub[n] = Key[n];
  for (UINTN i = 0; i < sizeof(Fw); ++i) Sub[n + i] = Fw[i];
  ReportFirmwareText(Sub, Number, Option.FilePath);
  if (IsShortFormHardDrivePath(Option.FilePath)) {
    for (UINTN i = 0; i < sizeof(Ex); ++i) Sub[n + i] = Ex[i];
    PoolPtr<EFI_DEVICE_PATH_PROTOCOL> Expanded(ExpandHardDrivePath(Option.FilePath));
    UINTN ExpandedSize = Expanded ? BoundedPathSize(Expanded.Get(), kMaxOptionPath) : 0;
    PoolPtr<CHAR16> Text(ExpandedSize != 0 ? DevicePathToText(Expanded.Get(), ExpandedSize) : nullptr);
    ReportLine Line("RESULT");
    Line.Text(Sub).Hex(Number, 4);
    if (Text)
      Line.Ucs2(Text.Get(), kMaxReportedChars);
    else
      Line.Text("-");
  }
  ReleaseLoadOption(&Option);
}

// Every option of BootOrder, then the entries of ZQ_UefiBootOrder that BootOrder does not hold.
VOID ReportOptions(const CHAR8 *Key) {
  PoolPtr<UINT8> Order;
  const UINTN Count = ReadOrder(&Order);
  for (UINTN i = 0; i < Count; ++i) ReportOption(Key, ReadUnaligned16(Order.Get() + 2 * i));
  BOOT_ORDER_LIST List;
  if (EFI_ERROR(ReadBootOrderList(ZQ_UEFI_BOOT_ORDER_NAME, &List))) return;
  for (UINTN e = 0; e < List.EntryCount(); ++e) {
    bool InOrder = false;
    for (UINTN i = 0; i < Count && !InOrder; ++i) InOrder = ReadUnaligned16(Order.Get() + 2 * i) == List.EntryAt(e);
    if (!InOrder) ReportOption(Key, List.EntryAt(e));
  }
}

// "RESULT disk0map <read status> <parse status> <count>", then "RESULT disk0map.string <i> <text>".
VOID ReportDisk0Map() {
  UINTN Size = 0;
  PoolPtr<UINT8> Record(static_cast<UINT8 *>(GetVariableCopy(ZQ_DISK0_MAP_UEFI_NAME, &gVendorVariableGuid, &Size)));
  if (!Record) {
    ReportLine("RESULT").Text("disk0map").Status(EFI_NOT_FOUND);
    return;
  }
  Disk0MapView View;
  EFI_STATUS Status = View.Parse(Record.Get(), Size);
  ReportLine("RESULT").Text("disk0map").Status(EFI_SUCCESS).Status(Status).Decimal(EFI_ERROR(Status) ? 0 : View.Count());
  if (EFI_ERROR(Status)) return;
  UINTN Offset = 0, Index = 0, StringSize = 0;
  const UINT8 *String = nullptr;
  while (View.Next(&Offset, &String, &StringSize)) {
    // The string is unaligned in the record: copy it before reading it as UCS-2.
    PoolPtr<CHAR16> Text(static_cast<CHAR16 *>(AllocateCopyPool(StringSize, String)));
    ReportLine Line("RESULT");
    Line.Text("disk0map.string").Decimal(Index++);
    if (Text && StringSize >= sizeof(CHAR16))
      Line.Ucs2(Text.Get(), StringSize / sizeof(CHAR16));
    else
      Line.Text("-");
  }
}

// "RESULT marshal <text>" (the stored UEFI marshal, line breaks as %000A), or "-" when absent.
VOID ReportMarshal() {
  UINTN Size = 0;
  PoolPtr<UINT8> Raw(static_cast<UINT8 *>(GetVariableCopy(UEFI_STRING_MARSHAL_NAME, &gVendorVariableGuid, &Size)));
  ReportLine Line("RESULT");
  Line.Text("marshal");
  const UINTN Chars = Size / sizeof(CHAR16);
  PoolPtr<CHAR16> Text(Raw ? static_cast<CHAR16 *>(AllocateZeroPool((Chars + 1) * sizeof(CHAR16))) : nullptr);
  if (!Text) {
    Line.Text("-");
    return;
  }
  CopyMem(Text.Get(), Raw.Get(), Chars * sizeof(CHAR16));
  Line.Ucs2(Text.Get(), Chars);
}

// The empty legacy list with the mode off: what setup stores on a platform without legacy boot.
VOID StoreLegacyListIfAbsent() {
  BOOT_ORDER_LIST Legacy;
  EFI_STATUS Status = ReadBootOrderList(ZQ_LEGACY_BOOT_ORDER_NAME, &Legacy);
  ReportLine("RESULT").Text("legacy.after-pass").Status(Status);
  if (!EFI_ERROR(Status)) return;
  ZeroMem(&Legacy, sizeof(Legacy));
  ReportLine("RESULT").Text("legacy.stored").Status(WriteBootOrderList(ZQ_LEGACY_BOOT_ORDER_NAME, &Legacy));
}

EFI_STATUS StartSequencer() {
  DriverRun Runs[kDriverCount];
  InitializeDriverRuns(Runs);
  DriverRun &Sequencer = Runs[0];  // the default load order starts with Sequencer
  LoadAndStartDriver(Sequencer);
  if (EFI_ERROR(Sequencer.LoadStatus)) return Sequencer.LoadStatus;
  return Sequencer.StartStatus;
}

// Installs the boot-status point and reports what the pass did meanwhile.
EFI_STATUS SignalBootStatusPoint(BootDeviceInventory *Inventory) {
  DoneCounter UefiDone = {0}, LegacyDone = {0};
  EFI_EVENT UefiEvent = ListenForDoneEvent(kUefiOrderDoneEventGuid, &UefiDone);
  EFI_EVENT LegacyEvent = ListenForDoneEvent(kLegacyOrderDoneEventGuid, &LegacyDone);
  EFI_STATUS Status;
  EFI_HANDLE Handle = nullptr;
  {
    VariableWriteRecorder Writes;
    Status = gBS->InstallProtocolInterface(&Handle, &gBootStatusPointProtocolGuid, EFI_NATIVE_INTERFACE, nullptr);
    ReportLine("RESULT").Text("bootstatus.install").Status(Status);
    Writes.Report();
  }
  ReportLine("RESULT").Text("done.events").Decimal(UefiDone.Signals).Decimal(LegacyDone.Signals);
  if (UefiEvent != nullptr) gBS->CloseEvent(UefiEvent);
  if (LegacyEvent != nullptr) gBS->CloseEvent(LegacyEvent);
  if (Inventory != nullptr)
    ReportLine("RESULT").Text("inventory.calls").Decimal(Inventory->StartupCalls()).Decimal(Inventory->ValueCalls());
  return Status;
}

}  // namespace

BootDeviceInventory *PublishEspInventory() { return PublishInventory(RegisterDeviceName()); }

EFI_STATUS RunInventoryAndBootStatusPoint() {
  return SignalBootStatusPoint(PublishEspInventory());
}

EFI_STATUS RunSequencerPass(const ScenarioConfig &Config) {
  ReportLine("RESULT").Text("cmos.upper.EB").Hex(ReadCmosByte(CmosUpperBank, CMOS_FAST_BOOT_FLAGS), 2);
  // The store as the firmware left it before any driver of ours ran ("ZQVM VARBEFORE" lines; the
  // "ZQVM VAR" lines at the end are the store after the pass).
  ReportVariables("VARBEFORE");
  ReportOptions("option.before");
  ReportMarker("marker.before");
  EFI_STATUS Status = StartSequencer();
  ReportMarker("marker.after");
  if (EFI_ERROR(Status)) {
    ReportVariables();
    return Status;
  }
  if (Config.Boot >= 2) ReportLine("RESULT").Text("marker.forced").Status(InstallFullBootMarker());
  // What the pass will see: the same test, made from the harness's image.
  ReportLine("RESULT").Text("fastboot.active").Decimal(IsFastBootActive() ? 1 : 0);

  EFI_HII_HANDLE Names = RegisterDeviceName();
  BootDeviceInventory *Inventory = PublishInventory(Names);
  Status = SignalBootStatusPoint(Inventory);

  ReportOptions("option");
  ReportDisk0Map();
  ReportMarshal();
  if (Config.Boot == 0) StoreLegacyListIfAbsent();
  ReportVariables();
  return Status;
}

}  // namespace vm
