// The launch, defaults and exit actions that work on the machine itself: the diagnostics
// application from the driver's firmware volume with the graphics-mode switches, the custom
// defaults from the browser's pending copies, ignoring the changes, and the fast-boot CMOS bit from
// the pending "Fast Boot" choice.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "emulator/devices.h"
#include "emulator/form_browser.h"
#include "emulator/graphics_output.h"
#include "emulator/setup_components.h"
#include "fakes/question_callback_registry.h"
#include "interfaces/setup_actions.h"
#include "platform/device_path.h"
#include "platform/guids.h"
#include "platform/hii_forms.h"
#include "platform/services.h"
#include "setup/configurator.h"
#include "tests/support/emulator_fixture.h"

extern "C" EFI_STATUS EFIAPI ConfiguratorEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

namespace {

class LaunchActionsTest : public EmulatorTest {
 protected:
  void TearDown() override {
    ReleaseConfigurator();
    emu::SetSetupComponents(M, {});
    EmulatorTest::TearDown();
  }
  // The instances and their device paths live for the boot; give them back before it ends.
  void ReleaseConfigurator() {
    if (gConfigurator.Instances != nullptr) {
      for (UINTN I = 0; I < SETUP_FORM_SET_COUNT; ++I)
        if (gConfigurator.Instances[I].DriverHandle != nullptr)
          FreePool(HandleDevicePath(gConfigurator.Instances[I].DriverHandle));
      FreePool(gConfigurator.Instances);
    }
    ResetConfiguratorState();
  }
  // Starts the next boot with the described hardware (graphics modes, firmware volumes).
  void Describe(std::vector<emu::GraphicsModeDesc> Modes, std::vector<emu::FirmwareVolumeDesc> Volumes = {}) {
    M.Devices().Description().GraphicsModes = std::move(Modes);
    M.Devices().Description().FirmwareVolumes = std::move(Volumes);
    Reboot();
  }
  EFI_STATUS Run(QUESTION_CALLBACK Handler, EFI_QUESTION_ID Id) {
    QUESTION_CALLBACK_CONTEXT C = {};
    C.QuestionId = Id;
    EFI_STATUS S = EFI_NOT_READY;
    Returned = M.RunGuarded([&] { S = Handler(&C); });
    return S;
  }
  // The path LoadImage gets for the diagnostics file of the volume this image came from.
  std::vector<uint8_t> DiagnosticsPath() {
    auto *Loaded = HandleInterface<EFI_LOADED_IMAGE_PROTOCOL>(gImageHandle, gEfiLoadedImageProtocolGuid);
    const EFI_DEVICE_PATH_PROTOCOL *Volume = HandleDevicePath(Loaded->DeviceHandle);
    const uint8_t *V = reinterpret_cast<const uint8_t *>(Volume);
    std::vector<uint8_t> P(V, V + DevicePathSize(Volume) - 4);
    const uint8_t Node[4] = {4, 6, 20, 0};
    P.insert(P.end(), Node, Node + 4);
    const uint8_t *G = reinterpret_cast<const uint8_t *>(&gDiagnosticsApplicationFileGuid);
    P.insert(P.end(), G, G + 16);
    const uint8_t End[4] = {0x7F, 0xFF, 4, 0};
    P.insert(P.end(), End, End + 4);
    return P;
  }
  std::string Mode() {
    auto C = M.Devices().CurrentGraphicsMode();
    return C ? std::to_string(C->Width) + "x" + std::to_string(C->Height) : "none";
  }
  void StartSetup() {
    EFI_HANDLE H = nullptr;
    ASSERT_EQ(gBS->InstallProtocolInterface(&H, &gQuestionCallbackRegistryProtocolGuid, EFI_NATIVE_INTERFACE,
                                            Registry.Protocol()),
              EFI_SUCCESS);
    ASSERT_EQ(ConfiguratorEntry(gImageHandle, gST), EFI_SUCCESS);
  }

  bool Returned = true;
  QuestionCallbackRegistry Registry;
};

// The diagnostics application of the tests: remembers the graphics mode it was started in.
std::string gModeAtStart;
unsigned gStarts = 0;
EFI_STATUS EFIAPI DiagnosticsEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  ++gStarts;
  auto C = emu::Machine::Current()->Devices().CurrentGraphicsMode();
  gModeAtStart = C ? std::to_string(C->Width) + "x" + std::to_string(C->Height) : "none";
  return EFI_SUCCESS;
}

TEST_F(LaunchActionsTest, DiagnosticsRunInTheLargestModeAndSetupComesBackIn1024x768) {
  Describe({{800, 600}, {1920, 1080}, {1920, 1200}, {1024, 768}});
  emu::HostImage App;
  App.Name = "Diagnostics";
  App.Entry = DiagnosticsEntry;
  App.DevicePath = DiagnosticsPath();
  M.RegisterImage(App);
  gStarts = 0;
  EXPECT_EQ(Run(RunSystemDiagnostics, 0x1001), EFI_SUCCESS);
  EXPECT_EQ(gStarts, 1u);
  EXPECT_EQ(gModeAtStart, "1920x1200");
  EXPECT_EQ(Mode(), "1024x768");
}

TEST_F(LaunchActionsTest, GraphicsModeChoiceTiesAndMissingModes) {
  struct Case {
    const char *Name;
    std::vector<emu::GraphicsModeDesc> Modes;
    const char *During, *After;
  };
  const Case Cases[] = {
      // Equal width: the taller wins; a full tie keeps the earlier mode (the first listed is current).
      {"taller wins", {{1280, 720}, {1280, 1024}, {1280, 800}}, "1280x1024", "1280x1024"},
      {"no 1024 x 768: the mode stays", {{640, 480}, {1600, 900}}, "1600x900", "1600x900"},
      {"one mode", {{1024, 768}}, "1024x768", "1024x768"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    Describe(C.Modes);
    emu::HostImage App;
    App.Name = std::string("Diagnostics ") + C.Name;
    App.Entry = DiagnosticsEntry;
    App.DevicePath = DiagnosticsPath();
    M.RegisterImage(App);
    gModeAtStart.clear();
    EXPECT_EQ(Run(RunSystemDiagnostics, 0x1001), EFI_SUCCESS);
    EXPECT_EQ(gModeAtStart, C.During);
    EXPECT_EQ(Mode(), C.After);
  }
}

TEST_F(LaunchActionsTest, DiagnosticsFromTheDescribedDriverVolumeAreStartedAndRecorded) {
  emu::FirmwareVolumeDesc Fv;
  Fv.Id = "fv0";
  Fv.DriverVolume = true;
  emu::FvFile File;
  File.Name = gDiagnosticsApplicationFileGuid;
  emu::FvSection Pe;
  Pe.Type = 0x10;
  Pe.Data = emu::HostImageFileBytes("machine diagnostics");
  File.Sections.push_back(Pe);
  Fv.Files.push_back(File);
  emu::HostImage App;
  App.Name = "machine diagnostics";
  App.Entry = DiagnosticsEntry;
  M.RegisterImage(App);  // recognised by its bytes, as a machine file's "pe" content is
  Describe({{1024, 768}, {2560, 1440}}, {Fv});
  gModeAtStart.clear();
  EXPECT_EQ(Run(RunSystemDiagnostics, 0x1001), EFI_SUCCESS);
  EXPECT_EQ(gModeAtStart, "2560x1440");
  EXPECT_EQ(Mode(), "1024x768");
  ASSERT_EQ(M.Records().BootAttempts.size(), 1u);
  EXPECT_EQ(M.Records().BootAttempts[0].FilePath, DiagnosticsPath());
  EXPECT_EQ(M.Records().BootAttempts[0].Status, EFI_SUCCESS);
}

TEST_F(LaunchActionsTest, WithoutTheApplicationOrGraphicsSetupComesBack) {
  Describe({{1920, 1080}, {1024, 768}});
  EXPECT_EQ(Run(RunSystemDiagnostics, 0x1001), EFI_SUCCESS);  // nothing to load
  EXPECT_EQ(Mode(), "1024x768");
  EXPECT_TRUE(M.Records().BootAttempts.empty());

  Describe({});
  emu::HostImage App;
  App.Name = "Diagnostics without graphics";
  App.Entry = DiagnosticsEntry;
  App.DevicePath = DiagnosticsPath();
  M.RegisterImage(App);
  gStarts = 0;
  EXPECT_EQ(Run(RunSystemDiagnostics, 0x1001), EFI_SUCCESS);
  EXPECT_EQ(gStarts, 1u);
  EXPECT_EQ(gModeAtStart, "none");
}

TEST_F(LaunchActionsTest, CustomDefaultsAreThePendingCopiesOncePerVarstore) {
  emu::SetupComponentsDescription D;
  D.Defaults = true;
  emu::SetSetupComponents(M, D);
  WriteVar(u"ZQ_BootOptions", {1, 0, 0, 0, 1, 1});
  WriteVar(u"ZQ_SecurityOptions", std::vector<uint8_t>(16, 0));
  WriteVar(u"ZQ_UefiBootOrder", std::vector<uint8_t>(104, 0));
  Reboot();
  StartSetup();
  // Main and Advanced both declare ZQ_BootOptions; the Security form set is never opened.
  ASSERT_EQ(M.Browser().Open("Main", 0), EFI_SUCCESS);
  ASSERT_EQ(M.Browser().Open("Advanced", 0), EFI_SUCCESS);
  const uint8_t Pending[6] = {1, 0, 1, 0, 1, 1};
  ASSERT_EQ(HiiSetBrowserData(&gVendorVariableGuid, u"ZQ_BootOptions", 6, Pending), EFI_SUCCESS);

  const auto WritesBefore = M.BootCounters().SetVariableCalls;
  EXPECT_EQ(Run(SaveCustomDefaults, 0x1003), EFI_SUCCESS);
  EXPECT_TRUE(Returned);
  uint32_t Attributes = 0;
  EXPECT_EQ(ReadVar(u"ZQ_BootOptions_CUSTOM_BS", gVendorVariableGuid, &Attributes),
            (std::vector<uint8_t>{1, 0, 1, 0, 1, 1}));
  EXPECT_EQ(Attributes, EFI_VARIABLE_BOOTSERVICE_ACCESS);
  EXPECT_EQ(ReadVar(u"ZQ_BootOptions"), (std::vector<uint8_t>{1, 0, 0, 0, 1, 1})) << "the setting itself stays";
  EXPECT_FALSE(HasVar(u"ZQ_SecurityOptions_CUSTOM_BS")) << "a varstore the browser does not hold";
  // Every copy written is a varstore of a loaded form set, each written once.
  std::vector<std::u16string> Custom;
  for (const auto &V : M.Variables().All())
    if (V.Name.size() > 10 && V.Name.substr(V.Name.size() - 10) == u"_CUSTOM_BS") Custom.push_back(V.Name);
  EXPECT_EQ(M.BootCounters().SetVariableCalls - WritesBefore, Custom.size());
  EXPECT_NE(std::find(Custom.begin(), Custom.end(), u"ZQ_UefiBootOrder_CUSTOM_BS"), Custom.end())
      << "Advanced's varstores are saved too";
  ASSERT_EQ(M.Records().ServiceCalls.size(), 1u);
  EXPECT_EQ(M.Records().ServiceCalls[0].Operation, "store_custom_defaults");

  ReleaseConfigurator();
  Reboot();
  EXPECT_FALSE(HasVar(u"ZQ_BootOptions_CUSTOM_BS")) << "the copies live until the next reset";
}

// The defaults service keeps what "save custom defaults" stored and puts it back on "apply":
// across a reset (the _CUSTOM_BS copies themselves are gone by then) and over a later save.
TEST_F(LaunchActionsTest, AppliedCustomDefaultsAreTheSavedValues) {
  emu::SetupComponentsDescription D;
  D.Defaults = true;
  emu::SetSetupComponents(M, D);
  WriteVar(u"ZQ_BootOptions", {1, 0, 0, 0, 1, 1});
  Reboot();
  StartSetup();
  ASSERT_EQ(M.Browser().Open("Main", 0), EFI_SUCCESS);
  ASSERT_EQ(M.Browser().Set(0x3002, 1), EFI_SUCCESS);  // "Fast Boot" on, then saved as the custom defaults
  EXPECT_EQ(Run(SaveCustomDefaults, 0x1003), EFI_SUCCESS);
  ASSERT_EQ(M.Browser().Save(nullptr), EFI_SUCCESS);
  ASSERT_EQ(ReadVar(u"ZQ_BootOptions")[2], 1);
  ASSERT_EQ(M.Browser().Set(0x3002, 0), EFI_SUCCESS);  // and off again, saved as the setting
  ASSERT_EQ(M.Browser().Save(nullptr), EFI_SUCCESS);
  ASSERT_EQ(ReadVar(u"ZQ_BootOptions")[2], 0);

  ReleaseConfigurator();
  Reboot();
  ASSERT_FALSE(HasVar(u"ZQ_BootOptions_CUSTOM_BS"));
  StartSetup();
  M.Records().ServiceCalls.clear();
  Run(ApplyCustomDefaultsAndExit, 0x1004);
  EXPECT_FALSE(Returned);
  EXPECT_EQ(M.LastResetType(), EfiResetCold);
  uint32_t Attributes = 0;
  EXPECT_EQ(ReadVar(u"ZQ_BootOptions", gVendorVariableGuid, &Attributes), (std::vector<uint8_t>{1, 0, 1, 0, 1, 1}));
  EXPECT_EQ(Attributes, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS)
      << "the setting keeps its attributes";
  ASSERT_EQ(M.Records().ServiceCalls.size(), 1u);
  EXPECT_EQ(M.Records().ServiceCalls[0].Operation, "apply_custom_defaults");
  EXPECT_EQ(M.Records().ServiceCalls[0].Status, EFI_SUCCESS);
}

// Nothing kept (the copies written but never handed to the service): "apply" answers Not Found
// and writes nothing.
TEST_F(LaunchActionsTest, CustomDefaultsNeverStoredAreNotApplied) {
  emu::SetupComponentsDescription D;
  D.Defaults = true;
  emu::SetSetupComponents(M, D);
  WriteVar(u"ZQ_BootOptions", {1, 0, 0, 0, 1, 1});
  WriteVar(u"ZQ_BootOptions_CUSTOM_BS", gVendorVariableGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS, {1, 0, 1, 0, 1, 1});
  Reboot();
  StartSetup();
  M.Records().ServiceCalls.clear();
  const auto WritesBefore = M.BootCounters().SetVariableCalls;
  Run(ApplyCustomDefaultsAndExit, 0x1004);
  EXPECT_FALSE(Returned);
  EXPECT_EQ(M.BootCounters().SetVariableCalls, WritesBefore);
  EXPECT_EQ(ReadVar(u"ZQ_BootOptions"), (std::vector<uint8_t>{1, 0, 0, 0, 1, 1}));
  ASSERT_EQ(M.Records().ServiceCalls.size(), 1u);
  EXPECT_EQ(M.Records().ServiceCalls[0].Status, EFI_NOT_FOUND);
}

TEST_F(LaunchActionsTest, IgnoringChangesRestartsWithoutWriting) {
  StartSetup();
  const auto WritesBefore = M.BootCounters().StoreChangingWrites;
  Run(IgnoreChangesAndExit, 0x1006);
  EXPECT_FALSE(Returned);
  EXPECT_TRUE(M.ResetRequested());
  EXPECT_EQ(M.LastResetType(), EfiResetCold);
  EXPECT_EQ(M.BootCounters().StoreChangingWrites, WritesBefore);
}

TEST_F(LaunchActionsTest, FastBootBitFollowsThePendingChoiceBeforeTheSave) {
  WriteVar(u"ZQ_BootOptions", {1, 0, 0, 0, 1, 1});
  Reboot();
  StartSetup();
  struct Case {
    uint64_t Value;
    uint8_t Before, After;
  };
  const Case Cases[] = {{1, 0x80, 0x81}, {0, 0x81, 0x80}, {1, 0x01, 0x01}, {0, 0x00, 0x00}};
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Value);
    M.CmosBanks().Upper[0xEB] = C.Before;
    // A person picks the value in the form: the pending copy changes and the callback runs.
    EXPECT_EQ(M.Browser().Set(0x3002, C.Value), EFI_SUCCESS);
    EXPECT_EQ(M.CmosBanks().Upper[0xEB], C.After);
    EXPECT_EQ(ReadVar(u"ZQ_BootOptions")[2], 0) << "not saved yet";
  }
}

TEST_F(LaunchActionsTest, FastBootWithoutAPendingCopyLeavesCmos) {
  StartSetup();  // no ZQ_BootOptions: the browser holds no copy of it
  M.CmosBanks().Upper[0xEB] = 0x81;
  EXPECT_EQ(Run(FastBootChanged, 0x3002), EFI_NOT_FOUND);
  EXPECT_EQ(M.CmosBanks().Upper[0xEB], 0x81);
}

TEST_F(LaunchActionsTest, ForeignQuestionsAndNullContextsAreRefused) {
  M.CmosBanks().Upper[0xEB] = 1;
  const QUESTION_CALLBACK Handlers[] = {RunSystemDiagnostics, SaveCustomDefaults, IgnoreChangesAndExit,
                                        FastBootChanged};
  for (QUESTION_CALLBACK H : Handlers) {
    EXPECT_EQ(H(nullptr), EFI_INVALID_PARAMETER);
    EXPECT_EQ(Run(H, 0x1008), EFI_INVALID_PARAMETER);
    EXPECT_TRUE(Returned);
  }
  EXPECT_EQ(M.CmosBanks().Upper[0xEB], 1);
  EXPECT_TRUE(M.Records().BootAttempts.empty());
}

}  // namespace
