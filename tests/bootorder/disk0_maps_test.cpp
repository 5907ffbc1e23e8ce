// Disk-0 maps: the record of a list's option paths, its variable, and the message that carries it
// to the SMM handler through the emulated communication region and protocol.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bootorder/disk0_maps.h"
#include "emulator/devices.h"
#include "emulator/smm.h"
#include "tests/bootmanager/option_bytes.h"
#include "tests/bootorder/device_standins.h"
#include "tests/bootorder/list_bytes.h"
#include "tests/support/emulator_fixture.h"

namespace {

using standin::Bytes;

// EFI_ACCESS_DENIED as a 64-bit status: error bit 63 plus code 15. A message carries it at offset
// 32 until a handler writes its own status there, so it also means that nobody answered.
constexpr uint64_t kAccessDenied = 0x800000000000000Full;

// The record as the handler should see it: UINT64 count, then each text as UCS-2 with its NUL.
Bytes RecordOf(const std::vector<std::u16string> &Texts) {
  // For the texts "A" and "BC" this gives 8 count bytes, then 4 and 6 bytes of text with their
  // NULs: 18 bytes in all.
  Bytes B;
  optbytes::Put64(B, Texts.size());
  for (const std::u16string &T : Texts) optbytes::Append(B, optbytes::Ucs2(T));
  return B;
}

// Reads eight little-endian bytes, highest first, so each shift makes room for the next lower one.
// There is no bounds check: callers must know that B holds At + 8 bytes.
uint64_t Le64At(const Bytes &B, size_t At) {
  uint64_t V = 0;
  for (int i = 7; i >= 0; --i) V = (V << 8) | B[At + i];
  return V;
}

class Disk0MapTest : public EmulatorTest {
 protected:
  void SetUp() override {
    EmulatorTest::SetUp();
    ResetDisk0MapState();
    // The description has to be complete before Install. A test that changes it later must call
    // Reinstall before the change counts.
    Smm().Description().Present = true;
    Smm().Install();
  }

  emu::SmmPlatform &Smm() { return M.Smm(); }
  Disk0MapHandler &Handler() { return Smm().Disk0Handler(); }
  // Changes the SMM description of the running boot.
  void Reinstall() {
    ResetDisk0MapState();
    Smm().Install();
  }

  // Stores a Boot#### variable whose number is four upper-case hex digits, taken from the top
  // nibble down: 0x001F gives the digits 0, 0, 1, F and the name Boot001F.
  void PutBoot(uint16_t Number, const Bytes &Path) {
    static const char16_t *Hex = u"0123456789ABCDEF";
    std::u16string N = u"Boot";
    for (int Shift = 12; Shift >= 0; Shift -= 4) N.push_back(Hex[(Number >> Shift) & 0xF]);
    WriteVar(N, gEfiGlobalVariableGuid, VARIABLE_ATTRIBUTES_SETTING, optbytes::Option(1, u"Option", Path, {}, 0u));
  }
  // Goes through the raw 104-byte layout, so sizeof(BOOT_ORDER_LIST) must not exceed 104 or the
  // copy would read past the buffer. Sequence and Enabled stay empty, which the builder turns into
  // 1..Count and all enabled. Keep to 25 entries: the builder stores no more, though Count would
  // still give the larger number.
  static BOOT_ORDER_LIST List(const std::vector<uint16_t> &Entries) {
    listbytes::List L;
    L.Count = static_cast<uint16_t>(Entries.size());
    L.Entries = Entries;
    Bytes B = listbytes::Bytes(L);
    BOOT_ORDER_LIST R;
    std::memcpy(&R, B.data(), sizeof R);
    return R;
  }
  // Copies only the bytes the handler kept, so a comparison with the whole record also fails when
  // fewer bytes were kept than sent.
  std::vector<uint8_t> ReceivedRecord(size_t Index) {
    const Disk0MapHandler::Seen &S = Handler().Message(Index);
    return std::vector<uint8_t>(S.Record, S.Record + S.RecordBytesKept);
  }
};

// ---- Building the maps ------------------------------------------------------------------------

TEST_F(Disk0MapTest, UnreadableOptionIsLeftOutOfVariableAndMessage) {
  PutBoot(1, standin::Path(standin::Pci(0x1F, 2), standin::Sata(0)));
  PutBoot(3, standin::Path(standin::Pci(0x14, 0), standin::Usb(1, 0)));
  const BOOT_ORDER_LIST L = List({1, 2, 3});  // Boot0002 does not exist

  BuildUefiDisk0Map(&L);

  // The count in the expected record is 2, not 3: it counts the texts that follow, not the entries
  // of the list.
  const Bytes Expected = RecordOf({u"Pci(0x1F,0x2)/Sata(0x0,0xFFFF,0x0)", u"Pci(0x14,0x0)/USB(0x1,0x0)"});
  uint32_t Attributes = 0;
  EXPECT_EQ(ReadVar(u"ZQ_Disk0MapForUefiBootOrder", gVendorVariableGuid, &Attributes), Expected);
  EXPECT_EQ(Attributes, VARIABLE_ATTRIBUTES_SETTING);
  ASSERT_EQ(Handler().MessageCount(), 1u);
  const Disk0MapHandler::Seen &S = Handler().Message(0);
  EXPECT_FALSE(S.Malformed);
  EXPECT_EQ(S.Kind, 0u);
  EXPECT_EQ(S.RecordSize, Expected.size());
  EXPECT_EQ(ReceivedRecord(0), Expected);
  EXPECT_FALSE(HasVar(u"ZQ_Disk0MapForLegacyBootOrder"));
}

TEST_F(Disk0MapTest, ShortFormHardDriveOptionIsListedWithTheExpandedPath) {
  emu::DiskDesc D;
  D.Id = "ssd0";
  D.Scheme = emu::PartitionScheme::Gpt;
  emu::PartitionDesc Part;
  Part.Blocks = 2048;
  D.Partitions.push_back(Part);
  M.Devices().AddDisk(D);
  M.Devices().Install();
  // The short form: the partition's own hard-drive node and a file, nothing of the disk before it.
  const Bytes Full = M.Devices().DevicePath("ssd0.1");
  // 46 is the 42-byte hard-drive node plus the 4-byte end node. A longer path proves that disk
  // nodes come first, which the short form then lacks.
  ASSERT_GT(Full.size(), 46u);
  // Cuts the partition node out from the back: skip the 4-byte end node, then take the 42 bytes
  // before it. The type and subtype checks below (4, 1) confirm that the cut fell on a hard-drive
  // node.
  const Bytes HdNode(Full.end() - 4 - 42, Full.end() - 4);
  ASSERT_EQ(HdNode[0], 4);
  ASSERT_EQ(HdNode[1], 1);
  PutBoot(5, standin::Path(HdNode, standin::FileNode(u"\\EFI\\BOOT\\BOOTX64.EFI")));
  const BOOT_ORDER_LIST L = List({5});

  BuildUefiDisk0Map(&L);

  ASSERT_EQ(Handler().MessageCount(), 1u);
  Disk0MapView View;
  const Bytes Record = ReadVar(u"ZQ_Disk0MapForUefiBootOrder");
  ASSERT_EQ(View.Parse(Record.data(), Record.size()), EFI_SUCCESS);
  ASSERT_EQ(View.Count(), 1u);
  // Next walks the record through this offset, which must start at 0 for the first text.
  UINTN Offset = 0;
  const UINT8 *Text = nullptr;
  UINTN TextSize = 0;
  ASSERT_TRUE(View.Next(&Offset, &Text, &TextSize));
  // TextSize counts bytes including the two of the NUL, so a 6-byte text has 6 / 2 - 1 = 2
  // characters. The copy below leaves out the NUL for the same reason.
  std::u16string S(TextSize / 2 - 1, u'\0');
  std::memcpy(S.data(), Text, TextSize - 2);
  // rfind with position 0 can match only at the start, so this tests for a prefix. The partition's
  // remaining fields are left open.
  EXPECT_EQ(S.rfind(u"PciRoot(0x0)/Pci(0x1F,0x2)/Sata(0x0,0xFFFF,0x0)/HD(1,GPT,", 0), 0u) << emu::Narrow(S);
  EXPECT_NE(S.find(u"\\EFI\\BOOT\\BOOTX64.EFI"), std::u16string::npos) << emu::Narrow(S);
  EXPECT_EQ(ReceivedRecord(0), Record);
}

TEST_F(Disk0MapTest, LegacyMapKeepsShortFormAndUsesKindOne) {
  // This test adds no disk to the emulator, so the text has to come from the lone hard-drive node.
  // One counted text shows that the option was not dropped.
  const Bytes Short = standin::Path(standin::HardDrive(1, 0xAB));
  PutBoot(7, Short);
  const BOOT_ORDER_LIST L = List({7});

  BuildLegacyDisk0Map(&L);

  const Bytes Record = ReadVar(u"ZQ_Disk0MapForLegacyBootOrder");
  ASSERT_GE(Record.size(), 8u);
  EXPECT_EQ(Le64At(Record, 0), 1u);
  ASSERT_EQ(Handler().MessageCount(), 1u);
  EXPECT_EQ(Handler().Message(0).Kind, 1u);
  EXPECT_EQ(ReceivedRecord(0), Record);
  EXPECT_FALSE(HasVar(u"ZQ_Disk0MapForUefiBootOrder"));
}

TEST_F(Disk0MapTest, ListWithoutTextsSendsAnEmptyMessageAndKeepsTheVariable) {
  // Both variables are seeded with old records, so that a build without texts can be seen to leave
  // them as they were.
  WriteVar(u"ZQ_Disk0MapForUefiBootOrder", RecordOf({u"Old"}));
  WriteVar(u"ZQ_Disk0MapForLegacyBootOrder", RecordOf({u"Older"}));
  const BOOT_ORDER_LIST Empty = List({});
  // Neither number has a Boot variable, so a list with two entries ends up with no texts, just
  // like the empty one.
  const BOOT_ORDER_LIST Gone = List({0x20, 0x21});

  BuildUefiDisk0Map(&Empty);
  BuildLegacyDisk0Map(&Gone);
  BuildUefiDisk0Map(nullptr);

  EXPECT_EQ(ReadVar(u"ZQ_Disk0MapForUefiBootOrder"), RecordOf({u"Old"}));
  EXPECT_EQ(ReadVar(u"ZQ_Disk0MapForLegacyBootOrder"), RecordOf({u"Older"}));
  ASSERT_EQ(Handler().MessageCount(), 3u);
  const uint32_t Kinds[] = {0, 1, 0};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(Handler().Message(i).Kind, Kinds[i]) << i;
    EXPECT_EQ(Handler().Message(i).RecordSize, 0u) << i;
    // 64 bytes is the fixed part of every message: 48 bytes before the record and 16 zero bytes
    // after it, here with no record between them.
    EXPECT_EQ(Handler().Message(i).CommSize, 64u) << i;
  }
}

TEST_F(Disk0MapTest, MissingRegionFailsOnlyTheDeliveryNotTheVariable) {
  Smm().Description().Region = false;
  Reinstall();
  PutBoot(1, standin::Path(standin::Pci(0x1F, 2), standin::Sata(1)));
  const BOOT_ORDER_LIST L = List({1});

  BuildUefiDisk0Map(&L);

  EXPECT_EQ(ReadVar(u"ZQ_Disk0MapForUefiBootOrder"), RecordOf({u"Pci(0x1F,0x2)/Sata(0x1,0xFFFF,0x0)"}));
  EXPECT_EQ(Handler().MessageCount(), 0u);
  EXPECT_TRUE(Smm().Messages().empty());
  // The build above left its variable written although nothing could be sent. Calling the delivery
  // directly shows the status behind that.
  EXPECT_EQ(DeliverDisk0Map(nullptr, 0, DISK0_MAP_KIND_UEFI), EFI_OUT_OF_RESOURCES);
}

// ---- Delivery -----------------------------------------------------------------------------------

TEST_F(Disk0MapTest, MessageIsLaidOutAsTheHandlerExpects) {
  const Bytes Record = RecordOf({u"A", u"BC"});
  ASSERT_EQ(DeliverDisk0Map(Record.data(), Record.size(), DISK0_MAP_KIND_LEGACY), EFI_SUCCESS);

  ASSERT_EQ(Smm().Messages().size(), 1u);
  const emu::SmmMessage &Msg = Smm().Messages()[0];
  EXPECT_TRUE(Msg.Handled);
  EXPECT_EQ(Msg.Region, 1);  // the first conventional region; index 0 is never used
  // With the 18-byte record the buffer has 82 bytes: the record lies at 48 to 65 and the zero tail
  // at 66 to 81.
  ASSERT_EQ(Msg.Before.size(), Record.size() + 64);
  const Bytes Guid = {0x9D, 0x98, 0x9F, 0xCA, 0x13, 0xEF, 0xD6, 0x41, 0xA5, 0xC4, 0x0F, 0x38, 0x0C, 0x35, 0xDA, 0xE0};
  EXPECT_EQ(Bytes(Msg.Before.begin(), Msg.Before.begin() + 16), Guid);
  // The communicate header is 24 bytes, a GUID and this length field. 40 is the rest of the 64
  // fixed bytes; the record's 18 bytes are not counted in it.
  EXPECT_EQ(Le64At(Msg.Before, 16), 40u);
  EXPECT_EQ(Le64At(Msg.Before, 24), 1u);  // kind 1, then 4 zero bytes
  EXPECT_EQ(Le64At(Msg.Before, 32), kAccessDenied);
  EXPECT_EQ(Le64At(Msg.Before, 40), Record.size());
  EXPECT_EQ(Bytes(Msg.Before.begin() + 48, Msg.Before.begin() + 48 + Record.size()), Record);
  EXPECT_EQ(Bytes(Msg.Before.begin() + 48 + Record.size(), Msg.Before.end()), Bytes(16, 0));
  EXPECT_EQ(Le64At(Msg.After, 32), 0u);  // the handler's answer
  // The handler must have found the preset status, not a zero that could pass for success.
  EXPECT_EQ(Handler().Message(0).StatusSeen, kAccessDenied);
}

TEST_F(Disk0MapTest, HandlerStatusIsTheResult) {
  for (EFI_STATUS Answer : {EFI_SUCCESS, EFI_DEVICE_ERROR, EFI_VOLUME_FULL}) {
    Handler().SetAnswer(Answer);
    EXPECT_EQ(DeliverDisk0Map(nullptr, 0, DISK0_MAP_KIND_UEFI), Answer);
  }
  // Without a handler for the GUID nothing answers: the preset status comes back.
  Smm().Description().Disk0Handler = false;
  Reinstall();
  EXPECT_EQ(DeliverDisk0Map(nullptr, 0, DISK0_MAP_KIND_UEFI), EFI_ACCESS_DENIED);
  // Three messages went out before the reinstall, yet one is expected: the log starts afresh with
  // each install.
  ASSERT_EQ(Smm().Messages().size(), 1u);
  EXPECT_FALSE(Smm().Messages()[0].Handled);
}

TEST_F(Disk0MapTest, MissingProtocolIsNotFoundAndRegionsAreReleased) {
  Smm().Description().Protocol = false;
  Reinstall();
  const Bytes Record = RecordOf({u"X"});
  EXPECT_EQ(DeliverDisk0Map(Record.data(), Record.size(), DISK0_MAP_KIND_UEFI), EFI_NOT_FOUND);
  EXPECT_EQ(Smm().Descriptor(0).Type, static_cast<uint32_t>(EfiReservedMemoryType));
  // Type 7 is conventional memory, that is, free. A region left taken after the failed delivery
  // would show another type here.
  for (size_t i = 1; i < Smm().DescriptorCount(); ++i) EXPECT_EQ(Smm().Descriptor(i).Type, 7u) << i;
}

// The region table seen from inside the handler: the buffer's descriptor is taken while the
// handler runs and given back as it was afterwards; no other descriptor is touched.
struct RegionWatch {
  emu::SmmPlatform *Smm;
  std::vector<EFI_MEMORY_DESCRIPTOR> During;
  static EFI_STATUS EFIAPI Handle(VOID *Context, VOID *, UINTN *) {
    RegionWatch *W = static_cast<RegionWatch *>(Context);
    // Descriptors are copied by value, because the taken one is changed back once the handler has
    // returned.
    for (size_t i = 0; i < W->Smm->DescriptorCount(); ++i) W->During.push_back(W->Smm->Descriptor(i));
    return EFI_SUCCESS;
  }
};

TEST_F(Disk0MapTest, BufferComesFromTheFirstLargeEnoughConventionalRegionFromIndexOne) {
  // Index 0 is conventional and large but never used; index 1 is too small for 5000 + 64 bytes;
  // index 2 is taken by another user; index 3 fits.
  Smm().Description().Regions = {{7, 8}, {7, 1}, {0, 8}, {7, 2}, {7, 8}};
  Reinstall();
  RegionWatch Watch{&Smm(), {}};
  Smm().RegisterHandler(gDisk0MapHandlerGuid, RegionWatch::Handle, &Watch);
  // The message needs 5000 + 64 = 5064 bytes: more than the single 4096-byte page of index 1, but
  // within the two pages (8192 bytes) of index 3.
  Bytes Record(5000, 0x5A);

  // The watching handler returns success but never writes the status field, so the preset value
  // comes back as the result.
  EXPECT_EQ(DeliverDisk0Map(Record.data(), Record.size(), DISK0_MAP_KIND_UEFI), EFI_ACCESS_DENIED);

  // Each run of the handler appends five descriptors, so five in total also proves that it ran
  // exactly once.
  ASSERT_EQ(Watch.During.size(), 5u);
  EXPECT_EQ(Watch.During[3].Type, 0u);
  // While taken, the descriptor is marked reserved (type 0) and its attribute holds the message
  // size in the upper 32 bits and 1 in the lower.
  EXPECT_EQ(Watch.During[3].Attribute, (uint64_t{5064} << 32) | 1);
  EXPECT_EQ(Watch.During[1].Type, 7u);
  EXPECT_EQ(Watch.During[4].Type, 7u);
  ASSERT_EQ(Smm().Messages().size(), 1u);
  EXPECT_EQ(Smm().Messages()[0].Region, 3);
  // Released: the taken descriptor is conventional again with its old attribute; the one another
  // user holds stays theirs (the next message must not land in it); index 0 untouched.
  const uint32_t After[] = {7, 7, 0, 7, 7};
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(Smm().Descriptor(i).Type, After[i]) << i;
  EXPECT_EQ(Smm().Descriptor(3).Attribute, 0u);
  EXPECT_EQ(Smm().Descriptor(0).Attribute, 0u);
  // The registration holds a pointer to the local Watch, so it has to go before Watch leaves
  // scope.
  Smm().RemoveHandler(gDisk0MapHandlerGuid);
}

TEST_F(Disk0MapTest, UnusableRegionTablesGiveOutOfResources) {
  struct Case {
    const char *Name;
    std::vector<emu::SmmRegionDesc> Regions;
    uint32_t DescriptorSize;
    size_t RecordSize;
    EFI_STATUS Expected;
  };
  // The size limits are tested to the byte in a one-page region: 4096 - 63 + 64 = 4097 does not
  // fit, 4096 - 64 + 64 = 4096 does. A descriptor takes 40 bytes, so 32 is too small a step and 48
  // is a valid wider one.
  const Case Cases[] = {
      {"only index 0 is free", {{7, 16}, {0, 16}}, 40, 0, EFI_OUT_OF_RESOURCES},
      {"nothing large enough", {{0, 1}, {7, 1}, {7, 1}}, 40, 4096 - 63, EFI_OUT_OF_RESOURCES},
      {"exactly large enough", {{0, 1}, {7, 1}}, 40, 4096 - 64, EFI_SUCCESS},
      {"descriptor size below a descriptor", {{0, 1}, {7, 4}}, 32, 0, EFI_OUT_OF_RESOURCES},
      {"wider descriptors are walked by their size", {{0, 1}, {0, 1}, {7, 4}}, 48, 100, EFI_SUCCESS},
      {"absurd descriptor size", {{0, 1}, {7, 4}}, 0x10000, 0, EFI_OUT_OF_RESOURCES},
  };
  for (const Case &C : Cases) {
    Smm().Description().Regions = C.Regions;
    Smm().Description().DescriptorSize = C.DescriptorSize;
    Reinstall();
    Bytes Record(C.RecordSize, 1);
    // An empty vector's data() may or may not be null, so the case without a record passes null
    // explicitly.
    EXPECT_EQ(DeliverDisk0Map(Record.empty() ? nullptr : Record.data(), Record.size(), DISK0_MAP_KIND_UEFI),
              C.Expected)
        << C.Name;
  }
}

TEST_F(Disk0MapTest, EmulatedCommunicateRefusesBuffersOutsideTheRegions) {
  uint8_t Outside[64] = {};
  // The GUID is a registered one, so the refusal can only come from where the buffer lies.
  std::memcpy(Outside, &gDisk0MapHandlerGuid, sizeof(EFI_GUID));
  UINTN Size = sizeof Outside;
  EFI_SMM_COMMUNICATION_PROTOCOL *Smm = M.Smm().Protocol();
  EXPECT_EQ(Smm->Communicate(Smm, Outside, &Size), EFI_ACCESS_DENIED);
  EXPECT_EQ(Smm->Communicate(Smm, nullptr, &Size), EFI_INVALID_PARAMETER);
  // A size that runs past the region is refused too.
  uint8_t *Region = M.Smm().RegionMemory(1);
  std::memcpy(Region, &gDisk0MapHandlerGuid, sizeof(EFI_GUID));
  // Region 1 has four pages here, so this size ends one byte past it although the start address is
  // valid.
  Size = 4 * 4096 + 1;
  EXPECT_EQ(Smm->Communicate(Smm, Region, &Size), EFI_ACCESS_DENIED);
  EXPECT_EQ(Handler().MessageCount(), 0u);
}

TEST_F(Disk0MapTest, StandInHandlerRejectsARecordLongerThanItsBuffer) {
  uint8_t *Region = M.Smm().RegionMemory(1);
  std::memset(Region, 0, 64);
  std::memcpy(Region, &gDisk0MapHandlerGuid, sizeof(EFI_GUID));
  Region[40] = 17;  // record size 17, but only 16 bytes follow the message in a 64-byte buffer
  UINTN Size = 64;
  EFI_SMM_COMMUNICATION_PROTOCOL *Smm = M.Smm().Protocol();
  // Communicate reports only that the message was dispatched. The handler's verdict is in the
  // status field at offset 32, read back below.
  EXPECT_EQ(Smm->Communicate(Smm, Region, &Size), EFI_SUCCESS);
  ASSERT_EQ(Handler().MessageCount(), 1u);
  EXPECT_TRUE(Handler().Message(0).Malformed);
  uint64_t Status = 0;
  std::memcpy(&Status, Region + 32, 8);
  EXPECT_EQ(Status, EFI_BAD_BUFFER_SIZE);
}

}  // namespace
