// Fuzzes the description built for a BBS table entry from its real-mode strings. The legacy
// memory region is the fuzzer's bytes (an exactly sized heap copy handed out the way the host
// build finds the emulated CSM's low memory), the entry and the size of the text buffer come from
// the input too. The text must be exactly what the strings give: "<manufacturer>: <description>"
// (each at most 60 characters, ending at its NUL or the region's end), the device-type name when
// there is neither, cut to the buffer; a string outside the region is left out with its status.
//   input: flags, text size in bytes, a 69-byte BBS_TABLE entry, the region
#include "bootmanager/legacy_options.h"
#include "emulator/hardware_protocol.h"
#include "fuzz/fuzz_platform.h"
#include "platform/guids.h"
#include "platform/legacy_memory.h"

const EFI_GUID *gCallerId = &gSequencerCallerId;

using fuzz::Check;

namespace {

const uint8_t *gRegion = nullptr;
size_t gRegionSize = 0;
bool gHasRegion = false;

EFI_STATUS EFIAPI GetLegacyMemory(VOID **Base, UINTN *Size) {
  if (!gHasRegion) return EFI_UNSUPPORTED;
  *Base = const_cast<uint8_t *>(gRegion);
  *Size = gRegionSize;
  return EFI_SUCCESS;
}

EMULATED_HARDWARE_PROTOCOL gHardware;

EFI_STATUS EFIAPI LocateProtocol(const EFI_GUID *Protocol, VOID *, VOID **Interface) {
  if (Protocol != nullptr && *Protocol == gEmulatedHardwareProtocolGuid) {
    *Interface = &gHardware;
    return EFI_SUCCESS;
  }
  *Interface = nullptr;
  return EFI_NOT_FOUND;
}

// The model: one string of the region as the reader must take it.
struct Taken {
  bool Ok = false;
  EFI_STATUS Status = EFI_SUCCESS;
  CHAR16 Text[BBS_STRING_MAX_CHARS + 1] = {};
  size_t Length = 0;
};

Taken TakeString(UINT16 Segment, UINT16 Offset) {
  Taken T;
  const size_t Linear = LegacyLinearAddress(Segment, Offset);
  if (!gHasRegion || gRegionSize == 0) {
    T.Status = EFI_UNSUPPORTED;
    return T;
  }
  if (Linear >= gRegionSize) {
    T.Status = EFI_INVALID_PARAMETER;
    return T;
  }
  T.Ok = true;
  while (T.Length < BBS_STRING_MAX_CHARS && Linear + T.Length < gRegionSize && gRegion[Linear + T.Length] != 0) {
    T.Text[T.Length] = gRegion[Linear + T.Length];
    ++T.Length;
  }
  return T;
}

void Append(CHAR16 *Out, size_t Room, size_t *Used, const CHAR16 *S, size_t Length) {
  for (size_t i = 0; i < Length && *Used + 1 < Room; ++i) Out[(*Used)++] = S[i];
  Out[*Used] = 0;
}

size_t Length16(const CHAR16 *S) {
  size_t N = 0;
  while (S[N] != 0) ++N;
  return N;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  fuzz::Reader In(Data, Size);
  const uint8_t Flags = In.Int<uint8_t>();
  const size_t TextSize = In.Int<uint8_t>();
  const uint8_t *EntryBytes = nullptr;
  if (!In.Take(sizeof(BBS_TABLE), &EntryBytes)) return 0;
  BBS_TABLE Entry;
  memcpy(&Entry, EntryBytes, sizeof(Entry));
  fuzz::Bytes Region(In.Rest(), In.RestSize());
  gRegion = Region.Data();
  gRegionSize = Region.Size();
  gHasRegion = (Flags & 1) == 0;

  fuzz::Platform &P = fuzz::StartPlatform();
  P.BootServices.LocateProtocol = LocateProtocol;
  gHardware.GetLegacyMemory = GetLegacyMemory;

  CHAR16 *Text = static_cast<CHAR16 *>(malloc(TextSize == 0 ? 1 : TextSize));
  const EFI_STATUS Status = BuildLegacyDescription(&Entry, TextSize == 0 ? nullptr : Text, TextSize);
  if (TextSize < sizeof(CHAR16)) {
    Check(Status == EFI_INVALID_PARAMETER);
    free(Text);
    return 0;
  }

  // What the text must be.
  const size_t Room = TextSize / sizeof(CHAR16);
  CHAR16 Expected[LEGACY_DESCRIPTION_MAX_CHARS + 8] = {};
  const size_t ExpectedRoom = Room < sizeof(Expected) / sizeof(CHAR16) ? Room : sizeof(Expected) / sizeof(CHAR16);
  size_t Used = 0;
  EFI_STATUS ExpectedStatus = EFI_SUCCESS;
  const size_t MfgAddress = LegacyLinearAddress(Entry.MfgStringSegment, Entry.MfgStringOffset);
  const size_t DescAddress = LegacyLinearAddress(Entry.DescStringSegment, Entry.DescStringOffset);
  Taken Mfg, Desc;
  if (MfgAddress != 0) {
    Mfg = TakeString(Entry.MfgStringSegment, Entry.MfgStringOffset);
    if (!Mfg.Ok) ExpectedStatus = Mfg.Status;
  }
  if (DescAddress != 0 && DescAddress != MfgAddress) {
    Desc = TakeString(Entry.DescStringSegment, Entry.DescStringOffset);
    if (!Desc.Ok) ExpectedStatus = Desc.Status;
  }
  if (!Mfg.Ok && !Desc.Ok) {
    const CHAR16 *Name = BbsDeviceTypeName(Entry.DeviceType);
    Append(Expected, ExpectedRoom, &Used, Name, Length16(Name));
  } else {
    if (Mfg.Ok) Append(Expected, ExpectedRoom, &Used, Mfg.Text, Mfg.Length);
    if (Desc.Ok) {
      Append(Expected, ExpectedRoom, &Used, u": ", 2);
      Append(Expected, ExpectedRoom, &Used, Desc.Text, Desc.Length);
    }
  }

  Check(Status == ExpectedStatus);
  // The text ends inside the buffer and matches the model character for character.
  size_t Length = 0;
  while (Length < Room && Text[Length] != 0) ++Length;
  Check(Length < Room);
  Check(Length == Used && memcmp(Text, Expected, Used * sizeof(CHAR16)) == 0);
  free(Text);
  return 0;
}
