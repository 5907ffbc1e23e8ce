// Service operation 3, ProcessPendingPowerOnPassword.
#pragma once

#include "platform/uefi_base.h"

EFI_STATUS EFIAPI ProcessPendingPowerOnPassword();
