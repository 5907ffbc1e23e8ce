// Service operation 2, AuthenticateUser: the power-on sign-in.
#pragma once

#include "platform/uefi_base.h"

EFI_STATUS EFIAPI AuthenticateUser();
