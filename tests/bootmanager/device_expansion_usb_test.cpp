// USB class and WWID matching, connecting USB host controllers, and short-form USB options.
#include <gtest/gtest.h>

#include "bootmanager/device_expansion.h"
#include "platform/memory.h"
#include "tests/bootmanager/device_expansion_fakes.h"
#include "tests/support/pe_images.h"

namespace {

using dpb::Bytes;

// The cases here hand a FakeUsbIo straight to the match functions, so no handle or device path is
// involved.
class UsbMatchTest : public DeviceExpansionTest {};

// One node tried against a fresh fake device. The row with exact ids fits only because FakeUsbIo
// reports vendor 0x5A51 and product 0x0001 by default.
struct ClassCase {
  const char *Name;
  uint8_t DeviceClass;  // 0: the class comes from the interface (8/6/0x50)
  Bytes Node;
  bool Match;
};

// 0xFFFF is the wildcard for the two ids and 0xFF for the three class fields. The five "other ..."
// rows each go wrong in a single field while the rest fit or are wildcards, so a failing row names
// the comparison that broke.
TEST_F(UsbMatchTest, ClassNodeWithWildcards) {
  const ClassCase Cases[] = {
      {"exact ids and interface class", 0, dpb::UsbClass(0x5A51, 0x0001, 8, 6, 0x50), true},
      {"any vendor, product and class", 0, dpb::UsbClass(0xFFFF, 0xFFFF, 0xFF, 0xFF, 0xFF), true},
      {"any vendor, any device of the class", 0, dpb::UsbClass(0xFFFF, 0xFFFF, 8, 0xFF, 0xFF), true},
      {"other vendor", 0, dpb::UsbClass(0x1234, 0xFFFF, 0xFF, 0xFF, 0xFF), false},
      {"other product", 0, dpb::UsbClass(0xFFFF, 0x0002, 0xFF, 0xFF, 0xFF), false},
      {"other class", 0, dpb::UsbClass(0xFFFF, 0xFFFF, 3, 0xFF, 0xFF), false},
      {"other sub-class", 0, dpb::UsbClass(0xFFFF, 0xFFFF, 8, 5, 0xFF), false},
      {"other protocol", 0, dpb::UsbClass(0xFFFF, 0xFFFF, 8, 6, 0x62), false},
      // A device with its own class (hub 9/0/1) is matched by it, not by its interface.
      {"device class used when not 0", 9, dpb::UsbClass(0xFFFF, 0xFFFF, 9, 0, 1), true},
      {"interface class ignored when the device has one", 9, dpb::UsbClass(0xFFFF, 0xFFFF, 8, 6, 0x50), false},
  };
  for (const ClassCase &C : Cases) {
    // A new fake for each row keeps a changed DeviceClass from leaking into the next one.
    FakeUsbIo Usb;
    Usb.Device.DeviceClass = C.DeviceClass;
    // Completes the hub triple 9/0/1. The sub-class is left at the fake's default, which has to be
    // 0 for the 9/0/1 row to match.
    if (C.DeviceClass == 9) Usb.Device.DeviceProtocol = 1;
    // The node is read in place from C.Node. Comparing with FALSE turns the BOOLEAN into a bool,
    // so any non-zero result counts as a match.
    EXPECT_EQ(UsbClassMatches(&Usb.Protocol, reinterpret_cast<const USB_CLASS_DEVICE_PATH *>(C.Node.data())) != FALSE,
              C.Match)
        << C.Name;
  }
}

struct WwidCase {
  const char *Name;
  Bytes Node;
  bool Match;
};

// The node's text has to be a suffix of the ten-character serial AB00123456: "123456" is compared
// from offset 4. A trailing NUL is dropped first, so seven stored units still count as six. An
// eleven-character text can't be a suffix, and its offset (10 - 11) would be negative.
TEST_F(UsbMatchTest, WwidNodeMatchesTheEndOfTheSerialNumber) {
  const WwidCase Cases[] = {
      {"whole serial", dpb::UsbWwid(0, 0x5A51, 0x0001, u"AB00123456"), true},
      {"last characters", dpb::UsbWwid(0, 0x5A51, 0x0001, u"123456"), true},
      {"trailing NUL does not count", dpb::UsbWwid(0, 0x5A51, 0x0001, std::u16string(u"123456") + u'\0'), true},
      {"not the end of the serial", dpb::UsbWwid(0, 0x5A51, 0x0001, u"AB0012"), false},
      {"longer than the serial", dpb::UsbWwid(0, 0x5A51, 0x0001, u"XAB00123456"), false},
      {"other vendor", dpb::UsbWwid(0, 0x5A52, 0x0001, u"123456"), false},
      {"other product", dpb::UsbWwid(0, 0x5A51, 0x0002, u"123456"), false},
      {"other interface", dpb::UsbWwid(1, 0x5A51, 0x0001, u"123456"), false},
  };
  for (const WwidCase &C : Cases) {
    FakeUsbIo Usb;
    // Serial strings are keyed by language id; 0x0409 is US English.
    Usb.S->Serials[0x0409] = u"AB00123456";
    EXPECT_EQ(UsbWwidMatches(&Usb.Protocol, reinterpret_cast<const USB_WWID_DEVICE_PATH *>(C.Node.data())) != FALSE,
              C.Match)
        << C.Name;
  }
}

TEST_F(UsbMatchTest, WwidNeedsASerialStringInSomeLanguage) {
  Bytes Node = dpb::UsbWwid(0, 0x5A51, 0x0001, u"123456");
  // Wwid points into Node's buffer, so Node must stay alive and unchanged for all three checks.
  const auto *Wwid = reinterpret_cast<const USB_WWID_DEVICE_PATH *>(Node.data());
  FakeUsbIo NoIndex;
  // In a USB device descriptor, string index 0 means that there is no such string. A matching
  // serial is stored all the same, so only the index test can make this fail.
  NoIndex.Device.StrSerialNumber = 0;
  NoIndex.S->Serials[0x0409] = u"123456";
  EXPECT_FALSE(UsbWwidMatches(&NoIndex.Protocol, Wwid));

  FakeUsbIo SecondLanguage;
  // The first language gives a readable serial that doesn't match and the second one ends in
  // 123456. A search that stopped at the first readable string would return FALSE here.
  SecondLanguage.S->Languages = {0x0407, 0x0409};
  SecondLanguage.S->Serials[0x0407] = u"ZZZZZZ";
  SecondLanguage.S->Serials[0x0409] = u"99123456";
  EXPECT_TRUE(UsbWwidMatches(&SecondLanguage.Protocol, Wwid));

  // The descriptor keeps its default serial index but no language has a string for it, so a failed
  // lookup must count as no match.
  FakeUsbIo NoString;
  EXPECT_FALSE(UsbWwidMatches(&NoString.Protocol, Wwid));
}

class ConnectUsbTest : public DeviceExpansionTest {};

// Controllers are picked by PCI class 0x0C with sub-class 0x03. The serial bus function shares the
// base class, which catches a filter that looks at the base class alone.
TEST_F(ConnectUsbTest, ConnectsOnlyUsbHostControllersWithTheNodeAsRemainingPath) {
  FakePciIo &Xhci = Make<FakePciIo>(0x0C, 0x03, 0x30);
  FakePciIo &Sata = Make<FakePciIo>(0x01, 0x06, 0x01);
  FakePciIo &Serial = Make<FakePciIo>(0x0C, 0x07, 0x00);  // serial bus, but not USB
  std::vector<std::string> Connected;
  auto Add = [&](FakePciIo &Pci, uint8_t Dev, const char *Name) {
    EFI_HANDLE H = AddHandle(dpb::Path({dpb::PciRoot(0), dpb::Pci(Dev, 0)}));
    Attach(H, gEfiPciIoProtocolGuid, &Pci.Protocol);
    // The handler holds a reference to the local Connected vector, so it is good only while this
    // test body runs. Name is a pointer to a string literal and can be copied freely.
    M.SetConnectHandler(H, [&Connected, Name](EFI_HANDLE, std::vector<EFI_HANDLE> &) {
      Connected.push_back(Name);
      return EFI_SUCCESS;
    });
  };
  Add(Xhci, 0x14, "xhci");
  Add(Sata, 0x1F, "sata");
  Add(Serial, 0x15, "serial");
  Bytes Node = dpb::UsbClass(0xFFFF, 0xFFFF, 8, 6, 0x50);
  EXPECT_EQ(ConnectUsbForNode(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Node.data())), EFI_SUCCESS);
  // Comparing the whole list shows both that the other two controllers were left alone and that
  // the xHCI one was connected once.
  EXPECT_EQ(Connected, std::vector<std::string>{"xhci"});

  // A SATA node is not a USB short form, so it is refused as a bad parameter even though a USB
  // controller is present.
  Bytes Sata0 = dpb::Sata(0);
  EXPECT_EQ(ConnectUsbForNode(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Sata0.data())), EFI_INVALID_PARAMETER);
}

// The node is valid here and only the controller is lacking, which callers can tell from a wrong
// node by the status.
TEST_F(ConnectUsbTest, NoUsbHostControllerIsNotFound) {
  FakePciIo &Sata = Make<FakePciIo>(0x01, 0x06, 0x01);
  Attach(AddHandle(dpb::Path({dpb::PciRoot(0), dpb::Pci(0x1F, 2)})), gEfiPciIoProtocolGuid, &Sata.Protocol);
  Bytes Node = dpb::UsbWwid(0, 1, 2, u"S");
  EXPECT_EQ(ConnectUsbForNode(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Node.data())), EFI_NOT_FOUND);
}

// A USB stick that appears only when the USB host controller is connected for the option's node.
class UsbOptionTest : public DeviceExpansionTest {
 protected:
  // Each path extends the one before it: controller, then USB port 2, then MBR partition 1. A
  // volume is recognised as lying on the stick by that shared prefix.
  const Bytes XhciPath = dpb::Path({dpb::PciRoot(0), dpb::Pci(0x14, 0)});
  const Bytes StickPath = dpb::Path({dpb::PciRoot(0), dpb::Pci(0x14, 0), dpb::Usb(2, 0)});
  const Bytes VolumePath = dpb::Path({dpb::PciRoot(0), dpb::Pci(0x14, 0), dpb::Usb(2, 0), dpb::HdMbr(1, 0x1234)});

  // Sets up the controller and the stick's contents. The stick's handles are added either at once
  // or at the first connect of the controller; Stick and Fs must be set before that, because
  // Appear reads them through this.
  void Build(bool AppearsOnConnect, std::vector<uint8_t> DefaultFile) {
    FakePciIo &Xhci = Make<FakePciIo>(0x0C, 0x03, 0x30);
    EFI_HANDLE X = AddHandle(XhciPath);
    Attach(X, gEfiPciIoProtocolGuid, &Xhci.Protocol);
    Stick = &Make<FakeUsbIo>();
    Stick->S->Serials[0x0409] = u"ZQ0000000001";
    Fs = &Make<FakeFileSystem>();
    Fs->AddFile(u"\\EFI\\BOOT\\BOOTX64.EFI", std::move(DefaultFile));
    auto Appear = [this](std::vector<EFI_HANDLE> &Children) {
      EFI_HANDLE S = AddHandle(StickPath);
      Attach(S, gEfiUsbIoProtocolGuid, &Stick->Protocol);
      EFI_HANDLE V = AddHandle(VolumePath);
      Attach(V, gEfiSimpleFileSystemProtocolGuid, &Fs->Protocol);
      Children.push_back(S);
      Children.push_back(V);
    };
    if (AppearsOnConnect) {
      // Appear is captured by value because it is a local of Build, while the handler runs after
      // Build has returned.
      M.SetConnectHandler(X, [this, Appear](EFI_HANDLE, std::vector<EFI_HANDLE> &Children) {
        ++XhciConnects;
        // Further connects are counted but add nothing, otherwise the same stick and volume would
        // show up twice.
        if (!Appeared) Appear(Children);
        Appeared = true;
        return EFI_SUCCESS;
      });
    } else {
      std::vector<EFI_HANDLE> Ignored;
      Appear(Ignored);
    }
  }

  // P goes in as the option's path and comes back as the path really used, so it is the returned
  // pointer that is copied out and then freed. A non-null image belongs to the caller, who frees
  // it with FreePool.
  VOID *Resolve(const Bytes &Option, Bytes *UsedPath, UINTN *Size) {
    EFI_DEVICE_PATH_PROTOCOL *P = PoolPath(Option);
    VOID *Image = ResolveLoadOptionFile(&P, Size);
    *UsedPath = PathBytes(P);
    FreePool(P);
    return Image;
  }

  FakeUsbIo *Stick = nullptr;
  FakeFileSystem *Fs = nullptr;
  int XhciConnects = 0;
  bool Appeared = false;
};

TEST_F(UsbOptionTest, ClassShortFormFindsTheStickAfterConnectingTheHostController) {
  Build(true, peimg::Build({}));
  Bytes Used;
  UINTN Size = 0;
  VOID *Image = Resolve(dpb::Path({dpb::UsbClass(0xFFFF, 0xFFFF, 0xFF, 0xFF, 0xFF)}), &Used, &Size);
  ASSERT_NE(Image, nullptr);
  EXPECT_EQ(Size, 1024u);
  // The short form is replaced by the volume's full path plus the default file, closed by a single
  // end node.
  EXPECT_EQ(Used, dpb::Cat({dpb::Body(VolumePath), dpb::File(u"\\EFI\\BOOT\\BOOTX64.EFI"), dpb::End()}));
  // Only a lower bound, since connecting the controller more than once is harmless.
  EXPECT_GE(XhciConnects, 1);
  EXPECT_EQ(Fs->OpenFiles(), 0);
  FreePool(Image);
}

// The stick is present from the start and the option names its controller. The text is the last
// ten characters of the serial ZQ0000000001.
TEST_F(UsbOptionTest, WwidShortFormUnderItsControllerPrefix) {
  Build(false, peimg::Build({}));
  Bytes Used;
  UINTN Size = 0;
  VOID *Image = Resolve(dpb::Path({dpb::PciRoot(0), dpb::Pci(0x14, 0), dpb::UsbWwid(0, 0x5A51, 0x0001, u"0000000001")}),
                        &Used, &Size);
  ASSERT_NE(Image, nullptr);
  EXPECT_EQ(Used, dpb::Cat({dpb::Body(VolumePath), dpb::File(u"\\EFI\\BOOT\\BOOTX64.EFI"), dpb::End()}));
  FreePool(Image);
}

// The first option fails on the serial, where 999 is compared with 001. The second would match by
// class, but its prefix names device 0x1D while the stick is under 0x14.
TEST_F(UsbOptionTest, NoMatchingDeviceOrPrefixGivesNone) {
  Build(false, peimg::Build({}));
  const Bytes Options[] = {
      dpb::Path({dpb::UsbWwid(0, 0x5A51, 0x0001, u"999")}),                          // other serial
      dpb::Path({dpb::PciRoot(0), dpb::Pci(0x1D, 0), dpb::UsbClass(0xFFFF, 0xFFFF, 8, 0xFF, 0xFF)}),  // other prefix
  };
  for (const Bytes &O : Options) {
    // Non-empty start values show that a failed lookup really clears the path and the size.
    Bytes Used = {1};
    UINTN Size = 5;
    EXPECT_EQ(Resolve(O, &Used, &Size), nullptr);
    EXPECT_TRUE(Used.empty());
    EXPECT_EQ(Size, 0u);
  }
}

// 0x014C is the 32-bit x86 machine type and 0x10B the PE32 magic. The device and file are found,
// yet the result must look the same as when nothing matched.
TEST_F(UsbOptionTest, StickWhoseDefaultFileIsNotAnX64ApplicationGivesNone) {
  Build(false, peimg::Build({.Machine = 0x014C, .Magic = 0x10B}));
  Bytes Used;
  UINTN Size = 0;
  EXPECT_EQ(Resolve(dpb::Path({dpb::UsbClass(0xFFFF, 0xFFFF, 0xFF, 0xFF, 0xFF)}), &Used, &Size), nullptr);
  EXPECT_TRUE(Used.empty());
}

}  // namespace
