// The harness's scan of the VM's memory for typed passwords: every RAM region of the memory map is
// compared byte by byte with each password in ASCII and in UCS-2.
//
// The passwords are never given to the VM in the clear: the secret file holds one line per
// password, its bytes XORed with 0x5A (hex), and the scan compares memory against that form byte by
// byte, so that the scanner itself puts no copy into memory.
//
//   Secrets S;
//   if (!EFI_ERROR(LoadSecrets(u"\\zqvm\\secret.txt", &S))) ScanMemory(S);
//
// Report lines:
//   ZQVM RESULT scan <bytes scanned> <ASCII copies> <UCS-2 copies>   (copies of all passwords)
//   ZQVM RESULT copy <address> <ascii|ucs2>          (each copy found, at most 16)
//   ZQVM RESULT scan.control <ASCII copies> <UCS-2 copies>   (ScanControl: at least 1 and 1)
#pragma once

#include "platform/uefi_base.h"

namespace vm {

inline constexpr UINTN kMaxSecret = 64;
inline constexpr UINTN kMaxSecrets = 4;

struct Secret {
  UINT8 Obfuscated[kMaxSecret];
  UINTN Length = 0;
};

struct Secrets {
  Secret List[kMaxSecrets];
  UINTN Count = 0;
};

// Reads the obfuscated passwords (one line of hex each) from a file of the harness's volume.
EFI_STATUS LoadSecrets(const CHAR16 *Path, Secrets *Out);
// Scans the memory map's RAM regions and reports the "scan" line (and "copy" lines).
VOID ScanMemory(const Secrets &All);
// The scan's own check: with one ASCII and one UCS-2 copy of the first password planted in pool
// memory (wiped and freed after the scan) it must find at least one of each.
VOID ScanControl(const Secrets &All);

}  // namespace vm
