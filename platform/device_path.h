// Device-path nodes and bounded walking. Every walk takes the byte size it may look at and stops
// at the first malformed node (length below 4 or beyond the bound).
#pragma once

#include "platform/uefi_base.h"

// Node types.
#define HARDWARE_DEVICE_PATH 0x01
#define ACPI_DEVICE_PATH 0x02
#define MESSAGING_DEVICE_PATH 0x03
#define MEDIA_DEVICE_PATH 0x04
#define BBS_DEVICE_PATH 0x05
#define END_DEVICE_PATH_TYPE 0x7F

// Hardware subtypes.
#define HW_PCI_DP 0x01
#define HW_MEMMAP_DP 0x03
#define HW_VENDOR_DP 0x04
// ACPI subtypes.
#define ACPI_DP 0x01
#define ACPI_EXTENDED_DP 0x02
// Messaging subtypes.
#define MSG_ATAPI_DP 0x01
#define MSG_SCSI_DP 0x02
#define MSG_USB_DP 0x05
#define MSG_VENDOR_DP 0x0A
#define MSG_MAC_ADDR_DP 0x0B
#define MSG_IPv4_DP 0x0C
#define MSG_IPv6_DP 0x0D
#define MSG_USB_WWID_DP 0x10
#define MSG_USB_CLASS_DP 0x0F
#define MSG_SATA_DP 0x12
#define MSG_NVME_NAMESPACE_DP 0x17
#define MSG_URI_DP 0x18
// Media subtypes.
#define MEDIA_HARDDRIVE_DP 0x01
#define MEDIA_CDROM_DP 0x02
#define MEDIA_VENDOR_DP 0x03
#define MEDIA_FILEPATH_DP 0x04
#define MEDIA_PIWG_FW_FILE_DP 0x06
#define MEDIA_PIWG_FW_VOL_DP 0x07
// BBS subtypes.
#define BBS_BBS_DP 0x01
// End subtypes.
#define END_ENTIRE_DEVICE_PATH_SUBTYPE 0xFF
#define END_INSTANCE_DEVICE_PATH_SUBTYPE 0x01

#define END_DEVICE_PATH_LENGTH 4

#pragma pack(push, 1)
struct PCI_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 Function;
  UINT8 Device;
};
struct MEMMAP_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 MemoryType;
  EFI_PHYSICAL_ADDRESS StartingAddress;
  EFI_PHYSICAL_ADDRESS EndingAddress;
};
struct VENDOR_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_GUID Guid;
};
struct ACPI_HID_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 HID;
  UINT32 UID;
};
struct ATAPI_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 PrimarySecondary;
  UINT8 SlaveMaster;
  UINT16 Lun;
};
struct SCSI_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT16 Pun;
  UINT16 Lun;
};
struct USB_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 ParentPortNumber;
  UINT8 InterfaceNumber;
};
struct USB_CLASS_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT16 VendorId;
  UINT16 ProductId;
  UINT8 DeviceClass;
  UINT8 DeviceSubClass;
  UINT8 DeviceProtocol;
};
struct USB_WWID_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT16 InterfaceNumber;
  UINT16 VendorId;
  UINT16 ProductId;
  // followed by the serial number, UCS-2 without NUL, filling the rest of the node
};
struct MAC_ADDR_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 MacAddress[32];
  UINT8 IfType;
};
struct IPv4_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 LocalIpAddress[4];
  UINT8 RemoteIpAddress[4];
  UINT16 LocalPort;
  UINT16 RemotePort;
  UINT16 Protocol;
  BOOLEAN StaticIpAddress;
  UINT8 GatewayIpAddress[4];
  UINT8 SubnetMask[4];
};
struct IPv6_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 LocalIpAddress[16];
  UINT8 RemoteIpAddress[16];
  UINT16 LocalPort;
  UINT16 RemotePort;
  UINT16 Protocol;
  UINT8 IpAddressOrigin;
  UINT8 PrefixLength;
  UINT8 GatewayIpAddress[16];
};
struct SATA_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT16 HBAPortNumber;
  UINT16 PortMultiplierPortNumber;
  UINT16 Lun;
};
struct NVME_NAMESPACE_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 NamespaceId;
  UINT64 NamespaceUuid;
};
struct URI_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // followed by the URI, ASCII without NUL
};
struct HARDDRIVE_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 PartitionNumber;
  UINT64 PartitionStart;
  UINT64 PartitionSize;
  UINT8 Signature[16];
  UINT8 MBRType;
  UINT8 SignatureType;
};
struct CDROM_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 BootEntry;
  UINT64 PartitionStart;
  UINT64 PartitionSize;
};
struct FILEPATH_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // followed by the path name, UCS-2 with NUL
};
struct MEDIA_FW_VOL_FILEPATH_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_GUID FvFileName;
};
struct BBS_BBS_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT16 DeviceType;
  UINT16 StatusFlag;
  // followed by the description, ASCII with NUL
};
#pragma pack(pop)

static_assert(sizeof(PCI_DEVICE_PATH) == 6);
static_assert(sizeof(MEMMAP_DEVICE_PATH) == 24);
static_assert(sizeof(VENDOR_DEVICE_PATH) == 20);
static_assert(sizeof(ACPI_HID_DEVICE_PATH) == 12);
static_assert(sizeof(ATAPI_DEVICE_PATH) == 8);
static_assert(sizeof(SCSI_DEVICE_PATH) == 8);
static_assert(sizeof(USB_DEVICE_PATH) == 6);
static_assert(sizeof(USB_CLASS_DEVICE_PATH) == 11);
static_assert(sizeof(USB_WWID_DEVICE_PATH) == 10);
static_assert(sizeof(MAC_ADDR_DEVICE_PATH) == 37);
static_assert(sizeof(IPv4_DEVICE_PATH) == 27);
static_assert(sizeof(IPv6_DEVICE_PATH) == 60);
static_assert(sizeof(SATA_DEVICE_PATH) == 10);
static_assert(sizeof(NVME_NAMESPACE_DEVICE_PATH) == 16);
static_assert(sizeof(HARDDRIVE_DEVICE_PATH) == 42);
static_assert(sizeof(CDROM_DEVICE_PATH) == 24);
static_assert(sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH) == 20);
static_assert(sizeof(BBS_BBS_DEVICE_PATH) == 8);

// The largest device path any helper measures or walks: 64 KiB (a FilePathListLength is 16 bits).
inline constexpr UINTN DEVICE_PATH_MAX_SIZE = 0x10000;

inline UINT16 NodeLength(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return static_cast<UINT16>(Node->Length[0] | (Node->Length[1] << 8));
}
inline VOID SetNodeLength(EFI_DEVICE_PATH_PROTOCOL *Node, UINT16 Length) {
  Node->Length[0] = static_cast<UINT8>(Length);
  Node->Length[1] = static_cast<UINT8>(Length >> 8);
}
inline bool IsEndEntireNode(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return Node->Type == END_DEVICE_PATH_TYPE && Node->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE;
}
inline bool IsEndNode(const EFI_DEVICE_PATH_PROTOCOL *Node) { return Node->Type == END_DEVICE_PATH_TYPE; }

// A view of one node that knows how many bytes it may look at.
class DevicePathNode {
 public:
  DevicePathNode() = default;
  DevicePathNode(const EFI_DEVICE_PATH_PROTOCOL *Node, UINTN Remaining) : Node_(Node), Remaining_(Remaining) {}

  // True when the header fits in the bound and the length is at least 4 and within the bound.
  bool IsValid() const {
    return Node_ != nullptr && Remaining_ >= sizeof(EFI_DEVICE_PATH_PROTOCOL) && NodeLength(Node_) >= 4 &&
           NodeLength(Node_) <= Remaining_;
  }
  const EFI_DEVICE_PATH_PROTOCOL *Raw() const { return Node_; }
  UINT8 Type() const { return Node_->Type; }
  UINT8 SubType() const { return Node_->SubType; }
  UINT16 Length() const { return NodeLength(Node_); }
  bool Is(UINT8 T, UINT8 S) const { return IsValid() && Node_->Type == T && Node_->SubType == S; }
  bool IsEndEntire() const { return IsValid() && IsEndEntireNode(Node_); }
  bool IsEnd() const { return IsValid() && IsEndNode(Node_); }
  // The node as a typed record when it is at least as long as the record; null otherwise.
  template <typename T>
  const T *As() const {
    return IsValid() && Length() >= sizeof(T) ? reinterpret_cast<const T *>(Node_) : nullptr;
  }
  // The next node (invalid when this one is).
  DevicePathNode Next() const {
    if (!IsValid()) return DevicePathNode();
    return DevicePathNode(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(
                              reinterpret_cast<const UINT8 *>(Node_) + Length()),
                          Remaining_ - Length());
  }
  UINTN Remaining() const { return Remaining_; }

 private:
  const EFI_DEVICE_PATH_PROTOCOL *Node_ = nullptr;
  UINTN Remaining_ = 0;
};

// True when Path's first node is well formed and has this type and subtype (false for null). A
// node length never exceeds 0xFFFF, so the bound only caps what the first node may claim.
inline bool StartsWithNode(const EFI_DEVICE_PATH_PROTOCOL *Path, UINT8 Type, UINT8 SubType) {
  return Path != nullptr && DevicePathNode(Path, DEVICE_PATH_MAX_SIZE).Is(Type, SubType);
}
// A legacy (BBS) boot path.
inline bool IsBbsDevicePath(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  return StartsWithNode(Path, BBS_DEVICE_PATH, BBS_BBS_DP);
}
// A short-form path that starts at the hard-drive media node.
inline bool IsShortFormHardDrivePath(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  return StartsWithNode(Path, MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP);
}

// True when the path holds a USB (3/5) or USB-class (3/15) node before its end (or first bad) node,
// looking at no more than MaxSize bytes.
bool PathHasUsbNode(const EFI_DEVICE_PATH_PROTOCOL *Path, UINTN MaxSize);

// The last node before the end node, or an invalid node when the path is malformed or not
// terminated within MaxSize.
DevicePathNode LastNodeBeforeEnd(const EFI_DEVICE_PATH_PROTOCOL *Path, UINTN MaxSize);
// TRUE when the last node before the end node has this type and subtype.
bool PathEndsWithNode(const EFI_DEVICE_PATH_PROTOCOL *Path, UINTN MaxSize, UINT8 Type, UINT8 SubType);
// The same for an IPv4 (3/12) or an IPv6 (3/13) last node, within DEVICE_PATH_MAX_SIZE.
bool PathEndsWithIpv4(const EFI_DEVICE_PATH_PROTOCOL *Path);
bool PathEndsWithIpv6(const EFI_DEVICE_PATH_PROTOCOL *Path);
// TRUE when the path holds a node of this type and subtype before its end (or first bad) node.
BOOLEAN PathHasNode(const EFI_DEVICE_PATH_PROTOCOL *Path, UINTN MaxSize, UINT8 Type, UINT8 SubType);
// The DeviceType of a path that starts with a BBS node; FALSE when it does not.
BOOLEAN GetBbsDeviceType(const EFI_DEVICE_PATH_PROTOCOL *Path, UINTN MaxSize, UINT16 *DeviceType);
// The first SATA node (3/18) of a path, when one lies before the end (or first bad) node and is long
// enough to hold its port numbers.
BOOLEAN FindSataNode(const EFI_DEVICE_PATH_PROTOCOL *Path, UINTN MaxSize, const SATA_DEVICE_PATH **Node);
BOOLEAN FindSataNode(const EFI_DEVICE_PATH_PROTOCOL *Path, const SATA_DEVICE_PATH **Node);

// A 64-bit summary of a path's nodes for quick rejection: DevicePathNodeBit is one bit chosen by
// the node's bytes, DevicePathNodeSummary the bits of every node before the end-of-entire-path
// node (all bits for a path that is malformed within MaxSize, which may hold anything), and
// DevicePathLastNodeBit the bit of the last node before the end (0 for a path without nodes or a
// malformed one). A path whose summary lacks a node's bit does not hold that node; a path that
// holds another's nodes as a run holds its last node.
UINT64 DevicePathNodeBit(const EFI_DEVICE_PATH_PROTOCOL *Node);
UINT64 DevicePathNodeSummary(const EFI_DEVICE_PATH_PROTOCOL *Path, UINTN MaxSize);
UINT64 DevicePathLastNodeBit(const EFI_DEVICE_PATH_PROTOCOL *Path, UINTN MaxSize);

// Size in bytes of a well-formed path up to and including its end-of-entire-path node, looking at
// no more than MaxSize bytes. 0 when the path is null, malformed or not terminated within MaxSize.
// The end node must be exactly 4 bytes: the builders below drop and re-add it by that size.
UINTN DevicePathSizeBounded(const EFI_DEVICE_PATH_PROTOCOL *Path, UINTN MaxSize);
// The same for a path whose storage is trusted (built by this system): bounded by 64 KiB.
UINTN DevicePathSize(const EFI_DEVICE_PATH_PROTOCOL *Path);
// Number of nodes before the end node (0 for a malformed path).
UINTN DevicePathNodeCount(const EFI_DEVICE_PATH_PROTOCOL *Path);
// Pool copy; null when malformed.
EFI_DEVICE_PATH_PROTOCOL *DuplicateDevicePath(const EFI_DEVICE_PATH_PROTOCOL *Path);
// Pool copy of First's nodes followed by Second (with its end node). Either may be null (both null:
// a lone end node). Null when either is malformed or the result would exceed 64 KiB.
EFI_DEVICE_PATH_PROTOCOL *AppendDevicePath(const EFI_DEVICE_PATH_PROTOCOL *First,
                                           const EFI_DEVICE_PATH_PROTOCOL *Second);
// Pool copy of Path with one node appended.
EFI_DEVICE_PATH_PROTOCOL *AppendDevicePathNode(const EFI_DEVICE_PATH_PROTOCOL *Path,
                                               const EFI_DEVICE_PATH_PROTOCOL *Node);
// A lone end node (pool).
EFI_DEVICE_PATH_PROTOCOL *CreateEndDevicePath();
// Pool file-path node "\PATH" (header + UCS-2 name with NUL), without end node.
EFI_DEVICE_PATH_PROTOCOL *CreateFilePathNode(const CHAR16 *Name);
VOID SetEndNode(EFI_DEVICE_PATH_PROTOCOL *Node);
// Byte comparison of two paths over their sizes; 0 when equal. A malformed path equals nothing.
INTN CompareDevicePath(const EFI_DEVICE_PATH_PROTOCOL *A, const EFI_DEVICE_PATH_PROTOCOL *B);

// The standard UEFI text form (display-only and shortcut forms off), nodes joined by "/", path
// instances by ",". Returns a new pool string, or null on exhaustion; a null path gives "".
// A malformed path is converted up to the bad node, which is shown as "Malformed" and ends the
// text: a length below 4 or beyond MaxSize, a node too short for its record, an end node longer
// than 4 bytes, or a path that reaches MaxSize without its end node ("Pci(0x1F,0x2)/Malformed").
// Numbers are hexadecimal with "0x" and upper-case digits; GUIDs 8-4-4-4-12 upper case; hex data
// (vendor data, MAC addresses) as upper-case digit pairs; IPv6 addresses as eight groups without
// "::" compression. Nodes without a text form of their own are shown as
// "Path(type,subtype,hexdata)" with decimal type and subtype.
CHAR16 *DevicePathToText(const EFI_DEVICE_PATH_PROTOCOL *Path, UINTN MaxSize);
