// Connecting the controllers along a device path.
#include <gtest/gtest.h>

#include "bootmanager/device_expansion.h"
#include "tests/bootmanager/device_expansion_fakes.h"

namespace {

using dpb::Bytes;

// PciRoot(0)/Pci(0x1F,2) is present; its connect makes Sata(0) appear, whose connect makes the
// partition appear. Each connect is logged with the remaining path it was given.
class ConnectDevicePathTest : public DeviceExpansionTest {
 protected:
  // Each of the three paths extends the one before it by a node, so a handle with a shorter path
  // is an ancestor of the longer ones. Until a connect adds more handles, a lookup of Part can
  // resolve no deeper than Ctl.
  const Bytes Ctl = dpb::Path({dpb::PciRoot(0), dpb::Pci(0x1F, 2)});
  const Bytes Disk = dpb::Path({dpb::PciRoot(0), dpb::Pci(0x1F, 2), dpb::Sata(0)});
  const Bytes Part = dpb::Path({dpb::PciRoot(0), dpb::Pci(0x1F, 2), dpb::Sata(0), dpb::HdGpt(1, 7)});

  struct Connect {
    std::string Who;
    Bytes Remaining;  // empty: none
  };
  std::vector<Connect> Log;

  // The controller's driver: creates the disk on its first connect unless it is "missing" (the
  // driver is not loaded yet).
  void Build(bool DiskDriverPresent) {
    EFI_HANDLE C = AddHandle(Ctl);
    M.SetConnectHandler(C, [this, DiskDriverPresent](EFI_HANDLE, std::vector<EFI_HANDLE> &Children) {
      Log.push_back({"ctl", {}});
      // Reporting EFI_NOT_FOUND once the disk is made keeps a repeated connect from adding a
      // second handle with the same path.
      if (!DiskDriverPresent || DiskMade_) return EFI_NOT_FOUND;
      return MakeDisk(Children);
    });
  }
  // Shared by the handler in Build and by the scripted dispatcher step below. The new disk gets
  // its own connect handler at once, so the next step along the path can produce the partition.
  EFI_STATUS MakeDisk(std::vector<EFI_HANDLE> &Children) {
    DiskMade_ = true;
    EFI_HANDLE D = AddHandle(Disk);
    Children.push_back(D);
    M.SetConnectHandler(D, [this](EFI_HANDLE, std::vector<EFI_HANDLE> &Kids) {
      Log.push_back({"disk", {}});
      // Later connects of the disk still succeed but add no second partition handle.
      if (!PartMade_) {
        PartMade_ = true;
        Kids.push_back(AddHandle(Part));
      }
      return EFI_SUCCESS;
    });
    return EFI_SUCCESS;
  }
  bool DiskMade_ = false;
  bool PartMade_ = false;
};

TEST_F(ConnectDevicePathTest, ConnectsEachControllerAlongThePath) {
  FakeDxeServices &Dxe = Make<FakeDxeServices>();
  Dxe.Activate();
  Build(true);
  EXPECT_EQ(ConnectDevicePath(BoundedPath(Part.data(), Part.size())), EFI_SUCCESS);
  EXPECT_TRUE(PartMade_);
  // ASSERT, because the next lines index Log. Further connects are allowed; only the order of the
  // first two is fixed.
  ASSERT_GE(Log.size(), 2u);
  EXPECT_EQ(Log[0].Who, "ctl");
  EXPECT_EQ(Log[1].Who, "disk");
  EXPECT_EQ(Dxe.Calls, 0);
}

TEST_F(ConnectDevicePathTest, SameHandleTwiceRunsTheDispatcherAtApplicationLevel) {
  FakeDxeServices &Dxe = Make<FakeDxeServices>();
  Dxe.Activate();
  Build(false);
  // The dispatcher's first run loads the disk driver: the controller's next connect makes the disk.
  Dxe.Steps.push_back([this] {
    EFI_HANDLE C = nullptr;
    // LocateDevicePath advances the pointer it is given, hence a local copy. The cast drops const
    // only to fit the signature.
    EFI_DEVICE_PATH_PROTOCOL *P = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(const_cast<uint8_t *>(Ctl.data()));
    gBS->LocateDevicePath(&gEfiDevicePathProtocolGuid, &P, &C);
    M.SetConnectHandler(C, [this](EFI_HANDLE, std::vector<EFI_HANDLE> &Children) {
      Log.push_back({"ctl", {}});
      // With the disk already made, a connect succeeds without adding a child.
      return DiskMade_ ? EFI_SUCCESS : MakeDisk(Children);
    });
    return EFI_SUCCESS;
  });
  EXPECT_EQ(ConnectDevicePath(BoundedPath(Part.data(), Part.size())), EFI_SUCCESS);
  EXPECT_EQ(Dxe.Calls, 1);
  EXPECT_TRUE(PartMade_);
}

TEST_F(ConnectDevicePathTest, SameHandleTwiceStopsWhenTheDispatcherHasNothing) {
  FakeDxeServices &Dxe = Make<FakeDxeServices>();
  Dxe.Activate();
  Build(false);
  EXPECT_EQ(ConnectDevicePath(BoundedPath(Part.data(), Part.size())), EFI_NOT_FOUND);
  // Steps is empty, so this single call already answers EFI_NOT_FOUND.
  EXPECT_EQ(Dxe.Calls, 1);
  EXPECT_EQ(Log.size(), 1u) << "the controller is connected once, then the dispatcher is asked";
}

TEST_F(ConnectDevicePathTest, DispatcherErrorIsReturned) {
  FakeDxeServices &Dxe = Make<FakeDxeServices>();
  Dxe.Activate();
  // A status other than EFI_NOT_FOUND shows that the dispatcher's own error comes through.
  Dxe.Steps.push_back([] { return EFI_DEVICE_ERROR; });
  Build(false);
  EXPECT_EQ(ConnectDevicePath(BoundedPath(Part.data(), Part.size())), EFI_DEVICE_ERROR);
}

TEST_F(ConnectDevicePathTest, AboveApplicationLevelTheDispatcherIsNotRun) {
  FakeDxeServices &Dxe = Make<FakeDxeServices>();
  Dxe.Activate();
  Build(false);
  EFI_TPL Old = gBS->RaiseTPL(TPL_CALLBACK);
  EFI_STATUS S = ConnectDevicePath(BoundedPath(Part.data(), Part.size()));
  gBS->RestoreTPL(Old);
  EXPECT_EQ(S, EFI_NOT_FOUND);
  // The status alone equals that of an idle dispatcher; the zero count proves it was not asked.
  EXPECT_EQ(Dxe.Calls, 0);
}

TEST_F(ConnectDevicePathTest, NoDispatcherTableStops) {
  Build(false);
  gDS = nullptr;
  EXPECT_EQ(ConnectDevicePath(BoundedPath(Part.data(), Part.size())), EFI_NOT_FOUND);
}

TEST_F(ConnectDevicePathTest, PathWithoutAnyOwnerFailsWithTheLocateStatus) {
  Build(true);
  Bytes Elsewhere = dpb::Path({dpb::PciRoot(3), dpb::Pci(1, 0)});
  EXPECT_EQ(ConnectDevicePath(BoundedPath(Elsewhere.data(), Elsewhere.size())), EFI_NOT_FOUND);
  // The existing controller shares no leading node with PciRoot(3), so it must stay unconnected.
  EXPECT_TRUE(Log.empty());
}

}  // namespace
