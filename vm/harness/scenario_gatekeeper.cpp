// Gatekeeper's screens under OVMF: the harness loads the credential-store and dialog stand-ins
// and Gatekeeper from \zqvm\drivers, calls one service operation (the host types the password
// with sendkey), and then scans the machine's memory for the typed password.
//
// The password is never given to the VM in the clear: \zqvm\secret.txt holds its bytes XORed with
// 0x5A (hex), and the scan compares memory against that form byte by byte, so that the scanner
// itself puts no copy into memory.
//
// Report lines:
//   ZQVM RESULT <operation> <status>
//   ZQVM RESULT scan <bytes scanned> <ASCII copies> <UCS-2 copies>
//   ZQVM RESULT copy <address> <ascii|ucs2>          (each copy found, at most 16)
#include "interfaces/post_authentication.h"
#include "platform/memory.h"
#include "platform/services.h"
#include "vm/harness/config.h"
#include "vm/harness/drivers.h"
#include "vm/harness/esp.h"
#include "vm/harness/scenarios.h"
#include "vm/harness/serial.h"

namespace vm {
namespace {

constexpr UINT8 kObfuscation = 0x5A;
constexpr UINTN kMaxSecret = 64;

struct Secret {
  UINT8 Obfuscated[kMaxSecret];
  UINTN Length = 0;
};

UINT8 HexDigit(CHAR8 C) {
  if (C >= '0' && C <= '9') return static_cast<UINT8>(C - '0');
  if (C >= 'a' && C <= 'f') return static_cast<UINT8>(C - 'a' + 10);
  if (C >= 'A' && C <= 'F') return static_cast<UINT8>(C - 'A' + 10);
  return 0xFF;
}

EFI_STATUS LoadSecret(Secret *Out) {
  PoolBuffer File;
  EFI_STATUS Status = ReadEspFile(u"\\zqvm\\secret.txt", 256, &File);
  if (EFI_ERROR(Status)) return Status;
  const CHAR8 *T = reinterpret_cast<const CHAR8 *>(File.Data());
  UINTN i = 0;
  while (i + 1 < File.Size() && Out->Length < kMaxSecret) {
    const UINT8 H = HexDigit(T[i]), L = HexDigit(T[i + 1]);
    if (H == 0xFF || L == 0xFF) break;
    Out->Obfuscated[Out->Length++] = static_cast<UINT8>((H << 4) | L);
    i += 2;
  }
  return Out->Length > 0 ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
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

VOID ScanMemory(const Secret &S) {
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
  const UINT8 First = static_cast<UINT8>(S.Obfuscated[0] ^ kObfuscation);
  for (UINTN Offset = 0; Offset + DescriptorSize <= MapSize; Offset += DescriptorSize) {
    const auto *D = reinterpret_cast<const EFI_MEMORY_DESCRIPTOR *>(Map.Data() + Offset);
    if (!IsRam(D->Type) || D->PhysicalStart == 0) continue;
    const volatile UINT8 *Base = reinterpret_cast<const volatile UINT8 *>(D->PhysicalStart);
    const UINT64 Bytes = D->NumberOfPages * 4096;
    Scanned += Bytes;
    for (UINT64 i = 0; i < Bytes; ++i) {
      if (Base[i] != First) continue;
      const BOOLEAN IsAscii = i + S.Length <= Bytes && MatchesAt(Base + i, S, 1);
      const BOOLEAN IsUcs2 = i + 2 * S.Length <= Bytes && MatchesAt(Base + i, S, 2);
      if (!IsAscii && !IsUcs2) continue;
      if (IsAscii) ++Ascii;
      if (IsUcs2) ++Ucs2;
      if (Reported++ < 16)
        ReportLine("RESULT").Text("copy").Hex(D->PhysicalStart + i, 16).Text(IsAscii ? "ascii" : "ucs2");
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

}  // namespace

EFI_STATUS RunGatekeeperSignIn(const ScenarioConfig &Config) {
  Secret S;
  EFI_STATUS Status = LoadSecret(&S);
  if (EFI_ERROR(Status)) {
    ReportLine("ERROR").Text("secret").Status(Status);
    return Status;
  }
  LoadStandIns(TRUE);
  POST_AUTHENTICATION_PROTOCOL *Service =
      LocateProtocolInterface<POST_AUTHENTICATION_PROTOCOL>(gPostAuthenticationProtocolGuid);
  if (Service == nullptr) {
    ReportLine("ERROR").Text("no-service");
    return EFI_NOT_FOUND;
  }
  Status = Service->AuthenticateUser();
  ReportLine("RESULT").Text("authenticate_user").Status(Status);
  gST->ConOut->ClearScreen(gST->ConOut);
  ScanMemory(S);
  (void)Config;
  return EFI_SUCCESS;
}

}  // namespace vm
