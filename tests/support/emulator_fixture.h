// A booted emulator for tests of driver code.
//
//   class MyTest : public EmulatorTest {};
//   TEST_F(MyTest, Works) {
//     WriteVar(u"BootOrder", gEfiGlobalVariableGuid, VARIABLE_ATTRIBUTES_SETTING, {0x01, 0x00});
//     ... call driver code (gBS/gRT/gST are set up) ...
//     EXPECT_EQ(ReadVar(u"BootOrder", gEfiGlobalVariableGuid), (std::vector<uint8_t>{0x01, 0x00}));
//     Reboot();   // volatile variables go; CMOS and non-volatile variables stay
//   }
//
// Every boot the fixture ends (TearDown, Reboot) must leave no pool block allocated and record no
// fault (double free, bad TPL order ...); a test that provokes faults on purpose calls
// M.ClearFaults() before it ends. A boot ended by a reset, a halt or a power loss is exempt from the leak check:
// the machine drops its memory then, as real hardware does.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "emulator/emulator.h"
#include "platform/guids.h"
#include "platform/services.h"

class EmulatorTest : public ::testing::Test {
 protected:
  void SetUp() override { StartBoot(); }

  void TearDown() override {
    if (M.Booted()) CheckBoot(M.EndBoot());
  }

  // Ends the current boot (checking it like TearDown) and begins the next one; returns the record
  // of the boot that ended.
  emu::BootRecord Reboot() {
    emu::BootRecord R = M.EndBoot();
    CheckBoot(R);
    StartBoot();
    return R;
  }

  // Variable store access that bypasses the runtime services (so it does not touch the counters).
  std::vector<uint8_t> ReadVar(const std::u16string &Name, const EFI_GUID &Guid = gVendorVariableGuid,
                               uint32_t *Attributes = nullptr) {
    const emu::StoredVariable *V = M.Variables().Find(Name, Guid);
    if (V == nullptr) return {};
    if (Attributes != nullptr) *Attributes = V->Attributes;
    return V->Data;
  }
  std::optional<std::vector<uint8_t>> FindVar(const std::u16string &Name,
                                              const EFI_GUID &Guid = gVendorVariableGuid) {
    const emu::StoredVariable *V = M.Variables().Find(Name, Guid);
    if (V == nullptr) return std::nullopt;
    return V->Data;
  }
  bool HasVar(const std::u16string &Name, const EFI_GUID &Guid = gVendorVariableGuid) {
    return M.Variables().Find(Name, Guid) != nullptr;
  }
  void WriteVar(const std::u16string &Name, const EFI_GUID &Guid, uint32_t Attributes,
                std::vector<uint8_t> Data) {
    M.Variables().Put(Name, Guid, Attributes, std::move(Data));
  }
  void WriteVar(const std::u16string &Name, std::vector<uint8_t> Data) {
    WriteVar(Name, gVendorVariableGuid, VARIABLE_ATTRIBUTES_SETTING, std::move(Data));
  }
  void DeleteVar(const std::u16string &Name, const EFI_GUID &Guid = gVendorVariableGuid) {
    M.Variables().Erase(Name, Guid);
  }

  // The same through the runtime services, as driver code sees them (counted, traced).
  EFI_STATUS GetVariable(const std::u16string &Name, const EFI_GUID &Guid, std::vector<uint8_t> *Data,
                         uint32_t *Attributes = nullptr) {
    UINTN Size = 0;
    EFI_STATUS S = gRT->GetVariable(Name.c_str(), &Guid, Attributes, &Size, nullptr);
    if (S != EFI_BUFFER_TOO_SMALL) return S;
    Data->assign(Size, 0);
    S = gRT->GetVariable(Name.c_str(), &Guid, Attributes, &Size, Data->data());
    if (!EFI_ERROR(S)) Data->resize(Size);
    return S;
  }
  EFI_STATUS SetVariable(const std::u16string &Name, const EFI_GUID &Guid, uint32_t Attributes,
                         const std::vector<uint8_t> &Data) {
    return gRT->SetVariable(Name.c_str(), &Guid, Attributes, Data.size(), Data.empty() ? nullptr : Data.data());
  }

  emu::Machine M;

 private:
  void StartBoot() {
    M.BeginBoot();
    InitializeLibrary(M.NewImageHandle("test"), M.SystemTable());
  }
  void CheckBoot(const emu::BootRecord &R) {
    if (!R.EndedByReset && !R.EndedByHalt && !R.EndedByPowerLoss) {
      EXPECT_EQ(R.LeakedPoolBlocks, 0u) << "pool blocks still allocated at the end of the boot";
    }
    EXPECT_TRUE(R.Faults.empty()) << "emulator faults in this boot, first: "
                                  << (R.Faults.empty() ? std::string() : R.Faults.front());
  }
};
