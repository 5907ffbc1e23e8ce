// The UEFI rules of the emulated variable services, as driver code sees them through gRT.
#include <cstring>

#include "tests/support/emulator_fixture.h"

namespace {

// Checks the emulated variable and time services through gRT: attribute rules, argument checks,
// lookup, the name walk, room, counters, reboot and clock. A table drives the SetVariable rules,
// and the other tests build up state step by step, so the order of their calls matters. The calls
// under test go through gRT or the fixture's SetVariable and GetVariable wrappers, while WriteVar,
// ReadVar and HasVar prepare and inspect the store. Limits, injected failures and counters are
// reached through the machine M, and Reboot ends a boot and hands back its record. The short
// constants keep the attribute columns readable.
constexpr uint32_t NV = EFI_VARIABLE_NON_VOLATILE;
constexpr uint32_t BS = EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr uint32_t RT = EFI_VARIABLE_RUNTIME_ACCESS;
constexpr uint32_t HR = EFI_VARIABLE_HARDWARE_ERROR_RECORD;
constexpr uint32_t AW = EFI_VARIABLE_APPEND_WRITE;

class VariableServicesTest : public EmulatorTest {};

// One SetVariable against an optional pre-existing variable "V", then the state of "V".
struct SetCase {
  const char *What;
  bool Exists;
  // Used only when Exists is true; the rows that start without "V" leave 0 and an empty vector
  // here.
  uint32_t ExistingAttributes;
  std::vector<uint8_t> Existing;
  uint32_t Attributes;
  std::vector<uint8_t> Data;
  bool NullData;  // pass a null Data pointer with Data.size() as the size
  EFI_STATUS Expected;
  bool ExistsAfter;
  // Compared only when ExistsAfter is true, and so is AttributesAfter.
  std::vector<uint8_t> After;
  uint32_t AttributesAfter;
};

// A refused write leaves the old bytes and attributes in place. Size 0 deletes only with the
// variable's own attributes, whereas attributes 0 deletes whatever it has and ignores the data.
// With AW, size 0 is a successful write of nothing and no delete. AW itself is not stored:
// appending {3} to {1, 2} gives {1, 2, 3} with NV | BS.
const SetCase kSetCases[] = {
    {"create", false, 0, {}, NV | BS | RT, {1, 2}, false, EFI_SUCCESS, true, {1, 2}, NV | BS | RT},
    {"overwrite", true, NV | BS, {1}, NV | BS, {7, 8, 9}, false, EFI_SUCCESS, true, {7, 8, 9}, NV | BS},
    {"size 0 deletes", true, BS, {1}, BS, {}, false, EFI_SUCCESS, false, {}, 0},
    {"attributes 0 deletes", true, NV | BS | RT, {1}, 0, {5}, false, EFI_SUCCESS, false, {}, 0},
    {"delete of absent", false, 0, {}, NV | BS, {}, false, EFI_NOT_FOUND, false, {}, 0},
    {"attributes 0 on absent", false, 0, {}, 0, {1}, false, EFI_NOT_FOUND, false, {}, 0},
    {"runtime without boot service", false, 0, {}, NV | RT, {1}, false, EFI_INVALID_PARAMETER, false, {}, 0},
    {"authenticated write", false, 0, {}, NV | BS | EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS, {1}, false,
     EFI_UNSUPPORTED, false, {}, 0},
    {"time-based authenticated write", false, 0, {}, NV | BS | RT | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS,
     {1}, false, EFI_UNSUPPORTED, false, {}, 0},
    {"changed attributes", true, NV | BS | RT, {1}, BS | RT, {2}, false, EFI_INVALID_PARAMETER, true, {1},
     NV | BS | RT},
    {"delete with other attributes", true, NV | BS | RT, {1}, BS, {}, false, EFI_INVALID_PARAMETER, true, {1},
     NV | BS | RT},
    {"append", true, NV | BS, {1, 2}, NV | BS | AW, {3}, false, EFI_SUCCESS, true, {1, 2, 3}, NV | BS},
    {"append creates", false, 0, {}, BS | AW, {4}, false, EFI_SUCCESS, true, {4}, BS},
    {"append of nothing", true, NV | BS, {1}, NV | BS | AW, {}, false, EFI_SUCCESS, true, {1}, NV | BS},
    {"hardware error record without runtime", false, 0, {}, NV | BS | HR, {1}, false, EFI_INVALID_PARAMETER, false,
     {}, 0},
    {"hardware error record", false, 0, {}, NV | BS | RT | HR, {1}, false, EFI_SUCCESS, true, {1}, NV | BS | RT | HR},
    {"null data with size", false, 0, {}, NV | BS, {1, 2}, true, EFI_INVALID_PARAMETER, false, {}, 0},
};

TEST_F(VariableServicesTest, SetVariableFollowsTheAttributeRules) {
  const EFI_GUID &G = gVendorVariableGuid;
  for (const SetCase &C : kSetCases) {
    SCOPED_TRACE(C.What);
    // The rows share one store, so "V" from the row before has to go first, or a "create" row
    // would turn into an overwrite.
    M.Variables().Erase(u"V", G);
    if (C.Exists) WriteVar(u"V", G, C.ExistingAttributes, C.Existing);
    // Empty data goes in as a null pointer with size 0, which is valid for a delete. NullData
    // sends null with a size of 2, which has to be refused.
    EFI_STATUS S = gRT->SetVariable(u"V", &G, C.Attributes, C.Data.size(),
                                    C.NullData || C.Data.empty() ? nullptr : C.Data.data());
    EXPECT_EQ(S, C.Expected) << emu::StatusToString(S);
    uint32_t Attributes = 0;
    EXPECT_EQ(HasVar(u"V", G), C.ExistsAfter);
    if (C.ExistsAfter) {
      EXPECT_EQ(ReadVar(u"V", G, &Attributes), C.After);
      EXPECT_EQ(Attributes, C.AttributesAfter);
    }
  }
}

// Each call has one bad argument and is otherwise well formed, so the status can be put down to
// that argument. The test does not write "V", so the last call also shows that a null size is
// refused before the lookup could answer EFI_NOT_FOUND.
TEST_F(VariableServicesTest, BadNamesAndPointersAreRejected) {
  const EFI_GUID &G = gVendorVariableGuid;
  uint8_t B = 1;
  UINTN Size = 1;
  EXPECT_EQ(gRT->SetVariable(u"", &G, BS, 1, &B), EFI_INVALID_PARAMETER);
  EXPECT_EQ(gRT->SetVariable(nullptr, &G, BS, 1, &B), EFI_INVALID_PARAMETER);
  EXPECT_EQ(gRT->SetVariable(u"V", nullptr, BS, 1, &B), EFI_INVALID_PARAMETER);
  EXPECT_EQ(gRT->GetVariable(u"", &G, nullptr, &Size, &B), EFI_INVALID_PARAMETER);
  EXPECT_EQ(gRT->GetVariable(nullptr, &G, nullptr, &Size, &B), EFI_INVALID_PARAMETER);
  EXPECT_EQ(gRT->GetVariable(u"V", nullptr, nullptr, &Size, &B), EFI_INVALID_PARAMETER);
  EXPECT_EQ(gRT->GetVariable(u"V", &G, nullptr, nullptr, &B), EFI_INVALID_PARAMETER);
}

TEST_F(VariableServicesTest, GetVariableReportsSizeAndAttributes) {
  const EFI_GUID &G = gEfiGlobalVariableGuid;
  WriteVar(u"BootOrder", G, NV | BS | RT, {1, 0, 2, 0});
  UINTN Size = 0;
  uint32_t Attributes = 0;
  // The usual size query: a null buffer is accepted while Size is too small, and Size comes back
  // as the 4 bytes needed.
  EXPECT_EQ(gRT->GetVariable(u"BootOrder", &G, &Attributes, &Size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 4u);
  uint8_t Buf[8] = {};
  // One byte short of the 4, to try the limit itself.
  Size = 3;
  EXPECT_EQ(gRT->GetVariable(u"BootOrder", &G, nullptr, &Size, Buf), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 4u);
  EXPECT_EQ(Buf[0], 0) << "nothing is copied into a buffer that is too small";
  Size = sizeof Buf;
  // With enough room claimed, the null buffer is an error; compare the size query above, where the
  // size check answers first.
  EXPECT_EQ(gRT->GetVariable(u"BootOrder", &G, nullptr, &Size, nullptr), EFI_INVALID_PARAMETER);
  // Cleared again, because the first call may already have filled it in, and the check below is
  // meant for the successful call.
  Attributes = 0;
  EXPECT_EQ(gRT->GetVariable(u"BootOrder", &G, &Attributes, &Size, Buf), EFI_SUCCESS);
  EXPECT_EQ(Size, 4u);
  EXPECT_EQ(Attributes, NV | BS | RT);
  EXPECT_EQ(std::vector<uint8_t>(Buf, Buf + 4), (std::vector<uint8_t>{1, 0, 2, 0}));
  // The call before set Size to 4, so the full buffer size is put back.
  Size = sizeof Buf;
  EXPECT_EQ(gRT->GetVariable(u"BootOrder", &gVendorVariableGuid, nullptr, &Size, Buf), EFI_NOT_FOUND)
      << "the GUID is part of the name";
}

TEST_F(VariableServicesTest, GetNextVariableNameWalksEveryVariableOnce) {
  // Two of the three variables differ only in their GUID; a walk that went by the name alone would
  // lose one of them or loop.
  WriteVar(u"A", gVendorVariableGuid, BS, {1});
  WriteVar(u"LongerName", gEfiGlobalVariableGuid, BS, {1});
  WriteVar(u"A", gEfiGlobalVariableGuid, BS, {1});
  // An empty name asks for the first variable. After that, each round passes back the name and
  // GUID which the last one returned.
  CHAR16 Name[64] = {0};
  EFI_GUID Guid = {};
  std::vector<std::pair<std::u16string, std::string>> Seen;
  for (;;) {
    // Size goes in as the room in the buffer and comes out as the bytes used, so it is set anew
    // each round; otherwise "LongerName" would not fit after an "A".
    UINTN Size = sizeof Name;
    EFI_STATUS S = gRT->GetNextVariableName(&Size, Name, &Guid);
    if (S == EFI_NOT_FOUND) break;
    ASSERT_EQ(S, EFI_SUCCESS);
    // Counted in bytes and with the NUL: "LongerName" takes (10 + 1) * 2 = 22.
    EXPECT_EQ(Size, (std::char_traits<char16_t>::length(Name) + 1) * 2);
    Seen.emplace_back(Name, emu::GuidToString(Guid));
  }
  EXPECT_EQ(Seen.size(), 3u);

  // Too small a buffer: the needed size, and the input left alone for the retry.
  Name[0] = 0;
  // Room for the NUL alone, enough for the empty input name but not for any result.
  UINTN Size = 2;
  EXPECT_EQ(gRT->GetNextVariableName(&Size, Name, &Guid), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 4u);  // the first variable is "A"
  EXPECT_EQ(Name[0], 0);

  // A name that is not terminated within its buffer, and one that does not exist.
  CHAR16 Unterminated[2] = {u'A', u'B'};
  // Size covers just the two letters, so no NUL lies within the stated 4 bytes.
  Size = sizeof Unterminated;
  EXPECT_EQ(gRT->GetNextVariableName(&Size, Unterminated, &Guid), EFI_INVALID_PARAMETER);
  // Properly terminated, but not in the store. The answer differs from EFI_NOT_FOUND, which the
  // loops in these tests take as the end of the walk.
  CHAR16 Missing[8] = u"Nope";
  Size = sizeof Missing;
  EXPECT_EQ(gRT->GetNextVariableName(&Size, Missing, &Guid), EFI_INVALID_PARAMETER);
}

// The walk hands the variables out in the order they were created: a deleted variable leaves
// it, one created again comes last, a rewrite keeps its place; a name under two GUIDs is two
// variables. The room used follows every change (a delete gives its bytes back).
TEST_F(VariableServicesTest, WalkOrderAndRoomFollowDeletesAndRewrites) {
  const EFI_GUID &G = gVendorVariableGuid;
  // Room for exactly four entries with a one-letter name and 4 data bytes: 32 + 4 + 4 = 40 bytes
  // each, 160 in all.
  M.Variables().SetCapacity(4 * emu::VariableStore::EntryBytes(1, 4));
  WriteVar(u"A", G, BS, {1, 1, 1, 1});
  WriteVar(u"B", G, BS, {2, 2, 2, 2});
  WriteVar(u"B", gEfiGlobalVariableGuid, BS, {3, 3, 3, 3});
  WriteVar(u"C", G, BS, {4, 4, 4, 4});
  // One data byte is padded to 4, so this entry would take 40 bytes as well and none are left.
  EXPECT_EQ(SetVariable(u"D", G, NV | BS, {5}), EFI_OUT_OF_RESOURCES) << "the store is full";
  // Attributes 0 delete "A" and free 40 bytes, which the later "A" needs. The check is fatal
  // because the rest of the test builds on it.
  ASSERT_EQ(SetVariable(u"A", G, 0, {}), EFI_SUCCESS);
  // The single byte is padded to 4, so the entry stays at 40 bytes and the total below is again
  // the full 160.
  EXPECT_EQ(SetVariable(u"B", G, BS, {6}), EFI_SUCCESS) << "a rewrite in place";
  EXPECT_EQ(SetVariable(u"A", G, BS, {7, 7, 7, 7}), EFI_SUCCESS) << "the delete gave its room back";
  EXPECT_EQ(M.Variables().BytesUsed(), 4 * emu::VariableStore::EntryBytes(1, 4));

  CHAR16 Name[8] = {0};
  EFI_GUID Guid = {};
  std::vector<std::pair<std::u16string, bool>> Seen;  // name, in the vendor namespace
  for (;;) {
    UINTN Size = sizeof Name;
    EFI_STATUS S = gRT->GetNextVariableName(&Size, Name, &Guid);
    if (S == EFI_NOT_FOUND) break;
    ASSERT_EQ(S, EFI_SUCCESS);
    Seen.emplace_back(Name, Guid == G);
  }
  // "A" was created first but comes last, since it was deleted and made again; the rewritten
  // vendor "B" is still ahead of the global one.
  const std::vector<std::pair<std::u16string, bool>> Expected = {{u"B", true}, {u"B", false}, {u"C", true}, {u"A", true}};
  EXPECT_EQ(Seen, Expected);
  EXPECT_EQ(ReadVar(u"B", G), std::vector<uint8_t>{6});
  EXPECT_EQ(ReadVar(u"B", gEfiGlobalVariableGuid), (std::vector<uint8_t>{3, 3, 3, 3}));
}

TEST_F(VariableServicesTest, CapacityAndInjectedFailures) {
  const EFI_GUID &G = gVendorVariableGuid;
  // A variable takes a 32-byte header, its name with the NUL and its data, each padded to 4 bytes:
  // "Small" with 48 bytes is 32 + 12 + 48 = 92.
  EXPECT_EQ(emu::VariableStore::EntryBytes(5, 48), 92u);
  // Both paddings at work: three letters and the NUL take 8 bytes, and 61 data bytes round up to
  // 64, 104 in all.
  EXPECT_EQ(emu::VariableStore::EntryBytes(3, 61), 32u + 8 + 64);
  M.Variables().SetCapacity(96);
  std::vector<uint8_t> Big(60, 0xAA);
  // 32 + 8 + 60 = 100 against a capacity of 96.
  EXPECT_EQ(SetVariable(u"Big", G, NV | BS, Big), EFI_OUT_OF_RESOURCES);  // 100 bytes
  EXPECT_FALSE(HasVar(u"Big", G));
  std::vector<uint8_t> Small(40, 0x11);
  // 32 + 12 + 40 = 84 bytes. The replacement with 48 bytes makes 92, which fits in 96 only because
  // the old 84 are not counted beside it.
  EXPECT_EQ(SetVariable(u"Small", G, NV | BS, Small), EFI_SUCCESS);
  // Replacing counts the new size against the room the old one frees.
  EXPECT_EQ(SetVariable(u"Small", G, NV | BS, std::vector<uint8_t>(48, 0x22)), EFI_SUCCESS);
  // The appended result would hold 56 bytes and take 32 + 12 + 56 = 100. The refused append must
  // leave the 48 old bytes as they were.
  EXPECT_EQ(SetVariable(u"Small", G, NV | BS | AW, std::vector<uint8_t>(8, 0x33)), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(ReadVar(u"Small", G).size(), 48u);

  UINT64 Max = 0, Remaining = 0, MaxVar = 0;
  EXPECT_EQ(gRT->QueryVariableInfo(NV | BS, &Max, &Remaining, &MaxVar), EFI_SUCCESS);
  EXPECT_EQ(Max, 96u);
  // 4 bytes are left: the entry's header, name and padding count as used, not just its data.
  EXPECT_EQ(Remaining, 96u - 92);
  EXPECT_EQ(MaxVar, emu::VariableStore::kDefaultMaxVariableBytes);

  // The largest variable, with room to spare in the store: appending past it fails too.
  M.Variables().SetCapacity(0);
  // The limit covers the whole entry, and "Small" with 48 bytes is exactly at 92. One byte more is
  // padded to 52 and makes 96.
  M.Variables().SetMaxVariableBytes(92);
  EXPECT_EQ(SetVariable(u"Small", G, NV | BS | AW, {0x44}), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(SetVariable(u"Other", G, NV | BS, std::vector<uint8_t>(49, 0x55)), EFI_OUT_OF_RESOURCES);
  EXPECT_FALSE(HasVar(u"Other", G));
  // An entry of exactly 92 bytes is allowed. The two now take 184 bytes, so capacity 0 puts no
  // bound on the store here.
  EXPECT_EQ(SetVariable(u"Other", G, NV | BS, std::vector<uint8_t>(48, 0x55)), EFI_SUCCESS);
  EXPECT_EQ(gRT->QueryVariableInfo(NV | BS, &Max, &Remaining, &MaxVar), EFI_SUCCESS);
  EXPECT_EQ(MaxVar, 92u);
  M.Variables().SetMaxVariableBytes(emu::VariableStore::kDefaultMaxVariableBytes);

  // The injected status goes by the name alone and stays until it is replaced; EFI_SUCCESS further
  // down takes it away.
  M.Variables().FailWritesOf(u"Small", EFI_DEVICE_ERROR);
  EXPECT_EQ(SetVariable(u"Small", G, NV | BS, {1}), EFI_DEVICE_ERROR);
  EXPECT_EQ(SetVariable(u"Small", gEfiGlobalVariableGuid, NV | BS, {1}), EFI_DEVICE_ERROR) << "any GUID";
  M.Variables().FailWritesOf(u"Small", EFI_SUCCESS);
  EXPECT_EQ(SetVariable(u"Small", G, NV | BS, {1}), EFI_SUCCESS);
}

TEST_F(VariableServicesTest, CountersCountCallsAndWrittenBytesPerBoot) {
  const EFI_GUID &G = gVendorVariableGuid;
  std::vector<uint8_t> Out;
  // Only data bytes are counted, without header or name: 3 here and the 2 appended below make the
  // 5 expected. An append counts what it adds, not the resulting 5-byte variable.
  EXPECT_EQ(SetVariable(u"X", G, NV | BS, {1, 2, 3}), EFI_SUCCESS);
  EXPECT_EQ(SetVariable(u"X", G, BS, {1}), EFI_INVALID_PARAMETER);  // a failed write adds no bytes
  EXPECT_EQ(SetVariable(u"X", G, NV | BS | AW, {4, 5}), EFI_SUCCESS);
  EXPECT_EQ(GetVariable(u"X", G, &Out), EFI_SUCCESS);  // two calls: size, then data
  // The refused write counts as a call too, hence 3.
  EXPECT_EQ(M.BootCounters().SetVariableCalls, 3u);
  EXPECT_EQ(M.BootCounters().BytesWritten, 5u);
  EXPECT_EQ(M.BootCounters().GetVariableCalls, 2u);
  ReadVar(u"X", G);  // test access does not count
  EXPECT_EQ(M.BootCounters().GetVariableCalls, 2u);

  // The finished boot's numbers live on in the record, while the machine's own counters begin
  // again at 0.
  emu::BootRecord R = Reboot();
  EXPECT_EQ(R.Counts.SetVariableCalls, 3u);
  EXPECT_EQ(R.Counts.BytesWritten, 5u);
  EXPECT_EQ(M.BootCounters().SetVariableCalls, 0u);
  EXPECT_EQ(M.BootCounters().BytesWritten, 0u);
}

TEST_F(VariableServicesTest, VolatileVariablesAreGoneAfterTheBoot) {
  const EFI_GUID &G = gVendorVariableGuid;
  EXPECT_EQ(SetVariable(u"Kept", G, NV | BS | RT, {1}), EFI_SUCCESS);
  EXPECT_EQ(SetVariable(u"Dropped", G, BS | RT, {2}), EFI_SUCCESS);
  emu::BootRecord R = Reboot();
  // Taken before the volatile variables are dropped, so "Dropped" is still in the record although
  // the store no longer has it.
  ASSERT_EQ(R.VariablesAtEnd.size(), 2u) << "the record holds the variables as the boot left them";
  EXPECT_TRUE(HasVar(u"Kept", G));
  EXPECT_FALSE(HasVar(u"Dropped", G));
}

TEST_F(VariableServicesTest, TimeIsSettableAndRunsWithTheVirtualClock) {
  // Two seconds before the year ends. The 3 seconds stalled below, given in microseconds, carry
  // through minute, hour, day, month and year to 2024-01-01 00:00:01.
  EFI_TIME T = {2023, 12, 31, 23, 59, 58, 0, 0, 2047, 0, 0};
  ASSERT_EQ(gRT->SetTime(&T), EFI_SUCCESS);
  gBS->Stall(3'000'000);
  EFI_TIME Now = {};
  ASSERT_EQ(gRT->GetTime(&Now, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Now.Year, 2024);
  EXPECT_EQ(Now.Month, 1);
  EXPECT_EQ(Now.Day, 1);
  EXPECT_EQ(Now.Second, 1);
  // A copy of the time accepted above with just the month changed, so the month is what gets it
  // refused.
  EFI_TIME Bad = T;
  Bad.Month = 13;
  EXPECT_EQ(gRT->SetTime(&Bad), EFI_INVALID_PARAMETER);
  EXPECT_EQ(gRT->GetTime(nullptr, nullptr), EFI_INVALID_PARAMETER);
}

}  // namespace
