// Configurator's entry and configuration access on the emulator: the installed form sets, the
// published protocols and display-control variables, the setup string index, the header parser,
// ExtractConfig/RouteConfig through a small config router, the question dispatch through the
// registry stand-in, and the SMM request over the communication region.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "emulator/form_browser.h"
#include "emulator/hii_database.h"
#include "emulator/smm.h"
#include "fakes/question_callback_registry.h"
#include "fakes/setup_platform.h"
#include "interfaces/setup_platform_points.h"
#include "platform/device_path.h"
#include "platform/guids.h"
#include "platform/services.h"
#include "setup/configurator.h"
#include "setup/forms/setup_strings.h"
#include "tests/support/emulator_fixture.h"

extern "C" EFI_STATUS EFIAPI ConfiguratorEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

namespace {

// A config router for the tests: BlockToConfig answers "<request>&VALUE=<block hex>" (the whole
// block, for checking what was read); ConfigToBlock applies one "OFFSET=..&WIDTH=..&VALUE=.."
// element (value hex last byte first) and puts Progress at the string's end.
struct TestRouter {
  EFI_HII_CONFIG_ROUTING_PROTOCOL Protocol = {};
  std::u16string LastRequest;
  UINTN BlockToConfigCalls = 0, ConfigToBlockCalls = 0;
  UINTN ProgressAt = 0;  // BlockToConfig leaves *Progress this many characters into the request
};
TestRouter *gRouter = nullptr;

std::u16string Hex(const std::vector<uint8_t> &B) {
  static const char16_t *D = u"0123456789abcdef";
  std::u16string S;
  for (uint8_t X : B) {
    S.push_back(D[X >> 4]);
    S.push_back(D[X & 15]);
  }
  return S;
}

EFI_STATUS EFIAPI RouterBlockToConfig(const EFI_HII_CONFIG_ROUTING_PROTOCOL *, const EFI_STRING Request,
                                      const UINT8 *Block, const UINTN BlockSize, EFI_STRING *Config,
                                      EFI_STRING *Progress) {
  ++gRouter->BlockToConfigCalls;
  gRouter->LastRequest = Request;
  const std::u16string Out = std::u16string(Request) + u"&VALUE=" + Hex(std::vector<uint8_t>(Block, Block + BlockSize));
  *Config = static_cast<CHAR16 *>(AllocateCopyPool((Out.size() + 1) * 2, Out.c_str()));
  *Progress = Request + gRouter->ProgressAt;
  return EFI_SUCCESS;
}

uint64_t Field(const std::u16string &S, const std::u16string &Key) {
  const size_t At = S.find(Key);
  if (At == std::u16string::npos) return ~0ull;
  size_t E = At + Key.size();
  uint64_t V = 0;
  while (E < S.size() && S[E] != u'&') V = V * 16 + (S[E] <= u'9' ? S[E] - u'0' : (S[E] | 0x20) - u'a' + 10), ++E;
  return V;
}

EFI_STATUS EFIAPI RouterConfigToBlock(const EFI_HII_CONFIG_ROUTING_PROTOCOL *, const EFI_STRING Resp, UINT8 *Block,
                                      UINTN *BlockSize, EFI_STRING *Progress) {
  ++gRouter->ConfigToBlockCalls;
  const std::u16string S(Resp);
  const uint64_t Offset = Field(S, u"&OFFSET="), Width = Field(S, u"&WIDTH=");
  const size_t V = S.find(u"&VALUE=");
  if (Offset == ~0ull || Width == ~0ull || V == std::u16string::npos) return EFI_INVALID_PARAMETER;
  if (Offset + Width > *BlockSize) return EFI_DEVICE_ERROR;
  for (uint64_t I = 0; I < Width; ++I) {  // last byte first
    const size_t At = V + 7 + 2 * (Width - 1 - I);
    auto Nib = [](char16_t C) { return C <= u'9' ? C - u'0' : (C | 0x20) - u'a' + 10; };
    Block[Offset + I] = static_cast<uint8_t>(Nib(S[At]) << 4 | Nib(S[At + 1]));
  }
  *Progress = Resp + S.size();
  return EFI_SUCCESS;
}

std::u16string NameHex(const std::u16string &Name) {
  static const char16_t *D = u"0123456789abcdef";
  std::u16string S;
  for (char16_t C : Name)
    for (int Shift = 12; Shift >= 0; Shift -= 4) S.push_back(D[(C >> Shift) & 15]);
  return S;
}

std::u16string Header(const EFI_GUID &Guid, const std::u16string &Name) {
  std::vector<uint8_t> G(16);
  std::memcpy(G.data(), &Guid, 16);
  return u"GUID=" + Hex(G) + u"&NAME=" + NameHex(Name) + u"&PATH=0104140000";
}

VOID EFIAPI NoNotify(EFI_EVENT, VOID *) {}

class ConfiguratorTest : public EmulatorTest {
 protected:
  void SetUp() override {
    EmulatorTest::SetUp();
    Router.Protocol.BlockToConfig = RouterBlockToConfig;
    Router.Protocol.ConfigToBlock = RouterConfigToBlock;
    gRouter = &Router;
    M.Smm().Description().Present = true;
    M.Smm().Install();
    M.Smm().RegisterHandler(gPlatformStateSmmRequestGuid, PlatformStateHandler::Dispatch, &State);
    M.Smm().RegisterHandler(gFactoryDataSmmRequestGuid, FactoryDataHandler::Dispatch, &Factory);
  }
  void TearDown() override {
    // The instances and their device paths live for the boot; give them back before the leak check.
    if (gConfigurator.Instances != nullptr) {
      for (UINTN I = 0; I < SETUP_FORM_SET_COUNT; ++I)
        if (gConfigurator.Instances[I].DriverHandle != nullptr) FreePool(HandleDevicePath(gConfigurator.Instances[I].DriverHandle));
      FreePool(gConfigurator.Instances);
    }
    ResetConfiguratorState();
    M.Smm().RemoveHandler(gPlatformStateSmmRequestGuid);
    M.Smm().RemoveHandler(gFactoryDataSmmRequestGuid);
    gRouter = nullptr;
    EmulatorTest::TearDown();
  }
  void Install(VOID *Interface, const EFI_GUID &Guid) {
    EFI_HANDLE H = nullptr;
    ASSERT_EQ(gBS->InstallProtocolInterface(&H, &Guid, EFI_NATIVE_INTERFACE, Interface), EFI_SUCCESS);
  }
  EFI_STATUS Start() {
    const EFI_STATUS S = ConfiguratorEntry(gImageHandle, gST);
    gConfigurator.ConfigRouting = &Router.Protocol;  // the emulator has no router of its own yet
    return S;
  }
  const EFI_HII_CONFIG_ACCESS_PROTOCOL *Access(UINTN I) { return &gConfigurator.Instances[I].ConfigAccess; }

  TestRouter Router;
  PlatformStateHandler State;
  FactoryDataHandler Factory;
  PlatformInfoStandIn Info;
  QuestionCallbackRegistry Registry;
};

TEST_F(ConfiguratorTest, EntryInstallsFourFormSetsTheMessageCopyAndBothProtocols) {
  ASSERT_EQ(Start(), EFI_SUCCESS);
  const EFI_GUID *Guids[] = {&gSetupUefiDriversFormSetGuid, &gSetupAdvancedFormSetGuid, &gSetupSecurityFormSetGuid,
                             &gSetupMainFormSetGuid};
  for (UINTN I = 0; I < SETUP_FORM_SET_COUNT; ++I) {
    SCOPED_TRACE(I);
    const CONFIG_ACCESS_INSTANCE &In = gConfigurator.Instances[I];
    EXPECT_EQ(In.Signature, 0x49534D53u);
    EXPECT_EQ(In.FormSetGuid, *Guids[I]);
    ASSERT_NE(In.HiiHandle, nullptr);
    // The handle carries the 24-byte vendor path with the form-set GUID and the access protocol.
    const EFI_DEVICE_PATH_PROTOCOL *Path = HandleDevicePath(In.DriverHandle);
    ASSERT_NE(Path, nullptr);
    EXPECT_EQ(DevicePathSize(Path), 24u);
    EXPECT_EQ(Path->Type, HARDWARE_DEVICE_PATH);
    EXPECT_EQ(Path->SubType, HW_VENDOR_DP);
    EXPECT_EQ(std::memcmp(reinterpret_cast<const uint8_t *>(Path) + 4, Guids[I], 16), 0);
    EXPECT_EQ(HandleInterface<EFI_HII_CONFIG_ACCESS_PROTOCOL>(In.DriverHandle, gEfiHiiConfigAccessProtocolGuid),
              &In.ConfigAccess);
    EXPECT_EQ(InstanceOfConfigAccess(&In.ConfigAccess), &In);
  }
  // Five package lists: the form sets in order, then the message copy without a device handle.
  std::vector<EFI_GUID> Lists;
  for (const emu::HiiPackageListRecord &L : M.HiiPackages().Lists()) {
    Lists.push_back(L.Guid);
    EXPECT_EQ(L.Languages.size(), 15u);
    EXPECT_EQ(L.OtherPackages.count(EFI_HII_PACKAGE_FORMS) ? L.OtherPackages.at(EFI_HII_PACKAGE_FORMS) : 0u,
              L.Guid == gSetupMessagePackageListGuid ? 0u : 1u);
  }
  EXPECT_EQ(Lists, (std::vector<EFI_GUID>{*Guids[0], *Guids[1], *Guids[2], *Guids[3], gSetupMessagePackageListGuid}));
  EXPECT_NE(gConfigurator.MessageHandle, nullptr);

  auto *Host = LocateProtocolInterface<SETUP_FORM_HOST_PROTOCOL>(gSetupFormHostProtocolGuid);
  ASSERT_NE(Host, nullptr);
  EXPECT_EQ(Host->EndLabel, 0xFFFF);
  EXPECT_EQ(Host->BootOrderFormId, 2);
  EXPECT_EQ(Host->LegacyStartLabel, 3);
  EXPECT_EQ(Host->LegacyVarStoreId, 8);
  EXPECT_EQ(Host->UefiStartLabel, 4);
  EXPECT_EQ(Host->UefiVarStoreId, 9);
  EXPECT_EQ(Host->GetFormSetHiiHandle(&gSetupAdvancedFormSetGuid), gConfigurator.Instances[1].HiiHandle);
  EXPECT_EQ(Host->GetFormSetHiiHandle(&gVendorVariableGuid), nullptr);
  EXPECT_NE(LocateProtocolInterface<SETUP_STRING_INDEX_PROTOCOL>(gSetupStringIndexProtocolGuid), nullptr);
}

TEST_F(ConfiguratorTest, DisplayControlVariablesAtStart) {
  uint8_t Record[32];
  for (int I = 0; I < 32; ++I) Record[I] = static_cast<uint8_t>(0xA0 + I);
  Info.SetRecord(Record);
  Install(Info.Protocol(), gPlatformInfoProtocolGuid);
  State.SetAnswer(0, 0x5A);
  WriteVar(u"HddOptions", {2, 9});
  WriteVar(u"PwDisplay", gVendorVariableGuid, 6, {1, 1});  // left from before: zeroed again
  ASSERT_EQ(Start(), EFI_SUCCESS);

  uint32_t Attributes = 0;
  const std::vector<uint8_t> Support = ReadVar(u"PlatformSupport", gVendorVariableGuid, &Attributes);
  ASSERT_EQ(Support.size(), 39u);
  EXPECT_EQ(Attributes, 6u);
  // Destination <- record byte, with the SMM answer at 27 and zeros at 2-6, 10, 13, 32.
  const int From[39] = {6, 7, -1, -1, -1, -1, -1, 8, 0, 1, -1, 2, 3, -1, 4, 5, 9, 10, 11, 12,
                        13, 14, 15, 16, 17, 18, 19, -2, 20, 21, 22, 23, -1, 25, 26, 27, 29, 30, 31};
  for (int B = 0; B < 39; ++B) {
    SCOPED_TRACE(B);
    EXPECT_EQ(Support[B], From[B] == -1 ? 0 : From[B] == -2 ? 0x5A : 0xA0 + From[B]);
  }
  EXPECT_EQ(State.LastSelector(), 0);
  EXPECT_EQ(ReadVar(u"SetupMemFlags"), (std::vector<uint8_t>{0, 0, 0, 1}));
  EXPECT_EQ(ReadVar(u"SetupMiscMemFlags"), std::vector<uint8_t>(5, 0));
  std::vector<uint8_t> Security(10, 0);
  Security[9] = 1;
  EXPECT_EQ(ReadVar(u"SecurityMemFlags"), Security);
  EXPECT_EQ(ReadVar(u"PwDisplay"), (std::vector<uint8_t>{0, 0}));
  EXPECT_EQ(ReadVar(u"MudAndSysIdsDisplay", gVendorVariableGuid, &Attributes), (std::vector<uint8_t>{0, 0}));
  EXPECT_EQ(Attributes, 6u);
  EXPECT_EQ(ReadVar(u"RestoreApplyDisplay"), std::vector<uint8_t>(4, 0));

  // End of DXE refreshes bytes 32 and 37 from a new record.
  Record[24] = 0x11;
  Record[30] = 0x22;
  Info.SetRecord(Record);
  EFI_EVENT Group = nullptr;
  ASSERT_EQ(gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, NoNotify, nullptr,
                               &gEfiEndOfDxeEventGroupGuid, &Group),
            EFI_SUCCESS);
  gBS->SignalEvent(Group);
  gBS->CloseEvent(Group);
  const std::vector<uint8_t> After = ReadVar(u"PlatformSupport");
  EXPECT_EQ(After[32], 0x11);
  EXPECT_EQ(After[37], 0x22);
  EXPECT_EQ(After[33], Support[33]);
}

TEST_F(ConfiguratorTest, MissingSettingsOfTheFormsGetTheirDefaultsAndExistingOnesStay) {
  WriteVar(u"ZQ_UpdateOptions", gVendorVariableGuid, 7, std::vector<uint8_t>(16, 0x42));
  ASSERT_EQ(Start(), EFI_SUCCESS);
  uint32_t Attributes = 0;
  const std::vector<uint8_t> Advanced = ReadVar(u"ZQ_AdvancedOptions", gVendorVariableGuid, &Attributes);
  ASSERT_EQ(Advanced.size(), 80u);
  EXPECT_EQ(Attributes, 7u);
  EXPECT_EQ(Advanced[2], 1);  // Secure Boot on by default
  EXPECT_EQ(ReadVar(u"ZQ_UpdateOptions"), std::vector<uint8_t>(16, 0x42));
  EXPECT_EQ(ReadVar(u"ZQ_DriveOptions").size(), 16u);
}

TEST_F(ConfiguratorTest, WithoutPlatformInfoPlatformSupportIsWrittenZero) {
  ASSERT_EQ(Start(), EFI_SUCCESS);
  EXPECT_EQ(ReadVar(u"PlatformSupport"), std::vector<uint8_t>(39, 0));
  EXPECT_EQ(State.Count(), 0u);  // no SMM request without a record
  EXPECT_EQ(ReadVar(u"SetupMemFlags"), std::vector<uint8_t>(4, 0));
}

TEST_F(ConfiguratorTest, AFailedFormSetStillPublishesAndWritesTheDisplayVariables) {
  ResetConfiguratorState();  // as the entry does, but without an HII database
  EXPECT_EQ(InstallSetupForms(), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(gConfigurator.Instances[0].HiiHandle, nullptr);
  EXPECT_EQ(gConfigurator.Instances[1].DriverHandle, nullptr);  // the loop stopped at the first
  EXPECT_NE(LocateProtocolInterface<SETUP_FORM_HOST_PROTOCOL>(gSetupFormHostProtocolGuid), nullptr);
  EXPECT_TRUE(HasVar(u"PlatformSupport"));
  EXPECT_TRUE(HasVar(u"PwDisplay"));
}

TEST_F(ConfiguratorTest, SetupStringIndexRows) {
  ASSERT_EQ(Start(), EFI_SUCCESS);
  EFI_HII_HANDLE Main = gConfigurator.Instances[3].HiiHandle, Advanced = gConfigurator.Instances[1].HiiHandle,
                 Security = gConfigurator.Instances[2].HiiHandle;
  struct Row {
    UINT32 Index;
    EFI_STATUS Status;
    EFI_HII_HANDLE Handle;
    EFI_STRING_ID Id;
  };
  const Row Rows[] = {
      {14, EFI_SUCCESS, Main, 456},       {0, EFI_SUCCESS, Security, 739},   {1, EFI_SUCCESS, Main, 457},
      {53, EFI_SUCCESS, Main, 508},       {68, EFI_SUCCESS, Main, 538},      {69, EFI_SUCCESS, Main, 507},
      {84, EFI_SUCCESS, Main, 537},       {85, EFI_SUCCESS, Advanced, 284},  {99, EFI_SUCCESS, Advanced, 298},
      {113, EFI_SUCCESS, Advanced, 255},  {119, EFI_SUCCESS, Advanced, 299}, {106, EFI_SUCCESS, Main, 760},
      {23, EFI_NOT_FOUND, nullptr, 0},    // its form-set pointer names no form set
      {120, EFI_NOT_FOUND, nullptr, 0},   {126, EFI_NOT_FOUND, nullptr, 0},
      {127, EFI_INVALID_PARAMETER, nullptr, 0}, {0xFFFFFFFF, EFI_INVALID_PARAMETER, nullptr, 0},
  };
  for (const Row &R : Rows) {
    SCOPED_TRACE(R.Index);
    EFI_HII_HANDLE H = nullptr;
    EFI_STRING_ID Id = 0;
    EXPECT_EQ(GetSetupStringId(R.Index, &H, &Id), R.Status);
    if (R.Status == EFI_SUCCESS) {
      EXPECT_EQ(H, R.Handle);
      EXPECT_EQ(Id, R.Id);
    }
  }
  EFI_STRING_ID Id;
  EFI_HII_HANDLE H;
  EXPECT_EQ(GetSetupStringId(14, nullptr, &Id), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GetSetupStringId(14, &H, nullptr), EFI_INVALID_PARAMETER);
  // Every row: an index up to 119 given once, a string the package carries.
  std::vector<int> Seen(120, 0);
  for (const SETUP_STRING_INDEX_ENTRY &E : SETUP_STRING_INDEX_TABLE) {
    ASSERT_LT(E.Index, 120u);
    ++Seen[E.Index];
    EXPECT_NE(SetupStringText(0, E.StringId), nullptr) << E.Index;
  }
  EXPECT_EQ(std::count(Seen.begin(), Seen.end(), 1), 120);
}

TEST_F(ConfiguratorTest, HeaderParser) {
  const std::u16string G = u"GUID=ce9e3bfbba4a3349b49db4d67d892351";
  struct Case {
    std::u16string Text;
    EFI_STATUS Status;
    std::u16string Name;
  };
  const Case Cases[] = {
      {G + u"&NAME=005a0051005f0054&PATH=01", EFI_SUCCESS, u"ZQ_T"},
      {G + u"&NAME=005A0051", EFI_SUCCESS, u"ZQ"},                       // ends with the string
      {u"GUID=CE9E3BFBBA4A3349B49DB4D67D892351&NAME=0041&OFFSET=0", EFI_SUCCESS, u"A"},
      {G + u"&NAME=005a005", EFI_INVALID_PARAMETER, u""},                 // not whole characters
      {G + u"&NAME=005a00&PATH=0", EFI_INVALID_PARAMETER, u""},
      {G + u"&NAME=&PATH=0", EFI_INVALID_PARAMETER, u""},                 // no name
      {G + u"&NAME=", EFI_INVALID_PARAMETER, u""},                        // 43 characters: too short
      {G + u"&NAME=00zz", EFI_INVALID_PARAMETER, u""},
      {G + u"&NAME=00410000", EFI_INVALID_PARAMETER, u""},                // a NUL inside the name
      {u"GUID=ce9e3bfbba4a3349b49db4d67d89235&NAME=0041", EFI_INVALID_PARAMETER, u""},  // '&' not at 37
      {u"GUID=ce9e3bfbba4a3349b49db4d67d8923xx&NAME=0041", EFI_INVALID_PARAMETER, u""},
      {u"GUIX=ce9e3bfbba4a3349b49db4d67d892351&NAME=0041", EFI_INVALID_PARAMETER, u""},
      {G + u"&NAME=" + std::u16string(4 * 63, u'1'), EFI_SUCCESS, std::u16string(63, u'\x1111')},
      {G + u"&NAME=" + std::u16string(4 * 64, u'1'), EFI_INVALID_PARAMETER, u""},  // no room for the NUL
      {G + u"&NAME=" + std::u16string(4 * 200, u'1') + u"&PATH=0", EFI_INVALID_PARAMETER, u""},
      {u"", EFI_INVALID_PARAMETER, u""},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(std::string(C.Text.begin(), C.Text.end()));
    // An exactly sized copy: a read past the string's NUL is caught.
    std::vector<CHAR16> Exact(C.Text.begin(), C.Text.end());
    Exact.push_back(0);
    CONFIG_HEADER H;
    EXPECT_EQ(ParseConfigHeader(Exact.data(), &H), C.Status);
    if (C.Status == EFI_SUCCESS) {
      EXPECT_EQ(std::u16string(H.Name), C.Name);
      EXPECT_EQ(H.Guid, gVendorVariableGuid);
    }
  }
}

TEST_F(ConfiguratorTest, ExtractConfigReadsTheVariableThroughTheRouter) {
  ASSERT_EQ(Start(), EFI_SUCCESS);
  WriteVar(u"ZQ_BootOptions", {1, 0, 1, 0, 1, 1});
  EFI_STRING Progress = nullptr, Results = nullptr;
  std::u16string Request = Header(gVendorVariableGuid, u"ZQ_BootOptions");
  EXPECT_EQ(Access(1)->ExtractConfig(Access(1), nullptr, &Progress, &Results), EFI_NOT_FOUND);
  EXPECT_EQ(Access(1)->ExtractConfig(Access(1), Request.data(), nullptr, &Results), EFI_INVALID_PARAMETER);

  // No elements named: Progress goes to the end of the request.
  ASSERT_EQ(Access(1)->ExtractConfig(Access(1), Request.data(), &Progress, &Results), EFI_SUCCESS);
  EXPECT_EQ(Progress, Request.data() + Request.size());
  ASSERT_NE(Results, nullptr);
  EXPECT_EQ(std::u16string(Results), Request + u"&VALUE=010001000101");
  FreePool(Results);

  // Elements named: Progress stays where the router put it.
  std::u16string WithOffset = Request + u"&OFFSET=0002&WIDTH=0001";
  Router.ProgressAt = 10;
  ASSERT_EQ(Access(1)->ExtractConfig(Access(1), WithOffset.data(), &Progress, &Results), EFI_SUCCESS);
  EXPECT_EQ(Progress, WithOffset.data() + 10);
  FreePool(Results);

  std::u16string Missing = Header(gVendorVariableGuid, u"NoSuchVariable");
  EXPECT_EQ(Access(1)->ExtractConfig(Access(1), Missing.data(), &Progress, &Results), EFI_NOT_FOUND);
  std::u16string Bad = u"GUID=00&NAME=0041";
  EXPECT_EQ(Access(1)->ExtractConfig(Access(1), Bad.data(), &Progress, &Results), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Progress, Bad.data());
}

TEST_F(ConfiguratorTest, RouteConfigStoresOnlyAChange) {
  ASSERT_EQ(Start(), EFI_SUCCESS);
  WriteVar(u"ZQ_BootOptions", gVendorVariableGuid, 7, {1, 0, 1, 0, 1, 1});
  EFI_STRING Progress = nullptr;
  const uint64_t Before = M.BootCounters().SetVariableCalls;
  std::u16string Same = Header(gVendorVariableGuid, u"ZQ_BootOptions") + u"&OFFSET=0002&WIDTH=0001&VALUE=01";
  EXPECT_EQ(Access(1)->RouteConfig(Access(1), Same.data(), &Progress), EFI_SUCCESS);
  EXPECT_EQ(M.BootCounters().SetVariableCalls, Before) << "unchanged data is not written";

  std::u16string Change = Header(gVendorVariableGuid, u"ZQ_BootOptions") + u"&OFFSET=0002&WIDTH=0001&VALUE=00";
  EXPECT_EQ(Access(1)->RouteConfig(Access(1), Change.data(), &Progress), EFI_SUCCESS);
  uint32_t Attributes = 0;
  EXPECT_EQ(ReadVar(u"ZQ_BootOptions", gVendorVariableGuid, &Attributes), (std::vector<uint8_t>{1, 0, 0, 0, 1, 1}));
  EXPECT_EQ(Attributes, 7u);

  // FactoryConfigFlags is never stored; a missing variable is not created; a router failure is returned.
  WriteVar(u"FactoryConfigFlags", gFactoryVariableGuid, 7, std::vector<uint8_t>(26, 0));
  std::u16string Flags = Header(gFactoryVariableGuid, u"FactoryConfigFlags") + u"&OFFSET=0000&WIDTH=0001&VALUE=ff";
  EXPECT_EQ(Access(3)->RouteConfig(Access(3), Flags.data(), &Progress), EFI_SUCCESS);
  EXPECT_EQ(ReadVar(u"FactoryConfigFlags", gFactoryVariableGuid), std::vector<uint8_t>(26, 0));
  std::u16string Missing = Header(gVendorVariableGuid, u"ZQ_Nothing") + u"&OFFSET=0000&WIDTH=0001&VALUE=01";
  EXPECT_EQ(Access(1)->RouteConfig(Access(1), Missing.data(), &Progress), EFI_NOT_FOUND);
  EXPECT_FALSE(HasVar(u"ZQ_Nothing"));
  std::u16string Past = Header(gVendorVariableGuid, u"ZQ_BootOptions") + u"&OFFSET=0006&WIDTH=0001&VALUE=01";
  EXPECT_EQ(Access(1)->RouteConfig(Access(1), Past.data(), &Progress), EFI_DEVICE_ERROR);
  EXPECT_EQ(Access(1)->RouteConfig(Access(1), nullptr, &Progress), EFI_INVALID_PARAMETER);
}

// A form browser that records what a driver pushes into its pending copies.
struct PushedData {
  std::u16string Name, Results;
};
std::vector<PushedData> gPushed;
EFI_STATUS EFIAPI RecordBrowserCallback(const EFI_FORM_BROWSER2_PROTOCOL *, UINTN *, EFI_STRING ResultsData,
                                        BOOLEAN RetrieveData, const EFI_GUID *Guid, const CHAR16 *Name) {
  if (RetrieveData || Guid == nullptr || *Guid != gVendorVariableGuid) return EFI_INVALID_PARAMETER;
  gPushed.push_back({Name, ResultsData});
  return EFI_SUCCESS;
}

TEST_F(ConfiguratorTest, RouteConfigHandsFactoryDataToSmm) {
  ASSERT_EQ(Start(), EFI_SUCCESS);
  EFI_FORM_BROWSER2_PROTOCOL Browser = {nullptr, RecordBrowserCallback};
  Install(&Browser, gEfiFormBrowser2ProtocolGuid);
  WriteVar(u"TpmOptions", {1, 1, 0, 2});
  WriteVar(u"ZqCpr", {1, 2, 3, 4, 5});  // more than 4 bytes: not pushed
  gPushed.clear();
  std::vector<uint8_t> Config(500, 0), Build(112, 0);
  WriteVar(u"FactoryConfig", gFactoryVariableGuid, 7, Config);
  WriteVar(u"BuildId", gFactoryVariableGuid, 7, Build);
  EFI_STRING Progress = nullptr;
  // "AB" as UCS-2 at offset 0 (value last byte first).
  std::u16string Feature = Header(gFactoryVariableGuid, u"FactoryConfig") + u"&OFFSET=0000&WIDTH=0004&VALUE=00420041";
  EXPECT_EQ(Access(3)->RouteConfig(Access(3), Feature.data(), &Progress), EFI_SUCCESS);
  std::u16string Id = Header(gFactoryVariableGuid, u"BuildId") + u"&OFFSET=0000&WIDTH=0002&VALUE=0058";
  Factory.SetAnswer(EFI_CRC_ERROR);
  EXPECT_EQ(Access(3)->RouteConfig(Access(3), Id.data(), &Progress), EFI_CRC_ERROR);
  ASSERT_EQ(Factory.Count(), 2u);
  EXPECT_EQ(Factory.Function(0), 1);
  EXPECT_EQ(std::u16string(Factory.Text(0)), u"AB");
  EXPECT_EQ(Factory.StatusSeen(0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Factory.Function(1), 2);
  EXPECT_EQ(std::u16string(Factory.Text(1)), u"X");
  // The variables themselves are left to the handler; the browser gets TpmOptions again.
  EXPECT_EQ(ReadVar(u"FactoryConfig", gFactoryVariableGuid), Config);
  ASSERT_EQ(gPushed.size(), 1u);
  EXPECT_EQ(gPushed[0].Name, u"TpmOptions");
  EXPECT_EQ(gPushed[0].Results, u"OFFSET=0000&WIDTH=0004&VALUE=02000101");
}

// Handlers another driver registers, recording the order they ran in.
std::vector<int> gRan;
EFI_STATUS EFIAPI FirstHandler(QUESTION_CALLBACK_CONTEXT *C) {
  gRan.push_back(1);
  return C->QuestionId == 0x3107 && C->Action == EFI_BROWSER_ACTION_CHANGED ? EFI_SUCCESS : EFI_ABORTED;
}
EFI_STATUS EFIAPI SecondHandler(QUESTION_CALLBACK_CONTEXT *C) {
  gRan.push_back(2);
  return C->Value != nullptr && C->Value->u16 == 2 ? EFI_UNSUPPORTED : EFI_ABORTED;
}

TEST_F(ConfiguratorTest, CallbackDispatchesThroughTheRegistry) {
  ASSERT_EQ(Start(), EFI_SUCCESS);
  EFI_IFR_TYPE_VALUE Value = {};
  Value.u16 = 2;
  EFI_BROWSER_ACTION_REQUEST Request = 0;
  // Without the registry: its locate status, and nothing registered.
  EXPECT_EQ(Access(1)->Callback(Access(1), EFI_BROWSER_ACTION_CHANGED, 0x3107, EFI_IFR_TYPE_NUM_SIZE_16, &Value,
                                &Request),
            EFI_NOT_FOUND);
  EXPECT_FALSE(gConfigurator.CallbacksRegistered);

  Install(Registry.Protocol(), gQuestionCallbackRegistryProtocolGuid);
  Registry.Register(0x3107, FirstHandler);
  Registry.Register(0x3107, SecondHandler);
  gRan.clear();
  EXPECT_EQ(Access(1)->Callback(Access(1), EFI_BROWSER_ACTION_CHANGED, 0x3107, EFI_IFR_TYPE_NUM_SIZE_16, &Value,
                                &Request),
            EFI_UNSUPPORTED);  // the second handler's status
  EXPECT_EQ(gRan, (std::vector<int>{1, 2}));
  // The 25 rows went in on that first call, in table order, once.
  ASSERT_EQ(Registry.Count(), 27u);
  for (UINTN I = 0; I < QUESTION_CALLBACK_TABLE_COUNT; ++I) {
    EXPECT_EQ(Registry.QuestionAt(2 + I), QUESTION_CALLBACK_TABLE[I].QuestionId);
    EXPECT_EQ(Registry.CallbackAt(2 + I), QUESTION_CALLBACK_TABLE[I].Handler);
  }
  EXPECT_EQ(Registry.QuestionAt(2), 0x1001);
  EXPECT_EQ(Registry.QuestionAt(26), 0x100E);
  EXPECT_EQ(Access(0)->Callback(Access(0), EFI_BROWSER_ACTION_CHANGED, 0x7777, 0, &Value, &Request), EFI_SUCCESS);
  EXPECT_EQ(Registry.Count(), 27u);
  // Configurator's own handler runs: "Fast Boot" finds no pending copy of ZQ_BootOptions here.
  EXPECT_EQ(Access(1)->Callback(Access(1), EFI_BROWSER_ACTION_CHANGED, 0x3002, 0, &Value, &Request), EFI_NOT_FOUND);
  QUESTION_CALLBACK_CONTEXT Foreign = {};
  Foreign.QuestionId = 0x1008;
  EXPECT_EQ(SaveChangesAndExit(&Foreign), EFI_INVALID_PARAMETER);
  EXPECT_EQ(EditMachineUniqueData(nullptr), EFI_INVALID_PARAMETER);

  // The browser's own notifications reach no handler: opening a form must not apply defaults and
  // restart (0x1005), nor toggle an entry (0x3107).
  for (EFI_BROWSER_ACTION Action : {EFI_BROWSER_ACTION_FORM_OPEN, EFI_BROWSER_ACTION_FORM_CLOSE,
                                    EFI_BROWSER_ACTION_RETRIEVE, EFI_BROWSER_ACTION_CHANGING,
                                    EFI_BROWSER_ACTION_SUBMITTED, EFI_BROWSER_ACTION_DEFAULT_STANDARD}) {
    SCOPED_TRACE(Action);
    gRan.clear();
    EXPECT_EQ(Access(1)->Callback(Access(1), Action, 0x3107, EFI_IFR_TYPE_NUM_SIZE_16, &Value, &Request),
              EFI_UNSUPPORTED);
    EXPECT_TRUE(gRan.empty());
    EFI_STATUS Defaults = EFI_SUCCESS;
    EXPECT_TRUE(M.RunGuarded([&] { Defaults = Access(3)->Callback(Access(3), Action, 0x1005, 0, &Value, &Request); }));
    EXPECT_EQ(Defaults, EFI_UNSUPPORTED);
    EXPECT_FALSE(M.ResetRequested());
  }

  // While ZQ_IsTextModeUefiDriver is set, nothing runs.
  WriteVar(u"ZQ_IsTextModeUefiDriver", {1});
  gRan.clear();
  EXPECT_EQ(Access(1)->Callback(Access(1), EFI_BROWSER_ACTION_CHANGED, 0x3107, 0, &Value, &Request), EFI_UNSUPPORTED);
  EXPECT_TRUE(gRan.empty());
}

TEST_F(ConfiguratorTest, SmmRequestGivesBackOnlyTheDescriptorItTook) {
  emu::SmmDescription D = M.Smm().Description();
  D.Regions = {{EfiConventionalMemory, 1}, {EfiReservedMemoryType, 1}, {EfiConventionalMemory, 1}, {EfiConventionalMemory, 1}};
  M.Smm().SetDescription(D);
  M.Smm().Install();
  PLATFORM_STATE_REQUEST Request = {PLATFORM_STATE_SELECT_JUMPER, 0};
  State.SetAnswer(1, 7);
  EXPECT_EQ(SmmRequest(gPlatformStateSmmRequestGuid, &Request, sizeof Request), EFI_SUCCESS);
  EXPECT_EQ(Request.Answer, 7);  // copied back out
  ASSERT_FALSE(M.Smm().Messages().empty());
  EXPECT_EQ(M.Smm().Messages().back().Region, 2);  // the first conventional one from the second on
  EXPECT_EQ(M.Smm().Descriptor(1).Type, static_cast<uint32_t>(EfiReservedMemoryType));  // someone else's
  EXPECT_EQ(M.Smm().Descriptor(2).Type, static_cast<uint32_t>(EfiConventionalMemory));
  EXPECT_EQ(M.Smm().Descriptor(3).Type, static_cast<uint32_t>(EfiConventionalMemory));

  // A region taken by someone else stays taken; with none free the request fails before the call.
  D.Regions = {{EfiConventionalMemory, 4}, {EfiReservedMemoryType, 4}};
  M.Smm().SetDescription(D);
  M.Smm().Install();
  const size_t Sent = M.Smm().Messages().size();
  EXPECT_EQ(SmmRequest(gPlatformStateSmmRequestGuid, &Request, sizeof Request), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(M.Smm().Messages().size(), Sent);
  EXPECT_EQ(M.Smm().Descriptor(1).Type, static_cast<uint32_t>(EfiReservedMemoryType));
}

// The emulator's form browser on Configurator's own forms and the emulator's config routing: the
// display-control conditions are evaluated against the browser's pending copies, a change stays in
// the copy until it is saved, and a discard takes the stored values again.
TEST_F(ConfiguratorTest, BrowserEvaluatesDisplayConditionsOnItsPendingCopies) {
  ASSERT_EQ(ConfiguratorEntry(gImageHandle, gST), EFI_SUCCESS);  // with the emulator's own routing
  ASSERT_NE(gConfigurator.ConfigRouting, nullptr);
  emu::FormBrowser &B = M.Browser();
  B.Install(M);
  ASSERT_EQ(B.Open("Main", 1), EFI_SUCCESS);
  auto State = [&](EFI_QUESTION_ID Id) {
    for (const emu::IfrStatement &S : B.OpenForm()->Statements)
      if (S.QuestionId == Id) return B.StateOf(S);
    ADD_FAILURE() << "no question " << Id;
    return emu::QuestionState{};
  };
  // Pending copies as the browser would get them from the user's side: "OFFSET=..&WIDTH=..&VALUE=..".
  auto SetPending = [&](const char16_t *Name, std::u16string Config) {
    UINTN Size = (Config.size() + 1) * sizeof(char16_t);
    return B.Protocol()->BrowserCallback(B.Protocol(), &Size, Config.data(), FALSE, &gVendorVariableGuid, Name);
  };

  // At start the display variables are zero: no custom defaults (the apply entry is suppressed),
  // the machine data unlocked (its entry is not grayed).
  EXPECT_TRUE(State(0x600A).Suppressed);
  EXPECT_FALSE(State(0x6006).Grayed);
  ASSERT_EQ(SetPending(u"RestoreApplyDisplay", u"OFFSET=0000&WIDTH=0001&VALUE=01"), EFI_SUCCESS);
  ASSERT_EQ(SetPending(u"MudAndSysIdsDisplay", u"OFFSET=0000&WIDTH=0001&VALUE=01"), EFI_SUCCESS);
  EXPECT_FALSE(State(0x600A).Suppressed);
  EXPECT_TRUE(State(0x6006).Grayed);
  EXPECT_FALSE(State(0x6007).Grayed) << "gated by byte 1 of the same variable";
  EXPECT_EQ(ReadVar(u"RestoreApplyDisplay")[0], 0) << "nothing is stored before a save";

  ASSERT_EQ(B.Discard(), EFI_SUCCESS);
  EXPECT_TRUE(State(0x600A).Suppressed);
  EXPECT_FALSE(State(0x6006).Grayed);

  // A saved change goes through RouteConfig to the variable; only the changed store is written.
  ASSERT_EQ(SetPending(u"RestoreApplyDisplay", u"OFFSET=0000&WIDTH=0001&VALUE=01"), EFI_SUCCESS);
  std::vector<std::string> Written;
  ASSERT_EQ(B.Save(&Written), EFI_SUCCESS);
  EXPECT_EQ(Written, (std::vector<std::string>{"RestoreApplyDisplay"}));
  EXPECT_EQ(ReadVar(u"RestoreApplyDisplay")[0], 1);
  EXPECT_FALSE(State(0x600A).Suppressed);
}

}  // namespace

