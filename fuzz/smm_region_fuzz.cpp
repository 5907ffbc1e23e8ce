// Fuzzes the walk of the SMM communication region table (a configuration table another component
// publishes) as the disk-0 map delivery and Configurator's requests use it: taking one region for
// a message of some size, then giving it back. The table is the fuzzer's bytes, held in a heap
// block exactly as long as the descriptors the walk may look at, so a read past them is caught.
// The region taken must be the first conventional one from index 1 on, with a start, that holds
// the message; only its first 40 bytes change (reserved, the size in its attribute); giving back
// the descriptor as it was restores the table byte for byte; nothing is taken from an unusable
// table (descriptor size below 40 or above 4096).
//   input: 8-byte message size, 4-byte walk limit (taken modulo 2048), the table
#include <stdio.h>

#include "fuzz/fuzz_platform.h"
#include "platform/smm_region.h"

using fuzz::Check;

namespace {

constexpr size_t kHeader = sizeof(SMM_COMMUNICATION_REGION_TABLE);
constexpr size_t kDescriptor = sizeof(EFI_MEMORY_DESCRIPTOR);

// TRUE when descriptor bytes D can carry a message of Need bytes.
bool Holds(const uint8_t *D, uint64_t Need) {
  EFI_MEMORY_DESCRIPTOR M;
  memcpy(&M, D, sizeof M);
  if (M.Type != EfiConventionalMemory || M.PhysicalStart == 0) return false;
  // Pages x 4096 >= Need, without overflowing either side.
  return M.NumberOfPages >= Need / SMM_REGION_PAGE_SIZE + (Need % SMM_REGION_PAGE_SIZE != 0 ? 1 : 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  fuzz::Reader In(Data, Size);
  const uint64_t Need = In.Int<uint64_t>();
  const uint32_t WalkLimit = In.Int<uint32_t>() % 2048;
  const uint8_t *Header = nullptr;
  if (!In.Take(kHeader, &Header)) return 0;
  SMM_COMMUNICATION_REGION_TABLE H;
  memcpy(&H, Header, sizeof H);
  fuzz::StartPlatform();

  const bool Usable = H.DescriptorSize >= kDescriptor && H.DescriptorSize <= SMM_REGION_DESCRIPTOR_SIZE_MAX;
  const uint32_t Walked = Usable ? (H.NumberOfEntries < WalkLimit ? H.NumberOfEntries : WalkLimit) : 0;
  // The table as published: the header, then the descriptors the walk may reach (the fuzzer's
  // bytes, zeros where the input ran out).
  const size_t TableSize = kHeader + static_cast<size_t>(Walked) * (Usable ? H.DescriptorSize : 0);
  uint8_t *Table = static_cast<uint8_t *>(calloc(1, TableSize));
  memcpy(Table, Header, kHeader);
  memcpy(Table + kHeader, In.Rest(), In.RestSize() < TableSize - kHeader ? In.RestSize() : TableSize - kHeader);
  uint8_t *Original = static_cast<uint8_t *>(malloc(TableSize));
  memcpy(Original, Table, TableSize);

  SmmRegionTable View(reinterpret_cast<SMM_COMMUNICATION_REGION_TABLE *>(Table), WalkLimit);
  Check(View.Count() == Walked);
  EFI_MEMORY_DESCRIPTOR Before = {};
  const UINT32 Region = TakeSmmRegion(View, static_cast<UINTN>(Need), &Before);

  // The first descriptor from index 1 on that can hold the message, or none.
  uint32_t Expected = 0;
  for (uint32_t i = 1; i < Walked && Expected == 0; ++i)
    if (Holds(Original + kHeader + static_cast<size_t>(i) * H.DescriptorSize, Need)) Expected = i;
  Check(Region == Expected);
  if (Region == 0) {
    Check(memcmp(Table, Original, TableSize) == 0);
  } else {
    const size_t At = kHeader + static_cast<size_t>(Region) * H.DescriptorSize;
    Check(memcmp(&Before, Original + At, kDescriptor) == 0);
    // Only the taken descriptor's first 40 bytes changed, to reserved with the size.
    Check(memcmp(Table, Original, At) == 0);
    Check(memcmp(Table + At + kDescriptor, Original + At + kDescriptor, TableSize - At - kDescriptor) == 0);
    const EFI_MEMORY_DESCRIPTOR Taken = View.Read(Region);
    Check(Taken.Type == EfiReservedMemoryType);
    Check(Taken.PhysicalStart == Before.PhysicalStart && Taken.NumberOfPages == Before.NumberOfPages);
    Check(Taken.Attribute == ((Need << 32) | 1));
    View.Write(Region, Before);
    Check(memcmp(Table, Original, TableSize) == 0);
  }
  free(Original);
  free(Table);
  return 0;
}
