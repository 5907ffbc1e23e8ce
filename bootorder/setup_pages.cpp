// Sequencer's boot-order pages in setup: page builds, refreshes, entry texts and the toggles.
#include "bootorder/setup_pages.h"

#include "bootmanager/boot_policy.h"
#include "bootmanager/legacy_options.h"
#include "bootmanager/load_options.h"
#include "bootmanager/platform_variables.h"
#include "bootorder/boot_order_pass.h"
#include "bootorder/reconcile.h"
#include "bootorder/sequencer_strings.h"
#include "platform/guids.h"
#include "platform/hii.h"
#include "platform/hii_forms.h"
#include "platform/ifr_builder.h"
#include "platform/memory.h"
#include "platform/services.h"
#include "platform/strings.h"
#include "bootmanager/bbs_table.h"
#include "bootmanager/option_classes.h"
#include "bootorder/category_labels.h"
#include "bootorder/device_inventory.h"

namespace {

// Shows the two stored boot-order lists as ordered-list questions on the setup form and flips
// single entries on request. A build reads the stored list, creates a string for each entry that
// has a text and remembers the string IDs in gPages. A refresh takes the browser's pending list
// and rewrites those same strings in place, so it does nothing useful until a build of that kind
// has run. Both get their words from ComposeEntryText, which joins name, description and status. A
// toggle changes the pending list alone, and the new mark appears when a refresh composes the text
// again.
struct SetupPagesState {
  SETUP_PAGE_STATE Pages[DEVICE_KIND_COUNT];
  EFI_STRING_ID LegacyHint;  // string shown instead of the legacy list; 0 when the list shows
};
// Plain data, zero at image load; no constructor runs.
SetupPagesState gPages;

// Which language rule a read follows: the UEFI page and UEFI entry texts read in the current
// language only; the legacy page, the legacy entry texts and both refreshes fall back to "en-US".
enum class LanguageRule { CurrentOnly, WithFallback };

LanguageRule RuleFor(DEVICE_KIND Kind) {
  return Kind == DEVICE_KIND_UEFI ? LanguageRule::CurrentOnly : LanguageRule::WithFallback;
}

// A non-null result is a pool string that the caller must free. Under CurrentOnly an unknown
// platform language yields null instead of a text in another language.
CHAR16 *ReadString(EFI_HII_HANDLE Package, EFI_STRING_ID Id, LanguageRule Rule) {
  if (Rule == LanguageRule::WithFallback) return HiiGetStringInPlatformLanguage(Package, Id);
  PoolPtr<CHAR8> Language(GetPlatformLanguage());
  if (!Language) return nullptr;
  return HiiGetString(Package, Id, Language.Get());
}

// One of Sequencer's own strings as a new pool string. String 4 is the empty string in every
// language, and an empty string reads as "nothing" from the HII layer: it is produced here.
CHAR16 *OwnString(EFI_STRING_ID Id, LanguageRule Rule) {
  if (Id == SEQUENCER_STR_EMPTY) return StrDup(u"");
  EFI_HII_HANDLE Own = SequencerHiiHandle();
  if (Own == nullptr) return nullptr;
  return ReadString(Own, Id, Rule);
}

SETUP_FORM_HOST_PROTOCOL *LocateHost() {
  return LocateProtocolInterface<SETUP_FORM_HOST_PROTOCOL>(gSetupFormHostProtocolGuid);
}

// Accepts a null host, so that EntryText can pass the result of LocateHost straight in.
EFI_HII_HANDLE SetupPackage(const SETUP_FORM_HOST_PROTOCOL *Host) {
  if (Host == nullptr || Host->GetFormSetHiiHandle == nullptr) return nullptr;
  return Host->GetFormSetHiiHandle(&gSetupAdvancedFormSetGuid);
}

// A copy of own string Id as a new string of the setup package; 0 when either step fails.
EFI_STRING_ID CopyOwnString(EFI_HII_HANDLE Setup, EFI_STRING_ID Id, LanguageRule Rule) {
  PoolPtr<CHAR16> Text(OwnString(Id, Rule));
  if (!Text) return 0;
  return HiiCreateString(Setup, Text.Get());
}

const CHAR16 *ListName(DEVICE_KIND Kind) {
  return Kind == DEVICE_KIND_UEFI ? ZQ_UEFI_BOOT_ORDER_NAME : ZQ_LEGACY_BOOT_ORDER_NAME;
}

const PRESENT_DEVICE *FindPresentDevice(DEVICE_KIND Kind, UINT16 OptionNumber) {
  const DEVICE_KIND_STATE *State = GetDeviceKindState(Kind);
  if (State == nullptr || State->Present == nullptr) return nullptr;
  // Slots without a device are passed over, so a caller may use Device of the result without a
  // test. The result points into the inventory and must not be freed.
  for (UINTN i = 0; i < State->PresentCount; ++i)
    if (State->Present[i].Device != nullptr && State->Present[i].OptionNumber == OptionNumber)
      return &State->Present[i];
  return nullptr;
}

const EXISTING_OPTION *FindExistingOption(DEVICE_KIND Kind, UINT16 OptionNumber) {
  const DEVICE_KIND_STATE *State = GetDeviceKindState(Kind);
  if (State == nullptr || State->Existing == nullptr) return nullptr;
  for (UINTN i = 0; i < State->ExistingCount; ++i)
    if (State->Existing[i].OptionNumber == OptionNumber) return &State->Existing[i];
  return nullptr;
}

BOOLEAN IsDeviceOptionTag(UINT32 Tag) {
  return (Tag & (TAG_VALID | TAG_DEVICE_OPTION)) == (TAG_VALID | TAG_DEVICE_OPTION);
}

// A missing path counts as one without a SATA node, which puts such a device option under UsbBoot
// in StatusStringId and GoverningClass.
BOOLEAN HasSataNode(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  const SATA_DEVICE_PATH *Node = nullptr;
  return Path != nullptr && FindSataNode(Path, &Node);
}

// The status part of an entry (step 2): own string 6 "(Disabled)" or the empty string 4.
EFI_STRING_ID StatusStringId(BOOLEAN Disabled, BOOLEAN Loaded, BOOT_LOAD_OPTION *Option,
                             const EXISTING_OPTION *Existing) {
  // The entry's own switch wins. The later tests can only add a mark to an entry that the list has
  // enabled: a device option with a SATA node still reads "(Disabled)" while RemovableBoot is 0.
  if (Disabled) return SEQUENCER_STR_DISABLED;
  if (Loaded && IsDeviceOptionTag(Option->Tag)) {
    // Must come before CachedBootOptions, whose result is used without a null test. When the lists
    // cannot be loaded, the device option is shown as disabled.
    if (!LoadVendorLists(FALSE)) return SEQUENCER_STR_DISABLED;
    const ZQ_BOOT_OPTIONS *Options = CachedBootOptions();
    const UINT8 Governing = HasSataNode(Option->FilePath) ? Options->RemovableBoot : Options->UsbBoot;
    return Governing == 0 ? SEQUENCER_STR_DISABLED : SEQUENCER_STR_EMPTY;
  }
  // Only an option found among the existing ones is put to the device rules; an entry known just
  // by its present device stays unmarked.
  if (Existing != nullptr && Loaded)
    return IsPermittedByDeviceRules(Option) ? SEQUENCER_STR_EMPTY : SEQUENCER_STR_DISABLED;
  return SEQUENCER_STR_EMPTY;
}

// Appends up to Room characters of Source to Text (at *Length), keeping the NUL.
VOID AppendCut(CHAR16 *Text, UINTN *Length, const CHAR16 *Source, UINTN Room) {
  // Room limits this piece and the last test limits the whole text. At a length of 80 nothing more
  // is copied and the NUL goes to index 80, the last of the 81 characters.
  for (UINTN i = 0; Source[i] != 0 && i < Room && *Length < SETUP_ENTRY_TEXT_MAX_CHARS; ++i) Text[(*Length)++] = Source[i];
  Text[*Length] = 0;
}

BOOT_ORDER_LIST ZeroList() {
  BOOT_ORDER_LIST L;
  ZeroMem(&L, sizeof(L));
  return L;
}

// ---- Page builds ---------------------------------------------------------------------------

VOID BuildPage(DEVICE_KIND Kind) {
  SETUP_FORM_HOST_PROTOCOL *Host = LocateHost();
  if (Host == nullptr) return;
  IfrBuilder Start, End;
  const BOOLEAN Uefi = Kind == DEVICE_KIND_UEFI;
  Start.Label(Uefi ? Host->UefiStartLabel : Host->LegacyStartLabel);
  End.Label(Host->EndLabel);
  // Checked before anything is remembered or sent, so a failed op-code buffer leaves the form and
  // the previous page state as they were.
  if (EFI_ERROR(Start.Status()) || EFI_ERROR(End.Status())) return;

  EFI_HII_HANDLE Setup = SetupPackage(Host);
  if (Setup == nullptr) return;
  const LanguageRule Rule = RuleFor(Kind);
  const EFI_STRING_ID Prompt = CopyOwnString(Setup, SEQUENCER_STR_SEPARATOR, Rule);
  const EFI_STRING_ID Help = CopyOwnString(Setup, SEQUENCER_STR_EMPTY, Rule);
  if (Prompt == 0 || Help == 0) return;

  SETUP_PAGE_STATE &Page = gPages.Pages[Kind];
  // Cleared only after the early exits, so that a build that gives up above leaves the last page
  // refreshable. The zeros matter: a string ID of 0 marks a position without text in the loops
  // below and in RefreshPage.
  ZeroMem(&Page, sizeof(Page));
  if (!Uefi) gPages.LegacyHint = 0;
  BOOT_ORDER_LIST List = ZeroList();
  // Without legacy support the list stays zeroed, and the page takes the hint branch below.
  const BOOLEAN ReadList = Uefi || IsLegacyAvailable();
  if (ReadList) ReadBootOrderList(ListName(Kind), &List);
  Page.Built = TRUE;
  Page.Count = List.Count;
  UINTN Added = 0;
  for (UINTN i = 0; i < List.EntryCount(); ++i) {
    EFI_STRING_ID Id = 0;
    // An entry without text leaves a gap and does not move the others up. With a text for entries
    // 0 and 2 only, EntryString is {a, 0, c}, so index i keeps naming the same entry in
    // EntryString, Enabled and Sequence.
    if (!EntryText(Kind, List.EntryAt(i), List.Enabled[i] == 0, &Id)) continue;
    Page.EntryString[i] = Id;
    ++Added;
  }

  // Counts texts, not entries: a list whose entries all lack a text is shown like an empty one,
  // since an ordered list needs options.
  if (Added != 0) {
    IFR_QUESTION Question = {Prompt, Help, Uefi ? SETUP_QUESTION_UEFI_BOOT_ORDER : SETUP_QUESTION_LEGACY_BOOT_ORDER,
                             Uefi ? Host->UefiVarStoreId : Host->LegacyVarStoreId, SETUP_BOOT_ORDER_VAR_OFFSET,
                             /* Flags */ 0};
    // One option per entry that has a text, its value the entry's place in the Sequence.
    Start.OrderedList(Question, SETUP_BOOT_ORDER_MAX_CONTAINERS, /* Flags */ 0);
    for (UINTN i = 0; i < List.EntryCount(); ++i)
      if (Page.EntryString[i] != 0)
        Start.OneOfOption(Page.EntryString[i], SETUP_BOOT_ORDER_OPTION_FLAGS, EFI_IFR_TYPE_NUM_SIZE_8, List.Sequence[i]);
    // Closes the scope that the ordered list opened; without it the op-codes that follow would be
    // nested in the question.
    Start.End();
  } else if (Uefi) {
    Start.Text(Prompt, Help, CopyOwnString(Setup, SEQUENCER_STR_UEFI_EMPTY, Rule));
  } else {
    const EFI_STRING_ID Hint = CopyOwnString(Setup, SEQUENCER_STR_LEGACY_HINT, Rule);
    // Tells RefreshPage to rewrite the hint and leave the list alone. If the copy failed this is
    // 0, and the list path there then skips each position because none has a string.
    gPages.LegacyHint = Hint;
    Start.Text(Hint, Help, CopyOwnString(Setup, SEQUENCER_STR_EMPTY, Rule));
  }
  // The form changes only here, once both op-code blocks are complete.
  HiiUpdateForm(Setup, Host->BootOrderFormId, Start, End);
}

VOID RefreshPage(DEVICE_KIND Kind) {
  SETUP_FORM_HOST_PROTOCOL *Host = LocateHost();
  if (Host == nullptr) return;
  EFI_HII_HANDLE Setup = SetupPackage(Host);
  if (Kind == DEVICE_KIND_LEGACY) {
    // Tested before the BBS table is read, so the hint follows a language change even when there
    // is no table.
    if (gPages.LegacyHint != 0) {
      PoolPtr<CHAR16> Hint(OwnString(SEQUENCER_STR_LEGACY_HINT, LanguageRule::WithFallback));
      if (Hint && Setup != nullptr) HiiSetStringText(Setup, gPages.LegacyHint, Hint.Get());
      return;
    }
    BBS_TABLE_VIEW Bbs;
    if (EFI_ERROR(GetBbsTable(&Bbs))) return;
  }
  BOOT_ORDER_LIST Pending = ZeroList();
  // Reads the browser's copy and not the variable, so toggles that the user has not saved yet show
  // in the texts.
  if (EFI_ERROR(HiiGetBrowserData(&gVendorVariableGuid, ListName(Kind), sizeof(Pending),
                                  reinterpret_cast<UINT8 *>(&Pending))))
    return;
  const SETUP_PAGE_STATE &Page = gPages.Pages[Kind];
  // Strings are matched to entries by position alone. A list built with 3 entries and now holding
  // 4 would put texts on the wrong options, so it waits for a new build. A reordering by the user
  // alters Sequence only and passes this test.
  if (!Page.Built || Pending.Count != Page.Count) return;  // the page no longer matches the list
  if (Setup == nullptr) return;
  for (UINTN i = 0; i < Pending.EntryCount(); ++i) {
    if (Page.EntryString[i] == 0) continue;
    CHAR16 Text[SETUP_ENTRY_TEXT_MAX_CHARS + 1];
    // When no text can be composed, the option keeps the one it had.
    if (ComposeEntryText(Kind, Pending.EntryAt(i), Pending.Enabled[i] == 0, Text))
      HiiSetStringText(Setup, Page.EntryString[i], Text);
  }
}

// ---- Toggles -------------------------------------------------------------------------------

enum class DeviceClassRule { None, Usb, Removable };

DeviceClassRule GoverningClass(DEVICE_KIND Kind, const BOOT_LOAD_OPTION *Option) {
  if (Kind == DEVICE_KIND_LEGACY) {
    // A legacy option without a valid tag belongs to no class, so ZQ_BootOptions never blocks its
    // toggle. One with a valid tag that is not a device option goes on to the general tests below.
    if ((Option->Tag & TAG_VALID) == 0) return DeviceClassRule::None;
    if ((Option->Tag & TAG_DEVICE_OPTION) != 0)
      return HasSataNode(Option->FilePath) ? DeviceClassRule::Removable : DeviceClassRule::Usb;
  }
  // Asked first, so an option that meets both tests is governed by UsbBoot alone.
  if (IsUsbOption(Option)) return DeviceClassRule::Usb;
  if (IsRestrictedRemovable(Option)) return DeviceClassRule::Removable;
  return DeviceClassRule::None;
}

EFI_STATUS ToggleEntry(DEVICE_KIND Kind, EFI_QUESTION_ID Expected, QUESTION_CALLBACK_CONTEXT *Context) {
  if (Context == nullptr || Context->QuestionId != Expected) return EFI_INVALID_PARAMETER;
  // The value names the entry (1-based); a missing value or one outside the record cannot name one.
  if (Context->Value == nullptr) return EFI_INVALID_PARAMETER;
  BOOT_ORDER_LIST Pending = ZeroList();
  if (EFI_ERROR(HiiGetBrowserData(&gVendorVariableGuid, ListName(Kind), sizeof(Pending),
                                  reinterpret_cast<UINT8 *>(&Pending))))
    return EFI_NOT_FOUND;
  ZQ_BOOT_OPTIONS BootOptions;
  ZeroMem(&BootOptions, sizeof(BootOptions));
  // A failure here is not returned: without a pending copy of the options the class test below is
  // skipped.
  const BOOLEAN HaveBootOptions =
      !EFI_ERROR(HiiGetBrowserData(&gVendorVariableGuid, ZQ_BOOT_OPTIONS_NAME, sizeof(BootOptions),
                                   reinterpret_cast<UINT8 *>(&BootOptions)));

  const UINT16 Value = Context->Value->u16;
  // Zero has to be refused before the subtraction, which would wrap. In a list of 5 entries,
  // values 1 to 5 become indexes 0 to 4.
  if (Value == 0 || Value > Pending.EntryCount()) return EFI_INVALID_PARAMETER;
  const UINTN i = Value - 1u;
  LoadOptionRecord Option;
  EFI_STATUS Status = Option.Load(Pending.EntryAt(i));
  if (EFI_ERROR(Status)) return Status;

  if (HaveBootOptions) {
    const DeviceClassRule Class = GoverningClass(Kind, Option.Get());
    // Applies in both directions: while its class is forbidden, an enabled entry cannot be
    // disabled either.
    if ((Class == DeviceClassRule::Usb && BootOptions.UsbBoot == 0) ||
        (Class == DeviceClassRule::Removable && BootOptions.RemovableBoot == 0))
      return EFI_UNSUPPORTED;
  }
  // Any non-zero byte counts as enabled and becomes 0; 0 becomes 1.
  Pending.Enabled[i] = Pending.Enabled[i] != 0 ? 0 : 1;
  // The whole record goes back. As it came from the browser, a reordering still unsaved in
  // Sequence survives the toggle.
  return HiiSetBrowserData(&gVendorVariableGuid, ListName(Kind), sizeof(Pending),
                           reinterpret_cast<const UINT8 *>(&Pending));
}

}  // namespace

// ---- Entry text ------------------------------------------------------------------------------

BOOLEAN ComposeEntryText(DEVICE_KIND Kind, UINT16 OptionNumber, BOOLEAN Disabled,
                         CHAR16 (&Text)[SETUP_ENTRY_TEXT_MAX_CHARS + 1]) {
  // Each FALSE return below happens before anything is appended, so the caller then holds an empty
  // string.
  Text[0] = 0;
  if (Kind >= DEVICE_KIND_COUNT) return FALSE;
  const LanguageRule Rule = RuleFor(Kind);
  LoadOptionRecord Option;
  const BOOLEAN Loaded = !EFI_ERROR(Option.Load(OptionNumber));
  // A legacy text may need its prefix derived from the record. A UEFI entry can still be named by
  // its present device or its inventory description.
  if (Kind == DEVICE_KIND_LEGACY && !Loaded) return FALSE;

  // Placeholders, so that a part that is never found adds nothing and the appends below never meet
  // a null.
  PoolPtr<CHAR16> Name(OwnString(SEQUENCER_STR_EMPTY, Rule));
  PoolPtr<CHAR16> Description(OwnString(SEQUENCER_STR_EMPTY, Rule));
  if (!Name || !Description) return FALSE;
  BOOLEAN Produced = FALSE;

  const PRESENT_DEVICE *Present = FindPresentDevice(Kind, OptionNumber);
  if (Present != nullptr) {
    // The device itself justifies a text: if its name cannot be read, the entry still shows
    // whatever description and mark it has.
    Produced = TRUE;
    CHAR16 *DisplayName = ReadString(Present->Device->HiiHandle, Present->Device->NameId, Rule);
    if (DisplayName != nullptr) Name.Reset(DisplayName);
  } else if (Kind == DEVICE_KIND_LEGACY) {
    if (const CHAR16 *Prefix = DeriveLegacyPrefix(Option.Get())) {
      // Room for the three characters of ":  " and the NUL: a prefix of 8 characters needs 12.
      CHAR16 *Labelled = static_cast<CHAR16 *>(AllocateZeroPool((StrLen(Prefix) + 4) * sizeof(CHAR16)));
      if (Labelled == nullptr) return FALSE;
      StrCpyS(Labelled, StrLen(Prefix) + 4, Prefix);
      StrCatS(Labelled, StrLen(Prefix) + 4, u":  ");
      Name.Reset(Labelled);
      Produced = TRUE;
    }
  }
  const EXISTING_OPTION *Existing = FindExistingOption(Kind, OptionNumber);
  // A device option is named by its device, so its stored description is left out. An option whose
  // record could not be read still gets it.
  if (Existing != nullptr && !(Loaded && IsDeviceOptionTag(Option->Tag))) {
    if (Existing->Description != nullptr) {
      // Copied because Description frees what it holds, while the original belongs to the
      // inventory.
      CHAR16 *Copy = StrDup(Existing->Description);
      if (Copy == nullptr) return FALSE;
      Description.Reset(Copy);
    }
    Produced = TRUE;
  }
  if (!Produced) return FALSE;

  PoolPtr<CHAR16> Status(OwnString(StatusStringId(Disabled, Loaded, Option.Get(), Existing), Rule));
  // A mark that cannot be read costs the mark, not the entry.
  if (!Status) Status.Reset(StrDup(u""));
  if (!Status) return FALSE;
  // The mark must leave room for at least the "..." of a cut text.
  UINTN StatusLength = StrLen(Status.Get());
  if (StatusLength > SETUP_ENTRY_TEXT_MAX_CHARS - 5) {
    // At the limit of 75 the cut below leaves 78 - 75 = 3 characters, just the dots, so Length - 3
    // cannot go below 0.
    StatusLength = SETUP_ENTRY_TEXT_MAX_CHARS - 5;
    Status.Get()[StatusLength] = 0;
  }

  UINTN Length = 0;
  AppendCut(Text, &Length, Name.Get(), SETUP_ENTRY_TEXT_MAX_CHARS);
  AppendCut(Text, &Length, Description.Get(), SETUP_ENTRY_TEXT_MAX_CHARS - Length);
  // Longer than 79 - status: cut to 78 - status characters, the last three "...".
  if (Length > SETUP_ENTRY_TEXT_MAX_CHARS - 1 - StatusLength) {
    // With the 10 characters of "(Disabled)", a body of 69 stays whole and one of 70 is cut to 68,
    // dots included, for 78 in all. A body that AppendCut stopped at 80 is over the limit for any
    // mark, so it gets the dots too.
    Length = SETUP_ENTRY_TEXT_MAX_CHARS - 2 - StatusLength;
    Text[Length - 3] = u'.';
    Text[Length - 2] = u'.';
    Text[Length - 1] = u'.';
    Text[Length] = 0;
  }
  // Added after the cut, so a long name can shorten the body but never the mark.
  AppendCut(Text, &Length, Status.Get(), StatusLength);
  return TRUE;
}

// Each success creates another string in the setup package. To change a text already shown, set it
// under its existing ID as RefreshPage does.
BOOLEAN EntryText(DEVICE_KIND Kind, UINT16 OptionNumber, BOOLEAN Disabled, EFI_STRING_ID *StringId) {
  if (StringId == nullptr) return FALSE;
  *StringId = 0;
  CHAR16 Text[SETUP_ENTRY_TEXT_MAX_CHARS + 1];
  if (!ComposeEntryText(Kind, OptionNumber, Disabled, Text)) return FALSE;
  EFI_HII_HANDLE Setup = SetupPackage(LocateHost());
  if (Setup == nullptr) return FALSE;
  *StringId = HiiCreateString(Setup, Text);
  return *StringId != 0;
}

// ---- Registration, notifications, callbacks -----------------------------------------------------

VOID RegisterBootOrderQuestions() {
  auto *Registry =
      LocateProtocolInterface<QUESTION_CALLBACK_REGISTRY_PROTOCOL>(gQuestionCallbackRegistryProtocolGuid);
  if (Registry == nullptr || Registry->RegisterQuestionCallback == nullptr) return;
  if (EFI_ERROR(Registry->RegisterQuestionCallback(SETUP_QUESTION_LEGACY_BOOT_ORDER, ToggleLegacyEntry))) return;
  if (EFI_ERROR(Registry->RegisterQuestionCallback(SETUP_QUESTION_UEFI_BOOT_ORDER, ToggleUefiEntry))) return;
  PLATFORM_SERVICES_PROTOCOL *Services = LocatePlatformServices();
  // Reached only when both callbacks are registered; the earlier returns skip it.
  if (Services != nullptr && Services->StartupCall != nullptr) Services->StartupCall(Services);
}

VOID EFIAPI BuildUefiPage(EFI_EVENT, VOID *) { BuildPage(DEVICE_KIND_UEFI); }
VOID EFIAPI BuildLegacyPage(EFI_EVENT, VOID *) { BuildPage(DEVICE_KIND_LEGACY); }
VOID EFIAPI RefreshUefiPage(EFI_EVENT, VOID *) { RefreshPage(DEVICE_KIND_UEFI); }
VOID EFIAPI RefreshLegacyPage(EFI_EVENT, VOID *) { RefreshPage(DEVICE_KIND_LEGACY); }

// The expected question is passed along so that a context for the other list is refused before any
// data is read.
EFI_STATUS EFIAPI ToggleUefiEntry(QUESTION_CALLBACK_CONTEXT *Context) {
  return ToggleEntry(DEVICE_KIND_UEFI, SETUP_QUESTION_UEFI_BOOT_ORDER, Context);
}
EFI_STATUS EFIAPI ToggleLegacyEntry(QUESTION_CALLBACK_CONTEXT *Context) {
  return ToggleEntry(DEVICE_KIND_LEGACY, SETUP_QUESTION_LEGACY_BOOT_ORDER, Context);
}

// Points at the live state, which the next build or reset overwrites.
const SETUP_PAGE_STATE *GetSetupPageState(DEVICE_KIND Kind) {
  return Kind < DEVICE_KIND_COUNT ? &gPages.Pages[Kind] : nullptr;
}
EFI_STRING_ID SetupLegacyHintString() { return gPages.LegacyHint; }
// Strings already created in the setup package stay there. Until the next build, refreshes change
// nothing, since Built is FALSE and the hint ID is 0.
VOID ResetSetupPagesState() { ZeroMem(&gPages, sizeof(gPages)); }
