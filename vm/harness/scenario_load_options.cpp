// Load options on OVMF's variable store, through the boot manager library.
//
// Boot 0: writes a Boot#### with its 8-byte trailer through AddLoadOptionVariable (the number
// lands at the end of BootOrder), reads it back, then puts an orphan number (no Boot#### behind
// it) into BootOrder and into ZQ_UefiBootOrder and lets CollectBootOptions prune it.
// Boot 1 (after a shutdown, same variable store): finds the stored option again by its content.
// The host checks the raw variables in the report of both boots.
#include "bootmanager/load_options.h"
#include "bootmanager/platform_variables.h"
#include "platform/device_path.h"
#include "platform/guids.h"
#include "platform/services.h"
#include "vm/harness/esp.h"
#include "vm/harness/report.h"
#include "vm/harness/scenarios.h"
#include "vm/harness/serial.h"

namespace vm {
namespace {

constexpr CHAR16 kDescription[] = u"ZQ VM Option";
constexpr UINT8 kOptionalData[] = {'Z', 'Q', 'V', 'M', 0x01, 0x02};
// DeviceClass 2 (fixed block device, bits 3-10) with TAG_VALID: a tag word the library must store
// and return unchanged.
constexpr UINT32 kTag = (2u << 3) | TAG_VALID;
// An option number that OVMF never allocates on a fresh store.
constexpr UINT16 kOrphanNumber = 0x0ABC;

// Releases a record's buffers when it goes out of scope.
class ScopedLoadOption {
 public:
  ScopedLoadOption() { ZeroMem(&Option_, sizeof(Option_)); }
  ~ScopedLoadOption() { ReleaseLoadOption(&Option_); }
  ScopedLoadOption(const ScopedLoadOption &) = delete;
  ScopedLoadOption &operator=(const ScopedLoadOption &) = delete;
  BOOT_LOAD_OPTION *Get() { return &Option_; }
  BOOT_LOAD_OPTION *operator->() { return &Option_; }

 private:
  BOOT_LOAD_OPTION Option_;
};

VOID ReportBootOrder(const CHAR8 *Key) {
  UINTN Size = 0;
  PoolPtr<UINT8> Order(static_cast<UINT8 *>(GetVariableCopy(EFI_BOOT_ORDER_VARIABLE_NAME, &gEfiGlobalVariableGuid, &Size)));
  ReportLine("RESULT").Text(Key).Bytes(Order.Get(), Size);
}

// The option this scenario writes: the harness's own file on the ESP, so that the path is one the
// firmware can resolve.
EFI_STATUS BuildOption(BOOT_LOAD_OPTION *Option) {
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> Path(EspFileDevicePath(u"\\EFI\\BOOT\\BOOTX64.EFI"));
  if (!Path) return EFI_NOT_FOUND;
  BOOT_OPTION_TRAILER Trailer = {kTag, BOOT_OPTION_SIGNATURE};
  return InitializeLoadOption(Option, LOAD_OPTION_NUMBER_NONE, LOAD_OPTION_TYPE_BOOT, LOAD_OPTION_ACTIVE, kDescription,
                              Path.Get(), kOptionalData, sizeof(kOptionalData), &Trailer);
}

// 1 when Read holds what Written holds: content (FindLoadOption's match), attributes and trailer.
UINTN SameOption(BOOT_LOAD_OPTION *Written, BOOT_LOAD_OPTION *Read) {
  return FindLoadOption(Written, Read, 1) == 0 && Read->Attributes == Written->Attributes &&
                 Read->Tag == Written->Tag && Read->Signature == BOOT_OPTION_SIGNATURE &&
                 Read->OptionNumber == Written->OptionNumber && Read->OptionType == LOAD_OPTION_TYPE_BOOT
             ? 1
             : 0;
}

VOID ReportRecord(const CHAR8 *Key, const BOOT_LOAD_OPTION *Option) {
  ReportLine("RESULT")
      .Text(Key)
      .Hex(Option->OptionNumber, 4)
      .Hex(Option->Attributes, 8)
      .Hex(Option->Tag, 8)
      .Hex(Option->Signature, 8)
      .Bytes(Option->OptionalData, Option->OptionalDataSize)
      .Ucs2(Option->Description, 64);
}

EFI_STATUS WriteAndPrune() {
  ReportBootOrder("bootorder.before");
  ScopedLoadOption Written;
  EFI_STATUS Status = BuildOption(Written.Get());
  ReportLine("RESULT").Text("initialize").Status(Status);
  if (EFI_ERROR(Status)) return Status;

  Status = AddLoadOptionVariable(Written.Get(), LOAD_OPTION_POSITION_LAST);
  ReportLine("RESULT").Text("add").Status(Status).Hex(Written->OptionNumber, 4);
  if (EFI_ERROR(Status)) return Status;
  ReportBootOrder("bootorder.added");

  ScopedLoadOption Read;
  Status = LoadOptionByNumber(static_cast<UINT16>(Written->OptionNumber), Read.Get());
  ReportLine("RESULT").Text("readback").Status(Status);
  if (EFI_ERROR(Status)) return Status;
  ReportRecord("readback.record", Read.Get());
  ReportLine("RESULT").Text("readback.match").Decimal(SameOption(Written.Get(), Read.Get()));

  // The orphan: in BootOrder and in the vendor list, with no Boot#### behind it.
  CHAR16 OrphanName[LOAD_OPTION_NAME_CHARS];
  BuildLoadOptionName(LOAD_OPTION_TYPE_BOOT, kOrphanNumber, OrphanName);
  Status = ReadLoadOptionVariable(OrphanName, &gEfiGlobalVariableGuid, nullptr);
  ReportLine("RESULT").Text("orphan.variable").Status(Status);
  Status = AddOptionToOrder(EFI_BOOT_ORDER_VARIABLE_NAME, kOrphanNumber, LOAD_OPTION_POSITION_LAST);
  ReportLine("RESULT").Text("orphan.add").Status(Status);
  if (EFI_ERROR(Status)) return Status;
  BOOT_ORDER_LIST List;
  ZeroMem(&List, sizeof(List));
  List.Count = 2;
  List.SetEntryAt(0, kOrphanNumber);
  List.SetEntryAt(1, static_cast<UINT16>(Written->OptionNumber));
  List.Sequence[0] = 2;
  List.Sequence[1] = 1;
  List.Enabled[0] = 0;
  List.Enabled[1] = 1;
  List.ModeEnabled = 1;
  Status = WriteBootOrderList(ZQ_UEFI_BOOT_ORDER_NAME, &List);
  ReportLine("RESULT").Text("vendorlist.write").Status(Status);
  if (EFI_ERROR(Status)) return Status;
  ReportBootOrder("bootorder.orphaned");

  UINTN Count = 0;
  BOOT_LOAD_OPTION *Collected = CollectBootOptions(&Count);
  ReportLine Numbers("RESULT");
  Numbers.Text("collected").Decimal(Count);
  for (UINTN i = 0; i < Count; ++i) Numbers.Hex(Collected[i].OptionNumber, 4);
  Numbers.End();
  ReleaseLoadOptionArray(Collected, Count);
  ReportBootOrder("bootorder.collected");
  return EFI_SUCCESS;
}

EFI_STATUS FindAfterReset() {
  ReportBootOrder("bootorder.boot1");
  ScopedLoadOption Key;
  EFI_STATUS Status = BuildOption(Key.Get());
  if (EFI_ERROR(Status)) return Status;
  UINTN Number = LocateStoredOptionNumber(Key.Get());
  ReportLine("RESULT").Text("located").Hex(Number, 5);
  if (Number >= LOAD_OPTION_NUMBER_NONE) return EFI_NOT_FOUND;
  ScopedLoadOption Read;
  Status = LoadOptionByNumber(static_cast<UINT16>(Number), Read.Get());
  ReportLine("RESULT").Text("readback").Status(Status);
  if (EFI_ERROR(Status)) return Status;
  ReportRecord("readback.record", Read.Get());
  Key->OptionNumber = Number;
  ReportLine("RESULT").Text("readback.match").Decimal(SameOption(Key.Get(), Read.Get()));
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS RunLoadOptions(const ScenarioConfig &Config) {
  EFI_STATUS Status = Config.Boot == 0 ? WriteAndPrune() : FindAfterReset();
  ReportVariables();
  return Status;
}

}  // namespace vm
