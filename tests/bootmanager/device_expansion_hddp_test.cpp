// Expansion of short-form hard-drive paths and the HDDP cache of expanded paths.
#include <gtest/gtest.h>

#include "bootmanager/device_expansion.h"
#include "platform/memory.h"
#include "tests/bootmanager/device_expansion_fakes.h"

namespace {

using dpb::Bytes;

constexpr uint32_t kNvBsRt = 7;

// Partitions behind a SATA controller that appear only once the controller is connected, and a
// decoy controller elsewhere whose connects are counted: a cache hit must not touch it.
class HddpTest : public DeviceExpansionTest {
 protected:
  static Bytes Controller() { return dpb::Path({dpb::PciRoot(0), dpb::Pci(0x1F, 2)}); }
  static Bytes Disk(uint16_t Port) { return dpb::Path({dpb::PciRoot(0), dpb::Pci(0x1F, 2), dpb::Sata(Port)}); }
  static Bytes Partition(uint16_t Port, const Bytes &HdNode) {
    return dpb::Path({dpb::PciRoot(0), dpb::Pci(0x1F, 2), dpb::Sata(Port), HdNode});
  }
  static Bytes Option(const Bytes &HdNode) { return dpb::Path({HdNode, dpb::File(u"\\EFI\\OS\\LOADER.EFI")}); }

  // Installs the controller whose connect makes the disks and their partitions appear.
  void BuildMachine(std::vector<std::pair<uint16_t, Bytes>> Partitions) {
    Parts_ = std::move(Partitions);
    ControllerConnects = 0;
    DecoyConnects = 0;
    Appeared_ = false;
    EFI_HANDLE Ctl = AddHandle(Controller());
    M.SetConnectHandler(Ctl, [this](EFI_HANDLE, std::vector<EFI_HANDLE> &Children) {
      ++ControllerConnects;
      if (!Appeared_) {
        Appeared_ = true;
        for (auto &[Port, Hd] : Parts_) {
          EFI_HANDLE D = nullptr;
          AddBlockDevice(Disk(Port), &D);
          Children.push_back(D);
          EFI_HANDLE P = nullptr;
          AddBlockDevice(Partition(Port, Hd), &P);
          Children.push_back(P);
        }
      }
      return EFI_SUCCESS;
    });
    EFI_HANDLE Decoy = AddHandle(dpb::Path({dpb::PciRoot(0), dpb::Pci(0x14, 0)}));
    M.SetConnectHandler(Decoy, [this](EFI_HANDLE, std::vector<EFI_HANDLE> &) {
      ++DecoyConnects;
      return EFI_SUCCESS;
    });
  }

  Bytes Expand(const Bytes &OptionPath) {
    EFI_DEVICE_PATH_PROTOCOL *P = ExpandHardDrivePath(BoundedPath(OptionPath.data(), OptionPath.size()));
    Bytes Out = PathBytes(P);
    FreePool(P);
    return Out;
  }

  // A multi-instance path from full paths (each with its end node).
  static Bytes MultiInstance(const std::vector<Bytes> &Paths) {
    Bytes B;
    for (size_t I = 0; I < Paths.size(); ++I) {
      Bytes Body = dpb::Body(Paths[I]);
      B.insert(B.end(), Body.begin(), Body.end());
      Bytes E = I + 1 < Paths.size() ? dpb::EndInstance() : dpb::End();
      B.insert(B.end(), E.begin(), E.end());
    }
    return B;
  }

  Bytes Cache(uint32_t *Attributes = nullptr) { return ReadVar(HDDP_VARIABLE_NAME, gHddpVariableGuid, Attributes); }

  int ControllerConnects = 0;
  int DecoyConnects = 0;

 private:
  std::vector<std::pair<uint16_t, Bytes>> Parts_;
  bool Appeared_ = false;
};

TEST_F(HddpTest, MissScansAndCachesThenHitsAcrossRebootWithoutFullConnect) {
  const Bytes Hd = dpb::HdGpt(2, 7);
  BuildMachine({{0, dpb::HdGpt(1, 3)}, {1, Hd}});
  // The option names partition 1 with the same GUID: the partition number must not matter.
  const Bytes OptionPath = Option(dpb::HdGpt(1, 7));
  const Bytes Expected = dpb::Cat({dpb::Body(Partition(1, Hd)), dpb::File(u"\\EFI\\OS\\LOADER.EFI"), dpb::End()});

  EXPECT_EQ(Expand(OptionPath), Expected);
  EXPECT_GE(DecoyConnects, 1) << "a miss connects every controller";
  uint32_t Attributes = 0;
  EXPECT_EQ(Cache(&Attributes), Partition(1, Hd));
  EXPECT_EQ(Attributes, kNvBsRt);

  Reboot();
  BuildMachine({{0, dpb::HdGpt(1, 3)}, {1, Hd}});
  EXPECT_EQ(Expand(OptionPath), Expected);
  EXPECT_EQ(DecoyConnects, 0) << "a cache hit connects only along the cached path";
  EXPECT_GE(ControllerConnects, 1);
  EXPECT_EQ(Cache(), Partition(1, Hd));
}

TEST_F(HddpTest, MbrSignatureMatchExpandsToThePartition) {
  const Bytes Hd = dpb::HdMbr(3, 0xCAFEF00D);
  BuildMachine({{0, dpb::HdMbr(1, 0x11111111)}, {2, Hd}});
  EXPECT_EQ(Expand(Option(dpb::HdMbr(1, 0xCAFEF00D))),
            dpb::Cat({dpb::Body(Partition(2, Hd)), dpb::File(u"\\EFI\\OS\\LOADER.EFI"), dpb::End()}));
  EXPECT_EQ(Cache(), Partition(2, Hd));
}

TEST_F(HddpTest, NoMatchingPartitionGivesNoneAndLeavesNoCache) {
  BuildMachine({{0, dpb::HdGpt(1, 3)}});
  EXPECT_TRUE(Expand(Option(dpb::HdGpt(1, 9))).empty());
  EXPECT_FALSE(HasVar(HDDP_VARIABLE_NAME, gHddpVariableGuid));
  // A path that does not start with a hard-drive node is not expanded at all.
  EXPECT_TRUE(Expand(dpb::Path({dpb::Sata(0), dpb::HdGpt(1, 3)})).empty());
}

TEST_F(HddpTest, HitOnALaterInstanceMovesItToTheFrontKeepingAttributes) {
  const Bytes Hd = dpb::HdGpt(1, 7);
  BuildMachine({{1, Hd}});
  // Other cached disks whose paths cannot be connected on this machine.
  const Bytes A = dpb::Path({dpb::PciRoot(1), dpb::Pci(3, 0), dpb::Sata(0), dpb::HdGpt(1, 4)});
  const Bytes C = dpb::Path({dpb::PciRoot(1), dpb::Pci(3, 0), dpb::Sata(2), dpb::HdGpt(1, 5)});
  WriteVar(HDDP_VARIABLE_NAME, gHddpVariableGuid, kNvBsRt, MultiInstance({A, Partition(1, Hd), C}));
  // The cached path is only reachable once its controller connects, as on a cold boot.
  EXPECT_EQ(Expand(Option(dpb::HdGpt(4, 7))),
            dpb::Cat({dpb::Body(Partition(1, Hd)), dpb::File(u"\\EFI\\OS\\LOADER.EFI"), dpb::End()}));
  EXPECT_EQ(DecoyConnects, 0);
  uint32_t Attributes = 0;
  EXPECT_EQ(Cache(&Attributes), MultiInstance({Partition(1, Hd), A, C}));
  EXPECT_EQ(Attributes, kNvBsRt);
}

TEST_F(HddpTest, CachedInstanceWhosePathIsGoneFallsBackToAScan) {
  const Bytes Hd = dpb::HdGpt(1, 7);
  BuildMachine({{1, Hd}});
  // Same signature, but on a controller this machine does not have.
  const Bytes Stale = dpb::Path({dpb::PciRoot(1), dpb::Pci(3, 0), dpb::Sata(0), dpb::HdGpt(1, 7)});
  WriteVar(HDDP_VARIABLE_NAME, gHddpVariableGuid, kNvBsRt, MultiInstance({Stale}));
  EXPECT_FALSE(Expand(Option(Hd)).empty());
  EXPECT_GE(DecoyConnects, 1);
  EXPECT_EQ(Cache(), MultiInstance({Partition(1, Hd), Stale}));
}

// A GPT partition node whose signature is unique for each Index (up to 65535).
Bytes NumberedHd(uint16_t Index) {
  Bytes Sig = dpb::GuidBytes(0x5A);
  Sig[0] = static_cast<uint8_t>(Index);
  Sig[1] = static_cast<uint8_t>(Index >> 8);
  return dpb::Hd(1, Sig, 0x02, 0x02);
}

// Instances of partitions this machine does not have, each of its own controller.
std::vector<Bytes> OldInstances(size_t Count) {
  std::vector<Bytes> Old;
  for (size_t I = 0; I < Count; ++I) {
    Old.push_back(dpb::Path({dpb::PciRoot(static_cast<uint32_t>(1 + I / 32)), dpb::Pci(static_cast<uint8_t>(I % 32), 0),
                             dpb::Sata(0), NumberedHd(static_cast<uint16_t>(1000 + I))}));
  }
  return Old;
}

// The cache is bounded by its size in bytes, not by a count: a machine with hundreds of
// short-form options keeps every partition it expands; at the bound the oldest instances go.
TEST_F(HddpTest, TheCacheKeepsAsManyInstancesAsFitInItsSize) {
  const Bytes Hd = dpb::HdGpt(1, 7);
  const size_t InstanceSize = dpb::Body(Partition(1, Hd)).size() + 4;
  ASSERT_EQ(dpb::Body(OldInstances(1)[0]).size() + 4, InstanceSize);
  const size_t Fit = HDDP_MAX_SIZE / InstanceSize;
  ASSERT_GT(Fit, 300u);
  const struct {
    const char *Name;
    size_t Stored;  // old instances in the cache before the expansion
    size_t Kept;    // of those, kept behind the new one
  } Cases[] = {
      {"three hundred: all kept", 300, 300},
      {"one short of full: all kept", Fit - 1, Fit - 1},
      {"full: the oldest goes", Fit, Fit - 1},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Name);
    BuildMachine({{1, Hd}});
    const std::vector<Bytes> Old = OldInstances(C.Stored);
    WriteVar(HDDP_VARIABLE_NAME, gHddpVariableGuid, kNvBsRt, MultiInstance(Old));
    EXPECT_FALSE(Expand(Option(Hd)).empty());
    std::vector<Bytes> Expected = {Partition(1, Hd)};
    Expected.insert(Expected.end(), Old.begin(), Old.begin() + static_cast<std::ptrdiff_t>(C.Kept));
    const Bytes Stored = Cache();
    EXPECT_EQ(Stored, MultiInstance(Expected));
    EXPECT_LE(Stored.size(), HDDP_MAX_SIZE);
    Reboot();
  }
}

// A pass that expands more partitions than the cache can hold keeps the most recent ones, stays
// within the size and says so; a pass within the size reports success.
TEST_F(HddpTest, APassWhoseExpansionsDoNotFitReportsItAndKeepsTheMostRecent) {
  const size_t InstanceSize = dpb::Body(Partition(0, NumberedHd(0))).size() + 4;
  const size_t Fit = HDDP_MAX_SIZE / InstanceSize;
  const size_t Count = Fit + 5;
  std::vector<std::pair<uint16_t, Bytes>> Parts;
  for (size_t I = 0; I < Count; ++I) Parts.push_back({static_cast<uint16_t>(I), NumberedHd(static_cast<uint16_t>(I))});
  BuildMachine(Parts);
  BeginHddpPass();
  for (size_t I = 0; I < Count; ++I) ASSERT_FALSE(Expand(Option(Parts[I].second)).empty()) << I;
  EXPECT_EQ(EndHddpPass(), EFI_BAD_BUFFER_SIZE);
  std::vector<Bytes> Expected;
  for (size_t I = Count; I-- > Count - Fit;) Expected.push_back(Partition(Parts[I].first, Parts[I].second));
  const Bytes Stored = Cache();
  EXPECT_EQ(Stored, MultiInstance(Expected));
  EXPECT_LE(Stored.size(), HDDP_MAX_SIZE);

  // The next pass uses a few of them: they fit, the rest stays behind them.
  BeginHddpPass();
  for (size_t I = 0; I < 3; ++I) ASSERT_FALSE(Expand(Option(Parts[Count - 1 - I].second)).empty());
  EXPECT_EQ(EndHddpPass(), EFI_SUCCESS);
  EXPECT_LE(Cache().size(), HDDP_MAX_SIZE);
}

TEST_F(HddpTest, InvalidCacheIsDeletedBeforeUse) {
  const Bytes Hd = dpb::HdGpt(1, 7);
  const Bytes Good = MultiInstance({Partition(1, Hd)});
  Bytes ZeroLength = Good;
  ZeroLength[2] = 0;
  ZeroLength[3] = 0;
  Bytes PastSize = Good;
  PastSize[2] = 0xF0;
  Bytes NoEnd = dpb::Body(Good);
  Bytes Trailing = Good;
  Trailing.push_back(0x7F);
  Bytes BadEndSubtype = Good;
  BadEndSubtype[BadEndSubtype.size() - 3] = 0x02;
  const std::pair<const char *, Bytes> Cases[] = {{"zero node length", ZeroLength},
                                                  {"node length past the size", PastSize},
                                                  {"no end node", NoEnd},
                                                  {"bytes after the end", Trailing},
                                                  {"end node of unknown subtype", BadEndSubtype},
                                                  {"a single byte", Bytes{0x04}}};
  for (const auto &[Name, Data] : Cases) {
    SCOPED_TRACE(Name);
    // No partition matches: the invalid cache goes and nothing is written in its place.
    BuildMachine({{0, dpb::HdGpt(1, 3)}});
    WriteVar(HDDP_VARIABLE_NAME, gHddpVariableGuid, kNvBsRt, Data);
    EXPECT_TRUE(Expand(Option(Hd)).empty());
    EXPECT_FALSE(HasVar(HDDP_VARIABLE_NAME, gHddpVariableGuid));
    Reboot();
    // A matching partition: the new cache holds only the new instance.
    BuildMachine({{1, Hd}});
    WriteVar(HDDP_VARIABLE_NAME, gHddpVariableGuid, kNvBsRt, Data);
    EXPECT_FALSE(Expand(Option(Hd)).empty());
    EXPECT_EQ(Cache(), Good);
    Reboot();
  }
}

// Within a pass: one connect-all for every miss, a block device found by signature (the first of
// two with one signature, one that appeared after the pass's first look-up too), the cache kept in
// use order in memory and written once at the end.
TEST_F(HddpTest, PassConnectsAllOnceAndWritesTheCacheOnceInUseOrder) {
  const Bytes A = dpb::HdGpt(1, 7), B = dpb::HdGpt(1, 8), Twin = dpb::HdGpt(1, 9), Late = dpb::HdGpt(1, 10);
  BuildMachine({{1, A}, {2, B}, {3, Twin}, {4, Twin}});
  auto Expanded = [](uint16_t Port, const Bytes &Hd) {
    return dpb::Path({dpb::PciRoot(0), dpb::Pci(0x1F, 2), dpb::Sata(Port), Hd, dpb::File(u"\\EFI\\OS\\LOADER.EFI")});
  };
  const uint64_t Writes = M.BootCounters().SetVariableCalls;
  BeginHddpPass();
  EXPECT_EQ(Expand(Option(A)), Expanded(1, A));
  EXPECT_EQ(Expand(Option(B)), Expanded(2, B));
  EXPECT_EQ(Expand(Option(Twin)), Expanded(3, Twin)) << "the first device in handle order";
  AddBlockDevice(Partition(5, Late), nullptr);
  EXPECT_EQ(Expand(Option(Late)), Expanded(5, Late)) << "a device that came after the first look-up";
  EXPECT_EQ(Expand(Option(A)), Expanded(1, A)) << "a cache hit";
  EXPECT_TRUE(Expand(Option(dpb::HdGpt(1, 11))).empty());
  EXPECT_EQ(DecoyConnects, 1) << "every controller connected once in the pass";
  EXPECT_EQ(M.BootCounters().SetVariableCalls, Writes) << "nothing written before the pass ends";
  EXPECT_EQ(EndHddpPass(), EFI_SUCCESS);
  EXPECT_EQ(M.BootCounters().SetVariableCalls, Writes + 1);
  EXPECT_EQ(Cache(), MultiInstance({Partition(1, A), Partition(5, Late), Partition(3, Twin), Partition(2, B)}));
}

TEST_F(HddpTest, FailedCacheWriteIsReportedAndTheExpansionStillSucceeds) {
  const Bytes Hd = dpb::HdGpt(1, 7);
  BuildMachine({{1, Hd}});
  M.Variables().FailWritesOf(HDDP_VARIABLE_NAME, EFI_OUT_OF_RESOURCES);
  EXPECT_FALSE(Expand(Option(Hd)).empty());
  M.Variables().FailWritesOf(HDDP_VARIABLE_NAME, EFI_SUCCESS);
  EXPECT_FALSE(HasVar(HDDP_VARIABLE_NAME, gHddpVariableGuid));
  ASSERT_FALSE(M.StatusCodes().empty());
  EXPECT_EQ(M.StatusCodes().back().Value, 0x03058002u);
}

}  // namespace
