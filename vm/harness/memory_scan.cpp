// The harness's memory scan for typed passwords (vm/harness/memory_scan.h).
#include "vm/harness/memory_scan.h"

#include "platform/memory.h"
#include "platform/services.h"
#include "vm/harness/esp.h"
#include "vm/harness/serial.h"

namespace vm {
namespace {

constexpr UINT8 kObfuscation = 0x5A;
constexpr UINT64 kEveryByte = 0x0101010101010101ULL;

UINT8 HexDigit(CHAR8 C) {
  if (C >= '0' && C <= '9') return static_cast<UINT8>(C - '0');
  if (C >= 'a' && C <= 'f') return static_cast<UINT8>(C - 'a' + 10);
  if (C >= 'A' && C <= 'F') return static_cast<UINT8>(C - 'A' + 10);
  return 0xFF;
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

}  // namespace

EFI_STATUS LoadSecrets(const CHAR16 *Path, Secrets *Out) {
  PoolBuffer File;
  EFI_STATUS Status = ReadEspFile(Path, 1024, &File);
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

namespace {

struct ScanCounts {
  UINT64 Scanned = 0, Ascii = 0, Ucs2 = 0;
};

// Counts the copies of every password in the memory map's RAM regions; each copy found is reported
// (at most 16) when ReportCopies is set. FALSE when the map could not be read.
BOOLEAN CountCopies(const Secrets &All, BOOLEAN ReportCopies, ScanCounts *Out) {
  UINTN MapSize = 0, Key = 0, DescriptorSize = 0;
  UINT32 Version = 0;
  gBS->GetMemoryMap(&MapSize, nullptr, &Key, &DescriptorSize, &Version);
  MapSize += 8 * DescriptorSize + 4096;
  PoolBuffer Map;
  if (!Map.Allocate(MapSize) ||
      EFI_ERROR(gBS->GetMemoryMap(&MapSize, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(Map.Data()), &Key,
                                  &DescriptorSize, &Version)) ||
      DescriptorSize == 0)
    return FALSE;
  UINT64 Reported = 0;
  for (UINTN Offset = 0; Offset + DescriptorSize <= MapSize; Offset += DescriptorSize) {
    const auto *D = reinterpret_cast<const EFI_MEMORY_DESCRIPTOR *>(Map.Data() + Offset);
    if (!IsRam(D->Type) || D->PhysicalStart == 0) continue;
    const volatile UINT8 *Base = reinterpret_cast<const volatile UINT8 *>(D->PhysicalStart);
    const UINT64 Bytes = D->NumberOfPages * 4096;
    Out->Scanned += Bytes;
    // Eight bytes at a time (regions are page-aligned and whole pages): a word that holds no
    // password's first byte is passed over; the bytes of the others are compared one by one.
    const volatile UINT64 *Words = reinterpret_cast<const volatile UINT64 *>(Base);
    for (UINT64 w = 0; w < Bytes / 8; ++w) {
      const UINT64 Word = Words[w];
      BOOLEAN Candidate = FALSE;
      for (UINTN k = 0; k < All.Count && !Candidate; ++k) {
        const UINT64 X = Word ^ (kEveryByte * static_cast<UINT8>(All.List[k].Obfuscated[0] ^ kObfuscation));
        Candidate = ((X - kEveryByte) & ~X & (kEveryByte << 7)) != 0;  // some byte of X is zero
      }
      if (!Candidate) continue;
      for (UINT64 i = w * 8; i < w * 8 + 8; ++i) {
        for (UINTN k = 0; k < All.Count; ++k) {
          const Secret &S = All.List[k];
          if (Base[i] != static_cast<UINT8>(S.Obfuscated[0] ^ kObfuscation)) continue;
          const BOOLEAN IsAscii = i + S.Length <= Bytes && MatchesAt(Base + i, S, 1);
          const BOOLEAN IsUcs2 = i + 2 * S.Length <= Bytes && MatchesAt(Base + i, S, 2);
          if (!IsAscii && !IsUcs2) continue;
          if (IsAscii) ++Out->Ascii;
          if (IsUcs2) ++Out->Ucs2;
          if (ReportCopies && Reported++ < 16)
            ReportLine("RESULT").Text("copy").Hex(D->PhysicalStart + i, 16).Text(IsAscii ? "ascii" : "ucs2");
        }
      }
    }
  }
  return TRUE;
}

}  // namespace

VOID ScanMemory(const Secrets &All) {
  ScanCounts C;
  if (!CountCopies(All, TRUE, &C)) {
    ReportLine("ERROR").Text("memory-map");
    return;
  }
  ReportLine("RESULT").Text("scan").Decimal(C.Scanned).Decimal(C.Ascii).Decimal(C.Ucs2);
}

VOID ScanControl(const Secrets &All) {
  if (All.Count == 0) return;
  const Secret &S = All.List[0];
  // One ASCII and one UCS-2 copy of the first password, planted for the scan and wiped after it.
  auto *Planted = static_cast<volatile UINT8 *>(AllocateZeroPool(3 * S.Length + 16));
  if (Planted == nullptr) {
    ReportLine("ERROR").Text("scan.control");
    return;
  }
  for (UINTN k = 0; k < S.Length; ++k) {
    Planted[k] = static_cast<UINT8>(S.Obfuscated[k] ^ kObfuscation);
    Planted[S.Length + 8 + 2 * k] = static_cast<UINT8>(S.Obfuscated[k] ^ kObfuscation);
  }
  ScanCounts C;
  const BOOLEAN Read = CountCopies(All, FALSE, &C);
  for (UINTN k = 0; k < 3 * S.Length + 16; ++k) Planted[k] = 0;
  FreePool(const_cast<UINT8 *>(Planted));
  if (!Read) {
    ReportLine("ERROR").Text("memory-map");
    return;
  }
  ReportLine("RESULT").Text("scan.control").Decimal(C.Ascii).Decimal(C.Ucs2);
}

}  // namespace vm
