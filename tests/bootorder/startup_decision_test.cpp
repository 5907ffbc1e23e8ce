// Start-up decision: which stored states of the vendor lists and BootOrder demand a full boot.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "bootorder/startup_decision.h"
#include "tests/bootmanager/option_bytes.h"
#include "tests/bootorder/list_bytes.h"
#include "tests/support/emulator_fixture.h"

namespace {

using listbytes::List;

// Each test starts from a healthy store, changes it, runs the decision and looks for the full-boot
// marker, which is how the decision is made known.
class StartupDecisionTest : public EmulatorTest {
 protected:
  // Lists readable, Count >= 1 where the mode is enabled, every Sequence the identity.
  void WriteHealthy() {
    // Erases everything first, because a case may have deleted or replaced variables and the next
    // one must not inherit that.
    for (const emu::StoredVariable &V : M.Variables().All()) M.Variables().Erase(V.Name, V.Guid);
    WriteVar(u"ZQ_UefiBootOrder", listbytes::Bytes({3, {}, {1, 2, 4}, {1, 0, 1}}));
    WriteVar(u"ZQ_LegacyBootOrder", listbytes::Bytes({2, {}, {3, 5}, {}}));
    WriteVar(u"BootOrder", gEfiGlobalVariableGuid, VARIABLE_ATTRIBUTES_SETTING, optbytes::U16List({1, 2, 3, 4, 5}));
    // All zero, so byte 7 is 0 and an empty legacy list is accepted unless a case changes this.
    WriteVar(u"ZQ_SecurityOptions", std::vector<uint8_t>(16, 0));
  }
  bool MarkerInstalled() { return M.HasProtocol(gFullBootMarkerProtocolGuid); }
};

// Change is applied on top of the healthy store, so a case states only what differs; Marker tells
// whether a full boot must then be demanded.
struct DecisionCase {
  const char *Name;
  std::function<void()> Change;
  bool Marker;
};

}  // namespace

TEST_F(StartupDecisionTest, EachStoredStateDecidesAsExpected) {
  auto Uefi = [this](List L) { WriteVar(u"ZQ_UefiBootOrder", listbytes::Bytes(L)); };
  auto Legacy = [this](List L) { WriteVar(u"ZQ_LegacyBootOrder", listbytes::Bytes(L)); };
  auto SecurityByte7 = [this](uint8_t V) {
    std::vector<uint8_t> S(16, 0);
    S[7] = V;
    WriteVar(u"ZQ_SecurityOptions", S);
  };
  // Sequence holds 1-based positions. {2, 1, 3} over {1, 2, 4} would give {2, 1, 4}, a real
  // change, so a full boot is demanded; {2, 1} over {7, 7} gives the same entries again and
  // demands nothing. {1, 5, 2} and {1, 1, 2} are no permutations of three entries and are not
  // taken as a reordering.
  const std::vector<DecisionCase> Cases = {
      {"all fine", [] {}, false},
      {"fresh system", [this] {
         for (const emu::StoredVariable &V : M.Variables().All()) M.Variables().Erase(V.Name, V.Guid);
       }, true},
      {"no UEFI list", [this] { DeleteVar(u"ZQ_UefiBootOrder"); }, true},
      {"no legacy list", [this] { DeleteVar(u"ZQ_LegacyBootOrder"); }, true},
      {"no BootOrder", [this] { DeleteVar(u"BootOrder", gEfiGlobalVariableGuid); }, true},
      {"UEFI list of the wrong size", [this] {
         WriteVar(u"ZQ_UefiBootOrder", std::vector<uint8_t>(103, 0));
       }, true},
      {"UEFI mode on, empty UEFI list", [&] { Uefi({0, {}, {}, {}, 1}); }, true},
      {"UEFI mode off, empty UEFI list", [&] { Uefi({0, {}, {}, {}, 0}); }, false},
      {"legacy mode on, empty, byte 7 = 0", [&] { Legacy({0, {}, {}, {}, 1}); }, false},
      {"legacy mode on, empty, byte 7 = 1", [&] {
         // An empty legacy list with its mode on depends on byte 7: 0 accepts it, 1 demands a full
         // boot, and so does a missing variable. With the mode off the options do not matter.
         Legacy({0, {}, {}, {}, 1});
         SecurityByte7(1);
       }, true},
      {"legacy mode on, empty, no security options", [&] {
         Legacy({0, {}, {}, {}, 1});
         DeleteVar(u"ZQ_SecurityOptions");
       }, true},
      {"legacy mode off, empty, no security options", [&] {
         Legacy({0, {}, {}, {}, 0});
         DeleteVar(u"ZQ_SecurityOptions");
       }, false},
      {"setup reordered the UEFI list", [&] { Uefi({3, {2, 1, 3}, {1, 2, 4}, {}}); }, true},
      {"setup reordered the legacy list", [&] { Legacy({2, {2, 1}, {3, 5}, {}}); }, true},
      {"only enables would move", [&] { Uefi({2, {2, 1}, {7, 7}, {1, 0}}); }, false},
      {"UEFI Sequence out of range", [&] { Uefi({3, {1, 5, 2}, {1, 2, 4}, {}}); }, false},
      {"UEFI Sequence with an index twice", [&] { Uefi({3, {1, 1, 2}, {1, 2, 4}, {}}); }, false},
      {"UEFI Count above 25, identity", [&] {
         // Count claims 999 entries where the list has 25 places; with the identity as Sequence
         // this is still no reordering.
         Uefi({999, {}, std::vector<uint16_t>(25, 1), {}});
       }, false},
  };
  for (const DecisionCase &C : Cases) {
    WriteHealthy();
    C.Change();
    // The copy and the zeroed counters come after the case's own writes, so only what the decision
    // does is measured.
    const std::vector<emu::StoredVariable> Before = M.Variables().All();
    M.BootCounters() = emu::Counters{};
    DemandFullBootIfListsUnusable();
    EXPECT_EQ(MarkerInstalled(), C.Marker) << C.Name;
    // Nothing is written, whatever was found.
    EXPECT_EQ(M.BootCounters().SetVariableCalls, 0u) << C.Name;
    const std::vector<emu::StoredVariable> After = M.Variables().All();
    // Equal sizes are required before the loop indexes both vectors with the same i.
    ASSERT_EQ(After.size(), Before.size()) << C.Name;
    for (size_t i = 0; i < After.size(); ++i) EXPECT_EQ(After[i].Data, Before[i].Data) << C.Name;
    // Takes away an installed marker, which would otherwise make the next case look as if it had
    // demanded a full boot.
    Reboot();
  }
}

TEST_F(StartupDecisionTest, PendingReorderingLeavesTheStoredListUntouched) {
  WriteHealthy();
  // The reordering is only noticed here and not carried out: the entries stay {1, 2, 4} and the
  // Sequence {2, 1, 3} remains for the full boot to find.
  const std::vector<uint8_t> Stored = listbytes::Bytes({3, {2, 1, 3}, {1, 2, 4}, {1, 0, 1}});
  WriteVar(u"ZQ_UefiBootOrder", Stored);
  DemandFullBootIfListsUnusable();
  EXPECT_TRUE(MarkerInstalled());
  EXPECT_EQ(ReadVar(u"ZQ_UefiBootOrder"), Stored);
}
