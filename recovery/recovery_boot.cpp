// The boot of one recovery option, through the boot manager library: the vendor boot policy,
// BootCurrent, the ready-to-boot signal, the image load and start for a UEFI option, and the legacy
// boot entry (LegacyBootOption, set at Rescuer's entry) for a BBS option. The outcome is left in
// the option's Status.
#include "bootmanager/boot_load_option.h"
#include "platform/trace.h"
#include "recovery/recovery_launch.h"

VOID BootRecoveryOption(BOOT_LOAD_OPTION *Option) {
  if (Option == nullptr) return;
  TraceInfoAtPath(Option->FilePath, "recovery: trying \"%s\"", Option->Description);
  BootLoadOption(Option);
  TraceInfo("recovery: \"%s\" returned: %r", Option->Description, Option->Status);
}
