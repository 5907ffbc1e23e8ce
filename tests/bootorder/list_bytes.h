// Raw 104-byte vendor boot-order lists for the Sequencer tests, laid out by offset (Count 0,
// Sequence 2, Entry 27, ModeEnabled 77, UserOrdered 78, Enabled 79) independently of the driver's
// record type.
#pragma once

#include <cstdint>
#include <vector>

namespace listbytes {

struct List {
  uint16_t Count = 0;
  std::vector<uint8_t> Sequence;  // empty: the identity 1..Count
  std::vector<uint16_t> Entries;
  std::vector<uint8_t> Enabled;   // empty: all enabled
  uint8_t ModeEnabled = 1;
  uint8_t UserOrdered = 0;
};

inline std::vector<uint8_t> Bytes(const List &L) {
  std::vector<uint8_t> B(104, 0);
  B[0] = static_cast<uint8_t>(L.Count);
  B[1] = static_cast<uint8_t>(L.Count >> 8);
  const size_t Shown = L.Count > 25 ? 25 : L.Count;
  for (size_t i = 0; i < 25; ++i) {
    if (i < L.Sequence.size()) {
      B[2 + i] = L.Sequence[i];
    } else if (L.Sequence.empty() && i < Shown) {
      B[2 + i] = static_cast<uint8_t>(i + 1);
    }
  }
  for (size_t i = 0; i < L.Entries.size() && i < 25; ++i) {
    B[27 + 2 * i] = static_cast<uint8_t>(L.Entries[i]);
    B[28 + 2 * i] = static_cast<uint8_t>(L.Entries[i] >> 8);
  }
  B[77] = L.ModeEnabled;
  B[78] = L.UserOrdered;
  for (size_t i = 0; i < 25; ++i) {
    if (i < L.Enabled.size()) {
      B[79 + i] = L.Enabled[i];
    } else if (L.Enabled.empty() && i < L.Entries.size()) {
      B[79 + i] = 1;
    }
  }
  return B;
}

inline uint16_t EntryAt(const std::vector<uint8_t> &B, size_t i) {
  return static_cast<uint16_t>(B[27 + 2 * i] | (B[28 + 2 * i] << 8));
}

}  // namespace listbytes
