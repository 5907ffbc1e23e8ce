// The boot-order pass pieces that can be driven directly: the order-variable list, the late
// platform query, the fast-boot path, and Sequencer's string package as HII bytes.
#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

#include "bootmanager/platform_variables.h"
#include "bootorder/boot_order_pass.h"
#include "bootorder/device_inventory.h"
#include "bootorder/reconcile.h"
#include "bootorder/sequencer_strings.h"
#include "bootorder/setup_marshal.h"
#include "emulator/hii_database.h"
#include "fakes/setup_string_recorder.h"
#include "tests/support/emulator_fixture.h"
#include "tests/support/protocol_install_recorder.h"

namespace {

// Drives pieces of the boot-order pass on an emulated machine: a test seeds variables, protocols
// or a CMOS byte, starts the library, calls the pass or one of its functions, then inspects
// protocols, Setup strings, events and counters. The fake platform query takes its answer from
// gQueryAnswer and leaves the selector in gQuerySelector, so these globals link a test to the
// callback. Installed interfaces outlive the call that made them, so tests release the
// order-variable list themselves before the boot ends. The string package test needs no pass and
// builds its own machine.
BOOLEAN gQueryAnswer = TRUE;
UINT32 gQuerySelector = 0;
BOOLEAN EFIAPI AnswerQuery(UINT32 Selector, VOID *, VOID *) {
  gQuerySelector = Selector;
  return gQueryAnswer;
}
PLATFORM_QUERY_PROTOCOL gQuery = {AnswerQuery};
// Only the address is used, as the interface of protocols whose presence alone matters to these
// tests.
UINT8 gMarker;

// Low byte first, as the variable store holds UCS-2: u"USB:1\n" is 6 characters, so 12 bytes plus
// 2 for the NUL gives 14.
std::vector<uint8_t> Ucs2Bytes(const std::u16string &S, bool WithNul = true) {
  std::vector<uint8_t> B;
  for (char16_t C : S) {
    B.push_back(static_cast<uint8_t>(C));
    B.push_back(static_cast<uint8_t>(C >> 8));
  }
  if (WithNul) B.insert(B.end(), {0, 0});
  return B;
}

class BootOrderPassTest : public EmulatorTest {
 protected:
  // The library keeps state in globals, so it is reset here as well as in TearDown; a test then
  // does not depend on what ran earlier in the process.
  void SetUp() override {
    EmulatorTest::SetUp();
    ResetBootOrderPassState();
    ResetSetupMarshalState();
  }
  void TearDown() override {
    ResetBootOrderPassState();
    ResetSetupMarshalState();
    EmulatorTest::TearDown();
  }
  // Not part of SetUp, because tests differ in what must exist before the library starts: some
  // install the platform query first, one installs it afterwards to exercise the notification.
  void Start() { StartSequencerLibrary(M.NewImageHandle("Sequencer"), M.SystemTable()); }
  // Installed interfaces live for the rest of the boot; the fixture's leak check must not count them.
  void ReleaseOrderVariableList() {
    ORDER_VARIABLE_LIST_PROTOCOL *L = LocateProtocolInterface<ORDER_VARIABLE_LIST_PROTOCOL>(gOrderVariableListProtocolGuid);
    if (L == nullptr) return;
    // The GUID and name copies go first, since the array that holds their pointers is freed right
    // after the loop.
    for (UINT64 i = 0; L->Entries != nullptr && i < L->Count; ++i) {
      FreePool(L->Entries[i].VendorGuid);
      FreePool(L->Entries[i].VariableName);
    }
    FreePool(L->Entries);
    EFI_HANDLE Handle = nullptr;
    // Room for exactly one handle: a second handle carrying the protocol would make LocateHandle
    // return EFI_BUFFER_TOO_SMALL and fail the assertion.
    UINTN Size = sizeof(Handle);
    ASSERT_EQ(gBS->LocateHandle(ByProtocol, &gOrderVariableListProtocolGuid, nullptr, &Size, &Handle), EFI_SUCCESS);
    // Uninstalling matches on the interface pointer, so the header L must stay allocated until
    // this has succeeded; freeing it earlier would leave the protocol database pointing at freed
    // memory.
    ASSERT_EQ(gBS->UninstallProtocolInterface(Handle, &gOrderVariableListProtocolGuid, L), EFI_SUCCESS);
    FreePool(L);
  }
};

}  // namespace

// ---- PublishOrderVariableList ------------------------------------------------------------------

TEST_F(BootOrderPassTest, OrderVariableListFollowsTheQueryAndTheLock) {
  // Status and Installed are separate columns because EFI_SUCCESS does not imply an install:
  // without the query, or with a negative answer, the call succeeds and publishes nothing.
  struct Case {
    const char *Name;
    bool Query;
    BOOLEAN Answer;
    bool Locked;
    EFI_STATUS Status;
    bool Installed;
  };
  const Case Cases[] = {
      {"no query protocol", false, TRUE, false, EFI_SUCCESS, false},
      {"query says no", true, FALSE, false, EFI_SUCCESS, false},
      {"SMM ready to lock", true, TRUE, true, EFI_ACCESS_DENIED, false},
      {"query says yes", true, TRUE, false, EFI_SUCCESS, true},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    gQueryAnswer = C.Answer;
    // Cleared for each row so that the 2 expected below cannot be left over from the row before.
    gQuerySelector = 0;
    if (C.Query) M.InstallProtocol(gPlatformQueryProtocolGuid, &gQuery);
    if (C.Locked) M.InstallProtocol(gEfiDxeSmmReadyToLockProtocolGuid, &gMarker);
    Start();
    EXPECT_EQ(PublishOrderVariableList(), C.Status);
    // This holds for the locked row too: the query has been asked even though the result is
    // EFI_ACCESS_DENIED.
    if (C.Query) EXPECT_EQ(gQuerySelector, 2u);
    ORDER_VARIABLE_LIST_PROTOCOL *L = LocateProtocolInterface<ORDER_VARIABLE_LIST_PROTOCOL>(gOrderVariableListProtocolGuid);
    EXPECT_EQ(L != nullptr, C.Installed);
    if (L != nullptr) {
      ASSERT_EQ(L->Count, 2u);
      ASSERT_NE(L->Entries, nullptr);
      const std::u16string Names[] = {u"ZQ_UefiBootOrder", u"ZQ_LegacyBootOrder"};
      for (int i = 0; i < 2; ++i) {
        ASSERT_NE(L->Entries[i].VendorGuid, nullptr);
        EXPECT_EQ(*L->Entries[i].VendorGuid, gVendorVariableGuid);
        ASSERT_NE(L->Entries[i].VariableName, nullptr);
        EXPECT_EQ(std::u16string(L->Entries[i].VariableName), Names[i]);
        // Pool copies owned by the protocol, not the driver's constants.
        EXPECT_NE(static_cast<const void *>(L->Entries[i].VariableName), static_cast<const void *>(Names[i].c_str()));
      }
      ReleaseOrderVariableList();
    }
    ResetBootOrderPassState();
    // Drops the protocols installed for this row. The last row depends on it, as it expects an
    // install right after the row that set the SMM lock.
    Reboot();
  }
}

TEST_F(BootOrderPassTest, OrderVariableListIsInstalledOnlyWhole) {
  gQueryAnswer = TRUE;
  M.InstallProtocol(gPlatformQueryProtocolGuid, &gQuery);
  Start();
  // Header, entry array, then a GUID and a name per entry: a failure at any of them installs
  // nothing and leaks nothing.
  for (int After = 0; After < 6; ++After) {
    SCOPED_TRACE(After);
    // Counted after Start, so blocks the library already holds are in both counts and only the
    // failed attempt can make a difference.
    const size_t Blocks = M.LivePoolBlocks();
    // After is the number of allocations let through. One header, one array and two blocks for
    // each of 2 entries make 6, so 0 fails the header and 5 fails the last block.
    M.FailAllocationsAfter(After);
    EXPECT_EQ(PublishOrderVariableList(), EFI_OUT_OF_RESOURCES);
    M.FailAllocationsAfter(-1);
    EXPECT_FALSE(M.HasProtocol(gOrderVariableListProtocolGuid));
    EXPECT_EQ(M.LivePoolBlocks(), Blocks);
  }
  // Failed attempts must leave nothing that blocks a later one: the same call succeeds once memory
  // is available.
  EXPECT_EQ(PublishOrderVariableList(), EFI_SUCCESS);
  EXPECT_TRUE(M.HasProtocol(gOrderVariableListProtocolGuid));
  ReleaseOrderVariableList();
}

TEST_F(BootOrderPassTest, PlatformQueryInstalledLaterIsLocatedByTheNotification) {
  Start();
  EXPECT_EQ(SequencerServices().PlatformQuery, nullptr);
  M.InstallProtocol(gPlatformQueryProtocolGuid, &gQuery);
  // No library call stands between the install and this check, so only the notification can have
  // filled the pointer.
  EXPECT_EQ(SequencerServices().PlatformQuery, &gQuery);
  gQueryAnswer = TRUE;
  EXPECT_EQ(PublishOrderVariableList(), EFI_SUCCESS);
  EXPECT_TRUE(M.HasProtocol(gOrderVariableListProtocolGuid));
  ReleaseOrderVariableList();
}

// ---- Setup-page notifications ------------------------------------------------------------------

// Registration of the refresh notification fails: the pass reports it, and the build notification
// of the same kind is not left armed alone.
struct FailingRefreshRegistration {
  // The wrappers forward through these two pointers, so both must be saved before the boot
  // services table is patched.
  static inline decltype(EFI_BOOT_SERVICES::RegisterProtocolNotify) Real = nullptr;
  static inline decltype(EFI_BOOT_SERVICES::CloseEvent) RealClose = nullptr;
  // Static lists keep their entries for the whole process; another test using this struct would
  // have to clear them before counting.
  static inline std::vector<EFI_EVENT> BuildEvents, Closed;
  static EFI_STATUS EFIAPI Register(const EFI_GUID *Protocol, EFI_EVENT Event, VOID **Registration) {
    // Refused before forwarding, so the real service never sees the refresh registration, while
    // all other protocols register normally.
    if (*Protocol == gSetupFormRefreshEventGuid) return EFI_OUT_OF_RESOURCES;
    if (*Protocol == gSetupFormBuildEventGuid) BuildEvents.push_back(Event);
    return Real(Protocol, Event, Registration);
  }
  static EFI_STATUS EFIAPI Close(EFI_EVENT Event) {
    Closed.push_back(Event);
    return RealClose(Event);
  }
};

TEST_F(BootOrderPassTest, FailedSetupPageRegistrationIsReportedAndArmsNothingOfThatKind) {
  Start();
  FailingRefreshRegistration::Real = gBS->RegisterProtocolNotify;
  FailingRefreshRegistration::RealClose = gBS->CloseEvent;
  gBS->RegisterProtocolNotify = FailingRefreshRegistration::Register;
  gBS->CloseEvent = FailingRefreshRegistration::Close;
  RunBootOrderPass(nullptr, nullptr);
  // The table is restored before the resets and checks, so later event calls, teardown included,
  // reach the real services.
  gBS->RegisterProtocolNotify = FailingRefreshRegistration::Real;
  gBS->CloseEvent = FailingRefreshRegistration::RealClose;

  ResetDeviceCategoryState();  // the pass keeps its working arrays for the boot
  ResetReconcileState();
  EXPECT_EQ(SetupPageNotificationStatus(), EFI_OUT_OF_RESOURCES);
  // Two build events show that the pass still went on to the second kind after the first kind's
  // refresh registration had failed.
  ASSERT_EQ(FailingRefreshRegistration::BuildEvents.size(), 2u);  // one per kind
  // Closed can also hold unrelated events, so each build event is searched for instead of
  // comparing the lists.
  for (EFI_EVENT E : FailingRefreshRegistration::BuildEvents)
    EXPECT_NE(std::find(FailingRefreshRegistration::Closed.begin(), FailingRefreshRegistration::Closed.end(), E),
              FailingRefreshRegistration::Closed.end());
}

// ---- Fast-boot path ----------------------------------------------------------------------------

class FastPathTest : public BootOrderPassTest {
 protected:
  void SetUp() override {
    BootOrderPassTest::SetUp();
    // Set before any test calls Start, so the pass finds the fast-boot condition when it runs.
    M.CmosBanks().Upper[0xEB] = 0x01;  // armed, no marker, no policy: a fast boot
    Strings.Install(gBS);
    Done.Watch(gUefiOrderDoneEventGuid, "uefi");
    Done.Watch(gLegacyOrderDoneEventGuid, "legacy");
  }
  void TearDown() override {
    // Unhooked before the base teardown, while the boot services table it patched is still in
    // place.
    Strings.Uninstall(gBS);
    BootOrderPassTest::TearDown();
  }
  SetupStringRecorder Strings;
  ProtocolInstallRecorder Done;
};

TEST_F(FastPathTest, WithoutLegacyPresenceOnlyTheUefiTextGoesToSetupAndBothEventsAreSignalled) {
  WriteVar(UEFI_STRING_MARSHAL_NAME, Ucs2Bytes(u"HDD:SATA:1\n"));
  WriteVar(LEGACY_STRING_MARSHAL_NAME, Ucs2Bytes(u"HDD:EXPANSION:1\n"));
  Start();
  // Taken after the test's own WriteVar calls and Start, so only writes made by the pass count.
  const uint64_t WritesBefore = M.BootCounters().SetVariableCalls;
  RunBootOrderPass(nullptr, nullptr);
  // The legacy text is stored, so its absence here comes from the missing legacy presence protocol
  // and not from a missing variable.
  EXPECT_EQ(Strings.CallsFor(SETUP_STRING_ID_LEGACY_MARSHAL), 0u);
  ASSERT_NE(Strings.Last(SETUP_STRING_ID_UEFI_MARSHAL), nullptr);
  EXPECT_EQ(std::u16string(Strings.Last(SETUP_STRING_ID_UEFI_MARSHAL)), u"HDD:SATA:1\n");
  // Comparing the whole list checks the order, UEFI before legacy, and that each event is
  // signalled once.
  EXPECT_EQ(Done.Seen(), (std::vector<std::string>{"uefi", "legacy"}));
  EXPECT_EQ(M.BootCounters().SetVariableCalls, WritesBefore) << "the fast path writes nothing";
  EXPECT_EQ(SequencerHiiHandle(), nullptr) << "the string package is a full-path step";
}

TEST_F(FastPathTest, LegacyPresenceAddsTheLegacyTextAndMissingVariablesAreSkipped) {
  WriteVar(LEGACY_STRING_MARSHAL_NAME, Ucs2Bytes(u"USB:1\n"));
  M.InstallProtocol(gLegacyPresenceProtocolGuid, &gMarker);
  Start();
  RunBootOrderPass(nullptr, nullptr);
  EXPECT_EQ(Strings.CallsFor(SETUP_STRING_ID_UEFI_MARSHAL), 0u) << "no stored UEFI text, nothing produced";
  ASSERT_NE(Strings.Last(SETUP_STRING_ID_LEGACY_MARSHAL), nullptr);
  EXPECT_EQ(std::u16string(Strings.Last(SETUP_STRING_ID_LEGACY_MARSHAL)), u"USB:1\n");
  // The UEFI event is signalled even though there was no UEFI text to hand over.
  EXPECT_EQ(Done.Seen(), (std::vector<std::string>{"uefi", "legacy"}));
}

// A stored text is outside input: one without its NUL (odd size as well) is handed over terminated.
TEST_F(FastPathTest, StoredTextWithoutItsNulIsHandedOverTerminated) {
  // 14 characters give 28 bytes, and the stray byte makes 29. The expected text is the 14 whole
  // characters: the half character is dropped and a NUL follows.
  std::vector<uint8_t> Raw = Ucs2Bytes(u"HDD:SATA:1\nUSB", false);
  Raw.push_back(0x41);  // a stray odd byte
  WriteVar(UEFI_STRING_MARSHAL_NAME, Raw);
  Start();
  RunBootOrderPass(nullptr, nullptr);
  ASSERT_NE(Strings.Last(SETUP_STRING_ID_UEFI_MARSHAL), nullptr);
  EXPECT_EQ(std::u16string(Strings.Last(SETUP_STRING_ID_UEFI_MARSHAL)), u"HDD:SATA:1\nUSB");
}

// ---- The string package ------------------------------------------------------------------------

TEST(SequencerStrings, PackageListParsesIntoSixStringsInFifteenLanguagesInOrder) {
  emu::Machine M;
  M.BeginBoot();
  InitializeLibrary(M.NewImageHandle("test"), M.SystemTable());
  {
    // Lives in an inner scope so that its pool memory is released before EndBoot counts leaked
    // blocks.
    PoolBuffer List;
    ASSERT_EQ(BuildSequencerStringPackageList(&List), EFI_SUCCESS);
    emu::HiiPackageListRecord R;
    std::string Reason;
    ASSERT_TRUE(emu::HiiDatabase::Parse(List.Data(), List.Size(), &R, &Reason)) << Reason;
    EXPECT_EQ(R.Guid, gSequencerStringPackageListGuid);
    // In an HII package list header the 16-byte GUID comes first, so the 32-bit PackageLength
    // starts at offset 16.
    EXPECT_EQ(ReadUnaligned32(List.Data() + 16), List.Size()) << "PackageLength covers the whole list";
    EXPECT_TRUE(R.OtherPackages.empty());
    const std::vector<std::string> Languages = {"en-US", "da-DA", "de-DE", "es-ES", "fi-FI", "fr-FR", "it-IT", "ja-JA",
                                                "nl-BE", "no-NO", "pt-PT", "sv-SV", "zh-CN", "zh-TW", "ru-RU"};
    ASSERT_EQ(R.Languages, Languages);

    const std::u16string Separator = u"         ---------------------------";
    for (const std::string &L : Languages) {
      SCOPED_TRACE(L);
      const auto &S = R.Strings.at(L);
      ASSERT_EQ(S.size(), 6u);
      // With the size fixed at 6, finding each of 1 to 6 once rules out gaps and stray
      // identifiers, and makes the at() calls below valid.
      for (EFI_STRING_ID Id = 1; Id <= 6; ++Id) ASSERT_EQ(S.count(Id), 1u) << "string " << Id;
      EXPECT_FALSE(S.at(1).empty());
      EXPECT_EQ(S.at(2).substr(0, 9), u"         ");
      EXPECT_NE(S.at(2)[9], u' ') << "exactly nine leading spaces";
      EXPECT_EQ(S.at(4), u"");
      EXPECT_EQ(S.at(5), Separator);
      EXPECT_EQ(S.at(6).substr(0, 3), u"  (");
      EXPECT_EQ(S.at(6).back(), u')');
      // English and Russian carry a longer text under this identifier and are checked separately
      // below.
      if (L != "en-US" && L != "ru-RU") EXPECT_EQ(S.at(3), u"UEFI");
      if (L != "en-US") {
        EXPECT_NE(S.at(2), R.Strings.at("en-US").at(2)) << "translated";
        EXPECT_NE(S.at(6), R.Strings.at("en-US").at(6)) << "translated";
      }
    }
    const auto &En = R.Strings.at("en-US");
    EXPECT_EQ(En.at(1), u"English");
    EXPECT_EQ(En.at(2), u"         Enable legacy boot, save settings & exit, then return to setup.");
    EXPECT_EQ(En.at(3), u"Uefi - ZQTODO to select proper string");
    EXPECT_EQ(En.at(6), u"  (Disabled)");
    EXPECT_EQ(R.Strings.at("de-DE").at(1), u"Deutsch");
    EXPECT_EQ(R.Strings.at("de-DE").at(6), u"  (Deaktiviert)");
    EXPECT_EQ(R.Strings.at("da-DA").at(1), u"Dansk");
    // The Russian text shares the 13-character prefix "Uefi - ZQTODO" with the English one but
    // must differ after it.
    const std::u16string &Ru3 = R.Strings.at("ru-RU").at(3);
    EXPECT_NE(Ru3, u"UEFI");
    EXPECT_NE(Ru3, En.at(3));
    EXPECT_EQ(Ru3.substr(0, 13), u"Uefi - ZQTODO");
  }
  EXPECT_EQ(M.EndBoot().LeakedPoolBlocks, 0u);
}
