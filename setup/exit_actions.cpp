// Setup's exit, defaults and launch actions that hand the work to an outside service (defaults,
// commit and exit, firmware update) or mirror an option into CMOS for the next boot.
#include "bootmanager/cmos.h"
#include "interfaces/setup_actions.h"
#include "platform/memory.h"
#include "platform/services.h"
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

}  // namespace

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
