// Setup string marshal: the category text of a list, handed to setup and stored for fast boots.
#include "bootorder/setup_marshal.h"

#include "bootmanager/legacy_options.h"
#include "bootorder/category_labels.h"
#include "bootorder/device_inventory.h"
#include "platform/memory.h"
#include "platform/services.h"
#include "platform/strings.h"
#include "platform/text_builder.h"

namespace {

// The setup string channel once located; it stays installed for the rest of the boot.
SETUP_STRING_PROTOCOL *gSetupString = nullptr;

inline constexpr CHAR16 EXPANSION_SUFFIX[] = u":EXPANSION";
inline constexpr CHAR16 DISABLED_MARK[] = u"(Disabled)";
inline constexpr CHAR16 LINE_FEED[] = u"\n";


// Looks at the first node alone; IsEntryDisabled picks the list to search by this answer.
bool IsBbsPath(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  return Path != nullptr && Path->Type == BBS_DEVICE_PATH && Path->SubType == BBS_BBS_DP;
}

// The numbered category name of the present device served by Number, or null.
const CHAR16 *PresentCategoryName(const DEVICE_KIND_STATE *State, UINT64 Number) {
  if (State == nullptr || State->Present == nullptr) return nullptr;
  for (UINTN i = 0; i < State->PresentCount; ++i)
    if (State->Present[i].OptionNumber == Number && State->Present[i].CategoryName != nullptr)
      return State->Present[i].CategoryName;
  return nullptr;
}

// Writes one line: the name, the mark if the entry is disabled, and a line feed. A disabled entry
// with the category name X1 gives X1(Disabled).
VOID AppendEntryLine(TextBuilder &Text, const BOOT_LOAD_OPTION &Option, DEVICE_KIND Kind,
                     const DEVICE_KIND_STATE *State, BOOLEAN Numbered) {
  // Category names count only if NumberCategoryNames succeeded; otherwise, or when no present
  // device has this option number, the label is derived from the option itself.
  const CHAR16 *Category = Numbered ? PresentCategoryName(State, Option.OptionNumber) : nullptr;
  if (Category != nullptr) {
    Text.Append(Category, CATEGORY_NAME_MAX_CHARS + CATEGORY_LABEL_MAX_CHARS);
  } else {
    const CHAR16 *Prefix = Kind == DEVICE_KIND_UEFI ? DeriveUefiPrefix(&Option) : DeriveLegacyPrefix(&Option);
    CHAR16 Label[CATEGORY_LABEL_MAX_CHARS];
    // A null prefix becomes an empty string, so the label is then :EXPANSION before NumberLabel
    // handles it.
    StrCpyS(Label, CATEGORY_LABEL_MAX_CHARS, Prefix != nullptr ? Prefix : u"");
    StrCatS(Label, CATEGORY_LABEL_MAX_CHARS, EXPANSION_SUFFIX);
    NumberLabel(Label, CATEGORY_LABEL_MAX_CHARS);
    Text.Append(Label, CATEGORY_LABEL_MAX_CHARS);
  }
  if (IsEntryDisabled(&Option)) Text.Append(DISABLED_MARK, CATEGORY_LABEL_MAX_CHARS);
  Text.Append(LINE_FEED, 1);
}

VOID BuildMarshal(const BOOT_ORDER_LIST *List, BOOLEAN Legacy) {
  PoolPtr<CHAR16> Text(BuildMarshalText(List, Legacy));
  if (!Text) return;
  // The status is ignored on purpose of order: the variable below is written even when setup has
  // no string channel.
  SetSetupString(Legacy ? SETUP_STRING_ID_LEGACY_MARSHAL : SETUP_STRING_ID_UEFI_MARSHAL, Text.Get());
  SetVariableReportingFailure(Legacy ? LEGACY_STRING_MARSHAL_NAME : UEFI_STRING_MARSHAL_NAME, &gVendorVariableGuid,
                              VARIABLE_ATTRIBUTES_SETTING, StrSize(Text.Get()), Text.Get());
}

}  // namespace

CHAR16 *BuildMarshalText(const BOOT_ORDER_LIST *List, BOOLEAN Legacy) {
  const DEVICE_KIND Kind = Legacy ? DEVICE_KIND_LEGACY : DEVICE_KIND_UEFI;
  DEVICE_KIND_STATE *State = GetDeviceKindState(Kind);
  // Runs before the null test of List, so the present devices get their names numbered even when
  // no text results.
  const BOOLEAN Numbered = State != nullptr && NumberCategoryNames(Kind, State->Present, State->PresentCount);
  if (List == nullptr) return nullptr;

  TextBuilder Text;
  for (UINTN i = 0; i < List->EntryCount(); ++i) {
    BOOT_LOAD_OPTION Option = {};
    // An option that cannot be loaded gives no line, so line numbers may differ from list
    // positions: if the second of three fails, the third entry is on line two.
    if (EFI_ERROR(LoadOptionByNumber(List->EntryAt(i), &Option))) continue;
    AppendEntryLine(Text, Option, Kind, State, Numbered);
    ReleaseLoadOption(&Option);
  }
  if (Text.Length() == 0) return nullptr;  // no entry: no text
  return Text.Take();
}

VOID BuildUefiMarshal(const BOOT_ORDER_LIST *List) { BuildMarshal(List, FALSE); }

VOID BuildLegacyMarshal(const BOOT_ORDER_LIST *List) { BuildMarshal(List, TRUE); }

BOOLEAN IsEntryDisabled(const BOOT_LOAD_OPTION *Option) {
  // The range test protects the cast below: 0x10001 would shrink to 0x0001 and find another
  // option's entry. Here, as with missing lists or an unlisted number, the entry counts as not
  // disabled.
  if (Option == nullptr || Option->OptionNumber > 0xFFFF) return FALSE;
  if (!LoadVendorLists(FALSE)) return FALSE;
  const BOOT_ORDER_LIST *List = IsBbsPath(Option->FilePath) ? CachedLegacyBootOrder() : CachedUefiBootOrder();
  if (List == nullptr) return FALSE;
  const INTN Index = List->FindEntry(static_cast<UINT16>(Option->OptionNumber));
  // A negative index means the number is not listed, so it is tested before Enabled is read.
  return Index >= 0 && List->Enabled[Index] == 0;
}

EFI_STATUS SetSetupString(UINT32 StringId, CHAR16 *Text) {
  // A failed search leaves the pointer null, so the next call tries again; a found channel is
  // reused until ResetSetupMarshalState.
  if (gSetupString == nullptr) gSetupString = LocateProtocolInterface<SETUP_STRING_PROTOCOL>(gSetupStringProtocolGuid);
  if (gSetupString == nullptr || gSetupString->SetSetupString == nullptr) return EFI_NOT_FOUND;
  if (Text == nullptr) return EFI_INVALID_PARAMETER;
  return gSetupString->SetSetupString(StringId, Text);
}

VOID ResetSetupMarshalState() { gSetupString = nullptr; }
