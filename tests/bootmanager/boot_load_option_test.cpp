// Booting a load option: every step in its order, BootNext and BootCurrent, storing an option that
// is not stored yet, the failures and what each leaves behind, the Secure Boot screen, the timer
// guard, the memory-type update, the ready-to-boot signal and the network preparation.
#include "tests/bootmanager/boot_option_fixture.h"

#include "bootmanager/memory_type_information.h"
#include "bootmanager/secure_boot_screen.h"
#include "emulator/pi_platform.h"
#include "fakes/key_prompt_host.h"
#include "fakes/prompt_bracket.h"

namespace {

// R.Type is compared as a whole word, so a failure code reported with a different severity also
// fails the tests.
constexpr uint32_t kProgress = 1;
constexpr uint32_t kBootError = 0x40000002;

// The counter is a global because the notify function is a plain function pointer with no fixture
// to reach; it outlives each test, so SetUp has to zero it.
int gReadyToBoot = 0;
VOID EFIAPI CountReadyToBoot(EFI_EVENT, VOID *) { ++gReadyToBoot; }

class BootLoadOptionTest : public BootOptionTest {
 protected:
  // The base SetUp goes first, as it resets the library's module state and installs the disk. A
  // failed ASSERT here makes gtest skip the test body, so no test runs with a counter that is not
  // connected.
  void SetUp() override {
    BootOptionTest::SetUp();
    gReadyToBoot = 0;
    // The event joins the ready-to-boot event group, so signalling that group runs
    // CountReadyToBoot whoever signals it.
    ASSERT_EQ(gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountReadyToBoot, nullptr, &gEfiEventReadyToBootGuid,
                                 &ReadyEvent_),
              EFI_SUCCESS);
  }
  EFI_EVENT ReadyEvent_ = nullptr;
};

// The loader records its view while it runs, so Seen shows the state during the image, and the
// variables read after BootLoadOption show what remains once it has returned.
TEST_F(BootLoadOptionTest, BootsTheBootNextOptionThroughEveryStep) {
  PutOption(3, u"Loader", LoaderPath(), {0xAA, 0xBB});
  PutOrder({1, 3});
  PutOption(1, u"Other", FilePath(u"\\EFI\\ZQ\\other.efi"));
  PutBootNext(3);
  PutLists({1, 3}, {1, 1});
  BootLogo Logo;
  ASSERT_EQ(Logo.Install(gBS), EFI_SUCCESS);

  UINTN Count = 0;
  // Three records come from two stored options: BootNext adds one for option 3 in front, then
  // BootOrder gives 1 and 3. Option 3 is therefore present twice, and only the position and
  // IsBootNext tell the first record apart.
  BOOT_LOAD_OPTION *All = CollectBootOptions(&Count);
  ASSERT_EQ(Count, 3u);
  ASSERT_TRUE(All[0].IsBootNext);
  BootLoadOption(&All[0]);
  EXPECT_EQ(All[0].Status, EFI_SUCCESS);
  // The status is read before this call because the records go away with the array.
  ReleaseLoadOptionArray(All, Count);

  EXPECT_EQ(Seen.Starts, 1);
  EXPECT_TRUE(Seen.HasBootCurrent);
  EXPECT_EQ(Seen.BootCurrent, 3);
  EXPECT_EQ(Seen.LoadOptions, (std::vector<uint8_t>{0xAA, 0xBB}));
  EXPECT_TRUE(Seen.ParentIsNull);
  // The loader reads the timeout from inside its entry point, so this shows the watchdog was armed
  // before the start; the next check shows it back at 0.
  EXPECT_EQ(Seen.WatchdogSeconds, BOOT_WATCHDOG_SECONDS);
  EXPECT_EQ(M.WatchdogTimeoutSeconds(), 0u) << "disarmed after the image returned";
  EXPECT_FALSE(HasVar(u"BootNext", gEfiGlobalVariableGuid));
  // BootCurrent existed while the loader ran, as Seen.HasBootCurrent shows, and is removed once
  // the image returns.
  EXPECT_FALSE(HasVar(u"BootCurrent", gEfiGlobalVariableGuid));
  EXPECT_EQ(optbytes::U16Values(ReadVar(u"BootOrder", gEfiGlobalVariableGuid)), (std::vector<uint16_t>{1, 3}));
  EXPECT_EQ(gReadyToBoot, 1);
  EXPECT_EQ(Logo.DropCalls(), 1u);
  EXPECT_FALSE(Logo.LogoShown());

  // The order matters as much as the set: ready-to-boot is reported before the image is loaded,
  // and the load before the start.
  ASSERT_EQ(CodeValues(), (std::vector<uint32_t>{BOOT_CODE_READY_TO_BOOT, BOOT_CODE_IMAGE_LOAD, BOOT_CODE_IMAGE_START}));
  for (const emu::StatusCodeRecord &R : M.StatusCodes()) {
    EXPECT_EQ(R.Type, kProgress);
    // This is an ASSERT because the next line reads CallerId, which means something only when the
    // record has one.
    ASSERT_TRUE(R.HasCallerId);
    EXPECT_EQ(emu::GuidToString(R.CallerId), emu::GuidToString(*gCallerId));
  }
  Logo.Uninstall(gBS);
}

// What decides is whether BootNext holds the number being booted, not how the record was made:
// booting option 3 deletes a BootNext of 3 with or without the IsBootNext flag, and keeps a
// BootNext of 1.
TEST_F(BootLoadOptionTest, BootNextNamingTheBootedOptionIsConsumedWhicheverPathLoadedIt) {
  struct Case {
    const char *Name;
    uint16_t BootNext;
    bool Collected;  // the record comes from CollectBootOptions (IsBootNext) rather than by number
    bool Consumed;
  };
  const Case Cases[] = {
      {"collected for BootNext", 3, true, true},
      {"loaded by number while BootNext names it", 3, false, true},
      {"BootNext names another option", 1, false, false},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    PutOption(1, u"Other", FilePath(u"\\EFI\\ZQ\\other.efi"));
    PutOption(3, u"Loader", LoaderPath());
    PutOrder({1, 3});
    PutBootNext(C.BootNext);
    BOOT_LOAD_OPTION O = Load(3);
    // The flag is set by hand, so the rounds differ only in it and in BootNext; no round goes
    // through CollectBootOptions itself.
    O.IsBootNext = C.Collected ? TRUE : FALSE;
    // Boot takes a shallow copy and releases the buffers it shares with O, so O must not be used
    // or released after this.
    EXPECT_EQ(Boot(O), EFI_SUCCESS);
    EXPECT_EQ(HasVar(u"BootNext", gEfiGlobalVariableGuid), !C.Consumed);
  }
}

// Number 0 is taken by a stored variable, 1 by a stored and ordered one, and 2 is reserved by
// BootNext, so the first number left is 3. A search that looked only at BootOrder would pick 0 and
// overwrite the firmware's option.
TEST_F(BootLoadOptionTest, OptionNotStoredGetsANumberNoStoredOptionUsesOutsideBootOrder) {
  // Boot0000 is stored but not in BootOrder (as firmware re-creates its own options); BootNext 2.
  PutOption(0, u"Firmware Option", FilePath(u"\\EFI\\ZQ\\other.efi"));
  PutOption(1, u"Other", FilePath(u"\\EFI\\ZQ\\other.efi"));
  PutOrder({1});
  PutBootNext(2);
  // The bytes are kept from before the boot, so the later comparison catches any rewrite of
  // Boot0000, not just its deletion.
  const std::vector<uint8_t> Boot0000 = ReadVar(u"Boot0000", gEfiGlobalVariableGuid);

  const dpb::Bytes Path = LoaderPath();
  BOOT_LOAD_OPTION O;
  ASSERT_EQ(InitializeLoadOption(&O, LOAD_OPTION_NUMBER_NONE, LOAD_OPTION_TYPE_BOOT, 1, u"New Loader",
                                 reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Path.data()), nullptr, 0, nullptr),
            EFI_SUCCESS);
  BootLoadOption(&O);
  EXPECT_EQ(O.Status, EFI_SUCCESS);
  EXPECT_EQ(O.OptionNumber, LOAD_OPTION_NUMBER_NONE) << "the record keeps its own number";
  ReleaseLoadOption(&O);

  EXPECT_EQ(Seen.BootCurrent, 3);
  // The stored option is compared byte for byte: attributes 1, the description, the path, no
  // optional data and a tag of 0.
  EXPECT_EQ(ReadVar(u"Boot0003", gEfiGlobalVariableGuid), optbytes::Option(1, u"New Loader", Path, {}, 0));
  EXPECT_EQ(ReadVar(u"Boot0000", gEfiGlobalVariableGuid), Boot0000);
  EXPECT_EQ(optbytes::U16Values(ReadVar(u"BootOrder", gEfiGlobalVariableGuid)), (std::vector<uint16_t>{1}));
  EXPECT_TRUE(HasVar(u"BootNext", gEfiGlobalVariableGuid)) << "BootNext named another number";
}

// The rows fall into three stages. A record rejected up front changes nothing and reports nothing.
// Once accepted, the option has used up BootNext even if the boot then fails. BootCurrent is
// removed only after an image has run, so it stays behind when nothing was started.
TEST_F(BootLoadOptionTest, FailuresLeaveOnlyTheirStatedSideEffects) {
  // A BBS option (device type 2, index 1) for the case without a legacy boot entry.
  const dpb::Bytes Bbs = dpb::Path({dpb::Node(0x05, 0x01, {0x02, 0x00, 0x00, 0x00, 'H', 'D', 0}), dpb::Pci(0x1F, 2)});
  struct Case {
    const char *Name;
    dpb::Bytes Path;       // empty: a record without a file path
    bool Disabled;         // listed with Enabled 0
    EFI_STATUS LoaderStatus;
    EFI_STATUS Expected;
    bool Started;
    // True only for the two rows that are rejected before the boot begins.
    bool BootNextLeft;
    // True when the boot was begun but no image ran: the missing file and the legacy option
    // without an entry.
    bool BootCurrentLeft;
    std::vector<uint32_t> Codes;
  };
  const Case Cases[] = {
      {"no file path", {}, false, EFI_SUCCESS, EFI_INVALID_PARAMETER, false, true, false, {}},
      {"refused by the policy", LoaderPath(), true, EFI_SUCCESS, EFI_UNSUPPORTED, false, true, false, {}},
      {"file not found", FilePath(u"\\EFI\\ZQ\\missing.efi"), false, EFI_SUCCESS, EFI_NOT_FOUND, false, false, true,
       {BOOT_CODE_READY_TO_BOOT, BOOT_CODE_LOAD_FAILED}},
      {"image returns an error", LoaderPath(), false, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR, true, false, false,
       {BOOT_CODE_READY_TO_BOOT, BOOT_CODE_IMAGE_LOAD, BOOT_CODE_IMAGE_START, BOOT_CODE_START_FAILED}},
      {"legacy option without a legacy boot entry", Bbs, false, EFI_SUCCESS, EFI_UNSUPPORTED, false, false, true,
       {BOOT_CODE_READY_TO_BOOT}},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    Reboot();
    M.ClearStatusCodes();
    Seen = LoaderView{};
    LoaderReturns = C.LoaderStatus;
    // An earlier round can leave BootCurrent behind, and the check below could not tell that value
    // from one written in this round.
    DeleteVar(u"BootCurrent", gEfiGlobalVariableGuid);
    // The row without a path still stores a valid one, so that Load succeeds; the path is taken
    // out of the record afterwards.
    PutOption(3, u"Option", C.Path.empty() ? LoaderPath() : C.Path);
    PutOrder({3});
    PutBootNext(3);
    PutLists({3}, {static_cast<uint8_t>(C.Disabled ? 0 : 1)});

    BOOT_LOAD_OPTION O = Load(3);
    if (C.Path.empty()) {
      // The path is owned by the record, so it is freed before the pointer is cleared. Clearing it
      // also keeps the release inside Boot from freeing it a second time.
      FreePool(O.FilePath);
      O.FilePath = nullptr;
    }
    EXPECT_EQ(Boot(O), C.Expected);
    EXPECT_EQ(Seen.Starts, C.Started ? 1 : 0);
    EXPECT_EQ(HasVar(u"BootNext", gEfiGlobalVariableGuid), C.BootNextLeft);
    EXPECT_EQ(HasVar(u"BootCurrent", gEfiGlobalVariableGuid), C.BootCurrentLeft);
    EXPECT_EQ(CodeValues(), C.Codes);
    for (const emu::StatusCodeRecord &R : M.StatusCodes()) {
      // Only the two failure codes carry the error type; the steps reported before them in the
      // same boot remain progress codes.
      const bool Error = R.Value == BOOT_CODE_LOAD_FAILED || R.Value == BOOT_CODE_START_FAILED;
      EXPECT_EQ(R.Type, Error ? kBootError : kProgress) << std::hex << R.Value;
    }
    EXPECT_EQ(M.WatchdogTimeoutSeconds(), 0u);
  }
}

TEST_F(BootLoadOptionTest, LegacyOptionGoesToTheLegacyBootEntry) {
  // The callback is passed as a plain function pointer, so the lambda cannot capture. Static
  // locals are reachable without a capture, but they keep their values between runs and are
  // cleared by hand.
  static int Calls = 0;
  static uint16_t SeenIndex = 0;
  Calls = 0;
  SetLegacyBootEntry([](BOOT_LOAD_OPTION *O) -> EFI_STATUS {
    ++Calls;
    // The optional data 01 00 reads as index 1. Data of another size gives 0, which fails the
    // check for 1 below.
    SeenIndex = O->OptionalDataSize == 2 ? ReadUnaligned16(O->OptionalData) : 0;
    // Boot returns the record's Status, so the entry has to store its result there as well as
    // return it.
    O->Status = EFI_DEVICE_ERROR;
    return EFI_DEVICE_ERROR;
  });
  const dpb::Bytes Bbs = dpb::Path({dpb::Node(0x05, 0x01, {0x02, 0x00, 0x00, 0x00, 'H', 'D', 0}), dpb::Pci(0x1F, 2)});
  PutOption(4, u"HD", Bbs, {0x01, 0x00});
  PutOrder({4});
  EXPECT_EQ(Boot(Load(4)), EFI_DEVICE_ERROR);
  EXPECT_EQ(Calls, 1);
  EXPECT_EQ(SeenIndex, 1);
  EXPECT_EQ(Seen.Starts, 0);
  // A legacy option takes the ready-to-boot step like the others, but reports no image load or
  // start, since the entry does the rest.
  EXPECT_EQ(CodeValues(), (std::vector<uint32_t>{BOOT_CODE_READY_TO_BOOT}));
}

// The screen needs both Secure Boot on and an installed key prompt. The load status, the status
// codes and the clean-up must be the same whether or not it is shown.
TEST_F(BootLoadOptionTest, SecureBootScreenOnlyWhenSecureBootIsOn) {
  emu::Answer Escape, Enter;
  ASSERT_TRUE(emu::LookUpAnswerKey("Escape", &Escape.ScanCode, &Escape.Unicode));
  ASSERT_TRUE(emu::LookUpAnswerKey("Enter", &Enter.ScanCode, &Enter.Unicode));
  Escape.KeyName = "Escape";
  Enter.KeyName = "Enter";
  struct Case {
    const char *Name;
    std::vector<uint8_t> SecureBoot;  // empty: absent
    bool Prompt;
    size_t Screens;
    // The defaults serve the first four rows; only the rows for an outright refusal name another
    // file and status.
    const char16_t *File = u"\\EFI\\ZQ\\blocked.efi";  // LoadImage: EFI_SECURITY_VIOLATION
    EFI_STATUS LoadStatus = EFI_SECURITY_VIOLATION;
  };
  const Case Cases[] = {
      {"Secure Boot on", {1}, true, 1},
      {"Secure Boot off", {0}, true, 0},
      {"no SecureBoot variable", {}, true, 0},
      {"no key prompt", {1}, false, 0},
      // A firmware that refuses an unauthenticated image outright, without a handle.
      {"refused outright, Secure Boot on", {1}, true, 1, u"\\EFI\\ZQ\\denied.efi", EFI_ACCESS_DENIED},
      {"refused outright, Secure Boot off", {0}, true, 0, u"\\EFI\\ZQ\\denied.efi", EFI_ACCESS_DENIED},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    // Screens pile up in the machine's records, so they are cleared for the count to cover this
    // round only.
    M.Records() = emu::BootRecords{};
    M.Answers().Load({Escape, Enter});  // the prompt must pass over the Escape
    // An empty SecureBoot in the row means absent, so the value of the previous round has to be
    // deleted, not just left unwritten.
    DeleteVar(u"SecureBoot", gEfiGlobalVariableGuid);
    if (!C.SecureBoot.empty())
      WriteVar(u"SecureBoot", gEfiGlobalVariableGuid, VARIABLE_ATTRIBUTES_VOLATILE, C.SecureBoot);
    KeyPrompt Prompt(KeyPromptHostBackend());
    if (C.Prompt) ASSERT_EQ(Prompt.Install(gBS), EFI_SUCCESS);
    // The bracket counts the calls made around a prompt. Its begins and ends must both equal the
    // screens shown, so a round without a screen must not open a bracket either.
    PromptBracket Bracket;
    ASSERT_EQ(Bracket.Install(gBS), EFI_SUCCESS);
    PutOption(5, u"Unsigned", FilePath(C.File));
    PutOrder({5});
    M.ClearStatusCodes();

    EXPECT_EQ(Boot(Load(5)), C.LoadStatus);
    const std::vector<emu::ScreenRecord> &Screens = M.Records().Screens;
    ASSERT_EQ(Screens.size(), C.Screens);
    if (C.Screens != 0) {
      EXPECT_EQ(Screens[0].Component, "key_prompt");
      EXPECT_EQ(Screens[0].Title, "Secure Boot");
      EXPECT_EQ(Screens[0].Lines, (std::vector<std::string>{"Selected boot image did not authenticate.",
                                                             "Please press enter to attempt boot to next device."}));
      // One ignored key and no answers left together show that Escape was read and passed over,
      // and that Enter then closed the screen.
      EXPECT_EQ(Prompt.IgnoredKeys(), 1u);
      EXPECT_EQ(Prompt.LastSelected(), 0u);
      EXPECT_EQ(M.Answers().Left(), 0u);
      EXPECT_EQ(emu::GuidToString(Bracket.LastCaller()), emu::GuidToString(*gCallerId));
    }
    EXPECT_EQ(Bracket.Begins(), C.Screens);
    EXPECT_EQ(Bracket.Ends(), C.Screens);
    EXPECT_EQ(Bracket.Refused(), 0u);
    // Unlike a missing file, a refused image is reported as loading before the failure, because
    // the file was found and handed to LoadImage.
    EXPECT_EQ(CodeValues(), (std::vector<uint32_t>{BOOT_CODE_READY_TO_BOOT, BOOT_CODE_IMAGE_LOAD, BOOT_CODE_LOAD_FAILED}));
    EXPECT_TRUE(HasVar(u"BootCurrent", gEfiGlobalVariableGuid));
    // The image that failed authentication is not left loaded.
    UINTN Handles = 0;
    // LoadImage creates a handle even when it returns EFI_SECURITY_VIOLATION, so that image has to
    // be unloaded explicitly. The loop looks for a loaded image whose device is the ESP, where the
    // test's files live.
    EFI_HANDLE *Buffer = nullptr;
    ASSERT_EQ(gBS->LocateHandleBuffer(ByProtocol, &gEfiLoadedImageProtocolGuid, nullptr, &Handles, &Buffer),
              EFI_SUCCESS);
    for (UINTN i = 0; i < Handles; ++i) {
      VOID *Interface = nullptr;
      gBS->HandleProtocol(Buffer[i], &gEfiLoadedImageProtocolGuid, &Interface);
      EXPECT_NE(static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(Interface)->DeviceHandle, M.Devices().Handle("ssd0.1"));
    }
    FreePool(Buffer);
    // Removing the prompt here is what makes the row without a key prompt true, since the round
    // before it installed one.
    if (C.Prompt) Prompt.Uninstall(gBS);
    Bracket.Uninstall(gBS);
  }
}

// A busy port delays the start but does not prevent it: with a stuck port the boot still succeeds
// after the maximum number of waits.
TEST_F(BootLoadOptionTest, TimerGuardHoldsTheStartWhileThePortReadsBusy) {
  struct Case {
    const char *Name;
    uint32_t BusyReads;  // reads with a top byte of 0xFF before a free one; ~0u: always busy
    uint64_t Waits;
  };
  const Case Cases[] = {{"free at once", 0, 0}, {"three busy reads", 3, 3}, {"stuck port", ~0u, BOOT_TIMER_GUARD_MAX_WAITS}};
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    uint32_t Reads = 0;
    // Only the top byte differs in meaning: 0xFF123456 reads as busy and 0x00ABCDEF as free. With
    // BusyReads 3, reads 1 to 3 are busy and read 4 is free.
    M.SetIoReadHandler(0x408, [&](uint16_t, int) { return Reads++ < C.BusyReads ? 0xFF123456u : 0x00ABCDEFu; });
    PutOption(3, u"Loader", LoaderPath());
    PutOrder({3});
    const uint64_t Before = M.NowMicroseconds();
    EXPECT_EQ(Boot(Load(3)), EFI_SUCCESS);
    // The emulated clock makes an exact comparison possible: between Before and the loader's
    // entry, only the guard's stalls may advance it.
    EXPECT_EQ(Seen.StartedAtUs - Before, C.Waits * BOOT_TIMER_GUARD_STALL_US);
    // There is one read more than there are waits: three busy reads cost three waits, and the
    // fourth read ends the loop. A stuck port likewise gets a last read after its last wait.
    EXPECT_EQ(Reads, C.Waits + 1);
  }
}

// The option is both an application by category and a path into a firmware volume. It still sets
// BootCurrent and reports load and start, but neither the event nor the ready-to-boot code is
// raised.
TEST_F(BootLoadOptionTest, FirmwareVolumeImageRaisesNoReadyToBoot) {
  emu::FirmwareVolumeDesc Fv;
  Fv.Id = "fv0";
  emu::FvFile File;
  File.Name = {0x11223344, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 8}};
  // Section type 0x10 is the PE32 section, the one that holds the executable image.
  File.Sections.push_back({0x10, emu::HostImageFileBytes("Loader")});
  Fv.Files.push_back(File);
  M.Devices().AddFirmwareVolume(Fv);
  M.Devices().Install();
  dpb::Bytes Guid(16);
  // The device path node stores the GUID in its memory layout, so the 16 bytes are copied as they
  // are, without reordering any field.
  std::memcpy(Guid.data(), &File.Name, 16);
  PutOption(6, u"Application", dpb::Path({dpb::Body(M.Devices().DevicePath("fv0")), dpb::FvFile(Guid)}), {}, 0,
            LOAD_OPTION_ACTIVE | LOAD_OPTION_CATEGORY_APP);
  PutOrder({6});
  EXPECT_EQ(Boot(Load(6)), EFI_SUCCESS);
  EXPECT_EQ(Seen.Starts, 1);
  EXPECT_EQ(Seen.BootCurrent, 6);
  EXPECT_EQ(gReadyToBoot, 0);
  EXPECT_EQ(CodeValues(), (std::vector<uint32_t>{BOOT_CODE_IMAGE_LOAD, BOOT_CODE_IMAGE_START}));
}

TEST_F(BootLoadOptionTest, MemoryTypeInformationIsUpdatedOnlyForBootOptionsWhenThePlatformAsks) {
  // Reserved 100 pages, used 120: an update stores 150.
  auto Array = [](uint32_t Pages) {
    std::vector<uint8_t> B;
    // The array is a run of type and page-count pairs, here one real entry and a closing pair of
    // 15 and 0. Each value is written low byte first, so 100 pages become 64 00 00 00.
    for (uint32_t V : {static_cast<uint32_t>(EfiBootServicesData), Pages, 15u, 0u})
      for (int i = 0; i < 4; ++i) B.push_back(static_cast<uint8_t>(V >> (8 * i)));
    return B;
  };
  struct Case {
    const char *Name;
    uint32_t Attributes;
    bool Token;
    bool Updated;
  };
  const Case Cases[] = {
      {"boot option, token on", LOAD_OPTION_ACTIVE, true, true},
      {"application, token on", LOAD_OPTION_ACTIVE | LOAD_OPTION_CATEGORY_APP, true, false},
      {"boot option, token off", LOAD_OPTION_ACTIVE, false, false},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    // The HOB, the table and the token are set before Reboot, so that the new boot comes up with
    // this round's values.
    emu::PiPlatformDescription &D = M.Pi().Description();
    // The HOB carries what was reserved for this boot and the configuration table what was used,
    // so 120 against 100 calls for an update in each round; only the category and the token
    // decide.
    D.Hobs = {{gEfiMemoryTypeInformationGuid, Array(100)}};
    D.ConfigTables = {{gEfiMemoryTypeInformationGuid, Array(120)}};
    D.Pcd.Tokens[PCD_TOKEN_MEMORY_TYPE_UPDATE] = C.Token ? 1 : 0;
    // The first round stores the variable, and the later rounds expect it to be absent.
    DeleteVar(MEMORY_TYPE_INFORMATION_VARIABLE_NAME, gEfiMemoryTypeInformationGuid);
    Reboot();
    PutOption(3, u"Loader", LoaderPath(), {}, 2u << 3, C.Attributes);
    PutOrder({3});
    EXPECT_EQ(Boot(Load(3)), EFI_SUCCESS);
    // Only the presence of the variable is checked here, not the page count it holds.
    EXPECT_EQ(HasVar(MEMORY_TYPE_INFORMATION_VARIABLE_NAME, gEfiMemoryTypeInformationGuid), C.Updated);
  }
}

TEST_F(BootLoadOptionTest, NetworkOptionGetsThePlatformsPreparationAndClearedScreens) {
  emu::NetworkDesc Nic;
  Nic.Id = "nic0";
  // The network card delivers the same Loader image as the disk, so Seen counts the starts from
  // both.
  Nic.BootImage = emu::HostImageFileBytes("Loader");
  M.Devices().AddNetwork(Nic);
  M.Devices().Install();
  NetworkBootPrepare Prepare;
  ASSERT_EQ(Prepare.Install(gBS), EFI_SUCCESS);
  PutOption(7, u"Network", M.Devices().DevicePath("nic0"), {}, 0);
  PutOption(3, u"Loader", LoaderPath());
  PutOrder({7, 3});

  // The cursor is moved away from the origin first; otherwise column 0 after the boot would prove
  // nothing about clearing the screen.
  gST->ConOut->SetCursorPosition(gST->ConOut, 5, 5);
  BOOT_LOAD_OPTION O = Load(7);
  BootWithScreenPreparation(&O);
  EXPECT_EQ(O.Status, EFI_SUCCESS);
  ReleaseLoadOption(&O);
  EXPECT_EQ(Prepare.Calls(), 1u);
  EXPECT_EQ(Seen.Starts, 1);
  EXPECT_EQ(gST->ConOut->Mode->CursorColumn, 0);

  BOOT_LOAD_OPTION Disk = Load(3);
  // The disk option takes the same entry point, so an unchanged call count with a second start
  // shows that the preparation depends on the kind of option.
  BootWithScreenPreparation(&Disk);
  ReleaseLoadOption(&Disk);
  EXPECT_EQ(Prepare.Calls(), 1u) << "only network options are prepared";
  EXPECT_EQ(Seen.Starts, 2);
  Prepare.Uninstall(gBS);
}

}  // namespace
