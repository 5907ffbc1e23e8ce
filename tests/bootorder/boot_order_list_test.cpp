// Boot-order list operations: applying a stored user arrangement, ranking options by the vendor
// lists and rewriting BootOrder in that ranking.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bootorder/boot_order_list.h"
#include "tests/bootmanager/option_bytes.h"
#include "tests/bootorder/list_bytes.h"
#include "tests/support/emulator_fixture.h"

namespace {

using listbytes::List;

// The list in an exactly sized heap block, so that any access beyond the 104 bytes is caught.
struct HeapList {
  std::unique_ptr<uint8_t[]> Bytes;
  explicit HeapList(const std::vector<uint8_t> &From) : Bytes(new uint8_t[104]) {
    std::memcpy(Bytes.get(), From.data(), 104);
  }
  BOOT_ORDER_LIST *Get() { return reinterpret_cast<BOOT_ORDER_LIST *>(Bytes.get()); }
  std::vector<uint8_t> Vector() const { return std::vector<uint8_t>(Bytes.get(), Bytes.get() + 104); }
};

std::vector<uint16_t> EntriesOf(const std::vector<uint8_t> &B, size_t Count) {
  std::vector<uint16_t> Out;
  for (size_t i = 0; i < Count; ++i) Out.push_back(listbytes::EntryAt(B, i));
  return Out;
}
std::vector<uint8_t> Range(const std::vector<uint8_t> &B, size_t Offset, size_t Count) {
  return std::vector<uint8_t>(B.begin() + Offset, B.begin() + Offset + Count);
}

std::vector<uint8_t> Identity(size_t N) {
  std::vector<uint8_t> S;
  for (size_t i = 0; i < N; ++i) S.push_back(static_cast<uint8_t>(i + 1));
  return S;
}

struct NormaliseCase {
  const char *Name;
  List Input;
  bool Changed;
  std::vector<uint16_t> Entries;
  std::vector<uint8_t> Enabled;
};

}  // namespace

TEST(NormaliseList, AppliesPermutationsAndRefusesAnythingElse) {
  const std::vector<NormaliseCase> Cases = {
      {"user order {3,1,2}", {3, {3, 1, 2}, {0xA, 0xB, 0xC}, {1, 0, 1}}, true, {0xC, 0xA, 0xB}, {1, 1, 0}},
      {"identity", {3, {1, 2, 3}, {0xA, 0xB, 0xC}, {1, 0, 1}}, false, {0xA, 0xB, 0xC}, {1, 0, 1}},
      {"only Enabled bytes move", {3, {2, 1, 3}, {7, 7, 9}, {1, 0, 1}}, false, {7, 7, 9}, {0, 1, 1}},
      {"a zero in Sequence", {3, {0, 1, 2}, {0xA, 0xB, 0xC}, {1, 0, 1}}, false, {0xA, 0xB, 0xC}, {1, 0, 1}},
      {"an index beyond Count", {3, {4, 1, 2}, {0xA, 0xB, 0xC}, {1, 0, 1}}, false, {0xA, 0xB, 0xC}, {1, 0, 1}},
      {"an index twice", {3, {1, 1, 2}, {0xA, 0xB, 0xC}, {1, 0, 1}}, false, {0xA, 0xB, 0xC}, {1, 0, 1}},
      {"single entry", {1, {1}, {0xA}, {0}}, false, {0xA}, {0}},
  };
  for (const NormaliseCase &C : Cases) {
    HeapList L(listbytes::Bytes(C.Input));
    L.Bytes[77] = 0x5A;  // ModeEnabled and UserOrdered are not the operation's business
    L.Bytes[78] = 0xA5;
    EXPECT_EQ(NormaliseList(L.Get()) != 0, C.Changed) << C.Name;
    const std::vector<uint8_t> After = L.Vector();
    EXPECT_EQ(EntriesOf(After, C.Input.Count), C.Entries) << C.Name;
    EXPECT_EQ(Range(After, 79, C.Input.Count), C.Enabled) << C.Name;
    EXPECT_EQ(Range(After, 2, C.Input.Count), Identity(C.Input.Count)) << C.Name;
    EXPECT_EQ(After[77], 0x5A) << C.Name;
    EXPECT_EQ(After[78], 0xA5) << C.Name;
  }
  EXPECT_FALSE(NormaliseList(nullptr));
}

TEST(NormaliseList, StoredCountAbove25IsReadAs25) {
  std::vector<uint16_t> Entries;
  std::vector<uint8_t> Reverse;
  for (uint16_t i = 0; i < 25; ++i) {
    Entries.push_back(static_cast<uint16_t>(0x100 + i));
    Reverse.push_back(static_cast<uint8_t>(25 - i));
  }
  HeapList L(listbytes::Bytes({300, Reverse, Entries, {}}));
  EXPECT_TRUE(NormaliseList(L.Get()));
  const std::vector<uint8_t> After = L.Vector();
  for (size_t i = 0; i < 25; ++i) EXPECT_EQ(listbytes::EntryAt(After, i), 0x100 + 24 - i) << i;
  EXPECT_EQ(Range(After, 2, 25), Identity(25));

  // With Count clamped to 25, a Sequence value of 26 is out of range: nothing is applied.
  std::vector<uint8_t> Bad = Identity(25);
  Bad[3] = 26;
  HeapList L2(listbytes::Bytes({40, Bad, Entries, {}}));
  EXPECT_FALSE(NormaliseList(L2.Get()));
  EXPECT_EQ(EntriesOf(L2.Vector(), 25), Entries);
  EXPECT_EQ(Range(L2.Vector(), 2, 25), Identity(25));
}

// ---- OrderRank and RebuildBootOrder ----------------------------------------------------------------

namespace {

class BootOrderListTest : public EmulatorTest {
 protected:
  static std::u16string BootName(uint16_t Number) {
    static const char16_t *Hex = u"0123456789ABCDEF";
    std::u16string N = u"Boot";
    for (int Shift = 12; Shift >= 0; Shift -= 4) N.push_back(Hex[(Number >> Shift) & 0xF]);
    return N;
  }
  void PutUefiOption(uint16_t Number) {
    WriteVar(BootName(Number), gEfiGlobalVariableGuid, VARIABLE_ATTRIBUTES_SETTING,
             optbytes::Option(1, u"UEFI", optbytes::PciPath(2, Number & 7), {}, 0u));
  }
  // A legacy option: a BBS node first, optional data = BBS index (none when Index is negative).
  void PutLegacyOption(uint16_t Number, int Index = 5) {
    std::vector<uint8_t> Path = {0x05, 0x01, 0x09, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00};
    optbytes::Append(Path, optbytes::kEnd);
    std::vector<uint8_t> Data;
    if (Index >= 0) optbytes::Put16(Data, static_cast<uint16_t>(Index));
    WriteVar(BootName(Number), gEfiGlobalVariableGuid, VARIABLE_ATTRIBUTES_SETTING,
             optbytes::Option(1, u"Legacy", Path, Data, 0u));
  }
  void PutLists(std::vector<uint16_t> Uefi, std::vector<uint16_t> Legacy) {
    WriteVar(u"ZQ_UefiBootOrder", listbytes::Bytes({static_cast<uint16_t>(Uefi.size()), {}, Uefi, {}}));
    WriteVar(u"ZQ_LegacyBootOrder", listbytes::Bytes({static_cast<uint16_t>(Legacy.size()), {}, Legacy, {}}));
  }
  void PutBootOrder(const std::vector<uint16_t> &Numbers) {
    WriteVar(u"BootOrder", gEfiGlobalVariableGuid, VARIABLE_ATTRIBUTES_SETTING, optbytes::U16List(Numbers));
  }
  std::vector<uint16_t> BootOrder() { return optbytes::U16Values(ReadVar(u"BootOrder", gEfiGlobalVariableGuid)); }
  UINT64 RankOf(uint16_t Number) {
    BOOT_LOAD_OPTION O{};
    EXPECT_EQ(LoadOptionByNumber(Number, &O), EFI_SUCCESS) << Number;
    UINT64 Rank = OrderRank(&O);
    ReleaseLoadOption(&O);
    return Rank;
  }
};

}  // namespace

TEST_F(BootOrderListTest, RankFollowsUefiListThenLegacyListThenOthers) {
  PutUefiOption(0x10);
  PutUefiOption(0x11);
  PutUefiOption(0x12);
  PutLegacyOption(0x20);
  PutLegacyOption(0x21);
  PutLegacyOption(0x22, -1);
  PutLists({0x11, 0x99, 0x10}, {0x21, 0x20, 0x22});

  EXPECT_EQ(RankOf(0x11), 0u);
  EXPECT_EQ(RankOf(0x10), 2u);
  EXPECT_EQ(RankOf(0x12), ORDER_RANK_OTHER_UEFI);
  EXPECT_EQ(RankOf(0x21), 3u);  // UEFI Count 3 + index 0
  EXPECT_EQ(RankOf(0x20), 4u);
  EXPECT_EQ(RankOf(0x22), ORDER_RANK_OTHER_LEGACY);  // no optional data
  EXPECT_EQ(OrderRank(nullptr), ORDER_RANK_OTHER_LEGACY);
  // Records not yet stored (number 0x10000) are never taken for Boot0000 of a list.
  {
    PutLists({0x0000}, {0x0000});
    for (uint16_t Number : {uint16_t{0x11}, uint16_t{0x20}}) {
      BOOT_LOAD_OPTION O{};
      ASSERT_EQ(LoadOptionByNumber(Number, &O), EFI_SUCCESS);
      O.OptionNumber = LOAD_OPTION_NUMBER_NONE;
      EXPECT_EQ(OrderRank(&O), Number == 0x11 ? ORDER_RANK_OTHER_UEFI : ORDER_RANK_OTHER_LEGACY) << Number;
      ReleaseLoadOption(&O);
    }
    PutLists({0x11, 0x99, 0x10}, {0x21, 0x20, 0x22});
  }

  // Without the UEFI list: UEFI options rank 100, legacy ones by their legacy index alone.
  DeleteVar(u"ZQ_UefiBootOrder");
  EXPECT_EQ(RankOf(0x11), ORDER_RANK_OTHER_UEFI);
  EXPECT_EQ(RankOf(0x20), 1u);
  // Without the legacy list every legacy option ranks 99.
  DeleteVar(u"ZQ_LegacyBootOrder");
  EXPECT_EQ(RankOf(0x21), ORDER_RANK_OTHER_LEGACY);

  // A stored UEFI Count above 25 counts as 25 entries in front of the legacy ones.
  std::vector<uint16_t> Many(25, 0x77);
  Many[24] = 0x10;
  WriteVar(u"ZQ_UefiBootOrder", listbytes::Bytes({200, {}, Many, {}}));
  WriteVar(u"ZQ_LegacyBootOrder", listbytes::Bytes({2, {}, {0x21, 0x20}, {}}));
  EXPECT_EQ(RankOf(0x10), 24u);
  EXPECT_EQ(RankOf(0x20), 26u);
}

TEST_F(BootOrderListTest, RebuildSortsStablyByRank) {
  // {5, 3, 9}: 3 is the first UEFI list entry, 9 a legacy option outside the legacy list, 5 a UEFI
  // option outside the UEFI list.
  PutUefiOption(5);
  PutUefiOption(3);
  PutLegacyOption(9);
  PutLists({3}, {0x40});
  PutBootOrder({5, 3, 9});
  RebuildBootOrder();
  EXPECT_EQ(BootOrder(), (std::vector<uint16_t>{3, 9, 5}));
  uint32_t Attributes = 0;
  ReadVar(u"BootOrder", gEfiGlobalVariableGuid, &Attributes);
  EXPECT_EQ(Attributes, VARIABLE_ATTRIBUTES_SETTING);
}

TEST_F(BootOrderListTest, RebuildPutsEveryGroupInPlaceAndKeepsTiesInBootOrderOrder) {
  PutUefiOption(0x1);  // UEFI, unranked
  PutLegacyOption(0x2);  // legacy, unranked
  PutLegacyOption(0x3);  // legacy list index 1
  PutLegacyOption(0x4);  // legacy list index 0
  PutUefiOption(0x5);  // UEFI list index 1
  PutUefiOption(0x6);  // UEFI list index 0
  PutUefiOption(0x7);  // UEFI, unranked (after 0x1)
  PutLegacyOption(0x8, -1);  // legacy without optional data: unranked legacy (after 0x2)
  PutLists({0x6, 0x5}, {0x4, 0x3});
  PutBootOrder({0x1, 0x2, 0x3, 0x4, 0x5, 0x6, 0x7, 0x8});
  RebuildBootOrder();
  EXPECT_EQ(BootOrder(), (std::vector<uint16_t>{0x6, 0x5, 0x4, 0x3, 0x2, 0x8, 0x1, 0x7}));
}

TEST_F(BootOrderListTest, BootNextRecordIsLeftOutOfTheRewrite) {
  PutUefiOption(5);
  PutUefiOption(3);
  PutUefiOption(7);
  PutLists({3, 5}, {});
  // BootNext names an option that is also in BootOrder: it appears once.
  WriteVar(u"BootNext", gEfiGlobalVariableGuid, VARIABLE_ATTRIBUTES_SETTING, optbytes::U16List({3}));
  PutBootOrder({5, 3});
  RebuildBootOrder();
  EXPECT_EQ(BootOrder(), (std::vector<uint16_t>{3, 5}));

  // BootNext outside BootOrder is not added to it.
  WriteVar(u"BootNext", gEfiGlobalVariableGuid, VARIABLE_ATTRIBUTES_SETTING, optbytes::U16List({7}));
  PutBootOrder({5, 3});
  RebuildBootOrder();
  EXPECT_EQ(BootOrder(), (std::vector<uint16_t>{3, 5}));
  EXPECT_EQ(ReadVar(u"BootNext", gEfiGlobalVariableGuid), optbytes::U16List({7}));
}
