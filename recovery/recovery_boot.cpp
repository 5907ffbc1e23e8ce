// The boot of one recovery option.
//
// Seam until the boot manager library's BootLoadOption is linked here: a legacy (BBS) option goes
// to the library's legacy boot (LegacyBootOption, where the legacy boot entry leads); a UEFI option
// is not started and fails with EFI_UNSUPPORTED. Listed in the README's status table.
#include "bootmanager/legacy_options.h"
#include "recovery/recovery_launch.h"

VOID BootRecoveryOption(BOOT_LOAD_OPTION *Option) {
  if (Option == nullptr) return;
  if (IsLegacyBbsOption(Option)) {
    LegacyBootOption(Option);
    return;
  }
  Option->Status = EFI_UNSUPPORTED;
}
