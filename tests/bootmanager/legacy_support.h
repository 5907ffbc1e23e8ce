// Shared fixture of the legacy (BBS) option tests: a booted emulator with an emulated CSM, and
// builders of the bytes the tests expect, written independently of the library.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bootmanager/legacy_options.h"
#include "emulator/csm.h"
#include "emulator/devices.h"
#include "platform/device_path.h"
#include "platform/guids.h"
#include "platform/legacy_memory.h"
#include "platform/memory.h"
#include "tests/bootmanager/option_bytes.h"
#include "tests/support/emulator_fixture.h"

class LegacyTest : public EmulatorTest {
 protected:
  void SetUp() override {
    EmulatorTest::SetUp();
    ResetLegacyModuleState();
  }
  void TearDown() override {
    ResetLegacyModuleState();
    EmulatorTest::TearDown();
  }

  emu::CsmDescription &Csm() { return M.Csm().Description(); }
  emu::BbsEntryDesc &AddBbs(uint16_t Index, uint16_t DeviceType, uint32_t Device, uint32_t Function,
                            uint16_t Priority = BBS_UNPRIORITIZED_ENTRY) {
    emu::BbsEntryDesc E;
    E.Index = Index;
    E.DeviceType = DeviceType;
    E.Device = Device;
    E.Function = Function;
    E.Priority = Priority;
    Csm().Bbs.push_back(E);
    return Csm().Bbs.back();
  }
  // Puts the described devices and the CSM into the current boot.
  void Install() {
    M.Devices().Install();
    Csm().Present = true;
    M.Csm().Install();
  }
  BBS_TABLE *Entry(uint16_t Index) { return &M.Csm().Table()[Index]; }

  static emu::DiskDesc SataDisk(const std::string &Id, uint16_t Port) {
    emu::DiskDesc D;
    D.Id = Id;
    D.Bus = emu::DiskBus::Sata;
    D.Port = Port;
    D.Blocks = 2048;
    return D;
  }
  static emu::DiskDesc CdDisk(const std::string &Id, emu::DiskBus Bus, uint16_t Port, const emu::ElToritoDesc *Content) {
    emu::DiskDesc D;
    D.Id = Id;
    D.Bus = Bus;
    D.Port = Port;
    D.Usb.Port = static_cast<uint8_t>(Port);
    D.Cdrom = true;
    D.Removable = true;
    D.Blocks = 64;
    if (Content != nullptr) D.Raw = emu::BuildElToritoMedium(*Content);
    return D;
  }

  // The BBS node: type 5, subtype 1, length 8 + n + 1, device type, status flags, ASCII text, NUL.
  static std::vector<uint8_t> BbsNode(uint16_t DeviceType, uint16_t Status, const std::string &Text) {
    std::vector<uint8_t> B = {0x05, 0x01};
    optbytes::Put16(B, static_cast<uint16_t>(8 + Text.size() + 1));
    optbytes::Put16(B, DeviceType);
    optbytes::Put16(B, Status);
    B.insert(B.end(), Text.begin(), Text.end());
    B.push_back(0);
    return B;
  }
  // A node followed by a whole path (with its end node).
  static std::vector<uint8_t> Join(std::vector<uint8_t> Head, const std::vector<uint8_t> &Rest) {
    Head.insert(Head.end(), Rest.begin(), Rest.end());
    return Head;
  }
  // A whole path with one node inserted before its end node.
  static std::vector<uint8_t> WithTail(std::vector<uint8_t> Path, const std::vector<uint8_t> &Node) {
    Path.insert(Path.end() - 4, Node.begin(), Node.end());
    return Path;
  }
  static std::vector<uint8_t> Index(uint16_t I) { return {static_cast<uint8_t>(I), static_cast<uint8_t>(I >> 8)}; }

  static std::vector<uint8_t> PathBytes(const EFI_DEVICE_PATH_PROTOCOL *P) {
    if (P == nullptr) return {};
    const UINTN N = DevicePathSizeBounded(P, 0x10000);
    const uint8_t *B = reinterpret_cast<const uint8_t *>(P);
    return std::vector<uint8_t>(B, B + N);
  }
  static std::vector<uint8_t> DataBytes(const BOOT_LOAD_OPTION &O) {
    return O.OptionalData == nullptr ? std::vector<uint8_t>{}
                                     : std::vector<uint8_t>(O.OptionalData, O.OptionalData + O.OptionalDataSize);
  }

  static std::u16string Name(uint16_t Number) {
    static const char16_t *Digits = u"0123456789ABCDEF";
    std::u16string N = u"Boot";
    for (int Shift = 12; Shift >= 0; Shift -= 4) N.push_back(Digits[(Number >> Shift) & 0xF]);
    return N;
  }
  // A stored Boot#### with the library's trailer.
  void PutOption(uint16_t Number, uint32_t Attributes, const std::u16string &Description, const std::vector<uint8_t> &Path,
                 const std::vector<uint8_t> &Optional, uint32_t Tag) {
    WriteVar(Name(Number), gEfiGlobalVariableGuid, VARIABLE_ATTRIBUTES_SETTING,
             optbytes::Option(Attributes, Description, Path, Optional, Tag));
  }
  void PutBootOrder(const std::vector<uint16_t> &Numbers) {
    WriteVar(u"BootOrder", gEfiGlobalVariableGuid, VARIABLE_ATTRIBUTES_SETTING, optbytes::U16List(Numbers));
  }
  std::vector<uint16_t> BootOrder() { return optbytes::U16Values(ReadVar(u"BootOrder", gEfiGlobalVariableGuid)); }

  // A 104-byte vendor list: entries in order, Sequence 1..n unless given, Enabled per entry.
  static std::vector<uint8_t> ListBytes(const std::vector<uint16_t> &Entries, const std::vector<uint8_t> &Enabled,
                                        std::vector<uint8_t> Sequence = {}) {
    std::vector<uint8_t> B(104, 0);
    B[0] = static_cast<uint8_t>(Entries.size());
    if (Sequence.empty())
      for (size_t i = 0; i < Entries.size(); ++i) Sequence.push_back(static_cast<uint8_t>(i + 1));
    for (size_t i = 0; i < Sequence.size(); ++i) B[2 + i] = Sequence[i];
    for (size_t i = 0; i < Entries.size(); ++i) {
      B[27 + 2 * i] = static_cast<uint8_t>(Entries[i]);
      B[28 + 2 * i] = static_cast<uint8_t>(Entries[i] >> 8);
      B[79 + i] = Enabled[i];
    }
    B[77] = 1;
    return B;
  }
  // A list as read back: the valid entries with their Enabled bytes, the whole Sequence (0 beyond
  // Count) and ModeEnabled. Vacated Entry/Enabled bytes are not part of it: removal leaves them.
  struct ListState {
    std::vector<uint16_t> Entries;
    std::vector<uint8_t> Enabled, Sequence;
    uint8_t ModeEnabled = 0;
    bool operator==(const ListState &O) const {
      return Entries == O.Entries && Enabled == O.Enabled && Sequence == O.Sequence && ModeEnabled == O.ModeEnabled;
    }
  };
  static ListState DecodeList(const std::vector<uint8_t> &B) {
    ListState L;
    if (B.size() != 104) return L;
    const size_t Count = std::min<size_t>(B[0] | (B[1] << 8), 25);
    for (size_t i = 0; i < Count; ++i) {
      L.Entries.push_back(static_cast<uint16_t>(B[27 + 2 * i] | (B[28 + 2 * i] << 8)));
      L.Enabled.push_back(B[79 + i]);
    }
    L.Sequence.assign(B.begin() + 2, B.begin() + 27);
    L.ModeEnabled = B[77];
    return L;
  }
  ListState LegacyList() { return DecodeList(ReadVar(u"ZQ_LegacyBootOrder")); }
  static ListState List(const std::vector<uint16_t> &Entries, const std::vector<uint8_t> &Enabled,
                        const std::vector<uint8_t> &Sequence) {
    return DecodeList(ListBytes(Entries, Enabled, Sequence));
  }

  // ZQ_LegacyBootOrder, ZQ_UefiBootOrder (empty) and ZQ_BootOptions.
  void PutVendorLists(const std::vector<uint16_t> &Legacy, const std::vector<uint8_t> &Enabled, uint8_t Removable,
                      uint8_t Usb) {
    WriteVar(u"ZQ_LegacyBootOrder", ListBytes(Legacy, Enabled));
    WriteVar(u"ZQ_UefiBootOrder", ListBytes({}, {}));
    WriteVar(u"ZQ_BootOptions", {0, 0, 0, 0, Removable, Usb});
  }

  // One record per BBS table entry, built as RefreshLegacyOptions builds them; release with
  // ReleaseLoadOptionArray.
  BOOT_LOAD_OPTION *BuildAll(UINTN *Count) {
    *Count = M.Csm().TableCount();
    auto *Built = static_cast<BOOT_LOAD_OPTION *>(AllocateZeroPool((*Count + 1) * sizeof(BOOT_LOAD_OPTION)));
    for (UINT16 i = 0; i < *Count; ++i)
      if (IsBbsPriorityUsable(Entry(i)->BootPriority)) BuildLegacyOption(&Built[i], Entry(i), i);
    return Built;
  }

  // The adopted-option tag: TAG_VALID with a device key and class, TAG_DEVICE_OPTION clear.
  static uint32_t AdoptedTag(uint16_t Key, uint8_t Class = 2) {
    return (static_cast<uint32_t>(Key) << 11) | (static_cast<uint32_t>(Class) << 3) | 1u;
  }
};
