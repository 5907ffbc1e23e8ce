// The firmware's own boot manager of the emulator: the automatic options it keeps for the devices,
// the repairs it makes between boots, the boot priority list, and the refusal of bad keys. The
// expectations follow the rules that vm/scenarios/firmware-options.sh pins on OVMF.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "emulator/boot_moments.h"
#include "emulator/firmware_boot_manager.h"
#include "emulator/machine_file.h"
#include "platform/guids.h"

namespace {

using nlohmann::json;

// A GPT disk with an ESP on SATA port 0, an NVMe disk, a USB stick and a network card. The stick
// is not removable unless asked (the firmware numbers a removable disk's option before the others).
json MachineJson(bool WithNvme, bool RemovableStick = false) {
  json Disks = json::array();
  Disks.push_back(json::parse(R"({"id": "ssd0", "bus": "sata", "port": 0, "model": "ZQ SSD", "serial": "S0001",
      "scheme": "gpt", "partitions": [{"type": "esp", "size_mib": 34, "guid": "0E6A1C55-31B8-4A4E-8D0C-2F1E6B9A7C01"}]})"));
  if (WithNvme)
    Disks.push_back(json::parse(R"({"id": "nvme1", "bus": "nvme", "model": "ZQ NVMe", "serial": "N0002",
        "scheme": "gpt", "partitions": [{"type": "basic", "size_mib": 8}]})"));
  json M = {{"drivers", json::array()}, {"moments", {"variable_arch"}}};
  M["platform"] = {
      {"disks", Disks},
      {"usb", json::parse(R"([{"id": "stick", "port": 2, "manufacturer": "ZQ", "product": "Flash Stick",
          "serial": "U42", "scheme": "mbr", "partitions": [{"type": 12, "size_mib": 8}]}])")},
      {"network", json::parse(R"([{"id": "nic", "mac": "52:54:00:12:34:56", "ipv4": true}])")},
      {"firmware_boot_manager", {{"boot_priority", {"ssd0", "nvme1", "stick", "nic"}}}},
  };
  M["platform"]["usb"][0]["removable"] = RemovableStick;
  return M;
}

struct Option {
  uint32_t Attributes = 0;
  std::u16string Description;
  std::vector<uint8_t> Path;
  std::vector<uint8_t> OptionalData;
};

class FirmwareBootManagerTest : public ::testing::Test {
 protected:
  void Load(const json &Machine) {
    std::string Error;
    emu::MachineDescription D;
    ASSERT_TRUE(emu::ParseMachineDescription(Machine.dump(), &D, &Error)) << Error;
    emu::ApplyMachineDescription(D, M);
  }
  // One boot with no driver; returns the firmware boot manager's outcome.
  std::string Boot() {
    M.BeginBoot();
    emu::RunBootMoments(M, {"variable_arch"}, true, [] {});
    std::string Outcome = "(none)";
    for (const emu::ServiceCallRecord &C : M.Records().ServiceCalls)
      if (C.Operation == "firmware_boot_manager") Outcome = C.OutcomeText;
    M.EndBoot();
    return Outcome;
  }
  std::vector<uint16_t> BootOrder() {
    std::vector<uint16_t> List;
    if (const emu::StoredVariable *V = M.Variables().Find(u"BootOrder", gEfiGlobalVariableGuid))
      for (size_t i = 0; i + 1 < V->Data.size(); i += 2) List.push_back(static_cast<uint16_t>(V->Data[i] | V->Data[i + 1] << 8));
    return List;
  }
  static std::u16string Name(uint16_t Number) {
    char Text[9];
    std::snprintf(Text, sizeof(Text), "Boot%04X", Number);
    return std::u16string(Text, Text + 8);
  }
  bool Read(uint16_t Number, Option *Out) {
    const emu::StoredVariable *V = M.Variables().Find(Name(Number), gEfiGlobalVariableGuid);
    if (V == nullptr) return false;
    const std::vector<uint8_t> &D = V->Data;
    Out->Attributes = D[0] | D[1] << 8 | D[2] << 16 | static_cast<uint32_t>(D[3]) << 24;
    size_t PathLength = D[4] | D[5] << 8, At = 6;
    Out->Description.clear();
    for (; D[At] != 0 || D[At + 1] != 0; At += 2) Out->Description.push_back(static_cast<char16_t>(D[At] | D[At + 1] << 8));
    At += 2;
    Out->Path.assign(D.begin() + At, D.begin() + At + PathLength);
    Out->OptionalData.assign(D.begin() + At + PathLength, D.end());
    return true;
  }
  void Write(uint16_t Number, const Option &O) {
    M.Variables().Put(Name(Number), gEfiGlobalVariableGuid, 7,
                      emu::EncodeLoadOption(O.Attributes, O.Description, O.Path, O.OptionalData, false, 0));
  }
  void WriteOrder(const std::vector<uint16_t> &List) {
    std::vector<uint8_t> Bytes;
    for (uint16_t N : List) {
      Bytes.push_back(static_cast<uint8_t>(N));
      Bytes.push_back(static_cast<uint8_t>(N >> 8));
    }
    M.Variables().Put(u"BootOrder", gEfiGlobalVariableGuid, 7, Bytes);
  }
  // The whole path of a described device or partition, without its end node.
  std::vector<uint8_t> PathOf(const std::string &Id) {
    std::vector<uint8_t> P = M.Devices().DevicePath(Id);
    P.resize(P.size() - 4);
    return P;
  }
  emu::Machine M;
};

std::vector<uint8_t> EndNode() { return {0x7f, 0xff, 0x04, 0x00}; }

TEST_F(FirmwareBootManagerTest, EveryDeviceGetsOneAutomaticOptionInTheBootPriorityAndTheStoreThenStaysAsItIs) {
  Load(MachineJson(true));
  EXPECT_EQ(Boot(), "created Boot0000 Boot0001 Boot0002 Boot0003");
  const std::pair<uint16_t, std::pair<const char16_t *, const char *>> Expected[] = {
      {0, {u"UEFI ZQ SSD S0001 ", "ssd0"}},
      {1, {u"UEFI ZQ NVMe N0002 1", "nvme1"}},
      {2, {u"UEFI ZQ Flash Stick U42", "stick"}},
      {3, {u"UEFI PXEv4 (MAC:525400123456)", "nic"}},
  };
  for (const auto &[Number, What] : Expected) {
    Option O;
    ASSERT_TRUE(Read(Number, &O)) << Number;
    EXPECT_EQ(O.Attributes, 1u);
    EXPECT_EQ(O.Description, What.first);
    std::vector<uint8_t> Path = PathOf(What.second);
    for (uint8_t B : EndNode()) Path.push_back(B);
    EXPECT_EQ(O.Path, Path) << What.second;
    EXPECT_EQ(O.OptionalData, emu::kFirmwareOptionMarker);
  }
  EXPECT_EQ(BootOrder(), (std::vector<uint16_t>{0, 1, 2, 3}));
  const std::vector<emu::StoredVariable> Before = M.Variables().All();
  EXPECT_EQ(Boot(), "unchanged");
  const std::vector<emu::StoredVariable> After = M.Variables().All();
  ASSERT_EQ(After.size(), Before.size());
  for (size_t i = 0; i < After.size(); ++i) EXPECT_EQ(After[i].Data, Before[i].Data) << i;
}

// A removable disk's option is made first, whatever its place in the boot priority; BootOrder
// still follows the priority.
TEST_F(FirmwareBootManagerTest, ARemovableDiskIsNumberedBeforeTheFixedOnes) {
  Load(MachineJson(true, /*RemovableStick=*/true));
  EXPECT_EQ(Boot(), "created Boot0000 Boot0001 Boot0002 Boot0003");
  const std::pair<uint16_t, const char16_t *> Expected[] = {
      {0, u"UEFI ZQ Flash Stick U42"}, {1, u"UEFI ZQ SSD S0001 "}, {2, u"UEFI ZQ NVMe N0002 1"},
      {3, u"UEFI PXEv4 (MAC:525400123456)"}};
  for (const auto &[Number, Description] : Expected) {
    Option O;
    ASSERT_TRUE(Read(Number, &O)) << Number;
    EXPECT_EQ(O.Description, Description);
  }
  EXPECT_EQ(BootOrder(), (std::vector<uint16_t>{1, 2, 0, 3}));
  EXPECT_EQ(Boot(), "unchanged");
}

// A DVD drive is removable: its option comes before the fixed disks' too, with or without a disc
// (OVMF makes one for an empty drive), described as a SATA disk is; a fixed disk reporting no media
// gets none. Removable devices are numbered in boot priority among themselves (the stick first).
TEST_F(FirmwareBootManagerTest, ADvdDriveGetsAnOptionFirstEvenWhenEmpty) {
  for (bool Disc : {true, false}) {
    SCOPED_TRACE(Disc ? "with a disc" : "empty");
    json Machine = MachineJson(true, /*RemovableStick=*/true);
    json Dvd = {{"id", "dvd"}, {"bus", "sata"}, {"port", 1}, {"cdrom", true}, {"model", "QEMU DVD-ROM"},
                {"serial", "QM00003"}, {"media_present", Disc}};
    Machine["platform"]["disks"].push_back(Dvd);
    json Dark = {{"id", "dark"}, {"bus", "sata"}, {"port", 2}, {"media_present", false}};
    Machine["platform"]["disks"].push_back(Dark);
    Machine["platform"]["firmware_boot_manager"]["boot_priority"] = {"ssd0", "nvme1", "stick", "nic", "dvd", "dark"};
    Load(Machine);
    EXPECT_EQ(Boot(), "created Boot0000 Boot0001 Boot0002 Boot0003 Boot0004");
    Option O;
    ASSERT_TRUE(Read(0, &O));
    EXPECT_EQ(O.Description, u"UEFI ZQ Flash Stick U42");
    ASSERT_TRUE(Read(1, &O));
    EXPECT_EQ(O.Description, u"UEFI QEMU DVD-ROM QM00003 ");
    std::vector<uint8_t> Path = PathOf("dvd");
    for (uint8_t B : EndNode()) Path.push_back(B);
    EXPECT_EQ(O.Path, Path);
    EXPECT_EQ(BootOrder(), (std::vector<uint16_t>{2, 3, 0, 4, 1}));
    M.Variables().Erase(u"BootOrder", gEfiGlobalVariableGuid);
    for (uint16_t Number = 0; Number < 5; ++Number) M.Variables().Erase(Name(Number), gEfiGlobalVariableGuid);
  }
}

// With a boot priority list, a device it does not name gets no option, in any boot (OVMF makes
// none for a device without a boot index beside devices with one).
TEST_F(FirmwareBootManagerTest, ADeviceLeftOutOfTheBootPriorityGetsNoOption) {
  json Machine = MachineJson(true, /*RemovableStick=*/true);
  Machine["platform"]["firmware_boot_manager"]["boot_priority"] = {"ssd0", "nvme1", "nic"};
  Load(Machine);
  EXPECT_EQ(Boot(), "created Boot0000 Boot0001 Boot0002");
  Option O;
  for (uint16_t Number : {0, 1, 2}) {
    ASSERT_TRUE(Read(Number, &O));
    EXPECT_NE(O.Description, u"UEFI ZQ Flash Stick U42") << Number;
  }
  EXPECT_EQ(BootOrder(), (std::vector<uint16_t>{0, 1, 2}));
  EXPECT_EQ(Boot(), "unchanged");
}

// A USB device's "location_serial" is the serial a QEMU host controller's device reports when
// given none, made of the controller's PCI address and the port (counted from 1); the firmware's
// description ends with it.
TEST_F(FirmwareBootManagerTest, ALocationSerialNamesTheControllerAndThePort) {
  struct Case {
    const char *Stick;  // the "usb" entry beside its id, strings and "location_serial"
    const char16_t *Description;
  };
  const Case Cases[] = {
      {R"("controller": "xhci", "port": 0)", u"UEFI QEMU QEMU USB HARDDRIVE 1-0000:00:02.0-1"},
      {R"("controller": "xhci", "port": 11)", u"UEFI QEMU QEMU USB HARDDRIVE 1-0000:00:02.0-12"},
      {R"("controller": "xhci.1a", "port": 2)", u"UEFI QEMU QEMU USB HARDDRIVE 1-0000:03:1a.5-3"},
      {R"("port": 1)", u"UEFI QEMU QEMU USB HARDDRIVE 1-0000:00:14.0-2"},  // the implicit controller
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Stick);
    json Machine = {{"drivers", json::array()}, {"moments", {"variable_arch"}}};
    Machine["platform"] = json::parse(std::string(R"({"firmware_boot_manager": true,
        "pci": [{"id": "xhci", "device": 2, "class": [12, 3, 48]},
                {"id": "xhci.1a", "bus": 3, "device": 26, "function": 5, "class": [12, 3, 48]}],
        "usb": [{"id": "stick", "manufacturer": "QEMU", "product": "QEMU USB HARDDRIVE", "location_serial": true, )") +
                                      C.Stick + "}]}");
    Load(Machine);
    ASSERT_EQ(Boot(), "created Boot0000");
    Option O;
    ASSERT_TRUE(Read(0, &O));
    EXPECT_EQ(O.Description, C.Description);
    M.Variables().Erase(Name(0), gEfiGlobalVariableGuid);
    M.Variables().Erase(u"BootOrder", gEfiGlobalVariableGuid);
  }
  const std::pair<const char *, const char *> Bad[] = {
      {R"({"id": "stick", "location_serial": true, "serial": "S1"})", "platform.usb[0].location_serial: give \"serial\" or"},
      {R"({"id": "stick", "location_serial": true, "controller": "none"})",
       "platform.usb[0].location_serial: the controller \"none\" is not an entry of platform.pci"},
  };
  for (const auto &[Stick, Expected] : Bad) {
    json Machine = {{"drivers", json::array()}, {"platform", {{"usb", json::array({json::parse(Stick)})}}}};
    emu::MachineDescription D;
    std::string Error;
    EXPECT_FALSE(emu::ParseMachineDescription(Machine.dump(), &D, &Error)) << Stick;
    EXPECT_EQ(Error.rfind(Expected, 0), 0u) << Error;
  }
  json Sata = {{"drivers", json::array()},
               {"platform", {{"disks", json::array({{{"id", "d"}, {"bus", "sata"}, {"location_serial", true}}})}}}};
  emu::MachineDescription D;
  std::string Error;
  EXPECT_FALSE(emu::ParseMachineDescription(Sata.dump(), &D, &Error));
  EXPECT_EQ(Error, "platform.disks[0].location_serial: only for a USB device");
}

TEST_F(FirmwareBootManagerTest, OptionsChangedBetweenBootsAreRepairedAsTheFirmwareRepairsThem) {
  Load(MachineJson(true));
  Boot();
  Option Disk, Nic;
  ASSERT_TRUE(Read(0, &Disk));
  ASSERT_TRUE(Read(3, &Nic));
  // A pass renames the disk's option, drops the marker of the card's, deactivates the stick's,
  // unlists the NVMe disk's, and adds two options of its own: a short-form path to the ESP and a
  // path to a SATA port with no disk.
  Option Renamed = Disk;
  Renamed.Description = u"ZQ SSD";
  Write(0, Renamed);
  Option NoMarker = Nic;
  NoMarker.OptionalData.clear();
  Write(3, NoMarker);
  Option Stick;
  ASSERT_TRUE(Read(2, &Stick));
  Stick.Attributes = 0;
  Write(2, Stick);
  Option Short{1, u"Our short form", {}, {'Z', 'Q'}};
  std::vector<uint8_t> Esp = PathOf("ssd0.1");
  std::vector<uint8_t> Hd(Esp.end() - 42, Esp.end());
  ASSERT_EQ(Hd[0], 0x04);
  ASSERT_EQ(Hd[1], 0x01);
  Short.Path = Hd;
  for (uint8_t B : EndNode()) Short.Path.push_back(B);
  Write(0x300, Short);
  Option Nowhere = Short;
  Nowhere.Description = u"Our option on an empty port";
  Nowhere.Path = PathOf("ssd0");
  Nowhere.Path[Nowhere.Path.size() - 6] = 5;  // Sata(0x5,...): the HBA port number
  for (uint8_t B : EndNode()) Nowhere.Path.push_back(B);
  Write(0x301, Nowhere);
  WriteOrder({0, 2, 3, 0x300, 0x301});

  EXPECT_EQ(Boot(), "created Boot0000 Boot0001 Boot0002 Boot0004; deleted Boot0000 Boot0001 Boot0002 Boot0301");
  // The firmware's options come back as it writes them, at the lowest free numbers; the option
  // without the marker is no longer the firmware's: it stays, and the card gets a new one.
  Option O;
  ASSERT_TRUE(Read(0, &O));
  EXPECT_EQ(O.Description, u"UEFI ZQ SSD S0001 ");
  ASSERT_TRUE(Read(2, &O));
  EXPECT_EQ(O.Attributes, 1u);
  ASSERT_TRUE(Read(3, &O));
  EXPECT_TRUE(O.OptionalData.empty());
  ASSERT_TRUE(Read(4, &O));
  EXPECT_EQ(O.OptionalData, emu::kFirmwareOptionMarker);
  EXPECT_TRUE(Read(0x300, &O)) << "a short-form path to a device of the priority list is kept";
  EXPECT_FALSE(Read(0x301, &O)) << "a path that leads to no device of the priority list is deleted";
  // Sorted by the device each entry leads to; our option was listed before the re-created one.
  EXPECT_EQ(BootOrder(), (std::vector<uint16_t>{0x300, 0, 1, 2, 3, 4}));

  // A firmware option moved to another number is still the firmware's.
  Option Moved;
  ASSERT_TRUE(Read(1, &Moved));
  Write(0x100, Moved);
  M.Variables().Erase(Name(1), gEfiGlobalVariableGuid);
  WriteOrder({0x300, 0, 0x100, 2, 3, 4});
  EXPECT_EQ(Boot(), "unchanged");
}

// Options of others are kept; an inactive one leaves BootOrder (its variable stays), an active one
// stays listed. The drivers' options carry the marker followed by their trailer: not the firmware's.
TEST_F(FirmwareBootManagerTest, InactiveOptionsOfOthersLeaveBootOrder) {
  Load(MachineJson(true));
  Boot();
  std::vector<uint8_t> WithTrailer = emu::kFirmwareOptionMarker;
  for (uint8_t B : {0x13, 0x88, 0xd2, 0x02, 0x49, 0x53, 0x51, 0x5a}) WithTrailer.push_back(B);
  std::vector<uint8_t> Path = PathOf("ssd0");
  for (uint8_t B : EndNode()) Path.push_back(B);
  Write(0x302, Option{0, u"ZQ Disk", Path, WithTrailer});
  Write(0x303, Option{1, u"ZQ Disk active", Path, WithTrailer});
  Write(0x304, Option{0, u"ZQ Disk plain", Path, {'Z', 'Q'}});
  WriteOrder({0x302, 0x303, 0x304, 0, 1, 2, 3});
  EXPECT_EQ(Boot(), "unlisted Boot0302 Boot0304");
  EXPECT_EQ(BootOrder(), (std::vector<uint16_t>{0x303, 0, 1, 2, 3}));
  Option O;
  EXPECT_TRUE(Read(0x302, &O));
  EXPECT_EQ(O.OptionalData, WithTrailer);
  EXPECT_EQ(Boot(), "unchanged");
}

TEST_F(FirmwareBootManagerTest, TheOptionsOfADeviceThatIsGoneAreDeleted) {
  Load(MachineJson(true));
  Boot();
  std::vector<emu::StoredVariable> Store = M.Variables().All();
  // The same store on the machine without its NVMe disk.
  Load(MachineJson(false));
  M.Variables().PutAll(Store);
  EXPECT_EQ(Boot(), "deleted Boot0001");
  EXPECT_EQ(BootOrder(), (std::vector<uint16_t>{0, 2, 3}));
}

// The options of a network card, one per load file, as OVMF makes them for a virtio card with its
// network stack (seen in the VM's store): the MAC handle's, then PXE over IPv4 and IPv6, then HTTP
// over both; the second "PXEv4" of one card gets " 2", and each card counts on its own. The node
// bytes after the MAC node are OVMF's: an all-zero IPv4 node, an IPv6 node whose prefix length is
// 64, an empty Uri().
TEST_F(FirmwareBootManagerTest, EveryLoadFileOfACardGetsItsOptionInTheOrderAndWithTheNamesOvmfGives) {
  const std::vector<uint8_t> Ipv4 = {0x03, 0x0c, 0x1b, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                     0,    0,    0,    0,    0, 0, 0, 0, 0, 0};
  std::vector<uint8_t> Ipv6 = {0x03, 0x0d, 0x3c, 0x00};
  Ipv6.resize(60, 0);
  Ipv6[4 + 39] = 0x40;
  const std::vector<uint8_t> Uri = {0x03, 0x18, 0x04, 0x00};
  auto Cat = [](std::vector<uint8_t> A, const std::vector<uint8_t> &B) {
    A.insert(A.end(), B.begin(), B.end());
    return A;
  };
  struct Expect {
    const char16_t *Description;
    std::vector<uint8_t> Tail;  // the nodes after the card's MAC node
  };
  struct Case {
    const char *Card;  // the card's keys besides id and mac
    std::vector<Expect> Options;
  };
  const Case Cases[] = {
      {R"("ipv4": true, "ipv6": true, "http": true, "mac_load_file": true)",
       {{u"UEFI PXEv4 (MAC:525400123456)", {}},
        {u"UEFI PXEv4 (MAC:525400123456) 2", Ipv4},
        {u"UEFI PXEv6 (MAC:525400123456)", Ipv6},
        {u"UEFI HTTPv4 (MAC:525400123456)", Cat(Ipv4, Uri)},
        {u"UEFI HTTPv6 (MAC:525400123456)", Cat(Ipv6, Uri)}}},
      {R"("ipv4": true)", {{u"UEFI PXEv4 (MAC:525400123456)", Ipv4}}},
      {R"("ipv4": false, "ipv6": true, "mac_load_file": true)",
       {{u"UEFI PXEv6 (MAC:525400123456)", {}}, {u"UEFI PXEv6 (MAC:525400123456) 2", Ipv6}}},
      {R"("ipv4": true, "ipv6": false, "http": true)",
       {{u"UEFI PXEv4 (MAC:525400123456)", Ipv4}, {u"UEFI HTTPv4 (MAC:525400123456)", Cat(Ipv4, Uri)}}},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Card);
    json Machine = MachineJson(false);
    Machine["platform"]["usb"] = json::array();
    Machine["platform"]["network"] =
        json::parse(std::string(R"([{"id": "nic", "mac": "52:54:00:12:34:56", )") + C.Card + "}]");
    Machine["platform"]["firmware_boot_manager"] = {{"boot_priority", {"ssd0", "nic"}}};
    Load(Machine);
    for (const emu::StoredVariable &V : M.Variables().All()) M.Variables().Erase(V.Name, V.Guid);
    Boot();
    const std::vector<uint8_t> Mac = PathOf("nic.mac");
    ASSERT_EQ(BootOrder().size(), C.Options.size() + 1);
    for (size_t i = 0; i < C.Options.size(); ++i) {
      SCOPED_TRACE(i);
      Option O;
      ASSERT_TRUE(Read(static_cast<uint16_t>(i + 1), &O));
      EXPECT_EQ(O.Description, C.Options[i].Description);
      EXPECT_EQ(O.Path, Cat(Cat(Mac, C.Options[i].Tail), EndNode()));
      EXPECT_EQ(O.OptionalData, emu::kFirmwareOptionMarker);
      EXPECT_EQ(BootOrder()[i + 1], i + 1);
    }
    EXPECT_EQ(Boot(), "unchanged");
  }
}

// Two cards: each card's options together, in the boot priority of the cards; the " 2" is per card.
TEST_F(FirmwareBootManagerTest, TwoCardsKeepTheirOptionsTogetherInTheBootPriority) {
  json Machine = MachineJson(false);
  Machine["platform"]["usb"] = json::array();
  Machine["platform"]["network"] = json::parse(R"([
      {"id": "nic0", "mac": "52:54:00:12:34:56", "ipv6": true, "http": true, "mac_load_file": true},
      {"id": "nic1", "mac": "52:54:00:12:34:78", "ipv6": true, "http": true, "mac_load_file": true}])");
  Machine["platform"]["firmware_boot_manager"] = {{"boot_priority", {"ssd0", "nic1", "nic0"}}};
  Load(Machine);
  EXPECT_EQ(Boot(), "created Boot0000 Boot0001 Boot0002 Boot0003 Boot0004 Boot0005 Boot0006 Boot0007 Boot0008 "
                    "Boot0009 Boot000A");
  Option O;
  ASSERT_TRUE(Read(2, &O));
  EXPECT_EQ(O.Description, u"UEFI PXEv4 (MAC:525400123478) 2");
  ASSERT_TRUE(Read(7, &O));
  EXPECT_EQ(O.Description, u"UEFI PXEv4 (MAC:525400123456) 2");
  // A pass that moved the entries ending in IPv4/IPv6 last, apart from their card's other options:
  // the firmware sorts them back under their card, keeping the order within each card.
  WriteOrder({0, 1, 4, 5, 6, 9, 10, 2, 3, 7, 8});
  EXPECT_EQ(Boot(), "BootOrder sorted");
  EXPECT_EQ(BootOrder(), (std::vector<uint16_t>{0, 1, 4, 5, 2, 3, 6, 9, 10, 7, 8}));
}

TEST_F(FirmwareBootManagerTest, OffByDefaultAndBadKeysAreRefusedWithTheirPath) {
  json Plain = MachineJson(true);
  Plain["platform"].erase("firmware_boot_manager");
  Load(Plain);
  EXPECT_EQ(Boot(), "(none)");
  EXPECT_EQ(M.Variables().Find(u"BootOrder", gEfiGlobalVariableGuid), nullptr);

  const std::pair<json, const char *> Bad[] = {
      {1, "platform.firmware_boot_manager: expected true, false or an object"},
      {{{"boot_priority", "ssd0"}}, "platform.firmware_boot_manager.boot_priority: expected a list of device ids"},
      {{{"boot_priority", {"ssd0", 3}}}, "platform.firmware_boot_manager.boot_priority[1]: expected a device id"},
      {{{"boot_priority", {"ssd0", "ssd0"}}}, "platform.firmware_boot_manager.boot_priority[1]: device id listed twice"},
      {{{"boot_prio", {"ssd0"}}}, "platform.firmware_boot_manager.boot_prio: unknown key"},
  };
  for (const auto &[Value, Expected] : Bad) {
    json Machine = MachineJson(true);
    Machine["platform"]["firmware_boot_manager"] = Value;
    emu::MachineDescription D;
    std::string Error;
    EXPECT_FALSE(emu::ParseMachineDescription(Machine.dump(), &D, &Error)) << Value;
    EXPECT_EQ(Error.rfind(Expected, 0), 0u) << Error;
  }
}

}  // namespace
