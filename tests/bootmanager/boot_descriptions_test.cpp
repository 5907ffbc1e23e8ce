// Boot-option descriptions: each builder on emulated devices (USB strings, ATA IDENTIFY, SCSI
// INQUIRY, the NVMe driver's controller name, the description protocol, path kinds), the order of
// the chain, and hostile device data.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bootmanager/boot_descriptions.h"
#include "bootmanager/unfinished_pass.h"
#include "emulator/devices.h"
#include "emulator/pi_platform.h"
#include "interfaces/device_description.h"
#include "platform/device_path.h"
#include "platform/memory.h"
#include "platform/uefi_device_protocols.h"
#include "tests/support/emulator_fixture.h"

namespace {

// Takes ownership of a builder's result.
std::u16string Take(CHAR16 *Text) {
  // A builder that declines returns null, while one that finds only blanks may return an empty
  // string. The marker keeps the two apart, which the blank-disk test relies on.
  if (Text == nullptr) return u"<none>";
  std::u16string S(Text);
  // The text is copied into S first, because the pool buffer belongs to the caller and is gone
  // after this call.
  FreePool(Text);
  return S;
}

// Tests describe disks with AddDisk, call Reboot so the emulator builds them, and only then look
// up handles with Disk. The order matters: edits to a description are made before the reboot that
// acts on them.
class BootDescriptionsTest : public EmulatorTest {
 protected:
  // Returns a reference to the emulator's own entry, not to the local D, so a test can go on
  // filling in fields. Each test finishes with one entry before it adds the next, so no reference
  // has to survive a later AddDisk.
  emu::DiskDesc &AddDisk(const std::string &Id, emu::DiskBus Bus) {
    emu::DiskDesc D;
    D.Id = Id;
    D.Bus = Bus;
    D.Blocks = 2048;
    return M.Devices().AddDisk(D);
  }
  EFI_HANDLE Disk(const std::string &Id) {
    // A wrong Id is recorded as a failure, but the null handle is still returned and the test goes
    // on, since ASSERT macros cannot be used in a function that returns a value.
    EFI_HANDLE H = M.Devices().Handle(Id);
    EXPECT_NE(H, nullptr) << Id;
    return H;
  }
};

// ---- CompactSpaces -----------------------------------------------------------------------

TEST(CompactSpaces, DropsLeadingAndFoldsRuns) {
  // Only leading spaces vanish completely. A run at the end folds to one space and stays, as "Blue
  // " becomes "Blue " here. That is why many expected descriptions further down end in a space.
  const std::pair<std::u16string, std::u16string> Cases[] = {
      {u"  WDC  WD10   Blue  ", u"WDC WD10 Blue "},
      {u"Plain", u"Plain"},
      {u"    ", u""},
      {u"", u""},
      {u"a b", u"a b"},
  };
  for (const auto &[In, Out] : Cases) {
    std::u16string S = In;
    // The text is compacted in place and can only get shorter. S keeps its old size, so the next
    // line reads through c_str() up to the new terminator instead of comparing S itself.
    CompactSpaces(S.data());
    EXPECT_EQ(std::u16string(S.c_str()), Out) << emu::Narrow(In);
  }
  // Null is a legal argument. There is no result to compare, so the check is that the call
  // returns.
  CompactSpaces(nullptr);
}

// ---- USB ----------------------------------------------------------------------------------

TEST_F(BootDescriptionsTest, UsbStringsAreJoinedAndCompacted) {
  struct Case {
    std::u16string Manufacturer, Product, Serial, Expected;
  };
  // The expected texts fit a join with a space after each of the first two strings, compacted
  // afterwards. "ZQ", "" and "77" give "ZQ  77", which folds to "ZQ 77". An empty manufacturer
  // leaves a leading space that is dropped, and an empty serial leaves the trailing space of
  // "Stick ".
  const Case Cases[] = {
      {u"", u"Stick", u"", u"Stick "},  // only a product string
      {u"  ZQ   Corp ", u"Flash  Drive", u"0123", u"ZQ Corp Flash Drive 0123"},
      {u"ZQ", u"", u"77", u"ZQ 77"},
  };
  for (size_t i = 0; i < std::size(Cases); ++i) {
    emu::DiskDesc &D = AddDisk("usb" + std::to_string(i), emu::DiskBus::Usb);
    // Ports 1 to 3 keep the three sticks apart on the bus.
    D.Usb.Port = static_cast<uint8_t>(i + 1);
    D.Usb.Manufacturer = Cases[i].Manufacturer;
    D.Usb.Product = Cases[i].Product;
    D.Usb.Serial = Cases[i].Serial;
  }
  Reboot();
  for (size_t i = 0; i < std::size(Cases); ++i) {
    EFI_HANDLE H = Disk("usb" + std::to_string(i));
    EXPECT_EQ(Take(DescribeUsbDevice(H)), Cases[i].Expected);
    // The USB builder comes first in the chain, so the full chain must give the same text as the
    // direct call.
    EXPECT_EQ(Take(GetBootDescription(H)), Cases[i].Expected);
  }
}

// A string descriptor the USB service has no pool for gives a shorter description; in a tracked
// pass that counts as work lost, so the pass reports it and the next boot redoes it.
TEST_F(BootDescriptionsTest, AUsbStringLostToAFailedAllocationCountsAsLostWork) {
  emu::DiskDesc &D = AddDisk("usb0", emu::DiskBus::Usb);
  D.Usb.Manufacturer = u"ZQ";
  D.Usb.Product = u"Stick";
  D.Usb.Serial = u"42";
  Reboot();
  // One clean run measures how many allocations a description takes. That number bounds the loop
  // below, so each of them is made to fail once.
  const uint64_t Start = M.BootCounters().Allocations;
  EXPECT_EQ(Take(DescribeUsbDevice(Disk("usb0"))), u"ZQ Stick 42");
  const uint64_t Allocations = M.BootCounters().Allocations - Start;
  int Shorter = 0;
  for (uint64_t K = 1; K <= Allocations; ++K) {
    SCOPED_TRACE(K);
    // The tracked pass must be open before the failure happens, and TrackedPassLostWork is asked
    // before EndTrackedPass closes it.
    BeginTrackedPass();
    // The failing allocation is given as an absolute count, so the current counter is added again
    // in each round. With a count of 200 and K of 3, allocation 203 fails and later ones succeed.
    M.InjectAllocationFailure(M.BootCounters().Allocations + K, /*FromThereOn=*/false);
    const std::u16string Text = Take(DescribeUsbDevice(Disk("usb0")));
    if (Text != u"ZQ Stick 42") {
      ++Shorter;
      EXPECT_TRUE(TrackedPassLostWork()) << "\"" << emu::Narrow(Text) << "\" stored as if whole";
    }
    EndTrackedPass();
  }
  // Without this check the test would pass even if no injected failure ever reached the text.
  EXPECT_GT(Shorter, 0);
  M.ClearStatusCodes();
}

TEST_F(BootDescriptionsTest, UsbWithoutStringsFallsToThePathKind) {
  AddDisk("usb0", emu::DiskBus::Usb);
  AddDisk("ssd0", emu::DiskBus::Sata);
  Reboot();
  // The builder must give null when there are no strings. Joined empty strings would otherwise be
  // only separators, and the chain needs to move on to the path kind.
  EXPECT_EQ(Take(DescribeUsbDevice(Disk("usb0"))), u"<none>");
  EXPECT_EQ(Take(GetBootDescription(Disk("usb0"))), u"USB Device");
  EXPECT_EQ(Take(DescribeUsbDevice(Disk("ssd0"))), u"<none>");  // no USB I/O on its path
}

// ---- Disk info: ATA and SCSI --------------------------------------------------------------

TEST_F(BootDescriptionsTest, DiskInfoModelsAndInquiry) {
  // The runs inside the model and the padding after it each fold to one space, giving "ZQ SSD 512
  // " with its trailing space.
  AddDisk("ahci", emu::DiskBus::Sata).Model = "ZQ  SSD   512";  // padded to 40 by the device
  emu::DiskDesc &Ide = AddDisk("ide", emu::DiskBus::Sata);
  Ide.Port = 1;
  // With no padding to strip, all 40 characters must survive and the terminator needs room of its
  // own after them.
  Ide.Model = "0123456789012345678901234567890123456789";  // all 40 characters, no padding
  emu::DiskDesc &Scsi = AddDisk("scsi", emu::DiskBus::Sata);
  Scsi.Port = 2;
  emu::DiskDesc &Blank = AddDisk("blank", emu::DiskBus::Sata);
  Blank.Port = 3;
  Blank.Model = "";
  // The disk stays on the emulated SATA bus; only the kind its disk-info interface reports
  // changes. This reaches the IDE and SCSI branches without other hardware.
  M.Pi().Description().Disks["ide"].Kind = "ide";
  M.Pi().Description().Disks["scsi"] = {"scsi", "ZQ", "Array  Disk", u""};
  Reboot();
  EXPECT_EQ(Take(DescribeDiskInfoDevice(Disk("ahci"))), u"ZQ SSD 512 ");
  EXPECT_EQ(Take(DescribeDiskInfoDevice(Disk("ide"))), u"0123456789012345678901234567890123456789");
  // INQUIRY data holds a vendor field of 8 characters and a product field of 16. The padding after
  // "ZQ" folds into the single space before "Array", and the padding after "Disk" into the one at
  // the end.
  EXPECT_EQ(Take(DescribeDiskInfoDevice(Disk("scsi"))), u"ZQ Array Disk ");
  // An all-space model compacts to nothing: the chain goes on to the path kind.
  EXPECT_EQ(Take(DescribeDiskInfoDevice(Disk("blank"))), u"");
  // The builder returned an allocated empty string, not null, so the chain has to look at the text
  // as well as the pointer before it accepts a result.
  EXPECT_EQ(Take(GetBootDescription(Disk("blank"))), u"Hard Drive");
}

TEST_F(BootDescriptionsTest, DiskInfoOfOtherKindsGivesNothing) {
  AddDisk("usb0", emu::DiskBus::Usb);
  AddDisk("ns1", emu::DiskBus::Nvme);
  Reboot();
  EXPECT_EQ(Take(DescribeDiskInfoDevice(Disk("usb0"))), u"<none>");
  EXPECT_EQ(Take(DescribeDiskInfoDevice(Disk("ns1"))), u"<none>");
}

// A disk-info stand-in whose answers a test chooses.
struct FakeDiskInfo {
  // Must stay the first member: Answer gets a pointer to Proto and casts it back to the whole
  // object.
  EFI_DISK_INFO_PROTOCOL Proto;
  EFI_STATUS Status = EFI_SUCCESS;
  // Independent of how many bytes are really copied, so a case can claim a shorter or longer
  // answer than it delivers.
  UINT32 Size = 0;  // reported size
  uint8_t Data[512] = {};

  // The same Answer serves as both Inquiry and Identify, and the remaining two functions are null
  // because no description should need them. Filling the data with one letter makes the expected
  // ATA model the same whether or not its byte pairs are swapped.
  explicit FakeDiskInfo(const EFI_GUID &Kind) : Proto{Kind, Answer, Answer, nullptr, nullptr} {
    std::memset(Data, 'A', sizeof Data);
  }
  static EFI_STATUS EFIAPI Answer(EFI_DISK_INFO_PROTOCOL *This, VOID *Out, UINT32 *OutSize) {
    auto *F = reinterpret_cast<FakeDiskInfo *>(This);
    // On failure neither the buffer nor the size is touched, so a caller that ignored the status
    // would see its own old contents.
    if (EFI_ERROR(F->Status)) return F->Status;
    // The copy is bounded by the caller's size on entry and by Data. Even the case that reports
    // 4096 bytes therefore never writes past the caller's buffer; only the reported size is false.
    std::memcpy(Out, F->Data, std::min<UINT32>(*OutSize, sizeof F->Data));
    *OutSize = F->Size;
    return EFI_SUCCESS;
  }
};
// The cast in Answer is valid only if the object and its first member share an address, which
// standard layout guarantees. Adding a virtual function, for example, would stop the build here.
static_assert(std::is_standard_layout_v<FakeDiskInfo>);

TEST_F(BootDescriptionsTest, DiskInfoAnswersAreChecked) {
  struct Case {
    const char *Name;
    EFI_GUID Kind;
    EFI_STATUS Status;
    UINT32 Size;
    bool Described;
  };
  // The sizes sit on the edges of the fields. The ATA model fills bytes 54 to 93 of the IDENTIFY
  // data, so 94 bytes are enough and 93 are not. The SCSI product ends at byte 31, so an INQUIRY
  // answer of 31 bytes misses its last character, while 36 covers it. A claim above the buffer
  // size is refused outright, not clipped.
  const Case Cases[] = {
      {"identify fails", gEfiDiskInfoAhciInterfaceGuid, EFI_DEVICE_ERROR, 512, false},
      {"identify too short for the model", gEfiDiskInfoIdeInterfaceGuid, EFI_SUCCESS, 93, false},
      {"identify claims more than the buffer", gEfiDiskInfoAhciInterfaceGuid, EFI_SUCCESS, 4096, false},
      {"identify just long enough", gEfiDiskInfoAhciInterfaceGuid, EFI_SUCCESS, 94, true},
      {"inquiry too short for the product", gEfiDiskInfoScsiInterfaceGuid, EFI_SUCCESS, 31, false},
      {"inquiry fails", gEfiDiskInfoScsiInterfaceGuid, EFI_NOT_FOUND, 96, false},
      {"inquiry of 36 bytes", gEfiDiskInfoScsiInterfaceGuid, EFI_SUCCESS, 36, true},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    auto F = std::make_unique<FakeDiskInfo>(C.Kind);
    F->Status = C.Status;
    F->Size = C.Size;
    EFI_HANDLE H = M.InstallProtocol(gEfiDiskInfoProtocolGuid, &F->Proto);
    ASSERT_NE(H, nullptr);
    std::u16string Text = Take(DescribeDiskInfoDevice(H));
    if (C.Described) {
      // SCSI gives 8 vendor letters, a space and 16 product letters; ATA gives the 40 letters of
      // the model.
      EXPECT_EQ(Text, C.Kind == gEfiDiskInfoScsiInterfaceGuid ? u"AAAAAAAA AAAAAAAAAAAAAAAA"
                                                              : u"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
    } else {
      EXPECT_EQ(Text, u"<none>");
    }
    // The handle database holds a pointer into F, so the protocol must be removed before F is
    // destroyed at the end of the round.
    ASSERT_EQ(M.UninstallProtocol(H, gEfiDiskInfoProtocolGuid, &F->Proto), EFI_SUCCESS);
  }
}

// ---- NVMe -----------------------------------------------------------------------------------

TEST_F(BootDescriptionsTest, NvmeNameFromTheManagingDriver) {
  struct Case {
    std::u16string ControllerName, Expected;
  };
  // H is taken from the start of the name and is not stopped by the dash. In the usual layout the
  // dash is character 21, beyond the limit of 19, so H holds only serial characters. In a shorter
  // name it runs on through the dash, as the last case shows.
  const Case Cases[] = {
      // 20-character serial, "-", model: T is the model, H the serial without its padding.
      {u"S4EWNX0R123456      -ZQ NVMe 512GB   ", u"ZQ NVMe 512GB-S4EWNX0R123456"},
      // T stops after 39 characters, H after 19.
      {u"ABCDEFGHIJKLMNOPQRSTUVWXYZ-0123456789012345678901234567890123456789",
       u"012345678901234567890123456789012345678-ABCDEFGHIJKLMNOPQRS"},
      {u"-", u"--"},  // empty T, H is the dash itself
  };
  for (size_t i = 0; i < std::size(Cases); ++i) {
    std::string Id = "ns" + std::to_string(i);
    emu::DiskDesc &D = AddDisk(Id, emu::DiskBus::Nvme);
    D.NamespaceId = static_cast<uint32_t>(i + 1);
    M.Pi().Description().Disks[Id].ControllerName = Cases[i].ControllerName;
  }
  Reboot();
  for (size_t i = 0; i < std::size(Cases); ++i) {
    EFI_HANDLE H = Disk("ns" + std::to_string(i));
    EXPECT_EQ(Take(DescribeNvmeDevice(H)), Cases[i].Expected);
    EXPECT_EQ(Take(GetBootDescription(H)), Cases[i].Expected);
  }
  // Three disks are each described twice, directly and through the chain, and each description may
  // ask the driver once: 6 calls. A builder that asked again, or a second builder that asked too,
  // would raise the count.
  EXPECT_EQ(M.Pi().ControllerNameCalls(), 2 * std::size(Cases));
}

// An emulated NVMe disk without a "controller_name" is named by its driver as the firmware's NVMe
// driver names a QEMU disk: serial and model fields padded to 20 and 40, dash separated, so the
// description is the model, "-", the serial, each cut to what the name fields leave.
TEST_F(BootDescriptionsTest, NvmeDiskNamedAsTheFirmwareDriverNamesIt) {
  struct Case {
    std::string Model, Serial;
    std::u16string Expected;
  };
  const Case Cases[] = {
      {"QEMU NVMe Ctrl", "ZQNVME2", u"QEMU NVMe Ctrl-ZQNVME2"},
      // A full serial field loses its last character (H is 19 characters), a full model field too.
      {"ZQ NVMe 1TB", "ABCDEFGHIJKLMNOPQRST", u"ZQ NVMe 1TB-ABCDEFGHIJKLMNOPQRS"},
      {std::string(40, 'M'), "S1", std::u16string(39, u'M') + u"-S1"},
      // Longer fields than NVMe has are cut to the field.
      {std::string(45, 'M'), std::string(25, 'S'), std::u16string(39, u'M') + u"-" + std::u16string(19, u'S')},
  };
  for (size_t i = 0; i < std::size(Cases); ++i) {
    emu::DiskDesc &D = AddDisk("ns" + std::to_string(i), emu::DiskBus::Nvme);
    D.NamespaceId = static_cast<uint32_t>(i + 1);
    D.Model = Cases[i].Model;
    D.SerialNumber = Cases[i].Serial;
  }
  Reboot();
  for (size_t i = 0; i < std::size(Cases); ++i) {
    SCOPED_TRACE(Cases[i].Model);
    EXPECT_EQ(Take(GetBootDescription(Disk("ns" + std::to_string(i)))), Cases[i].Expected);
  }
  // One chain run per disk and one driver call per run, so 4 calls for the 4 cases.
  EXPECT_EQ(M.Pi().ControllerNameCalls(), std::size(Cases));
}

TEST_F(BootDescriptionsTest, NvmeNameThroughTheOlderComponentName) {
  AddDisk("ns0", emu::DiskBus::Nvme);
  M.Pi().Description().Disks["ns0"].ControllerName = u"SERIAL-MODEL";
  // Leaves the driver with only the older interface, so the name has to come from there.
  M.Pi().Description().NvmeDriver.ComponentName2 = false;
  Reboot();
  // T is what follows the dash, "MODEL". The whole name has 12 characters, fewer than H's limit of
  // 19, so H is all of "SERIAL-MODEL" and the model appears twice.
  EXPECT_EQ(Take(DescribeNvmeDevice(Disk("ns0"))), u"MODEL-SERIAL-MODEL");
  EXPECT_EQ(M.Pi().ControllerNameCalls(), 1u);
}

TEST_F(BootDescriptionsTest, NvmeNameWithoutDashLeavesTheChoiceToLaterBuilders) {
  AddDisk("plain", emu::DiskBus::Nvme);
  emu::DiskDesc &Named = AddDisk("named", emu::DiskBus::Nvme);
  Named.NamespaceId = 2;
  // Without a dash there is no way to split model from serial, so the builder gives null instead
  // of using the name as it is. Both disks have such a name; only one also has a description
  // protocol, which shows where the chain goes next in either case.
  M.Pi().Description().Disks["plain"].ControllerName = u"ZQ NVMe 512GB";
  M.Pi().Description().Disks["named"].ControllerName = u"ZQ NVMe 1TB";
  M.Pi().Description().DeviceDescriptions["named"] = u"Primary Storage";
  Reboot();
  EXPECT_EQ(Take(DescribeNvmeDevice(Disk("plain"))), u"<none>");
  EXPECT_EQ(Take(GetBootDescription(Disk("plain"))), u"Misc Device");  // NVMe node ends the path
  EXPECT_EQ(Take(GetBootDescription(Disk("named"))), u"Primary Storage");
}

TEST_F(BootDescriptionsTest, NvmeWithoutManagingDriverGivesNothing) {
  AddDisk("ns0", emu::DiskBus::Nvme);
  M.Pi().Description().Disks["ns0"].ControllerName = u"A-B";
  Reboot();
  // The driver stops managing the controller: no by-driver record is left.
  EFI_HANDLE Driver = M.Pi().NvmeDriverImage();
  ASSERT_NE(Driver, nullptr);
  VOID *Path = nullptr;
  ASSERT_EQ(gBS->HandleProtocol(Disk("ns0"), &gEfiDevicePathProtocolGuid, &Path), EFI_SUCCESS);
  // LocateDevicePath moves the pointer it is given past the part it matched, so it works on Rest.
  // It returns the handle of the PCI controller above the namespace, which is the one the driver
  // manages.
  auto *Rest = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path);
  EFI_HANDLE Controller = nullptr;
  ASSERT_EQ(gBS->LocateDevicePath(&gEfiPciIoProtocolGuid, &Rest, &Controller), EFI_SUCCESS);
  EXPECT_EQ(Take(DescribeNvmeDevice(Disk("ns0"))), u"B-A-B");  // T "B", H the whole "A-B"
  // Agent and controller must match the driver's own open for its record to go. PCI I/O itself
  // stays installed on the controller; only the link to the managing driver is lost.
  ASSERT_EQ(gBS->CloseProtocol(Controller, &gEfiPciIoProtocolGuid, Driver, Controller), EFI_SUCCESS);
  EXPECT_EQ(Take(DescribeNvmeDevice(Disk("ns0"))), u"<none>");
}

// ---- Description protocol -------------------------------------------------------------------

// ---- Controller names --------------------------------------------------------------------------

// A driver's component name interface of either form: answers only in the one language it was
// told to accept (as a driver that checks its language does) and records what it was asked in.
template <typename PROTOCOL>
struct NamingInterface {
  PROTOCOL Protocol{};  // first member: the interface handed out
  std::string Accepts;
  std::vector<std::string> Asked;
  static EFI_STATUS EFIAPI Controller(PROTOCOL *This, EFI_HANDLE, EFI_HANDLE, const CHAR8 *Language, CHAR16 **Name) {
    auto *Self = reinterpret_cast<NamingInterface *>(This);
    // The request is recorded before it is judged, so refused languages show up in Asked as well.
    Self->Asked.emplace_back(reinterpret_cast<const char *>(Language));
    // The whole tag must match, so asking with the full list "en-US;fr-FR" is refused just like a
    // wrong language.
    if (Self->Asked.back() != Self->Accepts) return EFI_UNSUPPORTED;
    // Static because the caller receives a pointer to text the driver keeps. It must outlive the
    // call, and the caller must not free it.
    static char16_t Text[] = u"Named Controller";
    *Name = reinterpret_cast<CHAR16 *>(Text);
    return EFI_SUCCESS;
  }
  explicit NamingInterface(const char *Supported, std::string Accepted) : Accepts(std::move(Accepted)) {
    Protocol.GetControllerName = Controller;
    // Only the pointer is kept, so the list must live as long as the interface. The cases pass
    // string literals.
    Protocol.SupportedLanguages = reinterpret_cast<const CHAR8 *>(Supported);
  }
};

// The language asked is the first tag of the driver's own list; the older interface is asked
// when the newer one is absent or gives no name.
TEST_F(BootDescriptionsTest, ControllerNameIsAskedInTheDriversFirstLanguage) {
  struct Case {
    const char *What;
    const char *Supported2;  // null: no EFI_COMPONENT_NAME2_PROTOCOL
    const char *Accepts2;
    const char *Supported1;  // null: no EFI_COMPONENT_NAME_PROTOCOL
    const char *Accepts1;
    bool Named;
    std::vector<std::string> Asked2, Asked1;
  };
  // The newer form separates its tags with semicolons, so "fr-FR;en-US" is asked in "fr-FR" even
  // though English is on offer. The older form packs three-letter codes together, so "engfra" is
  // asked in "eng". A refusal is not retried in the next language of the same list; the older
  // interface gets its turn instead.
  const Case Cases[] = {
      {"one language", "en-US", "en-US", nullptr, "", true, {"en-US"}, {}},
      {"a list: its first tag", "en-US;fr-FR", "en-US", nullptr, "", true, {"en-US"}, {}},
      {"a list led by another language", "fr-FR;en-US", "fr-FR", nullptr, "", true, {"fr-FR"}, {}},
      {"older form: first three letters", nullptr, "", "engfra", "eng", true, {}, {"eng"}},
      {"newer form refuses, older names", "en-US", "de-DE", "eng", "eng", true, {"en-US"}, {"eng"}},
      {"neither names", "en-US", "de-DE", "eng", "deu", false, {"en-US"}, {"eng"}},
      {"newer form names, older not asked", "en", "en", "eng", "eng", true, {"en"}, {}},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    NamingInterface<EFI_COMPONENT_NAME2_PROTOCOL> Name2(C.Supported2 != nullptr ? C.Supported2 : "", C.Accepts2);
    NamingInterface<EFI_COMPONENT_NAME_PROTOCOL> Name1(C.Supported1 != nullptr ? C.Supported1 : "", C.Accepts1);
    EFI_HANDLE Driver = nullptr;
    if (C.Supported2 != nullptr) Driver = M.InstallProtocol(gEfiComponentName2ProtocolGuid, &Name2.Protocol);
    // Passing Driver puts both interfaces on one handle, as a real driver has them. If the newer
    // one was left out, Driver is still null and a new handle is made.
    if (C.Supported1 != nullptr) Driver = M.InstallProtocol(gEfiComponentNameProtocolGuid, &Name1.Protocol, Driver);
    // The fakes ignore the controller and child handles, so the driver's own handle and null are
    // enough.
    const CHAR16 *Name = DriverControllerName(Driver, Driver, nullptr);
    EXPECT_EQ(Name != nullptr, C.Named);
    if (Name != nullptr) EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t *>(Name)), u"Named Controller");
    // Comparing whole lists checks the number of requests as well as their language. An empty
    // expected list proves that interface was not asked.
    EXPECT_EQ(Name2.Asked, C.Asked2);
    EXPECT_EQ(Name1.Asked, C.Asked1);
  }
}

TEST_F(BootDescriptionsTest, DescriptionProtocolIsCopiedBounded) {
  std::u16string Short = u"Docking Station Disk";
  // The text runs 40 characters past the bound with no terminator before it. A copy that looked
  // for the NUL first would go beyond the bound; the result must be exactly
  // DEVICE_DESCRIPTION_MAX_CHARS long.
  std::u16string Long(DEVICE_DESCRIPTION_MAX_CHARS + 40, u'x');  // no NUL within the bound
  // The interface pointer is the text itself, not a structure that points to it.
  EFI_HANDLE A = M.InstallProtocol(gDeviceDescriptionProtocolGuid, Short.data());
  EFI_HANDLE B = M.InstallProtocol(gDeviceDescriptionProtocolGuid, Long.data());
  // Any other protocol will do here. It only provides a handle that lacks the description
  // protocol.
  EFI_HANDLE None = M.InstallProtocol(gEfiBlockIoProtocolGuid, nullptr);
  EXPECT_EQ(Take(DescribeByDescriptionProtocol(A)), Short);
  EXPECT_EQ(Take(DescribeByDescriptionProtocol(B)), std::u16string(DEVICE_DESCRIPTION_MAX_CHARS, u'x'));
  EXPECT_EQ(Take(DescribeByDescriptionProtocol(None)), u"<none>");
}

// ---- Path kinds -----------------------------------------------------------------------------

class PathBytes {
 public:
  // Appends one node and returns the builder, so calls chain in path order. No end node is added
  // unless End is called, which lets a case leave it out.
  PathBytes &Node(uint8_t Type, uint8_t SubType, std::vector<uint8_t> Payload = {}) {
    // A node's length includes its 4-byte header and is stored low byte first: a payload of 6
    // bytes gives 10, written as 0x0A, 0x00.
    uint16_t Length = static_cast<uint16_t>(4 + Payload.size());
    B_.insert(B_.end(), {Type, SubType, static_cast<uint8_t>(Length), static_cast<uint8_t>(Length >> 8)});
    B_.insert(B_.end(), Payload.begin(), Payload.end());
    return *this;
  }
  // Adds bytes without computing a length, for nodes whose header is deliberately wrong, such as
  // the one that claims 2 bytes and so is shorter than its own header.
  PathBytes &Raw(std::vector<uint8_t> Bytes) {
    B_.insert(B_.end(), Bytes.begin(), Bytes.end());
    return *this;
  }
  PathBytes &Pci() { return Node(ACPI_DEVICE_PATH, ACPI_DP, {0xD0, 0x41, 0x03, 0x0A, 0, 0, 0, 0}).Node(1, 1, {0, 0x1F}); }
  PathBytes &Mac() { return Node(3, MSG_MAC_ADDR_DP, std::vector<uint8_t>(33, 0)); }
  PathBytes &End() { return Node(0x7F, 0xFF); }
  std::vector<uint8_t> Bytes() const { return B_; }

 private:
  std::vector<uint8_t> B_;
};

// Proto points at the Media member of the same object, so an instance must not be copied or moved.
// The functions in Proto stay null: naming a device may look at its media flags but must not read
// from it.
struct FakeBlockIo {
  EFI_BLOCK_IO_PROTOCOL Proto = {};
  EFI_BLOCK_IO_MEDIA Media = {};
  explicit FakeBlockIo(bool Removable) {
    Media.RemovableMedia = Removable;
    Media.MediaPresent = TRUE;
    Media.BlockSize = 512;
    Proto.Media = &Media;
  }
};

TEST_F(BootDescriptionsTest, PathKindNamesTheDevice) {
  // None means the handle carries no block I/O at all, which is different from fixed media.
  enum class Block { None, Fixed, Removable };
  struct Case {
    const char *Name;
    std::vector<uint8_t> Path;
    Block Media;
    std::u16string Expected;
  };
  const std::vector<uint8_t> Sata = {0, 0, 0xFF, 0xFF, 0, 0};
  // In most cases the last node before the end decides: a MAC alone is "Misc Device", a following
  // IPv4 node makes it "IPV4 Network", and a URI node after that "Http". Trailing logical units
  // are passed over, so the SATA node before them still counts, but a partition node is not. The
  // floppy's ACPI node wins although a USB node follows it. The removable flag matters for SATA
  // and controller nodes, not for USB. Malformed paths get the general name.
  const Case Cases[] = {
      {"MAC then IPv4", PathBytes().Pci().Mac().Node(3, MSG_IPv4_DP, std::vector<uint8_t>(23, 0)).End().Bytes(),
       Block::None, u"IPV4 Network"},
      {"MAC then IPv6", PathBytes().Pci().Mac().Node(3, MSG_IPv6_DP, std::vector<uint8_t>(56, 0)).End().Bytes(),
       Block::None, u"IPV6 Network"},
      {"MAC alone", PathBytes().Pci().Mac().End().Bytes(), Block::None, u"Misc Device"},
      {"IPv4 then URI", PathBytes().Pci().Mac().Node(3, MSG_IPv4_DP, std::vector<uint8_t>(23, 0)).Node(3, MSG_URI_DP).End().Bytes(),
       Block::None, u"Http"},
      {"VLAN last", PathBytes().Pci().Mac().Node(3, 0x14, {1, 0}).End().Bytes(), Block::None, u"Misc Device"},
      {"SATA fixed", PathBytes().Pci().Node(3, MSG_SATA_DP, Sata).End().Bytes(), Block::Fixed, u"Hard Drive"},
      {"SATA removable", PathBytes().Pci().Node(3, MSG_SATA_DP, Sata).End().Bytes(), Block::Removable, u"DVD/CDROM"},
      {"ATAPI without block I/O", PathBytes().Pci().Node(3, MSG_ATAPI_DP, {0, 0, 0, 0}).End().Bytes(), Block::None,
       u"Hard Drive"},
      {"SATA with trailing logical units",
       PathBytes().Pci().Node(3, MSG_SATA_DP, Sata).Node(3, 0x11, {0}).Node(3, 0x11, {1}).End().Bytes(),
       Block::Removable, u"DVD/CDROM"},
      {"SATA then a partition", PathBytes().Pci().Node(3, MSG_SATA_DP, Sata).Node(4, 1, std::vector<uint8_t>(38, 0)).End().Bytes(),
       Block::Fixed, u"Misc Device"},
      {"SCSI", PathBytes().Pci().Node(3, MSG_SCSI_DP, {0, 0, 0, 0}).End().Bytes(), Block::Fixed, u"SCSI Device"},
      {"USB", PathBytes().Pci().Node(3, MSG_USB_DP, {1, 0}).End().Bytes(), Block::Removable, u"USB Device"},
      {"NVMe", PathBytes().Pci().Node(3, MSG_NVME_NAMESPACE_DP, std::vector<uint8_t>(12, 0)).End().Bytes(), Block::Fixed,
       u"Misc Device"},
      {"unknown messaging node last", PathBytes().Pci().Node(3, 0x1E, {1, 2}).End().Bytes(), Block::Fixed,
       u"Misc Device"},
      {"floppy controller", PathBytes().Node(2, 1, {0xD0, 0x41, 0x04, 0x06, 0, 0, 0, 0}).Node(3, MSG_USB_DP, {1, 0}).End().Bytes(),
       Block::Removable, u"Floppy"},
      {"controller node, removable", PathBytes().Pci().Node(1, 5, {0, 0, 0, 0}).End().Bytes(), Block::Removable,
       u"Removable Disk"},
      {"controller node, fixed", PathBytes().Pci().Node(1, 5, {0, 0, 0, 0}).End().Bytes(), Block::Fixed, u"Hard Drive"},
      {"controller node, no block I/O", PathBytes().Pci().Node(1, 5, {0, 0, 0, 0}).End().Bytes(), Block::None,
       u"Misc Device"},
      {"end node only", PathBytes().End().Bytes(), Block::Fixed, u"Misc Device"},
      {"node of length 2", PathBytes().Pci().Raw({3, MSG_USB_DP, 2, 0, 1, 0}).End().Bytes(), Block::Fixed,
       u"Misc Device"},
      {"no end node", PathBytes().Pci().Node(3, MSG_USB_DP, {1, 0}).Bytes(), Block::Fixed, u"Misc Device"},
  };
  FakeBlockIo Fixed(false), Removable(true);
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    // Pad the storage so that a path without end node stops in zeros (length 0) inside it.
    std::vector<uint8_t> Storage = C.Path;
    Storage.resize(Storage.size() + 64, 0);
    // The handle refers straight to the vector's memory, so Storage must not be resized or
    // destroyed while the protocol is installed.
    EFI_HANDLE H = M.InstallProtocol(gEfiDevicePathProtocolGuid, Storage.data());
    ASSERT_NE(H, nullptr);
    FakeBlockIo *Bio = C.Media == Block::Fixed ? &Fixed : C.Media == Block::Removable ? &Removable : nullptr;
    // Block I/O has to go on the handle that holds the path; getting H back confirms no new handle
    // was made.
    if (Bio != nullptr) ASSERT_EQ(M.InstallProtocol(gEfiBlockIoProtocolGuid, &Bio->Proto, H), H);
    EXPECT_EQ(Take(DescribeByPathKind(H)), C.Expected);
    // These handles offer nothing the earlier builders can use, so the chain must reach the path
    // kind and agree with it.
    EXPECT_EQ(Take(GetBootDescription(H)), C.Expected);
    if (Bio != nullptr) ASSERT_EQ(M.UninstallProtocol(H, gEfiBlockIoProtocolGuid, &Bio->Proto), EFI_SUCCESS);
    // Both protocols come off before Storage dies at the end of the round, so no handle is left
    // pointing at freed path bytes while the next case runs.
    ASSERT_EQ(M.UninstallProtocol(H, gEfiDevicePathProtocolGuid, Storage.data()), EFI_SUCCESS);
  }
  // A handle without any device path.
  EFI_HANDLE Bare = M.InstallProtocol(gEfiBlockIoProtocolGuid, &Fixed.Proto);
  // Even with no path to look at, the builder gives a text and not null, which lets it serve as
  // the end of the chain.
  EXPECT_EQ(Take(DescribeByPathKind(Bare)), u"Misc Device");
}

// ---- The chain ------------------------------------------------------------------------------

TEST_F(BootDescriptionsTest, ChainOrderDecides) {
  // Adding or removing a builder stops the build here, so the order below has to be looked at
  // again.
  static_assert(std::size(DescriptionBuilders) == 5);
  EXPECT_EQ(DescriptionBuilders[0], &DescribeUsbDevice);
  EXPECT_EQ(DescriptionBuilders[1], &DescribeDiskInfoDevice);
  EXPECT_EQ(DescriptionBuilders[2], &DescribeNvmeDevice);
  EXPECT_EQ(DescriptionBuilders[3], &DescribeByDescriptionProtocol);
  // The path kind must stay last: it has a general name for devices it cannot classify, so a
  // builder placed after it would have no turn.
  EXPECT_EQ(DescriptionBuilders[4], &DescribeByPathKind);

  // A USB stick whose strings exist wins over its description protocol; a SATA disk's model wins
  // over its description protocol.
  emu::DiskDesc &Usb = AddDisk("usb0", emu::DiskBus::Usb);
  Usb.Usb.Product = u"Stick";
  AddDisk("ssd0", emu::DiskBus::Sata).Model = "ZQ SSD";
  // Both disks get a second name from the description protocol. If that builder moved ahead of the
  // USB or disk-info one, "Front Port" or "Bay 1" would come back below.
  M.Pi().Description().DeviceDescriptions["usb0"] = u"Front Port";
  M.Pi().Description().DeviceDescriptions["ssd0"] = u"Bay 1";
  Reboot();
  // The trailing space shows where the text came from: it is left by the empty serial here and by
  // the model's padding on the next line.
  EXPECT_EQ(Take(GetBootDescription(Disk("usb0"))), u"Stick ");
  EXPECT_EQ(Take(GetBootDescription(Disk("ssd0"))), u"ZQ SSD ");
}

}  // namespace
