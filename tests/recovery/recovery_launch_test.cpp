// The recovery launch on described machines: the legacy boot of an MBR target with the marker
// armed, self-encrypting drives and their one cold reset, the graphics mode, the service entry.
#include <gtest/gtest.h>

#include "platform/device_path.h"
#include "platform/uefi_graphics_output.h"
#include "recovery/local_recovery_protocol.h"
#include "recovery/recovery_launch.h"
#include "recovery/recovery_target.h"
#include "recovery/self_encrypting.h"
#include "tests/recovery/recovery_fixture.h"

namespace {

using nlohmann::json;

class RecoveryLaunch : public RecoveryTest {};

// An NVMe self-encrypting disk without a recovery label, its BBS entry (class 1, sub-class 8, at
// the NVMe controller's location 0/0x1D/0) and the legacy option of that entry.
const char *kSelfEncryptingMachine = R"({
  "variables": [
    {"name": "BootOrder", "u16": [4]},
    {"name": "Boot0004", "load_option": {"attributes": 1, "description": "Harddisk: ZQ NVMe",
      "file_path_hex": "05010f00 0200 0000 5a51204e564d 00 02010c00d041030a00000000 01010600001d 7fff0400",
      "optional_data_hex": "0300", "tag": 16}},
    {"name": "ZQ_UefiBootOrder", "guid": "vendor", "data": "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000010000000000000000000000000000000000000000000000000000"},
    {"name": "ZQ_LegacyBootOrder", "guid": "vendor", "data": "0100010000000000000000000000000000000000000000000000000400000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000010001000000000000000000000000000000000000000000000000"},
    {"name": "ZQ_BootOptions", "guid": "vendor", "data": "000000000000"}
  ],
  "platform": {
    "legacy_region": true,
    "disks": [{"id": "nvme", "bus": "nvme", "blocks": 4096,
               "self_encrypting": {"protocols": [0, 1, 2], "locking": {"supported": true, "enabled": true, "locked": true}}}],
    "csm": {"bbs": [{"index": 3, "bus": 0, "device": 29, "function": 0, "class": 1, "subclass": 8,
                     "device_type": 2, "ibv2": 1, "description": "ZQ NVMe"}]}
  }
})";

json SelfEncryptingMachine() { return json::parse(kSelfEncryptingMachine); }

}  // namespace

TEST_F(RecoveryLaunch, MbrTargetBootsItsLegacyOptionWithTheMarkerArmed) {
  LoadMachine("mbr-ntfs.json");
  EXPECT_EQ(LaunchLocalRecovery(), EFI_DEVICE_ERROR);  // the legacy boot came back
  ASSERT_EQ(M.Csm().BootCalls().size(), 1u);
  const emu::LegacyBootCall &Call = M.Csm().BootCalls()[0];
  EXPECT_EQ(Call.Data, (std::vector<uint8_t>{0x02, 0x00}));  // BBS index 2: SATA port 1 of 0/0x1F/2
  EXPECT_EQ(Call.Priorities[2], 0);
  EXPECT_EQ(Marker()->Armed, 1);
  EXPECT_EQ(Marker()->Lba, 2048u);
  // The largest of 800x600, 1920x1080, 1024x768.
  ASSERT_TRUE(M.Devices().CurrentGraphicsMode());
  EXPECT_EQ(M.Devices().CurrentGraphicsMode()->Width, 1920u);
  EXPECT_EQ(M.Devices().CurrentGraphicsMode()->Height, 1080u);
}

TEST_F(RecoveryLaunch, MbrTargetWithoutLegacyRegionEndsAtTheMarker) {
  LoadMachine("mbr-ntfs.json", [](json &D) { D["platform"].erase("legacy_region"); });
  EXPECT_EQ(LaunchLocalRecovery(), EFI_NOT_FOUND);  // LocateProtocol's status for the arm
  EXPECT_TRUE(M.Csm().BootCalls().empty());
  EXPECT_EQ(StoredHandle(u"Mbr_OS_Recovery_Handle"), M.Devices().Handle("ssd1"));
}

TEST_F(RecoveryLaunch, MbrDiskWithoutBbsEntryIsNotBooted) {
  LoadMachine("mbr-ntfs.json", [](json &D) { D["platform"]["csm"]["bbs"].erase(1); });
  EXPECT_EQ(LaunchLocalRecovery(), EFI_SUCCESS);
  EXPECT_TRUE(M.Csm().BootCalls().empty());
}

TEST_F(RecoveryLaunch, NothingFoundDoesNothing) {
  LoadMachine("mbr-ntfs.json", [](json &D) { D["platform"]["disks"].erase(1); });
  EXPECT_EQ(LaunchLocalRecovery(), EFI_SUCCESS);
  EXPECT_EQ(M.Devices().CurrentGraphicsMode()->Width, 800u);  // the mode is left as it was
  EXPECT_TRUE(M.Csm().BootCalls().empty());
}

TEST_F(RecoveryLaunch, NoStoredTargetIsNotStarted) {
  LoadMachine("mbr-ntfs.json");
  EXPECT_EQ(LaunchRecoveryTarget(), EFI_NOT_STARTED);
  WriteVar(u"Mbr_OS_Recovery_Handle", gVendorVariableGuid, 2, std::vector<uint8_t>(8, 0));
  EXPECT_EQ(LaunchRecoveryTarget(), EFI_NOT_STARTED);
  WriteVar(u"Mbr_OS_Recovery_Handle", gVendorVariableGuid, 2, std::vector<uint8_t>(4, 1));  // not 8 bytes
  EXPECT_EQ(LaunchRecoveryTarget(), EFI_NOT_STARTED);
}

TEST_F(RecoveryLaunch, GptTargetTriesBothBootManagers) {
  // Both boot managers are on the ESP and return: the recovery boot manager is started first with
  // no load options, then the OS boot manager with " /RecoveryBCD", and the launch comes back. The
  // same on the ESP as mtools filled it, with the two images described over its files.
  for (bool FromVolume : {false, true}) {
    LoadMachine("gpt-recovery.json", [&](nlohmann::json &D) {
      if (FromVolume) D["platform"]["disks"][0]["partitions"][0]["files_from_volume"] = true;
    });
    EXPECT_EQ(LaunchLocalRecovery(), EFI_LOAD_ERROR) << FromVolume;
    EXPECT_EQ(StoredHandle(u"Gpt_OS_Recovery_Handle"), M.Devices().Handle("ssd0.1")) << FromVolume;
    EXPECT_EQ(M.Devices().CurrentGraphicsMode()->Width, 1920u) << FromVolume;
    const auto &Attempts = M.Records().BootAttempts;
    ASSERT_EQ(Attempts.size(), 2u) << FromVolume;
    EXPECT_EQ(Attempts[0].Kind, "image") << FromVolume;
    EXPECT_TRUE(Attempts[0].LoadOptions.empty()) << FromVolume;
    const char16_t Bcd[] = u" /RecoveryBCD";
    const auto *BcdBytes = reinterpret_cast<const uint8_t *>(Bcd);
    EXPECT_EQ(Attempts[1].LoadOptions, std::vector<uint8_t>(BcdBytes, BcdBytes + sizeof(Bcd))) << FromVolume;
    EXPECT_EQ(Attempts[1].LoadOptions.size(), 28u) << FromVolume;
  }
}

TEST_F(RecoveryLaunch, GptTargetWithoutRecoveryBootManagerStartsTheOsBootManager) {
  LoadMachine("gpt-recovery.json", [](json &D) {
    for (auto &Disk : D["platform"]["disks"])
      for (auto &Part : Disk["partitions"])
        if (Part.contains("files")) Part["files"].erase("\\EFI\\ZQ\\SystemRecovery\\bootmgfw.efi");
  });
  EXPECT_EQ(LaunchLocalRecovery(), EFI_LOAD_ERROR);
  const auto &Attempts = M.Records().BootAttempts;
  ASSERT_EQ(Attempts.size(), 1u);  // the first load failed: no start
  EXPECT_EQ(Attempts[0].LoadOptions.size(), 28u);
}

TEST_F(RecoveryLaunch, SelfEncryptingDriveCostsOneColdResetPerLaunch) {
  LoadMachineText(SelfEncryptingMachine().dump());
  // First launch: the fallback target is the drive; the variable is written and the machine resets.
  EXPECT_FALSE(M.RunGuarded([] { LaunchLocalRecovery(); }));
  uint32_t Attributes = 0;
  EXPECT_EQ(ReadVar(u"F11ColdReset", gVendorVariableGuid, &Attributes), std::vector<uint8_t>{0});
  EXPECT_EQ(Attributes, 3u);
  EXPECT_EQ(M.LastResetType(), EfiResetCold);
  EXPECT_EQ(M.Records().Resets, std::vector<std::string>{"cold"});
  EXPECT_TRUE(M.Csm().BootCalls().empty());
  Reboot();

  // The launch after the reset deletes the variable and boots the drive's legacy option; the
  // fallback has no LBA, so the marker is not armed.
  EXPECT_EQ(LaunchLocalRecovery(), EFI_DEVICE_ERROR);
  EXPECT_FALSE(HasVar(u"F11ColdReset"));
  ASSERT_EQ(M.Csm().BootCalls().size(), 1u);
  EXPECT_EQ(M.Csm().BootCalls()[0].Data, (std::vector<uint8_t>{0x03, 0x00}));
  EXPECT_EQ(Marker()->Lba, 0xFFFFFFFFu);
  EXPECT_EQ(Marker()->Armed, 0);
  EXPECT_GE(M.Devices().SecurityReceives("nvme"), 3u);
}

TEST_F(RecoveryLaunch, DrivesThatNeedNoReset) {
  struct {
    const char *Name;
    std::function<void(json &)> Edit;
  } Cases[] = {
      {"platform boolean 70", [](json &D) { D["platform"]["pcd"] = {{"tokens", {{"70", true}}}}; }},
      {"locking not enabled",
       [](json &D) { D["platform"]["disks"][0]["self_encrypting"]["locking"]["enabled"] = false; }},
      {"protocol 1 not listed", [](json &D) { D["platform"]["disks"][0]["self_encrypting"]["protocols"] = {0}; }},
      {"no SSC feature", [](json &D) { D["platform"]["disks"][0]["self_encrypting"]["ssc"] = 0; }},
      {"discovery fails", [](json &D) { D["platform"]["disks"][0]["self_encrypting"]["fail"] = "discovery"; }},
      {"protocol list fails", [](json &D) { D["platform"]["disks"][0]["self_encrypting"]["fail"] = "protocols"; }},
      // A drive reporting a 64 KiB protocol list whose entries lie past the buffer.
      {"oversized protocol list",
       [](json &D) { D["platform"]["disks"][0]["self_encrypting"]["protocols_hex"] = "000000000000ffff00"; }},
  };
  for (auto &C : Cases) {
    json D = SelfEncryptingMachine();
    C.Edit(D);
    LoadMachineText(D.dump());
    EXPECT_TRUE(M.RunGuarded([] { EXPECT_EQ(LaunchLocalRecovery(), EFI_DEVICE_ERROR); })) << C.Name;
    EXPECT_FALSE(HasVar(u"F11ColdReset")) << C.Name;
    EXPECT_EQ(M.Csm().BootCalls().size(), 1u) << C.Name;
  }
}

TEST_F(RecoveryLaunch, ResetIsSkippedWhenTheVariableCannotBeWritten) {
  LoadMachineText(SelfEncryptingMachine().dump());
  M.Variables().FailWritesOf(u"F11ColdReset", EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(M.RunGuarded([] { LaunchLocalRecovery(); }));
  EXPECT_TRUE(M.Records().Resets.empty());
  M.Variables().FailWritesOf(u"F11ColdReset", 0);
}

TEST_F(RecoveryLaunch, LargestGraphicsMode) {
  struct {
    std::vector<std::pair<uint32_t, uint32_t>> Modes;
    uint32_t Width, Height;
  } Cases[] = {
      {{{1024, 768}, {1920, 1080}, {800, 600}}, 1920, 1080},
      {{{1920, 1080}, {1920, 1200}, {1280, 1024}}, 1920, 1200},  // the taller of equal widths
      {{{640, 480}}, 640, 480},
  };
  for (auto &C : Cases) {
    json D = json::parse(R"({"platform": {}})");
    for (auto &[W, H] : C.Modes) D["platform"]["graphics_modes"].push_back({W, H});
    LoadMachineText(D.dump());
    EXPECT_EQ(SelectLargestGraphicsMode(), EFI_SUCCESS);
    EXPECT_EQ(M.Devices().CurrentGraphicsMode()->Width, C.Width);
    EXPECT_EQ(M.Devices().CurrentGraphicsMode()->Height, C.Height);
  }
  // Identical sizes: the lower mode number.
  LoadMachineText(R"({"platform": {"graphics_modes": [[800, 600], [1280, 1024], [1280, 1024]]}})");
  EXPECT_EQ(SelectLargestGraphicsMode(), EFI_SUCCESS);
  EXPECT_EQ(M.Devices().Graphics()->CurrentMode(), 1u);
  // No graphics output: nothing to change.
  LoadMachineText(R"({"platform": {}})");
  EXPECT_EQ(SelectLargestGraphicsMode(), EFI_UNSUPPORTED);
}

TEST_F(RecoveryLaunch, BbsIndexOfAVendorNodeDisk) {
  // A disk named by a hardware vendor node gets index 21 when the table is long enough.
  const uint8_t Path[] = {0x01, 0x04, 0x14, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                          0x7F, 0xFF, 0x04, 0x00};
  std::vector<BBS_TABLE> Table(22);
  UINT16 Index = 0;
  BBS_TABLE_VIEW View = {Table.data(), 22, nullptr};
  EXPECT_TRUE(FindRecoveryBbsIndex(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Path), &View, &Index));
  EXPECT_EQ(Index, 21);
  View.Count = 21;
  EXPECT_FALSE(FindRecoveryBbsIndex(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Path), &View, &Index));
}

TEST_F(RecoveryLaunch, EntryInstallsTheServiceOnTheImageHandle) {
  const std::string Rescuer = std::string(ZQ_DRIVER_DIR) + "/libRescuer.so";
  ASSERT_EQ(M.StartDriverObject("Rescuer", Rescuer), EFI_SUCCESS);
  VOID *Interface = nullptr;
  ASSERT_EQ(gBS->LocateProtocol(&gLocalRecoveryProtocolGuid, nullptr, &Interface), EFI_SUCCESS);
  auto *Service = static_cast<LOCAL_RECOVERY_PROTOCOL *>(Interface);
  // The driver's own copy of the service: no disks, nothing to start.
  EXPECT_EQ(Service->LaunchLocalRecovery(), EFI_SUCCESS);
}

namespace {
EFI_STATUS gFakeBbsStatus = EFI_SUCCESS;
EFI_STATUS EFIAPI FakeGetBbsInfo(EFI_LEGACY_BIOS_PROTOCOL *, UINT16 *HddCount, HDD_INFO **HddInfo, UINT16 *BbsCount,
                                 BBS_TABLE **BbsTable) {
  *HddCount = 0;
  *HddInfo = nullptr;
  *BbsCount = 0;
  *BbsTable = nullptr;
  return gFakeBbsStatus;
}
}  // namespace

// The legacy boot's statuses before any option is looked at: the look-up's own status without a
// CSM, EFI_UNSUPPORTED for an interface without GetBbsInfo (it is never called through null), the
// status of a failing GetBbsInfo, then EFI_NOT_STARTED for a null disk and EFI_SUCCESS for a disk
// that an empty table does not name.
TEST_F(RecoveryLaunch, LegacyBootStatusesOfTheCsmAndTheDisk) {
  const struct {
    bool Install;
    bool WithGetBbsInfo;
    EFI_STATUS GetBbsInfoStatus;
    bool NullDisk;
    EFI_STATUS Expected;
  } Cases[] = {
      {false, false, EFI_SUCCESS, false, EFI_NOT_FOUND},
      {true, false, EFI_SUCCESS, false, EFI_UNSUPPORTED},
      {true, true, EFI_DEVICE_ERROR, false, EFI_DEVICE_ERROR},
      {true, true, EFI_SUCCESS, true, EFI_NOT_STARTED},
      {true, true, EFI_SUCCESS, false, EFI_SUCCESS},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(testing::Message() << "install " << C.Install << " GetBbsInfo " << C.WithGetBbsInfo << " null disk "
                                    << C.NullDisk);
    LoadMachine("mbr-ntfs.json", [](json &D) { D["platform"].erase("csm"); });
    EFI_LEGACY_BIOS_PROTOCOL Fake = {};
    if (C.WithGetBbsInfo) Fake.GetBbsInfo = FakeGetBbsInfo;
    gFakeBbsStatus = C.GetBbsInfoStatus;
    EFI_HANDLE Handle = nullptr;
    if (C.Install)
      ASSERT_EQ(gBS->InstallProtocolInterface(&Handle, &gEfiLegacyBiosProtocolGuid, EFI_NATIVE_INTERFACE, &Fake),
                EFI_SUCCESS);
    EXPECT_EQ(BootLegacyRecoveryDisk(C.NullDisk ? nullptr : M.Devices().Handle("ssd1")), C.Expected);
    EXPECT_TRUE(M.Csm().BootCalls().empty());
    if (C.Install) gBS->UninstallProtocolInterface(Handle, &gEfiLegacyBiosProtocolGuid, &Fake);
  }
}
