// Shared helpers of the device emulation tests.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "emulator/devices.h"
#include "platform/device_path.h"
#include "platform/guids.h"
#include "platform/uefi_device_protocols.h"
#include "tests/support/emulator_fixture.h"

// Gives the device tests short ways to reach an emulated device and to build the bytes they
// compare with. Protocol looks an interface up on a handle, and PathOf and ReadBlocks go through
// it to copy paths and blocks into vectors. A failure comes back as a null pointer or an empty
// vector and not as a test failure, so a test has to check the result before indexing it. GptDisk
// only returns a description, which still has to be added to Hw() and installed.
class DevicesTest : public EmulatorTest {
 protected:
  emu::Hardware &Hw() { return M.Devices(); }

  template <typename T>
  T *Protocol(EFI_HANDLE H, const EFI_GUID &G) {
    VOID *I = nullptr;
    if (H == nullptr || EFI_ERROR(gBS->HandleProtocol(H, &G, &I))) return nullptr;
    return static_cast<T *>(I);
  }
  std::vector<uint8_t> PathOf(EFI_HANDLE H) {
    auto *P = Protocol<EFI_DEVICE_PATH_PROTOCOL>(H, gEfiDevicePathProtocolGuid);
    if (P == nullptr) return {};
    size_t N = DevicePathSizeBounded(P, 4096);
    const uint8_t *B = reinterpret_cast<const uint8_t *>(P);
    return std::vector<uint8_t>(B, B + N);
  }
  std::vector<uint8_t> ReadBlocks(EFI_HANDLE H, EFI_LBA Lba, size_t Blocks = 1) {
    auto *B = Protocol<EFI_BLOCK_IO_PROTOCOL>(H, gEfiBlockIoProtocolGuid);
    if (B == nullptr) return {};
    std::vector<uint8_t> Out(Blocks * B->Media->BlockSize);
    if (EFI_ERROR(B->ReadBlocks(B, B->Media->MediaId, Lba, Out.size(), Out.data()))) return {};
    return Out;
  }
  // The caller has to make sure that four bytes exist from At on.
  static uint32_t Le32(const std::vector<uint8_t> &B, size_t At) {
    uint32_t V;
    std::memcpy(&V, &B[At], 4);
    return V;
  }
  static uint64_t Le64(const std::vector<uint8_t> &B, size_t At) {
    uint64_t V;
    std::memcpy(&V, &B[At], 8);
    return V;
  }
  // The path of a described device plus Node (without end) plus an end node.
  static std::vector<uint8_t> Append(std::vector<uint8_t> Path, const std::vector<uint8_t> &Node) {
    // Path has to end with its end node. That node is cut off first, because a reader would stop
    // there and miss Node.
    Path.resize(Path.size() - END_DEVICE_PATH_LENGTH);
    Path.insert(Path.end(), Node.begin(), Node.end());
    const uint8_t End[4] = {0x7F, 0xFF, 4, 0};
    Path.insert(Path.end(), End, End + 4);
    return Path;
  }
  static std::vector<uint8_t> FileNode(const std::u16string &Name) {
    std::vector<uint8_t> N = {MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, 0, 0};
    for (char16_t C : Name) {
      N.push_back(static_cast<uint8_t>(C));
      N.push_back(static_cast<uint8_t>(C >> 8));
    }
    N.push_back(0);
    N.push_back(0);
    // The length is known only now: the name "A" gives 4 + 2 + 2 = 8. Only the low length byte is
    // written, so names are limited to 124 characters, a node of 254 bytes.
    N[2] = static_cast<uint8_t>(N.size());
    return N;
  }

  // A SATA disk with a GPT: an ESP holding the default boot file and a data partition.
  emu::DiskDesc GptDisk(const std::string &Id, uint16_t Port) {
    emu::DiskDesc D;
    D.Id = Id;
    D.Port = Port;
    D.Scheme = emu::PartitionScheme::Gpt;
    emu::PartitionDesc Esp;
    Esp.Blocks = 8192;
    Esp.TypeGuid = gEfiPartTypeSystemPartGuid;
    Esp.Name = u"EFI System";
    Esp.FileSystem.emplace()
        .AddFile("\\EFI\\BOOT\\BOOTX64.EFI", emu::BuildPeImage(0x8664, 10, 2048))
        .AddDirectory("\\EFI\\Empty");
    emu::PartitionDesc Data;
    Data.Blocks = 16384;
    Data.Raw.push_back({0, {0xDE, 0xAD, 0xBE, 0xEF}});
    D.Partitions = {Esp, Data};
    return D;
  }
};
