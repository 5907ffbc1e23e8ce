// The stand-ins behind setup's exit, defaults and launch actions (see setup_components.h).
#include "emulator/setup_components.h"

#include "emulator/form_browser.h"
#include "emulator/machine_keys.h"
#include "emulator/smm.h"
#include "interfaces/setup_actions.h"

namespace emu {

namespace {

using nlohmann::json;

// Carries one problem out of Described, Status and ReadAnswer, so those helpers can return plain
// values. Only ParseSetupComponents calls them; it catches this and copies both strings to its
// output arguments, so the exception does not reach its caller.
struct Bad {
  std::string Where, What;
};

// The same three keys that ParseSetupComponents reads under "platform", each with a sample value.
// A key added there belongs here too.
const MachineKeys kSetupComponentKeys("platform", {
    {"setup_defaults", R"("setup_defaults": {"status": "Success"}  (SETUP_DEFAULTS_PROTOCOL))"},
    {"setup_exit", R"("setup_exit": {"commit": true, "option_rom_manager": true}  (SETUP_EXIT_PROTOCOL))"},
    {"firmware_update_launch", R"("firmware_update_launch": {"status": "Success"}  (FIRMWARE_UPDATE_LAUNCH_PROTOCOL))"},
});

// true, or an object of the given keys.
bool Described(const json &Platform, const char *Key, std::initializer_list<const char *> Known) {
  // An absent key and an explicit false both end as "not described". The contains test has to come
  // first, because operator[] on a const json object must not be used with a key it lacks.
  if (!Platform.contains(Key)) return false;
  const json &V = Platform[Key];
  const std::string Where = std::string("platform.") + Key;
  if (V.is_boolean()) return V.get<bool>();
  if (!V.is_object()) throw Bad{Where, "expected true, false or an object"};
  // One unlisted key rejects the whole object, so a misspelling is reported instead of silently
  // leaving a default: "stat" inside "setup_defaults" gives the path platform.setup_defaults.stat.
  for (auto It = V.begin(); It != V.end(); ++It) {
    bool Ok = false;
    for (const char *K : Known) Ok = Ok || It.key() == K;
    if (!Ok) throw Bad{Where + "." + It.key(), "unknown key"};
  }
  return true;
}

// Call only after Described returned true for Key, since Platform[Key] must exist. A plain true,
// or an object without "status", means EFI_SUCCESS.
EFI_STATUS Status(const json &Platform, const char *Key) {
  const json &V = Platform[Key];
  if (!V.is_object() || !V.contains("status")) return EFI_SUCCESS;
  const std::string Where = std::string("platform.") + Key + ".status";
  if (!V["status"].is_string()) throw Bad{Where, "expected a UEFI status name"};
  EFI_STATUS S = EFI_SUCCESS;
  if (!ParseStatusName(V["status"].get<std::string>(), &S))
    throw Bad{Where, "unknown status \"" + V["status"].get<std::string>() + "\""};
  return S;
}

// Has the same precondition as Status. An answer that is not given counts as yes, so a plain true
// for the key accepts both kinds of commit.
bool ReadAnswer(const json &Platform, const char *Key, const char *Field) {
  const json &V = Platform[Key];
  if (!V.is_object() || !V.contains(Field)) return true;
  if (!V[Field].is_boolean()) throw Bad{std::string("platform.") + Key + "." + Field, "expected true or false"};
  return V[Field].get<bool>();
}

// One description for the whole process. The protocol functions get no machine or context
// argument, so they read it here at call time; SetSetupComponents replaces it.
SetupComponentsDescription &Desc() {
  static SetupComponentsDescription D;
  return D;
}

// Returns S unchanged, so a service can record and answer in one expression. Without a current
// machine the entry is dropped but the caller still gets the status.
EFI_STATUS Record(const char *Operation, EFI_STATUS S) {
  if (Machine *M = Machine::Current()) M->Records().AddServiceCall(Operation, S);
  return S;
}

// The custom defaults the service keeps across resets: the setting's name (without the suffix),
// its GUID and the bytes of its NAME_CUSTOM_BS copy when they were stored.
struct KeptDefault {
  std::u16string Name;
  EFI_GUID Guid;
  std::vector<uint8_t> Data;
};
// Lives outside the machine's variable store, which is how the copies last across resets.
// KeepCustomCopies replaces the set and SetSetupComponents empties it.
std::vector<KeptDefault> &Kept() {
  static std::vector<KeptDefault> K;
  return K;
}

constexpr char16_t kCustomSuffix[] = u"_CUSTOM_BS";
// sizeof also counts the terminating zero, hence the minus one: 22 bytes / 2 - 1 = 10 characters.
constexpr size_t kCustomSuffixChars = sizeof kCustomSuffix / sizeof(char16_t) - 1;

// Keeps every NAME_CUSTOM_BS copy of the store (the previous set is replaced); none there: Not Found.
EFI_STATUS KeepCustomCopies() {
  Machine *M = Machine::Current();
  if (M == nullptr) return EFI_NOT_READY;
  // Gathered in a local list first, so a store without any copies leaves the previously kept set
  // as it was.
  std::vector<KeptDefault> Copies;
  for (const StoredVariable &V : M->Variables().All()) {
    // The length test keeps the subtraction from wrapping and also skips a variable named by the
    // bare suffix, which would leave an empty setting name. "Setup_CUSTOM_BS" has 15 characters,
    // so the comparison starts at 5 and the kept name is "Setup".
    if (V.Name.size() <= kCustomSuffixChars ||
        V.Name.compare(V.Name.size() - kCustomSuffixChars, kCustomSuffixChars, kCustomSuffix) != 0)
      continue;
    Copies.push_back({V.Name.substr(0, V.Name.size() - kCustomSuffixChars), V.Guid, V.Data});
  }
  if (Copies.empty()) return EFI_NOT_FOUND;
  Kept() = std::move(Copies);
  return EFI_SUCCESS;
}

// Writes each kept copy over its setting through the variable service, with the setting's own
// attributes (a setting not in the store is created non-volatile). Nothing kept: Not Found.
EFI_STATUS ApplyKeptCopies() {
  Machine *M = Machine::Current();
  if (M == nullptr) return EFI_NOT_READY;
  if (Kept().empty()) return EFI_NOT_FOUND;
  EFI_RUNTIME_SERVICES *Rt = M->RuntimeServices();
  EFI_STATUS Result = EFI_SUCCESS;
  for (KeptDefault &K : Kept()) {
    std::u16string Name = K.Name;
    uint32_t Attributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
    UINTN Size = 0;
    uint32_t Existing = 0;
    // A zero size and no buffer ask only for the attributes: a variable that holds data answers
    // "buffer too small" and fills Existing. Reusing them matters because SetVariable refuses to
    // rewrite an existing variable with different attributes.
    if (Rt->GetVariable(Name.data(), &K.Guid, &Existing, &Size, nullptr) == EFI_BUFFER_TOO_SMALL) Attributes = Existing;
    const EFI_STATUS S = Rt->SetVariable(Name.data(), &K.Guid, Attributes, K.Data.size(), K.Data.data());
    // A failed write does not stop the loop. The remaining settings are still written, and the
    // first error is the one returned.
    if (EFI_ERROR(S) && !EFI_ERROR(Result)) Result = S;
  }
  return Result;
}

// Only records the call and answers the described status; no variable is changed.
EFI_STATUS EFIAPI ApplyFactory(DEFAULTS_REQUEST *) { return Record("apply_factory_defaults", Desc().DefaultsStatus); }
// A described failure answers without keeping or applying anything.
EFI_STATUS EFIAPI ApplyCustom(DEFAULTS_REQUEST *) {
  // The described status acts as a gate. If it is an error it is the answer; otherwise the result
  // of the copying replaces it, so a described "Success" still answers Not Found when nothing is
  // kept.
  const EFI_STATUS S = Desc().DefaultsStatus;
  return Record("apply_custom_defaults", EFI_ERROR(S) ? S : ApplyKeptCopies());
}
EFI_STATUS EFIAPI StoreCustom(DEFAULTS_REQUEST *) {
  const EFI_STATUS S = Desc().DefaultsStatus;
  return Record("store_custom_defaults", EFI_ERROR(S) ? S : KeepCustomCopies());
}
EFI_STATUS EFIAPI RestoreSecurity(DEFAULTS_REQUEST *) {
  return Record("restore_security_defaults", Desc().DefaultsStatus);
}
// Filled by position. All four functions have the same signature, so the compiler would not notice
// two of them swapped.
SETUP_DEFAULTS_PROTOCOL gDefaults = {ApplyFactory, ApplyCustom, StoreCustom, RestoreSecurity};

// A commit that says yes hands the browser's pending changes to the drivers first.
BOOLEAN Commit(const char *Operation, bool Answer) {
  // The answer always comes from the description, whatever Save returns. The save runs before the
  // call is recorded, and a refusal is recorded too but leaves the pending changes alone.
  Machine *M = Machine::Current();
  if (M == nullptr) return FALSE;
  if (Answer) M->Browser().Save(nullptr);
  M->Records().AddServiceCall(Operation, Answer);
  return Answer ? TRUE : FALSE;
}
BOOLEAN EFIAPI CommitAndExit() { return Commit("commit_and_exit", Desc().CommitAnswer); }
BOOLEAN EFIAPI CommitBeforeOptionRomManager() {
  return Commit("commit_before_option_rom_manager", Desc().OptionRomManagerAnswer);
}
SETUP_EXIT_PROTOCOL gExit = {CommitAndExit, CommitBeforeOptionRomManager};

// Starts no update; the call is visible only in the records and in the status it returns.
EFI_STATUS EFIAPI LaunchFirmwareUpdate() { return Record("launch_firmware_update", Desc().FirmwareUpdateStatus); }
FIRMWARE_UPDATE_LAUNCH_PROTOCOL gLaunch = {LaunchFirmwareUpdate};

}  // namespace

// Out is reset first, so nothing from an earlier parse survives, and a Platform that is not an
// object describes no services. Sections are read in order and written straight to Out, so after a
// false return it may hold those that came before the bad one.
bool ParseSetupComponents(const json &Platform, SetupComponentsDescription *Out, std::string *Where,
                          std::string *What) {
  *Out = SetupComponentsDescription{};
  if (!Platform.is_object()) return true;
  try {
    if (Described(Platform, "setup_defaults", {"status"})) {
      Out->Defaults = true;
      Out->DefaultsStatus = Status(Platform, "setup_defaults");
    }
    if (Described(Platform, "setup_exit", {"commit", "option_rom_manager"})) {
      Out->Exit = true;
      Out->CommitAnswer = ReadAnswer(Platform, "setup_exit", "commit");
      Out->OptionRomManagerAnswer = ReadAnswer(Platform, "setup_exit", "option_rom_manager");
    }
    if (Described(Platform, "firmware_update_launch", {"status"})) {
      Out->FirmwareUpdate = true;
      Out->FirmwareUpdateStatus = Status(Platform, "firmware_update_launch");
    }
  } catch (const Bad &B) {
    *Where = B.Where;
    *What = B.What;
    return false;
  }
  return true;
}

void SetSetupComponents(Machine &, const SetupComponentsDescription &D) {
  Desc() = D;
  Kept().clear();  // a new machine keeps no custom defaults
}

void InstallSetupComponents(Machine &M) {
  // The names are registered whether or not the services are described, so a protocol that is left
  // out still has its name.
  Machine::RegisterProtocolName(gSetupDefaultsProtocolGuid, "SETUP_DEFAULTS_PROTOCOL");
  Machine::RegisterProtocolName(gSetupExitProtocolGuid, "SETUP_EXIT_PROTOCOL");
  Machine::RegisterProtocolName(gFirmwareUpdateLaunchProtocolGuid, "FIRMWARE_UPDATE_LAUNCH_PROTOCOL");
  const SetupComponentsDescription &D = Desc();
  // The machine is given the address of a namespace-level object, which stays valid through every
  // boot.
  if (D.Defaults) M.InstallProtocol(gSetupDefaultsProtocolGuid, &gDefaults);
  if (D.Exit) M.InstallProtocol(gSetupExitProtocolGuid, &gExit);
  if (D.FirmwareUpdate) M.InstallProtocol(gFirmwareUpdateLaunchProtocolGuid, &gLaunch);
}

}  // namespace emu
