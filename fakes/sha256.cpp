// SHA-256 (FIPS 180-4), written for the stand-in credential store.
#include "fakes/sha256.h"

#include "fakes/fake_bytes.h"
#include "platform/memory.h"  // the inline unaligned readers and writers only

namespace {

// Computes a SHA-256 digest over data given in pieces of any size. Start sets the initial state,
// Update gathers bytes into a 64-byte block and passes each full block to Compress, and Finish
// pads through Update, writes the digest and wipes the object. The wipe leaves a zero state rather
// than the initial one, so Start must run again before the next message.
constexpr UINT32 kRoundConstants[64] = {
    0x428A2F98, 0x71374491, 0xB5C0FBCF, 0xE9B5DBA5, 0x3956C25B, 0x59F111F1, 0x923F82A4, 0xAB1C5ED5,
    0xD807AA98, 0x12835B01, 0x243185BE, 0x550C7DC3, 0x72BE5D74, 0x80DEB1FE, 0x9BDC06A7, 0xC19BF174,
    0xE49B69C1, 0xEFBE4786, 0x0FC19DC6, 0x240CA1CC, 0x2DE92C6F, 0x4A7484AA, 0x5CB0A9DC, 0x76F988DA,
    0x983E5152, 0xA831C66D, 0xB00327C8, 0xBF597FC7, 0xC6E00BF3, 0xD5A79147, 0x06CA6351, 0x14292967,
    0x27B70A85, 0x2E1B2138, 0x4D2C6DFC, 0x53380D13, 0x650A7354, 0x766A0ABB, 0x81C2C92E, 0x92722C85,
    0xA2BFE8A1, 0xA81A664B, 0xC24B8B70, 0xC76C51A3, 0xD192E819, 0xD6990624, 0xF40E3585, 0x106AA070,
    0x19A4C116, 0x1E376C08, 0x2748774C, 0x34B0BCB5, 0x391C0CB3, 0x4ED8AA4A, 0x5B9CCA4F, 0x682E6FF3,
    0x748F82EE, 0x78A5636F, 0x84C87814, 0x8CC70208, 0x90BEFFFA, 0xA4506CEB, 0xBEF9A3F7, 0xC67178F2};

constexpr UINT32 kInitialState[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                     0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

// N must be 1 to 31, since a shift by 32 is undefined.
inline UINT32 Rotr(UINT32 X, unsigned N) { return (X >> N) | (X << (32 - N)); }

}  // namespace

VOID Sha256::Start() {
  for (int i = 0; i < 8; ++i) State_[i] = kInitialState[i];
  fakes::SecureZeroBytes(Block_, sizeof(Block_));
  fakes::SecureZeroBytes(Schedule_, sizeof(Schedule_));
  TotalBytes_ = 0;
  Used_ = 0;
}

VOID Sha256::Wipe() {
  // The block and schedule hold message data and the state leads to the digest, so all three are
  // cleared.
  fakes::SecureZeroBytes(State_, sizeof(State_));
  fakes::SecureZeroBytes(Block_, sizeof(Block_));
  fakes::SecureZeroBytes(Schedule_, sizeof(Schedule_));
  TotalBytes_ = 0;
  Used_ = 0;
}

VOID Sha256::Compress(const UINT8 *Block) {
  UINT32 *W = Schedule_;
  // Words are read big-endian: bytes 61 62 63 80 become 0x61626380. The casts keep the shift by 24
  // out of signed int.
  for (int t = 0; t < 16; ++t)
    W[t] = (static_cast<UINT32>(Block[4 * t]) << 24) | (static_cast<UINT32>(Block[4 * t + 1]) << 16) |
           (static_cast<UINT32>(Block[4 * t + 2]) << 8) | Block[4 * t + 3];
  for (int t = 16; t < 64; ++t) {
    const UINT32 S0 = Rotr(W[t - 15], 7) ^ Rotr(W[t - 15], 18) ^ (W[t - 15] >> 3);
    const UINT32 S1 = Rotr(W[t - 2], 17) ^ Rotr(W[t - 2], 19) ^ (W[t - 2] >> 10);
    W[t] = W[t - 16] + S0 + W[t - 7] + S1;
  }
  UINT32 A = State_[0], B = State_[1], C = State_[2], D = State_[3];
  UINT32 E = State_[4], F = State_[5], G = State_[6], H = State_[7];
  for (int t = 0; t < 64; ++t) {
    const UINT32 T1 = H + (Rotr(E, 6) ^ Rotr(E, 11) ^ Rotr(E, 25)) + ((E & F) ^ (~E & G)) + kRoundConstants[t] + W[t];
    const UINT32 T2 = (Rotr(A, 2) ^ Rotr(A, 13) ^ Rotr(A, 22)) + ((A & B) ^ (A & C) ^ (B & C));
    // The order matters: each variable takes its neighbour's old value, and E needs D before D is
    // replaced.
    H = G;
    G = F;
    F = E;
    E = D + T1;
    D = C;
    C = B;
    B = A;
    A = T1 + T2;
  }
  // Adding to the old state, not replacing it, chains this block to those before it.
  State_[0] += A;
  State_[1] += B;
  State_[2] += C;
  State_[3] += D;
  State_[4] += E;
  State_[5] += F;
  State_[6] += G;
  State_[7] += H;
}

VOID Sha256::Update(const VOID *Data, UINTN Bytes) {
  const UINT8 *P = static_cast<const UINT8 *>(Data);
  TotalBytes_ += Bytes;
  while (Bytes > 0) {
    // Used_ is below 64 here. With 60 bytes held and 10 given, 4 complete the block and 6 start
    // the next one.
    const UINTN Take = (64 - Used_ < Bytes) ? 64 - Used_ : Bytes;
    fakes::CopyBytes(Block_ + Used_, P, Take);
    Used_ += Take;
    P += Take;
    Bytes -= Take;
    if (Used_ == 64) {
      Compress(Block_);
      Used_ = 0;
    }
  }
}

VOID Sha256::Finish(UINT8 Digest[kDigestBytes]) {
  // Taken before the padding, because Update adds the padding bytes to TotalBytes_ too.
  const UINT64 Bits = TotalBytes_ * 8;
  const UINT8 Pad = 0x80;
  Update(&Pad, 1);
  // Zeros run up to byte 56, leaving 8 for the length. A 3-byte message gets 52 of them; a 60-byte
  // one gets 3 to fill its block and 56 in another.
  const UINT8 Zero = 0;
  while (Used_ != 56) Update(&Zero, 1);
  UINT8 Length[8];
  for (int i = 0; i < 8; ++i) Length[i] = static_cast<UINT8>(Bits >> (56 - 8 * i));
  // Brings Used_ to 64, so the last Compress runs here and the state is final before it is written
  // out.
  Update(Length, 8);
  for (int i = 0; i < 8; ++i) {
    Digest[4 * i] = static_cast<UINT8>(State_[i] >> 24);
    Digest[4 * i + 1] = static_cast<UINT8>(State_[i] >> 16);
    Digest[4 * i + 2] = static_cast<UINT8>(State_[i] >> 8);
    Digest[4 * i + 3] = static_cast<UINT8>(State_[i]);
  }
  Wipe();
}
