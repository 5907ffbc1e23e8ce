// The outside components of Gatekeeper's screens on the emulated platform: the scriptable dialog
// component, the keyboard layout and its lists, the audio alert, the authentication skip query,
// the sign-in options, the platform services lock member and the SMBIOS Type 1 record; and the
// moments that call Gatekeeper's service operations. Host only.
//
// Machine file keys ("platform" object); each component is installed at the start of every boot
// when its key is present:
//   "post_dialog": true                 POST_DIALOG_PROTOCOL answering from the file's "answers"
//   "keyboard_layouts": {"layouts": ["English (US)", "Deutsch"], "current": 0,
//                        "first_call_status": "Success"}
//                                       KEYBOARD_LAYOUT_PROTOCOL and KEYBOARD_LAYOUT_LIST_PROTOCOL
//                                       (both lists give these layouts); "current" the index
//                                       GetCurrentLayout answers (absent: it fails);
//                                       "first_call_status" what SetDefaultLayout/SetUserLayout
//                                       answer before a prompt (a UEFI status name)
//   "audio_alert": true                 AUDIO_ALERT_PROTOCOL (the sounds are counted)
//   "auth_skip": true | false           AUTH_SKIP_QUERY_PROTOCOL answering that
//   "sign_in_options": {"domain_accounts": true}   SIGN_IN_OPTIONS_PROTOCOL
//   "smbios": {"wake_up_type": 5}       EFI_SMBIOS_PROTOCOL with one Type 1 record
//   "platform_services_lock": true      PLATFORM_SERVICES_PROTOCOL whose member 39 is recorded
//   "user_list_dialog": true            USER_LIST_DIALOG_PROTOCOL (the fingerprint screens)
//   "fingerprint_sensor": {"captures": [{"finger": "right-index", "progress": [0, 12], "picture": true},
//                                       {"status": 2}, {"call_status": "Unsupported"}]}
//                                       FINGERPRINT_SENSOR_PROTOCOL: each capture call takes the next
//                                       entry: it reports the "progress" codes (default [0]) to the
//                                       callback (with the sensor's own 8 x 8 picture when "picture"
//                                       is true), then answers: "finger" = a sample of that finger
//                                       (capture status 0; its template is the one "credentials"
//                                       enrols for the name), "status" = that capture status
//                                       without a sample, "call_status" = the call fails so. A
//                                       callback answering EFI_ABORTED ends the capture with status
//                                       3. With no entry left the sensor fails (status 1). Each
//                                       call is recorded in "service_calls" as "fingerprint_capture".
//
// How the dialog answers ("answers" of the machine file, emulator/boot_records.h):
//   password and text entries (slots 4, 8, 11, 12): {"text": "abc"} types the text and Enter (cut
//   at the dialog's maximum length); {"key": "Enter"} submits an empty entry; {"key": "Escape"}
//   gives EFI_ABORTED; {"key": "F1"} / {"key": "F7"} end a dialog that lists that hot key (slots
//   11, 12) with the key result; {"layout": n} picks layout n in the dialog's layout menu (slots 8,
//   12) and the dialog takes the next answer;
//   lists (slot 10, list mode): {"select": n} picks item n, {"key": "Enter"} the first item,
//   {"key": "Escape"} gives EFI_ABORTED;
//   message boxes (slot 10 with one button) and messages (slot 0) are shown without an answer;
//   the fingerprint screens (user_list_dialog) take an answer only when the next one is a
//   {"select": n} of one of their items or the key Escape or Enter (a pick ends the capture);
//   otherwise they are drawn without one while the sensor waits for a swipe.
// A dialog with no answer left returns EFI_ABORTED and is marked unanswered; every later dialog
// of that boot returns EFI_NOT_READY without a screen (nobody is at the keyboard).
//
// Moments (the "moments" list), each calling one operation of POST_AUTHENTICATION2_PROTOCOL (or
// POST_AUTHENTICATION_PROTOCOL when only that one is installed) and recording its result in the
// boot's "service_calls" ("Not Installed" when neither protocol is):
//   "authenticate_admin", "authenticate_admin_cancelable", "authenticate_user",
//   "process_pending_power_on_password", "is_admin_authorized" (a boolean),
//   "authenticate_admin_verify_only", "authenticate_admin_return_password" (a 64-byte buffer),
//   "authenticate_with_verifier" (AdminOnly TRUE; the verifier asks the credential store whether
//   the text is the "AdminPW" password).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "emulator/boot_records.h"
#include "emulator/emulator.h"
#include "interfaces/post_dialog.h"

namespace emu {

struct AuthPlatformDescription {
  bool PostDialog = false;
  bool KeyboardLayouts = false;
  std::vector<std::string> Layouts;
  bool HasCurrentLayout = false;
  unsigned CurrentLayout = 0;
  EFI_STATUS FirstCallStatus = EFI_SUCCESS;
  bool AudioAlert = false;
  bool HasAuthSkip = false;
  bool AuthSkip = false;
  bool SignInOptions = false;
  bool DomainAccounts = false;
  bool HasSmbios = false;
  uint8_t WakeUpType = 0;
  bool PlatformServicesLock = false;
  bool UserListDialog = false;
  struct Capture {
    std::string Finger;           // capture status 0: a sample of this finger
    uint16_t Status = 0;          // the capture status
    EFI_STATUS CallStatus = EFI_SUCCESS;
    std::vector<uint8_t> Progress = {0};
    bool Picture = false;
  };
  bool FingerprintSensor = false;
  std::vector<Capture> Captures;
};

// What the components saw in the current boot.
struct AuthPlatformCounters {
  unsigned SuccessSounds = 0;
  unsigned FailureSounds = 0;
  unsigned DefaultLayoutCalls = 0;
  std::vector<uint32_t> UserLayoutCalls;  // the indexes passed to SetUserLayout
  std::vector<unsigned> LayoutsSelected;  // indexes passed back through SetLayout
  unsigned LockCalls = 0;                 // member 39 of PLATFORM_SERVICES_PROTOCOL
  unsigned Captures = 0;                  // calls of the sensor's capture
  unsigned CapturesWithPcd61 = 0;         // ... during which platform boolean 61 was TRUE
  unsigned SamplesHandedOut = 0;
};

// Reads the keys above from the "platform" object; false with the JSON path and the reason.
bool ParseAuthPlatform(const nlohmann::json &Platform, AuthPlatformDescription *Out, std::string *Where,
                       std::string *What);

// The machine's components (persist across boots; installed at every BeginBoot when described).
void SetAuthPlatform(Machine &M, const AuthPlatformDescription &D);
const AuthPlatformDescription &AuthPlatformOf(Machine &M);
AuthPlatformCounters &AuthCounters();
// Installs the described components into the current boot (Machine::BeginBoot calls it).
void InstallAuthPlatform(Machine &M);

// The scripted answer of a text or password entry (the "answers" rules above), for every dialog
// stand-in that takes typed text: shows Screen (again for each answer the entry passes over) and
// hands out the typed text in pool memory, watched by the residue check. HotKeys, Key and Menu may
// be null. Later dialogs of a boot in which an entry found no answer return EFI_NOT_READY.
EFI_STATUS AnswerScriptedEntry(const ScreenRecord &Screen, UINT16 MaxLength, LIST_ENTRY *HotKeys, EFI_INPUT_KEY *Key,
                               KEYBOARD_LAYOUT_MENU *Menu, UINT16 *Length, CHAR16 **Text);
// Records a screen shown without taking an answer (messages, message boxes).
void ShowUnansweredScreen(ScreenRecord Screen);

// The service-operation moments.
bool IsAuthenticationMoment(const std::string &Moment);
void RunAuthenticationMoment(Machine &M, const std::string &Moment);
extern const std::vector<std::string> kAuthenticationMoments;

}  // namespace emu
