// ZqVmCredentialStore.efi: the credential-store stand-in (fakes/credential_store.h) as a boot-service
// driver for the VM scenarios. It installs CREDENTIAL_STORE_PROTOCOL at entry.
//
// Its records (salted hashes, never text) persist in the non-volatile variable "ZqVmCredentialStore"
// of the VM test namespace, rewritten after every change. When that variable is absent (the first
// boot of a scenario), the records come from \zqvm\credentials.bin on the volume the driver was
// loaded from: the same image format, written by the scenario on the host, so that no password is
// ever present in the VM's memory unless somebody types it.
#include "fakes/credential_store.h"
#include "platform/driver_entry.h"
#include "platform/memory.h"
#include "platform/services.h"
#include "vm/harness/esp.h"

static constexpr EFI_GUID gVmCredentialStoreCallerId = {
    0x2F6B9A41, 0x0C3E, 0x4D7A, {0x8B, 0x15, 0x6E, 0x93, 0xD2, 0x47, 0xA0, 0x5C}};
const EFI_GUID *gCallerId = &gVmCredentialStoreCallerId;

// Namespace of the VM stand-ins' own variables.
static constexpr EFI_GUID gVmStandInVariableGuid = {
    0x7C41E2D9, 0x5A8B, 0x4F06, {0x93, 0x2E, 0x1B, 0x6D, 0xC8, 0x05, 0x7F, 0xA4}};
static constexpr CHAR16 kImageVariable[] = u"ZqVmCredentialStore";
static constexpr CHAR16 kSeedFile[] = u"\\zqvm\\credentials.bin";

namespace {

struct StorePlacement {};

}  // namespace

inline void *operator new(size_t, StorePlacement, void *Where) noexcept { return Where; }

namespace {

VOID SaveRecords(CredentialStore &Store, VOID *) {
  PoolBuffer Image;
  if (!Image.Allocate(CredentialStore::kImageMaxBytes)) return;
  const UINTN Size = Store.SaveImage(Image.Data(), Image.Size());
  if (Size == 0) return;
  gRT->SetVariable(const_cast<CHAR16 *>(kImageVariable), const_cast<EFI_GUID *>(&gVmStandInVariableGuid),
                   EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, Size, Image.Data());
}

VOID LoadRecords(CredentialStore &Store) {
  PoolBuffer Image;
  if (!Image.Allocate(CredentialStore::kImageMaxBytes)) return;
  UINTN Size = Image.Size();
  UINT32 Attributes = 0;
  if (!EFI_ERROR(gRT->GetVariable(const_cast<CHAR16 *>(kImageVariable), const_cast<EFI_GUID *>(&gVmStandInVariableGuid),
                                  &Attributes, &Size, Image.Data())) &&
      !EFI_ERROR(Store.LoadImage(Image.Data(), Size))) {
    return;
  }
  PoolBuffer Seed;
  if (EFI_ERROR(vm::ReadEspFile(kSeedFile, CredentialStore::kImageMaxBytes, &Seed))) return;
  if (!EFI_ERROR(Store.LoadImage(Seed.Data(), Seed.Size()))) SaveRecords(Store, nullptr);
}

UINT64 SaltSeed() {
  EFI_TIME Now = {};
  gRT->GetTime(&Now, nullptr);
  UINT64 Count = 0;
  gBS->GetNextMonotonicCount(&Count);
  return (static_cast<UINT64>(Now.Year) << 48) ^ (static_cast<UINT64>(Now.Month) << 40) ^
         (static_cast<UINT64>(Now.Day) << 32) ^ (static_cast<UINT64>(Now.Hour) << 24) ^
         (static_cast<UINT64>(Now.Minute) << 16) ^ (static_cast<UINT64>(Now.Second) << 8) ^ Now.Nanosecond ^
         (Count << 20);
}

}  // namespace

ZQ_DRIVER_ENTRY EFI_STATUS EFIAPI ZqVmCredentialStoreEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  InitializeLibrary(ImageHandle, SystemTable);
  // The store lives for the rest of the boot: its interface is installed and never freed.
  VOID *Memory = AllocateZeroPool(sizeof(CredentialStore));
  if (Memory == nullptr) return EFI_OUT_OF_RESOURCES;
  CredentialStore *Store = new (StorePlacement{}, Memory) CredentialStore();
  Store->SetSaltSeed(SaltSeed());
  LoadRecords(*Store);
  Store->SetChangeHook(SaveRecords, nullptr);
  EFI_STATUS Status = Store->Install(gBS);
  if (EFI_ERROR(Status)) {
    Store->~CredentialStore();
    FreePool(Memory);
  }
  return Status;
}
