// Boot#### variables and their vendor backup copies.
#include "bootmanager/option_backups.h"

#include "platform/guids.h"
#include "platform/memory.h"

// Moves boot options between the global Boot#### variables and vendor copies that differ in GUID
// and name format, so option 0x001A pairs Boot001A with Boot0000001a. Copying and restoring pass
// the stored bytes through unchanged, trailer included, while a record in memory is serialized
// first. No order variable is touched here, so callers keep BootOrder in step themselves.
EFI_STATUS DeleteBootOptionVariable(UINT16 Number) {
  CHAR16 Name[LOAD_OPTION_NAME_CHARS];
  BuildLoadOptionName(LOAD_OPTION_TYPE_BOOT, Number, Name);
  return SetVariableReportingFailure(Name, &gEfiGlobalVariableGuid, VARIABLE_ATTRIBUTES_SETTING, 0, nullptr);
}

EFI_STATUS ReadOptionBackup(UINT16 Number, BOOT_LOAD_OPTION *Option) {
  CHAR16 Name[BACKUP_OPTION_NAME_CHARS];
  BuildBackupOptionName(Number, Name);
  return ReadLoadOptionVariable(Name, &gVendorVariableGuid, Option);
}

EFI_STATUS DeleteOptionBackup(UINT16 Number) {
  CHAR16 Name[BACKUP_OPTION_NAME_CHARS];
  BuildBackupOptionName(Number, Name);
  return SetVariableReportingFailure(Name, &gVendorVariableGuid, VARIABLE_ATTRIBUTES_SETTING, 0, nullptr);
}

// Copies the bytes without validating them, so a malformed option is backed up as it is and only
// rejected when the backup is read or restored. From 0x001A to 0x0003 reads Boot001A and writes
// Boot00000003.
EFI_STATUS CopyOptionToBackup(UINT16 FromNumber, UINT16 ToNumber) {
  CHAR16 Name[LOAD_OPTION_NAME_CHARS];
  BuildLoadOptionName(LOAD_OPTION_TYPE_BOOT, FromNumber, Name);
  VOID *Data = nullptr;
  UINTN Size = 0;
  const EFI_STATUS Status = GetVariableCopy(Name, &gEfiGlobalVariableGuid, &Data, &Size);
  if (EFI_ERROR(Status)) return Status;
  PoolBuffer Bytes(Data, Size);
  CHAR16 BackupName[BACKUP_OPTION_NAME_CHARS];
  BuildBackupOptionName(ToNumber, BackupName);
  return SetVariableReportingFailure(BackupName, &gVendorVariableGuid, VARIABLE_ATTRIBUTES_SETTING, Bytes.Size(),
                                     Bytes.Data());
}

EFI_STATUS WriteOptionToBackup(BOOT_LOAD_OPTION *Option, UINT16 ToNumber) {
  PoolBuffer Bytes;
  // Sets the record's Signature as a side effect. On failure nothing has been written, so an
  // earlier backup survives.
  const EFI_STATUS Status = SerializeLoadOption(Option, &Bytes);
  if (EFI_ERROR(Status)) return Status;
  CHAR16 BackupName[BACKUP_OPTION_NAME_CHARS];
  BuildBackupOptionName(ToNumber, BackupName);
  return SetVariableReportingFailure(BackupName, &gVendorVariableGuid, VARIABLE_ATTRIBUTES_SETTING, Bytes.Size(),
                                     Bytes.Data());
}

EFI_STATUS RestoreOptionFromBackup(UINT16 Number) {
  CHAR16 BackupName[BACKUP_OPTION_NAME_CHARS];
  BuildBackupOptionName(Number, BackupName);
  VOID *Data = nullptr;
  UINTN Size = 0;
  EFI_STATUS Status = GetVariableCopy(BackupName, &gVendorVariableGuid, &Data, &Size);
  if (EFI_ERROR(Status)) return Status;
  PoolBuffer Bytes(Data, Size);
  LOAD_OPTION_LAYOUT Layout;
  // Layout only receives the result of the check; the write below uses the raw bytes.
  if (EFI_ERROR(ValidateLoadOptionBytes(Bytes.Data(), Bytes.Size(), &Layout))) return EFI_VOLUME_CORRUPTED;
  CHAR16 Name[LOAD_OPTION_NAME_CHARS];
  BuildLoadOptionName(LOAD_OPTION_TYPE_BOOT, Number, Name);
  Status = SetVariableReportingFailure(Name, &gEfiGlobalVariableGuid, VARIABLE_ATTRIBUTES_SETTING, Bytes.Size(),
                                       Bytes.Data());
  if (EFI_ERROR(Status)) return Status;
  // Must follow the successful write, since until then the backup may be the only good copy. Its
  // status is dropped because the option is already restored; a leftover backup does not fail the
  // call.
  DeleteOptionBackup(Number);
  return EFI_SUCCESS;
}
