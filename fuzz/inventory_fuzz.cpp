// Fuzzes Sequencer's reading of the platform's boot-device inventory: the BOOT_DEVICE records of a
// list owned by another component (any links: cycles that never return to the head, null links,
// records linked twice) and the category names and slots that number the setup labels. The walk
// must hand out exactly the records the links reach from the head, stopping at the head, at a null
// link or after INVENTORY_WALK_LIMIT records; every label must be the inventory name cut to
// CATEGORY_NAME_MAX_CHARS, with ":n" appended where the slot is 1-255, n counting the entries of
// that name in slot order (ties in walk order). The records themselves are never changed. Then
// the table of protected descriptions (member 45): an option is protected exactly when it is not a
// BBS option and its description equals one of the table's first PROTECTED_DESCRIPTION_LIMIT
// strings.
//   input: record count (modulo 17), the head's link, then per record: link, 16-bit slot, name
//          selector (links modulo count + 2: a record, the head, or null); then flags, the
//          option's name selector, the table's count (modulo 301) and a name selector per string
#include <stdio.h>

#include "bootorder/category_labels.h"
#include "bootorder/device_inventory.h"
#include "bootorder/device_presence.h"
#include "fuzz/fuzz_platform.h"
#include "platform/guids.h"

const EFI_GUID *gCallerId = &gSequencerCallerId;

using fuzz::Check;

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

PLATFORM_SERVICES_PROTOCOL gServices;

EFI_STATUS EFIAPI LocateServices(const EFI_GUID *Guid, VOID *, VOID **Interface) {
  if (*Guid == gPlatformServicesProtocolGuid) {
    *Interface = &gServices;
    return EFI_SUCCESS;
  }
  *Interface = nullptr;
  return EFI_NOT_FOUND;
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
  fuzz::Platform &P = fuzz::StartPlatform();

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

  // The protected descriptions.
  const uint8_t Flags = In.Int<uint8_t>();
  const CHAR16 *Description = kNames[In.Int<uint8_t>() % kNameCount];
  if (Description == nullptr) Description = u"OS Boot Manager";
  const size_t TableCount = In.Int<uint16_t>() % 301;
  CHAR16 **Strings = static_cast<CHAR16 **>(calloc(TableCount == 0 ? 1 : TableCount, sizeof(CHAR16 *)));
  bool ProtectedExpected = false;
  for (size_t i = 0; i < TableCount; ++i) {
    Strings[i] = const_cast<CHAR16 *>(kNames[In.Int<uint8_t>() % kNameCount]);
    if (i < PROTECTED_DESCRIPTION_LIMIT && Strings[i] != nullptr && Length16(Strings[i]) == Length16(Description) &&
        memcmp(Strings[i], Description, Length16(Description) * sizeof(CHAR16)) == 0)
      ProtectedExpected = true;
  }
  PROTECTED_DESCRIPTION_TABLE Table = {Strings, TableCount};
  gServices = {};
  if ((Flags & 1) == 0) gServices.ProtectedDescriptions = &Table;
  P.BootServices.LocateProtocol = LocateServices;
  // A UEFI option (a path of just an end node) or a BBS option.
  uint8_t UefiPath[4] = {0x7F, 0xFF, 4, 0};
  uint8_t BbsPath[] = {5, 1, 9, 0, 2, 0, 0, 0, 0, 0x7F, 0xFF, 4, 0};
  const bool Bbs = (Flags & 2) != 0;
  fuzz::Bytes Path(Bbs ? BbsPath : UefiPath, Bbs ? sizeof BbsPath : sizeof UefiPath);
  fuzz::Bytes Text(reinterpret_cast<const uint8_t *>(Description), (Length16(Description) + 1) * sizeof(CHAR16));
  BOOT_LOAD_OPTION Option = {};
  Option.Description = reinterpret_cast<CHAR16 *>(Text.Data());
  Option.FilePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path.Data());
  const bool Protected = IsProtectedDescription(&Option) != FALSE;
  Check(Protected == (ProtectedExpected && !Bbs && (Flags & 1) == 0));
  free(Strings);

  for (size_t i = 0; i < PresentCount; ++i) FreePool(Present[i].CategoryName);
  free(Original);
  free(Records);
  return 0;
}
