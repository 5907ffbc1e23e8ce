// Machine description files: the initial state of an emulated machine as JSON, so that a scenario
// is data. Host only.
//
// Usage:
//   emu::MachineDescription D;
//   std::string Error;
//   if (!emu::LoadMachineFile("machines/default.json", &D, &Error)) { fprintf(stderr, "%s\n", ...); }
//   emu::Machine M;
//   emu::ApplyMachineDescription(D, M);   // before the first BeginBoot
//
// File shape (every key optional; a key no parser declares is refused, see emulator/machine_keys.h):
//   {
//     "variables": [
//       {"name": "Blob", "guid": "FB3B9ECE-...", "attributes": 7, "data": "0102ff"},
//       {"name": "BootOrder", "u16": [1, 2]},
//       {"name": "Boot0001", "load_option": {"attributes": 1, "description": "Internal Disk",
//                                            "file_path_hex": "7fff0400", "optional_data_hex": "",
//                                            "tag": 36883}}
//     ],
//     "cmos": {"upper": {"EB": "01"}, "lower": {}},
//     "drivers": ["Sequencer", "QuickStart", "Rescuer", "Configurator", "Gatekeeper"],
//     "boots": 1,
//     "answers": [{"key": "Enter"}, {"text": "abc"}],
//     "platform": {"variable_store_bytes": 65536, "max_variable_bytes": 32768}
//   }
// "guid" is an 8-4-4-4-12 GUID (either case) or one of the aliases "global" (EFI_GLOBAL_VARIABLE,
// the default), "vendor" and "factory"; "attributes" defaults to 7. Exactly one of "data", "u16" and
// "load_option" gives the bytes. A load option is encoded as the boot manager library writes it,
// with the 8-byte trailer (tag word, signature) unless "trailer": false.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "emulator/boot_records.h"
#include "emulator/auth_platform.h"
#include "emulator/credentials.h"
#include "emulator/boot_components.h"
#include "emulator/csm.h"
#include "emulator/devices.h"
#include "emulator/emulator.h"
#include "emulator/pi_platform.h"
#include "emulator/setup_components.h"
#include "emulator/setup_security_platform.h"
#include "emulator/smbios_table.h"
#include "emulator/smm.h"

namespace emu {

// The five drivers in their usual dispatch order.
extern const std::vector<std::string> kAllDrivers;

struct MachineDescription {
  std::vector<StoredVariable> Variables;  // in file order
  std::map<uint8_t, uint8_t> CmosUpper;   // index -> value
  std::map<uint8_t, uint8_t> CmosLower;   // index < 0x80
  std::vector<std::string> Drivers = kAllDrivers;
  unsigned Boots = 1;
  nlohmann::json Platform = nlohmann::json::object();  // read by later features (devices, protocols)
  PiPlatformDescription Pi;                            // the PI keys of "platform" (emulator/pi_platform.h)
  nlohmann::json Document;                             // the whole parsed file
  HardwareDescription Hardware;                        // "platform": devices and inventory (emulator/devices.h)
  std::string BaseDir;                                 // host paths in the file are relative to this
  SmmDescription Smm;                                  // "platform": "smm", "setup_strings" (emulator/smm.h)
  CsmDescription Csm;                                  // "platform": "csm" (emulator/csm.h)
  BootComponentsDescription BootComponents;            // "platform": key prompt, ... (emulator/boot_components.h)
  AnswerPlan Answers;                                  // "answers" (emulator/boot_records.h)
  // "platform": "variable_store_bytes" (0 = unlimited) and "max_variable_bytes", both counted as
  // VariableStore::EntryBytes counts a variable.
  size_t VariableStoreBytes = 0;
  size_t MaxVariableBytes = VariableStore::kDefaultMaxVariableBytes;
  CredentialsDescription Credentials;                  // "platform": "credentials" (emulator/credentials.h)
  AuthPlatformDescription Auth;                        // "platform": Gatekeeper's components (emulator/auth_platform.h)
  SetupSecurityDescription SetupSecurity;              // "platform": setup dialog, password service (emulator/setup_security_platform.h)
  SmbiosDescription Smbios;                            // "platform": "smbios" as a list (emulator/smbios_table.h)
  FirmwareBootManagerConfig FirmwareBootManager;       // "platform": "firmware_boot_manager" (emulator/firmware_boot_manager.h)
  SetupComponentsDescription SetupComponents;          // "platform": setup's outside services (emulator/setup_components.h)
};

// Parses the JSON text of a machine description. On bad input returns false and sets *Error to
// "<json path>: <what is wrong>", for example "variables[2].data: odd number of hex digits".
bool ParseMachineDescription(const std::string &Text, MachineDescription *Out, std::string *Error);
// The same, with host file paths of the "platform" object resolved against BaseDir.
bool ParseMachineDescription(const std::string &Text, const std::string &BaseDir, MachineDescription *Out,
                             std::string *Error);
// Reads and parses a file; a file that cannot be read is reported as "<path>: cannot read", one
// that is not a regular file or is larger than kMaxMachineFileBytes as such.
bool LoadMachineFile(const std::string &Path, MachineDescription *Out, std::string *Error);

// The largest machine file, and the largest host file one may name ("path" contents).
constexpr size_t kMaxMachineFileBytes = 64u << 20;
constexpr size_t kMaxHostFileBytes = 256u << 20;
// Reads a whole regular file of at most Limit bytes. Anything else (a directory, a FIFO, a device
// such as /dev/zero, a larger file) is refused with a reason, without reading or waiting.
bool ReadRegularFile(const std::string &Path, size_t Limit, std::string *Bytes, std::string *Reason);

// Puts the variables, CMOS bytes and the described hardware into the machine (its persistent
// state; call between boots).
void ApplyMachineDescription(const MachineDescription &D, Machine &M);

// Helpers shared with bootsim.
// Hex digits (either case, spaces allowed between bytes) to bytes; false with a reason otherwise.
bool ParseHexBytes(const std::string &Text, std::vector<uint8_t> *Bytes, std::string *Reason);
std::string HexLower(const uint8_t *Data, size_t Size);
inline std::string HexLower(const std::vector<uint8_t> &Data) { return HexLower(Data.data(), Data.size()); }
// A driver name known to the project (one of kAllDrivers).
bool IsKnownDriver(const std::string &Name);
// Encodes a Boot####/Driver#### variable: attributes, path length, description with NUL, path,
// optional data and (when Trailer) the tag word and the 0x5A515349 signature.
std::vector<uint8_t> EncodeLoadOption(uint32_t Attributes, const std::u16string &Description,
                                      const std::vector<uint8_t> &FilePath, const std::vector<uint8_t> &OptionalData,
                                      bool Trailer, uint32_t Tag);

}  // namespace emu
