// Form set "UEFI Drivers": one page whose reference question restarts into the management
// application of the add-in option ROMs.
#include "setup/forms/form_sets.h"

using namespace forms;

namespace {

constexpr FORM_ITEM kUefiDrivers[] = {
    FormSetBegin(gSetupUefiDriversFormSetGuid, STR_FS_UEFI_DRIVERS, STR_FS_UEFI_DRIVERS_HELP),
    ClassSubclass(),
    DefaultStores(),
    FormBegin(form::UEFI_DRIVERS, STR_FS_UEFI_DRIVERS),
      Subtitle(STR_UD_SUBTITLE),
      Text(STR_UD_INFO, STR_EMPTY, STR_EMPTY),
      Text(STR_UD_NO_DEVICES, STR_EMPTY, STR_EMPTY),
      Ref(question::OPTION_ROM_MANAGER, STR_UD_OPTION_ROM_MANAGER, STR_UD_OPTION_ROM_MANAGER_HELP,
          form::UEFI_DRIVERS, CALLBACK),
    End(),
    End(),
};

}  // namespace

const FORM_SET_DATA gUefiDriversFormSet = {&gSetupUefiDriversFormSetGuid, kUefiDrivers,
                                           sizeof(kUefiDrivers) / sizeof(kUefiDrivers[0])};
