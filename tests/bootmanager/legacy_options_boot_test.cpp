// BBS priorities before a legacy boot and the hand-over to the CSM.
#include "tests/bootmanager/legacy_support.h"

namespace {

class LegacyBootTest : public LegacyTest {
 protected:
  // Hard disks at indexes 1, 2, 4 and 5, a SATA CD at 3 (El Torito content as given; priority
  // 0xFFFC as the CSM left it) and a USB disk at 19.
  void Describe(const emu::ElToritoDesc *CdContent) {
    M.Devices().AddDisk(CdDisk("cd0", emu::DiskBus::Sata, 1, CdContent));
    for (uint16_t I : {1, 2, 4, 5}) AddBbs(I, BBS_HARDDISK, 0x1F, 2);
    emu::BbsEntryDesc &Cd = AddBbs(3, BBS_CDROM, 0x1F, 2, BBS_DO_NOT_BOOT_FROM);
    Cd.Ibv1 = 0x11;
    AddBbs(19, BBS_HARDDISK, 0x14, 0);
    Install();
  }
  // A BBS option as the library stores it: the node's device type decides what entry it names.
  void PutBbsOption(uint16_t Number, uint16_t BbsIndex, uint16_t DeviceType, uint32_t Tag) {
    const std::string Text = "Disk " + std::to_string(BbsIndex);
    PutOption(Number, 1, emu::Widen(Text), Join(BbsNode(DeviceType, 0, Text), optbytes::PciPath(0x1F, 2)),
              Index(BbsIndex), Tag);
  }
  uint16_t Priority(uint16_t Index) { return M.Csm().Priorities().at(Index); }
  // Boots stored option Number through the library.
  EFI_STATUS Boot(uint16_t Number, BOOT_LOAD_OPTION *Option) {
    EXPECT_EQ(LoadOptionByNumber(Number, Option), EFI_SUCCESS);
    return LegacyBootOption(Option);
  }
};

}  // namespace

TEST_F(LegacyBootTest, CdromMayBootOnlyWhenPolicyAndDiscAllowIt) {
  struct Case {
    const char *Name;
    bool Bootable;     // El Torito disc with a bootable default entry
    uint8_t Removable; // ZQ_BootOptions byte 4
    bool Lists;        // vendor variables present
    uint8_t CdEnabled; // the CD's Enabled byte in the legacy list
    uint16_t Expected;
  };
  const std::vector<Case> Cases = {
      {"allowed", true, 1, true, 1, BBS_UNPRIORITIZED_ENTRY},
      {"removable boot off", true, 0, true, 1, BBS_DO_NOT_BOOT_FROM},
      {"disc not bootable", false, 1, true, 1, BBS_DO_NOT_BOOT_FROM},
      {"no vendor lists", true, 1, false, 1, BBS_DO_NOT_BOOT_FROM},
      {"disabled in setup", true, 1, true, 0, BBS_DO_NOT_BOOT_FROM},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    M.Devices().Description().Disks.clear();
    Csm().Bbs.clear();
    emu::ElToritoDesc D;
    D.Bootable = C.Bootable;
    Reboot();
    ResetLegacyModuleState();
    Describe(&D);
    PutBbsOption(1, 1, BBS_HARDDISK, 16);
    PutBbsOption(2, 3, BBS_CDROM, 8);
    for (const char16_t *V : {u"ZQ_LegacyBootOrder", u"ZQ_UefiBootOrder", u"ZQ_BootOptions"}) DeleteVar(V);
    PutBootOrder({1});  // the CD's option is not in BootOrder: its entry keeps what the policy gave it
    if (C.Lists) PutVendorLists({1, 2}, {1, C.CdEnabled}, C.Removable, 1);

    BOOT_LOAD_OPTION O;
    EXPECT_EQ(Boot(1, &O), EFI_SUCCESS);
    ASSERT_EQ(M.Csm().BootCalls().size(), 1u);
    EXPECT_EQ(M.Csm().BootCalls()[0].Priorities[3], C.Expected);
    EXPECT_EQ(M.Csm().BootCalls()[0].Priorities[1], 0);
    ReleaseLoadOption(&O);
  }
}

TEST_F(LegacyBootTest, BootedEntryThatMayNotBootIsNotHandedToTheCsm) {
  Describe(nullptr);
  PutBbsOption(1, 19, BBS_HARDDISK, 16);  // a USB entry while USB boot is off
  PutBbsOption(2, 1, BBS_HARDDISK, 16);
  PutBootOrder({1, 2});
  PutVendorLists({1, 2}, {1, 1}, 1, 0);

  BOOT_LOAD_OPTION O;
  EXPECT_EQ(Boot(1, &O), EFI_NOT_FOUND);
  EXPECT_EQ(O.Status, EFI_NOT_FOUND);
  EXPECT_TRUE(M.Csm().BootCalls().empty());
  EXPECT_EQ(Priority(19), BBS_DO_NOT_BOOT_FROM);
  ReleaseLoadOption(&O);

  // A node whose device type differs from the entry's is not that entry either.
  PutBbsOption(3, 2, BBS_CDROM, 8);
  EXPECT_EQ(Boot(3, &O), EFI_NOT_FOUND);
  EXPECT_TRUE(M.Csm().BootCalls().empty());
  ReleaseLoadOption(&O);
}

TEST_F(LegacyBootTest, DeviceKeyGroupFollowsTheBootedOption) {
  Describe(nullptr);
  PutBbsOption(1, 2, BBS_HARDDISK, AdoptedTag(0x22));
  PutBbsOption(2, 1, BBS_HARDDISK, AdoptedTag(0x11));   // booted
  PutBbsOption(3, 4, BBS_HARDDISK, 16);                 // not adopted
  PutBbsOption(4, 5, BBS_HARDDISK, AdoptedTag(0x11));   // same device key as the booted one
  PutOption(5, 1, u"UEFI Disk", optbytes::PciPath(0x1F, 2), {}, 0);
  PutBootOrder({1, 5, 2, 3, 4});
  PutVendorLists({1, 2, 3, 4}, {1, 1, 1, 1}, 1, 1);

  BOOT_LOAD_OPTION O;
  EXPECT_EQ(Boot(2, &O), EFI_SUCCESS);
  EXPECT_EQ(O.Status, EFI_SUCCESS);
  ASSERT_EQ(M.Csm().BootCalls().size(), 1u);
  const emu::LegacyBootCall &Call = M.Csm().BootCalls()[0];
  EXPECT_EQ(Call.Priorities[1], 0);  // the booted option
  EXPECT_EQ(Call.Priorities[5], 1);  // its group, right after it
  EXPECT_EQ(Call.Priorities[2], 2);  // then BootOrder
  EXPECT_EQ(Call.Priorities[4], 3);
  EXPECT_EQ(Call.Path, PathBytes(O.FilePath));
  EXPECT_EQ(Call.Data, Index(1));
  ReleaseLoadOption(&O);
}

TEST_F(LegacyBootTest, EntryNamedByTwoOptionsKeepsItsFirstPriority) {
  // Option 3 names the booted option's entry again (a stale copy further down BootOrder); option 4
  // of the booted option's device key names the entry of option 2 again.
  Describe(nullptr);
  PutBbsOption(1, 1, BBS_HARDDISK, AdoptedTag(0x11));  // booted
  PutBbsOption(2, 2, BBS_HARDDISK, 16);
  PutBbsOption(3, 1, BBS_HARDDISK, 16);
  PutBbsOption(4, 2, BBS_HARDDISK, AdoptedTag(0x11));
  PutBbsOption(5, 4, BBS_HARDDISK, 16);
  PutBootOrder({1, 2, 3, 4, 5});
  PutVendorLists({1, 2, 3, 4, 5}, {1, 1, 1, 1, 1}, 1, 1);

  BOOT_LOAD_OPTION O;
  EXPECT_EQ(Boot(1, &O), EFI_SUCCESS);
  ASSERT_EQ(M.Csm().BootCalls().size(), 1u);
  const emu::LegacyBootCall &Call = M.Csm().BootCalls()[0];
  EXPECT_EQ(Call.Priorities[1], 0);  // still the first: the CSM boots the booted option's entry
  EXPECT_EQ(Call.Priorities[2], 1);  // the group's entry, given once
  EXPECT_EQ(Call.Priorities[4], 2);  // the next entry follows without a gap
  ReleaseLoadOption(&O);
}

TEST_F(LegacyBootTest, DeviceOptionsHaveNoGroup) {
  Describe(nullptr);
  PutBbsOption(1, 2, BBS_HARDDISK, MakeDeviceTag(0x11, 2));  // booted: created for its device
  PutBbsOption(2, 4, BBS_HARDDISK, 16);
  PutBbsOption(3, 5, BBS_HARDDISK, AdoptedTag(0x11));
  PutBootOrder({1, 2, 3});
  PutVendorLists({1, 2, 3}, {1, 1, 1}, 1, 1);
  BOOT_LOAD_OPTION O;
  EXPECT_EQ(Boot(1, &O), EFI_SUCCESS);
  ASSERT_EQ(M.Csm().BootCalls().size(), 1u);
  EXPECT_EQ(M.Csm().BootCalls()[0].Priorities[2], 0);
  EXPECT_EQ(M.Csm().BootCalls()[0].Priorities[4], 1);
  EXPECT_EQ(M.Csm().BootCalls()[0].Priorities[5], 2);
  ReleaseLoadOption(&O);
}

TEST_F(LegacyBootTest, CsmResultIsTheBootsResult) {
  Csm().LegacyBootStatus = EFI_DEVICE_ERROR;
  Describe(nullptr);
  PutBbsOption(1, 1, BBS_HARDDISK, 16);
  PutBootOrder({1});
  BOOT_LOAD_OPTION O;
  EXPECT_EQ(Boot(1, &O), EFI_DEVICE_ERROR);
  EXPECT_EQ(O.Status, EFI_DEVICE_ERROR);
  EXPECT_EQ(M.Csm().BootCalls().size(), 1u);
  ReleaseLoadOption(&O);
}

TEST_F(LegacyBootTest, NonBbsOptionIsNotBootedButTheTableIsPrepared) {
  Describe(nullptr);
  PutOption(1, 1, u"UEFI Disk", optbytes::PciPath(0x1F, 2), {}, 0);
  PutBbsOption(2, 4, BBS_HARDDISK, 16);
  PutBbsOption(3, 2, BBS_HARDDISK, 16);
  PutBootOrder({1, 2, 3});
  BOOT_LOAD_OPTION O;
  EXPECT_EQ(Boot(1, &O), EFI_NOT_FOUND);
  EXPECT_TRUE(M.Csm().BootCalls().empty());
  EXPECT_EQ(Priority(4), 0);
  EXPECT_EQ(Priority(2), 1);
  ReleaseLoadOption(&O);
}

TEST_F(LegacyBootTest, WithoutCsmTheBootIsUnsupported) {
  PutBbsOption(1, 1, BBS_HARDDISK, 16);
  PutBootOrder({1});
  BOOT_LOAD_OPTION O;
  EXPECT_EQ(Boot(1, &O), EFI_UNSUPPORTED);
  EXPECT_EQ(O.Status, EFI_UNSUPPORTED);
  ReleaseLoadOption(&O);
}

TEST_F(LegacyBootTest, HostileCountAndIndexesStayInsideTheTable) {
  Describe(nullptr);
  PutBbsOption(1, 1, BBS_HARDDISK, 16);
  PutBbsOption(2, 0xFFFF, BBS_HARDDISK, AdoptedTag(0x11));  // index far beyond the table
  PutBootOrder({1, 2});
  BOOT_LOAD_OPTION O;
  EXPECT_EQ(Boot(1, &O), EFI_SUCCESS);
  ReleaseLoadOption(&O);
  EXPECT_EQ(Boot(2, &O), EFI_NOT_FOUND);
  ReleaseLoadOption(&O);
}
