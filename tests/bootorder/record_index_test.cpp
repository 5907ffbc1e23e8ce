// The narrowing index of the refresh and the duplicate merge: slots come back in ascending order
// per key, whatever order they were entered in, with other keys of a shared bucket skipped, and
// moves and removals leave the other slots where they were.
#include <gtest/gtest.h>

#include <vector>

#include "bootorder/record_index.h"
#include "tests/support/emulator_fixture.h"

namespace {

// The tests compare whole slot lists, so order, omissions and strays all show up.
class RecordIndexTest : public EmulatorTest {
 protected:
  static std::vector<UINT32> Slots(const RecordIndex &Index, UINT64 Key) {
    std::vector<UINT32> Out;
    // Next takes the key again because a bucket can hold several keys, and slots of the others
    // have to be passed over. NONE ends the walk and is also what First returns for a key without
    // slots.
    for (UINT32 S = Index.First(Key); S != RecordIndex::NONE; S = Index.Next(S, Key)) Out.push_back(S);
    return Out;
  }
};

// Insert has to place each slot by its number, not by arrival. In the first case key 0x10 is
// entered at 7, 5 and 2 and must read back as 2, 5, 7, with slots 6, 3 and 1 of the same bucket
// left out.
TEST_F(RecordIndexTest, SlotsOfAKeyComeBackInAscendingOrder) {
  // Keys 0x10, 0x20 and 0x30 share a bucket of a 16-bucket index; 7 has one of its own.
  struct Case {
    const char *Name;
    std::vector<std::pair<UINT32, UINT64>> Inserts;  // in this order
    std::vector<UINT32> Of10, Of20, Of7;
  } Cases[] = {
      {"from the last slot to the first",
       {{7, 0x10}, {6, 0x20}, {5, 0x10}, {4, 7}, {3, 0x30}, {2, 0x10}, {1, 0x20}, {0, 7}},
       {2, 5, 7}, {1, 6}, {0, 4}},
      {"from the first slot to the last", {{0, 0x10}, {1, 0x20}, {2, 0x10}, {3, 0x10}}, {0, 2, 3}, {1}, {}},
      {"in no order", {{5, 0x20}, {1, 0x10}, {7, 0x10}, {0, 0x20}, {3, 0x10}}, {1, 3, 7}, {0, 5}, {}},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    RecordIndex Index;
    // Eight slots give the 16 buckets on which the shared keys depend; another size could spread
    // them and leave the skipping untested.
    ASSERT_TRUE(Index.Open(8));
    for (const auto &[Slot, Key] : C.Inserts) Index.Insert(Slot, Key);
    EXPECT_EQ(Slots(Index, 0x10), C.Of10);
    EXPECT_EQ(Slots(Index, 0x20), C.Of20);
    EXPECT_EQ(Slots(Index, 7), C.Of7);
    EXPECT_EQ(Slots(Index, 0x40), std::vector<UINT32>{}) << "a key of the shared bucket nobody entered";
  }
}

TEST_F(RecordIndexTest, MovedAndRemovedSlotsLeaveTheOthersInPlace) {
  RecordIndex Index;
  ASSERT_TRUE(Index.Open(6));
  // The condition tests S before lowering it, so the body sees 5 down to 0 without an unsigned
  // wrap. Even slots get 0x10 and odd ones 0x20.
  for (UINT32 S = 6; S-- > 0;) Index.Insert(S, S % 2 == 0 ? 0x10 : 0x20);
  Index.Remove(2);
  Index.Remove(2);  // a second removal changes nothing
  // A slot has one key at a time, so entering it again takes it off the old one: 0x10 goes from
  // {0, 4} to {0, 3, 4} and 0x20 from {1, 3, 5} to {1, 5}.
  Index.Insert(3, 0x10);  // moves slot 3 to the other key
  Index.Remove(9);  // beyond the slots
  EXPECT_EQ(Slots(Index, 0x10), (std::vector<UINT32>{0, 3, 4}));
  EXPECT_EQ(Slots(Index, 0x20), (std::vector<UINT32>{1, 5}));
  EXPECT_EQ(Index.Next(2, 0x10), RecordIndex::NONE) << "a removed slot has no successor";
  // A removed slot can be entered again, under another key too, and takes its place by number
  // between 1 and 5.
  Index.Insert(2, 0x20);
  EXPECT_EQ(Slots(Index, 0x20), (std::vector<UINT32>{1, 2, 5}));
}

TEST_F(RecordIndexTest, AnIndexWithoutPoolIsNotReadyAndFindsNothing) {
  RecordIndex Index;
  // The failure is set for the very next allocation, counted from those made so far, so nothing
  // may allocate between here and Open.
  M.InjectAllocationFailure(M.BootCounters().Allocations + 1, false);
  EXPECT_FALSE(Index.Open(4));
  EXPECT_FALSE(Index.Ready());
  // Without storage Insert must do nothing. The entry is not remembered either, which is why it is
  // made again after the second Open.
  Index.Insert(1, 5);
  EXPECT_EQ(Index.First(5), RecordIndex::NONE);
  ASSERT_TRUE(Index.Open(4)) << "the next allocation succeeds";
  Index.Insert(1, 5);
  EXPECT_EQ(Index.First(5), 1u);
}

TEST_F(RecordIndexTest, ContentKeysFollowWhatFindLoadOptionCompares) {
  static const UINT8 Disk[] = {0x03, 0x12, 0x0A, 0x00, 1, 0, 0xFF, 0xFF, 0, 0, 0x7F, 0xFF, 0x04, 0x00};
  static const UINT8 Other[] = {0x03, 0x12, 0x0A, 0x00, 2, 0, 0xFF, 0xFF, 0, 0, 0x7F, 0xFF, 0x04, 0x00};
  UINT8 Data[] = {1, 2};
  // The options only borrow the pointers passed in, some of them to constant data, so they must
  // not be written through or released.
  auto Make = [&](const CHAR16 *Description, const UINT8 *Path, UINT8 *Optional, UINT32 Size) {
    BOOT_LOAD_OPTION O = {};
    O.Description = const_cast<CHAR16 *>(Description);
    O.FilePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(const_cast<UINT8 *>(Path));
    O.OptionalData = Optional;
    O.OptionalDataSize = Size;
    return O;
  };
  const BOOT_LOAD_OPTION Base = Make(u"Disk", Disk, Data, 2);
  BOOT_LOAD_OPTION Same = Make(u"Disk", Disk, Data, 2);
  Same.Attributes = 9;  // neither attributes, type nor tag are content
  Same.Tag = 0x55;
  EXPECT_EQ(RecordContentKey(Base), RecordContentKey(Same));
  EXPECT_EQ(RecordContentKey(Make(nullptr, Disk, nullptr, 0)), RecordContentKey(Make(u"", Disk, nullptr, 0)))
      << "a missing description compares as the empty one";
  struct Case {
    const char *What;
    // Each option departs from Base in one part only, so a failure names the part the key misses.
    // The optional data case uses the same buffer one byte shorter, which shows that the length
    // counts.
    BOOT_LOAD_OPTION Option;
  } Differ[] = {
      {"description", Make(u"Disk 2", Disk, Data, 2)},
      {"path", Make(u"Disk", Other, Data, 2)},
      {"optional data", Make(u"Disk", Disk, Data, 1)},
      {"no path", Make(u"Disk", nullptr, Data, 2)},
  };
  for (const Case &C : Differ) EXPECT_NE(RecordContentKey(Base), RecordContentKey(C.Option)) << C.What;

  UINTN Size = 1;
  // The size pointer may be null and has no effect on the key. When given, it receives the length
  // of the whole path, end node included: 14 bytes here.
  EXPECT_EQ(RecordPathKey(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Disk), &Size),
            RecordPathKey(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Base.FilePath), nullptr));
  EXPECT_EQ(Size, sizeof Disk);
  RecordPathKey(nullptr, &Size);
  EXPECT_EQ(Size, 0u) << "a missing path is entered nowhere";
  static const UINT8 Unterminated[] = {0x03, 0x12, 0x0A, 0x00, 1, 0, 0xFF, 0xFF, 0, 0, 0x7F, 0xFF, 0x08, 0x00};
  RecordPathKey(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Unterminated), &Size);
  EXPECT_EQ(Size, 0u) << "an end node of another length is no measured path";
}

}  // namespace
