// Device paths: bounded size and walking, building and comparing, and the text form of every
// node kind, including malformed input.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "platform/device_path.h"
#include "platform/memory.h"
#include "platform/strings.h"
#include "tests/support/device_path_bytes.h"
#include "tests/support/emulator_fixture.h"

namespace {

// Nodes with correct length fields, paths with their end node, and the PCI nodes come from the
// shared test builders.
using dpb::Bytes;
using dpb::Cat;
using dpb::Node;
using dpb::Path;
using dpb::Pci;
using dpb::PciRoot;

// The shifts fix the byte order whatever the host's is: 0x046D becomes 6D 04.
Bytes Le16(uint16_t V) { return {uint8_t(V), uint8_t(V >> 8)}; }
Bytes Le32(uint32_t V) { return {uint8_t(V), uint8_t(V >> 8), uint8_t(V >> 16), uint8_t(V >> 24)}; }
// Low half first, so 0x0011223344556677 is stored as 77 66 55 44 33 22 11 00. The NVMe case relies
// on this: its text prints the same value from the high byte down.
Bytes Le64(uint64_t V) {
  Bytes B = Le32(uint32_t(V));
  Bytes H = Le32(uint32_t(V >> 32));
  B.insert(B.end(), H.begin(), H.end());
  return B;
}
// The first three fields are little-endian and Data4 keeps its order, so kGuidA starts 78 56 34 12
// BC 9A F0 DE 11 22, while its text form reads 12345678-9ABC-DEF0-1122.
Bytes GuidBytes(const EFI_GUID &G) {
  Bytes R = Cat({Le32(G.Data1), Le16(G.Data2), Le16(G.Data3)});
  R.insert(R.end(), G.Data4, G.Data4 + 8);
  return R;
}
// The terminator is optional because node kinds differ: a file path node carries its NUL, while
// the USB WWID serial number ends where the node's length says.
Bytes Ucs2(const std::u16string &S, bool WithNul) {
  Bytes R;
  for (char16_t C : S) {
    Bytes P = Le16(C);
    R.insert(R.end(), P.begin(), P.end());
  }
  if (WithNul) R.insert(R.end(), {0, 0});
  return R;
}
Bytes Text8(const std::string &S, bool WithNul) {
  Bytes R(S.begin(), S.end());
  if (WithNul) R.push_back(0);
  return R;
}

const Bytes kEnd = dpb::End();
const Bytes kEndInstance = dpb::EndInstance();

// All sixteen bytes differ, so a swapped or misplaced byte changes the expected text.
const EFI_GUID kGuidA = {0x12345678, 0x9ABC, 0xDEF0, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}};
const char kGuidAText[] = "12345678-9ABC-DEF0-1122-334455667788";

Bytes Sata(uint16_t Port, uint16_t Multiplier, uint16_t Lun) {
  return Node(3, 0x12, Cat({Le16(Port), Le16(Multiplier), Le16(Lun)}));
}
// Signature16 must be exactly 16 bytes, or the two type bytes after it land at the wrong offsets.
// The node is then 42 bytes: 4 header, 4 number, 8 start, 8 size, 16 signature, 2 types. Types 2,
// 2 print as GPT with the signature as a GUID; 1, 1 print as MBR with its first four bytes as a
// number.
Bytes HardDrive(uint32_t Number, uint64_t Start, uint64_t Size, const Bytes &Signature16, uint8_t MbrType,
                uint8_t SignatureType) {
  return Node(4, 1, Cat({Le32(Number), Le64(Start), Le64(Size), Signature16, {MbrType, SignatureType}}));
}
Bytes FilePath(const std::u16string &Name) { return Node(4, 4, Ucs2(Name, true)); }

// Exactly sized heap copy, so that any read past the bytes is a sanitizer fault.
class ExactCopy {
 public:
  // Empty input still gets one allocated byte, so Path() is never null and a test of an empty
  // buffer does not turn into a test of a null path. Size() still reports 0.
  explicit ExactCopy(const Bytes &B) : Size_(B.size()), Data_(new uint8_t[B.empty() ? 1 : B.size()]) {
    if (!B.empty()) memcpy(Data_.get(), B.data(), B.size());
  }
  // The pointer belongs to this object and must not outlive it. The path functions that build
  // something return separate pool memory, which goes to Take() or FreePool().
  const EFI_DEVICE_PATH_PROTOCOL *Path() const { return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Data_.get()); }
  size_t Size() const { return Size_; }

 private:
  size_t Size_;
  std::unique_ptr<uint8_t[]> Data_;
};

// Needs a non-null, terminated string. Characters outside ASCII become '?', so unexpected ones
// show as a mismatch instead of being cut to some other letter.
std::string Narrow(const CHAR16 *S) {
  std::string R;
  for (; *S != 0; ++S) R.push_back(*S < 0x80 ? static_cast<char>(*S) : '?');
  return R;
}

class DevicePathTest : public EmulatorTest {
 protected:
  // Text of a path whose bound is its byte size (or less).
  std::string Text(const Bytes &B, size_t Bound = SIZE_MAX) {
    ExactCopy Copy(B);
    // The bound is clamped to the copy's size, so the SIZE_MAX default means the whole buffer and
    // no case can let the walk past the allocation. A smaller bound cuts the path short.
    CHAR16 *T = DevicePathToText(Copy.Path(), Bound < Copy.Size() ? Bound : Copy.Size());
    if (T == nullptr) return "(null)";
    std::string R = Narrow(T);
    FreePool(T);
    return R;
  }
  // Takes ownership: copies the path out, then frees it, so a result can be compared within one
  // expression. Null gives empty Bytes, which no well-formed path equals, since even the shortest
  // has a 4-byte end node. The size comes from the unbounded DevicePathSize, so P has to be a path
  // with its end node, not a lone node.
  Bytes Take(EFI_DEVICE_PATH_PROTOCOL *P) {
    if (P == nullptr) return {};
    UINTN Size = DevicePathSize(P);
    Bytes R(reinterpret_cast<uint8_t *>(P), reinterpret_cast<uint8_t *>(P) + Size);
    FreePool(P);
    return R;
  }
};

struct TextCase {
  const char *Name;
  Bytes Path;
  std::string Expected;
};

TEST_F(DevicePathTest, TextFormOfEveryNodeKind) {
  const EFI_GUID Gpt = kGuidA;
  // Text order is not always byte order: the IPv4 node stores the local address before the remote
  // one, but the text puts the remote first. Some kinds choose their form by a field: ACPI HID
  // 0x050141D0 has the PNP code 0x41D0 in its low half and prints as PNP0501, while 0x0A0841D0
  // becomes PcieRoot. A MAC with interface type 1 prints 6 bytes, type 6 all 32. The short IPv4
  // node has no gateway and mask, and its text leaves them out. A comma, not a slash, separates
  // instances.
  const TextCase Cases[] = {
      {"sata gpt file",
       Path({PciRoot(0), Pci(0x1F, 2), Sata(0, 0xFFFF, 0), HardDrive(1, 0x800, 0x100000, GuidBytes(Gpt), 2, 2),
             FilePath(u"\\EFI\\BOOT\\BOOTX64.EFI")}),
       std::string("PciRoot(0x0)/Pci(0x1F,0x2)/Sata(0x0,0xFFFF,0x0)/HD(1,GPT,") + kGuidAText +
           ",0x800,0x100000)/\\EFI\\BOOT\\BOOTX64.EFI"},
      {"mbr partition",
       Path({HardDrive(1, 0x800, 0x1000, Cat({Le32(0x12345678), Bytes(12, 0)}), 1, 1)}),
       "HD(1,MBR,0x12345678,0x800,0x1000)"},
      {"pcie root", Path({Node(2, 1, Cat({Le32(0x0A0841D0), Le32(1)}))}), "PcieRoot(0x1)"},
      {"other acpi hid", Path({Node(2, 1, Cat({Le32(0x050141D0), Le32(0)}))}), "Acpi(PNP0501,0x0)"},
      {"memory mapped", Path({Node(1, 3, Cat({Le32(0xB), Le64(0xFE000000), Le64(0xFE0FFFFF)}))}),
       "MemoryMapped(0xB,0xFE000000,0xFE0FFFFF)"},
      {"vendor hardware", Path({Node(1, 4, GuidBytes(kGuidA))}), std::string("VenHw(") + kGuidAText + ")"},
      {"vendor hardware with data", Path({Node(1, 4, Cat({GuidBytes(kGuidA), {0x01, 0x02, 0xAB}}))}),
       std::string("VenHw(") + kGuidAText + ",0102AB)"},
      {"vendor messaging", Path({Node(3, 0x0A, GuidBytes(kGuidA))}), std::string("VenMsg(") + kGuidAText + ")"},
      {"vendor media", Path({Node(4, 3, Cat({GuidBytes(kGuidA), {0xFF}}))}),
       std::string("VenMedia(") + kGuidAText + ",FF)"},
      {"controller", Path({Node(1, 5, Le32(2))}), "Ctrl(0x2)"},
      {"ata primary master", Path({Node(3, 1, Cat({{0, 0}, Le16(0)}))}), "Ata(Primary,Master,0x0)"},
      {"ata secondary slave", Path({Node(3, 1, Cat({{1, 1}, Le16(3)}))}), "Ata(Secondary,Slave,0x3)"},
      {"scsi", Path({Node(3, 2, Cat({Le16(1), Le16(2)}))}), "Scsi(0x1,0x2)"},
      {"usb", Path({PciRoot(0), Pci(0x14, 0), Node(3, 5, {1, 0})}), "PciRoot(0x0)/Pci(0x14,0x0)/USB(0x1,0x0)"},
      {"usb class", Path({Node(3, 0x0F, Cat({Le16(0x46D), Le16(0xC52B), {0x08, 0x06, 0x50}}))}),
       "UsbClass(0x46D,0xC52B,0x8,0x6,0x50)"},
      {"usb wwid", Path({Node(3, 0x10, Cat({Le16(0), Le16(0x781), Le16(0x5567), Ucs2(u"4C53", false)}))}),
       "UsbWwid(0x781,0x5567,0x0,\"4C53\")"},
      {"logical unit", Path({Node(3, 0x11, {5})}), "Unit(0x5)"},
      {"mac ethernet", Path({Node(3, 0x0B, Cat({{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, Bytes(26, 0), {1}}))}),
       "MAC(001122334455,0x1)"},
      {"mac other iftype uses all 32 bytes",
       Path({Node(3, 0x0B, Cat({{0xAB}, Bytes(30, 0), {0xCD}, {6}}))}),
       "MAC(AB000000000000000000000000000000000000000000000000000000000000CD,0x6)"},
      {"ipv4 static tcp",
       Path({Node(3, 0x0C, Cat({{192, 168, 1, 2}, {192, 168, 1, 10}, Le16(0), Le16(0), Le16(6), {1},
                                {192, 168, 1, 1}, {255, 255, 255, 0}}))}),
       "IPv4(192.168.1.10,TCP,Static,192.168.1.2,192.168.1.1,255.255.255.0)"},
      {"ipv4 dhcp udp", Path({Node(3, 0x0C, Cat({Bytes(4, 0), Bytes(4, 0), Le16(68), Le16(67), Le16(17), {0}, Bytes(8, 0)}))}),
       "IPv4(0.0.0.0,UDP,DHCP,0.0.0.0,0.0.0.0,0.0.0.0)"},
      {"ipv4 earlier short node", Path({Node(3, 0x0C, Cat({{10, 0, 0, 1}, {10, 0, 0, 2}, Le16(0), Le16(0), Le16(17), {0}}))}),
       "IPv4(10.0.0.2,UDP,DHCP,10.0.0.1)"},
      {"ipv6",
       Path({Node(3, 0x0D, Cat({Cat({{0xFE, 0x80}, Bytes(13, 0), {1}}), Cat({{0x20, 0x01, 0x0D, 0xB8}, Bytes(11, 0), {2}}),
                                Le16(0), Le16(0), Le16(6), {1}, {64}, Cat({{0xFE, 0x80}, Bytes(13, 0), {0xFE}})}))}),
       "IPv6(2001:DB8:0:0:0:0:0:2,TCP,StatelessAutoConfigure,FE80:0:0:0:0:0:0:1,0x40,FE80:0:0:0:0:0:0:FE)"},
      {"nvme", Path({Node(3, 0x17, Cat({Le32(1), Le64(0)}))}), "NVMe(0x1,00-00-00-00-00-00-00-00)"},
      {"nvme eui", Path({Node(3, 0x17, Cat({Le32(2), Le64(0x0011223344556677ull)}))}),
       "NVMe(0x2,00-11-22-33-44-55-66-77)"},
      {"uri", Path({Node(3, 0x18, Text8("http://10.0.0.1/boot.efi", false))}), "Uri(http://10.0.0.1/boot.efi)"},
      {"cdrom", Path({Node(4, 2, Cat({Le32(0), Le64(0x1A2), Le64(0x800)}))}), "CDROM(0x0,0x1A2,0x800)"},
      {"fv file", Path({Node(4, 7, GuidBytes(gEfiGlobalVariableGuid)), Node(4, 6, GuidBytes(kGuidA))}),
       std::string("Fv(8BE4DF61-93CA-11D2-AA0D-00E098032B8C)/FvFile(") + kGuidAText + ")"},
      {"media protocol", Path({Node(4, 5, GuidBytes(kGuidA))}), std::string("Media(") + kGuidAText + ")"},
      {"bbs hard disk", Path({Node(5, 1, Cat({Le16(2), Le16(0), Text8("SATA: Disk 0", true)}))}),
       "BBS(HD,\"SATA: Disk 0\",0x0)"},
      {"bbs unknown type", Path({Node(5, 1, Cat({Le16(0xFFFF), Le16(1), Text8("desc", true)}))}),
       "BBS(0xFFFF,\"desc\",0x1)"},
      {"unknown node", Path({Node(3, 0x99, {0x01, 0x02})}), "Path(3,153,0102)"},
      {"unknown node without data", Path({Node(1, 0x42, {})}), "Path(1,66)"},
      {"two instances", Cat({Pci(1, 0), kEndInstance, Pci(2, 0), kEnd}), "Pci(0x1,0x0),Pci(0x2,0x0)"},
      {"end node only", kEnd, ""},
  };
  for (const TextCase &C : Cases) EXPECT_EQ(Text(C.Path), C.Expected) << C.Name;
}

// A bad node stops the text at that point; no read leaves the given bound.
TEST_F(DevicePathTest, MalformedPathsGiveSizeZeroAndBoundedText) {
  struct Case {
    const char *Name;
    Bytes Path;
    size_t Bound;
    std::string Text;
    // Tells two kinds of damage apart. When false, the length fields do not lead to an end node
    // within the bound and the size is 0. When true, the lengths add up and the size is the full
    // one, but a node is too small for its kind, which only the text conversion notices.
    bool StructurallyValid;
  };
  const Bytes Full = Path({PciRoot(0), Pci(0x1F, 2)});
  // In the short PCI node the length is 5 where the record needs 6: the walk can still step over
  // it to the end node, so the size is valid, yet the text stops there with Malformed. The hard
  // drive node has 24 of 42 bytes, the vendor node 12 of the 20 its GUID needs. Nodes before the
  // bad one keep their text.
  const Case Cases[] = {
      {"zero length node", Cat({PciRoot(0), {1, 1, 0, 0}, kEnd}), SIZE_MAX, "PciRoot(0x0)/Malformed", false},
      {"length below header", Cat({{1, 1, 3, 0}, kEnd}), SIZE_MAX, "Malformed", false},
      {"length beyond buffer", Cat({{1, 1, 0x00, 0x01}, {2, 0x1F}, kEnd}), SIZE_MAX, "Malformed", false},
      {"buffer cut inside a node", Bytes(Full.begin(), Full.begin() + 14), SIZE_MAX, "PciRoot(0x0)/Malformed", false},
      {"buffer cut inside a header", Bytes(Full.begin(), Full.begin() + 2), SIZE_MAX, "Malformed", false},
      {"missing end node", Cat({PciRoot(0), Pci(0x1F, 2)}), SIZE_MAX, "PciRoot(0x0)/Pci(0x1F,0x2)/Malformed", false},
      {"bound shorter than the path", Full, Full.size() - 1, "PciRoot(0x0)/Pci(0x1F,0x2)/Malformed", false},
      {"zero bound", Full, 0, "Malformed", false},
      {"end node longer than 4 bytes", Cat({PciRoot(0), {0x7F, 0xFF, 8, 0, 0xEE, 0xEE, 0xEE, 0xEE}}), SIZE_MAX,
       "PciRoot(0x0)/Malformed", false},
      // Node lengths are consistent, but the node is shorter than its record.
      {"pci node too short for its record", Cat({PciRoot(0), {1, 1, 5, 0, 2}, kEnd}), SIZE_MAX,
       "PciRoot(0x0)/Malformed", true},
      {"hard drive node too short", Path({Node(4, 1, Bytes(20, 0))}), SIZE_MAX, "Malformed", true},
      {"vendor node without its guid", Path({Node(1, 4, Bytes(8, 0))}), SIZE_MAX, "Malformed", true},
  };
  for (const Case &C : Cases) {
    ExactCopy Copy(C.Path);
    // The same clamp as in Text(), so the size and the text are judged on the same bytes.
    const size_t Bound = C.Bound < Copy.Size() ? C.Bound : Copy.Size();
    UINTN Size = DevicePathSizeBounded(Copy.Path(), Bound);
    if (C.StructurallyValid) EXPECT_EQ(Size, C.Path.size()) << C.Name;
    else EXPECT_EQ(Size, 0u) << C.Name;
    EXPECT_EQ(Text(C.Path, C.Bound), C.Text) << C.Name;
  }
}

TEST_F(DevicePathTest, NullPathGivesEmptyTextAndNoSize) {
  // A null path gives an allocated empty string and not a null pointer, so the caller frees it
  // like any other text.
  CHAR16 *T = DevicePathToText(nullptr, 100);
  ASSERT_NE(T, nullptr);
  EXPECT_EQ(T[0], 0);
  FreePool(T);
  EXPECT_EQ(DevicePathSizeBounded(nullptr, 100), 0u);
  EXPECT_EQ(DevicePathSize(nullptr), 0u);
  EXPECT_EQ(DevicePathNodeCount(nullptr), 0u);
  EXPECT_EQ(DuplicateDevicePath(nullptr), nullptr);
}

TEST_F(DevicePathTest, SizeAndNodeCountStopAtTheEndOfTheFirstEntirePath) {
  // 12 + 6 + 10 bytes of nodes and a 4-byte end node make 32. The node count is 3 because the
  // final end node is not counted.
  const Bytes P = Path({PciRoot(0), Pci(0x1F, 2), Sata(0, 0xFFFF, 0)});
  Bytes WithTrailer = P;
  WithTrailer.insert(WithTrailer.end(), {0xEE, 0xEE, 0xEE});  // bytes after the end node are not ours
  ExactCopy Copy(WithTrailer);
  EXPECT_EQ(DevicePathSizeBounded(Copy.Path(), Copy.Size()), P.size());
  EXPECT_EQ(DevicePathSize(Copy.Path()), P.size());
  EXPECT_EQ(DevicePathNodeCount(Copy.Path()), 3u);

  // An end-of-instance node does not stop the walk; only the end of the entire path does. The size
  // is 6 + 4 + 6 + 4 = 20 bytes.
  const Bytes Multi = Cat({Pci(1, 0), kEndInstance, Pci(2, 0), kEnd});
  ExactCopy MultiCopy(Multi);
  EXPECT_EQ(DevicePathSize(MultiCopy.Path()), Multi.size());
  EXPECT_EQ(DevicePathNodeCount(MultiCopy.Path()), 3u);  // the instance separator counts as a node
}

// The node summary used to pass over paths without comparing them: a path holds the bits of its
// nodes (of every instance), a malformed path may hold anything, and a path that contains another
// as a run holds that one's last node.
TEST_F(DevicePathTest, NodeSummariesNeverRuleOutANodeThePathHolds) {
  const Bytes Root = PciRoot(0), Bridge = Pci(0x1F, 2), Port = Sata(3, 0xFFFF, 0), Other = Sata(4, 0xFFFF, 0);
  // Takes the bytes of a lone node, without an end node, unlike the path functions around it.
  auto Bit = [](const Bytes &N) { return DevicePathNodeBit(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(N.data())); };
  const Bytes Disk = Path({Root, Bridge, Port});
  ExactCopy DiskCopy(Disk);
  // A clear bit proves the node absent; a set one proves nothing, because 64 bits cannot give
  // every possible node its own. A caller may skip a path on a clear bit but has to compare on a
  // set one.
  const UINT64 Summary = DevicePathNodeSummary(DiskCopy.Path(), DiskCopy.Size());
  for (const Bytes *N : {&Root, &Bridge, &Port}) EXPECT_NE(Summary & Bit(*N), 0u);
  EXPECT_NE(Bit(Port), Bit(Other)) << "nodes that differ in one byte";
  EXPECT_EQ(DevicePathLastNodeBit(DiskCopy.Path(), DiskCopy.Size()), Bit(Port));

  const Bytes Multi = Cat({Bridge, kEndInstance, Port, kEnd});
  ExactCopy MultiCopy(Multi);
  EXPECT_NE(DevicePathNodeSummary(MultiCopy.Path(), MultiCopy.Size()) & Bit(Port), 0u) << "a later instance";

  ExactCopy EndOnly(kEnd);
  EXPECT_EQ(DevicePathNodeSummary(EndOnly.Path(), EndOnly.Size()), 0u);
  EXPECT_EQ(DevicePathLastNodeBit(EndOnly.Path(), EndOnly.Size()), 0u) << "no node: nothing to look for";
  const Bytes Unended = Cat({Root, Bridge});
  ExactCopy UnendedCopy(Unended);
  // The safe answers point in opposite directions. All bits set keeps the summary from ruling
  // anything out, whereas 0 as the last-node bit means there is no node to search by. An end-only
  // path is well formed and empty, so its summary is 0.
  EXPECT_EQ(DevicePathNodeSummary(UnendedCopy.Path(), UnendedCopy.Size()), ~0ull) << "malformed: may hold anything";
  EXPECT_EQ(DevicePathLastNodeBit(UnendedCopy.Path(), UnendedCopy.Size()), 0u);
  EXPECT_EQ(DevicePathNodeSummary(nullptr, 64), ~0ull);
}

TEST_F(DevicePathTest, AppendAndDuplicate) {
  const Bytes A = Path({PciRoot(0), Pci(0x1F, 2)});
  const Bytes B = Path({Sata(1, 0xFFFF, 0)});
  ExactCopy CA(A), CB(B);
  // The first path's end node is dropped and the second's kept: 22 + 14 - 4 = 32 bytes.
  const Bytes AB = Path({PciRoot(0), Pci(0x1F, 2), Sata(1, 0xFFFF, 0)});

  EXPECT_EQ(Take(AppendDevicePath(CA.Path(), CB.Path())), AB);
  // A null operand counts as an empty path, so the other comes back as a copy, and two nulls give
  // a bare end node rather than null. Malformed operands, further down, give null.
  EXPECT_EQ(Take(AppendDevicePath(nullptr, CB.Path())), B);
  EXPECT_EQ(Take(AppendDevicePath(CA.Path(), nullptr)), A);
  EXPECT_EQ(Take(AppendDevicePath(nullptr, nullptr)), kEnd);
  EXPECT_EQ(Take(DuplicateDevicePath(CA.Path())), A);

  const Bytes SataNode = Sata(1, 0xFFFF, 0);
  ExactCopy CN(SataNode);
  // The appended node has no end node of its own; the function supplies one, so the result equals
  // that of appending the one-node path.
  EXPECT_EQ(Take(AppendDevicePathNode(CA.Path(), CN.Path())), AB);
  EXPECT_EQ(Take(AppendDevicePathNode(nullptr, CN.Path())), B);
  EXPECT_EQ(Take(AppendDevicePathNode(CA.Path(), nullptr)), A);

  // Malformed input builds nothing.
  const Bytes Bad = Cat({PciRoot(0), {1, 1, 0, 0}, kEnd});
  ExactCopy CBad(Bad);
  EXPECT_EQ(AppendDevicePath(CBad.Path(), CB.Path()), nullptr);
  EXPECT_EQ(AppendDevicePath(CA.Path(), CBad.Path()), nullptr);
  EXPECT_EQ(AppendDevicePathNode(CBad.Path(), CN.Path()), nullptr);
  EXPECT_EQ(DuplicateDevicePath(CBad.Path()), nullptr);
  // A length of 2 does not even cover the 4-byte node header.
  const Bytes BadNode = {1, 1, 2, 0};
  ExactCopy CBadNode(BadNode);
  EXPECT_EQ(AppendDevicePathNode(CA.Path(), CBadNode.Path()), nullptr);
}

TEST_F(DevicePathTest, AppendRefusesResultsBeyondTheMeasurableSize) {
  // Two paths of just over 32 KiB each would give one just over 64 KiB.
  const Bytes Big = Path({Node(1, 4, Cat({GuidBytes(kGuidA), Bytes(0x8000, 0)}))});
  ExactCopy C(Big);
  // Each operand is measurable by itself, so the null below comes from the joined size: 2 * 32792
  // - 4 = 65580 bytes, above 65536. The half-sized paths give 2 * 16408 - 4 = 32812 and are
  // joined.
  ASSERT_EQ(DevicePathSize(C.Path()), Big.size());
  EXPECT_EQ(AppendDevicePath(C.Path(), C.Path()), nullptr);
  const Bytes Half = Path({Node(1, 4, Cat({GuidBytes(kGuidA), Bytes(0x4000, 0)}))});
  ExactCopy H(Half);
  EXPECT_NE(Take(AppendDevicePath(H.Path(), H.Path())), Bytes());
}

TEST_F(DevicePathTest, FilePathNodeAndEndNode) {
  EFI_DEVICE_PATH_PROTOCOL *File = CreateFilePathNode(u"\\EFI\\BOOT\\BOOTX64.EFI");
  ASSERT_NE(File, nullptr);
  EXPECT_EQ(File->Type, MEDIA_DEVICE_PATH);
  EXPECT_EQ(File->SubType, MEDIA_FILEPATH_DP);
  // StrSize counts bytes with the terminator: 21 characters and the NUL are 44 bytes, and with the
  // header the node length is 48.
  EXPECT_EQ(NodeLength(File), 4 + StrSize(u"\\EFI\\BOOT\\BOOTX64.EFI"));

  const Bytes Disk = Path({PciRoot(0), Pci(0x1F, 2), Sata(0, 0xFFFF, 0)});
  ExactCopy CD(Disk);
  Bytes Full = Take(AppendDevicePathNode(CD.Path(), File));
  // The joined path holds its own copy of the node, so the node can go before Full is examined.
  FreePool(File);
  EXPECT_EQ(Full, Path({PciRoot(0), Pci(0x1F, 2), Sata(0, 0xFFFF, 0), FilePath(u"\\EFI\\BOOT\\BOOTX64.EFI")}));
  EXPECT_EQ(Text(Full), "PciRoot(0x0)/Pci(0x1F,0x2)/Sata(0x0,0xFFFF,0x0)/\\EFI\\BOOT\\BOOTX64.EFI");

  EXPECT_EQ(CreateFilePathNode(nullptr), nullptr);
  // 0x8000 characters take 65536 bytes; with terminator and header that is 65542, and the field
  // holds at most 65535.
  std::u16string TooLong(0x8000, u'a');  // the node length field is 16 bits
  EXPECT_EQ(CreateFilePathNode(TooLong.c_str()), nullptr);

  EXPECT_EQ(Take(CreateEndDevicePath()), kEnd);
  // None of the start values matches the end node's byte at that position, so a byte left
  // unwritten is noticed.
  uint8_t Node4[4] = {1, 2, 3, 4};
  SetEndNode(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Node4));
  EXPECT_EQ(Bytes(Node4, Node4 + 4), kEnd);
}

TEST_F(DevicePathTest, Compare) {
  const Bytes A = Path({PciRoot(0), Pci(0x1F, 2)});
  const Bytes A2 = A;
  // Differs from A only in the PCI function, 3 against 2, which fixes the sign of the result: A
  // sorts before B, and B after A.
  const Bytes B = Path({PciRoot(0), Pci(0x1F, 3)});
  const Bytes Longer = Path({PciRoot(0), Pci(0x1F, 2), Sata(0, 0xFFFF, 0)});
  const Bytes Bad = Cat({PciRoot(0), {1, 1, 0, 0}, kEnd});
  ExactCopy CA(A), CA2(A2), CB(B), CL(Longer), CBad(Bad);
  EXPECT_EQ(CompareDevicePath(CA.Path(), CA2.Path()), 0);
  EXPECT_LT(CompareDevicePath(CA.Path(), CB.Path()), 0);
  EXPECT_GT(CompareDevicePath(CB.Path(), CA.Path()), 0);
  // A and Longer share their first two nodes; a comparison that stopped at the end of the shorter
  // path's nodes would call them equal. Both argument orders are tried.
  EXPECT_NE(CompareDevicePath(CA.Path(), CL.Path()), 0);
  EXPECT_NE(CompareDevicePath(CL.Path(), CA.Path()), 0);
  // A malformed path is unequal even to itself, so 0 can be read as two well-formed equal paths,
  // or two nulls as in the last check.
  EXPECT_NE(CompareDevicePath(CBad.Path(), CBad.Path()), 0);
  EXPECT_NE(CompareDevicePath(CA.Path(), nullptr), 0);
  EXPECT_EQ(CompareDevicePath(nullptr, nullptr), 0);
}

// The first-node predicates look at the first node only, and only when it is well formed.
TEST_F(DevicePathTest, FirstNodePredicates) {
  const Bytes BbsNode = Node(5, 1, {0x02, 0x00, 0x00, 0x00, 0x00});
  const Bytes HdNode = HardDrive(1, 0x800, 0x1000, Bytes(16, 0xAB), 2, 2);
  struct Case {
    const char *Name;
    Bytes P;
    bool Bbs;
    // True only when the hard-drive node comes first. Behind its PCI and SATA nodes the same node
    // belongs to a full path, and the predicate has to say false.
    bool ShortFormHd;
  };
  const Case Cases[] = {
      {"BBS node first", Path({BbsNode, PciRoot(0)}), true, false},
      {"hard-drive node first", Path({HdNode, FilePath(u"\\EFI\\BOOT\\BOOTX64.EFI")}), false, true},
      {"hard-drive node behind the disk", Path({PciRoot(0), Pci(0x17, 0), Sata(0, 0xFFFF, 0), HdNode}), false, false},
      {"BBS type with another subtype", Path({Node(5, 2, {0, 0, 0, 0, 0})}), false, false},
      {"BBS node with a length below 4", Cat({{5, 1, 3, 0}, kEnd}), false, false},
      {"hard-drive node with a length below 4", Cat({{4, 1, 2, 0}, kEnd}), false, false},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    // The predicates take no bound, so they depend on the node's own length field. The copy has no
    // spare bytes, which exposes a read past the path when the tests run under a sanitizer.
    ExactCopy Copy(C.P);
    EXPECT_EQ(IsBbsDevicePath(Copy.Path()), C.Bbs);
    EXPECT_EQ(IsShortFormHardDrivePath(Copy.Path()), C.ShortFormHd);
    // The general form with type 5 and subtype 1 has to agree with IsBbsDevicePath in every case,
    // including the one where only the subtype differs and the one whose length of 3 is below the
    // header size.
    EXPECT_EQ(StartsWithNode(Copy.Path(), 5, 1), C.Bbs);
  }
  EXPECT_FALSE(IsBbsDevicePath(nullptr));
  EXPECT_FALSE(IsShortFormHardDrivePath(nullptr));
}

}  // namespace
