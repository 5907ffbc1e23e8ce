// Sequencer's first decision in every boot: are the stored vendor lists and BootOrder fit for a fast
// boot? When they are not, FULL_BOOT_MARKER_PROTOCOL is installed and the full reconciliation of the
// boot repairs or applies what was found. Nothing is written here.
#pragma once

#include "platform/uefi_base.h"

VOID DemandFullBootIfListsUnusable();
