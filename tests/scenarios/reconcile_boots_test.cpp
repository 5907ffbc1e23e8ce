// The UEFI and legacy passes over several boots of one machine: a default list on the first boot,
// the user's arrangement applied on the next, and later options added behind it.
#include "bootorder/reconcile.h"
#include "emulator/csm.h"
#include "tests/bootorder/reconcile_fixture.h"

namespace {

class ReconcileBootsScenario : public rec::ReconcileTest {
 protected:
  void FullBootPasses() {
    ReconcileUefiList();
    ReconcileLegacyList();
  }
};

TEST_F(ReconcileBootsScenario, DefaultThenUserOrderThenNewOptionBehindIt) {
  M.Csm().Description().Present = true;
  M.Csm().Install();
  // Boot 1: two UEFI options and a legacy disk, no lists at all.
  PutActive(1, u"Disk", dopt::DiskPath(1));
  PutActive(2, u"PXE", rec::Pxe4Path(1));
  PutActive(3, u"Legacy disk", rec::LegacyPath(BBS_HARDDISK, dopt::DiskPath(1)), rec::BbsIndexData(1));
  PutBootOrder({3, 2, 1});
  InstallInventory();
  FullBootPasses();
  EXPECT_EQ(GetList(u"ZQ_UefiBootOrder").Entries, (std::vector<uint16_t>{1, 2}));
  EXPECT_EQ(GetList(u"ZQ_LegacyBootOrder").Entries, (std::vector<uint16_t>{3}));
  EXPECT_EQ(BootOrder(), (std::vector<uint16_t>{1, 2, 3})) << "UEFI list first, then the legacy list";

  // Boot 2: setup stored the PXE entry first and disabled the disk.
  NextBoot();
  InstallInventory();
  PutList(u"ZQ_UefiBootOrder", {2, {2, 1}, {1, 2}, {0, 1}, 1, 0});
  FullBootPasses();
  rec::ListView L = GetList(u"ZQ_UefiBootOrder");
  EXPECT_EQ(L.Entries, (std::vector<uint16_t>{2, 1}));
  EXPECT_EQ(L.Enabled, (std::vector<uint8_t>{1, 0}));
  EXPECT_EQ(L.UserOrdered, 1);
  EXPECT_EQ(BootOrder(), (std::vector<uint16_t>{2, 1, 3}));

  // Boot 3: a USB stick option appears; it goes behind the user's order, the PXE entry stays first.
  NextBoot();
  InstallInventory();
  PutActive(4, u"Stick", rec::UsbPath(2));
  std::vector<uint16_t> Order = BootOrder();
  Order.push_back(4);
  PutBootOrder(Order);
  FullBootPasses();
  L = GetList(u"ZQ_UefiBootOrder");
  EXPECT_EQ(L.Entries, (std::vector<uint16_t>{2, 1, 4}));
  EXPECT_EQ(L.Enabled, (std::vector<uint8_t>{1, 0, 1}));
  EXPECT_EQ(BootOrder(), (std::vector<uint16_t>{2, 1, 4, 3}));
  EXPECT_TRUE(IsLegacyAvailable());
}

}  // namespace
