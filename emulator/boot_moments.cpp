#include "emulator/boot_moments.h"

#include "emulator/firmware_boot_manager.h"

#include "emulator/auth_platform.h"
#include "emulator/credentials.h"

#include <algorithm>

#include "emulator/machine_keys.h"

#include "interfaces/fast_boot_service.h"
#include "interfaces/order_variable_list.h"
#include "interfaces/platform_moments.h"
#include "interfaces/platform_query.h"
#include "platform/guids.h"
#include "platform/uefi_smm.h"
#include "recovery/local_recovery_protocol.h"

namespace emu {

const std::vector<std::string> kDefaultBootMoments = {"variable_arch", "drivers", "boot_status_point"};

namespace {

// "launch_recovery": the platform calls LOCAL_RECOVERY_PROTOCOL.LaunchLocalRecovery, as its POST
// flow does when the user asks for recovery. The status goes into the boot's service calls; a
// reset inside the call is recorded as "Reset", a missing protocol as "Not Installed".
void LaunchRecoveryMoment(Machine &M) {
  VOID *Interface = nullptr;
  if (EFI_ERROR(M.BootServices()->LocateProtocol(&gLocalRecoveryProtocolGuid, nullptr, &Interface)) ||
      Interface == nullptr) {
    M.Records().AddServiceCall("launch_recovery", "Not Installed");
    return;
  }
  auto *Service = static_cast<LOCAL_RECOVERY_PROTOCOL *>(Interface);
  EFI_STATUS Status = EFI_SUCCESS;
  if (M.RunGuarded([&] { Status = Service->LaunchLocalRecovery(); }))
    M.Records().AddServiceCall("launch_recovery", Status);
  else
    M.Records().AddServiceCall("launch_recovery", "Reset");
}

// Besides these, the service-operation moments of emulator/auth_platform.h.
const std::vector<std::string> kKnownMoments = {"variable_arch",     "drivers",          "boot_status_point",
                                                "legacy_presence",   "platform_query",   "smm_ready_to_lock",
                                                "credential_store",  "sata_policy_point", "try_fast_boot",
                                                "boot", "launch_recovery"};

// The platform's fast-boot step: ask slot 1 of FAST_BOOT_SERVICE_PROTOCOL and, when it answers
// TRUE, call slot 0. The outcome is a service call "try_fast_boot": "Returned", "Not Fast" or
// "Not Installed".
void TryFastBootMoment(Machine &M) {
  VOID *Interface = nullptr;
  if (EFI_ERROR(M.BootServices()->LocateProtocol(&gFastBootServiceProtocolGuid, nullptr, &Interface)) ||
      Interface == nullptr) {
    M.Records().AddServiceCall("try_fast_boot", "Not Installed");
    return;
  }
  auto *Service = static_cast<FAST_BOOT_SERVICE_PROTOCOL *>(Interface);
  if (!Service->IsFastBootActive()) {
    M.Records().AddServiceCall("try_fast_boot", "Not Fast");
    return;
  }
  Service->TryFastBoot();
  M.Records().AddServiceCall("try_fast_boot", "Returned");
}

// PlatformQuery carries no interface pointer, so its answer lives here (one machine is booted at
// a time in a process).
BOOLEAN gPlatformQueryAnswer = TRUE;
BOOLEAN EFIAPI PlatformQuery(UINT32, VOID *, VOID *) { return gPlatformQueryAnswer; }
PLATFORM_QUERY_PROTOCOL gPlatformQuery = {PlatformQuery};

// Marker protocols get a distinct non-null interface so that they can be told apart in traces.
UINT8 gMarkerInterface[4];

bool ParseMomentList(const nlohmann::json &J, const std::string &Path, std::vector<std::string> *Out,
                     std::string *Error) {
  if (!J.is_array()) {
    *Error = Path + ": expected a list of moment names";
    return false;
  }
  for (size_t i = 0; i < J.size(); ++i) {
    const std::string At = Path + "[" + std::to_string(i) + "]";
    if (!J[i].is_string()) {
      *Error = At + ": expected a moment name";
      return false;
    }
    const std::string Name = J[i].get<std::string>();
    if (std::find(kKnownMoments.begin(), kKnownMoments.end(), Name) == kKnownMoments.end() &&
        !IsAuthenticationMoment(Name)) {
      *Error = At + ": unknown moment \"" + Name + "\"";
      return false;
    }
    Out->push_back(Name);
  }
  return true;
}

}  // namespace

const std::vector<std::string> &BootMomentPlan::ForBoot(size_t Boot) const {
  if (PerBoot.empty()) return kDefaultBootMoments;
  return PerBoot[std::min(Boot, PerBoot.size() - 1)];
}

// The top-level keys read here (emulator/machine_keys.h).
const MachineKeys kMomentKeys("", {
    {"moments", R"("moments": ["variable_arch", "drivers", "boot_status_point"]  (or one list per boot))"},
    {"platform_query", R"("platform_query": false  (PLATFORM_QUERY_PROTOCOL's answer))"},
});

bool ParseBootMoments(const nlohmann::json &Document, BootMomentPlan *Out, std::string *Error) {
  *Out = BootMomentPlan{};
  if (!Document.is_object()) return true;
  if (Document.contains("platform_query")) {
    if (!Document["platform_query"].is_boolean()) {
      *Error = "platform_query: expected true or false";
      return false;
    }
    Out->PlatformQueryAnswer = Document["platform_query"].get<bool>();
  }
  if (!Document.contains("moments")) return true;
  const nlohmann::json &J = Document["moments"];
  if (J.is_array() && !J.empty() && J[0].is_array()) {
    for (size_t b = 0; b < J.size(); ++b) {
      std::vector<std::string> List;
      if (!ParseMomentList(J[b], "moments[" + std::to_string(b) + "]", &List, Error)) return false;
      Out->PerBoot.push_back(std::move(List));
    }
    return true;
  }
  std::vector<std::string> List;
  if (!ParseMomentList(J, "moments", &List, Error)) return false;
  Out->PerBoot.push_back(std::move(List));
  return true;
}

bool InstallMomentProtocol(Machine &M, const std::string &Moment, bool PlatformQueryAnswer) {
  if (Moment == "variable_arch") {
    if (!M.HasProtocol(gEfiVariableArchProtocolGuid)) M.InstallProtocol(gEfiVariableArchProtocolGuid, nullptr);
    if (!M.HasProtocol(gEfiVariableWriteArchProtocolGuid))
      M.InstallProtocol(gEfiVariableWriteArchProtocolGuid, nullptr);
  } else if (Moment == "boot_status_point") {
    M.InstallProtocol(gBootStatusPointProtocolGuid, gMarkerInterface);
  } else if (Moment == "legacy_presence") {
    M.InstallProtocol(gLegacyPresenceProtocolGuid, gMarkerInterface);
  } else if (Moment == "platform_query") {
    gPlatformQueryAnswer = PlatformQueryAnswer ? TRUE : FALSE;
    M.InstallProtocol(gPlatformQueryProtocolGuid, &gPlatformQuery);
  } else if (Moment == "credential_store") {
    InstallCredentialStore(M);
  } else if (IsAuthenticationMoment(Moment)) {
    RunAuthenticationMoment(M, Moment);
  } else if (Moment == "smm_ready_to_lock") {
    M.InstallProtocol(gEfiDxeSmmReadyToLockProtocolGuid, gMarkerInterface);
  } else if (Moment == "sata_policy_point") {
    M.InstallProtocol(gSataPolicyPointProtocolGuid, gMarkerInterface);
  } else if (Moment == "try_fast_boot") {
    TryFastBootMoment(M);
  } else {
    return false;
  }
  return true;
}

std::vector<std::string> RunBootMoments(Machine &M, const std::vector<std::string> &Moments, bool PlatformQueryAnswer,
                                        const std::function<void()> &StartDrivers,
                                        const std::function<EFI_STATUS()> &PlatformBoot) {
  Machine::RegisterProtocolName(gOrderVariableListProtocolGuid, "ORDER_VARIABLE_LIST_PROTOCOL");
  Machine::RegisterProtocolName(gLocalRecoveryProtocolGuid, "LOCAL_RECOVERY_PROTOCOL");
  std::vector<std::string> Ran;
  bool FirmwareBootManagerRan = false;
  for (const std::string &Moment : Moments) {
    if (M.ResetRequested() || M.Halted()) break;
    if (Moment == "boot" && !FirmwareBootManagerRan) {
      // The firmware's own boot manager refreshes its options before it boots one.
      FirmwareBootManagerRan = true;
      RunFirmwareBootManager(M);
    }
    if (Moment == "drivers") {
      StartDrivers();
    } else if (Moment == "launch_recovery") {
      LaunchRecoveryMoment(M);
    } else if (Moment == "boot") {
      // The platform's own boot step; a reset inside it ends the boot without a result.
      EFI_STATUS Status = EFI_UNSUPPORTED;
      if (PlatformBoot && M.RunGuarded([&] { Status = PlatformBoot(); })) M.Records().AddServiceCall("boot", Status);
      if (!PlatformBoot) M.Records().AddServiceCall("boot", Status);
    } else {
      // Protocol notifications of drivers run inside the installation and may reset the machine.
      M.RunGuarded([&] { InstallMomentProtocol(M, Moment, PlatformQueryAnswer); });
    }
    Ran.push_back(Moment);
  }
  if (!FirmwareBootManagerRan && !M.ResetRequested() && !M.Halted()) RunFirmwareBootManager(M);
  return Ran;
}

}  // namespace emu
