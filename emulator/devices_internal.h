// Internal to the device emulation (emulator/devices*.cpp). Host only.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "emulator/devices.h"

namespace emu {

// Where the partitions of a disk lie (start, blocks) and how large the medium is.
struct DiskLayout {
  uint32_t BlockSize = 512;
  uint64_t Blocks = 0;
  std::vector<std::pair<uint64_t, uint64_t>> Partitions;
};
bool LayoutDisk(const DiskDesc &D, DiskLayout *Out, std::string *Error);

// A sparse medium: blocks never written read as zeros.
struct DiskImage {
  uint32_t BlockSize = 512;
  uint64_t BlockCount = 0;
  std::map<uint64_t, std::vector<uint8_t>> Blocks;
  void Write(uint64_t ByteOffset, const uint8_t *Data, size_t Size);
  void ReadBlock(uint64_t Lba, uint8_t *Out) const;
};
// The partition table and raw bytes of a disk.
void BuildDiskImage(const DiskDesc &D, const DiskLayout &L, DiskImage *Image);

uint32_t EffectiveBlockSize(const DiskDesc &D);
uint32_t EffectiveMbrSignature(const DiskDesc &D);
EFI_GUID EffectiveDiskGuid(const DiskDesc &D);
EFI_GUID EffectivePartitionGuid(const DiskDesc &D, size_t Index);
EFI_GUID DerivedGuid(const std::string &Text);
bool IsZeroGuid(const EFI_GUID &G);
uint64_t IdHash(const std::string &Text);
std::vector<std::string> SplitFilePath(const std::string &Path);

namespace paths {
std::vector<uint8_t> PciRoot(uint32_t Uid);
std::vector<uint8_t> Pci(uint8_t Device, uint8_t Function);
std::vector<uint8_t> Sata(uint16_t Port);
std::vector<uint8_t> Nvme(uint32_t NamespaceId, uint64_t Eui);
std::vector<uint8_t> Usb(uint8_t Port, uint8_t Interface);
std::vector<uint8_t> Mac(const uint8_t Address[6], uint8_t IfType);
std::vector<uint8_t> Ipv4();
std::vector<uint8_t> Ipv6();
std::vector<uint8_t> Uri();  // an empty Uri() node
std::vector<uint8_t> HardDrive(uint32_t Number, uint64_t Start, uint64_t Size, const uint8_t Signature[16],
                               uint8_t Format, uint8_t SignatureType);
std::vector<uint8_t> FvVolume(const EFI_GUID &Name);
std::vector<uint8_t> MemoryMapped(uint32_t Type, uint64_t Start, uint64_t End);
std::vector<uint8_t> End();
}  // namespace paths

// The device tree of a description: one node per handle, parents before children.
enum class NodeKind { RootBridge, Pci, Disk, Partition, Mac, Ip, Fv };
struct TreeNode {
  std::string Id;
  NodeKind Kind = NodeKind::Pci;
  int Parent = -1;
  std::vector<uint8_t> Path;     // whole path with its end node
  std::vector<uint8_t> OwnNode;  // the last node (what a RemainingDevicePath names)
  bool OnConnect = false;        // installed by a connect of the parent
  bool Deferred = false;         // installed by the first Dispatch
  int Desc = -1;                 // index into the description's list of its kind
  int Part = -1;                 // partition index (Partition)
  bool IsIpv6 = false;           // Ip
  // Pci: the function's fields (described or implicit).
  PciFunctionDesc PciFn;
};
// Builds the tree; false with a reason when the description is inconsistent.
bool BuildDeviceTree(const HardwareDescription &D, std::vector<TreeNode> *Out, std::string *Error);

}  // namespace emu
