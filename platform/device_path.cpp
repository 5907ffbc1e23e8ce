// Device-path walking, building and the standard text form.
//
// Every walk goes through DevicePathNode, which knows how many bytes it may look at; a node whose
// length is below 4 or runs past the bound ends the walk. Node records are read only through
// DevicePathNode::As<T>(), so a node too short for its record is never read past its end.
#include "platform/device_path.h"

#include "platform/memory.h"
#include "platform/print.h"
#include "platform/text_builder.h"

namespace {

// ---- Node formatters --------------------------------------------------------------------------
// Each returns false when the node is too short for its record; the caller then reports the node
// as malformed and stops.
using NodeFormatter = bool (*)(TextBuilder &, const DevicePathNode &);

// Offsets added to this pointer count from the node header, so a node's own data starts at byte 4.
const UINT8 *NodeBytes(const DevicePathNode &N) { return reinterpret_cast<const UINT8 *>(N.Raw()); }

// Bytes of the node after a fixed-size record.
UINTN TailLength(const DevicePathNode &N, UINTN RecordSize) {
  // Lengths are unsigned, so a plain subtraction would wrap to a huge count for a node shorter
  // than the record. With a 20-byte record, a 24-byte node leaves 4 and an 18-byte node leaves 0.
  return N.Length() > RecordSize ? N.Length() - RecordSize : 0;
}

// UCS-2 text stored without alignment, up to Bytes bytes or a NUL.
VOID AppendUcs2(TextBuilder &B, const UINT8 *P, UINTN Bytes) {
  // Testing i + 1 keeps both bytes of a character inside the limit: 5 bytes give at most two
  // characters, and the odd last byte is dropped.
  for (UINTN i = 0; i + 1 < Bytes; i += 2) {
    UINT16 C = ReadUnaligned16(P + i);
    if (C == 0) break;
    B.Char(C);
  }
}
// ASCII text up to Bytes bytes or a NUL.
VOID AppendAsciiBytes(TextBuilder &B, const UINT8 *P, UINTN Bytes) {
  // The count is tested before P[i] is read, so text that fills the node without a NUL stops at
  // the node's end.
  for (UINTN i = 0; i < Bytes && P[i] != 0; ++i) B.Char(P[i]);
}

bool FormatPci(TextBuilder &B, const DevicePathNode &N) {
  const PCI_DEVICE_PATH *P = N.As<PCI_DEVICE_PATH>();
  if (P == nullptr) return false;
  // The text puts the device before the function, the reverse of their order in the record.
  B.Format(u"Pci(0x%X,0x%X)", P->Device, P->Function);
  return true;
}

bool FormatMemoryMapped(TextBuilder &B, const DevicePathNode &N) {
  const MEMMAP_DEVICE_PATH *P = N.As<MEMMAP_DEVICE_PATH>();
  if (P == nullptr) return false;
  B.Format(u"MemoryMapped(0x%X,0x%lX,0x%lX)", P->MemoryType, P->StartingAddress, P->EndingAddress);
  return true;
}

bool FormatController(TextBuilder &B, const DevicePathNode &N) {
  // There is no record type for this node, so the length is checked by hand: 4 header bytes plus a
  // 32-bit controller number at offset 4.
  if (N.Length() < 8) return false;
  B.Format(u"Ctrl(0x%X)", ReadUnaligned32(NodeBytes(N) + 4));
  return true;
}

// Vendor nodes of the three types: "Name(GUID)" or "Name(GUID,hexdata)".
bool FormatVendor(TextBuilder &B, const DevicePathNode &N, const CHAR8 *Name) {
  const VENDOR_DEVICE_PATH *P = N.As<VENDOR_DEVICE_PATH>();
  if (P == nullptr) return false;
  B.Ascii(Name);
  B.Char('(');
  B.Guid(P->Guid);
  // A node of exactly 20 bytes has a GUID and no data. It prints as "VenHw(GUID)", without the
  // comma.
  const UINTN DataLength = TailLength(N, sizeof(VENDOR_DEVICE_PATH));
  if (DataLength != 0) {
    B.Char(',');
    B.HexDump(NodeBytes(N) + sizeof(VENDOR_DEVICE_PATH), DataLength);
  }
  B.Char(')');
  return true;
}
bool FormatVenHw(TextBuilder &B, const DevicePathNode &N) { return FormatVendor(B, N, "VenHw"); }
bool FormatVenMsg(TextBuilder &B, const DevicePathNode &N) { return FormatVendor(B, N, "VenMsg"); }
bool FormatVenMedia(TextBuilder &B, const DevicePathNode &N) { return FormatVendor(B, N, "VenMedia"); }

// Compressed EISA ID: bits 0-15 three 5-bit letters, bits 16-31 the product number.
constexpr UINT32 kPnpVendor = 0x41D0;  // "PNP"
// Builds the value as it is stored in HID: EisaPnpId(0x0A03) is 0x0A0341D0.
constexpr UINT32 EisaPnpId(UINT32 Product) { return (Product << 16) | kPnpVendor; }

bool FormatAcpi(TextBuilder &B, const DevicePathNode &N) {
  const ACPI_HID_DEVICE_PATH *P = N.As<ACPI_HID_DEVICE_PATH>();
  if (P == nullptr) return false;
  const UINT32 Hid = P->HID;
  // These two product numbers get names of their own, and the comparison covers the whole 32-bit
  // HID, so the same number under another vendor still prints as Acpi(...).
  if (Hid == EisaPnpId(0x0A03)) {
    B.Format(u"PciRoot(0x%X)", P->UID);
  } else if (Hid == EisaPnpId(0x0A08)) {
    B.Format(u"PcieRoot(0x%X)", P->UID);
  } else {
    // Each letter is a 5-bit value with 1 standing for 'A', first letter in the highest bits. For
    // HID 0x050141D0 the fields are 16, 14 and 16, which give "PNP", and the upper half gives
    // "0501", so the text starts "Acpi(PNP0501,".
    B.Format(u"Acpi(%c%c%c%04X,0x%X)", ((Hid >> 10) & 0x1F) + 'A' - 1, ((Hid >> 5) & 0x1F) + 'A' - 1,
             (Hid & 0x1F) + 'A' - 1, Hid >> 16, P->UID);
  }
  return true;
}

bool FormatAta(TextBuilder &B, const DevicePathNode &N) {
  const ATAPI_DEVICE_PATH *P = N.As<ATAPI_DEVICE_PATH>();
  if (P == nullptr) return false;
  B.Ascii("Ata(");
  // Only 0 and 1 have names. Other values are shown as numbers, so an odd node still converts
  // instead of counting as malformed.
  if (P->PrimarySecondary <= 1) B.Ascii(P->PrimarySecondary == 0 ? "Primary" : "Secondary");
  else B.Hex(P->PrimarySecondary);
  B.Char(',');
  if (P->SlaveMaster <= 1) B.Ascii(P->SlaveMaster == 0 ? "Master" : "Slave");
  else B.Hex(P->SlaveMaster);
  B.Format(u",0x%X)", P->Lun);
  return true;
}

bool FormatScsi(TextBuilder &B, const DevicePathNode &N) {
  const SCSI_DEVICE_PATH *P = N.As<SCSI_DEVICE_PATH>();
  if (P == nullptr) return false;
  B.Format(u"Scsi(0x%X,0x%X)", P->Pun, P->Lun);
  return true;
}

bool FormatUsb(TextBuilder &B, const DevicePathNode &N) {
  const USB_DEVICE_PATH *P = N.As<USB_DEVICE_PATH>();
  if (P == nullptr) return false;
  B.Format(u"USB(0x%X,0x%X)", P->ParentPortNumber, P->InterfaceNumber);
  return true;
}

bool FormatUsbClass(TextBuilder &B, const DevicePathNode &N) {
  const USB_CLASS_DEVICE_PATH *P = N.As<USB_CLASS_DEVICE_PATH>();
  if (P == nullptr) return false;
  B.Format(u"UsbClass(0x%X,0x%X,0x%X,0x%X,0x%X)", P->VendorId, P->ProductId, P->DeviceClass,
           P->DeviceSubClass, P->DeviceProtocol);
  return true;
}

bool FormatUsbWwid(TextBuilder &B, const DevicePathNode &N) {
  const USB_WWID_DEVICE_PATH *P = N.As<USB_WWID_DEVICE_PATH>();
  if (P == nullptr) return false;
  // Vendor and product come first in the text although the record stores the interface number
  // first.
  B.Format(u"UsbWwid(0x%X,0x%X,0x%X,\"", P->VendorId, P->ProductId, P->InterfaceNumber);
  // The serial number has no NUL of its own, so the node length decides where it ends. A 10-byte
  // node gives an empty pair of quotes.
  AppendUcs2(B, NodeBytes(N) + sizeof(USB_WWID_DEVICE_PATH), TailLength(N, sizeof(USB_WWID_DEVICE_PATH)));
  B.Ascii("\")");
  return true;
}

bool FormatUnit(TextBuilder &B, const DevicePathNode &N) {
  // Four header bytes plus the one unit byte read below.
  if (N.Length() < 5) return false;
  B.Format(u"Unit(0x%X)", NodeBytes(N)[4]);
  return true;
}

bool FormatSata(TextBuilder &B, const DevicePathNode &N) {
  const SATA_DEVICE_PATH *P = N.As<SATA_DEVICE_PATH>();
  if (P == nullptr) return false;
  B.Format(u"Sata(0x%X,0x%X,0x%X)", P->HBAPortNumber, P->PortMultiplierPortNumber, P->Lun);
  return true;
}

bool FormatMac(TextBuilder &B, const DevicePathNode &N) {
  const MAC_ADDR_DEVICE_PATH *P = N.As<MAC_ADDR_DEVICE_PATH>();
  // The full 37-byte record is required, even for Ethernet, where just 6 address bytes are shown.
  if (P == nullptr) return false;
  // Ethernet (IfType 0 or 1) uses 6 bytes of the 32-byte field.
  const UINTN AddressLength = P->IfType <= 1 ? 6 : sizeof(P->MacAddress);
  B.Ascii("MAC(");
  B.HexDump(P->MacAddress, AddressLength);
  B.Format(u",0x%X)", P->IfType);
  return true;
}

VOID AppendIpv4Address(TextBuilder &B, const UINT8 *A) { B.Format(u"%u.%u.%u.%u", A[0], A[1], A[2], A[3]); }

VOID AppendIpv6Address(TextBuilder &B, const UINT8 *A) {
  for (UINTN i = 0; i < 16; i += 2) {
    if (i != 0) B.Char(':');
    // Each group is two bytes, high byte first, without leading zeros: bytes FE 80 print as "FE80"
    // and 00 01 as "1".
    B.Format(u"%X", (A[i] << 8) | A[i + 1]);
  }
}

VOID AppendProtocol(TextBuilder &B, UINT16 Protocol) {
  if (Protocol == 6) B.Ascii("TCP");
  else if (Protocol == 17) B.Ascii("UDP");
  else B.Format(u"%u", Protocol);
}

// The node grew gateway and mask in a later revision; the earlier 19-byte form is still shown.
bool FormatIpv4(TextBuilder &B, const DevicePathNode &N) {
  constexpr UINTN kShortLength = offsetof(IPv4_DEVICE_PATH, GatewayIpAddress);
  if (N.Length() < kShortLength) return false;
  // As<IPv4_DEVICE_PATH>() would refuse the 19-byte form, so the pointer is cast directly. Until
  // the full length is confirmed further down, only fields that lie before GatewayIpAddress may be
  // read through it.
  const IPv4_DEVICE_PATH *P = reinterpret_cast<const IPv4_DEVICE_PATH *>(N.Raw());
  B.Ascii("IPv4(");
  // Remote address first, then protocol and origin, then local address. The record itself holds
  // the local address first.
  AppendIpv4Address(B, P->RemoteIpAddress);
  B.Char(',');
  AppendProtocol(B, P->Protocol);
  B.Ascii(P->StaticIpAddress ? ",Static," : ",DHCP,");
  AppendIpv4Address(B, P->LocalIpAddress);
  // Gateway and mask are read only when all 27 bytes are there. A node of 20 to 26 bytes is shown
  // in the short form, not as malformed.
  if (N.As<IPv4_DEVICE_PATH>() != nullptr) {
    B.Char(',');
    AppendIpv4Address(B, P->GatewayIpAddress);
    B.Char(',');
    AppendIpv4Address(B, P->SubnetMask);
  }
  B.Char(')');
  return true;
}

// Likewise the IPv6 node: the earlier 43-byte form has no prefix length and gateway.
bool FormatIpv6(TextBuilder &B, const DevicePathNode &N) {
  constexpr UINTN kShortLength = offsetof(IPv6_DEVICE_PATH, PrefixLength);
  if (N.Length() < kShortLength) return false;
  // Cast directly for the same reason as in FormatIpv4: P may point at just 43 bytes, so
  // PrefixLength and GatewayIpAddress are off limits until the As<> check below.
  const IPv6_DEVICE_PATH *P = reinterpret_cast<const IPv6_DEVICE_PATH *>(N.Raw());
  B.Ascii("IPv6(");
  AppendIpv6Address(B, P->RemoteIpAddress);
  B.Char(',');
  AppendProtocol(B, P->Protocol);
  B.Char(',');
  switch (P->IpAddressOrigin) {
    case 0: B.Ascii("Static"); break;
    case 1: B.Ascii("StatelessAutoConfigure"); break;
    case 2: B.Ascii("StatefulAutoConfigure"); break;
    default: B.Hex(P->IpAddressOrigin); break;
  }
  B.Char(',');
  AppendIpv6Address(B, P->LocalIpAddress);
  // Needs the full 60 bytes. Lengths from 43 to 59 print without prefix length and gateway.
  if (N.As<IPv6_DEVICE_PATH>() != nullptr) {
    B.Format(u",0x%X,", P->PrefixLength);
    AppendIpv6Address(B, P->GatewayIpAddress);
  }
  B.Char(')');
  return true;
}

// The EUI-64 is shown most significant byte first.
bool FormatNvme(TextBuilder &B, const DevicePathNode &N) {
  const NVME_NAMESPACE_DEVICE_PATH *P = N.As<NVME_NAMESPACE_DEVICE_PATH>();
  if (P == nullptr) return false;
  const UINT64 Eui = P->NamespaceUuid;
  B.Format(u"NVMe(0x%X,", P->NamespaceId);
  // Counting down from 7 takes the top byte first: 0x0011223344556677 prints as
  // "00-11-22-33-44-55-66-77". The dash is left out after the last byte, i == 0.
  for (int i = 7; i >= 0; --i) {
    B.Format(u"%02X", static_cast<UINT32>((Eui >> (8 * i)) & 0xFF));
    if (i != 0) B.Char('-');
  }
  B.Char(')');
  return true;
}

bool FormatUri(TextBuilder &B, const DevicePathNode &N) {
  B.Ascii("Uri(");
  // No length check is needed because the record is just the header, which a valid node holds. An
  // empty URI gives "Uri()".
  AppendAsciiBytes(B, NodeBytes(N) + sizeof(URI_DEVICE_PATH), TailLength(N, sizeof(URI_DEVICE_PATH)));
  B.Char(')');
  return true;
}

constexpr UINT8 kSignatureMbr = 1;
constexpr UINT8 kSignatureGuid = 2;

bool FormatHardDrive(TextBuilder &B, const DevicePathNode &N) {
  const HARDDRIVE_DEVICE_PATH *P = N.As<HARDDRIVE_DEVICE_PATH>();
  if (P == nullptr) return false;
  B.Format(u"HD(%u,", P->PartitionNumber);
  // SignatureType decides how the 16 signature bytes are read: an MBR signature uses the first 4,
  // a GPT one all 16 as a GUID.
  if (P->SignatureType == kSignatureMbr) {
    B.Format(u"MBR,0x%08X,", ReadUnaligned32(P->Signature));
  } else if (P->SignatureType == kSignatureGuid) {
    EFI_GUID G;
    // Signature is a plain byte array in a packed record, so it is copied into a properly aligned
    // EFI_GUID before use.
    CopyMem(&G, P->Signature, sizeof(G));
    B.Ascii("GPT,");
    B.Guid(G);
    B.Char(',');
  } else if (P->SignatureType == 0) {
    B.Ascii("0x0,0,");
  } else {
    // An unknown signature type keeps its number and all 16 raw bytes, so no information is lost
    // from the text.
    B.Format(u"0x%X,", P->SignatureType);
    B.HexDump(P->Signature, sizeof(P->Signature));
    B.Char(',');
  }
  B.Format(u"0x%lX,0x%lX)", P->PartitionStart, P->PartitionSize);
  return true;
}

bool FormatCdrom(TextBuilder &B, const DevicePathNode &N) {
  const CDROM_DEVICE_PATH *P = N.As<CDROM_DEVICE_PATH>();
  if (P == nullptr) return false;
  B.Format(u"CDROM(0x%X,0x%lX,0x%lX)", P->BootEntry, P->PartitionStart, P->PartitionSize);
  return true;
}

bool FormatFilePath(TextBuilder &B, const DevicePathNode &N) {
  // The name is written bare, with no "File(...)" around it. A node without a name adds nothing,
  // and this formatter cannot fail.
  AppendUcs2(B, NodeBytes(N) + sizeof(FILEPATH_DEVICE_PATH), TailLength(N, sizeof(FILEPATH_DEVICE_PATH)));
  return true;
}

bool FormatMediaProtocol(TextBuilder &B, const DevicePathNode &N) {
  const VENDOR_DEVICE_PATH *P = N.As<VENDOR_DEVICE_PATH>();  // same layout: header + GUID
  if (P == nullptr) return false;
  B.Ascii("Media(");
  B.Guid(P->Guid);
  B.Char(')');
  return true;
}

bool FormatFvFile(TextBuilder &B, const DevicePathNode &N) {
  const MEDIA_FW_VOL_FILEPATH_DEVICE_PATH *P = N.As<MEDIA_FW_VOL_FILEPATH_DEVICE_PATH>();
  if (P == nullptr) return false;
  B.Ascii("FvFile(");
  B.Guid(P->FvFileName);
  B.Char(')');
  return true;
}

bool FormatFv(TextBuilder &B, const DevicePathNode &N) {
  const MEDIA_FW_VOL_FILEPATH_DEVICE_PATH *P = N.As<MEDIA_FW_VOL_FILEPATH_DEVICE_PATH>();  // header + GUID
  if (P == nullptr) return false;
  B.Ascii("Fv(");
  B.Guid(P->FvFileName);
  B.Char(')');
  return true;
}

bool FormatBbs(TextBuilder &B, const DevicePathNode &N) {
  const BBS_BBS_DEVICE_PATH *P = N.As<BBS_BBS_DEVICE_PATH>();
  if (P == nullptr) return false;
  static const CHAR8 *const kTypes[] = {"Floppy", "HD", "CDROM", "PCMCIA", "USB", "Network"};
  B.Ascii("BBS(");
  // Device types count from 1 and the table from 0: type 1 is "Floppy" and type 6 "Network". Type
  // 0 and those above 6 would fall outside the table and are shown as numbers.
  if (P->DeviceType >= 1 && P->DeviceType <= 6) B.Ascii(kTypes[P->DeviceType - 1]);
  else B.Hex(P->DeviceType);
  B.Ascii(",\"");
  // The description ends at its NUL or at the node's end, whichever comes first.
  AppendAsciiBytes(B, NodeBytes(N) + sizeof(BBS_BBS_DEVICE_PATH), TailLength(N, sizeof(BBS_BBS_DEVICE_PATH)));
  B.Format(u"\",0x%X)", P->StatusFlag);
  return true;
}

// Any node without a text form of its own.
VOID FormatGeneric(TextBuilder &B, const DevicePathNode &N) {
  B.Format(u"Path(%u,%u", N.Type(), N.SubType());
  // A bare 4-byte node has no data and prints as, for example, "Path(2,2)".
  const UINTN DataLength = TailLength(N, sizeof(EFI_DEVICE_PATH_PROTOCOL));
  if (DataLength != 0) {
    B.Char(',');
    B.HexDump(NodeBytes(N) + sizeof(EFI_DEVICE_PATH_PROTOCOL), DataLength);
  }
  B.Char(')');
}

// Subtypes for which the header has no macro. The controller and media protocol values are both 5,
// which is no conflict because a subtype has meaning only together with its node type.
constexpr UINT8 kHwControllerDp = 0x05;
constexpr UINT8 kMsgDeviceLogicalUnitDp = 0x11;
constexpr UINT8 kMediaProtocolDp = 0x05;

// One table row: the type and subtype pair that picks a node, and the function that writes its
// text.
struct NodeKind {
  UINT8 Type;
  UINT8 SubType;
  NodeFormatter Format;
};

// FormatNode searches this table for an exact type and subtype match. A new text form needs a
// formatter and a row here; a pair without a row, such as ACPI_EXTENDED_DP, takes the generic
// form.
constexpr NodeKind kNodeKinds[] = {
    {HARDWARE_DEVICE_PATH, HW_PCI_DP, FormatPci},
    {HARDWARE_DEVICE_PATH, HW_MEMMAP_DP, FormatMemoryMapped},
    {HARDWARE_DEVICE_PATH, HW_VENDOR_DP, FormatVenHw},
    {HARDWARE_DEVICE_PATH, kHwControllerDp, FormatController},
    {ACPI_DEVICE_PATH, ACPI_DP, FormatAcpi},
    {MESSAGING_DEVICE_PATH, MSG_ATAPI_DP, FormatAta},
    {MESSAGING_DEVICE_PATH, MSG_SCSI_DP, FormatScsi},
    {MESSAGING_DEVICE_PATH, MSG_USB_DP, FormatUsb},
    {MESSAGING_DEVICE_PATH, MSG_VENDOR_DP, FormatVenMsg},
    {MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, FormatMac},
    {MESSAGING_DEVICE_PATH, MSG_IPv4_DP, FormatIpv4},
    {MESSAGING_DEVICE_PATH, MSG_IPv6_DP, FormatIpv6},
    {MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP, FormatUsbClass},
    {MESSAGING_DEVICE_PATH, MSG_USB_WWID_DP, FormatUsbWwid},
    {MESSAGING_DEVICE_PATH, kMsgDeviceLogicalUnitDp, FormatUnit},
    {MESSAGING_DEVICE_PATH, MSG_SATA_DP, FormatSata},
    {MESSAGING_DEVICE_PATH, MSG_NVME_NAMESPACE_DP, FormatNvme},
    {MESSAGING_DEVICE_PATH, MSG_URI_DP, FormatUri},
    {MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, FormatHardDrive},
    {MEDIA_DEVICE_PATH, MEDIA_CDROM_DP, FormatCdrom},
    {MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, FormatVenMedia},
    {MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, FormatFilePath},
    {MEDIA_DEVICE_PATH, kMediaProtocolDp, FormatMediaProtocol},
    {MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, FormatFvFile},
    {MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP, FormatFv},
    {BBS_DEVICE_PATH, BBS_BBS_DP, FormatBbs},
};

// False when the node is too short for its record.
bool FormatNode(TextBuilder &B, const DevicePathNode &N) {
  for (const NodeKind &K : kNodeKinds) {
    // The formatter's result is final. A known node that is too short returns false here and does
    // not fall back to the generic form, so the caller can report it as malformed.
    if (K.Type == N.Type() && K.SubType == N.SubType()) return K.Format(B, N);
  }
  FormatGeneric(B, N);
  return true;
}

}  // namespace

UINTN DevicePathSizeBounded(const EFI_DEVICE_PATH_PROTOCOL *Path, UINTN MaxSize) {
  if (Path == nullptr) return 0;
  for (DevicePathNode N(Path, MaxSize); N.IsValid(); N = N.Next()) {
    // MaxSize minus the bytes remaining is the offset of the end node. With nodes of 12 and 6
    // bytes and a MaxSize of 100, 82 bytes remain at the end node, so the size is 100 - 82 + 4 =
    // 22. Instance ends are walked over like other nodes, so the size covers all instances.
    if (N.IsEndEntire()) return N.Length() == END_DEVICE_PATH_LENGTH ? MaxSize - N.Remaining() + N.Length() : 0;
  }
  return 0;
}

bool PathHasUsbNode(const EFI_DEVICE_PATH_PROTOCOL *Path, UINTN MaxSize) {
  // A null path makes an invalid first node, so the loop body is skipped. The walk passes instance
  // ends, so a USB node in a later instance counts too.
  for (DevicePathNode N(Path, MaxSize); N.IsValid() && !N.IsEndEntire(); N = N.Next()) {
    if (N.Is(MESSAGING_DEVICE_PATH, MSG_USB_DP) || N.Is(MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP)) return true;
  }
  return false;
}

DevicePathNode LastNodeBeforeEnd(const EFI_DEVICE_PATH_PROTOCOL *Path, UINTN MaxSize) {
  DevicePathNode Last;
  for (DevicePathNode N(Path, MaxSize); N.IsValid(); N = N.Next()) {
    // IsEnd also accepts an instance end, so for a path with several instances this is the last
    // node of the first one. A path that starts with an end node returns the still invalid Last.
    if (N.IsEnd()) return Last;
    Last = N;
  }
  // Reached when the walk hit a bad node or the bound. The node remembered so far is dropped,
  // since it is not known to be the last.
  return DevicePathNode();
}

bool PathEndsWithNode(const EFI_DEVICE_PATH_PROTOCOL *Path, UINTN MaxSize, UINT8 Type, UINT8 SubType) {
  DevicePathNode Last = LastNodeBeforeEnd(Path, MaxSize);
  // Is() answers false for an invalid node, which covers null, empty and malformed paths.
  return Last.Is(Type, SubType);
}

bool PathEndsWithIpv4(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  return PathEndsWithNode(Path, DEVICE_PATH_MAX_SIZE, MESSAGING_DEVICE_PATH, MSG_IPv4_DP);
}
bool PathEndsWithIpv6(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  return PathEndsWithNode(Path, DEVICE_PATH_MAX_SIZE, MESSAGING_DEVICE_PATH, MSG_IPv6_DP);
}

BOOLEAN GetBbsDeviceType(const EFI_DEVICE_PATH_PROTOCOL *Path, UINTN MaxSize, UINT16 *DeviceType) {
  // As<> yields null for a null path or a first node under 8 bytes, so the header fields are read
  // only once the record is known to fit.
  const BBS_BBS_DEVICE_PATH *Bbs = DevicePathNode(Path, MaxSize).As<BBS_BBS_DEVICE_PATH>();
  if (Bbs == nullptr || Bbs->Header.Type != BBS_DEVICE_PATH || Bbs->Header.SubType != BBS_BBS_DP) return FALSE;
  // The output is optional and is left untouched when the function returns FALSE.
  if (DeviceType != nullptr) *DeviceType = ReadUnaligned16(&Bbs->DeviceType);
  return TRUE;
}

BOOLEAN PathHasNode(const EFI_DEVICE_PATH_PROTOCOL *Path, UINTN MaxSize, UINT8 Type, UINT8 SubType) {
  // Covers all instances, as the walk stops only at the end of the entire path or at a bad node.
  for (DevicePathNode N(Path, MaxSize); N.IsValid() && !N.IsEndEntire(); N = N.Next()) {
    if (N.Is(Type, SubType)) return TRUE;
  }
  return FALSE;
}

BOOLEAN FindSataNode(const EFI_DEVICE_PATH_PROTOCOL *Path, UINTN MaxSize, const SATA_DEVICE_PATH **Node) {
  for (DevicePathNode N(Path, MaxSize); N.IsValid() && !N.IsEndEntire(); N = N.Next()) {
    if (!N.Is(MESSAGING_DEVICE_PATH, MSG_SATA_DP)) continue;
    const SATA_DEVICE_PATH *Sata = N.As<SATA_DEVICE_PATH>();
    // The search ends here and does not go on to a later SATA node.
    if (Sata == nullptr) return FALSE;  // a SATA node too short to hold its ports
    // Points into the caller's path, not at a copy, so it is valid only as long as that path is.
    if (Node != nullptr) *Node = Sata;
    return TRUE;
  }
  return FALSE;
}

BOOLEAN FindSataNode(const EFI_DEVICE_PATH_PROTOCOL *Path, const SATA_DEVICE_PATH **Node) {
  return FindSataNode(Path, DEVICE_PATH_MAX_SIZE, Node);
}

// The bound can be larger than the memory Path occupies, so the path must have its end node within
// its own storage. Use DevicePathSizeBounded with the real size for data from elsewhere.
UINTN DevicePathSize(const EFI_DEVICE_PATH_PROTOCOL *Path) { return DevicePathSizeBounded(Path, DEVICE_PATH_MAX_SIZE); }

UINTN DevicePathNodeCount(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  // Measuring first makes a malformed path count as 0 rather than as the number of nodes before
  // the bad one.
  const UINTN Size = DevicePathSize(Path);
  if (Size == 0) return 0;
  UINTN Count = 0;
  // Instance-end nodes are counted as well.
  for (DevicePathNode N(Path, Size); N.IsValid() && !N.IsEndEntire(); N = N.Next()) ++Count;
  return Count;
}

EFI_DEVICE_PATH_PROTOCOL *DuplicateDevicePath(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  const UINTN Size = DevicePathSize(Path);
  // Size 0 stands for both a null and a malformed path, so neither is copied.
  if (Size == 0) return nullptr;
  return static_cast<EFI_DEVICE_PATH_PROTOCOL *>(AllocateCopyPool(Size, Path));
}

EFI_DEVICE_PATH_PROTOCOL *CreateEndDevicePath() {
  EFI_DEVICE_PATH_PROTOCOL *End = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(AllocatePool(END_DEVICE_PATH_LENGTH));
  if (End != nullptr) SetEndNode(End);
  return End;
}

EFI_DEVICE_PATH_PROTOCOL *AppendDevicePath(const EFI_DEVICE_PATH_PROTOCOL *First,
                                           const EFI_DEVICE_PATH_PROTOCOL *Second) {
  // The null cases come first because DevicePathSize gives 0 for null, which below would be taken
  // for a malformed path.
  if (First == nullptr && Second == nullptr) return CreateEndDevicePath();
  if (First == nullptr) return DuplicateDevicePath(Second);
  if (Second == nullptr) return DuplicateDevicePath(First);
  const UINTN FirstSize = DevicePathSize(First);
  const UINTN SecondSize = DevicePathSize(Second);
  // Must precede the subtraction below, which would wrap for a size of 0.
  if (FirstSize == 0 || SecondSize == 0) return nullptr;
  // First loses its end node and Second keeps its own: sizes 22 and 10 give 22 - 4 + 10 = 28. With
  // several instances in First, Second's nodes extend the last one.
  const UINTN Size = FirstSize - END_DEVICE_PATH_LENGTH + SecondSize;
  if (Size > DEVICE_PATH_MAX_SIZE) return nullptr;  // would not be measurable afterwards
  UINT8 *Result = static_cast<UINT8 *>(AllocatePool(Size));
  if (Result == nullptr) return nullptr;
  CopyMem(Result, First, FirstSize - END_DEVICE_PATH_LENGTH);
  CopyMem(Result + FirstSize - END_DEVICE_PATH_LENGTH, Second, SecondSize);
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Result);
}

EFI_DEVICE_PATH_PROTOCOL *AppendDevicePathNode(const EFI_DEVICE_PATH_PROTOCOL *Path,
                                               const EFI_DEVICE_PATH_PROTOCOL *Node) {
  // Nothing to append, so the result is still a new pool path: a copy of Path, or a lone end node
  // when both are null.
  if (Node == nullptr) return Path == nullptr ? CreateEndDevicePath() : DuplicateDevicePath(Path);
  // The length comes from the node's own header and is not checked against a buffer, so the caller
  // must pass a node whose stated bytes are all readable.
  const UINTN NodeSize = NodeLength(Node);
  // A shorter length could not hold the header, and no walk would get past such a node.
  if (NodeSize < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return nullptr;
  UINTN PathSize = END_DEVICE_PATH_LENGTH;  // a null path counts as an empty one
  if (Path != nullptr) {
    PathSize = DevicePathSize(Path);
    if (PathSize == 0) return nullptr;
  }
  const UINTN Prefix = PathSize - END_DEVICE_PATH_LENGTH;
  // A 10-byte path and a 12-byte node give a prefix of 6 and a size of 6 + 12 + 4 = 22, with the
  // new end node at offset 18.
  const UINTN Size = Prefix + NodeSize + END_DEVICE_PATH_LENGTH;
  if (Size > DEVICE_PATH_MAX_SIZE) return nullptr;
  UINT8 *Result = static_cast<UINT8 *>(AllocatePool(Size));
  if (Result == nullptr) return nullptr;
  // Path may be null here, but then the prefix is 0 and the copy is skipped.
  if (Prefix != 0) CopyMem(Result, Path, Prefix);
  CopyMem(Result + Prefix, Node, NodeSize);
  SetEndNode(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Result + Prefix + NodeSize));
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Result);
}

EFI_DEVICE_PATH_PROTOCOL *CreateFilePathNode(const CHAR16 *Name) {
  if (Name == nullptr) return nullptr;
  UINTN Chars = 0;
  while (Name[Chars] != 0) {
    // Also stops the scan of a name that lacks its NUL. The limit is (65535 - 4) / 2 = 32765
    // characters, not counting the NUL.
    if (++Chars > (0xFFFF - sizeof(FILEPATH_DEVICE_PATH)) / sizeof(CHAR16)) return nullptr;  // node length is 16 bits
  }
  const UINTN NameSize = (Chars + 1) * sizeof(CHAR16);
  const UINTN Size = sizeof(FILEPATH_DEVICE_PATH) + NameSize;
  // Still needed after the loop's limit, because the NUL adds 2 bytes: 32765 characters make 65536
  // bytes and are refused, while 32764 make 65534 and fit.
  if (Size > 0xFFFF) return nullptr;
  UINT8 *Node = static_cast<UINT8 *>(AllocatePool(Size));
  if (Node == nullptr) return nullptr;
  EFI_DEVICE_PATH_PROTOCOL *Header = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Node);
  Header->Type = MEDIA_DEVICE_PATH;
  Header->SubType = MEDIA_FILEPATH_DP;
  SetNodeLength(Header, static_cast<UINT16>(Size));
  // NameSize includes the NUL, so the name in the node is terminated.
  CopyMem(Node + sizeof(FILEPATH_DEVICE_PATH), Name, NameSize);
  return Header;
}

// Writes 4 bytes at Node, so the builders reserve END_DEVICE_PATH_LENGTH for it.
VOID SetEndNode(EFI_DEVICE_PATH_PROTOCOL *Node) {
  if (Node == nullptr) return;
  Node->Type = END_DEVICE_PATH_TYPE;
  Node->SubType = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  SetNodeLength(Node, END_DEVICE_PATH_LENGTH);
}

INTN CompareDevicePath(const EFI_DEVICE_PATH_PROTOCOL *A, const EFI_DEVICE_PATH_PROTOCOL *B) {
  // Two nulls are equal, and null sorts before any path.
  if (A == nullptr || B == nullptr) return A == B ? 0 : (A == nullptr ? -1 : 1);
  const UINTN SizeA = DevicePathSize(A);
  const UINTN SizeB = DevicePathSize(B);
  // Holds in either argument order and even for a malformed path compared with itself, so for such
  // paths the sign says nothing about order.
  if (SizeA == 0 || SizeB == 0) return -1;  // a malformed path equals nothing
  // Comparing over the smaller size keeps the read inside both paths.
  const INTN Bytes = CompareMem(A, B, SizeA < SizeB ? SizeA : SizeB);
  if (Bytes != 0) return Bytes;
  return SizeA == SizeB ? 0 : (SizeA < SizeB ? -1 : 1);
}

CHAR16 *DevicePathToText(const EFI_DEVICE_PATH_PROTOCOL *Path, UINTN MaxSize) {
  TextBuilder B;
  if (Path == nullptr) return B.Take();
  // True while no node of the current instance has been written, which suppresses the "/" at the
  // start of the text and after a ",".
  bool InstanceStart = true;
  DevicePathNode N(Path, MaxSize);
  for (;;) {
    // This test must stay first: the type and length accessors read the header without a check of
    // their own.
    if (!N.IsValid()) {  // bad length, or the bound ended before the end node
      if (!InstanceStart) B.Char('/');
      B.Ascii("Malformed");
      break;
    }
    if (N.IsEndEntire()) {
      // A longer end node still ends the path, but the text is marked because
      // DevicePathSizeBounded refuses such a path as well.
      if (N.Length() != END_DEVICE_PATH_LENGTH) {
        if (!InstanceStart) B.Char('/');
        B.Ascii("Malformed");
      }
      break;
    }
    if (N.Is(END_DEVICE_PATH_TYPE, END_INSTANCE_DEVICE_PATH_SUBTYPE)) {
      // The comma replaces the slash between instances, as in
      // "PciRoot(0x0)/Pci(0x1F,0x2),PciRoot(0x1)".
      B.Char(',');
      InstanceStart = true;
      N = N.Next();
      continue;
    }
    if (!InstanceStart) B.Char('/');
    InstanceStart = false;
    // Formatters check the length before they write anything, so "Malformed" stands alone after
    // the separator with no half-written node before it. A new formatter has to keep to this.
    if (!FormatNode(B, N)) {
      B.Ascii("Malformed");
      break;
    }
    N = N.Next();
  }
  return B.Take();
}

UINT64 DevicePathNodeBit(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  if (Node == nullptr) return 0;
  const UINT8 *Bytes = reinterpret_cast<const UINT8 *>(Node);
  // Taken from the header without a bound, so Node must already be known to be complete. The two
  // walkers below pass only nodes that proved valid.
  const UINTN Length = NodeLength(Node);
  // The node's bytes, its header included, hashed and folded to one of 64 bits.
  const UINT64 H = HashBytes(BYTE_HASH_START, Bytes, Length);
  // The mask leaves a bit number from 0 to 63. For H = 0x100000002 the low bits fold to 2 ^ 1 ^ 0
  // = 3, giving the value 8. Different nodes can share a bit, so a set bit is only a hint and a
  // missing one is proof.
  return 1ull << ((H ^ (H >> 32) ^ (H >> 16)) & 63);
}

UINT64 DevicePathNodeSummary(const EFI_DEVICE_PATH_PROTOCOL *Path, UINTN MaxSize) {
  UINT64 Nodes = 0;
  for (DevicePathNode N(Path, MaxSize); N.IsValid(); N = N.Next()) {
    if (N.IsEndEntire()) return Nodes;
    // Instance-end nodes add their bit too.
    Nodes |= DevicePathNodeBit(N.Raw());
  }
  // With all bits set, a quick test cannot rule this path out, so the caller goes on to a full
  // comparison.
  return ~0ull;
}

UINT64 DevicePathLastNodeBit(const EFI_DEVICE_PATH_PROTOCOL *Path, UINTN MaxSize) {
  const EFI_DEVICE_PATH_PROTOCOL *Last = nullptr;
  for (DevicePathNode N(Path, MaxSize); N.IsValid(); N = N.Next()) {
    // Only the end of the entire path stops the walk, so with several instances this is the last
    // node of the last one, unlike LastNodeBeforeEnd. The hash is computed once, when the last
    // node is known.
    if (N.IsEndEntire()) return Last != nullptr ? DevicePathNodeBit(Last) : 0;
    Last = N.Raw();
  }
  // Cannot be mistaken for a real node, since DevicePathNodeBit sets exactly one bit for a node
  // that is not null.
  return 0;
}
