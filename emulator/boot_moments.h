// Platform moments of one boot, in the order a machine file gives them. Host only.
//
// A boot of the emulated platform is a sequence of moments; the default is the usual DXE order:
//   "variable_arch"      the variable architectural protocols are installed
//   "drivers"            the drivers are dispatched (the caller's function starts them)
//   "boot_status_point"  BOOT_STATUS_POINT_PROTOCOL is installed (on a new handle every time, so a
//                        second entry is a re-installation)
// and a file may add or reorder moments that install further outside protocols:
//   "legacy_presence"    LEGACY_PRESENCE_PROTOCOL
//   "platform_query"     PLATFORM_QUERY_PROTOCOL answering the file's "platform_query" BOOLEAN
//   "smm_ready_to_lock"  EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL
// and one that calls a service of the drivers:
//   "launch_recovery"    LOCAL_RECOVERY_PROTOCOL.LaunchLocalRecovery (the user asked for recovery);
//                        its status goes into the boot's "service_calls"
//   "sata_policy_point"  SATA_POLICY_POINT_PROTOCOL
//   "credential_store"   the credential-store stand-in, with the records of "platform": "credentials"
//                        (emulator/credentials.h)
//   "try_fast_boot"      the platform's fast-boot step: when FAST_BOOT_SERVICE_PROTOCOL is installed,
//                        slot 1 (IsFastBootActive) is asked and, on TRUE, slot 0 (TryFastBoot) called;
//                        service call "try_fast_boot": "Returned", "Not Fast" or "Not Installed"
//   "boot"               the platform's own boot step (the caller's PlatformBoot function; bootsim
//                        runs libPlatformBoot.so): BootNext, then BootOrder, through the library's
//                        BootLoadOption; service call "boot" with its status ("Unsupported" when the
//                        runner has no boot step)
//
// Machine file keys (top level, both optional):
//   "moments": ["legacy_presence", "variable_arch", "drivers", "boot_status_point"]   every boot
//   "moments": [["variable_arch", "drivers", "boot_status_point"], ["drivers"]]      per boot; the
//                                                                                    last repeats
//   "platform_query": false                                                          default true
//
//   emu::BootMomentPlan Plan;
//   if (!emu::ParseBootMoments(D.Document, &Plan, &Error)) ...
//   M.SetDeferVariableArch(true);
//   M.BeginBoot();
//   emu::RunBootMoments(M, Plan.ForBoot(b), [&] { ... start the drivers ... });
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "emulator/emulator.h"

namespace emu {

extern const std::vector<std::string> kDefaultBootMoments;

struct BootMomentPlan {
  std::vector<std::vector<std::string>> PerBoot;  // empty: the default every boot
  bool PlatformQueryAnswer = true;
  const std::vector<std::string> &ForBoot(size_t Boot) const;
};

// Reads "moments" and "platform_query" of a machine document; false with "<json path>: <what>".
bool ParseBootMoments(const nlohmann::json &Document, BootMomentPlan *Out, std::string *Error);

// Runs the moments in order inside the current boot. StartDrivers runs at "drivers". Moments after
// a reset or a halt are skipped. Returns the names of the moments that ran.
std::vector<std::string> RunBootMoments(Machine &M, const std::vector<std::string> &Moments, bool PlatformQueryAnswer,
                                        const std::function<void()> &StartDrivers,
                                        const std::function<EFI_STATUS()> &PlatformBoot = {});

// Runs one protocol moment by name (not "drivers" or "boot"); false for an
// unknown name.
bool InstallMomentProtocol(Machine &M, const std::string &Moment, bool PlatformQueryAnswer);

}  // namespace emu
