// Setup's exit, defaults and launch actions that hand the work to an outside service (defaults,
// commit and exit, firmware update) or mirror an option into CMOS for the next boot.
#include "bootmanager/cmos.h"
#include "interfaces/setup_actions.h"
#include "platform/guids.h"
#include "platform/hii_forms.h"
#include "platform/ifr_reader.h"
#include "platform/memory.h"
#include "platform/services.h"
#include "platform/strings.h"
#include "setup/configurator.h"

namespace {

namespace q = question;

BOOLEAN IsQuestion(const QUESTION_CALLBACK_CONTEXT *Context, EFI_QUESTION_ID Id) {
  return Context != nullptr && Context->QuestionId == Id;
}

// The restart that ends an "and Exit" action; it does not return on a machine that resets.
VOID ColdReset() { gRT->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr); }

// A defaults request of value 0 to one slot of SETUP_DEFAULTS_PROTOCOL, when the service is there.
// Its result is not used: the restart follows in every case.
VOID CallDefaults(SETUP_DEFAULTS_CALL SETUP_DEFAULTS_PROTOCOL::*Slot) {
  auto *Defaults = LocateProtocolInterface<SETUP_DEFAULTS_PROTOCOL>(gSetupDefaultsProtocolGuid);
  if (Defaults == nullptr || Defaults->*Slot == nullptr) return;
  DEFAULTS_PARAMETER Parameter = {DEFAULTS_PARAMETER_TYPE, 0, 0};
  DEFAULTS_REQUEST Request = {};
  Request.ParameterCount = 1;
  Request.Parameter = &Parameter;
  (Defaults->*Slot)(&Request);
}

// One buffer varstore declared by some form set of the HII database.
struct VarstoreRecord {
  EFI_GUID Guid;
  CHAR16 *Name;  // pool, converted from the IFR's ASCII name
  UINT16 Size;
};

// The varstores of every form package in the HII database, each (name, GUID) once (the first size
// seen is kept). Bounded: a database with more varstores than this keeps the first ones.
class VarstoreList {
 public:
  static constexpr UINTN kMax = 256;
  VarstoreList() = default;
  VarstoreList(const VarstoreList &) = delete;
  VarstoreList &operator=(const VarstoreList &) = delete;
  ~VarstoreList() {
    for (UINTN I = 0; I < Count_; ++I) FreePool(Records_[I].Name);
    FreePool(Records_);
  }
  UINTN Count() const { return Count_; }
  const VarstoreRecord &operator[](UINTN I) const { return Records_[I]; }

  // Adds the varstores of one form package's op-codes, from its form-set op-code on.
  VOID AddFormPackage(const UINT8 *Package, UINTN Size) {
    const UINT8 *Ifr = nullptr;
    UINTN IfrSize = 0;
    if (!FormPackageIfr(Package, Size, &Ifr, &IfrSize)) return;
    IfrWalker Walk(Ifr, IfrSize);
    IFR_OP Op;
    bool InFormSet = false;
    while (Walk.Next(&Op)) {
      InFormSet = InFormSet || Op.OpCode == EFI_IFR_FORM_SET_OP;
      if (!InFormSet) continue;
      if (Op.As<EFI_IFR_VARSTORE>() == nullptr) continue;
      const CHAR8 *Name = IfrVarstoreName(Op);
      if (Name == nullptr) continue;
      EFI_GUID Guid;  // op-codes are packed: the fields are read byte by byte
      CopyMem(&Guid, Op.Bytes + offsetof(EFI_IFR_VARSTORE, Guid), sizeof Guid);
      Add(Guid, Name, Op.U16At(offsetof(EFI_IFR_VARSTORE, Size)));
    }
  }

 private:
  VOID Add(const EFI_GUID &Guid, const CHAR8 *AsciiName, UINT16 Size) {
    PoolPtr<CHAR16> Name(AsciiToStrDup(AsciiName));
    if (!Name) return;
    for (UINTN I = 0; I < Count_; ++I)
      if (CompareMem(&Records_[I].Guid, &Guid, sizeof Guid) == 0 && StrCmp(Records_[I].Name, Name.Get()) == 0) return;
    if (Count_ == Capacity_) {
      if (Capacity_ == kMax) return;
      const UINTN Grown = Capacity_ == 0 ? 16 : Capacity_ * 2;
      auto *More = static_cast<VarstoreRecord *>(AllocateZeroPool(Grown * sizeof(VarstoreRecord)));
      if (More == nullptr) return;
      if (Count_ != 0) CopyMem(More, Records_, Count_ * sizeof(VarstoreRecord));
      FreePool(Records_);
      Records_ = More;
      Capacity_ = Grown;
    }
    CopyMem(&Records_[Count_].Guid, &Guid, sizeof Guid);
    Records_[Count_].Name = Name.Release();
    Records_[Count_].Size = Size;
    ++Count_;
  }

  VarstoreRecord *Records_ = nullptr;
  UINTN Count_ = 0, Capacity_ = 0;
};

// Exports one package list and hands each form package in it to the list.
VOID CollectFromPackageList(EFI_HII_DATABASE_PROTOCOL *Database, EFI_HII_HANDLE Handle, VarstoreList *List) {
  UINTN Size = 0;
  if (Database->ExportPackageLists(Database, Handle, &Size, nullptr) != EFI_BUFFER_TOO_SMALL ||
      Size < sizeof(EFI_HII_PACKAGE_LIST_HEADER))
    return;
  PoolBuffer Exported;
  if (!Exported.Allocate(Size) ||
      EFI_ERROR(Database->ExportPackageLists(Database, Handle, &Size,
                                             reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(Exported.Data()))))
    return;
  const UINT8 *Bytes = Exported.Data();
  UINTN Total = ReadUnaligned32(Bytes + offsetof(EFI_HII_PACKAGE_LIST_HEADER, PackageLength));
  if (Total > Exported.Size()) Total = Exported.Size();
  for (UINTN At = sizeof(EFI_HII_PACKAGE_LIST_HEADER); At + sizeof(EFI_HII_PACKAGE_HEADER) <= Total;) {
    const UINT32 Word = ReadUnaligned32(Bytes + At);
    const UINTN Length = HiiPackageLength(Word);
    if (Length < sizeof(EFI_HII_PACKAGE_HEADER) || Length > Total - At || HiiPackageType(Word) == EFI_HII_PACKAGE_END)
      return;
    if (HiiPackageType(Word) == EFI_HII_PACKAGE_FORMS) List->AddFormPackage(Bytes + At, Length);
    At += Length;
  }
}

// Every package list of the HII database, in the database's order.
VOID CollectVarstores(VarstoreList *List) {
  auto *Database = gConfigurator.HiiDatabase != nullptr
                       ? gConfigurator.HiiDatabase
                       : LocateProtocolInterface<EFI_HII_DATABASE_PROTOCOL>(gEfiHiiDatabaseProtocolGuid);
  if (Database == nullptr || Database->ListPackageLists == nullptr || Database->ExportPackageLists == nullptr) return;
  UINTN Bytes = 0;
  if (Database->ListPackageLists(Database, EFI_HII_PACKAGE_TYPE_ALL, nullptr, &Bytes, nullptr) != EFI_BUFFER_TOO_SMALL ||
      Bytes == 0)
    return;
  PoolBuffer Handles;
  if (!Handles.Allocate(Bytes) ||
      EFI_ERROR(Database->ListPackageLists(Database, EFI_HII_PACKAGE_TYPE_ALL, nullptr, &Bytes,
                                           reinterpret_cast<EFI_HII_HANDLE *>(Handles.Data()))))
    return;
  const UINTN Count = (Bytes < Handles.Size() ? Bytes : Handles.Size()) / sizeof(EFI_HII_HANDLE);
  for (UINTN I = 0; I < Count; ++I)
    CollectFromPackageList(Database, reinterpret_cast<EFI_HII_HANDLE *>(Handles.Data())[I], List);
}

constexpr CHAR16 kCustomDefaultsSuffix[] = u"_CUSTOM_BS";

// ZQ_BootOptions byte 2: the "Fast Boot" option (1 = on).
constexpr UINTN kFastBootOption = 2;

// Writes the browser's pending copy of one varstore as NAME_CUSTOM_BS (boot-service access only);
// a varstore the browser does not hold, or a failed write, is skipped.
VOID SaveCustomCopy(const VarstoreRecord &R) {
  if (R.Size == 0) return;
  PoolBuffer Pending;
  if (!Pending.Allocate(R.Size) || EFI_ERROR(HiiGetBrowserData(&R.Guid, R.Name, R.Size, Pending.Data()))) return;
  const UINTN Chars = StrLen(R.Name) + sizeof kCustomDefaultsSuffix / sizeof(CHAR16);
  PoolPtr<CHAR16> Name(static_cast<CHAR16 *>(AllocateZeroPool(Chars * sizeof(CHAR16))));
  if (!Name) return;
  StrCpyS(Name.Get(), Chars, R.Name);
  StrCatS(Name.Get(), Chars, kCustomDefaultsSuffix);
  gRT->SetVariable(Name.Get(), const_cast<EFI_GUID *>(&R.Guid), EFI_VARIABLE_BOOTSERVICE_ACCESS, R.Size, Pending.Data());
}

}  // namespace

EFI_STATUS EFIAPI SaveCustomDefaults(QUESTION_CALLBACK_CONTEXT *Context) {
  if (!IsQuestion(Context, q::SAVE_CUSTOM_DEFAULTS)) return EFI_INVALID_PARAMETER;
  {
    VarstoreList List;
    CollectVarstores(&List);
    for (UINTN I = 0; I < List.Count(); ++I) SaveCustomCopy(List[I]);
  }
  CallDefaults(&SETUP_DEFAULTS_PROTOCOL::StoreCustomDefaults);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI IgnoreChangesAndExit(QUESTION_CALLBACK_CONTEXT *Context) {
  if (!IsQuestion(Context, q::IGNORE_CHANGES)) return EFI_INVALID_PARAMETER;
  RefreshSecurityOptions(FALSE);  // closes a pending password update without committing it
  ColdReset();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FastBootChanged(QUESTION_CALLBACK_CONTEXT *Context) {
  if (!IsQuestion(Context, q::FAST_BOOT)) return EFI_INVALID_PARAMETER;
  // The browser's pending choice, so that the next boot sees it before any variable service runs.
  UINT8 Options[BOOT_OPTIONS_SIZE];
  if (EFI_ERROR(HiiGetBrowserData(&gVendorVariableGuid, u"ZQ_BootOptions", sizeof Options, Options)))
    return EFI_NOT_FOUND;
  const UINT8 Flags = ReadCmosByte(CmosUpperBank, CMOS_FAST_BOOT_FLAGS);
  WriteCmosByte(CMOS_FAST_BOOT_FLAGS, static_cast<UINT8>(Options[kFastBootOption] == 1
                                                             ? Flags | CMOS_FAST_BOOT_ARMED
                                                             : Flags & ~CMOS_FAST_BOOT_ARMED));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI UpdateFirmwareFromMedia(QUESTION_CALLBACK_CONTEXT *Context) {
  if (!IsQuestion(Context, q::UPDATE_FROM_MEDIA)) return EFI_INVALID_PARAMETER;
  FIRMWARE_UPDATE_LAUNCH_PROTOCOL *Launch = nullptr;
  const EFI_STATUS Status =
      gBS->LocateProtocol(&gFirmwareUpdateLaunchProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Launch));
  if (EFI_ERROR(Status)) return Status;
  if (Launch == nullptr || Launch->LaunchFirmwareUpdate == nullptr) return EFI_NOT_FOUND;
  return Launch->LaunchFirmwareUpdate();
}

EFI_STATUS EFIAPI ApplyCustomDefaultsAndExit(QUESTION_CALLBACK_CONTEXT *Context) {
  if (!IsQuestion(Context, q::APPLY_CUSTOM_DEFAULTS)) return EFI_INVALID_PARAMETER;
  CallDefaults(&SETUP_DEFAULTS_PROTOCOL::ApplyCustomDefaults);
  ColdReset();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ApplyFactoryDefaultsAndExit(QUESTION_CALLBACK_CONTEXT *Context) {
  if (!IsQuestion(Context, q::APPLY_FACTORY_DEFAULTS)) return EFI_INVALID_PARAMETER;
  CallDefaults(&SETUP_DEFAULTS_PROTOCOL::ApplyFactoryDefaults);
  ColdReset();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SaveChangesAndExit(QUESTION_CALLBACK_CONTEXT *Context) {
  if (!IsQuestion(Context, q::SAVE_CHANGES)) return EFI_INVALID_PARAMETER;
  auto *Exit = LocateProtocolInterface<SETUP_EXIT_PROTOCOL>(gSetupExitProtocolGuid);
  if (Exit == nullptr || Exit->CommitAndExit == nullptr) return EFI_SUCCESS;
  if (Exit->CommitAndExit()) ColdReset();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI OptionRomPolicyChanged(QUESTION_CALLBACK_CONTEXT *Context) {
  if (!IsQuestion(Context, q::OPTION_ROM_POLICY)) return EFI_INVALID_PARAMETER;
  // A changed option-ROM policy makes the next boot a full one.
  const UINT8 Flags = ReadCmosByte(CmosUpperBank, CMOS_FAST_BOOT_FLAGS);
  WriteCmosByte(CMOS_FAST_BOOT_FLAGS, static_cast<UINT8>(Flags & ~CMOS_FAST_BOOT_ARMED));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI EnterOptionRomManager(QUESTION_CALLBACK_CONTEXT *Context) {
  if (!IsQuestion(Context, q::OPTION_ROM_MANAGER)) return EFI_INVALID_PARAMETER;
  auto *Exit = LocateProtocolInterface<SETUP_EXIT_PROTOCOL>(gSetupExitProtocolGuid);
  if (Exit == nullptr || Exit->CommitBeforeOptionRomManager == nullptr) return EFI_SUCCESS;
  if (!Exit->CommitBeforeOptionRomManager()) return EFI_SUCCESS;
  // The next boot sees a pending hot key: scan code 13, no shift key, no character.
  WriteCmosByte(CMOS_HOTKEY_SCAN, 13);
  WriteCmosByte(CMOS_HOTKEY_SHIFT, 0);
  WriteCmosByte(CMOS_HOTKEY_CHAR, 0);
  ColdReset();
  return EFI_SUCCESS;
}
