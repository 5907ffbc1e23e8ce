#include "bootmanager/pass_leftovers.h"

#include "bootmanager/option_backups.h"
#include "bootmanager/platform_variables.h"
#include "platform/guids.h"
#include "platform/memory.h"
#include "platform/services.h"
#include "platform/strings.h"
#include "platform/trace.h"

namespace {

// At most this many leftovers are remembered; a pass cut short leaves a handful (the options it
// was adding when the reset came), so more are ignored rather than held in pool.
constexpr UINTN kLeftoverLimit = 64;
// Longest variable name the store walk takes (in characters, NUL included); a longer one is no
// Boot#### and is stepped over with a larger buffer.
constexpr UINTN kNameStartChars = 64;

// Module state of this image's copy of the library.
struct PASS_LEFTOVERS {
  UINT16 Numbers[kLeftoverLimit];
  UINTN Count;
  BOOLEAN Finishing;  // between CollectPassLeftovers and EndPassLeftovers
};
PASS_LEFTOVERS gLeftovers;

// The number of a "Boot####" name (four upper-case hex digits), or -1.
INTN BootOptionNumberOf(const CHAR16 *Name) {
  if (StrnCmp(Name, u"Boot", 4) != 0) return -1;
  UINTN Value = 0;
  for (UINTN i = 4; i < 8; ++i) {
    const CHAR16 C = Name[i];
    UINTN Digit = 0;
    if (C >= u'0' && C <= u'9')
      Digit = C - u'0';
    else if (C >= u'A' && C <= u'F')
      Digit = C - u'A' + 10;
    else
      return -1;
    Value = Value * 16 + Digit;
  }
  return Name[8] == 0 ? static_cast<INTN>(Value) : -1;
}

// The numbers some order names: BootOrder, BootNext and both vendor lists.
class ListedNumbers {
 public:
  ListedNumbers() {
    VOID *Data = nullptr;
    UINTN Size = 0;
    if (!EFI_ERROR(GetVariableCopy(EFI_BOOT_ORDER_VARIABLE_NAME, &gEfiGlobalVariableGuid, &Data, &Size))) {
      Order_ = PoolBuffer(Data, Size);
      OrderCount_ = Size / sizeof(UINT16);
    }
    HasNext_ = ReadBootNext(&Next_);
    HasUefi_ = !EFI_ERROR(ReadBootOrderList(ZQ_UEFI_BOOT_ORDER_NAME, &Uefi_));
    HasLegacy_ = !EFI_ERROR(ReadBootOrderList(ZQ_LEGACY_BOOT_ORDER_NAME, &Legacy_));
  }

  BOOLEAN InBootOrder(UINT16 Number) const {
    for (UINTN i = 0; i < OrderCount_; ++i)
      if (OrderAt(i) == Number) return TRUE;
    return FALSE;
  }
  BOOLEAN Names(UINT16 Number) const {
    return InBootOrder(Number) || (HasNext_ && Next_ == Number) || (HasUefi_ && Uefi_.FindEntry(Number) >= 0) ||
           (HasLegacy_ && Legacy_.FindEntry(Number) >= 0);
  }
  UINTN OrderCount() const { return OrderCount_; }
  UINT16 OrderAt(UINTN i) const { return ReadUnaligned16(Order_.Data() + i * sizeof(UINT16)); }

 private:
  PoolBuffer Order_;
  UINTN OrderCount_ = 0;
  UINT16 Next_ = 0;
  BOOLEAN HasNext_ = FALSE;
  BOOT_ORDER_LIST Uefi_;
  BOOT_ORDER_LIST Legacy_;
  BOOLEAN HasUefi_ = FALSE;
  BOOLEAN HasLegacy_ = FALSE;
};

// TRUE when some option BootOrder lists holds Leftover's attributes, description, path and
// optional data (the tag may differ: the listed place is the one the pass rewrote).
BOOLEAN ListedElsewhere(const BOOT_LOAD_OPTION &Leftover, const ListedNumbers &Listed) {
  for (UINTN i = 0; i < Listed.OrderCount(); ++i) {
    BOOT_LOAD_OPTION Option;
    ZeroMem(&Option, sizeof Option);
    if (EFI_ERROR(LoadOptionByNumber(Listed.OrderAt(i), &Option))) continue;
    const BOOLEAN Same = Option.Attributes == Leftover.Attributes && FindLoadOption(&Leftover, &Option, 1) == 0;
    ReleaseLoadOption(&Option);
    if (Same) return TRUE;
  }
  return FALSE;
}

// One unlisted Boot#### found by the walk: deleted when its content is listed elsewhere,
// remembered otherwise.
VOID TakeLeftover(UINT16 Number, const ListedNumbers &Listed) {
  BOOT_LOAD_OPTION Option;
  ZeroMem(&Option, sizeof Option);
  if (EFI_ERROR(LoadOptionByNumber(Number, &Option))) return;
  const BOOLEAN Duplicate = ListedElsewhere(Option, Listed);
  ReleaseLoadOption(&Option);
  if (Duplicate) {
    TraceInfo("leftover: Boot%04x deleted: an unfinished pass moved its content to a listed option", Number);
    DeleteBootOptionVariable(Number);
    return;
  }
  if (gLeftovers.Count < kLeftoverLimit) gLeftovers.Numbers[gLeftovers.Count++] = Number;
}

}  // namespace

VOID CollectPassLeftovers() {
  gLeftovers.Count = 0;
  gLeftovers.Finishing = TRUE;
  if (gRT == nullptr) return;
  // The walk collects the numbers first: deleting while GetNextVariableName walks the store would
  // lose the walk's place.
  UINT16 Unlisted[kLeftoverLimit];
  UINTN UnlistedCount = 0;
  {
    const ListedNumbers Listed;
    PoolBuffer Name;
    if (!Name.Allocate(kNameStartChars * sizeof(CHAR16))) return;
    ZeroMem(Name.Data(), Name.Size());
    EFI_GUID Guid;
    ZeroMem(&Guid, sizeof Guid);
    for (;;) {
      UINTN Size = Name.Size();
      EFI_STATUS Status = gRT->GetNextVariableName(&Size, reinterpret_cast<CHAR16 *>(Name.Data()), &Guid);
      if (Status == EFI_BUFFER_TOO_SMALL) {
        PoolBuffer Larger;
        if (!Larger.Allocate(Size)) return;
        ZeroMem(Larger.Data(), Larger.Size());
        CopyMem(Larger.Data(), Name.Data(), Name.Size());
        Name = static_cast<PoolBuffer &&>(Larger);
        continue;
      }
      if (EFI_ERROR(Status)) break;
      if (CompareMem(&Guid, &gEfiGlobalVariableGuid, sizeof Guid) != 0) continue;
      const INTN Number = BootOptionNumberOf(reinterpret_cast<const CHAR16 *>(Name.Data()));
      if (Number < 0 || Listed.Names(static_cast<UINT16>(Number))) continue;
      if (UnlistedCount < kLeftoverLimit) Unlisted[UnlistedCount++] = static_cast<UINT16>(Number);
    }
  }
  const ListedNumbers Listed;
  for (UINTN i = 0; i < UnlistedCount; ++i) TakeLeftover(Unlisted[i], Listed);
}

BOOLEAN FindLeftoverCopy(const BOOT_LOAD_OPTION *Option, UINT16 *Number) {
  if (Option == nullptr || Number == nullptr || Option->OptionType != LOAD_OPTION_TYPE_BOOT || gLeftovers.Count == 0)
    return FALSE;
  const ListedNumbers Listed;
  for (UINTN i = 0; i < gLeftovers.Count; ++i) {
    const UINT16 Candidate = gLeftovers.Numbers[i];
    if (Listed.Names(Candidate)) continue;
    BOOT_LOAD_OPTION Stored;
    ZeroMem(&Stored, sizeof Stored);
    if (EFI_ERROR(LoadOptionByNumber(Candidate, &Stored))) continue;
    const BOOLEAN Same =
        Stored.Attributes == Option->Attributes && Stored.Tag == Option->Tag && FindLoadOption(Option, &Stored, 1) == 0;
    ReleaseLoadOption(&Stored);
    if (!Same) continue;
    // Taken: the next add of the same content gets a number of its own.
    gLeftovers.Numbers[i] = gLeftovers.Numbers[--gLeftovers.Count];
    *Number = Candidate;
    return TRUE;
  }
  return FALSE;
}

VOID EndPassLeftovers() {
  gLeftovers.Count = 0;
  gLeftovers.Finishing = FALSE;
}

BOOLEAN FinishingCutShortPass() { return gLeftovers.Finishing; }

UINTN PassLeftoverCount() { return gLeftovers.Count; }
