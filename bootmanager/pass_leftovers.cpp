#include "bootmanager/pass_leftovers.h"

#include "bootmanager/option_backups.h"
#include "bootmanager/platform_variables.h"
#include "platform/device_path.h"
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
  UINT16 Moved[kLeftoverLimit];  // old places of moved content, deleted at the end of the pass
  UINTN MovedCount;
  UINT16 Backups[kLeftoverLimit];  // backups whose Boot#### was not stored when the pass began
  UINTN BackupCount;
  BOOLEAN Finishing;  // between CollectPassLeftovers and EndPassLeftovers
  BOOLEAN UserOrderApplied;  // the cut pass applied the user's reordering of the UEFI list
};
PASS_LEFTOVERS gLeftovers;

// The number that four hex digits after Prefix (PrefixChars long) and at the end of Name give, or -1.
// Upper-case digits always count; lower-case ones only when LowerToo.
INTN FourHexDigitsAfter(const CHAR16 *Name, const CHAR16 *Prefix, UINTN PrefixChars, BOOLEAN LowerToo) {
  if (StrnCmp(Name, Prefix, PrefixChars) != 0) return -1;
  UINTN Value = 0;
  for (UINTN i = PrefixChars; i < PrefixChars + 4; ++i) {
    const CHAR16 C = Name[i];
    UINTN Digit = 0;
    if (C >= u'0' && C <= u'9')
      Digit = C - u'0';
    else if (C >= u'A' && C <= u'F')
      Digit = C - u'A' + 10;
    else if (LowerToo && C >= u'a' && C <= u'f')
      Digit = C - u'a' + 10;
    else
      return -1;
    Value = Value * 16 + Digit;
  }
  return Name[PrefixChars + 4] == 0 ? static_cast<INTN>(Value) : -1;
}

// The number of a "Boot####" name (four upper-case hex digits), or -1.
INTN BootOptionNumberOf(const CHAR16 *Name) { return FourHexDigitsAfter(Name, u"Boot", 4, FALSE); }

// The number of a vendor backup name "Boot%08x" (eight hex digits, the upper four 0), or -1.
INTN BackupNumberOf(const CHAR16 *Name) { return FourHexDigitsAfter(Name, u"Boot0000", 8, TRUE); }

BOOLEAN OptionStored(UINT16 Number) {
  BOOT_LOAD_OPTION Option;
  ZeroMem(&Option, sizeof Option);
  const EFI_STATUS Status = LoadOptionByNumber(Number, &Option);
  ReleaseLoadOption(&Option);
  return Status != EFI_NOT_FOUND;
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

// TRUE for an option adopted in place for a device: tagged for it (TAG_VALID without
// TAG_DEVICE_OPTION) and inactive. A device's own option carries TAG_DEVICE_OPTION, and content
// taken over into a device's number is made active.
BOOLEAN AdoptedInPlace(const BOOT_LOAD_OPTION &Option) {
  return (Option.Tag & (TAG_VALID | TAG_DEVICE_OPTION)) == TAG_VALID && (Option.Attributes & LOAD_OPTION_ACTIVE) == 0;
}

// TRUE for a tag that marks an option as a device's (TAG_VALID) with that device's key.
BOOLEAN TaggedForDevice(UINT32 Tag, UINT16 Key) { return (Tag & TAG_VALID) != 0 && GetTagDeviceKey(Tag) == Key; }

// TRUE when some option BootOrder lists holds Leftover's attributes, description, path and
// optional data (the tag may differ: the listed place is the one the pass rewrote), and Leftover
// is the old place of that content. A leftover tagged for a device whose listed copy is not
// tagged for that device is the new place instead: the cut pass stored the content under the
// device's number before it wrote the BootOrder that lists it there (the listed copy is the
// user's option it took over, whose number goes once the take-over is done again).
BOOLEAN ListedElsewhere(const BOOT_LOAD_OPTION &Leftover, const ListedNumbers &Listed) {
  const BOOLEAN DeviceTagged = (Leftover.Tag & TAG_VALID) != 0;
  const UINT16 Key = GetTagDeviceKey(Leftover.Tag);
  for (UINTN i = 0; i < Listed.OrderCount(); ++i) {
    BOOT_LOAD_OPTION Option;
    ZeroMem(&Option, sizeof Option);
    if (EFI_ERROR(LoadOptionByNumber(Listed.OrderAt(i), &Option))) continue;
    const BOOLEAN Same = Option.Attributes == Leftover.Attributes && FindLoadOption(&Leftover, &Option, 1) == 0 &&
                         (!DeviceTagged || TaggedForDevice(Option.Tag, Key));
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
    // Deleted at the end of the pass, as the take-over deletes the old places it leaves: the
    // number is not handed out again within this pass, so the numbers come out as in a pass that
    // was never cut short.
    gLeftovers.Moved[gLeftovers.MovedCount++] = Number;
    return;
  }
  if (gLeftovers.Count < kLeftoverLimit) gLeftovers.Numbers[gLeftovers.Count++] = Number;
}

}  // namespace

VOID CollectPassLeftovers() {
  gLeftovers.Count = 0;
  gLeftovers.MovedCount = 0;
  gLeftovers.BackupCount = 0;
  gLeftovers.Finishing = TRUE;
  gLeftovers.UserOrderApplied = FALSE;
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
      if (CompareMem(&Guid, &gVendorVariableGuid, sizeof Guid) == 0) {
        const INTN Backup = BackupNumberOf(reinterpret_cast<const CHAR16 *>(Name.Data()));
        if (Backup >= 0 && gLeftovers.BackupCount < kLeftoverLimit)
          gLeftovers.Backups[gLeftovers.BackupCount++] = static_cast<UINT16>(Backup);
        continue;
      }
      if (CompareMem(&Guid, &gEfiGlobalVariableGuid, sizeof Guid) != 0) continue;
      const INTN Number = BootOptionNumberOf(reinterpret_cast<const CHAR16 *>(Name.Data()));
      if (Number < 0 || Listed.Names(static_cast<UINT16>(Number))) continue;
      if (UnlistedCount < kLeftoverLimit) Unlisted[UnlistedCount++] = static_cast<UINT16>(Number);
    }
  }
  const ListedNumbers Listed;
  for (UINTN i = 0; i < UnlistedCount; ++i) TakeLeftover(Unlisted[i], Listed);
  // A backup is only a leftover when its option is not stored either.
  UINTN Kept = 0;
  for (UINTN i = 0; i < gLeftovers.BackupCount; ++i)
    if (!OptionStored(gLeftovers.Backups[i])) gLeftovers.Backups[Kept++] = gLeftovers.Backups[i];
  gLeftovers.BackupCount = Kept;
}

// Walks the leftovers that no order names and takes the first whose stored option Matches accepts:
// it leaves the list, so that the next search for the same content gets a number of its own.
template <typename MatchFn>
BOOLEAN TakeLeftover(MatchFn &&Matches, UINT16 *Number) {
  const ListedNumbers Listed;
  for (UINTN i = 0; i < gLeftovers.Count; ++i) {
    const UINT16 Candidate = gLeftovers.Numbers[i];
    if (Listed.Names(Candidate)) continue;
    BOOT_LOAD_OPTION Stored;
    ZeroMem(&Stored, sizeof Stored);
    if (EFI_ERROR(LoadOptionByNumber(Candidate, &Stored))) continue;
    const BOOLEAN Same = Matches(Stored);
    ReleaseLoadOption(&Stored);
    if (!Same) continue;
    gLeftovers.Numbers[i] = gLeftovers.Numbers[--gLeftovers.Count];
    *Number = Candidate;
    return TRUE;
  }
  return FALSE;
}

BOOLEAN FindLeftoverCopy(const BOOT_LOAD_OPTION *Option, UINT16 *Number) {
  if (Option == nullptr || Number == nullptr || Option->OptionType != LOAD_OPTION_TYPE_BOOT || gLeftovers.Count == 0)
    return FALSE;
  return TakeLeftover(
      [&](const BOOT_LOAD_OPTION &Stored) -> BOOLEAN {
        const BOOLEAN Content = FindLoadOption(Option, &Stored, 1) == 0;
        // The same record as added, or the record the cut pass added and then adopted in place for
        // a device (tagged for it without being its own option, made inactive): the pass adopts it
        // again under that number.
        return Content && ((Stored.Attributes == Option->Attributes && Stored.Tag == Option->Tag) ||
                           (AdoptedInPlace(Stored) && (Option->Tag & TAG_VALID) == 0));
      },
      Number);
}

BOOLEAN FindLeftoverOfDevice(UINT16 DeviceKey, BOOLEAN Legacy, UINT16 *Number) {
  if (Number == nullptr || gLeftovers.Count == 0) return FALSE;
  return TakeLeftover(
      [&](const BOOT_LOAD_OPTION &Stored) -> BOOLEAN {
        // The device's own record, or content a take-over gave the device's number (made active);
        // an option adopted in place for the device is no option of its number.
        return Stored.OptionType == LOAD_OPTION_TYPE_BOOT && (Stored.Tag & TAG_VALID) != 0 &&
               !AdoptedInPlace(Stored) && GetTagDeviceKey(Stored.Tag) == DeviceKey &&
               Stored.FilePath != nullptr && IsBbsDevicePath(Stored.FilePath) == Legacy;
      },
      Number);
}

VOID EndPassLeftovers() {
  const ListedNumbers Listed;
  for (UINTN i = 0; i < gLeftovers.MovedCount; ++i) {
    const UINT16 Number = gLeftovers.Moved[i];
    if (Listed.Names(Number)) continue;  // the pass listed it again: it is no leftover any more
    TraceInfo("leftover: Boot%04x deleted: an unfinished pass moved its content to a listed option", Number);
    DeleteBootOptionVariable(Number);
  }
  // The backup of an option that neither began nor ended the pass stored: written by the cut-short
  // pass ahead of an option it never stored. Left alone, it would be taken for the backup of
  // whatever option gets its number later.
  for (UINTN i = 0; i < gLeftovers.BackupCount; ++i) {
    const UINT16 Number = gLeftovers.Backups[i];
    if (OptionStored(Number)) continue;
    TraceInfo("leftover: backup of Boot%04x deleted: the option it backs up was never stored", Number);
    DeleteOptionBackup(Number);
  }
  gLeftovers.BackupCount = 0;
  gLeftovers.MovedCount = 0;
  gLeftovers.Count = 0;
  gLeftovers.Finishing = FALSE;
  gLeftovers.UserOrderApplied = FALSE;
}

VOID NoteCutPassAppliedUserOrder() {
  if (gLeftovers.Finishing) gLeftovers.UserOrderApplied = TRUE;
}

BOOLEAN CutPassAppliedUserOrder() { return gLeftovers.Finishing && gLeftovers.UserOrderApplied; }

BOOLEAN FinishingCutShortPass() { return gLeftovers.Finishing; }

UINTN PassLeftoverCount() { return gLeftovers.Count; }
