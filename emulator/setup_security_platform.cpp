// The setup dialog and the password service of the emulated platform.
#include "emulator/setup_security_platform.h"

#include "emulator/auth_platform.h"
#include "emulator/boot_records.h"
#include "emulator/form_browser.h"
#include "emulator/machine_keys.h"
#include "fakes/credential_store.h"
#include "interfaces/platform_moments.h"
#include "interfaces/setup_dialog.h"
#include "platform/guids.h"

namespace emu {

namespace {

// The same two keys that ParseSetupSecurity loops over, with sample values.
const MachineKeys kSetupSecurityKeys("platform", {
    {"setup_dialog", R"("setup_dialog": true  (SETUP_DIALOG_PROTOCOL; password entries answered from "answers"))"},
    {"password_event", R"("password_event": true  (PASSWORD_EVENT_PROTOCOL; keeps PwDisplay))"},
});

// One description for the whole process, set by SetSetupSecurity and read again at each
// InstallSetupSecurity, so it carries over from boot to boot.
SetupSecurityDescription &Described() {
  static SetupSecurityDescription D;
  return D;
}

// Accepts null as an empty string and reads at most Max characters, so a caller's string without a
// terminator cannot make the loop run on.
std::string Narrowed(const CHAR16 *S, size_t Max = 4096) {
  if (S == nullptr) return "";
  std::u16string U;
  for (size_t i = 0; i < Max && S[i] != 0; ++i) U.push_back(S[i]);
  return Narrow(U);
}

// ---- SETUP_DIALOG_PROTOCOL ------------------------------------------------------------------

ScreenRecord DialogScreen(unsigned Slot, const CHAR16 *Title, CHAR16 **Lines, size_t Count) {
  // Builds the part both dialogs share; slot 0 is the password entry and slot 1 the message list,
  // which tells them apart in the records.
  ScreenRecord S;
  S.Component = "setup_dialog";
  S.HasSlot = true;
  S.Slot = Slot;
  S.Title = Narrowed(Title);
  // Tolerates a null array and keeps at most 64 lines, whatever count the caller passes.
  for (size_t i = 0; Lines != nullptr && i < Count && i < 64; ++i) S.Lines.push_back(Narrowed(Lines[i]));
  return S;
}

EFI_STATUS EFIAPI PasswordEntryDialog(const CHAR16 *Title, BOOLEAN Masked, CHAR16 **Lines, UINTN LineCount,
                                      UINT16 MaxLength, UINT16 *Length, CHAR16 **Password) {
  // The screen is described first and then handed to AnswerScriptedEntry, which supplies the
  // password, its length and the status returned here.
  ScreenRecord S = DialogScreen(0, Title, Lines, LineCount);
  S.Extra["masked"] = Masked != 0;
  S.Extra["max_length"] = MaxLength;
  return AnswerScriptedEntry(S, MaxLength, nullptr, nullptr, nullptr, Length, Password);
}

EFI_STATUS EFIAPI MessageListDialog(const CHAR16 *Title, UINT8 LineCount, CHAR16 **Lines, UINTN ButtonCount,
                                    CHAR16 **Buttons, UINTN, UINTN) {
  // Nobody presses a button: the screen is recorded with up to 8 button labels and the call
  // returns success at once. The two unnamed arguments have no effect.
  ScreenRecord S = DialogScreen(1, Title, Lines, LineCount);
  for (size_t i = 0; Buttons != nullptr && i < ButtonCount && i < 8; ++i) S.Items.push_back(Narrowed(Buttons[i]));
  S.Answer = "none (a message list)";
  ShowUnansweredScreen(std::move(S));
  return EFI_SUCCESS;
}

SETUP_DIALOG_PROTOCOL gSetupDialog = {PasswordEntryDialog, MessageListDialog};

// ---- The password service --------------------------------------------------------------------

constexpr CHAR16 kPwDisplay[] = u"PwDisplay";
// Without the non-volatile attribute the variable does not survive a reset, which is why
// OnSetupEntered works the value out again from the stored credentials.
constexpr uint32_t kDisplayAttributes = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// PwDisplay as the variable holds it (two bytes, zero when absent).
std::vector<uint8_t> StoredDisplay(Machine &M) {
  // A variable shorter than two bytes is padded with zeros and a longer one is cut: stored data of
  // just {1} reads as {1, 0}.
  const StoredVariable *V = M.Variables().Find(kPwDisplay, gVendorVariableGuid);
  std::vector<uint8_t> D(2, 0);
  for (size_t i = 0; V != nullptr && i < 2 && i < V->Data.size(); ++i) D[i] = V->Data[i];
  return D;
}

// Writes PwDisplay and hands it to the browser's pending copy (when the browser holds one). A
// value the variable holds already is not written again; an absent variable reads as no password
// set (the form set that shows it is not installed then).
void PublishDisplay(Machine &M, const std::vector<uint8_t> &D) {
  const StoredVariable *Stored = M.Variables().Find(kPwDisplay, gVendorVariableGuid);
  // Returning here skips the browser as well as the write. The whole data is compared, so a stored
  // value of another length counts as different. With no variable, {0, 0} returns while {1, 0}
  // goes on and creates it.
  if (Stored != nullptr ? Stored->Data == D : D == std::vector<uint8_t>(2, 0)) return;
  // SetVariable takes non-const pointers, hence this copy and the cast on the name.
  std::vector<uint8_t> Data = D;
  M.RuntimeServices()->SetVariable(const_cast<CHAR16 *>(kPwDisplay), &gVendorVariableGuid, kDisplayAttributes,
                                   Data.size(), Data.data());
  VOID *Interface = nullptr;
  // The variable is already written by now, so without a form browser nothing is left to do.
  if (EFI_ERROR(M.BootServices()->LocateProtocol(&gEfiFormBrowser2ProtocolGuid, nullptr, &Interface))) return;
  auto *Browser = static_cast<EFI_FORM_BROWSER2_PROTOCOL *>(Interface);
  char Text[64];
  // VALUE is one hexadecimal number with the highest byte first, while the variable is
  // little-endian, so the bytes are printed in reverse: {1, 0} becomes 0001 and {0, 1} becomes
  // 0100.
  std::snprintf(Text, sizeof Text, "OFFSET=0&WIDTH=2&VALUE=%02x%02x", D[1], D[0]);
  std::u16string Config = Widen(Text);
  // The size is in bytes and includes the terminator: the text is always 27 characters, so (27 +
  // 1) * 2 = 56.
  UINTN Size = (Config.size() + 1) * sizeof(char16_t);
  // FALSE means the browser takes the data from this string into its uncommitted state instead of
  // returning its own.
  Browser->BrowserCallback(Browser, &Size, Config.data(), FALSE, &gVendorVariableGuid, kPwDisplay);
}

// A record alone is not enough: a credential that exists without a password gives false, as does a
// missing one.
bool HasPassword(Machine &M, const CHAR16 *Name) {
  const CREDENTIAL_RECORD *R = M.Credentials().Find(Name, u"");
  return R != nullptr && M.Credentials().HasPassword(R->Id);
}

EFI_STATUS EFIAPI PasswordStateChanged(const CHAR16 *Name, BOOLEAN Set) {
  Machine *M = Machine::Current();
  if (M == nullptr || Name == nullptr) return EFI_INVALID_PARAMETER;
  const std::string N = Narrowed(Name, kCredentialNameChars);
  M->Records().AddServiceCall("password_state_changed", N + (Set ? " set" : " removed"));
  // Byte 0 stands for AdminPW and byte 1 for PowerOnPW. Any other name is recorded above and
  // answered with success, but leaves PwDisplay alone.
  const int Byte = N == "AdminPW" ? 0 : N == "PowerOnPW" ? 1 : -1;
  if (Byte < 0) return EFI_SUCCESS;
  // Starts from the current value so the other password's byte is kept: setting PowerOnPW on {1,
  // 0} publishes {1, 1}.
  std::vector<uint8_t> D = StoredDisplay(*M);
  D[static_cast<size_t>(Byte)] = Set ? 1 : 0;
  PublishDisplay(*M, D);
  return EFI_SUCCESS;
}

PASSWORD_EVENT_PROTOCOL gPasswordEvent = {nullptr, PasswordStateChanged};

// Setup is entered: PwDisplay from the store (Configurator zeroes it at every start).
VOID EFIAPI OnSetupEntered(EFI_EVENT, VOID *) {
  Machine *M = Machine::Current();
  if (M == nullptr) return;
  // Both bytes come from the credentials, not from the variable, so a zeroed or absent PwDisplay
  // is put right: with only an admin password this publishes {1, 0}.
  PublishDisplay(*M, {static_cast<uint8_t>(HasPassword(*M, u"AdminPW") ? 1 : 0),
                      static_cast<uint8_t>(HasPassword(*M, u"PowerOnPW") ? 1 : 0)});
}

}  // namespace

bool ParseSetupSecurity(const nlohmann::json &Platform, SetupSecurityDescription *Out, std::string *Where,
                        std::string *What) {
  // Filled locally and copied to Out at the end, so a failed parse leaves the caller's description
  // unchanged. Missing keys stay at the struct's defaults.
  SetupSecurityDescription D;
  if (Platform.is_object()) {
    for (const char *Key : {"setup_dialog", "password_event"}) {
      if (!Platform.contains(Key)) continue;
      // Only a real boolean is accepted; the number 1 is refused, and the message names the JSON
      // type found.
      if (!Platform[Key].is_boolean()) {
        *Where = std::string("platform.") + Key;
        *What = std::string("expected true or false, got ") + Platform[Key].type_name();
        return false;
      }
      (std::string(Key) == "setup_dialog" ? D.SetupDialog : D.PasswordEvent) = Platform[Key].get<bool>();
    }
  }
  *Out = D;
  return true;
}

// Installs nothing by itself; the new description is used at the next InstallSetupSecurity.
void SetSetupSecurity(Machine &, const SetupSecurityDescription &D) { Described() = D; }

void InstallSetupSecurity(Machine &M) {
  Machine::RegisterProtocolName(gSetupDialogProtocolGuid, "SETUP_DIALOG_PROTOCOL");
  Machine::RegisterProtocolName(gPasswordEventProtocolGuid, "PASSWORD_EVENT_PROTOCOL");
  const SetupSecurityDescription &D = Described();
  if (D.SetupDialog) M.InstallProtocol(gSetupDialogProtocolGuid, &gSetupDialog);
  // The service and its notification go together: without "password_event" nothing here writes
  // PwDisplay when setup is entered.
  if (D.PasswordEvent) {
    M.InstallProtocol(gPasswordEventProtocolGuid, &gPasswordEvent);
    EFI_BOOT_SERVICES *Bs = M.BootServices();
    EFI_EVENT Event = nullptr;
    VOID *Registration = nullptr;
    // The event is signalled whenever a protocol with the form-build GUID is installed, and that
    // runs OnSetupEntered. RegisterProtocolNotify requires somewhere to put Registration, though
    // the value is not used afterwards.
    if (!EFI_ERROR(Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnSetupEntered, nullptr, &Event)))
      Bs->RegisterProtocolNotify(&gSetupFormBuildEventGuid, Event, &Registration);
  }
}

}  // namespace emu
