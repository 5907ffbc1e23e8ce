// What the firmware's own boot manager does with the options it created, as seen from a boot
// option: every boot reports the variables; boots 0 and 1 then change some of the firmware's
// automatic options the way a boot-order pass could (a new description, dropped from BootOrder,
// the variable deleted but still listed, the marker in the optional data dropped, made inactive,
// moved to another number), so that the next boot's report shows which of them the firmware
// re-creates, repairs or leaves alone. The options are found by their device path's last node
// and the disk's text, never by number.
#include "bootmanager/load_options.h"
#include "platform/device_path.h"
#include "platform/guids.h"
#include "platform/memory.h"
#include "platform/services.h"
#include "vm/harness/esp.h"
#include "vm/harness/report.h"
#include "vm/harness/scenarios.h"
#include "vm/harness/serial.h"

namespace vm {
namespace {

// The option number as four upper-case hex digits after "Boot".
VOID OptionName(UINT16 Number, CHAR16 *Name) {
  const CHAR16 Prefix[] = u"Boot";
  for (UINTN i = 0; i < 4; ++i) Name[i] = Prefix[i];
  for (UINTN i = 0; i < 4; ++i) {
    UINT16 Nibble = (Number >> (12 - 4 * i)) & 0xF;
    Name[4 + i] = static_cast<CHAR16>(Nibble < 10 ? u'0' + Nibble : u'A' + Nibble - 10);
  }
  Name[8] = 0;
}

// True when the UCS-2 description at the start of a Boot#### (after attributes and path length)
// contains Needle.
bool DescriptionHas(const UINT8 *Data, UINTN Size, const CHAR16 *Needle) {
  if (Size < 8) return false;
  UINTN Chars = (Size - 6) / 2;
  const UINT8 *Text = Data + 6;
  for (UINTN Start = 0; Start < Chars; ++Start) {
    UINTN k = 0;
    for (; Needle[k] != 0 && Start + k < Chars; ++k) {
      CHAR16 C = static_cast<CHAR16>(Text[2 * (Start + k)] | (Text[2 * (Start + k) + 1] << 8));
      if (C == 0 || C != Needle[k]) break;
    }
    if (Needle[k] == 0) return true;
    CHAR16 C = static_cast<CHAR16>(Text[2 * Start] | (Text[2 * Start + 1] << 8));
    if (C == 0) break;
  }
  return false;
}

// Finds the first Boot#### in BootOrder whose description contains Needle.
bool FindListed(const CHAR16 *Needle, UINT16 *Number) {
  UINTN Size = 0;
  PoolPtr<UINT16> Order(static_cast<UINT16 *>(GetVariableCopy(u"BootOrder", &gEfiGlobalVariableGuid, &Size)));
  if (!Order) return false;
  for (UINTN i = 0; i < Size / 2; ++i) {
    CHAR16 Name[9];
    OptionName(Order.Get()[i], Name);
    UINTN OptionSize = 0;
    PoolPtr<UINT8> Data(static_cast<UINT8 *>(GetVariableCopy(Name, &gEfiGlobalVariableGuid, &OptionSize)));
    if (Data && DescriptionHas(Data.Get(), OptionSize, Needle)) {
      *Number = Order.Get()[i];
      return true;
    }
  }
  return false;
}

constexpr UINT32 kAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

EFI_STATUS WriteOption(UINT16 Number, const UINT8 *Data, UINTN Size) {
  CHAR16 Name[9];
  OptionName(Number, Name);
  return gRT->SetVariable(Name, const_cast<EFI_GUID *>(&gEfiGlobalVariableGuid), kAttributes, Size,
                          const_cast<UINT8 *>(Data));
}

// Rewrites BootOrder without Number (Replacement != 0: with Replacement in its place).
EFI_STATUS EditOrder(UINT16 Number, UINT16 Replacement) {
  UINTN Size = 0;
  PoolPtr<UINT16> Order(static_cast<UINT16 *>(GetVariableCopy(u"BootOrder", &gEfiGlobalVariableGuid, &Size)));
  if (!Order) return EFI_NOT_FOUND;
  UINTN Kept = 0;
  for (UINTN i = 0; i < Size / 2; ++i) {
    if (Order.Get()[i] == Number) {
      if (Replacement != 0) Order.Get()[Kept++] = Replacement;
    } else {
      Order.Get()[Kept++] = Order.Get()[i];
    }
  }
  return gRT->SetVariable(const_cast<CHAR16 *>(u"BootOrder"), const_cast<EFI_GUID *>(&gEfiGlobalVariableGuid),
                          kAttributes, Kept * 2, Order.Get());
}

// The edit of one option, reported as "EDIT <what> <number> <status>".
VOID Report(const CHAR8 *What, UINT16 Number, EFI_STATUS Status) {
  ReportLine("EDIT").Text(What).Hex(Number, 4).Status(Status);
}

// A new description for the disk on SATA port 0 (the pass shortens the firmware's name).
VOID RenameFirstDisk() {
  UINT16 Number = 0;
  if (FindListed(u"QM00001", &Number)) {
    CHAR16 Name[9];
    OptionName(Number, Name);
    UINTN Size = 0;
    PoolPtr<UINT8> Old(static_cast<UINT8 *>(GetVariableCopy(Name, &gEfiGlobalVariableGuid, &Size)));
    // Attributes, path length, "QEMU HARDDISK " instead of the old text, then path and data.
    UINTN OldText = 6;
    while (OldText + 1 < Size && (Old.Get()[OldText] | Old.Get()[OldText + 1]) != 0) OldText += 2;
    OldText += 2;
    constexpr CHAR16 kNew[] = u"QEMU HARDDISK ";
    UINTN NewSize = 6 + sizeof(kNew) + (Size - OldText);
    PoolPtr<UINT8> New(static_cast<UINT8 *>(AllocatePool(NewSize)));
    CopyMem(New.Get(), Old.Get(), 6);
    CopyMem(New.Get() + 6, kNew, sizeof(kNew));
    CopyMem(New.Get() + 6 + sizeof(kNew), Old.Get() + OldText, Size - OldText);
    Report("renamed", Number, WriteOption(Number, New.Get(), NewSize));
  }
}

// Moves the option whose description contains Needle to number To: written there, listed in its
// place, the old number deleted.
VOID MoveOption(const CHAR16 *Needle, UINT16 To) {
  UINT16 Number = 0;
  if (!FindListed(Needle, &Number)) return;
  CHAR16 Name[9];
  OptionName(Number, Name);
  UINTN Size = 0;
  PoolPtr<UINT8> Data(static_cast<UINT8 *>(GetVariableCopy(Name, &gEfiGlobalVariableGuid, &Size)));
  EFI_STATUS Status = WriteOption(To, Data.Get(), Size);
  if (!EFI_ERROR(Status)) Status = EditOrder(Number, To);
  if (!EFI_ERROR(Status)) Status = gRT->SetVariable(Name, const_cast<EFI_GUID *>(&gEfiGlobalVariableGuid), 0, 0, nullptr);
  Report("moved", Number, Status);
}

// Writes an option of ours for the harness's own file (optional data "ZQ", or the firmware's marker
// followed by an option trailer as the drivers' device options carry it), appended to BootOrder:
// ShortForm starts the path at the partition's HD node, otherwise the full path is used.
VOID AddOwnOption(UINT16 Number, const CHAR16 *Description, bool ShortForm, UINT32 Attributes = LOAD_OPTION_ACTIVE, bool Marker = false) {
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> Full(EspFileDevicePath(u"\\EFI\\BOOT\\BOOTX64.EFI"));
  if (!Full) {
    Report(ShortForm ? "own-short" : "own-full", Number, EFI_NOT_FOUND);
    return;
  }
  const EFI_DEVICE_PATH_PROTOCOL *Path = Full.Get();
  if (ShortForm) {
    while (!IsEndNode(Path) && !(Path->Type == MEDIA_DEVICE_PATH && Path->SubType == MEDIA_HARDDRIVE_DP)) {
      Path = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(reinterpret_cast<const UINT8 *>(Path) + NodeLength(Path));
    }
  }
  UINTN PathSize = DevicePathSize(Path);
  UINTN DescriptionSize = 0;
  while (Description[DescriptionSize / 2] != 0) DescriptionSize += 2;
  DescriptionSize += 2;
  const UINT8 Plain[] = {'Z', 'Q'};
  const UINT8 WithMarker[] = {0x4e, 0xac, 0x08, 0x81, 0x11, 0x9f, 0x59, 0x4d, 0x85, 0x0e, 0xe2, 0x1a, 0x52, 0x2c, 0x59, 0xb2, 0x13, 0x88, 0xd2, 0x02, 0x49, 0x53, 0x51, 0x5a};
  const UINT8 *Data = Marker ? WithMarker : Plain;
  const UINTN DataSize = Marker ? sizeof(WithMarker) : sizeof(Plain);
  UINTN Size = 6 + DescriptionSize + PathSize + DataSize;
  PoolPtr<UINT8> Option(static_cast<UINT8 *>(AllocatePool(Size)));
  CopyMem(Option.Get(), &Attributes, 4);
  UINT16 PathLength = static_cast<UINT16>(PathSize);
  CopyMem(Option.Get() + 4, &PathLength, 2);
  CopyMem(Option.Get() + 6, Description, DescriptionSize);
  CopyMem(Option.Get() + 6 + DescriptionSize, Path, PathSize);
  CopyMem(Option.Get() + 6 + DescriptionSize + PathSize, Data, DataSize);
  EFI_STATUS Status = WriteOption(Number, Option.Get(), Size);
  if (!EFI_ERROR(Status)) {
    UINTN OrderSize = 0;
    PoolPtr<UINT16> Order(static_cast<UINT16 *>(GetVariableCopy(u"BootOrder", &gEfiGlobalVariableGuid, &OrderSize)));
    PoolPtr<UINT16> Longer(static_cast<UINT16 *>(AllocatePool(OrderSize + 2)));
    if (Order) CopyMem(Longer.Get(), Order.Get(), OrderSize);
    Longer.Get()[OrderSize / 2] = Number;
    Status = gRT->SetVariable(const_cast<CHAR16 *>(u"BootOrder"), const_cast<EFI_GUID *>(&gEfiGlobalVariableGuid),
                              kAttributes, OrderSize + 2, Longer.Get());
  }
  Report(ShortForm ? "own-short" : "own-full", Number, Status);
}

VOID EditAfterFirstBoot() {
  UINT16 Number = 0;
  RenameFirstDisk();
  // Two options of ours for the same file: does the firmware keep options it did not create?
  AddOwnOption(0x0300, u"ZQ short form", true);
  AddOwnOption(0x0301, u"ZQ full path", false);
  // Inactive options of ours: a full path, one with the marker and a trailer, a short form.
  AddOwnOption(0x0302, u"ZQ inactive plain", false, 0, false);
  AddOwnOption(0x0303, u"ZQ inactive marker", false, 0, true);
  AddOwnOption(0x0304, u"ZQ inactive short", true, 0, false);
  // The NVMe disk's option dropped from BootOrder, its variable kept.
  if (FindListed(u"NVMe", &Number)) Report("unlisted", Number, EditOrder(Number, 0));
  // The disk on SATA port 2: its variable deleted, its number left in BootOrder.
  if (FindListed(u"QM00005", &Number)) {
    CHAR16 Name[9];
    OptionName(Number, Name);
    Report("deleted-listed", Number,
           gRT->SetVariable(Name, const_cast<EFI_GUID *>(&gEfiGlobalVariableGuid), 0, 0, nullptr));
  }
  // The first PXEv4 option loses the 16 bytes of optional data after its path.
  if (FindListed(u"PXEv4 (MAC:525400123456)", &Number)) {
    CHAR16 Name[9];
    OptionName(Number, Name);
    UINTN Size = 0;
    PoolPtr<UINT8> Data(static_cast<UINT8 *>(GetVariableCopy(Name, &gEfiGlobalVariableGuid, &Size)));
    UINT16 PathLength = static_cast<UINT16>(Data.Get()[4] | (Data.Get()[5] << 8));
    UINTN Text = 6;
    while (Text + 1 < Size && (Data.Get()[Text] | Data.Get()[Text + 1]) != 0) Text += 2;
    Text += 2;
    Report("no-marker", Number, WriteOption(Number, Data.Get(), Text + PathLength));
  }
  // The USB stick's option made inactive.
  if (FindListed(u"USB", &Number)) {
    CHAR16 Name[9];
    OptionName(Number, Name);
    UINTN Size = 0;
    PoolPtr<UINT8> Data(static_cast<UINT8 *>(GetVariableCopy(Name, &gEfiGlobalVariableGuid, &Size)));
    Data.Get()[0] &= static_cast<UINT8>(~LOAD_OPTION_ACTIVE);
    Report("inactive", Number, WriteOption(Number, Data.Get(), Size));
  }
}

VOID EditAfterSecondBoot() {
  // The HTTPv4 option moved to number 0x0100. Then the USB stick's option moves to 0x0200, which
  // frees number 0001 below the first disk's, and the first disk's option is renamed again: whether
  // the firmware rewrites it under its number or re-creates it at the lowest free one shows.
  MoveOption(u"HTTPv4", 0x0100);
  MoveOption(u"USB", 0x0200);
  RenameFirstDisk();
}

}  // namespace

EFI_STATUS RunFirmwareOptions(const ScenarioConfig &Config) {
  ReportVariables();
  if (Config.Boot == 0) EditAfterFirstBoot();
  if (Config.Boot == 1) EditAfterSecondBoot();
  return EFI_SUCCESS;
}

}  // namespace vm
