// Gatekeeper's outside components on the emulated platform, and the service-operation moments.
#include "emulator/auth_platform.h"

#include <algorithm>
#include <cstring>

#include "emulator/boot_records.h"
#include "emulator/credentials.h"
#include "emulator/machine_keys.h"
#include "emulator/pi_platform.h"
#include "emulator/smm.h"
#include "fakes/credential_store.h"
#include "interfaces/auth_components.h"
#include "interfaces/credential_store.h"
#include "interfaces/platform_services.h"
#include "interfaces/post_authentication.h"
#include "interfaces/post_dialog.h"
#include "platform/uefi_smbios.h"

namespace emu {

// A name added here also needs a branch in RunAuthenticationMoment. A name that matches none of
// the comparisons there makes no call, yet is still recorded with EFI_SUCCESS.
const std::vector<std::string> kAuthenticationMoments = {
    "authenticate_admin",           "authenticate_admin_cancelable",  "authenticate_user",
    "process_pending_power_on_password", "is_admin_authorized",        "authenticate_admin_verify_only",
    "authenticate_admin_return_password", "authenticate_with_verifier"};

namespace {

// Carries a configuration error out of the nested readers to the single catch in
// ParseAuthPlatform. Where is the dotted path of the offending member, for example
// "platform.keyboard_layouts.current".
struct BadAuth {
  std::string Where, What;
};
[[noreturn]] void Fail(const std::string &Where, const std::string &What) { throw BadAuth{Where, What}; }

bool ReadBool(const nlohmann::json &V, const std::string &Where) {
  if (!V.is_boolean()) Fail(Where, std::string("expected true or false, got ") + V.type_name());
  return V.get<bool>();
}

// Rejects misspelled members instead of ignoring them: a key that is neither in Known nor a
// comment member is reported under its own path. A value that is not an object fails before its
// members are looked at.
void CheckKeys(const nlohmann::json &V, const std::string &Where, std::initializer_list<const char *> Known) {
  if (!V.is_object()) Fail(Where, std::string("expected an object, got ") + V.type_name());
  for (auto It = V.begin(); It != V.end(); ++It) {
    bool Ok = false;
    for (const char *K : Known) Ok = Ok || It.key() == K;
    if (!Ok && !IsCommentMember(It.key(), It.value())) Fail(Where + "." + It.key(), UnknownKeyReason(Known));
  }
}

// Negative numbers and fractions fail the type test. The range test runs on the full 64 bits
// before the cast, so 4294967296 is rejected and does not wrap to 0.
unsigned ReadSmall(const nlohmann::json &V, const std::string &Where, unsigned Max) {
  if (!V.is_number_unsigned()) Fail(Where, "expected a non-negative integer");
  const uint64_t U = V.get<uint64_t>();
  if (U > Max) Fail(Where, "value " + std::to_string(U) + " is above " + std::to_string(Max));
  return static_cast<unsigned>(U);
}

// ---- State of the current boot ---------------------------------------------------------------

struct AuthBoot {
  // A copy taken when the boot's components are installed. The protocol functions read this copy,
  // so a description set later does not change a boot in progress.
  AuthPlatformDescription D;
  AuthPlatformCounters Counters;
  bool NobodyAtKeyboard = false;  // a dialog found no answer left
  std::vector<uint8_t> Type1;     // the SMBIOS record (formatted area and the string-set end)
  std::vector<EFI_GUID> LayoutGuids;
  // Index of the next scripted capture in D.Captures. It moves forward within a boot and starts
  // again at 0 when the components are installed.
  size_t NextCapture = 0;
  // SensorPicture points into this buffer, so the vector must not be resized or replaced without
  // setting the picture again.
  std::vector<uint8_t> SensorBitmap;  // the sensor's own picture
  DIALOG_PICTURE SensorPicture = {};
};

// One state for the whole process. The protocol functions receive no context that leads back to
// their machine's description, so they reach it through this function. InstallAuthPlatform
// replaces the contents, and the object itself stays at the same address.
AuthBoot &Boot() {
  static AuthBoot B;
  return B;
}

// Max bounds the walk in case a driver passes a string without a terminator. A null pointer
// becomes an empty text, so callers need no check of their own.
std::string Text(const CHAR16 *S, size_t Max = 4096) {
  if (S == nullptr) return "";
  std::u16string U;
  for (size_t i = 0; i < Max && S[i] != 0; ++i) U.push_back(S[i]);
  return Narrow(U);
}

// The driver passes an array of pointers that ends with a null. At most 64 lines are taken, so an
// array that lacks its end still yields a finite record.
std::vector<std::string> LineTexts(DIALOG_LINE **Lines) {
  std::vector<std::string> Out;
  for (size_t i = 0; Lines != nullptr && Lines[i] != nullptr && i < 64; ++i) Out.push_back(Text(Lines[i]->Text));
  return Out;
}

// The list is circular and its head carries no entry, so the walk starts at the first link and
// stops when it is back at the head. Guard ends it after 16 entries if a damaged list never
// returns there.
std::vector<std::string> HotKeyNames(LIST_ENTRY *Head) {
  std::vector<std::string> Out;
  if (Head == nullptr) return Out;
  size_t Guard = 0;
  for (LIST_ENTRY *L = Head->ForwardLink; L != nullptr && L != Head && Guard++ < 16; L = L->ForwardLink) {
    // The link's address is used as the entry's address, which holds as long as the link is the
    // first member of HOTKEY_ENTRY.
    const UINT32 Scan = reinterpret_cast<HOTKEY_ENTRY *>(L)->ScanCode;
    // The number comes from the distance to kScanF1: a code four above it prints as "F5". Codes
    // outside F1 to F12 keep their plain number.
    Out.push_back(Scan >= kScanF1 && Scan <= kScanF12 ? "F" + std::to_string(Scan - kScanF1 + 1)
                                                      : "scan " + std::to_string(Scan));
  }
  return Out;
}

// Uses the same walk and the same limit of 16 as HotKeyNames, so the keys accepted as answers are
// the ones named in the screen record.
bool HasHotKey(LIST_ENTRY *Head, uint16_t Scan) {
  if (Head == nullptr) return false;
  size_t Guard = 0;
  for (LIST_ENTRY *L = Head->ForwardLink; L != nullptr && L != Head && Guard++ < 16; L = L->ForwardLink)
    if (reinterpret_cast<HOTKEY_ENTRY *>(L)->ScanCode == Scan) return true;
  return false;
}

// Gives both the length of the recorded layout list and the bound for a scripted layout index, so
// an index that passes the check refers to a name in the record.
size_t MenuCount(KEYBOARD_LAYOUT_MENU *Menu) {
  size_t N = 0;
  while (Menu != nullptr && Menu->Entries != nullptr && Menu->Entries[N] != nullptr && N < 256) ++N;
  return N;
}

// Shows the screen and takes an answer; false when nobody is at the keyboard.
bool Show(ScreenRecord S, Answer *A) {
  Machine *M = Machine::Current();
  // After the answers have run out once, later calls return here without asking the machine again.
  // A missing machine also gives false but leaves the flag alone, and NoAnswer turns that
  // difference into two statuses.
  if (M == nullptr || Boot().NobodyAtKeyboard) return false;
  if (!M->ShowScreen(std::move(S), A)) {
    Boot().NobodyAtKeyboard = true;
    return false;
  }
  return true;
}

// "124x105, 39114 bytes" of a bitmap descriptor; "" when there is none.
std::string PictureText(const DIALOG_PICTURE *Picture) {
  // A bitmap file keeps its width at offset 18 and its height at offset 22, four bytes each, so 26
  // bytes is the least that can be read. Shorter data counts as no picture.
  if (Picture == nullptr || Picture->Bitmap == nullptr || Picture->Size < 26) return "";
  const uint8_t *B = static_cast<const uint8_t *>(Picture->Bitmap);
  int32_t W, H;
  // Copied bytewise because offsets 18 and 22 need not be aligned for a 32-bit read.
  std::memcpy(&W, B + 18, 4);
  std::memcpy(&H, B + 22, 4);
  return std::to_string(W) + "x" + std::to_string(H) + ", " + std::to_string(Picture->Size) + " bytes";
}

// To be called after Show has returned false. EFI_NOT_READY means the script has no answer left;
// EFI_ABORTED covers the case where Show failed without setting the flag, that is, without a
// current machine.
EFI_STATUS NoAnswer() { return Boot().NobodyAtKeyboard ? EFI_NOT_READY : EFI_ABORTED; }

// A text entry of any slot. Key and HotKeys null for slots without hot keys; Menu null without a
// layout menu.
EFI_STATUS TextEntry(unsigned Slot, const CHAR16 *Title, DIALOG_LINE **Lines, BOOLEAN Masked, UINT16 MaxLength,
                     LIST_ENTRY *HotKeys, EFI_INPUT_KEY *Key, KEYBOARD_LAYOUT_MENU *Menu, UINT16 *Length,
                     CHAR16 **Out) {
  ScreenRecord S;
  S.Component = "post_dialog";
  S.HasSlot = true;
  S.Slot = Slot;
  S.Title = Text(Title);
  S.Lines = LineTexts(Lines);
  // More than a note for the record: AnswerScriptedEntry reads this member back to decide whether
  // the typed text is watched as a secret.
  S.Extra["masked"] = Masked != 0;
  S.Extra["max_length"] = MaxLength;
  // A slot without hot keys leaves the member out, while a slot with an empty hot-key list records
  // an empty array, so the two cases stay distinguishable.
  if (HotKeys != nullptr) S.Extra["hot_keys"] = HotKeyNames(HotKeys);
  if (Menu != nullptr) {
    nlohmann::ordered_json L = nlohmann::ordered_json::array();
    for (size_t i = 0; i < MenuCount(Menu); ++i) L.push_back(Text(Menu->Entries[i]->Name));
    S.Extra["layout_menu"] = {{"title", Text(Menu->Title)}, {"layouts", L}, {"preselected", Menu->Preselected}};
  }
  return AnswerScriptedEntry(S, MaxLength, HotKeys, Key, Menu, Length, Out);
}

// Adds the screen directly and takes nothing from the script, so a message between two entries
// does not use up the answer meant for the second one.
EFI_STATUS EFIAPI DialogMessage(const CHAR16 *Title, VOID *, DIALOG_LINE **Lines, VOID *) {
  Machine *M = Machine::Current();
  if (M == nullptr) return EFI_NOT_READY;
  ScreenRecord S;
  S.Component = "post_dialog";
  S.HasSlot = true;
  S.Slot = 0;
  S.Title = Text(Title);
  S.Lines = LineTexts(Lines);
  S.Answer = "none (a message)";
  M->Records().AddScreen(std::move(S));
  return EFI_SUCCESS;
}

// This and the three other entry functions differ in the slot number they record and in whether
// they pass hot keys and a layout menu on. The reading of answers is the same for all four.
EFI_STATUS EFIAPI DialogTextEntry(const CHAR16 *Title, VOID *, DIALOG_LINE **Lines, BOOLEAN Masked, UINT16 Max,
                                  UINT16 *Length, CHAR16 **Out) {
  return TextEntry(4, Title, Lines, Masked, Max, nullptr, nullptr, nullptr, Length, Out);
}

EFI_STATUS EFIAPI DialogEntryWithLayout(const CHAR16 *Title, VOID *, DIALOG_LINE **Lines, BOOLEAN Masked, UINT16 Max,
                                        KEYBOARD_LAYOUT_MENU *Menu, UINT16 *Length, CHAR16 **Out) {
  return TextEntry(8, Title, Lines, Masked, Max, nullptr, nullptr, Menu, Length, Out);
}

EFI_STATUS EFIAPI DialogEntryWithHotKeys(const CHAR16 *Title, VOID *, DIALOG_LINE **Lines, LIST_ENTRY *HotKeys,
                                         EFI_INPUT_KEY *Key, BOOLEAN Masked, UINT16 Max, UINT16 *Length, CHAR16 **Out) {
  return TextEntry(11, Title, Lines, Masked, Max, HotKeys, Key, nullptr, Length, Out);
}

EFI_STATUS EFIAPI DialogEntryWithHotKeysAndLayout(const CHAR16 *Title, VOID *, DIALOG_LINE **Lines,
                                                  LIST_ENTRY *HotKeys, EFI_INPUT_KEY *Key, BOOLEAN Masked, UINT16 Max,
                                                  KEYBOARD_LAYOUT_MENU *Menu, UINT16 *Length, CHAR16 **Out) {
  return TextEntry(12, Title, Lines, Masked, Max, HotKeys, Key, Menu, Length, Out);
}

EFI_STATUS EFIAPI DialogListBox(const CHAR16 *Title, DIALOG_PICTURE *Picture, DIALOG_LINE **Lines, DIALOG_ITEM **Items,
                                UINTN, BOOLEAN, BOOLEAN, UINTN, UINT64 *Selected, BOOLEAN, BOOLEAN, BOOLEAN MessageBox) {
  Machine *M = Machine::Current();
  // Selected is required even for a message box, because that path writes 0 to it.
  if (M == nullptr || Selected == nullptr) return EFI_INVALID_PARAMETER;
  ScreenRecord S;
  S.Component = "post_dialog";
  S.HasSlot = true;
  S.Slot = 10;
  S.Title = Text(Title);
  S.Lines = LineTexts(Lines);
  size_t Count = 0;
  while (Items != nullptr && Items[Count] != nullptr && Count < 256) S.Items.push_back(Text(Items[Count++]->Text));
  if (!PictureText(Picture).empty()) S.Extra["picture"] = PictureText(Picture);
  // This branch comes before the keyboard test, so a message box still succeeds when the script
  // has run out, and it consumes no answer.
  if (MessageBox) {
    // One button: acknowledged without an answer.
    S.Extra["message_box"] = true;
    S.Answer = "none (a message box)";
    M->Records().AddScreen(std::move(S));
    *Selected = 0;
    return EFI_SUCCESS;
  }
  if (Boot().NobodyAtKeyboard) return EFI_NOT_READY;
  // An answer that does not fit is consumed and the list is shown again. With three items, a
  // selection of index 5 is dropped and the next answer is tried, until one fits or none is left.
  for (;;) {
    Answer A;
    if (!Show(S, &A)) return NoAnswer();
    if (A.Kind == AnswerKind::Select && A.Index < Count) {
      *Selected = A.Index;
      return EFI_SUCCESS;
    }
    if (A.Kind == AnswerKind::Key && A.ScanCode == kScanEscape) return EFI_ABORTED;
    // Enter picks the first item. On an empty list there is nothing to pick, so Enter is ignored
    // and the loop ends with Escape or with the end of the script.
    if (A.Kind == AnswerKind::Key && A.ScanCode == 0 && A.Unicode == u'\r' && Count > 0) {
      *Selected = 0;
      return EFI_SUCCESS;
    }
  }
}

// The order of the initializers is the order of the protocol's members. The slot numbers the
// functions record (0, 4, 8, 10, 11, 12) rise in the same order, so a moved entry would make the
// records wrong.
POST_DIALOG_PROTOCOL gDialog = {DialogMessage, {},      DialogTextEntry, {}, DialogEntryWithLayout, nullptr,
                                DialogListBox, DialogEntryWithHotKeys, DialogEntryWithHotKeysAndLayout};

// ---- The fingerprint screens and the sensor --------------------------------------------------

EFI_STATUS EFIAPI UserListShow(const CHAR16 *Title, DIALOG_PICTURE *Picture, UINTN, USER_LIST_ITEM **Items,
                               DIALOG_LINE **Lines, UINT16 *Selection, UINT64 *Status, BOOLEAN ListMode) {
  // This dialog does not wait. The return value says that the screen was shown, and *Status
  // carries the outcome: EFI_NOT_READY while a swipe is awaited, EFI_ABORTED after Escape,
  // EFI_SUCCESS with *Selection set after a choice. *Selection is left untouched in the first two
  // cases.
  Machine *M = Machine::Current();
  if (M == nullptr || Selection == nullptr || Status == nullptr) return EFI_INVALID_PARAMETER;
  ScreenRecord S;
  S.Component = "user_list_dialog";
  S.Title = Text(Title);
  S.Lines = LineTexts(Lines);
  size_t Count = 0;
  while (Items != nullptr && Items[Count] != nullptr && Count < 256) S.Items.push_back(Text(Items[Count++]->Text));
  if (!PictureText(Picture).empty()) S.Extra["picture"] = PictureText(Picture);
  S.Extra["list_mode"] = ListMode != 0;
  *Status = EFI_NOT_READY;
  // Peek leaves the answer in the script. A text meant for a password prompt that follows must not
  // be lost just because this screen was shown first, so Take is called once the answer is known
  // to fit.
  const Answer *Next = Boot().NobodyAtKeyboard ? nullptr : M->Answers().Peek();
  const bool Pick = Next != nullptr && Next->Kind == AnswerKind::Select && Next->Index < Count;
  // Enter counts as choosing item 0 and therefore needs a non-empty list. Escape is accepted with
  // or without items.
  const bool Key = Next != nullptr && Next->Kind == AnswerKind::Key &&
                   (Next->ScanCode == kScanEscape || (Next->ScanCode == 0 && Next->Unicode == u'\r' && Count > 0));
  if (Pick || Key) {
    Answer A;
    M->Answers().Take(&A);
    S.Answer = A.Describe();
    if (A.Kind == AnswerKind::Key && A.ScanCode == kScanEscape) {
      *Status = EFI_ABORTED;
    } else {
      *Selection = static_cast<UINT16>(A.Kind == AnswerKind::Select ? A.Index : 0);
      *Status = EFI_SUCCESS;
    }
  } else {
    S.Answer = "none (waiting for a swipe)";
  }
  M->Records().AddScreen(std::move(S));
  return EFI_SUCCESS;
}
USER_LIST_DIALOG_PROTOCOL gUserList = {UserListShow};

// A token that is not in the table counts as false. Using find also keeps the lookup from adding
// an entry, as operator[] would.
bool Pcd61IsTrue(Machine &M) {
  const auto &T = M.Pi().Pcd().Tokens;
  const auto It = T.find(kPcdFingerprintCapture);
  return It != T.end() && It->second != 0;
}

// The block comes from the machine's pool, as a driver expects of memory it has to free itself.
// Each call makes a separate block; null means the allocation failed.
VOID *PoolCopy(Machine &M, const std::vector<uint8_t> &Bytes) {
  VOID *P = nullptr;
  if (EFI_ERROR(M.BootServices()->AllocatePool(EfiBootServicesData, Bytes.size(), &P))) return nullptr;
  std::memcpy(P, Bytes.data(), Bytes.size());
  return P;
}

// Plays one scripted capture per call, in the order a real one would unfold: progress callbacks
// first, then a failure of the call itself, then the capture status with or without a sample.
// Running out of captures is a sensor failure in *CaptureStatus, not an error of the call.
EFI_STATUS EFIAPI SensorCapture(UINTN, UINTN, UINT16 *CaptureStatus, VOID **Sample, UINT32 *SampleSize,
                                UINT16 *TemplateCount, VOID **Templates, VOID **Extra,
                                FINGERPRINT_PROGRESS_CALLBACK Progress, UINTN, UINTN) {
  Machine *M = Machine::Current();
  if (M == nullptr || CaptureStatus == nullptr || Sample == nullptr || SampleSize == nullptr ||
      TemplateCount == nullptr || Templates == nullptr || Extra == nullptr)
    return EFI_INVALID_PARAMETER;
  AuthBoot &B = Boot();
  // Counted before the script is consulted, so the total includes attempts that find no capture
  // left.
  ++B.Counters.Captures;
  if (Pcd61IsTrue(*M)) ++B.Counters.CapturesWithPcd61;
  if (B.NextCapture >= B.D.Captures.size()) {
    *CaptureStatus = 1;
    M->Records().AddServiceCall("fingerprint_capture", "Sensor Failure (no capture left)");
    return EFI_SUCCESS;
  }
  // The index advances before the callbacks run, so a capture that the screen cuts short is used
  // up and the next call gets the following one.
  const AuthPlatformDescription::Capture &C = B.D.Captures[B.NextCapture++];
  for (uint8_t Code : C.Progress) {
    // Only EFI_ABORTED from the callback ends the capture; any other result is ignored. Without a
    // callback the progress codes have no effect.
    if (Progress != nullptr && Progress(Code, C.Picture ? &B.SensorPicture : nullptr) == EFI_ABORTED) {
      *CaptureStatus = kCaptureEndedByScreen;
      M->Records().AddServiceCall("fingerprint_capture", "Ended By The Screen");
      return EFI_SUCCESS;
    }
  }
  // A scripted call failure is reported after the progress codes, and *CaptureStatus is not
  // written in that case.
  if (EFI_ERROR(C.CallStatus)) {
    M->Records().AddServiceCall("fingerprint_capture", C.CallStatus);
    return C.CallStatus;
  }
  *CaptureStatus = C.Status;
  if (C.Status == kCaptureSampleTaken) {
    const std::vector<uint8_t> T = FingerprintTemplate(C.Finger.empty() ? "an unknown finger" : C.Finger);
    // The template is put on watch before copies of it reach the driver.
    M->WatchSecret(T);
    *Sample = PoolCopy(*M, T);
    *Templates = PoolCopy(*M, T);
    *Extra = PoolCopy(*M, std::vector<uint8_t>(16, 0));
    if (*Sample == nullptr || *Templates == nullptr || *Extra == nullptr) return EFI_OUT_OF_RESOURCES;
    *SampleSize = static_cast<UINT32>(T.size());
    *TemplateCount = 1;
    // Reached once all three blocks exist, so the count covers samples the driver really received.
    ++B.Counters.SamplesHandedOut;
    M->Records().AddServiceCall("fingerprint_capture", "Sample Taken");
  } else {
    M->Records().AddServiceCall("fingerprint_capture", "Capture Status " + std::to_string(C.Status));
  }
  return EFI_SUCCESS;
}
FINGERPRINT_SENSOR_PROTOCOL gSensor = {SensorCapture};

// An 8 x 8 24-bit bitmap file: the picture the sensor hands to the progress callback.
std::vector<uint8_t> SensorBitmapFile() {
  // A row is 8 pixels of 3 bytes, 24 bytes, already the multiple of four that bitmap rows require.
  // The file is 54 + 24 * 8 = 246 bytes, which PictureText shows as "8x8, 246 bytes". A width of
  // 10 would give 30 bytes and need padding to 32.
  const uint32_t W = 8, H = 8, Row = 24, Size = 54 + Row * H;
  std::vector<uint8_t> F(Size, 0x80);
  // Writes the lowest byte first, as the bitmap format demands: 246 is stored as F6 00 00 00.
  auto Put32 = [&](size_t At, uint32_t V) {
    for (int i = 0; i < 4; ++i) F[At + i] = static_cast<uint8_t>(V >> (8 * i));
  };
  // The buffer was filled with 0x80 to make grey pixels. The 54 header bytes must be zeroed before
  // the fields are set, because the ones not written below have to read as 0.
  std::fill(F.begin(), F.begin() + 54, 0);
  F[0] = 'B';
  F[1] = 'M';
  Put32(2, Size);
  // The pixels start at byte 54, after a 14-byte file header and the 40-byte information header
  // whose size is stored next.
  Put32(10, 54);
  Put32(14, 40);
  Put32(18, W);
  Put32(22, H);
  // The plane count and the bits per pixel are 16-bit fields; their upper bytes are already 0.
  F[26] = 1;
  F[28] = 24;
  Put32(34, Row * H);
  return F;
}

// ---- Keyboard layouts ---------------------------------------------------------------------------

EFI_GUID LayoutGuid(size_t Index) {
  // The index is added to the first field, so layout 1 gets 0x5A510001 there. GetCurrentLayout,
  // SetLayout and ListLayouts all build their GUIDs here, which is what lets a GUID from the list
  // be recognised when it is set.
  return EFI_GUID{0x5A510000u + static_cast<uint32_t>(Index), 0x4B42, 0x4C59, {0x8A, 0x11, 0, 0, 0, 0, 0, 0x01}};
}

EFI_STATUS EFIAPI GetCurrentLayout(EFI_GUID *Layout) {
  if (Layout == nullptr) return EFI_INVALID_PARAMETER;
  const AuthPlatformDescription &D = Boot().D;
  // The protocol can be present without a current layout; the driver then sees EFI_NOT_FOUND.
  if (!D.HasCurrentLayout || D.CurrentLayout >= D.Layouts.size()) return EFI_NOT_FOUND;
  *Layout = LayoutGuid(D.CurrentLayout);
  return EFI_SUCCESS;
}

// Turns the GUID back into an index by comparing it with the GUID of each described layout. The
// selection is noted in the counters and does not change what GetCurrentLayout reports.
EFI_STATUS EFIAPI SetLayout(const EFI_GUID *Layout) {
  if (Layout == nullptr) return EFI_INVALID_PARAMETER;
  for (size_t i = 0; i < Boot().D.Layouts.size(); ++i) {
    const EFI_GUID G = LayoutGuid(i);
    if (std::memcmp(&G, Layout, sizeof(G)) == 0) {
      Boot().Counters.LayoutsSelected.push_back(static_cast<unsigned>(i));
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

// The index is noted as it comes, without a check against the described layouts, and the result is
// the scripted first_call_status. SetDefaultLayout answers with the same status.
EFI_STATUS EFIAPI SetUserLayout(UINT32 Index) {
  Boot().Counters.UserLayoutCalls.push_back(Index);
  return Boot().D.FirstCallStatus;
}

EFI_STATUS EFIAPI SetDefaultLayout() {
  ++Boot().Counters.DefaultLayoutCalls;
  return Boot().D.FirstCallStatus;
}

KEYBOARD_LAYOUT_PROTOCOL gKeyboard = {GetCurrentLayout, SetLayout, SetUserLayout, SetDefaultLayout};

EFI_STATUS EFIAPI ListLayouts(KEYBOARD_LAYOUT_ELEMENT *Elements, UINTN *Count) {
  if (Count == nullptr) return EFI_INVALID_PARAMETER;
  const std::vector<std::string> &L = Boot().D.Layouts;
  // The usual two-step call: the first one, with no buffer or too small a count, learns the number
  // of layouts, and the second one fills the array. *Count is in elements, not bytes.
  if (Elements == nullptr || *Count < L.size()) {
    *Count = L.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  EFI_BOOT_SERVICES *Bs = Machine::Current()->BootServices();
  for (size_t i = 0; i < L.size(); ++i) {
    const std::u16string Name = Widen(L[i]);
    CHAR16 *Copy = nullptr;
    // Each name is its own pool block, terminator included, and goes over to the caller: "French"
    // takes (6 + 1) * 2 = 14 bytes.
    if (EFI_ERROR(Bs->AllocatePool(EfiBootServicesData, (Name.size() + 1) * 2, reinterpret_cast<VOID **>(&Copy))))
      return EFI_OUT_OF_RESOURCES;
    std::memcpy(Copy, Name.c_str(), (Name.size() + 1) * 2);
    Elements[i].Guid = LayoutGuid(i);
    Elements[i].Name = Copy;
  }
  *Count = L.size();
  return EFI_SUCCESS;
}

KEYBOARD_LAYOUT_LIST_PROTOCOL gLayoutList = {{}, ListLayouts, ListLayouts};

// ---- Small components --------------------------------------------------------------------------

EFI_STATUS EFIAPI PlayFailure() {
  ++Boot().Counters.FailureSounds;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI PlaySuccess() {
  ++Boot().Counters.SuccessSounds;
  return EFI_SUCCESS;
}
AUDIO_ALERT_PROTOCOL gAudio = {PlayFailure, PlaySuccess};

BOOLEAN EFIAPI ShouldSkip() { return Boot().D.AuthSkip ? TRUE : FALSE; }
AUTH_SKIP_QUERY_PROTOCOL gSkip = {ShouldSkip};

EFI_STATUS EFIAPI GetSignInOptions(UINT8 *Block) {
  if (Block == nullptr) return EFI_INVALID_PARAMETER;
  // Writes this one byte and leaves the rest of the caller's block as it was.
  Block[kSignInOptionDomainAccounts] = Boot().D.DomainAccounts ? 1 : 0;
  return EFI_SUCCESS;
}
SIGN_IN_OPTIONS_PROTOCOL gSignIn = {GetSignInOptions};

EFI_STATUS EFIAPI SmbiosGetNext(EFI_SMBIOS_PROTOCOL *, EFI_SMBIOS_HANDLE *Handle, EFI_SMBIOS_TYPE *Type,
                                EFI_SMBIOS_TABLE_HEADER **Record, EFI_HANDLE *Producer) {
  if (Handle == nullptr || Record == nullptr) return EFI_INVALID_PARAMETER;
  std::vector<uint8_t> &R = Boot().Type1;
  // There is a single record, so the search succeeds just for the starting handle and for type 1
  // or no type filter. A caller that passes the returned handle back in gets EFI_NOT_FOUND, which
  // ends its loop.
  if (R.empty() || *Handle != SMBIOS_HANDLE_PI_RESERVED || (Type != nullptr && *Type != 1)) return EFI_NOT_FOUND;
  *Handle = 0x0100;
  *Record = reinterpret_cast<EFI_SMBIOS_TABLE_HEADER *>(R.data());
  if (Producer != nullptr) *Producer = nullptr;
  return EFI_SUCCESS;
}
EFI_SMBIOS_PROTOCOL gSmbios = {nullptr, nullptr, nullptr, SmbiosGetNext, 3, 2};

// The call is counted and traced with its argument, and nothing is actually locked.
EFI_STATUS EFIAPI PlatformLock(UINTN Argument) {
  ++Boot().Counters.LockCalls;
  if (Machine *M = Machine::Current()) M->Trace("PlatformServices member 39 (%llu)", (unsigned long long)Argument);
  return EFI_SUCCESS;
}
// The whole table (null but for the lock member): a driver that reads a later member, as Sequencer
// reads StartupCall, must find null there, not the bytes after a short array.
VOID *gPlatformServices[PLATFORM_SERVICES_SLOT_COUNT];
// InstallAuthPlatform writes to this index without a run-time check, so the bound is enforced at
// compile time.
static_assert(kPlatformServicesLockMember < PLATFORM_SERVICES_SLOT_COUNT);

// ---- Moments -----------------------------------------------------------------------------------

BOOLEAN EFIAPI VerifyAgainstStore(VOID *, CHAR16 *Password, UINTN Bytes, BOOLEAN) {
  // Handed to AuthenticateWithVerifier as the caller's own password check. It looks up the AdminPW
  // record and lets the credential store's interface verify the input; without such a record or
  // without a password the answer is FALSE.
  Machine *M = Machine::Current();
  if (M == nullptr) return FALSE;
  CredentialStore &Store = M->Credentials();
  const CREDENTIAL_RECORD *Admin = Store.Find(u"AdminPW", u"");
  if (Admin == nullptr || Password == nullptr) return FALSE;
  return Store.Interface()->VerifyCredential(Admin->Id, kCredentialClassFirmware, kCredentialKindPassword, Password,
                                             Bytes);
}

}  // namespace

// Translates scripted answers into the result of an entry dialog. Typed text gives EFI_SUCCESS
// with a pool buffer the caller owns; Enter gives EFI_SUCCESS with a null buffer and length 0; an
// offered hot key gives the same and fills Key; Escape gives EFI_ABORTED. The outputs are cleared
// first, so those later paths need not touch them.
EFI_STATUS AnswerScriptedEntry(const ScreenRecord &Screen, UINT16 MaxLength, LIST_ENTRY *HotKeys, EFI_INPUT_KEY *Key,
                               KEYBOARD_LAYOUT_MENU *Menu, UINT16 *Length, CHAR16 **Out) {
  if (Length == nullptr || Out == nullptr) return EFI_INVALID_PARAMETER;
  *Length = 0;
  *Out = nullptr;
  if (Boot().NobodyAtKeyboard) return EFI_NOT_READY;
  for (;;) {
    Answer A;
    if (!Show(Screen, &A)) return NoAnswer();
    switch (A.Kind) {
      case AnswerKind::Text: {
        std::u16string T = Widen(A.Text);
        // Text beyond the limit is cut, not refused: with a MaxLength of 8, "password12" arrives
        // as "password". An empty text still gets a buffer that holds just the terminator, unlike
        // a bare Enter.
        if (T.size() > MaxLength) T.resize(MaxLength);
        auto *Buffer = static_cast<CHAR16 *>(nullptr);
        if (EFI_ERROR(Machine::Current()->BootServices()->AllocatePool(EfiBootServicesData, (T.size() + 1) * 2,
                                                                        reinterpret_cast<VOID **>(&Buffer))))
          return EFI_OUT_OF_RESOURCES;
        std::memcpy(Buffer, T.c_str(), (T.size() + 1) * 2);
        // A screen record without a "masked" member counts as masked, so a caller that leaves it
        // out gets its text watched.
        if (!T.empty() && Screen.Extra.value("masked", true)) {  // a masked entry is a password; shown text is not watched
          const uint8_t *B = reinterpret_cast<const uint8_t *>(T.data());
          // The watched bytes are the UTF-16 form without the terminator, the form in which the
          // driver holds the password: two characters make four bytes.
          Machine::Current()->WatchSecret(std::vector<uint8_t>(B, B + T.size() * 2));
        }
        *Out = Buffer;
        *Length = static_cast<UINT16>(T.size());
        return EFI_SUCCESS;
      }
      case AnswerKind::Key:
        // Tested before the hot keys, so Escape cancels even if a driver lists it as a hot key.
        if (A.ScanCode == kScanEscape) return EFI_ABORTED;
        if (A.ScanCode == 0 && A.Unicode == u'\r') return EFI_SUCCESS;  // nothing typed
        // A function key ends the entry only if the dialog offered it and the caller gave a place
        // to store it. Otherwise the key is dropped and the screen is shown again.
        if (Key != nullptr && A.ScanCode != 0 && HasHotKey(HotKeys, A.ScanCode)) {
          Key->ScanCode = A.ScanCode;
          Key->UnicodeChar = 0;
          return EFI_SUCCESS;
        }
        continue;  // a key the dialog does not react to
      case AnswerKind::Layout:
        // Choosing a layout calls the driver's callback and does not finish the entry; the loop
        // goes on to the answer that does. An index outside the menu is ignored.
        if (Menu != nullptr && A.Index < MenuCount(Menu) && Menu->Selected != nullptr)
          Menu->Selected(Menu->Entries[A.Index]->Guid);
        continue;
      case AnswerKind::Select:
        continue;
    }
  }
}

// Records the screen without taking an answer, so the script stays where it was.
void ShowUnansweredScreen(ScreenRecord Screen) {
  if (Machine *M = Machine::Current()) M->Records().AddScreen(std::move(Screen));
}

// The keys of "platform" read here (emulator/machine_keys.h).
const MachineKeys kAuthPlatformKeys("platform", {
    {"post_dialog", R"("post_dialog": true  (the dialog component stand-in))"},
    {"keyboard_layouts", R"("keyboard_layouts": {"layouts": ["English", "French"], "current": 0})"},
    {"audio_alert", R"("audio_alert": true)"},
    {"auth_skip", R"("auth_skip": false)"},
    {"sign_in_options", R"("sign_in_options": {"domain_accounts": true})"},
    {"smbios", R"("smbios": {"wake_up_type": 5}  or a list of records (emulator/smbios_table.h))"},
    {"platform_services_lock", R"("platform_services_lock": true)"},
    {"user_list_dialog", R"("user_list_dialog": true  (the fingerprint screens))"},
    {"fingerprint_sensor", R"("fingerprint_sensor": {"captures": [{"finger": "right-index", "progress": [0]}, {"status": 2}]})"},
});

// Everything is read into a local description that is moved to *Out at the end, so *Out is
// unchanged when parsing fails. A platform value that is not an object is accepted, and *Out is
// left alone then too.
bool ParseAuthPlatform(const nlohmann::json &Platform, AuthPlatformDescription *Out, std::string *Where,
                       std::string *What) {
  if (!Platform.is_object()) return true;
  AuthPlatformDescription D;
  try {
    if (Platform.contains("post_dialog")) D.PostDialog = ReadBool(Platform["post_dialog"], "platform.post_dialog");
    if (Platform.contains("keyboard_layouts")) {
      const std::string P = "platform.keyboard_layouts";
      const nlohmann::json &K = Platform["keyboard_layouts"];
      CheckKeys(K, P, {"layouts", "current", "first_call_status"});
      // The presence of the section is enough to install the protocols; an empty object gives a
      // keyboard component with no layouts. The sign-in, SMBIOS and sensor sections work the same
      // way.
      D.KeyboardLayouts = true;
      if (K.contains("layouts")) {
        if (!K["layouts"].is_array()) Fail(P + ".layouts", "expected a list of names");
        if (K["layouts"].size() > 32) Fail(P + ".layouts", "more than 32 layouts");
        for (size_t i = 0; i < K["layouts"].size(); ++i) {
          if (!K["layouts"][i].is_string()) Fail(P + ".layouts[" + std::to_string(i) + "]", "expected a name");
          D.Layouts.push_back(K["layouts"][i].get<std::string>());
        }
      }
      // Read after the layouts because the index is checked against their number. With two
      // layouts, 0 and 1 pass and 2 fails; without a list even 0 is refused.
      if (K.contains("current")) {
        D.HasCurrentLayout = true;
        D.CurrentLayout = ReadSmall(K["current"], P + ".current", 31);
        if (D.CurrentLayout >= D.Layouts.size()) Fail(P + ".current", "no such layout");
      }
      if (K.contains("first_call_status")) {
        if (!K["first_call_status"].is_string() ||
            !ParseStatusName(K["first_call_status"].get<std::string>(), &D.FirstCallStatus))
          Fail(P + ".first_call_status", "expected a UEFI status name");
      }
    }
    if (Platform.contains("audio_alert")) D.AudioAlert = ReadBool(Platform["audio_alert"], "platform.audio_alert");
    if (Platform.contains("auth_skip")) {
      // Two separate facts: the component exists, and what it answers. "auth_skip": false still
      // installs the protocol, which then returns FALSE, while leaving the key out installs
      // nothing.
      D.HasAuthSkip = true;
      D.AuthSkip = ReadBool(Platform["auth_skip"], "platform.auth_skip");
    }
    if (Platform.contains("sign_in_options")) {
      CheckKeys(Platform["sign_in_options"], "platform.sign_in_options", {"domain_accounts"});
      D.SignInOptions = true;
      if (Platform["sign_in_options"].contains("domain_accounts"))
        D.DomainAccounts =
            ReadBool(Platform["sign_in_options"]["domain_accounts"], "platform.sign_in_options.domain_accounts");
    }
    if (Platform.contains("smbios") && !Platform["smbios"].is_array()) {  // a list: emulator/smbios_table.h
      CheckKeys(Platform["smbios"], "platform.smbios", {"wake_up_type"});
      D.HasSmbios = true;
      if (Platform["smbios"].contains("wake_up_type"))
        D.WakeUpType = static_cast<uint8_t>(ReadSmall(Platform["smbios"]["wake_up_type"], "platform.smbios.wake_up_type", 255));
    }
    if (Platform.contains("platform_services_lock"))
      D.PlatformServicesLock = ReadBool(Platform["platform_services_lock"], "platform.platform_services_lock");
    if (Platform.contains("user_list_dialog"))
      D.UserListDialog = ReadBool(Platform["user_list_dialog"], "platform.user_list_dialog");
    if (Platform.contains("fingerprint_sensor")) {
      const std::string P = "platform.fingerprint_sensor";
      const nlohmann::json &F = Platform["fingerprint_sensor"];
      CheckKeys(F, P, {"captures"});
      D.FingerprintSensor = true;
      if (F.contains("captures")) {
        if (!F["captures"].is_array()) Fail(P + ".captures", "expected a list of captures");
        if (F["captures"].size() > 256) Fail(P + ".captures", "more than 256 captures");
        for (size_t i = 0; i < F["captures"].size(); ++i) {
          const std::string At = P + ".captures[" + std::to_string(i) + "]";
          const nlohmann::json &E = F["captures"][i];
          CheckKeys(E, At, {"finger", "status", "call_status", "progress", "picture"});
          AuthPlatformDescription::Capture C;
          if (E.contains("finger")) {
            if (!E["finger"].is_string() || E["finger"].get<std::string>().empty() ||
                E["finger"].get<std::string>().size() > kFingerprintTemplateBytes)
              Fail(At + ".finger", "expected a finger name of 1 to 128 characters");
            C.Finger = E["finger"].get<std::string>();
          }
          if (E.contains("status")) C.Status = static_cast<uint16_t>(ReadSmall(E["status"], At + ".status", 0xFFFF));
          // Runs after the status has been read, so it sees the final value. A finger together
          // with a failing status would be contradictory, because SensorCapture hands out a
          // template just for a taken sample.
          if (E.contains("finger") && C.Status != kCaptureSampleTaken)
            Fail(At + ".status", "a capture with a finger has status 0");
          if (E.contains("call_status") &&
              (!E["call_status"].is_string() || !ParseStatusName(E["call_status"].get<std::string>(), &C.CallStatus)))
            Fail(At + ".call_status", "expected a UEFI status name");
          if (E.contains("progress")) {
            if (!E["progress"].is_array() || E["progress"].size() > 16)
              Fail(At + ".progress", "expected a list of up to 16 progress codes");
            // Drops whatever codes a new Capture starts with, so an explicit empty list means that
            // no progress callback is made.
            C.Progress.clear();
            for (size_t k = 0; k < E["progress"].size(); ++k)
              C.Progress.push_back(
                  static_cast<uint8_t>(ReadSmall(E["progress"][k], At + ".progress[" + std::to_string(k) + "]", 255)));
          }
          if (E.contains("picture")) C.Picture = ReadBool(E["picture"], At + ".picture");
          D.Captures.push_back(std::move(C));
        }
      }
    }
  } catch (const BadAuth &B) {
    // Either pointer may be null when the caller does not want that part of the message.
    if (Where != nullptr) *Where = B.Where;
    if (What != nullptr) *What = B.What;
    return false;
  }
  *Out = std::move(D);
  return true;
}

namespace {
// Kept apart from Boot() so that the description survives while the state of each boot is thrown
// away: InstallAuthPlatform copies it again every time.
AuthPlatformDescription &Described() {
  static AuthPlatformDescription D;
  return D;
}
}  // namespace

// Takes effect at the next InstallAuthPlatform. The machine argument is not used, as there is one
// description for the whole process.
void SetAuthPlatform(Machine &, const AuthPlatformDescription &D) { Described() = D; }
const AuthPlatformDescription &AuthPlatformOf(Machine &) { return Described(); }
// The reference stays usable across boots, but its values go back to their defaults at each
// InstallAuthPlatform; read them before the next boot starts.
AuthPlatformCounters &AuthCounters() { return Boot().Counters; }

void InstallAuthPlatform(Machine &M) {
  Machine::RegisterProtocolName(gPostAuthenticationProtocolGuid, "POST_AUTHENTICATION_PROTOCOL");
  Machine::RegisterProtocolName(gPostAuthentication2ProtocolGuid, "POST_AUTHENTICATION2_PROTOCOL");
  AuthBoot &B = Boot();
  // The old state goes first, so counters, the capture index and the keyboard flag start afresh.
  // Pointers into this state, such as the SMBIOS record and the sensor picture, are set up further
  // down and would be lost if the reset came later.
  B = AuthBoot{};
  B.D = Described();
  const AuthPlatformDescription &D = B.D;
  if (D.PostDialog) M.InstallProtocol(gPostDialogProtocolGuid, &gDialog);
  if (D.KeyboardLayouts) {
    M.InstallProtocol(gKeyboardLayoutProtocolGuid, &gKeyboard);
    M.InstallProtocol(gKeyboardLayoutListProtocolGuid, &gLayoutList);
  }
  if (D.AudioAlert) M.InstallProtocol(gAudioAlertProtocolGuid, &gAudio);
  if (D.HasAuthSkip) M.InstallProtocol(gAuthSkipQueryProtocolGuid, &gSkip);
  if (D.SignInOptions) M.InstallProtocol(gSignInOptionsProtocolGuid, &gSignIn);
  if (D.HasSmbios) {
    // Type 1, 27 bytes of formatted area (SMBIOS 2.4 layout), no strings.
    B.Type1.assign(27 + 2, 0);
    // The header: type 1, then the length of the formatted area without the two zero bytes that
    // end the empty string set. The next two bytes are the handle, low byte first, 00 01 for
    // 0x0100, and must match the handle SmbiosGetNext returns.
    B.Type1[0] = 1;
    B.Type1[1] = 27;
    B.Type1[2] = 0x00;
    B.Type1[3] = 0x01;
    B.Type1[SMBIOS_TYPE1_WAKE_UP_TYPE_OFFSET] = D.WakeUpType;
    M.InstallProtocol(gEfiSmbiosProtocolGuid, &gSmbios);
  }
  if (D.UserListDialog) M.InstallProtocol(gUserListDialogProtocolGuid, &gUserList);
  if (D.FingerprintSensor) {
    // The bitmap has to be in its final place before the next line takes its address and size.
    B.SensorBitmap = SensorBitmapFile();
    B.SensorPicture = {0, 4, B.SensorBitmap.data(), B.SensorBitmap.size()};
    M.InstallProtocol(gFingerprintSensorProtocolGuid, &gSensor);
  }
  if (D.PlatformServicesLock) {
    // The table is static and outlives a boot, so every slot is cleared before the lock member is
    // set again.
    for (VOID *&Slot : gPlatformServices) Slot = nullptr;
    gPlatformServices[kPlatformServicesLockMember] = reinterpret_cast<VOID *>(&PlatformLock);
    M.InstallProtocol(gPlatformServicesProtocolGuid, gPlatformServices);
  }
}

bool IsAuthenticationMoment(const std::string &Moment) {
  for (const std::string &N : kAuthenticationMoments)
    if (N == Moment) return true;
  return false;
}

// Calls the operation through the interface the driver installed and records the outcome under the
// moment's name. The newer protocol is looked up first and the older one serves as a fallback, for
// which authenticate_with_verifier is not available.
void RunAuthenticationMoment(Machine &M, const std::string &Moment) {
  VOID *Interface = nullptr;
  EFI_BOOT_SERVICES *Bs = M.BootServices();
  POST_AUTHENTICATION2_PROTOCOL *Two = nullptr;
  POST_AUTHENTICATION_PROTOCOL *One = nullptr;
  if (!EFI_ERROR(Bs->LocateProtocol(const_cast<EFI_GUID *>(&gPostAuthentication2ProtocolGuid), nullptr, &Interface)))
    Two = static_cast<POST_AUTHENTICATION2_PROTOCOL *>(Interface);
  if (Two != nullptr) {
    // The newer interface is used through the older type, which relies on it beginning with the
    // same members in the same order.
    One = reinterpret_cast<POST_AUTHENTICATION_PROTOCOL *>(Two);
  } else if (!EFI_ERROR(Bs->LocateProtocol(const_cast<EFI_GUID *>(&gPostAuthenticationProtocolGuid), nullptr,
                                           &Interface))) {
    One = static_cast<POST_AUTHENTICATION_PROTOCOL *>(Interface);
  }
  BootRecords &R = M.Records();
  if (One == nullptr || (Moment == "authenticate_with_verifier" && Two == nullptr)) {
    R.AddServiceCall(Moment, "Not Installed");
    return;
  }
  // The operation may halt the machine (the lock screen): the call is recorded as such.
  struct HaltNote {
    Machine &M;
    const std::string &Moment;
    bool Done = false;
    // Runs on a normal return as well as when an exception unwinds the call. Each normal path sets
    // Done just before it records its own result, so a moment gets one entry, either the result or
    // "Halted".
    ~HaltNote() {
      if (!Done) M.Records().AddServiceCall(Moment, "Halted");
    }
  } Note{M, Moment};
  EFI_STATUS Status = EFI_SUCCESS;
  if (Moment == "authenticate_admin") {
    Status = One->AuthenticateAdmin();
  } else if (Moment == "authenticate_admin_cancelable") {
    Status = One->AuthenticateAdminCancelable();
  } else if (Moment == "authenticate_user") {
    Status = One->AuthenticateUser();
  } else if (Moment == "process_pending_power_on_password") {
    Status = One->ProcessPendingPowerOnPassword();
  } else if (Moment == "is_admin_authorized") {
    // This operation answers with a truth value and not a status, so it is recorded as a bool and
    // returns before the common ending.
    const bool Authorized = One->IsAdminAuthorized() != 0;
    Note.Done = true;
    R.AddServiceCall(Moment, Authorized);
    return;
  } else if (Moment == "authenticate_admin_verify_only") {
    Status = One->AuthenticateAdminVerifyOnly();
  } else if (Moment == "authenticate_admin_return_password") {
    UINT8 Buffer[64] = {};
    // Tells the callee how many bytes the buffer holds. The returned length is not used
    // afterwards, and the loop below clears the full 64 bytes whatever it is.
    UINT16 Size = sizeof(Buffer);
    Status = One->AuthenticateAdminReturnPassword(Buffer, &Size);
    // The caller's copy is the caller's to wipe; this platform does so at once.
    volatile UINT8 *Wipe = Buffer;
    // The writes go through a volatile pointer so that the compiler cannot drop them as stores to
    // a buffer nobody reads again.
    for (size_t i = 0; i < sizeof(Buffer); ++i) Wipe[i] = 0;
  } else if (Moment == "authenticate_with_verifier") {
    Status = Two->AuthenticateWithVerifier(TRUE, VerifyAgainstStore, nullptr);
  }
  Note.Done = true;
  R.AddServiceCall(Moment, Status);
}

}  // namespace emu
