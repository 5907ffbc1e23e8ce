// The emulated SMBIOS table: records described in the machine file, laid out in one structure
// table in the given order, reached through EFI_SMBIOS_PROTOCOL (GetNext) and the SMBIOS 3.0 entry
// point in the configuration table. Host only.
//
// Machine file ("platform" object):
//   "smbios": [
//     {"type": 0, "version": "1.02", "release_date": "05/12/2024"},
//     {"type": 1, "product_name": "Model 7", "serial_number": "SN1", "uuid": "...", "sku_number": "S",
//      "family": "F", "wake_up_type": 6},
//     {"type": 17, "handle": 4352, "array_handle": 4096, "size": 32767, "extended_size": 16384,
//      "locator": "DIMM 1", "speed": 3200, "configured_memory_speed": 2933, "manufacturer": "Maker"},
//     {"type": 126, "hex": "7e06 0010 0000"}            a record given whole, as stored
//   ]
// Fields are named as dmidecode names them, in snake case; strings are JSON strings (an empty one
// stores string number 0), numbers JSON integers in the record's own units (the stored Size word,
// Type 19 addresses in KB). Handles are assigned in order (0, 1, ...) unless "handle" is given.
// "hex" gives header, formatted area and string set as stored, so a malformed record can be
// described; it is laid out as given (no double NUL is added).
// The object form {"wake_up_type": 5} is Gatekeeper's single Type 1 record (emulator/auth_platform.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "emulator/emulator.h"

namespace emu {

struct SmbiosDescription {
  bool Present = false;
  std::vector<std::vector<uint8_t>> Records;  // each as stored: header, formatted area, strings
  // The processor's answers and the clock, also read from the "platform" object:
  //   "msrs": {"8B": "F000000000"}            MSR index -> value, both hex
  //   "cpuid": {"1": [526249, 0, 0, 0]}       leaf (hex) -> EAX, EBX, ECX, EDX
  //   "clock": "2026-03-04T10:20:30"          the real-time clock at the first boot
  std::vector<std::pair<uint32_t, uint64_t>> Msrs;
  std::vector<std::pair<uint32_t, std::vector<uint32_t>>> CpuIds;
  bool HasClock = false;
  EFI_TIME Clock = {};
};

// Reads "smbios" of the platform object when it is a list; false with Where/What on bad input.
bool ParseSmbiosTable(const nlohmann::json &Platform, SmbiosDescription *Out, std::string *Where, std::string *What);
// The table of every later boot (a copy is kept); the MSRs, CPUID answers and the clock go into
// the machine at once.
void SetSmbiosTable(Machine &M, const SmbiosDescription &D);
// At the start of a boot: the table, the protocol and the entry point, when a table is described.
void InstallSmbiosTable(Machine &M);
// The laid-out table of the current boot (empty without one); for tests that need a record's
// address.
const std::vector<uint8_t> &SmbiosTableBytes();

// Encodes one record object as the parser does (for tests); false with Where/What on bad input.
bool EncodeSmbiosRecord(const nlohmann::json &Record, uint16_t DefaultHandle, std::vector<uint8_t> *Out,
                        std::string *Where, std::string *What);

}  // namespace emu
