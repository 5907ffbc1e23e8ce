// The password prompt and the entry paths that lead to it.
#include "auth/password_prompt.h"

#include "auth/auth_policy.h"
#include "auth/change_password.h"
#include "auth/credential_records.h"
#include "auth/dialog_lines.h"
#include "auth/gatekeeper_strings.h"
#include "auth/typed_password.h"
#include "interfaces/auth_components.h"
#include "platform/device_path.h"
#include "platform/guids.h"
#include "platform/memory.h"
#include "platform/services.h"
#include "platform/trace.h"
#include "platform/strings.h"

namespace {

// UEFI numbers the function keys in sequence from F1 = 0x0B, so F7 is 0x0B + 6 = 0x11.
constexpr UINT32 kScanF1 = 0x0B;
constexpr UINT32 kScanF7 = 0x11;
// Entry limit for the administrator, power-on and caller-verified prompts; prompts for user
// records take the larger limit below.
constexpr UINT16 kFirmwareMaximumLength = 32;
constexpr UINT16 kUserMaximumLength = 128;
// Counts the terminator, so a title holds at most 84 visible characters.
constexpr UINTN kUserTitleChars = 85;
// A layout list longer than this is cut (a hostile count must not size an allocation).
constexpr UINTN kMaxLayouts = 64;

// ---- Keyboard-layout menu ----------------------------------------------------------------------

EFI_STATUS EFIAPI OnLayoutSelected(const EFI_GUID *Layout) {
  // The dialog calls this through the menu's Selected pointer. The protocol is located again here
  // because the callback receives only the layout GUID and no context.
  if (Layout == nullptr) return EFI_INVALID_PARAMETER;
  KEYBOARD_LAYOUT_PROTOCOL *Keyboard = LocateProtocolInterface<KEYBOARD_LAYOUT_PROTOCOL>(gKeyboardLayoutProtocolGuid);
  if (Keyboard == nullptr || Keyboard->SetLayout == nullptr) return EFI_NOT_FOUND;
  return Keyboard->SetLayout(Layout);
}

// The menu and everything it points to; freed as a whole (names, GUID copies, entries, array,
// title).
class LayoutMenu {
 public:
  // Zeroing makes the destructor valid even when Build never runs, which is the case while the
  // layout selector is suppressed.
  LayoutMenu() { ZeroMem(&Menu_, sizeof(Menu_)); }
  // Copies are barred because two menus would free the same entries, names and title.
  LayoutMenu(const LayoutMenu &) = delete;
  LayoutMenu &operator=(const LayoutMenu &) = delete;
  ~LayoutMenu() {
    // Count_ covers only complete entries, so each pointer followed here was stored by Build. It
    // stays 0 when the entry array itself could not be allocated.
    for (UINTN i = 0; i < Count_; ++i) {
      FreePool(Menu_.Entries[i]->Name);
      FreePool(Menu_.Entries[i]->Guid);
      FreePool(Menu_.Entries[i]);
    }
    FreePool(Menu_.Entries);
    FreePool(Menu_.Title);
  }

  // Fills the menu from the list variant; on any failure of the list the menu has no entries.
  VOID Build(KEYBOARD_LAYOUT_LIST_PROTOCOL *List, BOOLEAN UserVariant, const EFI_GUID *Current) {
    // Asks the list for its size, fetches the elements, then turns each into a menu entry.
    // Everything allocated here belongs to the menu or is freed before the return.
    Menu_.Title = FetchString(GK_STR_KEYBOARD_LAYOUT);
    Menu_.Selected = OnLayoutSelected;
    // One zeroed slot is a list holding just its null terminator, so each early return below
    // leaves a valid empty menu.
    Menu_.Entries = static_cast<KEYBOARD_LAYOUT_MENU_ENTRY **>(AllocateZeroPool(sizeof(VOID *)));
    KEYBOARD_LAYOUT_LIST Fetch = List == nullptr ? nullptr : UserVariant ? List->UserLayouts : List->FirmwareLayouts;
    if (Fetch == nullptr || Menu_.Entries == nullptr) return;
    UINTN Count = 0;
    // The first call passes no buffer and only learns the count. Any answer other than
    // EFI_BUFFER_TOO_SMALL means there is nothing to fetch.
    if (Fetch(nullptr, &Count) != EFI_BUFFER_TOO_SMALL || Count == 0) return;
    if (Count > kMaxLayouts) Count = kMaxLayouts;
    PoolPtr<KEYBOARD_LAYOUT_ELEMENT> Elements(
        static_cast<KEYBOARD_LAYOUT_ELEMENT *>(AllocateZeroPool(Count * sizeof(KEYBOARD_LAYOUT_ELEMENT))));
    if (!Elements) return;
    UINTN Got = Count;
    const EFI_STATUS Status = Fetch(Elements.Get(), &Got);
    // The provider writes Got, and both loops below index Elements with it, so it must not exceed
    // the number of elements allocated.
    if (Got > Count) Got = Count;
    if (!EFI_ERROR(Status)) {
      // One slot more than the entries: with Got = 3 the array has 4 slots and the last stays null
      // as the terminator. If this allocation fails, the empty one-slot array stays in place.
      auto **Entries =
          static_cast<KEYBOARD_LAYOUT_MENU_ENTRY **>(AllocateZeroPool((Got + 1) * sizeof(KEYBOARD_LAYOUT_MENU_ENTRY *)));
      if (Entries != nullptr) {
        FreePool(Menu_.Entries);
        Menu_.Entries = Entries;
        for (UINTN i = 0; i < Got; ++i) {
          auto *Entry = static_cast<KEYBOARD_LAYOUT_MENU_ENTRY *>(AllocateZeroPool(sizeof(KEYBOARD_LAYOUT_MENU_ENTRY)));
          // The GUID is copied because Elements is freed when Build returns, while the menu lives
          // on through the prompt loop.
          auto *Guid = static_cast<EFI_GUID *>(AllocateCopyPool(sizeof(EFI_GUID), &Elements[i].Guid));
          // When memory runs out the menu keeps the entries finished so far. The zeroed remainder
          // of the array still terminates it, and the names not yet moved are freed below.
          if (Entry == nullptr || Guid == nullptr) {
            FreePool(Entry);
            FreePool(Guid);
            break;
          }
          Entry->Name = Elements[i].Name;  // taken over
          // Clearing the source pointer leaves the name with one owner; otherwise the loop at the
          // end would free a name the menu still shows.
          Elements[i].Name = nullptr;
          Entry->Guid = Guid;
          // Count_ is still the index of the entry being added. Without a match Preselected stays
          // 0, the first entry.
          if (Current != nullptr && CompareMem(Guid, Current, sizeof(EFI_GUID)) == 0)
            Menu_.Preselected = static_cast<UINT16>(Count_);
          Entries[Count_++] = Entry;
        }
      }
    }
    // Names the menu did not take over.
    for (UINTN i = 0; i < Got; ++i) FreePool(Elements[i].Name);
  }

  // The pointer is valid only while this object lives, so the menu is declared outside the prompt
  // loop that passes it to the dialog.
  KEYBOARD_LAYOUT_MENU *Menu() { return &Menu_; }

 private:
  KEYBOARD_LAYOUT_MENU Menu_;
  UINTN Count_ = 0;
};

// ---- F1: the companion application -------------------------------------------------------------

VOID StartCompanionApplication() {
  // Builds the application's path from the device path of the volume this driver was loaded from
  // plus a firmware file node, then loads and starts it. Every failure returns silently and the
  // prompt simply comes up again.
  EFI_LOADED_IMAGE_PROTOCOL *Self = HandleInterface<EFI_LOADED_IMAGE_PROTOCOL>(gImageHandle, gEfiLoadedImageProtocolGuid);
  if (Self == nullptr) return;
  EFI_DEVICE_PATH_PROTOCOL *Volume = HandleDevicePath(Self->DeviceHandle);
  if (Volume == nullptr) return;
  MEDIA_FW_VOL_FILEPATH_DEVICE_PATH Node;
  Node.Header.Type = MEDIA_DEVICE_PATH;
  Node.Header.SubType = MEDIA_PIWG_FW_FILE_DP;
  SetNodeLength(&Node.Header, sizeof(Node));
  Node.FvFileName = gF1CompanionAppFileGuid;
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> Path(AppendDevicePathNode(Volume, &Node.Header));
  if (!Path) return;
  EFI_HANDLE App = nullptr;
  const EFI_STATUS Load = gBS->LoadImage(TRUE, gImageHandle, Path.Get(), nullptr, 0, &App);
  if (EFI_ERROR(Load)) {
    // LoadImage can return an error such as EFI_SECURITY_VIOLATION and still hand out an image
    // handle, which then has to be unloaded.
    if (App != nullptr) gBS->UnloadImage(App);
    return;
  }
  static const UINT8 kOption = 0x31;  // "1"
  PoolPtr<UINT8> Options(static_cast<UINT8 *>(AllocateCopyPool(1, &kOption)));
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = HandleInterface<EFI_LOADED_IMAGE_PROTOCOL>(App, gEfiLoadedImageProtocolGuid);
  if (!Options || Loaded == nullptr) {
    gBS->UnloadImage(App);
    return;
  }
  Loaded->LoadOptionsSize = 1;
  // The image only borrows this buffer. StartImage returns after the application has exited, and
  // Options frees the byte after that.
  Loaded->LoadOptions = Options.Get();
  gBS->StartImage(App, nullptr, nullptr);
}

// ---- Prompt settings ---------------------------------------------------------------------------

// The title of a user record's prompt: Domain + "\" + Name (the backslash also without a domain).
CHAR16 *UserTitle(const CREDENTIAL_RECORD &Record) {
  // The caller frees the result. Domain "CORP" with name "ann" gives "CORP\ann"; an empty domain
  // gives "\ann".
  auto *Title = static_cast<CHAR16 *>(AllocateZeroPool(kUserTitleChars * sizeof(CHAR16)));
  if (Title == nullptr) return nullptr;
  CHAR16 Domain[kCredentialDomainChars];
  CHAR16 Name[kCredentialNameChars];
  CopyMem(Domain, Record.Domain, sizeof(Domain));
  CopyMem(Name, Record.Name, sizeof(Name));
  // The record's arrays may be filled to the last character, so the local copies are terminated by
  // force before the string functions read them.
  Domain[kCredentialDomainChars - 1] = 0;
  Name[kCredentialNameChars - 1] = 0;
  StrCpyS(Title, kUserTitleChars, Domain);
  StrCatS(Title, kUserTitleChars, u"\\");
  StrCatS(Title, kUserTitleChars, Name);
  return Title;
}

// Picks the store call and credential class by record kind. Only an administrator record without
// UseVerifyOnly goes through AuthenticateCredential; power-on and user records are always just
// verified, the latter under the user class.
BOOLEAN CheckTypedPassword(CREDENTIAL_STORE_PROTOCOL *Store, const CREDENTIAL_RECORD &Record, RecordKind Kind,
                           const PROMPT_FLAGS &Flags, TypedPassword &Typed) {
  switch (Kind) {
    case RecordKind::Administrator:
      if (Flags.UseVerifyOnly)
        return Store->VerifyCredential(Record.Id, kCredentialClassFirmware, kCredentialKindPassword, Typed.Text(),
                                       Typed.Bytes());
      return Store->AuthenticateCredential(Record.Id, kCredentialClassFirmware, kCredentialKindPassword, Typed.Text(),
                                           Typed.Bytes());
    case RecordKind::PowerOn:
      return Store->VerifyCredential(Record.Id, kCredentialClassFirmware, kCredentialKindPassword, Typed.Text(),
                                     Typed.Bytes());
    default:
      return Store->VerifyCredential(Record.Id, kCredentialClassUser, kCredentialKindPassword, Typed.Text(),
                                     Typed.Bytes());
  }
}

}  // namespace

VOID ShowMessageBox(POST_DIALOG_PROTOCOL *Dialog, EFI_STRING_ID Title, EFI_STRING_ID Message) {
  // Does nothing without a usable dialog, so callers need not check first.
  if (Dialog == nullptr || Dialog->ListBox == nullptr) return;
  PoolPtr<CHAR16> TitleText(FetchStringWithFallback(Title));
  DialogLines Lines;
  Lines.Add(FetchStringWithFallback(Message));
  PoolPtr<CHAR16> Ok(FetchStringWithFallback(GK_STR_OK));
  DIALOG_ITEM Button = {Ok.Get(), 0};
  // The item list ends with a null pointer. With a single button the selection carries no
  // information and is dropped.
  DIALOG_ITEM *Items[2] = {&Button, nullptr};
  UINT64 Selected = 0;
  Dialog->ListBox(TitleText.Get(), nullptr, Lines.List(), Items, 0, TRUE, FALSE, 0, &Selected, FALSE, FALSE, TRUE);
}

// Prompts for one record's password until it is accepted, the attempts run out, the user cancels
// or the dialog keeps failing. Returns before the layout is touched leave directly; after that
// every path runs through the end, which restores the default layout.
EFI_STATUS RunPasswordPrompt(const CREDENTIAL_RECORD *Record, const PROMPT_FLAGS &Flags) {
  EFI_STATUS Status;
  KEYBOARD_LAYOUT_PROTOCOL *Keyboard = nullptr;
  KEYBOARD_LAYOUT_LIST_PROTOCOL *List = nullptr;
  Status = gBS->LocateProtocol(&gKeyboardLayoutProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Keyboard));
  if (EFI_ERROR(Status) || Keyboard == nullptr) return EFI_ERROR(Status) ? Status : EFI_NOT_FOUND;
  Status = gBS->LocateProtocol(&gKeyboardLayoutListProtocolGuid, nullptr, reinterpret_cast<VOID **>(&List));
  if (EFI_ERROR(Status) || List == nullptr) return EFI_ERROR(Status) ? Status : EFI_NOT_FOUND;
  CREDENTIAL_STORE_PROTOCOL *Store = LocateCredentialStore(&Status);
  if (Store == nullptr) return Status;
  // Checked after the lookups, so a missing keyboard or store protocol is reported even without a
  // record.
  if (Record == nullptr) return EFI_SUCCESS;
  POST_DIALOG_PROTOCOL *Dialog = nullptr;
  Status = gBS->LocateProtocol(&gPostDialogProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Dialog));
  // A missing dialog does not return here: the error skips the prompt and the lock screen, and is
  // returned at the end after the layout reset.
  if (!EFI_ERROR(Status) && Dialog == nullptr) Status = EFI_NOT_FOUND;

  BOOLEAN Verified = FALSE;
  if (!EFI_ERROR(Status)) {
    const RecordKind Kind = ClassifyRecord(*Record);
    const BOOLEAN IsUser = Kind != RecordKind::Administrator && Kind != RecordKind::PowerOn;
    const BOOLEAN IsPowerOn = Kind == RecordKind::PowerOn;
    // The record's layout is set before the menu is built, because GetCurrentLayout below then
    // reports it and the menu preselects it.
    const EFI_STATUS KeyboardStatus =
        IsUser ? (Keyboard->SetUserLayout != nullptr ? Keyboard->SetUserLayout(Record->LayoutIndex) : EFI_UNSUPPORTED)
               : (Keyboard->SetDefaultLayout != nullptr ? Keyboard->SetDefaultLayout() : EFI_UNSUPPORTED);
    PoolPtr<CHAR16> Title(IsUser ? UserTitle(*Record)
                                 : FetchString(IsPowerOn ? GK_STR_POST_POWER_ON_PASSWORD : GK_STR_ADMIN_PASSWORD));
    const UINT16 Limit = IsUser ? kUserMaximumLength : kFirmwareMaximumLength;
    DialogLines Lines;
    Lines.Add(FetchStringWithFallback(GK_STR_ENTER_PASSWORD));
    if (IsPowerOn) {
      Lines.Add(FetchStringWithFallback(GK_STR_EMPTY));
      // The variant that mentions Esc exists only in en-US, so in other languages only the
      // fallback fetch yields a text for it.
      Lines.Add(FetchStringWithFallback(AdminOfferedAtPowerOn() ? GK_STR_PRESS_F7 : GK_STR_PRESS_F7_OR_ESC));
    }
    HotKeyList HotKeys;
    HotKeys.Add(kScanF1);
    if (IsPowerOn) HotKeys.Add(kScanF7);
    const BOOLEAN Suppressed = LayoutSelectorSuppressed();
    LayoutMenu Menu;
    if (!Suppressed) {
      EFI_GUID Current = {};
      const BOOLEAN HaveCurrent = Keyboard->GetCurrentLayout != nullptr && !EFI_ERROR(Keyboard->GetCurrentLayout(&Current));
      Menu.Build(List, IsUser, HaveCurrent ? &Current : nullptr);
    }

    // Without the right layout the typed characters could not be relied on, so a layout error
    // grants no attempts. The loop is skipped and the prompt ends as a failed one.
    UINTN AttemptsLeft = EFI_ERROR(KeyboardStatus) ? 0 : kPromptAttempts;
    UINTN Failures = 0;
    while (AttemptsLeft > 0) {
      // Key starts at zero in each pass, so a hot key from the previous pass cannot be taken for a
      // new one.
      EFI_INPUT_KEY Key = {0, 0};
      TypedPassword Typed;
      EFI_STATUS Shown;
      if (Suppressed)
        Shown = Dialog->PasswordEntryWithHotKeys(Title.Get(), nullptr, Lines.List(), HotKeys.Head(), &Key, TRUE, Limit,
                                                 Typed.LengthOut(), Typed.TextOut());
      else
        Shown = Dialog->PasswordEntryWithHotKeysAndLayout(Title.Get(), nullptr, Lines.List(), HotKeys.Head(), &Key,
                                                          TRUE, Limit, Menu.Menu(), Typed.LengthOut(), Typed.TextOut());
      // Escape ends the prompt only if the caller allowed it. Otherwise it falls to the next
      // branch, which shows the dialog again without charging an attempt or a failure.
      if (Shown == EFI_ABORTED && Flags.EscapeCancels) {
        Status = EFI_ABORTED;
        break;
      }
      if (EFI_ERROR(Shown)) {
        // Only consecutive dialog errors count, since a successful display resets Failures. The
        // limit keeps a broken dialog from looping forever, as errors use up no attempts.
        if (Shown != EFI_ABORTED && ++Failures >= kMaxDialogFailures) {
          Status = Shown;
          break;
        }
        continue;
      }
      Failures = 0;
      // Function keys arrive as a scan code with a zero character. Anything typed before the key
      // is discarded and no attempt is charged.
      if (Key.ScanCode == kScanF1 && Key.UnicodeChar == 0) {
        Typed.Wipe();
        StartCompanionApplication();
        continue;
      }
      if (Key.ScanCode == kScanF7 && Key.UnicodeChar == 0 && IsPowerOn) {
        Typed.Wipe();
        BOOLEAN ChangeVerified = FALSE;
        // The change dialog gets the address of the attempt counter, so both screens draw on one
        // budget; if it comes back as 0, this loop ends. A password verified there also completes
        // this prompt.
        ChangePowerOnPassword(Record, Dialog, Store, &ChangeVerified, &AttemptsLeft);
        if (ChangeVerified) {
          Verified = TRUE;
          break;
        }
        continue;
      }
      Verified = CheckTypedPassword(Store, *Record, Kind, Flags, Typed);
      if (Verified && Flags.ReturnPassword && Flags.Buffer != nullptr && Flags.BufferSize != nullptr) {
        const UINTN Bytes = Typed.Bytes();
        // BufferSize goes in as the capacity in bytes and comes back as the password's full size.
        // With capacity 16 and a 20-byte password, 16 bytes are copied and 20 is reported, which
        // tells the caller the copy was cut. This must happen before the wipe.
        const UINTN Copy = *Flags.BufferSize < Bytes ? *Flags.BufferSize : Bytes;
        CopyMem(Flags.Buffer, Typed.Text(), Copy);
        *Flags.BufferSize = static_cast<UINT16>(Bytes);
      }
      Typed.Wipe();
      if (!Verified) Lines.Replace(0, FetchString(GK_STR_ENTER_PASSWORD_AGAIN));
      --AttemptsLeft;
      TraceInfo("prompt: password %a, %u attempts left", Verified ? "accepted" : "refused",
                static_cast<UINT32>(AttemptsLeft));
      PlayVerdictSound(Verified);
      if (Verified) break;
    }
  }
  // Status is still a success only when the attempts ran out or the layout could not be set.
  // Escape and dialog errors have already put their code in Status, so they bypass the lock
  // screen.
  if (!Verified && !EFI_ERROR(Status)) {
    if (Flags.LockOnFailure) ShowLockScreen();
    Status = EFI_SECURITY_VIOLATION;
  }
  // A user record may have switched the layout, and so may the menu; later screens get the default
  // one back.
  if (Keyboard->SetDefaultLayout != nullptr) Keyboard->SetDefaultLayout();
  TraceInfo("prompt: ends with %r", Verified ? EFI_SUCCESS : Status);
  return Verified ? EFI_SUCCESS : Status;
}

// Decides whether the administrator prompt is needed at all. Without an administrator record, or
// with an administrator already signed in, it succeeds without showing anything.
EFI_STATUS AdministratorEntryPath(const PROMPT_FLAGS &Flags) {
  CREDENTIAL_RECORD Admin;
  CREDENTIAL_RECORD SignedIn;
  ZeroMem(&Admin, sizeof(Admin));
  ZeroMem(&SignedIn, sizeof(SignedIn));
  EFI_STATUS Status;
  CREDENTIAL_STORE_PROTOCOL *Store = LocateCredentialStore(&Status);
  if (Store == nullptr) return Status;
  UINTN Count = 0;
  Status = ReadSingleRecord(Store, kAdminRecordName, &Admin, &Count);
  // Only a missing record counts as having no administrator password; any other read error goes to
  // the caller as a failure.
  if (Status == EFI_NOT_FOUND) return EFI_SUCCESS;
  if (EFI_ERROR(Status)) return Status;
  if (Count == 0) return EFI_SUCCESS;
  UINTN Size = sizeof(SignedIn);
  if (!EFI_ERROR(Store->GetSignedInRecord(&Size, &SignedIn))) {
    if (SignedIn.Role == kCredentialRoleAdministrator) return EFI_SUCCESS;
    // Another account's sign-in ends before the prompt appears. Nothing here restores it, so it
    // stays ended even if the prompt is cancelled.
    Store->SignOut();
  }
  SwitchToPromptDisplayMode();
  return RunPasswordPrompt(&Admin, Flags);
}

// Same loop as RunPasswordPrompt, but the caller's callback judges the password. There are no hot
// keys, Escape always cancels, and running out of attempts shows no lock screen. The credential
// store only has to be present; no record is read from it.
EFI_STATUS CallerVerifiedPrompt(BOOLEAN AdminOnly, PASSWORD_VERIFY_CALLBACK Verify, VOID *Context) {
  EFI_STATUS Status;
  KEYBOARD_LAYOUT_PROTOCOL *Keyboard = nullptr;
  KEYBOARD_LAYOUT_LIST_PROTOCOL *List = nullptr;
  Status = gBS->LocateProtocol(&gKeyboardLayoutProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Keyboard));
  if (EFI_ERROR(Status) || Keyboard == nullptr) return EFI_ERROR(Status) ? Status : EFI_NOT_FOUND;
  Status = gBS->LocateProtocol(&gKeyboardLayoutListProtocolGuid, nullptr, reinterpret_cast<VOID **>(&List));
  if (EFI_ERROR(Status) || List == nullptr) return EFI_ERROR(Status) ? Status : EFI_NOT_FOUND;
  CREDENTIAL_STORE_PROTOCOL *Store = LocateCredentialStore(&Status);
  if (Store == nullptr) return Status;
  POST_DIALOG_PROTOCOL *Dialog = nullptr;
  Status = gBS->LocateProtocol(&gPostDialogProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Dialog));
  if (!EFI_ERROR(Status) && Dialog == nullptr) Status = EFI_NOT_FOUND;
  if (EFI_ERROR(Status)) {
    if (Keyboard->SetDefaultLayout != nullptr) Keyboard->SetDefaultLayout();
    return Status;
  }
  // Without a verifier nothing can be accepted.
  if (Verify == nullptr) Status = EFI_INVALID_PARAMETER;

  BOOLEAN Verified = FALSE;
  const EFI_STATUS KeyboardStatus = Keyboard->SetDefaultLayout != nullptr ? Keyboard->SetDefaultLayout() : EFI_UNSUPPORTED;
  // An error in Status, such as the one for a missing verifier, is returned unchanged. A layout
  // failure leaves Status successful, so it becomes EFI_SECURITY_VIOLATION below.
  if (!EFI_ERROR(Status) && !EFI_ERROR(KeyboardStatus)) {
    PoolPtr<CHAR16> Title(FetchString(GK_STR_COMMAND_AUTHENTICATION));
    DialogLines Lines;
    // Both texts exist only in en-US, so other languages depend on the fallback.
    Lines.Add(FetchStringWithFallback(AdminOnly ? GK_STR_ENTER_ADMIN : GK_STR_ENTER_ADMIN_OR_POWER_ON));
    const BOOLEAN Suppressed = LayoutSelectorSuppressed();
    LayoutMenu Menu;
    if (!Suppressed) {
      EFI_GUID Current = {};
      const BOOLEAN HaveCurrent = Keyboard->GetCurrentLayout != nullptr && !EFI_ERROR(Keyboard->GetCurrentLayout(&Current));
      Menu.Build(List, FALSE, HaveCurrent ? &Current : nullptr);
    }
    SwitchToPromptDisplayMode();
    UINTN AttemptsLeft = kPromptAttempts;
    UINTN Failures = 0;
    while (AttemptsLeft > 0) {
      TypedPassword Typed;
      EFI_STATUS Shown;
      if (Suppressed)
        Shown = Dialog->TextEntry(Title.Get(), nullptr, Lines.List(), TRUE, kFirmwareMaximumLength, Typed.LengthOut(),
                                  Typed.TextOut());
      else
        Shown = Dialog->PasswordEntryWithLayout(Title.Get(), nullptr, Lines.List(), TRUE, kFirmwareMaximumLength,
                                                Menu.Menu(), Typed.LengthOut(), Typed.TextOut());
      if (Shown == EFI_ABORTED) {
        Status = EFI_ABORTED;
        break;
      }
      if (EFI_ERROR(Shown)) {
        // Escape has already left the loop, so each error counted here is a real dialog failure.
        if (++Failures >= kMaxDialogFailures) {
          Status = Shown;
          break;
        }
        continue;
      }
      Failures = 0;
      // The callback sees the text only during this call, as it is wiped right after; a verifier
      // that needs it later must take its own copy.
      Verified = Verify(Context, Typed.Text(), Typed.Bytes(), AdminOnly);
      Typed.Wipe();
      if (!Verified) Lines.Replace(0, FetchString(GK_STR_ENTER_PASSWORD_AGAIN));
      --AttemptsLeft;
      TraceInfo("prompt: password %a, %u attempts left", Verified ? "accepted" : "refused",
                static_cast<UINT32>(AttemptsLeft));
      PlayVerdictSound(Verified);
      if (Verified) break;
    }
  }
  // Reached with a successful Status when all attempts were refused or the default layout could
  // not be set. Cancelling and dialog errors keep their own codes.
  if (!Verified && !EFI_ERROR(Status)) Status = EFI_SECURITY_VIOLATION;
  if (Keyboard->SetDefaultLayout != nullptr) Keyboard->SetDefaultLayout();
  TraceInfo("prompt: ends with %r", Verified ? EFI_SUCCESS : Status);
  return Verified ? EFI_SUCCESS : Status;
}
