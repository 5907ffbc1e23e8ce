// Checks the PE32+ headers of the firmware images: a DXE boot-service driver for x64 that firmware
// can load (machine 0x8664, subsystem 11, an entry point inside the image, base relocations, and no
// imports, since a UEFI image has nothing to import from).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

struct PeFacts {
  bool Ok = false;
  std::string Error;
  uint16_t Machine = 0;
  uint16_t Magic = 0;
  uint16_t Subsystem = 0;
  uint32_t EntryPoint = 0;
  uint32_t SizeOfImage = 0;
  uint32_t ImportSize = 0;
  uint32_t RelocSize = 0;
};

uint16_t Get16(const std::vector<uint8_t> &B, size_t O) { return static_cast<uint16_t>(B[O] | (B[O + 1] << 8)); }
uint32_t Get32(const std::vector<uint8_t> &B, size_t O) {
  return static_cast<uint32_t>(Get16(B, O)) | (static_cast<uint32_t>(Get16(B, O + 2)) << 16);
}

PeFacts ReadPe(const std::string &Path) {
  PeFacts F;
  std::ifstream In(Path, std::ios::binary);
  if (!In) {
    F.Error = "cannot open " + Path;
    return F;
  }
  std::vector<uint8_t> B((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
  if (B.size() < 0x40 || B[0] != 'M' || B[1] != 'Z') {
    F.Error = "no DOS header";
    return F;
  }
  uint32_t Pe = Get32(B, 0x3C);
  if (Pe + 24 + 112 + 16 * 8 > B.size() || std::memcmp(&B[Pe], "PE\0\0", 4) != 0) {
    F.Error = "no PE signature";
    return F;
  }
  F.Machine = Get16(B, Pe + 4);
  size_t Opt = Pe + 24;
  F.Magic = Get16(B, Opt);
  F.EntryPoint = Get32(B, Opt + 16);
  F.SizeOfImage = Get32(B, Opt + 56);
  F.Subsystem = Get16(B, Opt + 68);
  size_t Dirs = Opt + 112;  // data directories of a PE32+ optional header
  F.ImportSize = Get32(B, Dirs + 1 * 8 + 4);
  F.RelocSize = Get32(B, Dirs + 5 * 8 + 4);
  F.Ok = true;
  return F;
}

class EfiImage : public ::testing::TestWithParam<const char *> {};

TEST_P(EfiImage, IsX64BootServiceDriver) {
  std::string Path = std::string(ZQ_BUILD_DIR) + "/../efi/" + GetParam() + ".efi";
  PeFacts F = ReadPe(Path);
  ASSERT_TRUE(F.Ok) << F.Error << " (build the firmware target first: make efi)";
  EXPECT_EQ(F.Machine, 0x8664);
  EXPECT_EQ(F.Magic, 0x20B) << "PE32+ optional header";
  EXPECT_EQ(F.Subsystem, 11) << "EFI boot-service driver";
  EXPECT_NE(F.EntryPoint, 0u);
  EXPECT_LT(F.EntryPoint, F.SizeOfImage);
  EXPECT_EQ(F.ImportSize, 0u) << "a UEFI image imports nothing";
  EXPECT_GT(F.RelocSize, 0u) << "firmware relocates images: base relocations must be present";
}

INSTANTIATE_TEST_SUITE_P(Drivers, EfiImage,
                         ::testing::Values("Sequencer", "QuickStart", "Rescuer", "Configurator", "Gatekeeper"));

}  // namespace
