// Fuzzes the header checks of the removable-media default file the way the volume scan uses them:
// the DOS header (the first 64 bytes read) yields a PE offset inside the file, and the PE header
// read there (up to 264 bytes, fewer near the end of the file) is judged without looking past
// what was read. An accepted header really is "PE\0\0", PE32/PE32+, x64 or EBC, EFI application.
//   input: the file's bytes
#include "bootmanager/device_expansion.h"
#include "fuzz/fuzz_platform.h"
#include "platform/guids.h"

const EFI_GUID *gCallerId = &gSequencerCallerId;

using fuzz::Check;

static uint16_t Word(const uint8_t *P) { return static_cast<uint16_t>(P[0] | (P[1] << 8)); }

static void CheckPeHeader(const uint8_t *File, size_t FileSize, size_t Offset) {
  const size_t Want = FileSize - Offset < PE_HEADER_READ_SIZE ? FileSize - Offset : PE_HEADER_READ_SIZE;
  fuzz::Bytes Pe(File + Offset, Want);
  if (!PeHeaderIsDefaultApplication(Pe.Data(), Pe.Size())) return;
  const uint8_t *H = Pe.Data();
  Check(Want >= PE_SUBSYSTEM_OFFSET + 2);
  Check(H[0] == 'P' && H[1] == 'E' && H[2] == 0 && H[3] == 0);
  const uint16_t Magic = Word(H + PE_OPTIONAL_MAGIC_OFFSET);
  const uint16_t Machine = Word(H + PE_MACHINE_OFFSET);
  Check(Magic == PE_MAGIC_PE32 || Magic == PE_MAGIC_PE32_PLUS);
  Check(Machine == PE_MACHINE_X64 || Machine == PE_MACHINE_EBC);
  Check(Word(H + PE_SUBSYSTEM_OFFSET) == PE_SUBSYSTEM_EFI_APPLICATION);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  // The DOS header as read: a short file gives a short read.
  fuzz::Bytes Dos(Data, Size < DOS_HEADER_SIZE ? Size : DOS_HEADER_SIZE);
  const UINT32 Offset = DefaultFilePeOffset(Dos.Data(), Dos.Size(), Size);
  if (Offset != 0) {
    Check(Size >= DOS_HEADER_SIZE && Data[0] == 'M' && Data[1] == 'Z' && Offset < Size);
    CheckPeHeader(Data, Size, Offset);
  }
  // The PE check on its own, over every length: whatever the bytes, nothing past them is read.
  CheckPeHeader(Data, Size, 0);
  return 0;
}
