// QuickStart: the nine tests of the fast-boot decision in their order, what the decision installs
// and records, the SATA-port publication and the fast-boot attempt over both vendor lists.
#include "tests/bootmanager/boot_option_fixture.h"

#include "bootmanager/cmos.h"
#include "bootmanager/fast_boot_state.h"
#include "emulator/credentials.h"
#include "emulator/csm.h"
#include "fakes/credential_store.h"
#include "emulator/pi_platform.h"
#include "fastboot/fast_boot_attempt.h"
#include "fastboot/fast_boot_decision.h"
#include "fastboot/quickstart_state.h"
#include "interfaces/fast_boot_service.h"
#include "interfaces/platform_moments.h"

// Checks how a machine comes to a fast or a full boot and what follows from it. The first test
// calls EvaluateFullBootReason directly and the last two call TryFastBoot. The tests between them
// start the QuickStart driver in an emulated boot and then install protocols which set off its
// later steps. State that must be there when the driver starts, such as variables and CMOS bytes,
// is prepared before Reboot. The outcome is read from the marker and service protocols, the
// FastBootStatus variable, a PCD token and the armed bit in CMOS.
extern "C" EFI_STATUS EFIAPI QuickStartEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

namespace {

// The starting point is a machine on which nothing demands a full boot; the tests then change what
// they are about.
class QuickStartTest : public BootOptionTest {
 protected:
  // Everything a fast boot needs: fast boot on in setup, CMOS 0xEB bit 0 set, nothing pending.
  void FastBootMachine() {
    // In the byte at offset 2, 1 is fast boot on and 2 is off, as the cases below show; a 1 at
    // offset 3 would demand a full boot.
    WriteVar(u"ZQ_BootOptions", {0, 0, 1, 0, 1, 1});
    // Replaces the whole byte, so any other flags set there before are lost.
    M.CmosBanks().Upper[CMOS_FAST_BOOT_FLAGS] = CMOS_FAST_BOOT_ARMED;
  }
  EFI_STATUS StartQuickStart() { return M.StartDriver("QuickStart", QuickStartEntry); }
  // Null when the protocol is not installed, which the tests take as the sign that the driver
  // chose a full boot at its start.
  FAST_BOOT_SERVICE_PROTOCOL *Service() {
    VOID *I = nullptr;
    return gBS->LocateProtocol(&gFastBootServiceProtocolGuid, nullptr, &I) == EFI_SUCCESS
               ? static_cast<FAST_BOOT_SERVICE_PROTOCOL *>(I)
               : nullptr;
  }
  bool Marker() { return M.HasProtocol(gFullBootMarkerProtocolGuid); }
  void InstallMoment(const EFI_GUID &Guid) {
    // Static, because the protocol database keeps the pointer after this helper returns.
    static UINT8 Interface[4];
    // A failure here ends the helper only; the test that called it goes on.
    ASSERT_NE(M.InstallProtocol(Guid, Interface), nullptr);
  }
};

TEST_F(QuickStartTest, NineTestsDemandAFullBootInTheirOrder) {
  struct Case {
    const char *Name;
    std::function<void()> Set;
    FULL_BOOT_REASON Expected;
  };
  auto Var = [this](const char16_t *Name, const EFI_GUID &Guid, std::vector<uint8_t> Data) {
    // Captures by copy: the function runs long after Var has returned, when references to its
    // parameters would dangle.
    return [=, this] { WriteVar(Name, Guid, VARIABLE_ATTRIBUTES_SETTING, Data); };
  };
  // Apart from the last row, each changes one thing on a machine that would boot fast, so the
  // reason can come from that change alone. Rows in pairs pin down single bits or bytes: 0x02 in
  // Lower[0x0E] counts and its complement 0xFD does not, and OS indication 1 counts while 4 does
  // not. For SmcPhysicalPresence the first byte decides: {1, 0} demands a full boot, {0, 1} does
  // not.
  const Case Cases[] = {
      {"nothing pending", [] {}, FullBootNotDemanded},
      {"ZQ_BootOptions missing", [this] { DeleteVar(u"ZQ_BootOptions"); }, FullBootFastBootNotEnabled},
      {"fast boot off in setup", Var(u"ZQ_BootOptions", gVendorVariableGuid, {0, 0, 2, 0, 1, 1}),
       FullBootFastBootNotEnabled},
      {"ZQ_BootOptions too short", Var(u"ZQ_BootOptions", gVendorVariableGuid, {0, 0, 1}), FullBootFastBootNotEnabled},
      {"hot-key scan code", [this] { M.CmosBanks().Upper[0xED] = 0x0D; }, FullBootHotKeyScanCode},
      {"hot-key character", [this] { M.CmosBanks().Upper[0xEE] = 0x0D; }, FullBootHotKeyCharacter},
      {"platform status flag", [this] { M.CmosBanks().Lower[0x0E] = 0x02; }, FullBootPlatformStatus},
      {"other platform status bits", [this] { M.CmosBanks().Lower[0x0E] = 0xFD; }, FullBootNotDemanded},
      {"full boot required by setup", Var(u"ZQ_BootOptions", gVendorVariableGuid, {0, 0, 1, 1, 1, 1}),
       FullBootRequiredBySetup},
      {"boot to firmware UI", Var(u"OsIndications", gEfiGlobalVariableGuid, {1, 0, 0, 0, 0, 0, 0, 0}),
       FullBootFirmwareUiRequested},
      {"other OS indications", Var(u"OsIndications", gEfiGlobalVariableGuid, {4, 0, 0, 0, 0, 0, 0, 0}),
       FullBootNotDemanded},
      {"fast boot not armed", [this] { M.CmosBanks().Upper[0xEB] = 0xFE; }, FullBootNotArmed},
      {"MPM physical presence", Var(u"MpmResetPhysicalPresence", gMpmPhysicalPresenceVariableGuid, {1}),
       FullBootMpmPhysicalPresence},
      {"SMC physical presence", Var(u"SmcPhysicalPresence", gVendorVariableGuid, {1, 0}), FullBootSmcPhysicalPresence},
      {"SMC physical presence clear", Var(u"SmcPhysicalPresence", gVendorVariableGuid, {0, 1}), FullBootNotDemanded},
      {"first hit wins: scan code before not armed",
       [this] {
         // Both the scan code and the cleared armed bit would demand a full boot; the reason
         // returned shows which test is asked first.
         M.CmosBanks().Upper[0xED] = 1;
         M.CmosBanks().Upper[0xEB] = 0;
       },
       FullBootHotKeyScanCode},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    // Deletes both names under both GUIDs, which covers the two pairs that rows write and saves a
    // list of pairs.
    for (const char16_t *V : {u"OsIndications", u"MpmResetPhysicalPresence"}) {
      DeleteVar(V, gEfiGlobalVariableGuid);
      DeleteVar(V, gMpmPhysicalPresenceVariableGuid);
    }
    DeleteVar(u"SmcPhysicalPresence");
    // Order matters: blank CMOS, then the fast-boot defaults, then the row's change.
    // FastBootMachine after Set would overwrite a row's ZQ_BootOptions or its byte 0xEB.
    M.CmosBanks() = emu::Cmos{};
    FastBootMachine();
    C.Set();
    EXPECT_EQ(EvaluateFullBootReason(), C.Expected);
  }
}

TEST_F(QuickStartTest, FastBootPublishesTheServiceAndRecordsItsStatus) {
  struct Case {
    const char *Name;
    bool OsIndications;  // boot to firmware UI requested
    bool StatusPointFirst;
  };
  const Case Cases[] = {{"fast boot", false, false}, {"full boot", true, false}, {"boot-status point already there", false, true}};
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    M.CmosBanks() = emu::Cmos{};
    FastBootMachine();
    // The "full boot" row leaves this variable set, and it would turn the row after it into a full
    // boot as well.
    DeleteVar(u"OsIndications", gEfiGlobalVariableGuid);
    if (C.OsIndications)
      WriteVar(u"OsIndications", gEfiGlobalVariableGuid, VARIABLE_ATTRIBUTES_SETTING, {1, 0, 0, 0, 0, 0, 0, 0});
    // Starts a boot without the marker, service and volatile status of the row before, but with
    // the settings just written.
    Reboot();
    // With the protocol there before the driver, its installation can no longer notify it, so the
    // driver has to find it by itself.
    if (C.StatusPointFirst) InstallMoment(gBootStatusPointProtocolGuid);
    ASSERT_EQ(StartQuickStart(), EFI_SUCCESS);
    EXPECT_EQ(Marker(), C.OsIndications);
    FAST_BOOT_SERVICE_PROTOCOL *S = Service();
    // Marker and service exclude each other here: a full boot leaves the marker and no service, a
    // fast boot the reverse.
    ASSERT_EQ(S != nullptr, !C.OsIndications);
    if (S != nullptr) EXPECT_TRUE(S->IsFastBootActive());
    if (!C.StatusPointFirst) {
      EXPECT_FALSE(HasVar(u"FastBootStatus", gFastBootStatusVariableGuid)) << "written at the boot-status point";
      InstallMoment(gBootStatusPointProtocolGuid);
    }
    uint32_t Attributes = 0;
    // A single byte, 1 for a fast boot and 0 for a full one; it is written in both cases.
    EXPECT_EQ(ReadVar(u"FastBootStatus", gFastBootStatusVariableGuid, &Attributes),
              (std::vector<uint8_t>{static_cast<uint8_t>(C.OsIndications ? 0 : 1)}));
    EXPECT_EQ(Attributes, VARIABLE_ATTRIBUTES_VOLATILE);
    // The decision leaves the bit set, even for a full boot. In the attempt tests below it is
    // cleared.
    EXPECT_EQ(M.CmosBanks().Upper[CMOS_FAST_BOOT_FLAGS] & CMOS_FAST_BOOT_ARMED, CMOS_FAST_BOOT_ARMED);
  }
}

TEST_F(QuickStartTest, DecisionWaitsForVariableServices) {
  FastBootMachine();
  WriteVar(u"OsIndications", gEfiGlobalVariableGuid, VARIABLE_ATTRIBUTES_SETTING, {1, 0, 0, 0, 0, 0, 0, 0});
  // Set before Reboot, so that the new boot comes up without the variable arch protocol.
  M.SetDeferVariableArch(true);
  Reboot();
  ASSERT_EQ(StartQuickStart(), EFI_SUCCESS);
  // The OsIndications written above demand a full boot, so a missing marker means that the
  // decision has not been made yet.
  EXPECT_FALSE(Marker());
  // Installing the protocol triggers the decision, and the marker is there by the time the call
  // returns.
  M.InstallProtocol(gEfiVariableArchProtocolGuid, nullptr);
  EXPECT_TRUE(Marker());
  M.SetDeferVariableArch(false);
}

TEST_F(QuickStartTest, PowerOnPasswordCancelsTheFastBootWhenTheStoreArrives) {
  struct Case {
    const char *Name;
    std::vector<const char16_t *> Records;  // names of the store's records (firmware domain "")
    bool StoreBeforeQuickStart;
    bool FullBoot;
  };
  const Case Cases[] = {
      {"power-on password, store installed later", {u"AdminPW", u"PowerOnPW"}, false, true},
      {"power-on password, store already there", {u"PowerOnPW"}, true, true},
      {"administrator password only", {u"AdminPW"}, false, false},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    M.CmosBanks() = emu::Cmos{};
    FastBootMachine();
    Reboot();
    CredentialStore &Store = M.Credentials();
    // The rows share the machine's store, and a power-on password from one would cancel the fast
    // boot of the next.
    Store.Reset();
    for (const char16_t *Name : C.Records) ASSERT_EQ(Store.AddRecord(Name, u"", u"secret1", 0, 0), EFI_SUCCESS);
    if (C.StoreBeforeQuickStart) ASSERT_EQ(emu::InstallCredentialStore(M), EFI_SUCCESS);
    ASSERT_EQ(StartQuickStart(), EFI_SUCCESS);
    // With the store still to come, the driver has nothing against a fast boot yet, so the marker
    // is expected only when the store was there first.
    EXPECT_EQ(Marker(), C.StoreBeforeQuickStart && C.FullBoot);
    ASSERT_NE(Service(), nullptr) << "the service was installed before the store was looked at";
    if (!C.StoreBeforeQuickStart) ASSERT_EQ(emu::InstallCredentialStore(M), EFI_SUCCESS);
    EXPECT_EQ(Marker(), C.FullBoot);
    // The service stays installed after the cancellation and changes its answer, so code that
    // already holds the pointer has to ask again.
    EXPECT_EQ(Service()->IsFastBootActive() != FALSE, !C.FullBoot);
    // The status point comes after the cancellation, so the byte written is the final outcome, 0
    // for the password rows.
    InstallMoment(gBootStatusPointProtocolGuid);
    EXPECT_EQ(ReadVar(u"FastBootStatus", gFastBootStatusVariableGuid),
              (std::vector<uint8_t>{static_cast<uint8_t>(C.FullBoot ? 0 : 1)}));
    Store.Reset();
  }
}

TEST_F(QuickStartTest, SataPortOfTheFirstFixedDiskIsPublished) {
  const dpb::Bytes Sata37 = dpb::Path({dpb::PciRoot(0), dpb::Pci(0x1F, 2), dpb::Sata(37), dpb::File(u"\\A.EFI")});
  const dpb::Bytes Sata2 = dpb::Path({dpb::PciRoot(0), dpb::Pci(0x1F, 2), dpb::Sata(2), dpb::File(u"\\A.EFI")});
  // Starts at the partition node and has no SATA node, so the port cannot be read from this path.
  const dpb::Bytes ShortForm = dpb::Path({dpb::HdGpt(1, 7), dpb::File(u"\\A.EFI")});
  struct Case {
    const char *Name;
    std::vector<dpb::Bytes> Options;  // Boot0010, Boot0011, ... in list order
    // Runs parallel to Options, one tag for each. In these rows 2 << 3 marks the fixed disk and 1
    // << 3 the removable one.
    std::vector<uint32_t> Tags;
    bool Backup;                      // Boot00000010 in the vendor namespace holds Sata2
    uint32_t Expected;                // token 68; 0: not set
  };
  // The token is a bit mask and not a port number: port 2 gives 1 << 2 = 4, and port 37 gives bit
  // 37 - 32 = 5, that is 32. The row with both disks would give 4 if the removable one were not
  // skipped.
  const Case Cases[] = {
      {"port 37 gives bit 5", {Sata37}, {2u << 3}, false, 1u << 5},
      {"removable disk skipped", {Sata2, Sata37}, {1u << 3, 2u << 3}, false, 1u << 5},
      {"short form takes its port from the vendor copy", {ShortForm}, {2u << 3}, true, 1u << 2},
      {"no fixed SATA disk", {ShortForm}, {2u << 3}, false, 0},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    M.CmosBanks() = emu::Cmos{};
    FastBootMachine();
    // Cleared for each row, since a value left by the one before could pass for a result or spoil
    // the row that expects 0.
    M.Pi().Description().Pcd.Tokens[PCD_TOKEN_FAST_BOOT_SATA_PORT] = 0;
    std::vector<uint16_t> Numbers;
    for (size_t i = 0; i < C.Options.size(); ++i) {
      // Numbers from 0x10 upwards, so that the first option is Boot0010 and matches its vendor
      // copy Boot00000010.
      Numbers.push_back(static_cast<uint16_t>(0x10 + i));
      PutOption(Numbers.back(), u"Disk", C.Options[i], {}, C.Tags[i]);
    }
    // Without this the last row would find the copy from the row before and get a port after all.
    DeleteVar(u"Boot00000010");
    if (C.Backup) WriteVar(u"Boot00000010", optbytes::Option(1, u"Disk", Sata2, {}, 2u << 3));
    listbytes::List L;
    L.Count = static_cast<uint16_t>(Numbers.size());
    L.Entries = Numbers;
    WriteVar(u"ZQ_UefiBootOrder", listbytes::Bytes(L));
    Reboot();
    ASSERT_EQ(StartQuickStart(), EFI_SUCCESS);
    ASSERT_NE(Service(), nullptr);
    // The token is published at this point, not at the driver's start.
    InstallMoment(gSataPolicyPointProtocolGuid);
    EXPECT_EQ(M.Pi().Pcd().Tokens[PCD_TOKEN_FAST_BOOT_SATA_PORT], C.Expected);
  }
}

TEST_F(QuickStartTest, AttemptBootsTheFirstFixedDiskOfTheUefiList) {
  // Boot0001 USB, Boot0002 removable disk, Boot0003 BBS, Boot0004 the loader on the fixed ESP disk,
  // Boot0005 another fixed-disk option after it.
  PutOption(1, u"USB", dpb::Path({dpb::Pci(0x14, 0), dpb::Usb(1, 0), dpb::File(u"\\A.EFI")}), {}, 1u << 3);
  emu::DiskDesc Stick;
  Stick.Id = "stick";
  Stick.Port = 4;
  // This sets the stick apart: its option below has the same tag as a fixed disk, and the loader
  // file is really on its partition, so neither the tag nor a missing file explains why it is
  // passed over.
  Stick.Removable = true;
  Stick.Scheme = emu::PartitionScheme::Gpt;
  emu::PartitionDesc P;
  P.Blocks = 2048;
  P.FileSystem.emplace().AddFile("\\EFI\\ZQ\\loader.efi", emu::HostImageFileBytes("Loader"));
  Stick.Partitions.push_back(P);
  M.Devices().AddDisk(Stick);
  M.Devices().Install();
  PutOption(2, u"Stick", dpb::Path({dpb::Body(M.Devices().DevicePath("stick.1")), dpb::File(u"\\EFI\\ZQ\\loader.efi")}),
            {}, 2u << 3);
  PutOption(3, u"Legacy", dpb::Path({dpb::Node(0x05, 0x01, {2, 0, 0, 0, 'H', 0}), dpb::Pci(0x1F, 2)}), {1, 0});
  // The optional data 0x42 is unique to this option and turns up again below as the load options
  // of the started image.
  PutOption(4, u"Loader", LoaderPath(), {0x42});
  PutOption(5, u"Other", FilePath(u"\\EFI\\ZQ\\other.efi"));
  // The wanted option stands fourth, behind three that must be skipped, and has another fixed-disk
  // option behind it; taking the first or the last entry would fail.
  PutOrder({1, 2, 3, 4, 5});
  PutLists({1, 2, 3, 4, 5}, {});
  FastBootMachine();
  // The loader comes back with success, so TryFastBoot returns and the test can look at what it
  // left behind.
  LoaderReturns = EFI_SUCCESS;

  TryFastBoot();
  // One start in all, and BootCurrent 4 says which: no earlier option ran, and none was started
  // after the loader returned.
  EXPECT_EQ(Seen.Starts, 1);
  EXPECT_EQ(Seen.BootCurrent, 4);
  EXPECT_EQ(Seen.LoadOptions, (std::vector<uint8_t>{0x42}));
  // With the bit cleared, the next decision gives FullBootNotArmed, so a returned attempt is not
  // repeated at every boot.
  EXPECT_EQ(M.CmosBanks().Upper[CMOS_FAST_BOOT_FLAGS] & CMOS_FAST_BOOT_ARMED, 0) << "the attempt returned";
}

TEST_F(QuickStartTest, AttemptWhoseUefiCandidatesFailFallsThroughToTheLegacyList) {
  emu::CsmDescription &Csm = M.Csm().Description();
  Csm.Present = true;
  // Entries 1 and 2 are both hard disks, so the attempt must pick by index and not simply take the
  // first disk; 21 is the network entry.
  for (uint16_t Index : {1, 2, 21}) {
    emu::BbsEntryDesc E;
    E.Index = Index;
    E.DeviceType = Index == 21 ? BBS_EMBED_NETWORK : BBS_HARDDISK;
    E.Device = 0x1F;
    E.Function = 2;
    // No entry has a place in the boot order yet, so the priority 0 seen at the end was given by
    // the attempt.
    E.Priority = BBS_UNPRIORITIZED_ENTRY;
    Csm.Bbs.push_back(E);
  }
  // The description has to be complete by now: the BBS entries are added before the CSM is
  // installed.
  M.Csm().Install();
  SetLegacyBootEntry(LegacyBootOption);
  // The node holds the device type as 16 bits, low byte first; the high byte is fixed at 0, so
  // types up to 0xFF fit.
  auto Bbs = [](uint16_t Type) { return dpb::Path({dpb::Node(0x05, 0x01, {static_cast<uint8_t>(Type), 0, 0, 0, 'D', 0}), dpb::Pci(0x1F, 2)}); };
  PutOption(4, u"Loader", LoaderPath());
  // The optional data is the index of the BBS entry, low byte first: {21, 0} is 21, and {2, 0} in
  // the next option is 2.
  PutOption(6, u"Network", Bbs(BBS_EMBED_NETWORK), {21, 0});
  PutOption(7, u"Disk 2", Bbs(BBS_HARDDISK), {2, 0});
  PutOrder({4, 6, 7});
  listbytes::List U;
  U.Count = 1;
  U.Entries = {4};
  listbytes::List L;
  L.Count = 2;
  // The network option comes first, so reaching the disk proves that it was passed over.
  L.Entries = {6, 7};
  WriteVar(u"ZQ_UefiBootOrder", listbytes::Bytes(U));
  WriteVar(u"ZQ_LegacyBootOrder", listbytes::Bytes(L));
  FastBootMachine();
  // Makes the only option of the UEFI list fail after it was started, which is what sends the
  // attempt on to the legacy list.
  LoaderReturns = EFI_LOAD_ERROR;

  TryFastBoot();
  EXPECT_EQ(Seen.Starts, 1);
  ASSERT_EQ(M.Csm().BootCalls().size(), 1u) << "only the hard disk; the embedded network entry is no candidate";
  // Priorities is indexed like the BBS entries. Entry 2, named by the optional data of Boot0007,
  // has 0, the first place.
  EXPECT_EQ(M.Csm().BootCalls()[0].Priorities[2], 0);
  // Cleared on this path too, after both lists have been used.
  EXPECT_EQ(M.CmosBanks().Upper[CMOS_FAST_BOOT_FLAGS] & CMOS_FAST_BOOT_ARMED, 0);
}

}  // namespace
