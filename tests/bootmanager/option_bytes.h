// Builders of raw option-variable bytes for the boot manager tests, written independently of the
// library so that the tests check its layout rather than restate it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace optbytes {

inline void Put16(std::vector<uint8_t> &B, uint16_t V) {
  B.push_back(static_cast<uint8_t>(V));
  B.push_back(static_cast<uint8_t>(V >> 8));
}
inline void Put32(std::vector<uint8_t> &B, uint32_t V) {
  for (int i = 0; i < 4; ++i) B.push_back(static_cast<uint8_t>(V >> (8 * i)));
}
inline void Put64(std::vector<uint8_t> &B, uint64_t V) {
  for (int i = 0; i < 8; ++i) B.push_back(static_cast<uint8_t>(V >> (8 * i)));
}
inline void Append(std::vector<uint8_t> &B, const std::vector<uint8_t> &More) { B.insert(B.end(), More.begin(), More.end()); }

inline std::vector<uint8_t> Ucs2(const std::u16string &S) {
  std::vector<uint8_t> B;
  for (char16_t C : S) Put16(B, C);
  Put16(B, 0);
  return B;
}

inline const std::vector<uint8_t> kEnd = {0x7F, 0xFF, 0x04, 0x00};

// PCI(dev, fn) followed by the end node: 10 bytes.
inline std::vector<uint8_t> PciPath(uint8_t Device, uint8_t Function) {
  std::vector<uint8_t> P = {0x01, 0x01, 0x06, 0x00, Function, Device};
  Append(P, kEnd);
  return P;
}

// Boot#### bytes: attributes, FilePathListLength (the path size unless given), description with
// NUL, path, optional data, and the 8-byte trailer when a tag is given.
inline std::vector<uint8_t> Option(uint32_t Attributes, const std::u16string &Description,
                                   const std::vector<uint8_t> &Path, const std::vector<uint8_t> &Optional = {},
                                   std::optional<uint32_t> Tag = std::nullopt,
                                   std::optional<uint16_t> PathListLength = std::nullopt) {
  std::vector<uint8_t> B;
  Put32(B, Attributes);
  Put16(B, PathListLength ? *PathListLength : static_cast<uint16_t>(Path.size()));
  Append(B, Ucs2(Description));
  Append(B, Path);
  Append(B, Optional);
  if (Tag) {
    Put32(B, *Tag);
    Put32(B, 0x5A515349u);
  }
  return B;
}

inline std::vector<uint8_t> U16List(const std::vector<uint16_t> &Values) {
  std::vector<uint8_t> B;
  for (uint16_t V : Values) Put16(B, V);
  return B;
}
// The reverse of U16List: little-endian 16-bit values, an odd last byte ignored.
inline std::vector<uint16_t> U16Values(const std::vector<uint8_t> &B) {
  std::vector<uint16_t> Values;
  for (size_t i = 0; i + 1 < B.size(); i += 2) Values.push_back(static_cast<uint16_t>(B[i] | (B[i + 1] << 8)));
  return Values;
}

}  // namespace optbytes
