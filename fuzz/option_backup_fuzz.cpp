// Fuzzes the Boot#### backups "Boot%08x" as they are copied and written back, over any stored
// bytes: a sequence of copies (Boot#### of one number to the backup of another), restores and
// deletes. Every operation changes exactly the variables it names: a restore writes Boot#### only
// from a backup that validates as a load option, with exactly its bytes, and then deletes the
// backup; a backup that does not validate is refused (EFI_VOLUME_CORRUPTED) and nothing changes;
// a copy stores Boot####'s bytes unchanged. A written-back option then loads as a record.
//   input: one byte with the number of operations (low 4 bits), that many operation bytes, then
//          variable records (fuzz/fuzz_variables.h)
#include <stdio.h>

#include "bootmanager/load_options.h"
#include "bootmanager/option_backups.h"
#include "fuzz/fuzz_variables.h"

const EFI_GUID *gCallerId = &gSequencerCallerId;

using fuzz::Check;

namespace {

// The stored bytes of every variable of the set, as one picture to compare against.
struct Snapshot {
  uint8_t *Bytes[fuzz::kVariableCount] = {};
  size_t Sizes[fuzz::kVariableCount] = {};
  bool Present[fuzz::kVariableCount] = {};

  explicit Snapshot(const fuzz::VariableStore &S) {
    for (size_t i = 0; i < fuzz::kVariableCount; ++i) {
      size_t Size = 0;
      const uint8_t *V = S.Value(fuzz::kVariableNames[i].Name, *fuzz::kVariableNames[i].Guid, &Size);
      Present[i] = V != nullptr;
      if (!Present[i]) continue;
      Bytes[i] = static_cast<uint8_t *>(malloc(Size));
      memcpy(Bytes[i], V, Size);
      Sizes[i] = Size;
    }
  }
  ~Snapshot() {
    for (uint8_t *B : Bytes) free(B);
  }
  Snapshot(const Snapshot &) = delete;
  Snapshot &operator=(const Snapshot &) = delete;

  // TRUE when variable i of the store holds what it held here.
  bool Same(const fuzz::VariableStore &S, size_t i) const {
    size_t Size = 0;
    const uint8_t *V = S.Value(fuzz::kVariableNames[i].Name, *fuzz::kVariableNames[i].Guid, &Size);
    if ((V != nullptr) != Present[i]) return false;
    return V == nullptr || (Size == Sizes[i] && memcmp(V, Bytes[i], Size) == 0);
  }
};

size_t IndexOf(const CHAR16 *Name, const EFI_GUID &Guid) {
  for (size_t i = 0; i < fuzz::kVariableCount; ++i)
    if (*fuzz::kVariableNames[i].Guid == Guid && fuzz::SameName(fuzz::kVariableNames[i].Name, Name)) return i;
  return fuzz::kVariableCount;
}

size_t OptionIndex(UINT16 Number) {
  CHAR16 Name[LOAD_OPTION_NAME_CHARS];
  BuildLoadOptionName(LOAD_OPTION_TYPE_BOOT, Number, Name);
  return IndexOf(Name, gEfiGlobalVariableGuid);
}

size_t BackupIndex(UINT16 Number) {
  CHAR16 Name[BACKUP_OPTION_NAME_CHARS];
  BuildBackupOptionName(Number, Name);
  return IndexOf(Name, gVendorVariableGuid);
}

// Only the variables in Changed may differ from Before.
void CheckOthersUnchanged(const Snapshot &Before, const fuzz::VariableStore &S, size_t ChangedA, size_t ChangedB) {
  for (size_t i = 0; i < fuzz::kVariableCount; ++i)
    if (i != ChangedA && i != ChangedB) Check(Before.Same(S, i));
}

void Restore(fuzz::VariableStore &S, UINT16 Number) {
  const size_t Option = OptionIndex(Number), Backup = BackupIndex(Number);
  Check(Option < fuzz::kVariableCount && Backup < fuzz::kVariableCount);
  const Snapshot Before(S);
  const EFI_STATUS Status = RestoreOptionFromBackup(Number);
  if (Status != EFI_SUCCESS) {
    CheckOthersUnchanged(Before, S, fuzz::kVariableCount, fuzz::kVariableCount);
    if (!Before.Present[Backup]) Check(Status == EFI_NOT_FOUND);
    if (Status == EFI_VOLUME_CORRUPTED) {
      LOAD_OPTION_LAYOUT Layout;
      Check(EFI_ERROR(ValidateLoadOptionBytes(Before.Bytes[Backup], Before.Sizes[Backup], &Layout)));
    }
    return;
  }
  CheckOthersUnchanged(Before, S, Option, Backup);
  Check(Before.Present[Backup]);
  size_t Size = 0;
  const uint8_t *Written = S.Value(fuzz::kVariableNames[Option].Name, gEfiGlobalVariableGuid, &Size);
  Check(Written != nullptr && Size == Before.Sizes[Backup] && memcmp(Written, Before.Bytes[Backup], Size) == 0);
  Check(S.Value(fuzz::kVariableNames[Backup].Name, gVendorVariableGuid, &Size) == nullptr);
  // What was written back reads as an option of that number.
  BOOT_LOAD_OPTION Record;
  ZeroMem(&Record, sizeof(Record));
  Check(LoadOptionByNumber(Number, &Record) == EFI_SUCCESS);
  Check(Record.OptionNumber == Number && Record.Description != nullptr && Record.FilePath != nullptr);
  ReleaseLoadOption(&Record);
}

void Copy(fuzz::VariableStore &S, UINT16 From, UINT16 To) {
  const size_t Option = OptionIndex(From), Backup = BackupIndex(To);
  const Snapshot Before(S);
  const EFI_STATUS Status = CopyOptionToBackup(From, To);
  if (Option >= fuzz::kVariableCount || !Before.Present[Option]) {
    Check(Status == EFI_NOT_FOUND);
    CheckOthersUnchanged(Before, S, fuzz::kVariableCount, fuzz::kVariableCount);
    return;
  }
  if (Backup >= fuzz::kVariableCount) {
    // A backup outside the store's set cannot be written: the store refuses it, nothing changes.
    Check(EFI_ERROR(Status));
    CheckOthersUnchanged(Before, S, fuzz::kVariableCount, fuzz::kVariableCount);
    return;
  }
  Check(Status == EFI_SUCCESS);
  CheckOthersUnchanged(Before, S, Backup, fuzz::kVariableCount);
  size_t Size = 0;
  const uint8_t *Written = S.Value(fuzz::kVariableNames[Backup].Name, gVendorVariableGuid, &Size);
  Check(Written != nullptr && Size == Before.Sizes[Option] && memcmp(Written, Before.Bytes[Option], Size) == 0);
}

void Delete(fuzz::VariableStore &S, UINT16 Number) {
  const size_t Backup = BackupIndex(Number);
  const Snapshot Before(S);
  const EFI_STATUS Status = DeleteOptionBackup(Number);
  Check(Status == (Before.Present[Backup] ? EFI_SUCCESS : EFI_NOT_FOUND));
  size_t Size = 0;
  Check(S.Value(fuzz::kVariableNames[Backup].Name, gVendorVariableGuid, &Size) == nullptr);
  CheckOthersUnchanged(Before, S, Backup, fuzz::kVariableCount);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  fuzz::Reader In(Data, Size);
  const size_t Operations = In.Int<uint8_t>() & 0x0F;
  const uint8_t *Ops = nullptr;
  if (!In.Take(Operations, &Ops)) return 0;

  fuzz::Platform &P = fuzz::StartPlatform();
  fuzz::VariableStore Store;
  Store.Load(In.Rest(), In.RestSize());
  Store.Install(P);

  for (size_t i = 0; i < Operations; ++i) {
    // Bits 0-1: the operation; bit 2: the backup number (1 or 2); bits 4-6: a Boot#### number.
    const uint8_t Op = Ops[i];
    const UINT16 BackupNumber = (Op & 0x04) != 0 ? 2 : 1;
    const UINT16 OptionNumber = (Op >> 4) & 0x07;
    switch (Op & 0x03) {
      case 0: Restore(Store, BackupNumber); break;
      case 1: Copy(Store, OptionNumber, BackupNumber); break;
      case 2: Copy(Store, OptionNumber, (Op & 0x80) != 0 ? 3 : BackupNumber); break;  // 3: no such backup slot
      default: Delete(Store, BackupNumber); break;
    }
  }
  return 0;
}
