// Inventory, category labels, path predicates and presence: category numbering, label counters, the prefix tables,
// the path predicates on well-formed and malformed paths, presence, protected descriptions and the
// bounded inventory reader.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bootmanager/load_options.h"
#include "bootmanager/option_classes.h"
#include "bootorder/category_labels.h"
#include "bootorder/device_inventory.h"
#include "bootorder/device_presence.h"
#include "tests/bootmanager/option_bytes.h"
#include "tests/bootorder/device_standins.h"
#include "tests/support/emulator_fixture.h"

using namespace standin;

namespace {

// A load-option record built through the library, released at the end of the test.
struct OptionRecord {
  // Value-initialised, so the record starts out zeroed before the library fills it in.
  BOOT_LOAD_OPTION O{};
  // The defaults build the plainest record: boot type, active, number 1, no optional data and a
  // zero tag. A failed build is reported with EXPECT_EQ because the fatal ASSERT macros return
  // from the function and cannot be used in a constructor.
  OptionRecord(const Bytes &FilePath, const std::u16string &Description = u"Option", const Bytes &Optional = {},
               uint32_t Tag = 0, uint16_t Number = 1) {
    // The tag travels in the trailer, next to the signature, and not as an argument of its own.
    BOOT_OPTION_TRAILER Trailer = {Tag, BOOT_OPTION_SIGNATURE};
    EXPECT_EQ(InitializeLoadOption(&O, Number, LOAD_OPTION_TYPE_BOOT, LOAD_OPTION_ACTIVE,
                                   reinterpret_cast<const CHAR16 *>(Description.c_str()), AsPath(FilePath),
                                   Optional.empty() ? nullptr : Optional.data(), static_cast<UINT32>(Optional.size()),
                                   &Trailer),
              EFI_SUCCESS);
  }
  // The destructor releases what InitializeLoadOption set up, so a record must stay where it was
  // built; a copy would release the same contents a second time.
  ~OptionRecord() { ReleaseLoadOption(&O); }
  const BOOT_LOAD_OPTION *Get() const { return &O; }
};

// A record over caller-owned path bytes (for malformed paths the library would refuse to copy).
BOOT_LOAD_OPTION RawOption(Bytes &FilePath, uint32_t Tag = 0, std::vector<uint8_t> *Optional = nullptr) {
  // The record only borrows the path and the optional data. Both must outlive it, and it must not
  // go to ReleaseLoadOption, which is for records the library built.
  BOOT_LOAD_OPTION O{};
  O.FilePath = AsPath(FilePath);
  O.Tag = Tag;
  // An empty vector leaves the pointer null and the size zero, the same as passing no vector.
  if (Optional != nullptr && !Optional->empty()) {
    O.OptionalData = Optional->data();
    O.OptionalDataSize = static_cast<UINT32>(Optional->size());
  }
  return O;
}

// Low byte first: index 18 becomes {0x12, 0x00} and 0xFFFF becomes {0xFF, 0xFF}.
Bytes BbsIndexData(uint16_t Index) { return {static_cast<uint8_t>(Index), static_cast<uint8_t>(Index >> 8)}; }

std::u16string Str(const CHAR16 *S) { return S == nullptr ? std::u16string(u"<none>") : std::u16string(S); }

// Category state and label counters live outside the test objects, so the fixture puts both back
// to their start around the emulator's own set-up and tear-down.
class DeviceCategoriesTest : public EmulatorTest {
 protected:
  // The label counters need their own reset, since ResetDeviceCategoryState does not touch them.
  // Without it, the first label numbered in a test could come out as ":2" or higher, depending on
  // which tests ran before.
  void SetUp() override {
    EmulatorTest::SetUp();
    ResetLabelCounters();
    ResetDeviceCategoryState();
  }
  // The tracked devices have to be freed before the base class tears down, because that is where
  // leftover allocations are noticed.
  void TearDown() override {
    ResetDeviceCategoryState();
    EmulatorTest::TearDown();
  }

  // Present entries over inventory records, in the given order.
  std::vector<PRESENT_DEVICE> PresentOver(const std::vector<BOOT_DEVICE *> &Devices,
                                          const std::vector<uint16_t> &Numbers = {}) {
    // Entries borrow their device and path from the inventory, so the inventory must outlive the
    // returned array. CategoryName starts out null and is filled in by NumberCategoryNames.
    std::vector<PRESENT_DEVICE> A(Devices.size());
    for (size_t i = 0; i < Devices.size(); ++i) {
      A[i] = PRESENT_DEVICE{};
      A[i].Device = Devices[i];
      A[i].DevicePath = Devices[i]->DevicePath;
      // The sort key is the position in the array, so it rises in the order the devices were
      // given.
      A[i].SortKey = i;
      // Devices beyond the end of Numbers get 0x100 plus their position, for example 0x102 for the
      // third, which keeps the default numbers distinct and away from the low ones the tests
      // choose.
      A[i].OptionNumber = i < Numbers.size() ? Numbers[i] : static_cast<uint16_t>(0x100 + i);
    }
    return A;
  }
  static std::vector<std::u16string> Names(const std::vector<PRESENT_DEVICE> &A) {
    std::vector<std::u16string> Out;
    for (const PRESENT_DEVICE &E : A) Out.push_back(Str(E.CategoryName));
    return Out;
  }
  // The names in the array are allocations of the entries, separate from the inventory's strings.
  // Each test that numbers an array successfully calls this once at its end, and clearing the
  // pointer keeps a freed name from being used again.
  static void FreeNames(std::vector<PRESENT_DEVICE> &A) {
    for (PRESENT_DEVICE &E : A) {
      FreePool(E.CategoryName);
      E.CategoryName = nullptr;
    }
  }

  // Stores a boot option under its variable name. The four hex digits are taken from the top
  // nibble down, so 0x0005 gives shifts 12, 8, 4, 0 and the name "Boot0005". Every option has the
  // description "Disk", which leaves the path as the difference between them.
  void PutBoot(uint16_t Number, const Bytes &FilePath) {
    static const char16_t *Hex = u"0123456789ABCDEF";
    std::u16string N = u"Boot";
    for (int Shift = 12; Shift >= 0; Shift -= 4) N.push_back(Hex[(Number >> Shift) & 0xF]);
    WriteVar(N, gEfiGlobalVariableGuid, VARIABLE_ATTRIBUTES_SETTING, optbytes::Option(1, u"Disk", FilePath, {}, 0u));
  }
};

}  // namespace

// ---- NumberCategoryNames ----------------------------------------------------------------------

TEST_F(DeviceCategoriesTest, NumbersSameCategoryBySlotThenArrayOrder) {
  StandInInventory Inv;
  Bytes P = Path(Pci(0x17, 0), Sata(0));
  // The slots are 2, 1, 1. Sorted by slot, B and C come before A, and B precedes C because it
  // stands earlier in the array: B gets 1, C gets 2 and A gets 3.
  BOOT_DEVICE &A = Inv.Add(DEVICE_KIND_LEGACY, P, u"HDD:SATA", 2);
  BOOT_DEVICE &B = Inv.Add(DEVICE_KIND_LEGACY, P, u"HDD:SATA", 1);
  BOOT_DEVICE &C = Inv.Add(DEVICE_KIND_LEGACY, P, u"HDD:SATA", 1);
  std::vector<PRESENT_DEVICE> Present = PresentOver({&A, &B, &C});

  ASSERT_TRUE(NumberCategoryNames(DEVICE_KIND_LEGACY, Present.data(), Present.size()));
  // The names are listed in array order, so this also shows that the entries stayed in place and
  // only the numbers follow the slots.
  EXPECT_EQ(Names(Present), (std::vector<std::u16string>{u"HDD:SATA:3", u"HDD:SATA:1", u"HDD:SATA:2"}));
  // The inventory's own records are left as the platform published them.
  EXPECT_EQ(Str(A.CategoryName), u"HDD:SATA");

  // Numbering again starts from the inventory names: the same labels, no "HDD:SATA:3:1".
  ASSERT_TRUE(NumberCategoryNames(DEVICE_KIND_LEGACY, Present.data(), Present.size()));
  EXPECT_EQ(Names(Present), (std::vector<std::u16string>{u"HDD:SATA:3", u"HDD:SATA:1", u"HDD:SATA:2"}));
  FreeNames(Present);
}

// Only slots 1 to 255 receive a number. Among the HDD:SATA entries that leaves slots 7 and 255,
// which become 1 and 2, although 255 comes first in the array. The single CDROM:SATA entry starts
// its own count at 1.
TEST_F(DeviceCategoriesTest, CategoriesCountSeparatelyAndOutOfRangeSlotsKeepPlainNames) {
  StandInInventory Inv;
  Bytes P = Path(Pci(0x1C, 0));
  // The list keeps the addresses of the added records, so it relies on earlier records staying put
  // while later ones are added.
  std::vector<BOOT_DEVICE *> Devices = {
      &Inv.Add(DEVICE_KIND_UEFI, P, u"HDD:SATA", 0),        // slot 0: plain
      &Inv.Add(DEVICE_KIND_UEFI, P, u"CDROM:SATA", 1),
      &Inv.Add(DEVICE_KIND_UEFI, P, u"HDD:SATA", 0),        // slot 0: plain
      &Inv.Add(DEVICE_KIND_UEFI, P, u"HDD:SATA", 256),      // above 255: plain
      &Inv.Add(DEVICE_KIND_UEFI, P, u"HDD:SATA", 255),
      &Inv.Add(DEVICE_KIND_UEFI, P, u"", 1),                // no category at all
      &Inv.Add(DEVICE_KIND_UEFI, P, u"HDD:SATA", 7),
  };
  std::vector<PRESENT_DEVICE> Present = PresentOver(Devices);
  ASSERT_TRUE(NumberCategoryNames(DEVICE_KIND_UEFI, Present.data(), Present.size()));
  // The entry with an empty category ends up with a null name, while the out-of-range slots still
  // get the unnumbered label.
  EXPECT_EQ(Names(Present), (std::vector<std::u16string>{u"HDD:SATA", u"CDROM:SATA:1", u"HDD:SATA", u"HDD:SATA",
                                                         u"HDD:SATA:2", u"<none>", u"HDD:SATA:1"}));
  FreeNames(Present);
}

TEST_F(DeviceCategoriesTest, UefiEntriesWithIdenticalOptionPathsPutHigherNumberFirst) {
  StandInInventory Inv;
  Bytes Disk = Path(Pci(0x17, 0), Sata(1));
  Bytes Other = Path(Pci(0x17, 0), Sata(2));
  // Options 1 and 5 share one path and option 3 has another, so just one pair qualifies for the
  // exchange. The variables match the option numbers handed to PresentOver below.
  PutBoot(0x0001, Disk);
  PutBoot(0x0005, Disk);
  PutBoot(0x0003, Other);
  BOOT_DEVICE &A = Inv.Add(DEVICE_KIND_UEFI, Disk, u"HDD:SATA", 1);
  BOOT_DEVICE &B = Inv.Add(DEVICE_KIND_UEFI, Other, u"HDD:SATA", 2);
  BOOT_DEVICE &C = Inv.Add(DEVICE_KIND_UEFI, Disk, u"HDD:SATA", 3);

  std::vector<PRESENT_DEVICE> Uefi = PresentOver({&A, &B, &C}, {0x0001, 0x0003, 0x0005});
  ASSERT_TRUE(NumberCategoryNames(DEVICE_KIND_UEFI, Uefi.data(), Uefi.size()));
  // Boot0005 shares Boot0001's path and has the higher number: the two entries trade places.
  EXPECT_EQ(Uefi[0].OptionNumber, 0x0005);
  // The whole entry moves, device included, and not merely its option number.
  EXPECT_EQ(Uefi[0].Device, &C);
  EXPECT_EQ(Uefi[1].OptionNumber, 0x0003);
  EXPECT_EQ(Uefi[2].OptionNumber, 0x0001);
  // The numbers follow the slot of the device in each entry: C has slot 3, B slot 2 and A slot 1,
  // so after the exchange the labels read 3, 2, 1 from the front.
  EXPECT_EQ(Names(Uefi), (std::vector<std::u16string>{u"HDD:SATA:3", u"HDD:SATA:2", u"HDD:SATA:1"}));
  FreeNames(Uefi);

  // The legacy kind never reorders.
  std::vector<PRESENT_DEVICE> Legacy = PresentOver({&A, &B, &C}, {0x0001, 0x0003, 0x0005});
  // Same devices and same option numbers as before, so the kind is the one thing that differs.
  ASSERT_TRUE(NumberCategoryNames(DEVICE_KIND_LEGACY, Legacy.data(), Legacy.size()));
  EXPECT_EQ(Legacy[0].OptionNumber, 0x0001);
  EXPECT_EQ(Legacy[2].OptionNumber, 0x0005);
  FreeNames(Legacy);
}

TEST_F(DeviceCategoriesTest, NumberingFailsOnlyWithoutWorkBuffer) {
  StandInInventory Inv;
  Bytes P = Path(Pci(1, 0));
  std::vector<PRESENT_DEVICE> Present = PresentOver({&Inv.Add(DEVICE_KIND_LEGACY, P, u"HDD:SATA", 1)});
  // An empty array is a success, even with a null pointer.
  EXPECT_TRUE(NumberCategoryNames(DEVICE_KIND_LEGACY, nullptr, 0));
  // Zero makes the very next allocation fail, and -1 below switches the failure off again so that
  // later allocations are not affected.
  M.FailAllocationsAfter(0);
  EXPECT_FALSE(NumberCategoryNames(DEVICE_KIND_LEGACY, Present.data(), Present.size()));
  M.FailAllocationsAfter(-1);
  // The failed call left the entry without a name, so there is nothing to free at the end of this
  // test.
  EXPECT_EQ(Present[0].CategoryName, nullptr);
  // DEVICE_KIND_COUNT is one past the last valid kind and is refused even though the array itself
  // is good.
  EXPECT_FALSE(NumberCategoryNames(DEVICE_KIND_COUNT, Present.data(), Present.size()));
}

// ---- NumberLabel -------------------------------------------------------------------------------

TEST_F(DeviceCategoriesTest, EveryTableLabelHasItsOwnCounter) {
  const std::vector<std::u16string> Table = {
      u"HDD:SATA",          u"HDD:EMBEDDED",          u"HDD:EXPANSION",          u"HDD:USB",
      u"CDROM:SATA",        u"CDROM:USB",             u"NETWORK:EMBEDDED",       u"NETWORK IPV4:EMBEDDED",
      u"NETWORK IPV6:EMBEDDED", u"NETWORK:EXPANSION", u"NETWORK IPV4:EXPANSION", u"NETWORK IPV6:EXPANSION"};
  // The first round goes through the whole table before any label comes up again. If two labels
  // shared a counter, the second of them would already read ":2" in round one.
  for (int Round = 1; Round <= 2; ++Round) {
    for (const std::u16string &Name : Table) {
      CHAR16 Label[CATEGORY_LABEL_MAX_CHARS] = {};
      // Copies the terminating NUL as well; NumberLabel needs it to find where the number goes.
      std::memcpy(Label, Name.c_str(), (Name.size() + 1) * sizeof(CHAR16));
      EXPECT_TRUE(NumberLabel(Label, CATEGORY_LABEL_MAX_CHARS));
      EXPECT_EQ(Str(Label), Name + u":" + (Round == 1 ? u"1" : u"2"));
    }
  }
}

TEST_F(DeviceCategoriesTest, LabelCountersAreSharedNeverResetAndLeaveOtherLabelsAlone) {
  // Runs one label through a buffer of a chosen size and returns the result, changed or not. The
  // buffer must hold the text and its NUL, so Chars has to be at least the text length plus one.
  auto Number = [](std::u16string Text, size_t Chars = CATEGORY_LABEL_MAX_CHARS) {
    std::vector<CHAR16> Buffer(Chars, 0);
    std::memcpy(Buffer.data(), Text.c_str(), (Text.size() + 1) * sizeof(CHAR16));
    NumberLabel(Buffer.data(), Chars);
    return std::u16string(Buffer.data());
  };
  EXPECT_EQ(Number(u"HDD:EXPANSION"), u"HDD:EXPANSION:1");
  EXPECT_EQ(Number(u"NETWORK IPV6:EXPANSION"), u"NETWORK IPV6:EXPANSION:1");
  EXPECT_EQ(Number(u"CDROM:EXPANSION"), u"CDROM:EXPANSION");  // not in the table: no number
  EXPECT_EQ(Number(u":EXPANSION"), u":EXPANSION");
  EXPECT_EQ(Number(u"hdd:expansion"), u"hdd:expansion");      // exact comparison
  // No room for ":2": unchanged, and the counter does not move.
  EXPECT_EQ(Number(u"HDD:EXPANSION", 15), u"HDD:EXPANSION");
  // The state of the device arrays is not the counters' state: they go on counting.
  ResetDeviceCategoryState();
  // Neither the state reset nor the emulated reboot sets the counters back.
  Reboot();
  // This is 2 and not 3, which shows that the attempt in the short buffer used up no number.
  EXPECT_EQ(Number(u"HDD:EXPANSION"), u"HDD:EXPANSION:2");
  EXPECT_EQ(Number(u"NETWORK IPV6:EXPANSION"), u"NETWORK IPV6:EXPANSION:2");
  // A label that is not NUL-terminated inside its buffer is left alone.
  CHAR16 Unterminated[4] = {u'H', u'D', u'D', u':'};
  // All four characters are in use and there is no NUL, so the call must stop at the given size
  // and report that it did nothing.
  EXPECT_FALSE(NumberLabel(Unterminated, 4));
}

// ---- Prefix tables ---------------------------------------------------------------------------------

struct LegacyPrefixCase {
  // Printed when an expectation fails, to tell which row it was.
  const char *Name;
  uint16_t Index;
  std::optional<uint16_t> BbsType;  // none: the path does not start with a BBS node
  const char16_t *Expected;         // null: no prefix
};

// The rows sit on both sides of the range edges: 8 and 9 for onboard disks, 17 to 20 around the
// optical and USB slots, 28 and 29 at the end of expansion. Type 6 gives NETWORK at 21 and 28 but
// nothing at onboard index 5.
TEST_F(DeviceCategoriesTest, LegacyPrefixTable) {
  const std::vector<LegacyPrefixCase> Cases = {
      {"index 18 is the optical drive", 18, 0x80, u"CDROM"},
      {"BBS type 3 anywhere", 40, 3, u"CDROM"},
      {"index 19", 19, 0x80, u"HDD"},
      {"index 20", 20, std::nullopt, u"HDD"},
      {"index 17, a USB slot before the optical drive", 17, 0x80, nullptr},
      {"onboard hard disk", 1, 2, u"HDD"},
      {"onboard index 8 hard disk", 8, 2, u"HDD"},
      {"index 9 hard disk", 9, 2, nullptr},
      {"onboard non-disk", 5, 6, nullptr},
      {"expansion network", 21, 6, u"NETWORK"},
      {"expansion network last", 28, 6, u"NETWORK"},
      {"expansion other", 24, 2, u"HDD"},
      {"expansion without BBS path", 22, std::nullopt, u"HDD"},
      {"beyond expansion", 29, 6, nullptr},
      {"index 40", 40, 0x80, nullptr},
      {"index 0", 0, 2, nullptr},
  };
  for (const LegacyPrefixCase &C : Cases) {
    // The BBS node has to come first to count, so a row without a type gets a path that starts
    // with the PCI node.
    Bytes FilePath = C.BbsType ? Path(Bbs(*C.BbsType), Pci(2, 0)) : Path(Pci(2, 0));
    // With a null option, the index and the path come from the other two arguments; the calls
    // further down pass an option and let it supply both.
    const CHAR16 *Prefix = DeriveLegacyPrefix(nullptr, C.Index, AsPath(FilePath));
    EXPECT_EQ(Str(Prefix), Str(reinterpret_cast<const CHAR16 *>(C.Expected))) << C.Name;
  }
  // From an option: the index is the first word of the optional data; none gives index 0.
  OptionRecord Cd(Path(Bbs(0x80)), u"CD", BbsIndexData(18));
  EXPECT_EQ(Str(DeriveLegacyPrefix(Cd.Get())), u"CDROM");
  OptionRecord NoData(Path(Bbs(0x80)), u"X");
  EXPECT_EQ(DeriveLegacyPrefix(NoData.Get()), nullptr);
  OptionRecord OneByte(Path(Bbs(0x80)), u"X", Bytes{19});
  // One byte is not a whole index word, so it counts as index 0. Had the 19 been used, the result
  // would be HDD.
  EXPECT_EQ(DeriveLegacyPrefix(OneByte.Get()), nullptr);
}

TEST_F(DeviceCategoriesTest, UefiPrefixFromTheDeviceBehindThePath) {
  // The second argument marks the media as removable. Several USB disks have a flag that points
  // the other way from their inquiry type, so a result taken from the wrong source shows up.
  StandInDisk SataDisk(Path(Pci(0x17, 0), Sata(0)), false);
  StandInDisk SataOptical(Path(Pci(0x17, 0), Sata(1)), true);
  StandInDisk UsbOptical(Path(Pci(0x14, 0), Usb(1, 0)), false);   // fixed media, but inquiry says CD-ROM
  StandInDisk UsbStick(Path(Pci(0x14, 0), Usb(2, 0)), true);       // removable, inquiry says disk
  StandInDisk UsbWorm(Path(Pci(0x14, 0), Usb(3, 0)), false);
  StandInDisk UsbQualified(Path(Pci(0x14, 0), Usb(4, 0)), false);
  StandInDisk UsbNoInfo(Path(Pci(0x14, 0), Usb(5, 0)), true);
  StandInDisk UsbClassDisk(Path(Pci(0x14, 0), UsbClass()), false);
  UsbOptical.SetInquiryType(5);
  UsbStick.SetInquiryType(0);
  UsbWorm.SetInquiryType(7);
  // 0x25 & 0x1F is 5, the same type as UsbOptical, so this disk has to come out as CDROM too.
  UsbQualified.SetInquiryType(0x25);  // qualifier bits above the 5-bit type
  UsbClassDisk.SetInquiryFails();
  for (StandInDisk *D : {&SataDisk, &SataOptical, &UsbOptical, &UsbStick, &UsbWorm, &UsbQualified, &UsbNoInfo,
                         &UsbClassDisk}) {
    D->Install(M);
  }

  struct Case {
    const char *Name;
    Bytes FilePath;
    const char16_t *Expected;
  };
  // Off USB the removable flag decides; on USB the inquiry type does, with 5 and 7 giving CDROM. A
  // USB disk whose inquiry is absent or fails falls back to HDD, even when its media is removable.
  // Without block I/O, only a path ending in an IP node gets a network prefix.
  const std::vector<Case> Cases = {
      {"fixed SATA disk", Path(Pci(0x17, 0), Sata(0)), u"HDD"},
      {"file on the SATA disk", Path(Pci(0x17, 0), Sata(0), FileNode(u"\\EFI\\BOOT\\BOOTX64.EFI")), u"HDD"},
      {"removable non-USB media", Path(Pci(0x17, 0), Sata(1)), u"CDROM"},
      {"USB CD by inquiry", Path(Pci(0x14, 0), Usb(1, 0)), u"CDROM"},
      {"USB stick by inquiry", Path(Pci(0x14, 0), Usb(2, 0)), u"HDD"},
      {"USB optical type 7", Path(Pci(0x14, 0), Usb(3, 0)), u"CDROM"},
      {"USB type in the low five bits", Path(Pci(0x14, 0), Usb(4, 0)), u"CDROM"},
      {"USB without disk info", Path(Pci(0x14, 0), Usb(5, 0)), u"HDD"},
      {"USB class node, failing inquiry", Path(Pci(0x14, 0), UsbClass()), u"HDD"},
      {"PXE IPv4 without block I/O", Path(Pci(0x1F, 6), Mac(1), Ipv4()), u"NETWORK IPV4"},
      {"PXE IPv6 without block I/O", Path(Pci(0x1F, 6), Mac(1), Ipv6()), u"NETWORK IPV6"},
      {"IPv4 not last", Path(Pci(0x1F, 6), Mac(1), Ipv4(), FileNode(u"x")), u"UNKNOWN"},
      {"nothing behind the path", Path(Pci(0x1D, 0), Sata(3)), u"UNKNOWN"},
  };
  for (const Case &C : Cases) {
    OptionRecord O(C.FilePath);
    EXPECT_EQ(Str(DeriveUefiPrefix(O.Get())), Str(reinterpret_cast<const CHAR16 *>(C.Expected))) << C.Name;
  }
  // A missing option gives the text UNKNOWN and not a null pointer, unlike DeriveLegacyPrefix when
  // it finds no prefix.
  EXPECT_EQ(Str(DeriveUefiPrefix(nullptr)), u"UNKNOWN");
  EXPECT_GT(UsbOptical.InquiryCalls(), 0);
  // The SATA drive was classed as CDROM from its removable flag alone, without an inquiry being
  // sent.
  EXPECT_EQ(SataOptical.InquiryCalls(), 0);
}

// ---- Path predicates ---------------------------------------------------------------------------------

namespace {
// Path bytes with one node's length field overwritten.
Bytes WithNodeLength(Bytes P, size_t NodeOffset, uint16_t Length) {
  // A device path node holds its length in bytes 2 and 3 of its header, low byte first. Only this
  // field changes: the byte count stays the same, so the stated length and the real one disagree.
  // P is a copy, which leaves the caller's path intact.
  P[NodeOffset + 2] = static_cast<uint8_t>(Length);
  P[NodeOffset + 3] = static_cast<uint8_t>(Length >> 8);
  return P;
}
// Size must not exceed the present length, or resize would add zero bytes instead of cutting.
Bytes Cut(Bytes P, size_t Size) {
  P.resize(Size);
  return P;
}
}  // namespace

TEST(PathPredicates, NetworkPathOnWellFormedAndMalformedPaths) {
  // These sizes put the MAC node at offset 6, the IPv4 node at 43 and the end node at 70, for 74
  // bytes in all. The offsets in the malformed rows refer to this layout.
  const Bytes Pxe4 = Path(Pci(0x1F, 6), Mac(1), Ipv4());  // PCI 6, MAC 37, IPv4 27, end 4
  struct Case {
    const char *Name;
    Bytes P;
    bool Expected;
  };
  // The IP node must be the last one before an end node, and an end-of-instance node counts as an
  // end. Cutting 4 bytes leaves the IPv4 node whole but drops the end node, which is enough to
  // refuse the path. The cut at 53 keeps just 10 of the 27 IPv4 bytes.
  const std::vector<Case> Cases = {
      {"IPv4 last", Pxe4, true},
      {"IPv6 last", Path(Pci(0x1F, 6), Mac(1), Ipv6()), true},
      {"IPv4 alone", Path(Ipv4()), true},
      {"IPv4 then a file", Path(Pci(0x1F, 6), Mac(1), Ipv4(), FileNode(u"a")), false},
      {"end node only", End(), false},
      {"end-of-instance after IPv4", [] { Bytes B = Ipv4(); AppendTo(B, Bytes{0x7F, 0x01, 4, 0}, End()); return B; }(), true},
      {"no end node within the bytes", Cut(Pxe4, Pxe4.size() - 4), false},
      {"IPv4 node cut short", Cut(Pxe4, 6 + 37 + 10), false},
      {"zero-length node before IPv4", WithNodeLength(Pxe4, 6, 0), false},
      {"node length below 4", WithNodeLength(Pxe4, 6, 3), false},
      {"IPv4 length beyond the bytes", WithNodeLength(Pxe4, 43, 200), false},
  };
  for (const Case &C : Cases) {
    // Exactly sized heap copies, so that a read past the given bytes is caught.
    std::unique_ptr<uint8_t[]> Copy(new uint8_t[C.P.size()]);
    std::memcpy(Copy.get(), C.P.data(), C.P.size());
    // The size goes in with the path, so the walk can stop at the bound even when a node's length
    // field says otherwise.
    EXPECT_EQ(IsNetworkPath(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Copy.get()), C.P.size()) != 0,
              C.Expected)
        << C.Name;
  }
  EXPECT_FALSE(IsNetworkPath(nullptr, 100));
}

TEST(PathPredicates, FindSataNodeReturnsTheFirstUsableSataNode) {
  const SATA_DEVICE_PATH *Node = nullptr;
  Bytes Two = Path(Pci(0x17, 0), Sata(2), Sata(5));
  // A fatal check, because Node is dereferenced right after it.
  ASSERT_TRUE(FindSataNode(AsPath(Two), Two.size(), &Node));
  EXPECT_EQ(Node->HBAPortNumber, 2);
  // The result points into the caller's bytes, just after the 6-byte PCI node. It is not a copy,
  // so it is valid only as long as the path is.
  EXPECT_EQ(reinterpret_cast<const uint8_t *>(Node), Two.data() + 6);

  // There is no column for the expected result, since every row has to fail.
  struct Case {
    const char *Name;
    Bytes P;
  };
  // The short node carries two data bytes, too few to reach all the port fields, and the cut at 12
  // leaves 6 of the SATA node's 10 bytes. The builder is written standin::Node because the local
  // pointer Node hides it here.
  const std::vector<Case> NoSata = {
      {"no SATA node", Path(Pci(0x17, 0), Usb(1, 0))},
      {"SATA behind a zero-length node", WithNodeLength(Path(Pci(0x17, 0), Sata(2)), 0, 0)},
      {"SATA node too short for its ports", Path(Pci(0x17, 0), standin::Node(3, 18, {2, 0}))},
      {"SATA node after the end node", [] { Bytes B = End(); AppendTo(B, Sata(2), End()); return B; }()},
      {"SATA node cut by the bound", Cut(Path(Pci(0x17, 0), Sata(2)), 6 + 6)},
  };
  for (const Case &C : NoSata) {
    std::unique_ptr<uint8_t[]> Copy(new uint8_t[C.P.size()]);
    std::memcpy(Copy.get(), C.P.data(), C.P.size());
    // Set back for each row, so the check after the call shows that a failed search leaves the
    // output pointer alone.
    Node = nullptr;
    EXPECT_FALSE(FindSataNode(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Copy.get()), C.P.size(), &Node))
        << C.Name;
    EXPECT_EQ(Node, nullptr) << C.Name;
  }
}

TEST(PathPredicates, UsbOption) {
  struct Case {
    const char *Name;
    Bytes P;
    std::vector<uint8_t> Optional;
    bool Expected;
  };
  // Two routes lead to true: a BBS path with index 18, 19 or 20, or a USB node reached by a
  // well-formed walk. The index counts only under a BBS path and only as a full word. Index 0xFFFF
  // is no USB index, so that row passes through its USB node.
  const std::vector<Case> Cases = {
      {"BBS index 18", Path(Bbs(0x80)), BbsIndexData(18), true},
      {"BBS index 19", Path(Bbs(2)), BbsIndexData(19), true},
      {"BBS index 20", Path(Bbs(2)), BbsIndexData(20), true},
      {"BBS index 21", Path(Bbs(6)), BbsIndexData(21), false},
      {"BBS index 17", Path(Bbs(2)), BbsIndexData(17), false},
      {"BBS without optional data", Path(Bbs(2)), {}, false},
      {"BBS with one byte of data", Path(Bbs(2)), {19}, false},
      {"device-option BBS path with a USB node", Path(Bbs(0xFFFF), Pci(0x14, 0), Usb(1, 0)), BbsIndexData(0xFFFF), true},
      {"index 19 outside a BBS path", Path(Pci(0x17, 0), Sata(0)), BbsIndexData(19), false},
      {"USB node", Path(Pci(0x14, 0), Usb(1, 0)), {}, true},
      {"USB class node", Path(UsbClass()), {}, true},
      {"SATA disk", Path(Pci(0x17, 0), Sata(0)), {}, false},
      {"USB node behind a zero-length node", WithNodeLength(Path(Pci(0x14, 0), Usb(1, 0)), 0, 0), {}, false},
      {"USB node after the end node", [] { Bytes B = End(); AppendTo(B, Usb(1, 0), End()); return B; }(), {}, false},
  };
  for (const Case &C0 : Cases) {
    // RawOption takes non-const references and the record points into them, so each row is copied
    // into a local that lives as long as the record.
    Case C = C0;
    BOOT_LOAD_OPTION O = RawOption(C.P, 0, &C.Optional);
    EXPECT_EQ(IsUsbOption(&O) != 0, C.Expected) << C.Name;
  }
  EXPECT_FALSE(IsUsbOption(nullptr));
}

TEST(PathPredicates, RestrictedRemovable) {
  // The class is stored inside the tag value, so both tags start from TAG_VALID and differ only in
  // their class.
  const uint32_t Removable = SetTagDeviceClass(TAG_VALID, DEVICE_CLASS_REMOVABLE_BLOCK);
  const uint32_t Fixed = SetTagDeviceClass(TAG_VALID, DEVICE_CLASS_FIXED_BLOCK);
  struct Case {
    const char *Name;
    Bytes P;
    uint32_t Tag;
    std::vector<uint8_t> Optional;
    bool Expected;
  };
  // The removable class is needed but not enough: USB and network devices are left out, whether
  // recognised by a path node or by BBS type and index. Index 5 appears with type 6 and with type
  // 3, and only the optical one is restricted.
  const std::vector<Case> Cases = {
      {"removable SATA device", Path(Pci(0x17, 0), Sata(1)), Removable, {}, true},
      {"class 1 with other tag bits", Path(Pci(0x17, 0), Sata(1)), Removable | TAG_BOOT_BLOCKED | TAG_DEVICE_OPTION, {}, true},
      {"fixed SATA device", Path(Pci(0x17, 0), Sata(1)), Fixed, {}, false},
      {"untagged option", Path(Pci(0x17, 0), Sata(1)), 0, {}, false},
      {"removable USB device", Path(Pci(0x14, 0), Usb(1, 0)), Removable, {}, false},
      {"removable legacy USB index", Path(Bbs(2)), Removable, BbsIndexData(19), false},
      {"removable embedded network", Path(Bbs(6)), Removable, BbsIndexData(5), false},
      {"removable legacy optical", Path(Bbs(3)), Removable, BbsIndexData(5), true},
      {"removable ending in IPv4", Path(Pci(0x1F, 6), Mac(1), Ipv4()), Removable, {}, false},
      {"removable ending in IPv6", Path(Pci(0x1F, 6), Mac(1), Ipv6()), Removable, {}, false},
  };
  for (const Case &C0 : Cases) {
    Case C = C0;
    // The path, tag and optional data all matter here, so this is where RawOption gets a tag other
    // than 0.
    BOOT_LOAD_OPTION O = RawOption(C.P, C.Tag, &C.Optional);
    EXPECT_EQ(IsRestrictedRemovable(&O) != 0, C.Expected) << C.Name;
  }
}

// ---- Presence ---------------------------------------------------------------------------------------

TEST_F(DeviceCategoriesTest, PresenceIsAnExactPathMatchOnBlockFileSystemOrLoadFileHandles) {
  StandInDisk Disk(Path(Pci(0x17, 0), Sata(0)), false);
  Disk.Install(M);
  Bytes FsPath = Path(Pci(0x1D, 0), Usb(1, 0));
  Bytes NetPath = Path(Pci(0x1F, 6), Mac(1), Ipv4());
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL Fs{};
  EFI_LOAD_FILE_PROTOCOL LoadFile{};
  // These two handles carry a path and one protocol each, without block I/O, so presence has to be
  // found through that protocol.
  InstallPathWith(M, FsPath, gEfiSimpleFileSystemProtocolGuid, &Fs);
  InstallPathWith(M, NetPath, gEfiLoadFileProtocolGuid, &LoadFile);

  struct Case {
    const char *Name;
    Bytes FilePath;
    bool Present;
    bool GivesBlockIo;
  };
  // The path has to match over its whole length. A file below the disk is longer and the bare PCI
  // node is shorter, and neither counts as present.
  const std::vector<Case> Cases = {
      {"the disk itself", Path(Pci(0x17, 0), Sata(0)), true, true},
      {"a file on the disk", Path(Pci(0x17, 0), Sata(0), FileNode(u"\\a.efi")), false, false},
      {"a prefix of the disk's path", Path(Pci(0x17, 0)), false, false},
      {"a file-system handle", FsPath, true, false},
      {"a load-file handle", NetPath, true, false},
      {"an unknown device", Path(Pci(0x17, 0), Sata(4)), false, false},
  };
  for (const Case &C : Cases) {
    OptionRecord O(C.FilePath);
    // Starts at a non-zero value, so a row that expects absence fails if the call forgets to write
    // the result.
    BOOLEAN Present = 7;
    EFI_BLOCK_IO_PROTOCOL *BlockIo = IsOptionPresent(O.Get(), &Present);
    EXPECT_EQ(Present != 0, C.Present) << C.Name;
    // A null pointer does not mean absent: file-system and load-file handles are present yet give
    // no block I/O. Callers have to look at Present.
    EXPECT_EQ(BlockIo, C.GivesBlockIo ? Disk.BlockIo() : nullptr) << C.Name;
  }
  // Starts as TRUE to show that a null option still writes FALSE.
  BOOLEAN Present = TRUE;
  EXPECT_EQ(IsOptionPresent(nullptr, &Present), nullptr);
  EXPECT_FALSE(Present);
}

TEST_F(DeviceCategoriesTest, ShortFormHardDrivePathIsExpandedBeforeThePresenceTest) {
  // The volume's full path and the short form below contain this same partition node, which is
  // what ties them together.
  Bytes Partition = HardDrive(1, 0xA5);
  StandInDisk Volume(Path(Pci(0x17, 0), Sata(0), Partition), false);
  Volume.Install(M);

  // The path begins directly at the hard drive node, with no PCI or SATA node before it, so an
  // exact match could not succeed without the expansion.
  OptionRecord ShortForm(Path(Partition));
  BOOLEAN Present = FALSE;
  EXPECT_EQ(IsOptionPresent(ShortForm.Get(), &Present), Volume.BlockIo());
  EXPECT_TRUE(Present);

  // Same partition number but a different second argument, so no volume matches. Present still
  // holds TRUE from the call before and must be overwritten.
  OptionRecord OtherDisk(Path(HardDrive(1, 0x5A)));
  EXPECT_EQ(IsOptionPresent(OtherDisk.Get(), &Present), nullptr);
  EXPECT_FALSE(Present);
}

// ---- Protected descriptions ---------------------------------------------------------------------------

TEST_F(DeviceCategoriesTest, ProtectedDescriptionsApplyToUefiOptionsOnly) {
  StandInInventory Inv;
  // The empty slot in the middle is skipped and does not end the table: "Recovery Console" stands
  // behind it and is still found.
  Inv.SetProtected({u"Vendor Diagnostics", nullptr, u"Recovery Console"}, 3);
  Inv.Install(M);

  struct Case {
    const char *Name;
    Bytes FilePath;
    std::u16string Description;
    bool Expected;
  };
  // The description must match in full and in case. A BBS path marks the option as legacy, which
  // takes it out of the check even when its text is listed.
  const std::vector<Case> Cases = {
      {"listed UEFI option", Path(Pci(0x17, 0), Sata(0)), u"Recovery Console", true},
      {"first entry", Path(Pci(0x17, 0), Sata(0)), u"Vendor Diagnostics", true},
      {"legacy option with a listed description", Path(Bbs(2)), u"Recovery Console", false},
      {"a prefix of a listed description", Path(Pci(0x17, 0)), u"Recovery", false},
      {"a listed description with more", Path(Pci(0x17, 0)), u"Recovery Console 2", false},
      {"different case", Path(Pci(0x17, 0)), u"recovery console", false},
  };
  for (const Case &C : Cases) {
    OptionRecord O(C.FilePath, C.Description);
    EXPECT_EQ(IsProtectedDescription(O.Get()) != 0, C.Expected) << C.Name;
  }
}

TEST_F(DeviceCategoriesTest, ProtectedTableCountIsClampedAndMissingPiecesProtectNothing) {
  OptionRecord O(Path(Pci(0x17, 0)), u"Far Away");
  EXPECT_FALSE(IsProtectedDescription(O.Get()));  // no platform services at all

  StandInInventory Inv;
  Inv.Install(M);
  EXPECT_FALSE(IsProtectedDescription(O.Get()));  // services without a table

  // A count far beyond the array: only the first PROTECTED_DESCRIPTION_LIMIT slots are read, so
  // a string placed beyond them is never reached (and nothing past the array is touched).
  std::vector<const char16_t *> Slots(PROTECTED_DESCRIPTION_LIMIT + 8, nullptr);
  // The array has 8 slots more than the limit, so this string lies inside the array but beyond the
  // part that is read.
  Slots[PROTECTED_DESCRIPTION_LIMIT + 4] = u"Far Away";
  // The last slot that is still read, so the two strings fix the limit from both sides.
  Slots[PROTECTED_DESCRIPTION_LIMIT - 1] = u"Last Slot";
  Inv.SetProtected(Slots, 1ull << 40);
  EXPECT_FALSE(IsProtectedDescription(O.Get()));
  OptionRecord Last(Path(Pci(0x17, 0)), u"Last Slot");
  EXPECT_TRUE(IsProtectedDescription(Last.Get()));

  // The string matches, but a count of zero means that no slot is looked at.
  Inv.SetProtected({u"Far Away"}, 0);
  EXPECT_FALSE(IsProtectedDescription(O.Get()));
}

// ---- DeviceMatches -------------------------------------------------------------------------------------

TEST(DeviceMatching, NetworkModeMatchesAnyTwoPathsOfTheSameIpVersion) {
  Bytes Nic1v4 = Path(Pci(0x1F, 6), Mac(1), Ipv4());
  Bytes Nic2v4 = Path(Pci(0x1C, 0), Mac(2), Ipv4());
  Bytes Nic1v6 = Path(Pci(0x1F, 6), Mac(1), Ipv6());
  Bytes Disk = Path(Pci(0x17, 0), Sata(0));
  Bytes DiskFile = Path(Pci(0x17, 0), Sata(0), FileNode(u"\\a.efi"));
  Bytes OtherDisk = Path(Pci(0x17, 0), Sata(1));

  // The two adapters differ in PCI node and MAC address, and only the IP version agrees. That is
  // enough in network mode and not in the other.
  EXPECT_TRUE(DeviceMatches(AsPath(Nic1v4), AsPath(Nic2v4), TRUE));
  EXPECT_FALSE(DeviceMatches(AsPath(Nic1v4), AsPath(Nic2v4), FALSE));
  EXPECT_FALSE(DeviceMatches(AsPath(Nic1v4), AsPath(Nic1v6), TRUE));
  EXPECT_TRUE(DeviceMatches(AsPath(Nic1v4), AsPath(Nic1v4), FALSE));
  // Outside network paths both modes are the device-path match.
  for (BOOLEAN Mode : {FALSE, TRUE}) {
    // The file node after the disk does not prevent the match, whereas the presence test above
    // treats the same pair as different.
    EXPECT_TRUE(DeviceMatches(AsPath(Disk), AsPath(DiskFile), Mode));
    EXPECT_FALSE(DeviceMatches(AsPath(Disk), AsPath(OtherDisk), Mode));
  }
  EXPECT_FALSE(DeviceMatches(nullptr, AsPath(Disk), TRUE));
}

// ---- Inventory reader and working state -------------------------------------------------------------------

TEST_F(DeviceCategoriesTest, InventoryListsAreReadFromMembers43And44) {
  // Nothing has been installed yet, so the lookup must give null.
  EXPECT_EQ(LocatePlatformServices(), nullptr);
  StandInInventory Inv;
  Bytes P = Path(Pci(1, 0));
  BOOT_DEVICE &U1 = Inv.Add(DEVICE_KIND_UEFI, P, u"HDD:SATA", 1);
  BOOT_DEVICE &U2 = Inv.Add(DEVICE_KIND_UEFI, P, u"HDD:SATA", 2);
  Inv.Install(M);
  PLATFORM_SERVICES_PROTOCOL *Services = LocatePlatformServices();
  // Fatal on a mismatch, since the lines below read and change the structure behind the pointer.
  ASSERT_EQ(Services, Inv.Protocol());

  std::vector<BOOT_DEVICE *> Seen;
  BootDeviceWalker Walk(GetInventoryList(Services, DEVICE_KIND_UEFI));
  while (BOOT_DEVICE *D = Walk.Next()) Seen.push_back(D);
  // Compares addresses: the walker hands out the inventory's own records, in the order they were
  // added, and not copies.
  EXPECT_EQ(Seen, (std::vector<BOOT_DEVICE *>{&U1, &U2}));
  EXPECT_FALSE(InventoryListIsEmpty(GetInventoryList(Services, DEVICE_KIND_UEFI)));
  EXPECT_TRUE(InventoryListIsEmpty(GetInventoryList(Services, DEVICE_KIND_LEGACY)));
  EXPECT_EQ(GetInventoryList(Services, DEVICE_KIND_COUNT), nullptr);
  // A missing list head is treated like an empty list, so callers need no null check of their own.
  Services->LegacyDeviceList = nullptr;
  EXPECT_TRUE(InventoryListIsEmpty(GetInventoryList(Services, DEVICE_KIND_LEGACY)));
}

// Each walk has to end by itself, whatever the links hold. Only the forward links are set here, so
// the walker may rely on nothing else.
TEST(InventoryWalk, CorruptedListsEndTheWalk) {
  // A cycle that never comes back to the head.
  LIST_ENTRY Head{};
  BOOT_DEVICE A{}, B{};
  // The chain is Head, A, B, A, B and so on. Since the head never comes up again, the usual end
  // condition cannot be met.
  Head.ForwardLink = &A.Link;
  A.Link.ForwardLink = &B.Link;
  B.Link.ForwardLink = &A.Link;
  size_t Count = 0;
  BootDeviceWalker Cycle(&Head);
  while (Cycle.Next() != nullptr) ++Count;
  // The step limit ends the walk, and each step up to it still returned a record.
  EXPECT_EQ(Count, INVENTORY_WALK_LIMIT);

  // A null link ends the list.
  B.Link.ForwardLink = nullptr;
  Count = 0;
  BootDeviceWalker Broken(&Head);
  while (Broken.Next() != nullptr) ++Count;
  // A and B are both returned before the null link behind B is met.
  EXPECT_EQ(Count, 2u);

  Head.ForwardLink = nullptr;
  // A zeroed head, whose link does not point back to itself, reads as an empty list.
  EXPECT_EQ(BootDeviceWalker(&Head).Next(), nullptr);
  EXPECT_EQ(BootDeviceWalker(nullptr).Next(), nullptr);
}

TEST_F(DeviceCategoriesTest, TrackedCopiesKeepAll88BytesAndCanBeRemovedWhileWalking) {
  BOOT_DEVICE Record;
  // Every byte gets a recognisable value, so a part that the copy leaves out shows up in the
  // comparison, padding included.
  std::memset(&Record, 0xA5, sizeof(Record));
  Record.Key = 0x12;
  BOOT_DEVICE *Copy1 = CopyBootDevice(&Record);
  ASSERT_NE(Copy1, nullptr);
  // The first 16 bytes are left out of the comparison, so the copy may differ there; with the 72
  // compared they make up the 88-byte record.
  EXPECT_EQ(std::memcmp(reinterpret_cast<uint8_t *>(Copy1) + 16, reinterpret_cast<uint8_t *>(&Record) + 16, 72), 0);
  // From here on the copy belongs to the tracked list, and the test must not free it.
  AppendTrackedDevice(DEVICE_KIND_UEFI, Copy1);
  // Record is reused for the next copy. The entries keep their own keys because each one is a
  // separate copy.
  Record.Key = 0x13;
  AppendTrackedDevice(DEVICE_KIND_UEFI, CopyBootDevice(&Record));
  Record.Key = 0x14;
  AppendTrackedDevice(DEVICE_KIND_UEFI, CopyBootDevice(&Record));
  EXPECT_EQ(TrackedDeviceCount(DEVICE_KIND_UEFI), 3u);
  EXPECT_EQ(TrackedDeviceCount(DEVICE_KIND_LEGACY), 0u);

  BootDeviceWalker Walk(TrackedDevices(DEVICE_KIND_UEFI));
  // The record just handed out may be removed, so the walker must not depend on it to find the
  // next one.
  while (BOOT_DEVICE *D = Walk.Next()) {
    // Takes out the middle of three, so the neighbours 0x12 and 0x14 have to be joined up again.
    if (D->Key == 0x13) RemoveTrackedDevice(D);
  }
  std::vector<uint64_t> Keys;
  BootDeviceWalker Again(TrackedDevices(DEVICE_KIND_UEFI));
  while (BOOT_DEVICE *D = Again.Next()) Keys.push_back(D->Key);
  EXPECT_EQ(Keys, (std::vector<uint64_t>{0x12, 0x14}));
  // What is left is freed by ResetDeviceCategoryState (the fixture checks for leaks).
}

TEST_F(DeviceCategoriesTest, CapacityStartsAt25AndNeverShrinks) {
  DEVICE_KIND_STATE *Uefi = GetDeviceKindState(DEVICE_KIND_UEFI);
  DEVICE_KIND_STATE *Legacy = GetDeviceKindState(DEVICE_KIND_LEGACY);
  ASSERT_NE(Uefi, nullptr);
  // Each kind has a state of its own; the last check of this test relies on that.
  ASSERT_NE(Uefi, Legacy);
  EXPECT_EQ(GetDeviceKindState(DEVICE_KIND_COUNT), nullptr);
  EXPECT_EQ(PresentCapacity(Uefi), 25u);
  // 3 + 4 is 7, which stays below the starting capacity of 25.
  EXPECT_EQ(UpdatePresentCapacity(Uefi, 3, 4), 25u);
  // 20 + 10 is 30, which exceeds 25 and becomes the new capacity.
  EXPECT_EQ(UpdatePresentCapacity(Uefi, 20, 10), 30u);
  // A need of only 2 keeps the 30 reached before.
  EXPECT_EQ(UpdatePresentCapacity(Uefi, 1, 1), 30u);
  // The growth of the UEFI state has not carried over to the legacy one.
  EXPECT_EQ(PresentCapacity(Legacy), 25u);
}
