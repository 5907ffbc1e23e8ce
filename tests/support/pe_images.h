// Minimal DOS + PE header bytes for tests of code that inspects boot images. Not executables: just
// the fields a boot manager looks at, each settable so that a test can break exactly one of them.
//
//   std::vector<uint8_t> Image = peimg::Build({.Machine = 0x014C});   // an IA-32 EFI application
#pragma once

#include <cstdint>
#include <vector>

namespace peimg {

struct Spec {
  uint16_t Machine = 0x8664;        // COFF machine
  uint16_t Subsystem = 10;          // EFI application
  uint16_t Magic = 0x20B;           // PE32+ optional header
  uint32_t PeOffset = 0x80;         // stored at 0x3C of the DOS header
  bool DosSignature = true;         // "MZ"
  bool PeSignature = true;          // "PE\0\0"
  size_t Size = 1024;               // file size (headers cut off when smaller)
};

inline void Put16(std::vector<uint8_t> &B, size_t At, uint16_t V) {
  if (At + 2 > B.size()) return;
  B[At] = static_cast<uint8_t>(V);
  B[At + 1] = static_cast<uint8_t>(V >> 8);
}
inline void Put32(std::vector<uint8_t> &B, size_t At, uint32_t V) {
  for (size_t I = 0; I < 4; ++I)
    if (At + I < B.size()) B[At + I] = static_cast<uint8_t>(V >> (8 * I));
}

inline std::vector<uint8_t> Build(const Spec &S) {
  std::vector<uint8_t> B(S.Size, 0);
  if (S.DosSignature && B.size() >= 2) {
    B[0] = 'M';
    B[1] = 'Z';
  }
  Put32(B, 0x3C, S.PeOffset);
  const size_t Pe = S.PeOffset;
  if (S.PeSignature) {
    if (Pe + 0 < B.size()) B[Pe + 0] = 'P';
    if (Pe + 1 < B.size()) B[Pe + 1] = 'E';
  }
  Put16(B, Pe + 4, S.Machine);               // COFF header: Machine
  Put16(B, Pe + 4 + 16, S.Magic == 0x10B ? 224 : 240);  // SizeOfOptionalHeader
  Put16(B, Pe + 24, S.Magic);                // optional header: Magic
  Put16(B, Pe + 24 + 68, S.Subsystem);       // optional header: Subsystem
  return B;
}

}  // namespace peimg
