// The platform components around a boot (see boot_components.h).
#include "emulator/boot_components.h"

#include "emulator/machine_keys.h"

#include "fakes/boot_preparation.h"
#include "fakes/key_prompt.h"
#include "fakes/key_prompt_host.h"
#include "fakes/prompt_bracket.h"
#include "interfaces/fast_boot_service.h"
#include "interfaces/platform_moments.h"

namespace emu {

namespace {

using nlohmann::json;

struct Bad {
  std::string Where, What;
};

bool Flag(const json &Platform, const char *Key) {
  // An absent key means false, and this test has to come first because operator[] on a const json
  // must not be given a missing key. A present null is refused below, not read as false.
  if (!Platform.contains(Key)) return false;
  const json &V = Platform[Key];
  if (!V.is_boolean()) throw Bad{std::string("platform.") + Key, "expected true or false"};
  return V.get<bool>();
}

uint64_t Unsigned(const json &V, const std::string &Where, uint64_t Max) {
  // The JSON parser stores 3 as unsigned, but a document built in code from an int holds it as
  // signed, so both forms are accepted. -1 and 3.0 are refused.
  if (!V.is_number_unsigned() && !(V.is_number_integer() && V.get<int64_t>() >= 0))
    throw Bad{Where, "expected a non-negative integer"};
  const uint64_t U = V.get<uint64_t>();
  if (U > Max) throw Bad{Where, "value " + std::to_string(U) + " is above " + std::to_string(Max)};
  return U;
}

void OnlyKeys(const json &V, const std::string &Where, std::initializer_list<const char *> Known) {
  if (!V.is_object()) throw Bad{Where, "expected an object"};
  // The offending key becomes part of the path: {"busy": 3} under "port_408" reports
  // "platform.port_408.busy". An empty object passes.
  for (auto It = V.begin(); It != V.end(); ++It) {
    bool Ok = false;
    for (const char *K : Known) Ok = Ok || It.key() == K;
    if (!Ok) throw Bad{Where + "." + It.key(), "unknown key"};
  }
}

// Every call of a stand-in becomes a service call of the boot's records.
VOID RecordCall(VOID *, const char *Operation, UINT64 Value) {
  Machine *M = Machine::Current();
  if (M == nullptr) return;
  const std::string Op = Operation;
  // The boot mode calls show the mode; every other call succeeded (a refused call is not reported
  // by the stand-ins' hooks).
  if (Op == "get_boot_mode" || Op == "set_boot_mode") {
    M->Records().AddServiceCall(Op, std::to_string(Value));
  } else {
    // The cast selects the EFI_STATUS overload over those taking a bool or text.
    M->Records().AddServiceCall(Op, static_cast<EFI_STATUS>(EFI_SUCCESS));
  }
}

}  // namespace

// The parser below looks keys up by its own literals, not through these tables, so a new key needs
// an entry here as well as a lookup there.
const MachineKeys kBootComponentKeys("platform", {
    {"key_prompt", R"("key_prompt": true  (KEY_PROMPT_PROTOCOL; screens recorded, keys from "answers"))"},
    {"prompt_bracket", R"("prompt_bracket": true  (PROMPT_BRACKET_PROTOCOL))"},
    {"encrypted_boot_mode", R"("encrypted_boot_mode": {"mode": 0}  (ENCRYPTED_BOOT_MODE_PROTOCOL))"},
    {"boot_logo", R"("boot_logo": true  (EFI_BOOT_LOGO_PROTOCOL with a logo up))"},
    {"network_boot_prepare", R"("network_boot_prepare": true  (NETWORK_BOOT_PREPARE_PROTOCOL))"},
    {"port_408", R"("port_408": {"busy_reads": 3}  (reads of port 0x408 with a top byte of 0xFF))"},
});
const MachineKeys kEncryptedBootModeKeys("platform.encrypted_boot_mode", {{"mode", R"("mode": 0)"}});
const MachineKeys kPort408Keys("platform.port_408", {{"busy_reads", R"("busy_reads": 3)"}});

bool ParseBootComponents(const json &Platform, BootComponentsDescription *Out, std::string *Where,
                         std::string *What) {
  *Out = BootComponentsDescription{};
  // A platform value that is not an object leaves every component off and is not an error.
  if (!Platform.is_object()) return true;
  try {
    Out->KeyPrompt = Flag(Platform, "key_prompt");
    Out->PromptBracket = Flag(Platform, "prompt_bracket");
    Out->BootLogo = Flag(Platform, "boot_logo");
    Out->NetworkBootPrepare = Flag(Platform, "network_boot_prepare");
    if (Platform.contains("encrypted_boot_mode")) {
      const json &V = Platform["encrypted_boot_mode"];
      OnlyKeys(V, "platform.encrypted_boot_mode", {"mode"});
      // The object's presence alone turns the component on: {} gives mode 0.
      Out->EncryptedBootMode = true;
      if (V.contains("mode"))
        Out->EncryptedBootModeInitial =
            static_cast<uint32_t>(Unsigned(V["mode"], "platform.encrypted_boot_mode.mode", 0xFFFFFFFFu));
    }
    if (Platform.contains("port_408")) {
      const json &V = Platform["port_408"];
      OnlyKeys(V, "platform.port_408", {"busy_reads"});
      Out->Port408Described = true;
      // Without "busy_reads" the count stays 0, so even the first read of the port returns 0.
      if (V.contains("busy_reads"))
        Out->Port408BusyReads = Unsigned(V["busy_reads"], "platform.port_408.busy_reads", 1000000);
    }
  } catch (const Bad &B) {
    *Where = B.Where;
    *What = B.What;
    return false;
  }
  return true;
}

BootComponentsEmulation::BootComponentsEmulation(Machine &M) : M_(M) {}
BootComponentsEmulation::~BootComponentsEmulation() = default;

static void RegisterBootComponentNames() {
  // The names are registered once per process, not per machine or boot. The list includes
  // protocols that Install does not provide, such as the fast boot service.
  static bool Done = false;
  if (Done) return;
  Done = true;
  Machine::RegisterProtocolName(gKeyPromptProtocolGuid, "KEY_PROMPT_PROTOCOL");
  Machine::RegisterProtocolName(gPromptBracketProtocolGuid, "PROMPT_BRACKET_PROTOCOL");
  Machine::RegisterProtocolName(gEncryptedBootModeProtocolGuid, "ENCRYPTED_BOOT_MODE_PROTOCOL");
  Machine::RegisterProtocolName(gEfiBootLogoProtocolGuid, "EFI_BOOT_LOGO_PROTOCOL");
  Machine::RegisterProtocolName(gNetworkBootPrepareProtocolGuid, "NETWORK_BOOT_PREPARE_PROTOCOL");
  Machine::RegisterProtocolName(gFastBootServiceProtocolGuid, "FAST_BOOT_SERVICE_PROTOCOL");
  Machine::RegisterProtocolName(gSataPolicyPointProtocolGuid, "SATA_POLICY_POINT_PROTOCOL");
}

void BootComponentsEmulation::Install() {
  RegisterBootComponentNames();
  // The stand-ins of the last boot went with its protocol database.
  KeyPrompt_.reset();
  Bracket_.reset();
  Mode_.reset();
  Logo_.reset();
  Prepare_.reset();
  EFI_BOOT_SERVICES *Bs = M_.BootServices();
  if (Desc_.KeyPrompt) {
    KeyPrompt_ = std::make_unique<::KeyPrompt>(KeyPromptHostBackend());
    KeyPrompt_->Install(Bs);
  }
  if (Desc_.PromptBracket) {
    Bracket_ = std::make_unique<::PromptBracket>();
    // The hook is set before Install so that a driver notified of the new protocol and calling it
    // at once is already recorded.
    Bracket_->SetHook(RecordCall, nullptr);
    Bracket_->Install(Bs);
  }
  if (Desc_.EncryptedBootMode) {
    // A mode set during one boot is not carried over, since each boot starts again from the
    // described value.
    Mode_ = std::make_unique<::EncryptedBootMode>(Desc_.EncryptedBootModeInitial);
    Mode_->SetHook(RecordCall, nullptr);
    Mode_->Install(Bs);
  }
  if (Desc_.BootLogo) {
    Logo_ = std::make_unique<::BootLogo>(TRUE);
    Logo_->SetHook(RecordCall, nullptr);
    Logo_->Install(Bs);
  }
  if (Desc_.NetworkBootPrepare) {
    Prepare_ = std::make_unique<::NetworkBootPrepare>();
    Prepare_->SetHook(RecordCall, nullptr);
    Prepare_->Install(Bs);
  }
  Port408Reads_ = 0;
  if (Desc_.Port408Described) {
    // Busy is copied into the handler, so a description changed during the boot takes effect only
    // at the next Install. With 3, the reads that find the counter at 0, 1 and 2 return 0xFF000000
    // and the fourth returns 0; the counter keeps rising after that. The handler also captures
    // this, so the emulation has to outlive it.
    const uint64_t Busy = Desc_.Port408BusyReads;
    M_.SetIoReadHandler(0x408, [this, Busy](uint16_t, int) -> uint32_t {
      return Port408Reads_++ < Busy ? 0xFF000000u : 0x00000000u;
    });
  }
}

BootComponentsEmulation &Machine::BootComponents() {
  // Created on first use and then kept, which is what lets a description survive from boot to
  // boot.
  if (!BootComponents_) BootComponents_ = std::make_shared<BootComponentsEmulation>(*this);
  return *BootComponents_;
}

void InstallBootComponents(Machine &M) { M.BootComponents().Install(); }

}  // namespace emu
