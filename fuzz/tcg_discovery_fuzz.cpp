// Fuzzes the parsers of a self-encrypting drive's answers: the supported-protocol list and the
// TCG Level 0 discovery walk, over an exactly sized copy of the fuzzer's bytes (at most the 512
// bytes of the receive buffer, as the drive fills it). Every descriptor the walk hands out must lie
// inside the buffer and inside the length the drive reported; the feature checks must agree with
// the descriptors seen.
#include "fuzz/fuzz_platform.h"
#include "platform/guids.h"
#include "recovery/self_encrypting.h"

const EFI_GUID *gCallerId = &gRescuerCallerId;

using fuzz::Check;

namespace {

struct Walk {
  const uint8_t *Buffer;
  size_t Size;
  uint64_t End;
  bool Ssc;
  bool Locking;
  const uint8_t *Last;
};

BOOLEAN Visit(UINT16 Code, UINT8 Length, const UINT8 *Data, VOID *Context) {
  Walk *W = static_cast<Walk *>(Context);
  Check(Data >= W->Buffer + 48 + 4 && Data > W->Last);
  const uint64_t At = static_cast<uint64_t>(Data - W->Buffer);
  Check(At + Length <= W->Size && At + Length <= W->End);
  volatile uint8_t Touch = Length > 0 ? Data[Length - 1] : 0;  // ASan checks the last byte
  (void)Touch;
  W->Last = Data;
  bool Ssc = Code == 0x0200 || Code == 0x0203 || Code == 0x0301 || Code == 0x0302 || (Code == 0x0303 && Length > 15);
  W->Ssc = W->Ssc || Ssc;
  if (Code == 0x0002 && Length > 11 && (Data[0] & 3) == 3) W->Locking = true;
  return FALSE;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (Size > SECURITY_RECEIVE_BUFFER_SIZE) Size = SECURITY_RECEIVE_BUFFER_SIZE;
  fuzz::Bytes Copy(Data, Size);
  fuzz::StartPlatform();

  const BOOLEAN Listed = SupportedProtocolsInclude(Copy.Data(), Copy.Size(), TCG_SECURITY_PROTOCOL_1);
  if (Listed) {
    Check(Size > 8);
    const size_t Count = (static_cast<size_t>(Copy.Data()[6]) << 8) | Copy.Data()[7];
    bool Found = false;
    for (size_t i = 0; i < Count && i < 504 && 8 + i < Size; ++i) Found = Found || Copy.Data()[8 + i] == 1;
    Check(Found);
  }

  Walk W = {Copy.Data(), Copy.Size(), 0, false, false, Copy.Data()};
  if (Size >= 4)
    W.End = ((static_cast<uint64_t>(Copy.Data()[0]) << 24) | (Copy.Data()[1] << 16) | (Copy.Data()[2] << 8) | Copy.Data()[3]) + 4;
  WalkLevel0Discovery(Copy.Data(), Copy.Size(), Visit, &W);
  // The checks stop at their first hit, the full walk sees at least as much.
  if (Level0HasSscFeature(Copy.Data(), Copy.Size())) Check(W.Ssc);
  const BOOLEAN Locking = Level0LockingEnabled(Copy.Data(), Copy.Size());
  if (Locking) Check(W.Locking);
  return 0;
}
