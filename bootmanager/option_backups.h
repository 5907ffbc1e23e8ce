// Boot#### variables and their vendor backup copies "Boot%08x": deleting, backing up and restoring.
// Every write and delete here goes through the reporting writer (SetVariableReportingFailure), so
// that a failure is visible as a status code; deleting what is already gone is EFI_NOT_FOUND and
// reports nothing.
#pragma once

#include "bootmanager/load_options.h"
#include "bootmanager/platform_variables.h"

// Deletes Boot#### of Number.
EFI_STATUS DeleteBootOptionVariable(UINT16 Number);

// Reads the vendor backup "Boot%08x" of Number into Option, validated like any option variable
// (the statuses of ReadLoadOptionVariable).
EFI_STATUS ReadOptionBackup(UINT16 Number, BOOT_LOAD_OPTION *Option);

// Deletes the vendor backup "Boot%08x" of Number.
EFI_STATUS DeleteOptionBackup(UINT16 Number);

// Copies the bytes of Boot#### of FromNumber to the backup of ToNumber (attributes 7). The read's
// status when Boot#### of FromNumber cannot be read (EFI_NOT_FOUND when absent); otherwise the
// status of the write.
EFI_STATUS CopyOptionToBackup(UINT16 FromNumber, UINT16 ToNumber);

// Writes Option's record, as Boot#### would hold it, to the backup of ToNumber (attributes 7).
EFI_STATUS WriteOptionToBackup(BOOT_LOAD_OPTION *Option, UINT16 ToNumber);

// Copies Boot#### of Number to its own backup.
inline EFI_STATUS BackUpOption(UINT16 Number) { return CopyOptionToBackup(Number, Number); }

// Writes the backup of Number back to Boot#### of Number (attributes 7) and, once that write
// succeeded, deletes the backup. A backup that is not a valid load option is left where it is and
// nothing is written (EFI_VOLUME_CORRUPTED): copying it would replace a readable option with one
// nobody can read. The read's status when there is no readable backup.
EFI_STATUS RestoreOptionFromBackup(UINT16 Number);
