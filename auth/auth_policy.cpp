// Policy checks and the surroundings of every screen.
#include "auth/auth_policy.h"

#include "auth/dialog_lines.h"
#include "auth/gatekeeper_state.h"
#include "auth/gatekeeper_strings.h"
#include "interfaces/auth_components.h"
#include "interfaces/platform_services.h"
#include "interfaces/post_dialog.h"
#include "interfaces/prompt_bracket.h"
#include "platform/guids.h"
#include "platform/io.h"
#include "platform/memory.h"
#include "platform/pcd.h"
#include "platform/services.h"
#include "platform/trace.h"
#include "platform/uefi_graphics_output.h"
#include "platform/uefi_smbios.h"

namespace {

// Answers the yes-or-no questions that decide how a sign-in proceeds, and drives the platform
// around a prompt: bracket calls, sounds, display mode and the final halt. The policy answers that
// come from firmware variables go through one prefix reader, which reports failure as 0 bytes, so
// each caller picks its own default for a missing variable. The SMBIOS record, the prompt bracket
// and the audio protocol are kept in the shared Gatekeeper state once found, while a failed lookup
// is tried again on the next call.
constexpr CHAR16 kAdminAtPowerOnVariable[] = u"AdminAtPowerOnAuthPolicy";
constexpr CHAR16 kFactoryConfigFlagsVariable[] = u"FactoryConfigFlags";
constexpr CHAR16 kAudioAlertVariable[] = u"ZQ_AudioAlert";
constexpr UINTN kFactoryLayoutByte = 19;

// Reads up to Size bytes of a variable of any size; the number of bytes read, 0 on any failure.
UINTN ReadVariablePrefix(const CHAR16 *Name, const EFI_GUID &Guid, UINT8 *Out, UINTN Size) {
  if (gRT == nullptr) return 0;
  UINTN Needed = 0;
  EFI_STATUS Status = gRT->GetVariable(Name, &Guid, nullptr, &Needed, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL || Needed == 0) return 0;
  // GetVariable delivers nothing into a buffer that is too small, so even a 1-byte prefix of a
  // 4-byte variable needs all 4 bytes read here first.
  PoolBuffer Data;
  if (!Data.Allocate(Needed)) return 0;
  UINTN Got = Needed;
  Status = gRT->GetVariable(Name, &Guid, nullptr, &Got, Data.Data());
  if (EFI_ERROR(Status) || Got > Needed) return 0;
  // Callers compare this count with the size they asked for: a 5-byte variable read with Size 2
  // gives 2, a 1-byte one gives 1.
  const UINTN N = Got < Size ? Got : Size;
  CopyMem(Out, Data.Data(), N);
  return N;
}

}  // namespace

BOOLEAN AuthenticationSkipped() {
  AUTH_SKIP_QUERY_PROTOCOL *Skip = LocateProtocolInterface<AUTH_SKIP_QUERY_PROTOCOL>(gAuthSkipQueryProtocolGuid);
  return Skip != nullptr && Skip->ShouldSkip != nullptr && Skip->ShouldSkip();
}

BOOLEAN WokeByLan() {
  GATEKEEPER_STATE &S = Gatekeeper();
  if (S.SystemInformation == nullptr && S.Smbios != nullptr && S.Smbios->GetNext != nullptr) {
    // This reserved handle starts the search at the first record, and the type filter makes
    // GetNext pass over everything but Type 1.
    EFI_SMBIOS_HANDLE Handle = SMBIOS_HANDLE_PI_RESERVED;
    EFI_SMBIOS_TYPE Type = 1;
    EFI_SMBIOS_TABLE_HEADER *Record = nullptr;
    if (!EFI_ERROR(S.Smbios->GetNext(S.Smbios, &Handle, &Type, &Record, nullptr)) && Record != nullptr &&
        Record->Type == 1)
      S.SystemInformation = Record;
  }
  const EFI_SMBIOS_TABLE_HEADER *R = S.SystemInformation;
  // A record too short to hold the byte has no wake-up type.
  if (R == nullptr || R->Length <= SMBIOS_TYPE1_WAKE_UP_TYPE_OFFSET) return FALSE;
  return reinterpret_cast<const UINT8 *>(R)[SMBIOS_TYPE1_WAKE_UP_TYPE_OFFSET] == SMBIOS_WAKE_UP_LAN_REMOTE;
}

BOOLEAN AdminOfferedAtPowerOn() {
  UINT8 First = 1;
  // Only a byte that was really read and is 0 withdraws the offer; a missing or unreadable
  // variable leaves it standing.
  if (ReadVariablePrefix(kAdminAtPowerOnVariable, gVendorVariableGuid, &First, 1) == 1 && First == 0) return FALSE;
  return TRUE;
}

BOOLEAN LayoutSelectorSuppressed() {
  UINT8 Flags[kFactoryLayoutByte + 1] = {};
  // Byte 19 exists only from a length of 20 on, so a 19-byte variable gives 19 instead of 20 and
  // suppresses nothing.
  if (ReadVariablePrefix(kFactoryConfigFlagsVariable, gFactoryVariableGuid, Flags, sizeof(Flags)) != sizeof(Flags))
    return FALSE;
  if (Flags[kFactoryLayoutByte] == 0) return FALSE;
  return PcdGetBool(kPcdLayoutSelectorSuppressible);
}

namespace {

PROMPT_BRACKET_PROTOCOL *Bracket() {
  GATEKEEPER_STATE &S = Gatekeeper();
  if (!S.BracketLookedUp) {
    S.Bracket = LocateProtocolInterface<PROMPT_BRACKET_PROTOCOL>(gPromptBracketProtocolGuid);
    // Only a successful lookup is latched, so a protocol installed after the first prompt is still
    // picked up.
    S.BracketLookedUp = S.Bracket != nullptr;
  }
  return S.Bracket;
}

}  // namespace

VOID BeginPrompt() {
  if (PROMPT_BRACKET_PROTOCOL *B = Bracket()) B->BeginPrompt(&gGatekeeperCallerId);
}

VOID EndPrompt() {
  if (PROMPT_BRACKET_PROTOCOL *B = Bracket()) B->EndPrompt(&gGatekeeperCallerId);
}

VOID PlayVerdictSound(BOOLEAN Verified) {
  GATEKEEPER_STATE &S = Gatekeeper();
  if (!S.AudioLookedUp) {
    S.Audio = LocateProtocolInterface<AUDIO_ALERT_PROTOCOL>(gAudioAlertProtocolGuid);
    UINT8 Bytes[2] = {};
    // Read along with the protocol lookup: once the protocol is found, the setting stays fixed and
    // later changes to the variable have no effect.
    S.AudioEnabled = ReadVariablePrefix(kAudioAlertVariable, gVendorVariableGuid, Bytes, 2) == 2 && Bytes[0] != 0 &&
                     Bytes[1] != 0;
    S.AudioLookedUp = S.Audio != nullptr;
  }
  if (S.Audio == nullptr || !S.AudioEnabled) return;
  if (Verified) {
    if (S.Audio->PlaySuccess != nullptr) S.Audio->PlaySuccess();
  } else if (S.Audio->PlayFailure != nullptr) {
    S.Audio->PlayFailure();
  }
}

VOID SwitchToPromptDisplayMode() {
  if (gST == nullptr || gST->ConsoleOutHandle == nullptr) return;
  auto *Gop = HandleInterface<EFI_GRAPHICS_OUTPUT_PROTOCOL>(gST->ConsoleOutHandle, gEfiGraphicsOutputProtocolGuid);
  if (Gop == nullptr || Gop->Mode == nullptr || Gop->QueryMode == nullptr || Gop->SetMode == nullptr) return;
  for (UINT32 Mode = 0; Mode < Gop->Mode->MaxMode; ++Mode) {
    UINTN Size = 0;
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *Info = nullptr;
    if (EFI_ERROR(Gop->QueryMode(Gop, Mode, &Size, &Info)) || Info == nullptr) continue;
    const BOOLEAN Match = Size >= sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION) && Info->HorizontalResolution == 1024 &&
                          Info->VerticalResolution == 768;
    // QueryMode allocates Info for the caller, so it is freed for every mode, after Match has
    // taken what it needs.
    FreePool(Info);
    if (Match) {
      // Setting a mode clears the screen, so a console already in this mode is left alone.
      if (Gop->Mode->Mode != Mode) Gop->SetMode(Gop, Mode);
      return;
    }
  }
}

// A platform without the token (OVMF has none) keeps no prompt-in-progress state.
BOOLEAN GetPromptInProgress() {
  if (!PcdTokenExistsEx(gPromptInProgressTokenSpaceGuid, kPcdPromptInProgress)) return FALSE;
  return PcdGetBoolEx(gPromptInProgressTokenSpaceGuid, kPcdPromptInProgress);
}

VOID SetPromptInProgress(BOOLEAN Value) {
  if (!PcdTokenExistsEx(gPromptInProgressTokenSpaceGuid, kPcdPromptInProgress)) return;
  PcdSetBoolEx(gPromptInProgressTokenSpaceGuid, kPcdPromptInProgress, Value);
}

VOID ShowLockScreen() {
  TraceInfo("lock screen: no password accepted, the machine stops until it is switched off");
  // Set before the dialog and never cleared here, since control does not come back from this
  // function.
  SetPromptInProgress(TRUE);
  if (POST_DIALOG_PROTOCOL *Dialog = LocateProtocolInterface<POST_DIALOG_PROTOCOL>(gPostDialogProtocolGuid)) {
    PoolPtr<CHAR16> Title(FetchString(GK_STR_AUTHENTICATION_FAILED));
    DialogLines Lines;
    Lines.Add(FetchString(GK_STR_SYSTEM_LOCKED));
    Lines.Add(FetchString(GK_STR_PRESS_POWER_BUTTON));
    if (Dialog->Message != nullptr) Dialog->Message(Title.Get(), nullptr, Lines.List(), nullptr);
  }
  if (VOID **Services = LocateProtocolInterface<VOID *>(gPlatformServicesProtocolGuid)) {
    // The protocol is used as a plain array of pointers, and the lock function is picked by its
    // index.
    auto Lock = reinterpret_cast<PLATFORM_SERVICES_LOCK>(Services[kPlatformServicesLockMember]);
    if (Lock != nullptr) Lock(0);
  }
  // A halted processor resumes on an interrupt, so the halt is repeated. This loop also holds the
  // machine when the lock member is absent or returns.
  for (;;) CpuHalt();
}
