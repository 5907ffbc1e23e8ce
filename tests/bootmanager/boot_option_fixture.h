// A machine for the tests of booting a load option: a SATA disk with an ESP that holds three host
// images ("Loader" records what it saw and returns what the test asks, "Blocked" fails
// authentication, "Other" is a second startable image), the vendor lists that let UEFI options
// boot, and the stand-ins the library calls around a boot.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bootmanager/boot_load_option.h"
#include "bootmanager/legacy_options.h"
#include "emulator/devices.h"
#include "fakes/boot_preparation.h"
#include "fakes/key_prompt.h"
#include "platform/device_path.h"
#include "tests/bootmanager/option_bytes.h"
#include "tests/bootorder/list_bytes.h"
#include "tests/support/device_path_bytes.h"
#include "tests/support/emulator_fixture.h"

// What the started "Loader" image saw.
struct LoaderView {
  int Starts = 0;
  bool HasBootCurrent = false;
  uint16_t BootCurrent = 0;
  std::vector<uint8_t> LoadOptions;
  bool ParentIsNull = false;
  uint64_t StartedAtUs = 0;
  uint64_t WatchdogSeconds = 0;
  uint32_t EncryptedBootMode = 0xFFFFFFFF;  // the stand-in's mode while the loader ran
};

class BootOptionTest : public EmulatorTest {
 protected:
  static inline LoaderView Seen;
  static inline EFI_STATUS LoaderReturns = EFI_SUCCESS;
  static inline EncryptedBootMode *ModeDuringStart = nullptr;

  static EFI_STATUS EFIAPI LoaderEntry(EFI_HANDLE Image, EFI_SYSTEM_TABLE *) {
    ++Seen.Starts;
    uint16_t Current = 0;
    UINTN Size = sizeof(Current);
    Seen.HasBootCurrent =
        gRT->GetVariable(u"BootCurrent", &gEfiGlobalVariableGuid, nullptr, &Size, &Current) == EFI_SUCCESS && Size == 2;
    Seen.BootCurrent = Current;
    VOID *Interface = nullptr;
    if (gBS->HandleProtocol(Image, &gEfiLoadedImageProtocolGuid, &Interface) == EFI_SUCCESS) {
      auto *Loaded = static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(Interface);
      const auto *P = static_cast<const uint8_t *>(Loaded->LoadOptions);
      Seen.LoadOptions.assign(P, P + (P != nullptr ? Loaded->LoadOptionsSize : 0));
      Seen.ParentIsNull = Loaded->ParentHandle == nullptr;
    }
    Seen.StartedAtUs = emu::Machine::Current()->NowMicroseconds();
    Seen.WatchdogSeconds = emu::Machine::Current()->WatchdogTimeoutSeconds();
    if (ModeDuringStart != nullptr) Seen.EncryptedBootMode = ModeDuringStart->Mode();
    return LoaderReturns;
  }
  static EFI_STATUS EFIAPI OtherEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *) { return EFI_SUCCESS; }

  void SetUp() override {
    EmulatorTest::SetUp();
    Seen = LoaderView{};
    LoaderReturns = EFI_SUCCESS;
    ModeDuringStart = nullptr;
    ResetLegacyModuleState();
    ResetBootModuleState();
    M.RegisterImage({"Loader", LoaderEntry, {}, {}, EFI_SUCCESS});
    M.RegisterImage({"Blocked", OtherEntry, {}, {}, EFI_SECURITY_VIOLATION});
    // What a firmware whose policy refuses unauthenticated images outright answers.
    M.RegisterImage({"Denied", OtherEntry, {}, {}, EFI_ACCESS_DENIED});
    M.RegisterImage({"Other", OtherEntry, {}, {}, EFI_SUCCESS});

    emu::DiskDesc D;
    D.Id = "ssd0";
    D.Bus = emu::DiskBus::Sata;
    D.Port = 0;
    D.Scheme = emu::PartitionScheme::Gpt;
    emu::PartitionDesc Esp;
    Esp.Blocks = 4096;
    Esp.TypeGuid = gEfiPartTypeSystemPartGuid;
    Esp.FileSystem.emplace()
        .AddFile("\\EFI\\ZQ\\loader.efi", emu::HostImageFileBytes("Loader"))
        .AddFile("\\EFI\\ZQ\\blocked.efi", emu::HostImageFileBytes("Blocked"))
        .AddFile("\\EFI\\ZQ\\denied.efi", emu::HostImageFileBytes("Denied"))
        .AddFile("\\EFI\\ZQ\\other.efi", emu::HostImageFileBytes("Other"));
    D.Partitions.push_back(Esp);
    M.Devices().AddDisk(D);
    M.Devices().Install();
    PutLists();
  }

  // The ESP's path followed by a file node.
  dpb::Bytes FilePath(const std::u16string &Name) {
    return dpb::Path({dpb::Body(M.Devices().DevicePath("ssd0.1")), dpb::File(Name)});
  }
  dpb::Bytes LoaderPath() { return FilePath(u"\\EFI\\ZQ\\loader.efi"); }

  // Boot#### as the library writes it (tag: DeviceClass 2, fixed disk).
  void PutOption(uint16_t Number, const std::u16string &Description, const dpb::Bytes &Path,
                 const std::vector<uint8_t> &Optional = {}, uint32_t Tag = 2u << 3, uint32_t Attributes = 1) {
    WriteVar(OptionName(Number), gEfiGlobalVariableGuid, VARIABLE_ATTRIBUTES_SETTING,
             optbytes::Option(Attributes, Description, Path, Optional, Tag));
  }
  static std::u16string OptionName(uint16_t Number) {
    char Name[16];
    std::snprintf(Name, sizeof(Name), "Boot%04X", Number);
    return emu::Widen(Name);
  }
  void PutOrder(const std::vector<uint16_t> &Numbers) {
    WriteVar(u"BootOrder", gEfiGlobalVariableGuid, VARIABLE_ATTRIBUTES_SETTING, optbytes::U16List(Numbers));
  }
  void PutBootNext(uint16_t Number) {
    WriteVar(u"BootNext", gEfiGlobalVariableGuid, VARIABLE_ATTRIBUTES_SETTING, optbytes::U16List({Number}));
  }
  // Both vendor lists (the UEFI list holds Uefi with its Enabled bytes) and ZQ_BootOptions.
  void PutLists(const std::vector<uint16_t> &Uefi = {}, const std::vector<uint8_t> &Enabled = {},
                uint8_t UefiMode = 1, uint8_t LegacyMode = 1, uint8_t Removable = 1, uint8_t Usb = 1) {
    listbytes::List U;
    U.Count = static_cast<uint16_t>(Uefi.size());
    U.Entries = Uefi;
    U.Enabled = Enabled;
    U.ModeEnabled = UefiMode;
    listbytes::List L;
    L.ModeEnabled = LegacyMode;
    WriteVar(u"ZQ_UefiBootOrder", listbytes::Bytes(U));
    WriteVar(u"ZQ_LegacyBootOrder", listbytes::Bytes(L));
    WriteVar(u"ZQ_BootOptions", {0, 0, 0, 0, Removable, Usb});
    ResetLegacyModuleState();
  }

  // A record of stored option Number (released by the caller through Boot()).
  BOOT_LOAD_OPTION Load(uint16_t Number) {
    BOOT_LOAD_OPTION O;
    EXPECT_EQ(LoadOptionByNumber(Number, &O), EFI_SUCCESS);
    return O;
  }
  // Boots the record, releases it and returns its status.
  EFI_STATUS Boot(BOOT_LOAD_OPTION O) {
    BootLoadOption(&O);
    const EFI_STATUS S = O.Status;
    FreePool(O.ExitData);
    ReleaseLoadOption(&O);
    return S;
  }

  // Status-code values reported in this boot so far, in order.
  std::vector<uint32_t> CodeValues() {
    std::vector<uint32_t> V;
    for (const emu::StatusCodeRecord &R : M.StatusCodes()) V.push_back(R.Value);
    return V;
  }
};
