// Devices that appear only when their controller is connected (with RemainingDevicePath honoured
// for USB), and the DXE dispatcher that installs deferred devices.
#include "tests/emulator/devices_support.h"

namespace {

class ConnectTest : public DevicesTest {
 protected:
  // All sticks share product 0x0042, so only port, vendor and serial tell them apart.
  // ConnectToAppear keeps a stick without a handle until its controller is connected.
  emu::DiskDesc Stick(const std::string &Id, uint8_t Port, uint16_t Vendor, const std::u16string &Serial) {
    emu::DiskDesc D;
    D.Id = Id;
    D.Bus = emu::DiskBus::Usb;
    D.Usb.Port = Port;
    D.Usb.VendorId = Vendor;
    D.Usb.ProductId = 0x0042;
    D.Usb.Serial = Serial;
    D.Removable = true;
    D.Blocks = 8192;
    D.FileSystem.emplace().AddFile("\\EFI\\BOOT\\BOOTX64.EFI", {1, 2, 3});
    D.ConnectToAppear = true;
    return D;
  }
  // A null Remaining asks for every child, while a path holding only an end node asks for none, so
  // the two must stay distinct. The device named by Id must already have a handle. The const_cast
  // is there because the boot service takes a non-const path.
  EFI_STATUS Connect(const std::string &Id, const std::vector<uint8_t> *Remaining, bool Recursive) {
    auto *R = Remaining ? reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(const_cast<uint8_t *>(Remaining->data())) : nullptr;
    return gBS->ConnectController(Hw().Handle(Id), nullptr, R, Recursive);
  }
  // Appends the end-of-path node: type 0x7F, subtype 0xFF, length 4 in little-endian order.
  static std::vector<uint8_t> WithEnd(std::vector<uint8_t> Node) {
    Node.insert(Node.end(), {0x7F, 0xFF, 4, 0});
    return Node;
  }
  // In a USB class node 0xFFFF for vendor or product and 0xFF for class match anything. Subclass
  // and protocol are left as wildcards here, so callers select by the three arguments alone.
  static std::vector<uint8_t> ClassNode(uint16_t Vendor, uint16_t Product, uint8_t Class) {
    USB_CLASS_DEVICE_PATH N = {};
    N.Header.Type = MESSAGING_DEVICE_PATH;
    N.Header.SubType = MSG_USB_CLASS_DP;
    SetNodeLength(&N.Header, sizeof N);
    N.VendorId = Vendor;
    N.ProductId = Product;
    N.DeviceClass = Class;
    N.DeviceSubClass = 0xFF;
    N.DeviceProtocol = 0xFF;
    const uint8_t *P = reinterpret_cast<const uint8_t *>(&N);
    return WithEnd(std::vector<uint8_t>(P, P + sizeof N));
  }
  // Builds the node by hand because the serial number follows the fixed part as UTF-16 without a
  // terminator. The interface number at offset 4 stays 0.
  static std::vector<uint8_t> WwidNode(uint16_t Vendor, uint16_t Product, const std::u16string &SerialTail) {
    std::vector<uint8_t> N(sizeof(USB_WWID_DEVICE_PATH), 0);
    N[0] = MESSAGING_DEVICE_PATH;
    N[1] = MSG_USB_WWID_DP;
    std::memcpy(&N[6], &Vendor, 2);
    std::memcpy(&N[8], &Product, 2);
    for (char16_t C : SerialTail) {
      N.push_back(static_cast<uint8_t>(C));
      N.push_back(static_cast<uint8_t>(C >> 8));
    }
    // The length must be set after the serial is added and before the end node, which it does not
    // count. Serial "0003" gives 10 + 4 * 2 = 18. Only the low length byte is written, so a node
    // must stay below 256 bytes, which allows 122 characters.
    N[2] = static_cast<uint8_t>(N.size());
    return WithEnd(N);
  }
};

TEST_F(ConnectTest, ADiskAppearsWithTheControllerConnectAndItsPartitionsWithItsOwn) {
  emu::DiskDesc D = GptDisk("late", 1);
  D.ConnectToAppear = true;
  Hw().AddDisk(GptDisk("ssd0", 0));
  Hw().AddDisk(D);
  Hw().Install();
  EXPECT_NE(Hw().Handle("ssd0.1"), nullptr) << "an ordinary disk is there from the start";
  EXPECT_EQ(Hw().Handle("late"), nullptr);
  EXPECT_FALSE(Hw().DevicePath("late.1").empty()) << "the path of an absent device is known";

  ASSERT_EQ(Connect("ahci0", nullptr, false), EFI_SUCCESS);
  EXPECT_NE(Hw().Handle("late"), nullptr);
  EXPECT_EQ(Hw().Handle("late.1"), nullptr) << "a non-recursive connect stops at the disk";
  // This connect is possible only now, because "late" had no handle until its controller was
  // connected.
  ASSERT_EQ(Connect("late", nullptr, false), EFI_SUCCESS);
  EXPECT_NE(Hw().Handle("late.1"), nullptr);
  EXPECT_NE(Protocol<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL>(Hw().Handle("late.1"), gEfiSimpleFileSystemProtocolGuid), nullptr);
}

TEST_F(ConnectTest, RecursiveConnectOfTheRootReachesEveryLevel) {
  emu::DiskDesc D = GptDisk("late", 1);
  D.ConnectToAppear = true;
  Hw().AddDisk(D);
  // The initializers are positional, so a change in the field order of PciFunctionDesc would alter
  // this device.
  emu::PciFunctionDesc Nic = {"nicfn", 0, 0, 0x19, 0, 0x5A51, 0x0B01, 0x02, 0x00, 0x00, true};
  Hw().AddPci(Nic);
  Hw().Install();
  EXPECT_EQ(Hw().Handle("nicfn"), nullptr);
  // One recursive call has to go down several levels: the PCI functions under the root, the disk
  // under its controller, then the partitions under the disk.
  ASSERT_EQ(Connect("root0", nullptr, true), EFI_SUCCESS);
  for (const char *Id : {"nicfn", "late", "late.1", "late.2"}) EXPECT_NE(Hw().Handle(Id), nullptr) << Id;
}

// Handles stay once installed, so the order of the steps matters: "a" appears first, then "c", and
// "b" must stay absent until the last connect.
TEST_F(ConnectTest, UsbRemainingPathsInstallOnlyTheDevicesTheyName) {
  Hw().AddDisk(Stick("a", 1, 0x1111, u"AAAA0001"));
  Hw().AddDisk(Stick("b", 2, 0x2222, u"BBBB0002"));
  Hw().AddDisk(Stick("c", 3, 0x2222, u"CCCC0003"));
  Hw().Install();
  ASSERT_EQ(Hw().Handle("a"), nullptr);

  std::vector<uint8_t> End = {0x7F, 0xFF, 4, 0};
  ASSERT_EQ(Connect("xhci0", &End, false), EFI_SUCCESS);
  EXPECT_EQ(Hw().Handle("a"), nullptr) << "an end node names no child";

  // Only the vendor is fixed here, and 0x1111 belongs to "a" alone.
  std::vector<uint8_t> ByVendor = ClassNode(0x1111, 0xFFFF, 0xFF);
  ASSERT_EQ(Connect("xhci0", &ByVendor, false), EFI_SUCCESS);
  EXPECT_NE(Hw().Handle("a"), nullptr);
  EXPECT_EQ(Hw().Handle("b"), nullptr);
  EXPECT_EQ(Hw().Handle("c"), nullptr);

  // Everything but the class is a wildcard, so the class alone must keep the sticks out. A connect
  // that matches nothing still returns success.
  std::vector<uint8_t> WrongClass = ClassNode(0xFFFF, 0xFFFF, 0x03);
  ASSERT_EQ(Connect("xhci0", &WrongClass, false), EFI_SUCCESS);
  EXPECT_EQ(Hw().Handle("b"), nullptr) << "mass storage is not class 3";

  // "b" and "c" have the same vendor and product, so only the serial decides. "CCCC0003" ends in
  // "0003" and "BBBB0002" does not, which also shows that a tail of the serial is enough.
  std::vector<uint8_t> BySerial = WwidNode(0x2222, 0x0042, u"0003");
  ASSERT_EQ(Connect("xhci0", &BySerial, false), EFI_SUCCESS);
  EXPECT_NE(Hw().Handle("c"), nullptr);
  EXPECT_EQ(Hw().Handle("b"), nullptr);

  // Without a remaining path nothing is filtered, so the last stick appears too.
  ASSERT_EQ(Connect("xhci0", nullptr, false), EFI_SUCCESS);
  EXPECT_NE(Hw().Handle("b"), nullptr);
  // A USB mass-storage device carries USB I/O and block I/O on one handle.
  EXPECT_NE(Protocol<EFI_USB_IO_PROTOCOL>(Hw().Handle("b"), gEfiUsbIoProtocolGuid), nullptr);
  EXPECT_NE(Protocol<EFI_BLOCK_IO_PROTOCOL>(Hw().Handle("b"), gEfiBlockIoProtocolGuid), nullptr);
}

TEST_F(ConnectTest, DispatchInstallsDeferredDevicesOnceThenFindsNothing) {
  ASSERT_NE(gDS, nullptr) << "the DXE services table is a configuration table";
  auto *Dxe = static_cast<DXE_SERVICES *>(gDS);
  EXPECT_EQ(Dxe->Dispatch(), EFI_NOT_FOUND) << "nothing deferred";
  emu::NetworkDesc N;
  N.Id = "pxe";
  N.Deferred = true;
  N.BootImage = {1};
  Hw().AddNetwork(N);
  Hw().Install();
  EXPECT_EQ(Hw().Handle("pxe"), nullptr);
  // One dispatch brings up the network device together with its "pxe.mac" child, which has a
  // handle of its own.
  EXPECT_EQ(Dxe->Dispatch(), EFI_SUCCESS);
  EXPECT_NE(Hw().Handle("pxe"), nullptr);
  EXPECT_NE(Hw().Handle("pxe.mac"), nullptr);
  EXPECT_EQ(Dxe->Dispatch(), EFI_NOT_FOUND);
  // Calls that found nothing count as well: one before the device was added, one that installed it
  // and one after.
  EXPECT_EQ(Hw().DispatchCalls(), 3u);
  // The description outlives the reboot but the dispatch does not, so the device has to wait for a
  // new Dispatch().
  Reboot();
  EXPECT_EQ(Hw().Handle("pxe"), nullptr) << "deferred again in the next boot";
}

}  // namespace
