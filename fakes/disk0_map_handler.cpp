// The disk-0 map handler stand-in: the message read by its offsets, every length checked against
// the buffer it arrived in.
#include "fakes/disk0_map_handler.h"

#include "fakes/fake_bytes.h"

namespace {

using fakes::CopyBytes;
using fakes::ZeroBytes;

// Assembles the value from the highest byte down, so the field is read as little-endian at any
// alignment: 01 02 and six zero bytes give 0x201.
UINT64 Read64(const UINT8 *P) {
  UINT64 V = 0;
  for (int i = 7; i >= 0; --i) V = (V << 8) | P[i];
  return V;
}
UINT32 Read32(const UINT8 *P) {
  return static_cast<UINT32>(P[0]) | (static_cast<UINT32>(P[1]) << 8) | (static_cast<UINT32>(P[2]) << 16) |
         (static_cast<UINT32>(P[3]) << 24);
}
VOID Write64(UINT8 *P, UINT64 V) {
  for (int i = 0; i < 8; ++i) P[i] = static_cast<UINT8>(V >> (8 * i));
}

constexpr UINTN kGuidOffset = 0, kLengthOffset = 16, kKindOffset = 24, kReservedOffset = 28, kStatusOffset = 32,
                kSizeOffset = 40, kRecordOffset = 48;

}  // namespace

VOID Disk0MapHandler::Reset() {
  ZeroBytes(Seen_, sizeof Seen_);
  Count_ = 0;
  Answer_ = EFI_SUCCESS;
}

EFI_STATUS EFIAPI Disk0MapHandler::Dispatch(VOID *Context, VOID *CommBuffer, UINTN *CommSize) {
  if (Context == nullptr || CommSize == nullptr) return EFI_INVALID_PARAMETER;
  return static_cast<Disk0MapHandler *>(Context)->Handle(CommBuffer, *CommSize);
}

EFI_STATUS Disk0MapHandler::Handle(VOID *CommBuffer, UINTN CommSize) {
  if (CommBuffer == nullptr) return EFI_INVALID_PARAMETER;
  UINT8 *B = static_cast<UINT8 *>(CommBuffer);
  Seen Dummy;
  // Once kMaxMessages are kept, a message is parsed into the local Dummy instead, so it still gets
  // its checks and answer while the kept ones stay unchanged.
  Seen &S = Count_ < kMaxMessages ? Seen_[Count_] : Dummy;
  ++Count_;
  ZeroBytes(&S, sizeof S);
  S.CommSize = CommSize;
  if (CommSize < kRecordOffset) {
    S.Malformed = TRUE;
    // The status field occupies bytes 32 to 39, so it is written only when the buffer reaches 40:
    // a 44-byte message gets the error, a 39-byte one is left untouched.
    if (CommSize >= kSizeOffset) Write64(B + kStatusOffset, EFI_BAD_BUFFER_SIZE);
    return EFI_SUCCESS;
  }
  CopyBytes(&S.HeaderGuid, B + kGuidOffset, sizeof(EFI_GUID));
  S.MessageLength = Read64(B + kLengthOffset);
  S.Kind = Read32(B + kKindOffset);
  S.Reserved = Read32(B + kReservedOffset);
  S.StatusSeen = Read64(B + kStatusOffset);
  S.RecordSize = Read64(B + kSizeOffset);
  // CommSize is at least 48 here, so the subtraction cannot wrap, whereas adding the offset to a
  // huge RecordSize could. A 100-byte buffer admits records up to 52 bytes.
  if (S.RecordSize > CommSize - kRecordOffset) {
    S.Malformed = TRUE;
    Write64(B + kStatusOffset, EFI_BAD_BUFFER_SIZE);
    return EFI_SUCCESS;
  }
  const UINTN Size = static_cast<UINTN>(S.RecordSize);
  S.RecordBytesKept = Size < kMaxRecordBytes ? Size : kMaxRecordBytes;
  S.RecordCut = Size > kMaxRecordBytes;
  CopyBytes(S.Record, B + kRecordOffset, S.RecordBytesKept);
  // Overwrites the field only after StatusSeen has captured what the sender put there.
  Write64(B + kStatusOffset, Answer_);
  return EFI_SUCCESS;
}
