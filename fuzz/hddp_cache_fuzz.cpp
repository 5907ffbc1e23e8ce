// Fuzzes the HDDP cache of expanded hard-drive paths: the validity check run on every read of the
// variable and the instance walk over an accepted cache. An accepted cache splits into instances
// that tile it exactly (each followed by one end node), every node inside its instance; the
// walk never reads past the variable, accepted or not.
#include "bootmanager/device_expansion_internal.h"
#include "fuzz/fuzz_platform.h"
#include "platform/guids.h"

const EFI_GUID *gCallerId = &gSequencerCallerId;

using fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  fuzz::Bytes Cache(Data, Size);
  const bool Valid = IsValidHddpCache(Cache.Data(), Cache.Size()) != FALSE;

  dpx::CacheCursor Cursor(Cache.Data(), Cache.Size());
  dpx::CacheInstance Instance;
  size_t Covered = 0;
  size_t Instances = 0;
  bool SawEntireEnd = false;
  while (Cursor.Next(&Instance)) {
    Check(!SawEntireEnd);
    Check(Instance.Bytes >= Cache.Data() && Instance.Bytes + Instance.Size + 4 <= Cache.Data() + Cache.Size());
    if (Valid) {
      Check(Instance.Bytes == Cache.Data() + Covered);
      // Whole nodes inside the instance, none of them an end node.
      size_t Off = 0;
      while (Off < Instance.Size) {
        Check(Instance.Size - Off >= 4);
        const uint8_t *Node = Instance.Bytes + Off;
        const size_t Length = Node[2] | (Node[3] << 8);
        Check(Length >= 4 && Length <= Instance.Size - Off && Node[0] != 0x7F);
        Off += Length;
      }
      const uint8_t *End = Instance.Bytes + Instance.Size;
      const size_t EndLength = End[2] | (End[3] << 8);
      Check(End[0] == 0x7F && (End[1] == 0xFF || End[1] == 0x01) && EndLength >= 4);
      SawEntireEnd = End[1] == 0xFF;
      Covered += Instance.Size + EndLength;
    }
    ++Instances;
    Check(Instances <= Size / 4);
  }
  if (Valid) {
    Check(SawEntireEnd && Covered == Size);
  }
  return 0;
}
