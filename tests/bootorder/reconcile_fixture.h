// Shared set-up of the reconciliation tests: the device-option fixture (emulator boot, stand-in
// disks and inventory) plus list and option builders for the two vendor lists.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "bootmanager/legacy_options.h"
#include "bootorder/category_labels.h"
#include "bootorder/disk0_maps.h"
#include "bootorder/reconcile.h"
#include "bootorder/setup_marshal.h"
#include "tests/bootorder/device_options_fixture.h"

namespace rec {

using standin::Bytes;

inline Bytes UsbPath(uint8_t Port) { return standin::Path(standin::Pci(0x14, 0), standin::Usb(Port, 0)); }
inline Bytes Pxe4Path(uint8_t Mac) { return standin::Path(standin::Pci(0x1C, 0), standin::Mac(Mac), standin::Ipv4()); }
inline Bytes Pxe6Path(uint8_t Mac) { return standin::Path(standin::Pci(0x1C, 0), standin::Mac(Mac), standin::Ipv6()); }

// A legacy option path: a BBS node of the type, then the device's nodes.
inline Bytes LegacyPath(uint16_t BbsType, const Bytes &DevicePath) {
  Bytes P = standin::Bbs(BbsType);
  P.insert(P.end(), DevicePath.begin(), DevicePath.end());
  return P;
}
inline Bytes BbsIndexData(uint16_t Index) { return {static_cast<uint8_t>(Index), static_cast<uint8_t>(Index >> 8)}; }

struct ListView {
  uint16_t Count = 0;
  std::vector<uint16_t> Entries;
  std::vector<uint8_t> Enabled;
  std::vector<uint8_t> Sequence;
  uint8_t ModeEnabled = 0;
  uint8_t UserOrdered = 0;
};

class ReconcileTest : public dopt::DeviceOptionsTest {
 protected:
  void SetUp() override {
    dopt::DeviceOptionsTest::SetUp();
    ResetModuleState();
  }
  void TearDown() override {
    ResetModuleState();
    dopt::DeviceOptionsTest::TearDown();
  }
  void NextBoot() {
    ResetModuleState();
    dopt::DeviceOptionsTest::NextBoot();
  }
  static void ResetModuleState() {
    ResetReconcileState();
    ResetLegacyModuleState();
    ResetSetupMarshalState();
    ResetDisk0MapState();
    ResetLabelCounters();
  }

  // An active option without trailer (as other firmware writes it), or with a tag.
  void PutActive(uint16_t Number, const std::u16string &Name, const Bytes &Path, const Bytes &Data = {},
                 std::optional<uint32_t> Tag = std::nullopt, uint32_t Attributes = 1) {
    PutOption(Number, optbytes::Option(Attributes, Name, Path, Data, Tag));
  }

  void PutList(const std::u16string &Name, const listbytes::List &L) { WriteVar(Name, listbytes::Bytes(L)); }
  ListView GetList(const std::u16string &Name) {
    ListView V;
    std::vector<uint8_t> B = ReadVar(Name);
    if (B.size() != 104) return V;
    V.Count = static_cast<uint16_t>(B[0] | (B[1] << 8));
    for (size_t i = 0; i < V.Count && i < 25; ++i) {
      V.Entries.push_back(listbytes::EntryAt(B, i));
      V.Enabled.push_back(B[79 + i]);
      V.Sequence.push_back(B[2 + i]);
    }
    V.ModeEnabled = B[77];
    V.UserOrdered = B[78];
    return V;
  }
  static std::vector<uint8_t> Identity(size_t N) {
    std::vector<uint8_t> S;
    for (size_t i = 0; i < N; ++i) S.push_back(static_cast<uint8_t>(i + 1));
    return S;
  }

  // Counts the installs of a protocol GUID (the done events) from now on.
  struct DoneWatch {
    EFI_EVENT Event = nullptr;
    VOID *Registration = nullptr;
  };
  DoneWatch Watch(const EFI_GUID &Guid) {
    DoneWatch W;
    EXPECT_EQ(gBS->CreateEvent(0, TPL_CALLBACK, nullptr, nullptr, &W.Event), EFI_SUCCESS);
    EXPECT_EQ(gBS->RegisterProtocolNotify(&Guid, W.Event, &W.Registration), EFI_SUCCESS);
    return W;
  }
  bool Signalled(DoneWatch &W) {
    const bool S = gBS->CheckEvent(W.Event) == EFI_SUCCESS;
    return S;
  }
  void Close(DoneWatch &W) { gBS->CloseEvent(W.Event); }
};

}  // namespace rec
