// The question-callback table: the 25 rows Configurator registers, in this order. Each handler
// checks its context (not null, one of its own questions: else EFI_INVALID_PARAMETER). The exit,
// defaults and launch actions are in setup/exit_actions.cpp and setup/diagnostics.cpp, the machine
// data fields in setup/machine_data.cpp, the password actions in setup/password_handlers.cpp.
#include "setup/configurator.h"

namespace {
namespace q = question;
}  // namespace

const QUESTION_CALLBACK_ROW QUESTION_CALLBACK_TABLE[QUESTION_CALLBACK_TABLE_COUNT] = {
    {q::RUN_DIAGNOSTICS, RunSystemDiagnostics},
    {q::UPDATE_FROM_MEDIA, UpdateFirmwareFromMedia},
    {q::SAVE_CUSTOM_DEFAULTS, SaveCustomDefaults},
    {q::APPLY_CUSTOM_DEFAULTS, ApplyCustomDefaultsAndExit},
    {q::APPLY_FACTORY_DEFAULTS, ApplyFactoryDefaultsAndExit},
    {q::RESTORE_SECURITY, RestoreSecuritySettings},
    {q::RESTORE_SECURITY_YES, RestoreSecuritySettings},
    {q::IGNORE_CHANGES, IgnoreChangesAndExit},
    {q::SAVE_CHANGES, SaveChangesAndExit},
    {q::ASSET_TAG, EditSystemTag},
    {q::OWNERSHIP_TAG, EditSystemTag},
    {q::CREATE_ADMIN, CreatePassword},
    {q::CREATE_POWER_ON, CreatePassword},
    {q::CHANGE_ADMIN, ChangePassword},
    {q::CHANGE_POWER_ON, ChangePassword},
    {q::OPTION_ROM_POLICY, OptionRomPolicyChanged},
    {q::OPTION_ROM_MANAGER, EnterOptionRomManager},
    {q::FAST_BOOT, FastBootChanged},
    {q::FEATURE_BYTE, EditFeatureByte},
    {q::BUILD_ID, EditBuildId},
    {q::MUD_SERIAL, EditMachineUniqueData},
    {q::MUD_SKU, EditMachineUniqueData},
    {q::MUD_FAMILY, EditMachineUniqueData},
    {q::MUD_BOARD_CT, EditMachineUniqueData},
    {q::MUD_PRODUCT_NAME, EditMachineUniqueData},
};
