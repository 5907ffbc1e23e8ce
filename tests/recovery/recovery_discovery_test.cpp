// Recovery target discovery on the disks of machines/recovery/ (partition tables by sfdisk and
// sgdisk, NTFS volumes by mkntfs, FAT by mkfs.fat and mtools).
#include <gtest/gtest.h>

#include <fstream>

#include "recovery/legacy_marker.h"
#include "recovery/recovery_target.h"
#include "tests/recovery/recovery_fixture.h"

namespace {

class RecoveryDiscovery : public RecoveryTest {};

using nlohmann::json;

json &Disks(json &Doc) { return Doc["platform"]["disks"]; }
void DropDisk(json &Doc, size_t I) { Disks(Doc).erase(Disks(Doc).begin() + static_cast<long>(I)); }

}  // namespace

TEST_F(RecoveryDiscovery, LabelledNtfsPartitionOnTheSecondMbrDisk) {
  LoadMachine("mbr-ntfs.json");
  EXPECT_FALSE(FindGptRecoveryTarget());
  ASSERT_TRUE(FindMbrRecoveryTarget());
  uint32_t Attributes = 0;
  EXPECT_EQ(StoredHandle(u"Mbr_OS_Recovery_Handle", &Attributes), M.Devices().Handle("ssd1"));
  EXPECT_EQ(Attributes, 2u);
  EXPECT_FALSE(HasVar(u"Gpt_OS_Recovery_Handle"));
  // The marker holds the partition's start, not armed; the F-segment was written unlocked.
  ASSERT_TRUE(Marker());
  EXPECT_EQ(Marker()->Lba, 2048u);
  EXPECT_EQ(Marker()->Armed, 0);
  const auto &Calls = M.Csm().LegacyRegionCalls();
  ASSERT_EQ(Calls.size(), 4u);  // clear, then set LBA: each UnLock ... Lock
  for (size_t i = 0; i < Calls.size(); ++i) {
    EXPECT_EQ(Calls[i].Operation, i % 2 == 0 ? "UnLock" : "Lock");
    EXPECT_EQ(Calls[i].Start, 0xF8000u);
    EXPECT_EQ(Calls[i].Length, 0x85u);
  }
}

TEST_F(RecoveryDiscovery, FatTypedPartitionIsNeverExamined) {
  // The first disk's 0x0C partition carries an NTFS volume labelled ZQ_RECOVERY; its 0x07
  // partition is labelled DATA. Without the second disk nothing is found.
  LoadMachine("mbr-ntfs.json", [](json &D) { DropDisk(D, 1); });
  EXPECT_FALSE(FindMbrRecoveryTarget());
  EXPECT_FALSE(HasVar(u"Mbr_OS_Recovery_Handle"));
  EXPECT_EQ(Marker()->Lba, 0xFFFFFFFFu);
}

TEST_F(RecoveryDiscovery, SelfEncryptingDiskIsTheFallbackOnlyWithoutALabel) {
  // A labelled partition on any disk wins over a self-encrypting disk seen before it.
  LoadMachine("mbr-ntfs.json", [](json &D) { Disks(D)[0]["self_encrypting"] = true; });
  ASSERT_TRUE(FindMbrRecoveryTarget());
  EXPECT_EQ(StoredHandle(u"Mbr_OS_Recovery_Handle"), M.Devices().Handle("ssd1"));

  LoadMachine("mbr-ntfs.json", [](json &D) {
    Disks(D)[0]["self_encrypting"] = true;
    DropDisk(D, 1);
  });
  ASSERT_TRUE(FindMbrRecoveryTarget());
  EXPECT_EQ(StoredHandle(u"Mbr_OS_Recovery_Handle"), M.Devices().Handle("ssd0"));
  EXPECT_EQ(Marker()->Lba, 0xFFFFFFFFu);
  EXPECT_EQ(Marker()->Armed, 0);
}

TEST_F(RecoveryDiscovery, SelfEncryptingDiskWithAGptTableIsAFallbackByItsOwnPath) {
  // The fallback is a non-GPT disk: the GPT disk's partitions carry GPT hard-drive nodes but the
  // disk itself does not, so the disk qualifies and its partitions never do.
  LoadMachine("gpt-recovery.json", [](json &D) { Disks(D)[0]["self_encrypting"] = true; });
  ASSERT_TRUE(FindMbrRecoveryTarget());
  EXPECT_EQ(StoredHandle(u"Mbr_OS_Recovery_Handle"), M.Devices().Handle("ssd0"));
}

TEST_F(RecoveryDiscovery, UnreadableDiskIsSkipped) {
  LoadMachine("mbr-ntfs.json", [](json &D) { Disks(D)[0]["media_present"] = false; });
  ASSERT_TRUE(FindMbrRecoveryTarget());
  EXPECT_EQ(StoredHandle(u"Mbr_OS_Recovery_Handle"), M.Devices().Handle("ssd1"));
}

TEST_F(RecoveryDiscovery, WithoutLegacyRegionTheMarkerIsLeftAlone) {
  LoadMachine("mbr-ntfs.json", [](json &D) { D["platform"].erase("legacy_region"); });
  EXPECT_EQ(UpdateLegacyRecoveryMarker(LegacyMarkerClear, 0), EFI_NOT_FOUND);
  ASSERT_TRUE(FindMbrRecoveryTarget());
  EXPECT_EQ(StoredHandle(u"Mbr_OS_Recovery_Handle"), M.Devices().Handle("ssd1"));
  EXPECT_FALSE(Marker());
  EXPECT_TRUE(M.Csm().LegacyRegionCalls().empty());
}

TEST_F(RecoveryDiscovery, HandleThatCannotBeStoredIsNotATarget) {
  LoadMachine("mbr-ntfs.json");
  M.Variables().FailWritesOf(u"Mbr_OS_Recovery_Handle", EFI_OUT_OF_RESOURCES);
  EXPECT_FALSE(FindMbrRecoveryTarget());
  M.Variables().FailWritesOf(u"Mbr_OS_Recovery_Handle", 0);
}

TEST_F(RecoveryDiscovery, GptPartitionWithEitherBootManager) {
  struct {
    const char *Name;
    std::vector<std::string> Drop;
    bool Found;
  } Cases[] = {
      {"both", {}, true},
      {"only the OS boot manager", {"\\EFI\\ZQ\\SystemRecovery\\bootmgfw.efi"}, true},
      {"only the recovery boot manager", {"\\EFI\\Microsoft\\Boot\\bootmgfw.efi"}, true},
      {"neither", {"\\EFI\\ZQ\\SystemRecovery\\bootmgfw.efi", "\\EFI\\Microsoft\\Boot\\bootmgfw.efi"}, false},
  };
  for (auto &C : Cases) {
    LoadMachine("gpt-recovery.json", [&](json &D) {
      for (const std::string &F : C.Drop) Disks(D)[0]["partitions"][0]["files"].erase(F);
    });
    DeleteVar(u"Gpt_OS_Recovery_Handle");
    EXPECT_EQ(FindGptRecoveryTarget() != FALSE, C.Found) << C.Name;
    if (C.Found) {
      uint32_t Attributes = 0;
      EXPECT_EQ(StoredHandle(u"Gpt_OS_Recovery_Handle", &Attributes), M.Devices().Handle("ssd0.1")) << C.Name;
      EXPECT_EQ(Attributes, 2u);
    } else {
      EXPECT_FALSE(HasVar(u"Gpt_OS_Recovery_Handle")) << C.Name;
    }
    EXPECT_EQ(M.Devices().OpenFiles(), 0u) << C.Name;
  }
}

TEST_F(RecoveryDiscovery, GptTargetOnTheFatVolumeMtoolsWrote) {
  // The ESP's files as mkfs.fat and mtools laid them out, not as described.
  LoadMachine("gpt-recovery.json", [](json &D) {
    json &Esp = Disks(D)[0]["partitions"][0];
    Esp.erase("files");
    Esp["files_from_volume"] = true;
  });
  EXPECT_TRUE(FindGptRecoveryTarget());
  EXPECT_EQ(StoredHandle(u"Gpt_OS_Recovery_Handle"), M.Devices().Handle("ssd0.1"));
  EXPECT_EQ(M.Devices().OpenFiles(), 0u);
}

TEST_F(RecoveryDiscovery, BootManagerOnAnMbrPartitionIsNotAGptTarget) {
  LoadMachine("mbr-ntfs.json", [](json &D) {
    Disks(D)[1]["partitions"][0]["files"] = {{"\\EFI\\Microsoft\\Boot\\bootmgfw.efi", {{"text", "MZ"}}}};
  });
  EXPECT_FALSE(FindGptRecoveryTarget());
  EXPECT_FALSE(HasVar(u"Gpt_OS_Recovery_Handle"));
}

TEST_F(RecoveryDiscovery, MarkerUpdates) {
  LoadMachine("mbr-ntfs.json");
  struct {
    UINTN Mode;
    UINT32 Lba;
    EFI_STATUS Status;
    uint8_t Armed;
    uint32_t MarkerLba;
  } Steps[] = {
      {LegacyMarkerClear, 7, EFI_SUCCESS, 0, 0xFFFFFFFF},
      {LegacyMarkerArm, 0, EFI_SUCCESS, 0, 0xFFFFFFFF},  // no LBA: not armed
      {LegacyMarkerSetLba, 0x12345678, EFI_SUCCESS, 0, 0x12345678},
      {LegacyMarkerArm, 0, EFI_SUCCESS, 1, 0x12345678},
      {LegacyMarkerSetLba, 63, EFI_SUCCESS, 1, 63},      // the flag stays
      {3, 99, EFI_INVALID_PARAMETER, 0, 0xFFFFFFFF},      // an unknown mode clears
  };
  for (auto &S : Steps) {
    EXPECT_EQ(UpdateLegacyRecoveryMarker(S.Mode, S.Lba), S.Status) << S.Mode;
    EXPECT_EQ(Marker()->Armed, S.Armed) << S.Mode;
    EXPECT_EQ(Marker()->Lba, S.MarkerLba) << S.Mode;
  }
  // Every update was bracketed.
  EXPECT_EQ(M.Csm().LegacyRegionCalls().size(), 2 * std::size(Steps));
}
