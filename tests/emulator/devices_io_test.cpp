// Device protocols: PCI I/O configuration reads, USB descriptors and strings, the two-call
// load-file protocol of network devices, and firmware volumes.
#include "tests/emulator/devices_support.h"

namespace {

// Calls the protocols that the emulated hardware installs and compares the answers with the
// descriptions they came from. Each fixture test fills descriptions, hands them to Hw() with Add
// calls, runs Install once and then looks the handles up by id, so a description has to be
// complete before Install. Size variables carry the result of a size query into the call that
// fetches the data, and section, file and string buffers allocated by a protocol go back through
// FreePool. A separate test checks the header fields that BuildPeImage writes.
class DeviceIoTest : public DevicesTest {};

TEST_F(DeviceIoTest, PciIoAnswersConfigurationReadsAndItsLocation) {
  // In order: id, root bridge 1, bus 3, device 2, function 1, vendor, device id, base class,
  // subclass and programming interface.
  Hw().AddPci({"gfx", 1, 3, 0x02, 0x1, 0x1234, 0xABCD, 0x03, 0x80, 0x01});
  Hw().Install();
  EFI_HANDLE H = Hw().Handle("gfx");
  auto *Pci = Protocol<EFI_PCI_IO_PROTOCOL>(H, gEfiPciIoProtocolGuid);
  ASSERT_NE(Pci, nullptr);
  UINT16 Ids[2] = {};
  // The count is in units of the width, so two 16-bit reads fetch the vendor id and the device id
  // behind it.
  ASSERT_EQ(Pci->Pci.Read(Pci, EfiPciIoWidthUint16, PCI_VENDOR_ID_OFFSET, 2, Ids), EFI_SUCCESS);
  EXPECT_EQ(Ids[0], 0x1234);
  EXPECT_EQ(Ids[1], 0xABCD);
  UINT8 Class[3] = {};
  // Configuration space stores the class code from its lowest byte up, the reverse of the order
  // given to AddPci.
  ASSERT_EQ(Pci->Pci.Read(Pci, EfiPciIoWidthUint8, PCI_CLASSCODE_OFFSET, 3, Class), EFI_SUCCESS);
  EXPECT_EQ(Class[0], 0x01) << "programming interface";
  EXPECT_EQ(Class[1], 0x80);
  EXPECT_EQ(Class[2], 0x03) << "base class";
  UINT32 Dword = 0;
  // A dword at 0xFE would also run past the end, so this status shows that alignment is checked
  // before the range.
  EXPECT_EQ(Pci->Pci.Read(Pci, EfiPciIoWidthUint32, 0xFE, 1, &Dword), EFI_INVALID_PARAMETER) << "misaligned";
  // 0xFC + 2 * 4 is 0x104, beyond the 0x100 bytes of the space, although the first of the two
  // dwords would still fit.
  EXPECT_EQ(Pci->Pci.Read(Pci, EfiPciIoWidthUint32, 0xFC, 2, &Ids), EFI_UNSUPPORTED) << "past the space";
  UINTN Seg, Bus, Dev, Fn;
  ASSERT_EQ(Pci->GetLocation(Pci, &Seg, &Bus, &Dev, &Fn), EFI_SUCCESS);
  EXPECT_EQ(Bus, 3u);
  EXPECT_EQ(Dev, 2u);
  EXPECT_EQ(Fn, 1u);
  // PciRoot(0x1)/Pci(0x2,0x1)
  EXPECT_EQ(PathOf(H), (std::vector<uint8_t>{2, 1, 12, 0, 0xD0, 0x41, 0x03, 0x0A, 1, 0, 0, 0, 1, 1, 6, 0, 1, 2, 0x7F,
                                             0xFF, 4, 0}));
}

TEST_F(DeviceIoTest, UsbIoAnswersDescriptorsAndStrings) {
  emu::DiskDesc D;
  D.Id = "stick";
  D.Bus = emu::DiskBus::Usb;
  D.Usb.Port = 4;
  D.Usb.VendorId = 0x0781;
  D.Usb.ProductId = 0x5567;
  D.Usb.Manufacturer = u"Maker";
  D.Usb.Product = u"Stick";
  D.Usb.Serial = u"4C530001";
  D.Blocks = 2048;
  Hw().AddDisk(D);
  Hw().Install();
  EFI_HANDLE H = Hw().Handle("stick");
  std::vector<uint8_t> Path = PathOf(H);
  // The last ten bytes are the six of the USB node and the four of the end node; a shorter path
  // would put Path.end() - 10 before the vector.
  ASSERT_GE(Path.size(), 10u);
  EXPECT_EQ(std::vector<uint8_t>(Path.end() - 10, Path.end()), (std::vector<uint8_t>{3, 5, 6, 0, 4, 0, 0x7F, 0xFF, 4, 0}))
      << "USB(0x4,0x0) under Pci(0x14,0x0)";
  auto *U = Protocol<EFI_USB_IO_PROTOCOL>(H, gEfiUsbIoProtocolGuid);
  ASSERT_NE(U, nullptr);
  EFI_USB_DEVICE_DESCRIPTOR Dev;
  ASSERT_EQ(U->UsbGetDeviceDescriptor(U, &Dev), EFI_SUCCESS);
  EXPECT_EQ(Dev.IdVendor, 0x0781);
  EXPECT_EQ(Dev.IdProduct, 0x5567);
  EXPECT_EQ(Dev.DeviceClass, 0) << "class per interface";
  EFI_USB_INTERFACE_DESCRIPTOR If;
  ASSERT_EQ(U->UsbGetInterfaceDescriptor(U, &If), EFI_SUCCESS);
  // Class 0x08, subclass 0x06 and protocol 0x50 mark mass storage with SCSI commands over
  // bulk-only transport, by which a disk driver recognizes the interface.
  EXPECT_EQ(If.InterfaceClass, 0x08);
  EXPECT_EQ(If.InterfaceSubClass, 0x06);
  EXPECT_EQ(If.InterfaceProtocol, 0x50);
  UINT16 *Langs = nullptr, Size = 0;
  ASSERT_EQ(U->UsbGetSupportedLanguages(U, &Langs, &Size), EFI_SUCCESS);
  // Size counts bytes and not entries: 2 is a single UINT16 language id.
  ASSERT_EQ(Size, 2u);
  EXPECT_EQ(Langs[0], 0x0409);
  struct Case {
    UINT8 Index;
    const char16_t *Want;
  } Cases[] = {{Dev.StrManufacturer, u"Maker"}, {Dev.StrProduct, u"Stick"}, {Dev.StrSerialNumber, u"4C530001"}};
  // The indexes come from the device descriptor, so the test asks that descriptor and strings
  // agree, not that a string has a certain number.
  for (const Case &C : Cases) {
    CHAR16 *S = nullptr;
    ASSERT_EQ(U->UsbGetStringDescriptor(U, 0x0409, C.Index, &S), EFI_SUCCESS) << int(C.Index);
    EXPECT_EQ(std::u16string(S), C.Want);
    // The string is pool memory that belongs to the caller.
    gBS->FreePool(S);
  }
  CHAR16 *S = nullptr;
  EXPECT_EQ(U->UsbGetStringDescriptor(U, 0x0407, Dev.StrSerialNumber, &S), EFI_NOT_FOUND) << "unsupported language";
  // Index 0 is the language table in USB and never a string of its own.
  EXPECT_EQ(U->UsbGetStringDescriptor(U, 0x0409, 0, &S), EFI_NOT_FOUND);
  // USB disks answer a SCSI inquiry with their peripheral type.
  auto *Info = Protocol<EFI_DISK_INFO_PROTOCOL>(H, gEfiDiskInfoProtocolGuid);
  ASSERT_NE(Info, nullptr);
  EXPECT_EQ(Info->Interface, gEfiDiskInfoUsbInterfaceGuid);
  uint8_t Inquiry[36];
  UINT32 InquirySize = sizeof Inquiry;
  ASSERT_EQ(Info->Inquiry(Info, Inquiry, &InquirySize), EFI_SUCCESS);
  // The low five bits are the peripheral type, 0 for a direct-access disk; the mask drops the
  // qualifier above them.
  EXPECT_EQ(Inquiry[0] & 0x1F, 0);
}

TEST_F(DeviceIoTest, NetworkLoadFileTellsTheSizeFirstThenHandsOutTheImage) {
  emu::NetworkDesc N;
  N.Id = "pxe";
  N.BootImage = emu::BuildPeImage(0x8664, 10, 3000);
  emu::NetworkDesc Down;
  Down.Id = "down";
  Down.Ipv4 = false;
  Down.Ipv6 = true;
  Down.LoadStatus = EFI_TIMEOUT;
  // An image is present, so the EFI_TIMEOUT below has to come from LoadStatus and not from having
  // nothing to load.
  Down.BootImage = {1};
  Hw().AddNetwork(N);
  Hw().AddNetwork(Down);
  Hw().Install();
  EFI_HANDLE H = Hw().Handle("pxe");
  std::vector<uint8_t> Path = PathOf(H);
  // The end node has 4 bytes, the IPv4 node 27 and the MAC node 37. The checks below count back
  // from the end, which keeps them independent of the nodes in front; + 1 selects the subtype
  // byte.
  ASSERT_GE(Path.size(), 4u + 27 + 37);
  EXPECT_EQ(Path[Path.size() - 4 - 27], MESSAGING_DEVICE_PATH);
  EXPECT_EQ(Path[Path.size() - 4 - 27 + 1], MSG_IPv4_DP) << "the path ends with an IPv4 node";
  EXPECT_EQ(Path[Path.size() - 4 - 27 - 37 + 1], MSG_MAC_ADDR_DP) << "after the MAC node";
  auto *L = Protocol<EFI_LOAD_FILE_PROTOCOL>(H, gEfiLoadFileProtocolGuid);
  ASSERT_NE(L, nullptr);
  auto *Dp = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path.data());
  UINTN Size = 0;
  ASSERT_EQ(L->LoadFile(L, Dp, TRUE, &Size, nullptr), EFI_BUFFER_TOO_SMALL);
  ASSERT_EQ(Size, 3000u);
  std::vector<uint8_t> Buf(Size);
  ASSERT_EQ(L->LoadFile(L, Dp, TRUE, &Size, Buf.data()), EFI_SUCCESS);
  EXPECT_EQ(Buf, N.BootImage);
  EXPECT_EQ(L->LoadFile(L, Dp, FALSE, &Size, Buf.data()), EFI_UNSUPPORTED) << "only boot requests";
  // The size query, the load and the refused request all count.
  EXPECT_EQ(Hw().LoadFileCalls("pxe"), 3u);

  EFI_HANDLE V6 = Hw().Handle("down");
  // An IPv6 node has 60 bytes, so its subtype lies at size - 4 - 60 + 1.
  EXPECT_EQ(PathOf(V6)[PathOf(V6).size() - 4 - 60 + 1], MSG_IPv6_DP);
  auto *LD = Protocol<EFI_LOAD_FILE_PROTOCOL>(V6, gEfiLoadFileProtocolGuid);
  Size = 0;
  // The configured status already answers the size query, before any buffer is offered.
  EXPECT_EQ(LD->LoadFile(LD, Dp, TRUE, &Size, nullptr), EFI_TIMEOUT);
}

TEST_F(DeviceIoTest, FirmwareVolumesReadSectionsFilesAndListFiles) {
  const EFI_GUID App = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
  const EFI_GUID Drv = {0x44444444, 0x5555, 0x6666, {1, 2, 3, 4, 5, 6, 7, 8}};
  emu::FirmwareVolumeDesc F;
  F.Id = "fv1";
  F.MemoryMapped = true;
  F.Base = 0xFF000000;
  F.Size = 0x10000;
  std::vector<uint8_t> Pe = emu::BuildPeImage(0x8664, 10, 1000);
  // A file is a GUID, a file type and its sections. The first section, 0x15, is the user interface
  // name "A" in UTF-16 with its terminator; the second, 0x10, is the PE32 image.
  F.Files.push_back({App, 0x09, {{0x15, {'A', 0, 0, 0}}, {0x10, Pe}}});
  // This file has no PE32 section, which is what the EFI_NOT_FOUND for Drv below relies on.
  F.Files.push_back({Drv, 0x07, {{0x19, {9, 9, 9}}}});
  emu::FirmwareVolumeDesc Own;
  Own.Id = "drivers";
  Own.DriverVolume = true;
  // The same GUID as in fv1 but with a one-byte PE32 section, so the size read at the end tells
  // which volume answered.
  Own.Files.push_back({Drv, 0x07, {{0x10, {7}}}});
  Hw().AddFirmwareVolume(F);
  Hw().AddFirmwareVolume(Own);
  Hw().Install();

  EFI_HANDLE H = Hw().Handle("fv1");
  std::vector<uint8_t> Path = PathOf(H);
  // A memory-mapped node has 24 bytes: a header of 4, a memory type of 4, and start and end
  // address of 8 each. The end node adds 4.
  ASSERT_EQ(Path.size(), 24u + 4);
  EXPECT_EQ(Path[0], HARDWARE_DEVICE_PATH);
  EXPECT_EQ(Path[1], HW_MEMMAP_DP);
  auto *Fv = Protocol<EFI_FIRMWARE_VOLUME2_PROTOCOL>(H, gEfiFirmwareVolume2ProtocolGuid);
  ASSERT_NE(Fv, nullptr);
  VOID *Buf = nullptr;
  UINTN Size = 0;
  // Starts as 1 so that the 0 checked below has to be written by ReadSection.
  UINT32 Auth = 1;
  ASSERT_EQ(Fv->ReadSection(Fv, &App, EFI_SECTION_PE32, 0, &Buf, &Size, &Auth), EFI_SUCCESS);
  EXPECT_EQ(std::vector<uint8_t>(static_cast<uint8_t *>(Buf), static_cast<uint8_t *>(Buf) + Size), Pe);
  EXPECT_EQ(Auth, 0u);
  gBS->FreePool(Buf);
  // A null buffer pointer asks the protocol to allocate. Left as it was, the freed pointer would
  // be taken for a buffer of the caller.
  Buf = nullptr;
  EXPECT_EQ(Fv->ReadSection(Fv, &App, EFI_SECTION_PE32, 1, &Buf, &Size, &Auth), EFI_NOT_FOUND) << "one instance only";
  EXPECT_EQ(Fv->ReadSection(Fv, &Drv, EFI_SECTION_PE32, 0, &Buf, &Size, &Auth), EFI_NOT_FOUND);

  EFI_FV_FILETYPE Type = 0;
  EFI_FV_FILE_ATTRIBUTES Attr = 0;
  ASSERT_EQ(Fv->ReadFile(Fv, &App, &Buf, &Size, &Type, &Attr, &Auth), EFI_SUCCESS);
  const uint8_t *B = static_cast<uint8_t *>(Buf);
  EXPECT_EQ(Type, 0x09);
  // ReadFile returns all sections joined, each with a four-byte header: 4 + 4 for the name and 4 +
  // 1000 for the image make 1012 bytes. The image section starts at 8, a multiple of four, so
  // there is no padding.
  ASSERT_EQ(Size, 8u + 4 + Pe.size());
  // A section's size is a 24-bit little-endian number that includes its header.
  EXPECT_EQ(B[0] | (B[1] << 8) | (B[2] << 16), 8) << "UI section: header + data";
  EXPECT_EQ(B[3], 0x15);
  EXPECT_EQ(B[8] | (B[9] << 8) | (B[10] << 16), int(Pe.size() + 4));
  EXPECT_EQ(B[11], 0x10);
  gBS->FreePool(Buf);
  uint8_t Small[4];
  VOID *SmallBuf = Small;
  Size = sizeof Small;
  // This is a warning, for which EFI_ERROR is false, so a caller has to compare the status itself
  // to notice that the file did not fit.
  EXPECT_EQ(Fv->ReadFile(Fv, &App, &SmallBuf, &Size, &Type, &Attr, &Auth), EFI_WARN_BUFFER_TOO_SMALL);

  // GetNextFile keeps its position in this key of KeySize bytes; all zeros means start at the
  // first file.
  std::vector<uint8_t> Key(Fv->KeySize, 0);
  std::vector<EFI_GUID> Seen;
  while (true) {
    // The type goes in and out: 0 asks for any type and the call replaces it with the type found.
    // Declared outside the loop, it would narrow the next search to that type.
    EFI_FV_FILETYPE Want = 0;
    EFI_GUID Name;
    UINTN FileSize;
    if (Fv->GetNextFile(Fv, Key.data(), &Want, &Name, &Attr, &FileSize) != EFI_SUCCESS) break;
    Seen.push_back(Name);
  }
  ASSERT_EQ(Seen.size(), 2u);
  EXPECT_EQ(Seen[1], Drv);
  // Without clearing the key the search would go on behind the last file. From the start, the type
  // filter skips App and the first hit is Drv.
  std::fill(Key.begin(), Key.end(), 0);
  EFI_FV_FILETYPE OnlyDrivers = 0x07;
  EFI_GUID Name;
  UINTN FileSize;
  ASSERT_EQ(Fv->GetNextFile(Fv, Key.data(), &OnlyDrivers, &Name, &Attr, &FileSize), EFI_SUCCESS);
  EXPECT_EQ(Name, Drv);

  // The volume the driver images come from serves its described files.
  auto *Own2 = Protocol<EFI_FIRMWARE_VOLUME2_PROTOCOL>(M.FirmwareVolumeHandle(), gEfiFirmwareVolume2ProtocolGuid);
  ASSERT_NE(Own2, nullptr);
  Buf = nullptr;
  ASSERT_EQ(Own2->ReadSection(Own2, &Drv, EFI_SECTION_PE32, 0, &Buf, &Size, &Auth), EFI_SUCCESS);
  EXPECT_EQ(Size, 1u);
  gBS->FreePool(Buf);
}

TEST(PeImage, HeadersSayWhatWasAskedFor) {
  struct Case {
    // Magic is the optional header's format: 0x20B for the 64-bit machine 0x8664 and 0x10B for the
    // 32-bit 0x014C.
    uint16_t Machine, Subsystem, Magic;
  } Cases[] = {{0x8664, 10, 0x20B}, {0x014C, 10, 0x10B}, {0x8664, 11, 0x20B}};
  for (const Case &C : Cases) {
    std::vector<uint8_t> B = emu::BuildPeImage(C.Machine, C.Subsystem, 600);
    ASSERT_EQ(B.size(), 600u);
    EXPECT_EQ(B[0], 'M');
    EXPECT_EQ(B[1], 'Z');
    uint32_t Pe;
    std::memcpy(&Pe, &B[0x3C], 4);
    // Signature and file header take 24 bytes and a 64-bit optional header 240, together 264, so
    // the indexes below stay inside the image.
    ASSERT_LE(Pe + 264u, B.size());
    EXPECT_EQ(std::memcmp(&B[Pe], "PE\0\0", 4), 0);
    EXPECT_EQ(B[Pe + 4] | (B[Pe + 5] << 8), C.Machine);
    EXPECT_EQ(B[Pe + 24] | (B[Pe + 25] << 8), C.Magic);
    // The subsystem is at offset 68 of the optional header in both formats, so one index serves
    // all cases.
    EXPECT_EQ(B[Pe + 24 + 68] | (B[Pe + 24 + 69] << 8), C.Subsystem);
  }
}

}  // namespace
