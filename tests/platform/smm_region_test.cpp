// Taking a region of the SMM communication region table for a message: the size rule at page
// boundaries and at the top of the range (a size whose rounding up overflows must not be handed a
// one-page region), and the descriptors that are never taken.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/smm_region.h"

namespace {

// A table of descriptors (type, start, pages) with DescriptorSize 40.
std::vector<uint8_t> Table(std::initializer_list<EFI_MEMORY_DESCRIPTOR> Descriptors) {
  std::vector<uint8_t> T(sizeof(SMM_COMMUNICATION_REGION_TABLE) + Descriptors.size() * sizeof(EFI_MEMORY_DESCRIPTOR));
  SMM_COMMUNICATION_REGION_TABLE H = {1, static_cast<UINT32>(Descriptors.size()), sizeof(EFI_MEMORY_DESCRIPTOR), 0};
  std::memcpy(T.data(), &H, sizeof H);
  size_t At = sizeof H;
  for (const EFI_MEMORY_DESCRIPTOR &D : Descriptors) {
    std::memcpy(T.data() + At, &D, sizeof D);
    At += sizeof D;
  }
  return T;
}

EFI_MEMORY_DESCRIPTOR Region(UINT32 Type, UINT64 Start, UINT64 Pages) {
  EFI_MEMORY_DESCRIPTOR D = {};
  D.Type = Type;
  D.PhysicalStart = Start;
  D.NumberOfPages = Pages;
  return D;
}

TEST(SmmRegion, TakesTheFirstConventionalRegionThatHoldsTheMessage) {
  struct {
    const char *Name;
    UINT64 Need;
    UINT32 Expected;
  } Cases[] = {
      {"one page fits the small region", 4096, 1},
      {"one byte more needs the large one", 4097, 3},
      {"exactly the large region", 4 * 4096, 3},
      {"larger than every region", 4 * 4096 + 1, 0},
      {"a size whose rounding overflows", ~0ull - 100, 0},
      {"the largest size", ~0ull, 0},
  };
  for (const auto &C : Cases) {
    // Index 0 is never handed out; 2 is reserved; 4 has no start.
    std::vector<uint8_t> T = Table({Region(EfiConventionalMemory, 0x1000, 64), Region(EfiConventionalMemory, 0x2000, 1),
                                    Region(EfiReservedMemoryType, 0x3000, 64), Region(EfiConventionalMemory, 0x4000, 4),
                                    Region(EfiConventionalMemory, 0, 64)});
    const std::vector<uint8_t> Original = T;
    SmmRegionTable View(reinterpret_cast<SMM_COMMUNICATION_REGION_TABLE *>(T.data()), 64);
    EFI_MEMORY_DESCRIPTOR Before = {};
    const UINT32 Taken = TakeSmmRegion(View, static_cast<UINTN>(C.Need), &Before);
    EXPECT_EQ(Taken, C.Expected) << C.Name;
    if (Taken == 0) {
      EXPECT_EQ(T, Original) << C.Name;
      continue;
    }
    EXPECT_EQ(View.Read(Taken).Type, static_cast<UINT32>(EfiReservedMemoryType)) << C.Name;
    EXPECT_EQ(View.Read(Taken).Attribute, (C.Need << 32) | 1) << C.Name;
    View.Write(Taken, Before);
    EXPECT_EQ(T, Original) << C.Name;  // given back as it was
  }
}

}  // namespace
