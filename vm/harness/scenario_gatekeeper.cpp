// Gatekeeper's screens under OVMF: the harness loads the credential-store and dialog stand-ins
// and Gatekeeper from \zqvm\drivers, calls service operations (the host types the passwords with
// sendkey), and then scans the machine's memory for every password typed.
//
//   gatekeeper-sign-in     AuthenticateUser
//   gatekeeper-lock        AuthenticateAdmin, which ends on the lock screen after three wrong
//                          passwords: the harness's PLATFORM_SERVICES_PROTOCOL member 39, which
//                          Gatekeeper calls just before it halts, runs the scan and reports DONE
//                          (the harness never gets control back; the host ends QEMU)
//   gatekeeper-os-request  ProcessPendingPowerOnPassword through the harness's console key prompt
//                          (the host presses F1), then AuthenticateUser with the committed password
//
// The passwords are never given to the VM in the clear: \zqvm\secret.txt holds one line per
// password, its bytes XORed with 0x5A (hex), and the scan compares memory against that form byte
// by byte, so that the scanner itself puts no copy into memory.
//
// Report lines:
//   ZQVM RESULT <operation> <status>
//   ZQVM RESULT lock                                 (the lock member was called)
//   ZQVM RESULT scan <bytes scanned> <ASCII copies> <UCS-2 copies>   (copies of all passwords)
//   ZQVM RESULT copy <address> <ascii|ucs2>          (each copy found, at most 16)
#include "interfaces/auth_components.h"
#include "interfaces/platform_services.h"
#include "interfaces/post_authentication.h"
#include "platform/memory.h"
#include "platform/services.h"
#include "vm/harness/config.h"
#include "vm/harness/drivers.h"
#include "vm/harness/esp.h"
#include "vm/harness/key_prompt_console.h"
#include "vm/harness/scenarios.h"
#include "vm/harness/serial.h"

namespace vm {
namespace {

constexpr UINT8 kObfuscation = 0x5A;
constexpr UINTN kMaxSecret = 64;
constexpr UINTN kMaxSecrets = 4;

struct Secret {
  UINT8 Obfuscated[kMaxSecret];
  UINTN Length = 0;
};

struct Secrets {
  Secret List[kMaxSecrets];
  UINTN Count = 0;
};

UINT8 HexDigit(CHAR8 C) {
  if (C >= '0' && C <= '9') return static_cast<UINT8>(C - '0');
  if (C >= 'a' && C <= 'f') return static_cast<UINT8>(C - 'a' + 10);
  if (C >= 'A' && C <= 'F') return static_cast<UINT8>(C - 'A' + 10);
  return 0xFF;
}

// One line of hex per password.
EFI_STATUS LoadSecrets(Secrets *Out) {
  PoolBuffer File;
  EFI_STATUS Status = ReadEspFile(u"\\zqvm\\secret.txt", 1024, &File);
  if (EFI_ERROR(Status)) return Status;
  const CHAR8 *T = reinterpret_cast<const CHAR8 *>(File.Data());
  UINTN i = 0;
  while (i < File.Size() && Out->Count < kMaxSecrets) {
    Secret &S = Out->List[Out->Count];
    S.Length = 0;
    while (i + 1 < File.Size() && S.Length < kMaxSecret) {
      const UINT8 H = HexDigit(T[i]), L = HexDigit(T[i + 1]);
      if (H == 0xFF || L == 0xFF) break;
      S.Obfuscated[S.Length++] = static_cast<UINT8>((H << 4) | L);
      i += 2;
    }
    if (S.Length > 0) ++Out->Count;
    while (i < File.Size() && HexDigit(T[i]) == 0xFF) ++i;  // the line end
  }
  return Out->Count > 0 ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

BOOLEAN IsRam(UINT32 Type) {
  switch (Type) {
    case EfiLoaderCode:
    case EfiLoaderData:
    case EfiBootServicesCode:
    case EfiBootServicesData:
    case EfiRuntimeServicesCode:
    case EfiRuntimeServicesData:
    case EfiConventionalMemory:
    case EfiACPIReclaimMemory:
      return TRUE;
    default:
      return FALSE;
  }
}

// Matches at P: Stride 1 for ASCII, 2 for UCS-2 (the high bytes zero).
BOOLEAN MatchesAt(const volatile UINT8 *P, const Secret &S, UINTN Stride) {
  for (UINTN k = 0; k < S.Length; ++k) {
    if (P[k * Stride] != static_cast<UINT8>(S.Obfuscated[k] ^ kObfuscation)) return FALSE;
    if (Stride == 2 && P[k * 2 + 1] != 0) return FALSE;
  }
  return TRUE;
}

VOID ScanMemory(const Secrets &All) {
  UINTN MapSize = 0, Key = 0, DescriptorSize = 0;
  UINT32 Version = 0;
  gBS->GetMemoryMap(&MapSize, nullptr, &Key, &DescriptorSize, &Version);
  MapSize += 8 * DescriptorSize + 4096;
  PoolBuffer Map;
  if (!Map.Allocate(MapSize) ||
      EFI_ERROR(gBS->GetMemoryMap(&MapSize, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(Map.Data()), &Key,
                                  &DescriptorSize, &Version)) ||
      DescriptorSize == 0) {
    ReportLine("ERROR").Text("memory-map");
    return;
  }
  UINT64 Scanned = 0, Ascii = 0, Ucs2 = 0, Reported = 0;
  for (UINTN Offset = 0; Offset + DescriptorSize <= MapSize; Offset += DescriptorSize) {
    const auto *D = reinterpret_cast<const EFI_MEMORY_DESCRIPTOR *>(Map.Data() + Offset);
    if (!IsRam(D->Type) || D->PhysicalStart == 0) continue;
    const volatile UINT8 *Base = reinterpret_cast<const volatile UINT8 *>(D->PhysicalStart);
    const UINT64 Bytes = D->NumberOfPages * 4096;
    Scanned += Bytes;
    for (UINT64 i = 0; i < Bytes; ++i) {
      for (UINTN k = 0; k < All.Count; ++k) {
        const Secret &S = All.List[k];
        if (Base[i] != static_cast<UINT8>(S.Obfuscated[0] ^ kObfuscation)) continue;
        const BOOLEAN IsAscii = i + S.Length <= Bytes && MatchesAt(Base + i, S, 1);
        const BOOLEAN IsUcs2 = i + 2 * S.Length <= Bytes && MatchesAt(Base + i, S, 2);
        if (!IsAscii && !IsUcs2) continue;
        if (IsAscii) ++Ascii;
        if (IsUcs2) ++Ucs2;
        if (Reported++ < 16)
          ReportLine("RESULT").Text("copy").Hex(D->PhysicalStart + i, 16).Text(IsAscii ? "ascii" : "ucs2");
      }
    }
  }
  ReportLine("RESULT").Text("scan").Decimal(Scanned).Decimal(Ascii).Decimal(Ucs2);
}

VOID LoadStandIns(BOOLEAN WithGatekeeper) {
  DriverRun Runs[3] = {
      {"ZqVmCredentialStore", u"\\zqvm\\drivers\\ZqVmCredentialStore.efi", EFI_NOT_STARTED, EFI_NOT_STARTED, nullptr},
      {"ZqVmPostDialog", u"\\zqvm\\drivers\\ZqVmPostDialog.efi", EFI_NOT_STARTED, EFI_NOT_STARTED, nullptr},
      {"Gatekeeper", u"\\zqvm\\drivers\\Gatekeeper.efi", EFI_NOT_STARTED, EFI_NOT_STARTED, nullptr},
  };
  for (UINTN i = 0; i < (WithGatekeeper ? 3u : 2u); ++i) LoadAndStartDriver(Runs[i]);
}

// The passwords of the scan, kept for the lock member (which runs inside Gatekeeper's call).
Secrets gSecrets;

// PLATFORM_SERVICES_PROTOCOL with member 39, the one Gatekeeper calls before it halts.
EFI_STATUS EFIAPI OnLock(UINTN) {
  ReportLine("RESULT").Text("lock");
  gST->ConOut->EnableCursor(gST->ConOut, FALSE);
  ScanMemory(gSecrets);
  // Gatekeeper halts when this returns: the harness ends here.
  ReportLine("DONE").Status(EFI_SUCCESS);
  return EFI_SUCCESS;
}
VOID *gPlatformServices[kPlatformServicesLockMember + 1];

POST_AUTHENTICATION_PROTOCOL *StartGatekeeper() {
  EFI_STATUS Status = LoadSecrets(&gSecrets);
  if (EFI_ERROR(Status)) {
    ReportLine("ERROR").Text("secret").Status(Status);
    return nullptr;
  }
  LoadStandIns(TRUE);
  POST_AUTHENTICATION_PROTOCOL *Service =
      LocateProtocolInterface<POST_AUTHENTICATION_PROTOCOL>(gPostAuthenticationProtocolGuid);
  if (Service == nullptr) ReportLine("ERROR").Text("no-service");
  return Service;
}

VOID EndScreens() {
  gST->ConOut->ClearScreen(gST->ConOut);
  ScanMemory(gSecrets);
}

}  // namespace

EFI_STATUS RunGatekeeperSignIn(const ScenarioConfig &Config) {
  POST_AUTHENTICATION_PROTOCOL *Service = StartGatekeeper();
  if (Service == nullptr) return EFI_NOT_FOUND;
  const EFI_STATUS Status = Service->AuthenticateUser();
  ReportLine("RESULT").Text("authenticate_user").Status(Status);
  EndScreens();
  (void)Config;
  return EFI_SUCCESS;
}

EFI_STATUS RunGatekeeperLock(const ScenarioConfig &Config) {
  for (VOID *&Slot : gPlatformServices) Slot = nullptr;
  gPlatformServices[kPlatformServicesLockMember] = reinterpret_cast<VOID *>(&OnLock);
  EFI_HANDLE Handle = nullptr;
  EFI_STATUS Status = gBS->InstallMultipleProtocolInterfaces(&Handle, &gPlatformServicesProtocolGuid,
                                                             gPlatformServices, nullptr);
  ReportLine("RESULT").Text("platform-services.install").Status(Status);
  POST_AUTHENTICATION_PROTOCOL *Service = StartGatekeeper();
  if (Service == nullptr) return EFI_NOT_FOUND;
  Status = Service->AuthenticateAdmin();
  // Reached only if the lock screen did not halt the machine.
  ReportLine("RESULT").Text("authenticate_admin").Status(Status);
  EndScreens();
  (void)Config;
  return EFI_SUCCESS;
}

EFI_STATUS RunGatekeeperOsRequest(const ScenarioConfig &Config) {
  EFI_STATUS Status = InstallKeyPromptConsole();
  ReportLine("RESULT").Text("prompt.install").Status(Status);
  POST_AUTHENTICATION_PROTOCOL *Service = StartGatekeeper();
  if (Service == nullptr) return EFI_NOT_FOUND;
  Status = Service->ProcessPendingPowerOnPassword();
  ReportLine("RESULT").Text("process_pending_power_on_password").Status(Status);
  // The password the OS asked for is now the power-on password.
  Status = Service->AuthenticateUser();
  ReportLine("RESULT").Text("authenticate_user").Status(Status);
  EndScreens();
  (void)Config;
  return EFI_SUCCESS;
}

}  // namespace vm
