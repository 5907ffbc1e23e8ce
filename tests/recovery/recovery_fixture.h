// A booted emulator holding one of the recovery machine files (machines/recovery/), with helpers
// to read the results of discovery and launch.
//
//   class MyTest : public RecoveryTest {};
//   TEST_F(MyTest, Finds) {
//     LoadMachine("mbr-ntfs.json");              // or LoadMachineText(R"({...})")
//     EXPECT_TRUE(FindMbrRecoveryTarget());
//     EXPECT_EQ(StoredHandle(u"Mbr_OS_Recovery_Handle"), M.Devices().Handle("ssd1"));
//   }
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <string>

#include "bootmanager/boot_load_option.h"
#include "bootmanager/legacy_options.h"
#include "emulator/csm.h"
#include "emulator/machine_file.h"
#include "tests/support/emulator_fixture.h"

class RecoveryTest : public EmulatorTest {
 protected:
  // Applies a machine file of machines/recovery/ (after Edit has changed its JSON) and reboots.
  void LoadMachine(const std::string &Name, const std::function<void(nlohmann::json &)> &Edit = nullptr) {
    const std::string Dir = std::string(ZQ_SOURCE_DIR) + "/machines/recovery";
    std::ifstream In(Dir + "/" + Name);
    ASSERT_TRUE(In) << Name;
    nlohmann::json Doc = nlohmann::json::parse(In);
    if (Edit) Edit(Doc);
    Apply(Doc.dump(), Dir);
  }
  void LoadMachineText(const std::string &Text) { Apply(Text, std::string(ZQ_SOURCE_DIR)); }

  // The handle value a recovery handle variable holds (null when absent or not 8 bytes).
  EFI_HANDLE StoredHandle(const std::u16string &Name, uint32_t *Attributes = nullptr) {
    std::optional<std::vector<uint8_t>> V = FindVar(Name);
    if (!V || V->size() != 8) return nullptr;
    uint64_t H = 0;
    std::memcpy(&H, V->data(), 8);
    if (Attributes != nullptr) ReadVar(Name, gVendorVariableGuid, Attributes);
    return reinterpret_cast<EFI_HANDLE>(static_cast<uintptr_t>(H));
  }
  // The legacy marker bytes (armed, LBA); nothing without a legacy region.
  std::optional<emu::RecoveryMarkerBytes> Marker() { return M.Csm().RecoveryMarker(); }

 private:
  void Apply(const std::string &Text, const std::string &BaseDir) {
    emu::MachineDescription D;
    std::string Error;
    ASSERT_TRUE(emu::ParseMachineDescription(Text, BaseDir, &D, &Error)) << Error;
    emu::ApplyMachineDescription(D, M);
    Reboot();
    // A freshly loaded Rescuer: no cached vendor lists, and the legacy boot behind the library's
    // BootLoadOption that its entry sets.
    ResetLegacyModuleState();
    ResetBootModuleState();
    SetLegacyBootEntry(LegacyBootOption);
  }
};
