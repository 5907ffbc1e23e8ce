// Path comparisons, file-node building and the handling of malformed paths.
#include <gtest/gtest.h>

#include "bootmanager/device_expansion.h"
#include "platform/memory.h"
#include "tests/bootmanager/device_expansion_fakes.h"

namespace {

using dpb::Bytes;

// Both helpers below just view the bytes. The vector has to outlive the result, and the cast
// checks neither type nor length, so HardDriveNodesMatch has to do so.
const HARDDRIVE_DEVICE_PATH *AsHd(const Bytes &Node) { return reinterpret_cast<const HARDDRIVE_DEVICE_PATH *>(Node.data()); }
BoundedPath View(const Bytes &P) { return BoundedPath(P.data(), P.size()); }

// Bare nodes without an end node, to be put in front of others; dpb::Path adds the end node,
// dpb::Cat does not.
Bytes DiskPrefix() { return dpb::Cat({dpb::PciRoot(0), dpb::Pci(0x1F, 2), dpb::Sata(1)}); }

struct HdCase {
  const char *Name;
  Bytes Path;
  Bytes Node;
  bool Match;
};

class HardDriveMatchTest : public DeviceExpansionTest {};

// Partition format, signature type and signature have to agree. Number, start and size are
// ignored, so a partition that was moved or renumbered is still found.
TEST_F(HardDriveMatchTest, SignatureDecidesPartitionNumberStartAndSizeDoNot) {
  Bytes WrongTypeSameBytes = dpb::Hd(1, dpb::GuidBytes(7), 0x02, 0x01);  // GPT format, MBR signature type
  // Two equal nodes can still fail to match: with signature type 0 or an unknown type there is
  // nothing that identifies a disk. A second hard-drive node is not tried when the first differs.
  const HdCase Cases[] = {
      {"gpt same guid, other partition number", dpb::Path({DiskPrefix(), dpb::HdGpt(3, 7)}), dpb::HdGpt(1, 7), true},
      {"gpt same guid, other start and size", dpb::Path({DiskPrefix(), dpb::Hd(1, dpb::GuidBytes(7), 2, 2, 99, 5)}),
       dpb::HdGpt(1, 7), true},
      {"gpt other guid", dpb::Path({DiskPrefix(), dpb::HdGpt(1, 8)}), dpb::HdGpt(1, 7), false},
      {"mbr same signature, other partition", dpb::Path({DiskPrefix(), dpb::HdMbr(2, 0x12345678)}),
       dpb::HdMbr(1, 0x12345678), true},
      {"mbr other signature", dpb::Path({DiskPrefix(), dpb::HdMbr(1, 0x12345679)}), dpb::HdMbr(1, 0x12345678), false},
      {"signature type differs", dpb::Path({DiskPrefix(), dpb::HdGpt(1, 7)}), WrongTypeSameBytes, false},
      {"partition format differs", dpb::Path({DiskPrefix(), dpb::Hd(1, dpb::GuidBytes(7), 0x01, 0x02)}),
       dpb::HdGpt(1, 7), false},
      {"no signature (type 0) never matches", dpb::Path({DiskPrefix(), dpb::Hd(1, {}, 0x01, 0x00)}),
       dpb::Hd(1, {}, 0x01, 0x00), false},
      {"unknown signature type never matches", dpb::Path({DiskPrefix(), dpb::Hd(1, dpb::GuidBytes(7), 2, 3)}),
       dpb::Hd(1, dpb::GuidBytes(7), 2, 3), false},
      {"no hard-drive node", dpb::Path({DiskPrefix()}), dpb::HdGpt(1, 7), false},
      {"only the first hard-drive node counts", dpb::Path({DiskPrefix(), dpb::HdGpt(1, 8), dpb::HdGpt(1, 7)}),
       dpb::HdGpt(1, 7), false},
  };
  for (const HdCase &C : Cases) {
    EXPECT_EQ(HardDriveNodesMatch(View(C.Path), AsHd(C.Node)) != FALSE, C.Match) << C.Name;
  }
}

// Callers may pass a node of a different kind, a node that is too short, or null, and each has to
// be refused before the signature is read.
TEST_F(HardDriveMatchTest, NodeThatIsNotAHardDriveNodeNeverMatches) {
  Bytes Path = dpb::Path({DiskPrefix(), dpb::HdGpt(1, 7)});
  Bytes Short = dpb::HdGpt(1, 7);
  // A hard-drive node has 42 bytes, so at 30 its signature would lie partly outside the claimed
  // length.
  Short[2] = 30;  // claims fewer bytes than a hard-drive node has
  Bytes File = dpb::File(u"\\x");
  EXPECT_FALSE(HardDriveNodesMatch(View(Path), AsHd(Short)));
  EXPECT_FALSE(HardDriveNodesMatch(View(Path), reinterpret_cast<const HARDDRIVE_DEVICE_PATH *>(File.data())));
  EXPECT_FALSE(HardDriveNodesMatch(View(Path), nullptr));
}

// A is the path looked for and B the one searched. The relation is not symmetric: a prefix matches
// its full path, but not the other way round.
struct MatchCase {
  const char *Name;
  Bytes A;
  Bytes B;
  bool Match;
};

class DevicePathMatchesTest : public DeviceExpansionTest {};

// Two conditions hold together. A's PCI nodes have to equal B's PCI nodes in order, starting from
// B's first, and A's nodes without the end node have to appear in B as one unbroken run. Several
// cases meet one condition and fail the other.
TEST_F(DevicePathMatchesTest, PciWalkThenContiguousRun) {
  // The reference path for B. Its Sata and HdGpt nodes are neighbors, so they form a run that can
  // match in the middle.
  Bytes Full = dpb::Path({dpb::PciRoot(0), dpb::Pci(0x1F, 2), dpb::Sata(1), dpb::HdGpt(1, 7), dpb::File(u"\\a")});
  const MatchCase Cases[] = {
      {"prefix", dpb::Path({dpb::PciRoot(0), dpb::Pci(0x1F, 2), dpb::Sata(1)}), Full, true},
      {"whole path", Full, Full, true},
      {"run in the middle, A without PCI nodes", dpb::Path({dpb::Sata(1), dpb::HdGpt(1, 7)}), Full, true},
      {"PCI nodes answered by other numbers", dpb::Path({dpb::Pci(0x1C, 0), dpb::Sata(1)}),
       dpb::Path({dpb::PciRoot(0), dpb::Pci(0x1F, 2), dpb::Sata(1)}), false},
      // The run alone would match: A's first PCI node must answer B's first one.
      {"run present, but behind another PCI node of B", dpb::Path({dpb::Pci(0x1C, 0), dpb::Usb(1, 0)}),
       dpb::Path({dpb::PciRoot(0), dpb::Pci(0x1D, 0), dpb::Pci(0x1C, 0), dpb::Usb(1, 0)}), false},
      {"B has more PCI nodes after the answered one", dpb::Path({dpb::Pci(0x1C, 0)}),
       dpb::Path({dpb::PciRoot(0), dpb::Pci(0x1C, 0), dpb::Pci(0, 0), dpb::Usb(1, 0)}), true},
      {"PCI answered, but a bridge node sits between in B",
       dpb::Path({dpb::Pci(0x1C, 0), dpb::Usb(1, 0)}),
       dpb::Path({dpb::PciRoot(0), dpb::Pci(0x1C, 0), dpb::Pci(0, 0), dpb::Usb(1, 0)}), false},
      {"A's second PCI node missing in B", dpb::Path({dpb::Pci(0x1C, 0), dpb::Pci(0, 0)}),
       dpb::Path({dpb::PciRoot(0), dpb::Pci(0x1C, 0), dpb::Usb(1, 0)}), false},
      {"nodes not contiguous", dpb::Path({dpb::Sata(1), dpb::HdGpt(1, 7)}),
       dpb::Path({dpb::Sata(1), dpb::Usb(1, 0), dpb::HdGpt(1, 7)}), false},
      {"same kind of node, other bytes", dpb::Path({dpb::Sata(2)}), Full, false},
      {"A longer than B", Full, dpb::Path({dpb::PciRoot(0), dpb::Pci(0x1F, 2)}), false},
      {"empty A", dpb::End(), Full, false},
  };
  for (const MatchCase &C : Cases) {
    EXPECT_EQ(DevicePathMatches(View(C.A), View(C.B)) != FALSE, C.Match) << C.Name;
  }
}

// Malformed paths of every kind, each in a buffer of exactly its size: a walk that trusted a length
// would read past the buffer, which AddressSanitizer reports.
std::vector<std::pair<const char *, Bytes>> MalformedPaths() {
  Bytes ZeroLength = dpb::Path({dpb::Pci(2, 0)});
  // A walk that steps by the node length would stay on this node forever.
  ZeroLength[2] = 0;
  Bytes Three = dpb::Path({dpb::Pci(2, 0)});
  // Shorter than the 4-byte node header, so the next step would land inside this node.
  Three[2] = 3;
  Bytes PastEnd = dpb::Path({dpb::Pci(2, 0)});
  // The buffer has 10 bytes, 6 for the PCI node and 4 for the end node, while the node now claims
  // 64.
  PastEnd[2] = 0x40;
  Bytes NoEnd = dpb::Cat({dpb::PciRoot(0), dpb::Pci(2, 0)});
  Bytes Truncated = {0x01, 0x01};
  Bytes EndPastBuffer = dpb::Path({dpb::Pci(2, 0)});
  // The low length byte of the end node: it claims 8 bytes where 4 are left.
  EndPastBuffer[EndPastBuffer.size() - 2] = 8;
  Bytes HdCut = dpb::Cat({dpb::HdGpt(1, 7)});
  // The header still says 42 bytes, but 30 are present.
  HdCut.resize(30);
  return {{"zero node length", ZeroLength}, {"node length 3", Three},      {"node past the buffer", PastEnd},
          {"no end node", NoEnd},           {"truncated header", Truncated}, {"end node past the buffer", EndPastBuffer},
          {"hard-drive node cut short", HdCut}, {"empty buffer", Bytes()}};
}

class MalformedPathTest : public DeviceExpansionTest {};

// Covers matching, connecting, expanding, reading and the default-file search. Each has to reject
// the path as a whole before it acts on the nodes that happen to be readable.
TEST_F(MalformedPathTest, EveryOperationGivesAClearNo) {
  FakeDxeServices &Dxe = Make<FakeDxeServices>();
  Dxe.Activate();
  // Sits at the node many of the broken paths start with, so an operation that used the readable
  // part would find a volume here.
  AddFileSystem(dpb::Path({dpb::Pci(2, 0)}));
  Bytes Good = dpb::Path({dpb::PciRoot(0), dpb::Pci(2, 0)});
  Bytes Hd = dpb::HdGpt(1, 7);
  for (auto &[Name, P] : MalformedPaths()) {
    SCOPED_TRACE(Name);
    Bytes Copy = P;  // exact-size heap buffer
    EXPECT_FALSE(DevicePathMatches(View(Copy), View(Good)));
    // The broken path is tried on either side, since A and B are walked differently.
    EXPECT_FALSE(DevicePathMatches(View(Good), View(Copy)));
    EXPECT_FALSE(HardDriveNodesMatch(View(Copy), AsHd(Hd)));
    EXPECT_EQ(ConnectDevicePath(View(Copy)), EFI_INVALID_PARAMETER);
    EXPECT_EQ(ExpandHardDrivePath(View(Copy)), nullptr);
    // Nonzero at the start, so the zeros checked below have to be written by the failing call.
    UINTN Size = 77;
    UINT32 Auth = 5;
    EXPECT_EQ(ReadImageFile(View(Copy), &Size, &Auth), nullptr);
    EXPECT_EQ(Size, 0u);
    EXPECT_EQ(Auth, 0u);
    EXPECT_EQ(FindDefaultFileVolume(View(Copy)), nullptr);
  }
  // A refused path must have no side effects: no DXE service was called, and no partition path was
  // stored for later boots.
  EXPECT_EQ(Dxe.Calls, 0);
  EXPECT_FALSE(HasVar(HDDP_VARIABLE_NAME, gHddpVariableGuid));
}

// Lengths 0, 2 and 3 are all below the 4-byte header, so the end of the path cannot be found. The
// path is dropped and the pointer set to null.
TEST_F(MalformedPathTest, ResolveDropsAPathWhoseFirstNodeIsBroken) {
  for (uint8_t Length : {0, 2, 3}) {
    Bytes P = dpb::Path({dpb::HdGpt(1, 7)});
    P[2] = Length;
    // The length has two bytes; clearing the high one makes the value exactly Length.
    P[3] = 0;
    EFI_DEVICE_PATH_PROTOCOL *Path = PoolPath(P);
    UINTN Size = 9;
    EXPECT_EQ(ResolveLoadOptionFile(&Path, &Size), nullptr) << int(Length);
    EXPECT_EQ(Path, nullptr);
    EXPECT_EQ(Size, 0u);
  }
}

class AppendFileNodeTest : public DeviceExpansionTest {};

// The handle's end node must not stay in the middle: the result is the volume's nodes, the file
// node and a single end node. The caller frees it.
TEST_F(AppendFileNodeTest, HandlePathThenFileNodeThenEnd) {
  Bytes Volume = dpb::Path({dpb::PciRoot(0), dpb::Pci(0x1F, 2), dpb::Sata(0), dpb::HdGpt(1, 7)});
  EFI_HANDLE H = AddHandle(Volume);
  EFI_DEVICE_PATH_PROTOCOL *P = AppendFileNode(H, u"\\EFI\\BOOT\\BOOTX64.EFI");
  EXPECT_EQ(PathBytes(P), dpb::Cat({dpb::Body(Volume), dpb::File(u"\\EFI\\BOOT\\BOOTX64.EFI"), dpb::End()}));
  FreePool(P);

  // With no handle there is nothing to put in front, and the result is the file node and an end
  // node.
  P = AppendFileNode(nullptr, u"\\x.efi");
  EXPECT_EQ(PathBytes(P), dpb::Path({dpb::File(u"\\x.efi")}));
  // The file-path node: type 4, subtype 4, length 4 + the name with its NUL.
  ASSERT_NE(P, nullptr);
  // "\x.efi" is 6 characters plus the NUL, so 4 + 7 * 2 = 18 bytes.
  EXPECT_EQ(NodeLength(P), 4 + 7 * 2);
  FreePool(P);
}

}  // namespace
