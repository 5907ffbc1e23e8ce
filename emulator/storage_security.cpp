// Answers of an emulated self-encrypting drive.
#include "emulator/storage_security.h"

namespace emu {

namespace {
// Turns a drive description into two binary answers, the supported-protocol list and Level 0
// discovery, each a byte vector with big-endian fields. The Put helpers overwrite bytes that must
// already exist, while Feature first grows the vector and then fills in its descriptor.
void PutBe16(std::vector<uint8_t> &B, size_t At, uint16_t V) {
  B[At] = static_cast<uint8_t>(V >> 8);
  B[At + 1] = static_cast<uint8_t>(V);
}
void PutBe32(std::vector<uint8_t> &B, size_t At, uint32_t V) {
  for (int i = 0; i < 4; ++i) B[At + i] = static_cast<uint8_t>(V >> (24 - 8 * i));
}
void Feature(std::vector<uint8_t> &B, uint16_t Code, uint8_t Version, uint8_t Length, uint8_t FirstByte) {
  const size_t At = B.size();
  B.resize(At + 4 + Length, 0);
  PutBe16(B, At, Code);
  B[At + 2] = Version;
  B[At + 3] = Length;
  if (Length > 0) B[At + 4] = FirstByte;
}
}  // namespace

// The default protocols 0x00 and 0x01 give 10 bytes, with 00 02 at offsets 6 and 7.
std::vector<uint8_t> BuildSupportedProtocolList(const SelfEncryptingDesc &D) {
  std::vector<uint8_t> B(8, 0);
  PutBe16(B, 6, static_cast<uint16_t>(D.Protocols.size()));
  B.insert(B.end(), D.Protocols.begin(), D.Protocols.end());
  return B;
}

std::vector<uint8_t> BuildLevel0Discovery(const SelfEncryptingDesc &D) {
  std::vector<uint8_t> B(48, 0);
  PutBe16(B, 6, 1);  // data structure revision (bytes 4-7: major/minor)
  Feature(B, 0x0001, 0x10, 12, 0x11);  // TPer: sync supported, streaming supported
  uint8_t Locking = 0;
  if (D.LockingSupported) Locking |= 0x01;
  if (D.LockingEnabled) Locking |= 0x02;
  if (D.Locked) Locking |= 0x04;
  Feature(B, 0x0002, 0x10, 12, Locking);
  if (D.SscFeature != 0) Feature(B, D.SscFeature, 0x10, 16, 0);
  // Filled in last, when the size is final: 48 + 16 + 16 + 20 = 100 bytes with an SSC feature, so
  // the field holds 96.
  PutBe32(B, 0, static_cast<uint32_t>(B.size() - 4));
  return B;
}

}  // namespace emu
