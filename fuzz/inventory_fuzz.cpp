// Fuzzes Sequencer's reading of the platform's boot-device inventory: the BOOT_DEVICE records of a
// list owned by another component (any links: cycles that never return to the head, null links,
// records linked twice) and the category names and slots that number the setup labels. The walk
// must hand out exactly the records the links reach from the head, stopping at the head, at a null
// link or after INVENTORY_WALK_LIMIT records; every label must be the inventory name cut to
// CATEGORY_NAME_MAX_CHARS, with ":n" appended where the slot is 1-255, n counting the entries of
// that name in slot order (ties in walk order). The records themselves are never changed.
//   input: record count (modulo 17), the head's link, then per record: link, 16-bit slot, name
//          selector (links modulo count + 2: a record, the head, or null)
#include <stdio.h>

#include "bootorder/device_categories.h"
#include "fuzz/fuzz_platform.h"
#include "platform/guids.h"

const EFI_GUID *gCallerId = &gSequencerCallerId;

#define Check(Condition)                                                       \
  do {                                                                         \
    if (!(Condition)) {                                                        \
      fprintf(stderr, "check failed at line %d: %s\n", __LINE__, #Condition); \
      __builtin_trap();                                                        \
    }                                                                          \
  } while (0)

namespace {

constexpr size_t kMaxRecords = 16;
constexpr size_t kMaxPresent = 32;

// Category names the records point at: equal names in several records, none, and two long names
// that are the same once cut to CATEGORY_NAME_MAX_CHARS.
CHAR16 gLong70[71], gLong64[65];
const CHAR16 *const kNames[] = {u"HDD:SATA", u"HDD:USB", u"NETWORK:EMBEDDED", nullptr, gLong70, gLong64, u"", u"CDROM:SATA"};
constexpr size_t kNameCount = sizeof(kNames) / sizeof(kNames[0]);

size_t Length16(const CHAR16 *S) {
  size_t N = 0;
  while (S[N] != 0) ++N;
  return N;
}

// The label the model expects: Name cut to 64 characters, then ":Number" when Number is not 0.
bool LabelIs(const CHAR16 *Label, const CHAR16 *Name, UINT32 Number) {
  size_t Cut = Length16(Name);
  if (Cut > CATEGORY_NAME_MAX_CHARS) Cut = CATEGORY_NAME_MAX_CHARS;
  if (memcmp(Label, Name, Cut * sizeof(CHAR16)) != 0) return false;
  const CHAR16 *Rest = Label + Cut;
  if (Number == 0) return *Rest == 0;
  char Digits[16];
  const int N = snprintf(Digits, sizeof Digits, ":%u", Number);
  for (int i = 0; i < N; ++i)
    if (Rest[i] != static_cast<CHAR16>(Digits[i])) return false;
  return Rest[N] == 0;
}

// Same label group: the names are equal once both are cut to 64 characters.
bool SameGroup(const CHAR16 *A, const CHAR16 *B) {
  for (size_t i = 0; i < CATEGORY_NAME_MAX_CHARS; ++i) {
    if (A[i] != B[i]) return false;
    if (A[i] == 0) return true;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  for (size_t i = 0; i < 70; ++i) gLong70[i] = u'A' + static_cast<CHAR16>(i % 7 == 6 ? 1 : 0);
  for (size_t i = 0; i < 64; ++i) gLong64[i] = gLong70[i];

  fuzz::Reader In(Data, Size);
  const size_t Count = In.Int<uint8_t>() % (kMaxRecords + 1);
  LIST_ENTRY Head = {};
  BOOT_DEVICE *Records = static_cast<BOOT_DEVICE *>(calloc(Count == 0 ? 1 : Count, sizeof(BOOT_DEVICE)));
  auto Link = [&](uint8_t V) -> LIST_ENTRY * {
    const size_t Target = V % (Count + 2);
    if (Target < Count) return &Records[Target].Link;
    return Target == Count ? &Head : nullptr;
  };
  Head.ForwardLink = Link(In.Int<uint8_t>());
  for (size_t i = 0; i < Count; ++i) {
    Records[i].Link.ForwardLink = Link(In.Int<uint8_t>());
    Records[i].Slot = In.Int<uint16_t>();
    Records[i].CategoryName = const_cast<CHAR16 *>(kNames[In.Int<uint8_t>() % kNameCount]);
    Records[i].Key = i;
  }
  BOOT_DEVICE *Original = static_cast<BOOT_DEVICE *>(malloc((Count == 0 ? 1 : Count) * sizeof(BOOT_DEVICE)));
  memcpy(Original, Records, Count * sizeof(BOOT_DEVICE));
  fuzz::StartPlatform();

  // The walk against the links followed by hand.
  PRESENT_DEVICE Present[kMaxPresent] = {};
  size_t PresentCount = 0, Walked = 0;
  const LIST_ENTRY *Expected = Head.ForwardLink;
  BootDeviceWalker Walk(&Head);
  while (BOOT_DEVICE *Device = Walk.Next()) {
    Check(Expected != nullptr && Expected != &Head && Walked < INVENTORY_WALK_LIMIT);
    Check(&Device->Link == Expected);
    Expected = Expected->ForwardLink;
    ++Walked;
    if (PresentCount < kMaxPresent) Present[PresentCount++].Device = Device;
  }
  Check(Expected == nullptr || Expected == &Head || Walked == INVENTORY_WALK_LIMIT);

  Check(NumberCategoryNames(DEVICE_KIND_LEGACY, Present, PresentCount));
  for (size_t i = 0; i < PresentCount; ++i) {
    const CHAR16 *Name = Present[i].Device->CategoryName;
    if (Name == nullptr) {
      Check(Present[i].CategoryName == nullptr);
      continue;
    }
    Check(Present[i].CategoryName != nullptr);
    const UINT16 Slot = Present[i].Device->Slot;
    UINT32 Number = 0;
    if (Slot >= 1 && Slot <= 255) {
      Number = 1;
      for (size_t j = 0; j < PresentCount; ++j) {
        const BOOT_DEVICE *Other = Present[j].Device;
        if (j == i || Other->CategoryName == nullptr || !SameGroup(Other->CategoryName, Name)) continue;
        if (Other->Slot >= 1 && (Other->Slot < Slot || (Other->Slot == Slot && j < i))) ++Number;
      }
    }
    Check(LabelIs(Present[i].CategoryName, Name, Number));
  }
  Check(memcmp(Original, Records, Count * sizeof(BOOT_DEVICE)) == 0);

  for (size_t i = 0; i < PresentCount; ++i) FreePool(Present[i].CategoryName);
  free(Original);
  free(Records);
  return 0;
}
