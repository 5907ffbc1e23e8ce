// The boot-device inventory fake and the machine-file "platform" object: lists as Sequencer walks
// them, the record layout, the counted calls, the example machine and the messages for bad input.
#include <cstdio>
#include <fstream>

#include "emulator/machine_file.h"
#include "fakes/boot_device_inventory.h"
#include "interfaces/boot_device_filter.h"
#include "interfaces/platform_services.h"
#include "tests/emulator/devices_support.h"

namespace {

// Checks the fake boot-device inventory from two sides: through the platform services protocol
// that an emulated machine publishes, and directly on a BootDeviceInventory object. The fixture
// tests describe a machine, by a machine file, a JSON text or Hw().Inventory(), and read the
// resulting lists and protocols back as firmware code would. A description has to be in place
// before the devices are installed, so LoadExample ends the running boot, applies the file and
// begins a new one. The plain tests need no booted machine: they check record bytes, parser
// messages and the exit status of bootsim.
class InventoryTest : public DevicesTest {
 protected:
  void LoadExample() {
    emu::MachineDescription D;
    std::string Error;
    ASSERT_TRUE(emu::LoadMachineFile(ZQ_SOURCE_DIR "/machines/disks-usb-pxe.json", &D, &Error)) << Error;
    M.EndBoot();
    emu::ApplyMachineDescription(D, M);
    M.BeginBoot();
    // The library is initialized again for the new boot, with a fresh image handle, before a test
    // uses gBS or gImageHandle.
    InitializeLibrary(M.NewImageHandle("test"), M.SystemTable());
  }
  // Follows ForwardLink until it comes back to the head, which is no device itself and is not
  // collected. The cast holds only while Link is the first member of BOOT_DEVICE. An empty list,
  // whose head points at itself, gives an empty vector.
  static std::vector<BOOT_DEVICE *> Walk(LIST_ENTRY *Head) {
    std::vector<BOOT_DEVICE *> Out;
    // The size bound ends the walk on a damaged ring that never returns to the head. It stops at
    // kMaxDevices + 1 entries, one more than a full list holds, so a list that is too long still
    // fails a size comparison.
    for (LIST_ENTRY *L = Head->ForwardLink; L != Head && Out.size() <= BootDeviceInventory::kMaxDevices; L = L->ForwardLink)
      Out.push_back(reinterpret_cast<BOOT_DEVICE *>(L));
    return Out;
  }
};

// The expectations mirror the contents of machines/disks-usb-pxe.json. Ids, order, keys, slots,
// names and media there have to change together with this test.
TEST_F(InventoryTest, ExampleMachinePublishesItsDevicesThroughPlatformServices) {
  LoadExample();
  auto *Ps = LocateProtocolInterface<PLATFORM_SERVICES_PROTOCOL>(gPlatformServicesProtocolGuid);
  ASSERT_NE(Ps, nullptr);
  ASSERT_NE(Ps->UefiDeviceList, nullptr);
  std::vector<BOOT_DEVICE *> Uefi = Walk(Ps->UefiDeviceList);
  ASSERT_EQ(Uefi.size(), 4u);
  const char *Ids[] = {"ssd0", "hdd1", "stick", "pxe0"};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(Ids[i]);
    EXPECT_EQ(Uefi[i]->Key, i + 1);
    // The record has to carry the same path bytes as the hardware gives the device, or an entry
    // could not be matched to its installed handle.
    std::vector<uint8_t> Want = Hw().DevicePath(Ids[i]);
    ASSERT_FALSE(Want.empty());
    ASSERT_NE(Uefi[i]->DevicePath, nullptr);
    EXPECT_EQ(DevicePathSizeBounded(Uefi[i]->DevicePath, 4096), Want.size());
    EXPECT_EQ(std::memcmp(Uefi[i]->DevicePath, Want.data(), Want.size()), 0);
    EXPECT_NE(Hw().Handle(Ids[i]), nullptr) << "the device is installed";
    // The neighbour's back link has to point here. For the last device the neighbour is the list
    // head, so the closing link of the ring is checked as well.
    EXPECT_EQ(Uefi[i]->Link.ForwardLink->BackLink, &Uefi[i]->Link);
  }
  EXPECT_EQ(std::u16string(Uefi[0]->CategoryName), u"HDD:SATA");
  EXPECT_EQ(Uefi[2]->DeviceClass, BOOT_DEVICE_CLASS_REMOVABLE);
  EXPECT_EQ(Uefi[1]->Slot, 2);
  EXPECT_EQ(Uefi[3]->SortKey, 40u);
  // Display names are published through HII, where the drivers read them.
  EXPECT_NE(Uefi[0]->HiiHandle, nullptr);
  // String id 0 names no HII string, so a published name needs another value.
  EXPECT_NE(Uefi[0]->NameId, 0);
  EXPECT_NE(Uefi[0]->NameId, Uefi[1]->NameId);
  EXPECT_EQ(std::u16string(Hw().InventoryFake()->Name(BOOT_DEVICE_LIST_UEFI, 2)), u"Flash Stick");
  ASSERT_NE(Ps->LegacyDeviceList, nullptr);
  // A list without devices is still published as a head. A null pointer stands for a list the
  // platform does not have, as in NullMembersAndAFullFake.
  EXPECT_TRUE(Walk(Ps->LegacyDeviceList).empty());
  ASSERT_NE(Ps->ProtectedDescriptions, nullptr);
  ASSERT_EQ(Ps->ProtectedDescriptions->Count, 1u);
  EXPECT_EQ(std::u16string(Ps->ProtectedDescriptions->Descriptions[0]), u"Recovery Console");

  EXPECT_EQ(Ps->StartupCall(Ps), EFI_SUCCESS);
  Ps->ValueCall(0);
  // One call of each was made above, so a count of 1 also shows that loading the machine called
  // neither.
  EXPECT_EQ(Hw().InventoryFake()->StartupCalls(), 1u);
  EXPECT_EQ(Hw().InventoryFake()->ValueCalls(), 1u);

  // The example's media: the ESP's default file is an x64 application; the stick has an MBR.
  std::vector<uint8_t> Mbr = ReadBlocks(Hw().Handle("stick"), 0);
  // The partition table of an MBR starts at 0x1BE and byte 4 of an entry is its type, so this
  // reads offset 450 of the block.
  EXPECT_EQ(Mbr[0x1BE + 4], 12);
  // The disk signature sits at 0x1B8 in little-endian order; 3735928559 is 0xDEADBEEF, stored as
  // EF BE AD DE.
  EXPECT_EQ(Le32(Mbr, 0x1B8), 3735928559u);
  auto *Fs = Protocol<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL>(Hw().Handle("ssd0.1"), gEfiSimpleFileSystemProtocolGuid);
  ASSERT_NE(Fs, nullptr);
  EFI_FILE_PROTOCOL *Root = nullptr, *F = nullptr;
  ASSERT_EQ(Fs->OpenVolume(Fs, &Root), EFI_SUCCESS);
  ASSERT_EQ(Root->Open(Root, &F, u"\\EFI\\BOOT\\BOOTX64.EFI", EFI_FILE_MODE_READ, 0), EFI_SUCCESS);
  uint8_t Head[0x100];
  UINTN Size = sizeof Head;
  ASSERT_EQ(F->Read(F, &Size, Head), EFI_SUCCESS);
  // The machine field follows the four-byte PE signature. With the PE header at 0x80 it lies at
  // 0x84, low byte first: 0x64 and 0x86 give 0x8664. The offset is fixed here and not read from
  // 0x3C, so moving the header in the generated image breaks this check.
  EXPECT_EQ(Head[0x84] | (Head[0x85] << 8), 0x8664);
  F->Close(F);
  Root->Close(Root);
}

TEST_F(InventoryTest, GeneratedImagesCanBeLoadedAndStarted) {
  LoadExample();
  EFI_HANDLE Nic = Hw().Handle("pxe0");
  auto *L = Protocol<EFI_LOAD_FILE_PROTOCOL>(Nic, gEfiLoadFileProtocolGuid);
  ASSERT_NE(L, nullptr);
  std::vector<uint8_t> Path = PathOf(Nic);
  // Starts at 0 because the first call, without a buffer, writes the needed size here; the vector
  // below is sized from it.
  UINTN Size = 0;
  ASSERT_EQ(L->LoadFile(L, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path.data()), TRUE, &Size, nullptr),
            EFI_BUFFER_TOO_SMALL);
  std::vector<uint8_t> Image(Size);
  ASSERT_EQ(L->LoadFile(L, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path.data()), TRUE, &Size, Image.data()),
            EFI_SUCCESS);
  EFI_HANDLE Loaded = nullptr;
  // With a source buffer given, LoadImage takes the image from memory and the path only tells
  // where it came from.
  ASSERT_EQ(gBS->LoadImage(TRUE, gImageHandle, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path.data()), Image.data(),
                           Image.size(), &Loaded),
            EFI_SUCCESS);
  EXPECT_EQ(gBS->StartImage(Loaded, nullptr, nullptr), EFI_SUCCESS);
}

TEST_F(InventoryTest, NullMembersAndAFullFake) {
  // The flags have to be set before Install, which publishes the protocol from them. Present makes
  // the protocol appear at all, while a cleared Has flag leaves a null member in it.
  Hw().Inventory().Present = true;
  Hw().Inventory().HasUefiList = false;
  Hw().Inventory().HasProtectedTable = false;
  Hw().Install();
  auto *Ps = LocateProtocolInterface<PLATFORM_SERVICES_PROTOCOL>(gPlatformServicesProtocolGuid);
  ASSERT_NE(Ps, nullptr);
  EXPECT_EQ(Ps->UefiDeviceList, nullptr);
  EXPECT_EQ(Ps->ProtectedDescriptions, nullptr);
  ASSERT_NE(Ps->LegacyDeviceList, nullptr);
  EXPECT_EQ(Ps->LegacyDeviceList->ForwardLink, Ps->LegacyDeviceList) << "an empty list points at itself";

  BootDeviceInventory Fake;
  BOOT_DEVICE_SETUP S = {};
  S.Category = u"HDD:SATA";
  for (UINTN i = 0; i < BootDeviceInventory::kMaxDevices; ++i) {
    S.Key = i;
    ASSERT_EQ(Fake.AddDevice(BOOT_DEVICE_LIST_LEGACY, S), EFI_SUCCESS);
  }
  // The category in S is still valid, so the refusal comes from the list being full.
  EXPECT_EQ(Fake.AddDevice(BOOT_DEVICE_LIST_LEGACY, S), EFI_OUT_OF_RESOURCES);
  // A category of kMaxCategoryChars characters, not counting its terminator, is already too long.
  // It is offered to the UEFI list, which is still empty, so that the call cannot fail for want of
  // space.
  std::u16string Long(BootDeviceInventory::kMaxCategoryChars, u'X');
  S.Category = Long.c_str();
  EXPECT_EQ(Fake.AddDevice(BOOT_DEVICE_LIST_UEFI, S), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Fake.Count(BOOT_DEVICE_LIST_UEFI), 0u);
  EXPECT_EQ(Walk(Fake.Head(BOOT_DEVICE_LIST_LEGACY)).size(), BootDeviceInventory::kMaxDevices);
}

// A machine file's boot_device_filter installs BOOT_DEVICE_FILTER_PROTOCOL, which leaves out
// exactly the described devices it names.
TEST_F(InventoryTest, MachineFileFilterExcludesTheNamedDevices) {
  emu::MachineDescription D;
  std::string Error;
  ASSERT_TRUE(emu::ParseMachineDescription(
      R"({"platform": {"usb": [{"id": "stick", "removable": true}], "disks": [{"id": "ssd"}],
                       "boot_device_filter": {"exclude": ["stick"]}}})",
      &D, &Error))
      << Error;
  M.EndBoot();
  emu::ApplyMachineDescription(D, M);
  M.BeginBoot();
  InitializeLibrary(M.NewImageHandle("test"), M.SystemTable());
  auto *Filter = LocateProtocolInterface<BOOT_DEVICE_FILTER_PROTOCOL>(gBootDeviceFilterProtocolGuid);
  ASSERT_NE(Filter, nullptr);
  for (const auto &[Id, Want] : {std::pair<const char *, BOOLEAN>{"stick", FALSE}, {"ssd", TRUE}}) {
    std::vector<uint8_t> Path = Hw().DevicePath(Id);
    ASSERT_FALSE(Path.empty()) << Id;
    // Starts as TRUE, so the FALSE expected for the stick has to be written by the filter. The
    // status is EFI_SUCCESS for an excluded device too; the decision is in Include alone.
    BOOLEAN Include = TRUE;
    EXPECT_EQ(Filter->FilterBootDevice(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path.data()), &Include), EFI_SUCCESS);
    EXPECT_EQ(Include, Want) << Id;
  }
}

// Reads the record as raw bytes, because a changed member order or padding would still compile in
// code that uses the struct. Offset 16 follows the two link pointers; 32 and 72 hold pointers of
// eight bytes, so the layout is a 64-bit one.
TEST(BootDeviceLayout, FieldsSitAtTheSharedOffsets) {
  BootDeviceInventory Fake;
  // A lone end node, with type 0x7F, subtype 0xFF and length 4, is the shortest complete device
  // path.
  const uint8_t Path[4] = {0x7F, 0xFF, 4, 0};
  // The wide numbers have a different value in each byte, so a field at a shifted offset or with
  // the wrong width cannot match by chance.
  BOOT_DEVICE_SETUP S = {0x1122334455667788ull, reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Path), 4, u"N",
                         0x0102030405060708ull, 2, TRUE, FALSE, u"CDROM", 0x0A0B};
  ASSERT_EQ(Fake.AddDevice(BOOT_DEVICE_LIST_UEFI, S), EFI_SUCCESS);
  const uint8_t *R = reinterpret_cast<const uint8_t *>(Fake.Record(BOOT_DEVICE_LIST_UEFI, 0));
  uint64_t V;
  std::memcpy(&V, R + 16, 8);
  EXPECT_EQ(V, 0x1122334455667788ull);
  std::memcpy(&V, R + 56, 8);
  EXPECT_EQ(V, 0x0102030405060708ull);
  EXPECT_EQ(R[64], 2);
  EXPECT_EQ(R[65], 1);
  EXPECT_EQ(R[66], 0);
  EXPECT_EQ(R[80] | (R[81] << 8), 0x0A0B);
  const CHAR16 *Category;
  std::memcpy(&Category, R + 72, 8);
  EXPECT_EQ(std::u16string(Category), u"CDROM");
  const uint8_t *P;
  std::memcpy(&P, R + 32, 8);
  // Compares the bytes behind the pointer and not the pointer itself, so the test does not depend
  // on who owns the path.
  EXPECT_EQ(std::memcmp(P, Path, 4), 0);
}

TEST(PlatformFile, BadDevicesAreReportedWithTheirPath) {
  struct Case {
    const char *Platform;
    const char *Want;
  } Cases[] = {
      {R"({"disks": [{"id": "a", "bus": "scsi"}]})", "platform.disks[0].bus: unknown bus \"scsi\""},
      {R"({"disks": [{"id": "a", "blocks": 10, "colour": 1}]})", "platform.disks[0].colour: unknown key"},
      {R"({"disks": [{"id": "a", "partitions": [{"type": "esp"}]}]})", "platform.disks[0].partitions[0]: a partition needs"},
      {R"({"disks": [{"id": "a", "partitions": [{"size_mib": 2}, {"size_mib": 2, "start": 2100}]}]})",
       "platform: disk \"a\": partitions[1]: overlaps partitions[0]"},
      {R"({"disks": [{"id": "a", "files": {"\\X": {"pe": {"machine": "arm"}}}}]})", "unknown machine \"arm\""},
      {R"({"disks": [{"id": "a", "files": {"\\X": {"path": "no/such/file"}}}]})", "cannot read"},
      {R"({"network": [{"id": "n", "mac": "12:34"}]})", "platform.network[0].mac: \"12:34\" is not a MAC address"},
      {R"({"network": [{"id": "n", "load_status": "Lost"}]})", "unknown status \"Lost\""},
      {R"({"usb": [{"id": "u", "bus": "sata"}]})", "platform.usb[0].bus: an entry of \"usb\" is on the USB bus"},
      {R"({"inventory": {"uefi": [{"key": 1, "device": "nope"}]}})", "no device with id \"nope\""},
      {R"({"inventory": {"uefi": [{"key": 1}]}})", "give one of \"device\", \"device_path_hex\""},
      {R"({"boot_device_filter": {"exclude": ["nope"]}})", "boot_device_filter.exclude[0]: no device with id \"nope\""},
      {R"({"boot_device_filter": {"exclude": [7]}})", "platform.boot_device_filter.exclude[0]: expected the id"},
      {R"({"firmware_volumes": [{"id": "f", "files": [{"guid": "x"}]}]})", "platform.firmware_volumes[0].files[0].guid"},
  };
  for (const Case &C : Cases) {
    // Fresh for each case, so that a message left by the previous one cannot satisfy the search
    // below.
    emu::MachineDescription D;
    std::string Error;
    // The case text becomes the value of the "platform" key, which is why the reported paths start
    // there. Want may stand anywhere in the message, so wording around it can change.
    EXPECT_FALSE(emu::ParseMachineDescription(std::string(R"({"platform": )") + C.Platform + "}", &D, &Error)) << C.Platform;
    EXPECT_NE(Error.find(C.Want), std::string::npos) << "got: " << Error;
  }
}

TEST(PlatformFile, BootsimRunsTheExampleMachine) {
  // Needs a built bootsim in the build directory. The quotes keep paths with spaces whole for the
  // shell, and the output is dropped because only the exit status counts.
  std::string Command = std::string("'") + ZQ_BUILD_DIR "/bootsim' run '" ZQ_SOURCE_DIR "/machines/disks-usb-pxe.json' >/dev/null 2>&1";
  EXPECT_EQ(std::system(Command.c_str()), 0);
}

}  // namespace
