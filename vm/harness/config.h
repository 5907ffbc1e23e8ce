// The scenario file \zqvm\scenario.txt that the host runner writes before every boot:
//   scenario=<name>
//   boot=<index, 0 for the first boot of the scenario>
// Unknown keys are ignored; a missing file gives the scenario "none".
#pragma once

#include "platform/uefi_base.h"

namespace vm {

struct ScenarioConfig {
  CHAR8 Scenario[64];
  UINT32 Boot;
};

// Parses Size bytes of the file. Lines end with LF (CR before it is dropped); values longer than
// the field are refused with EFI_BAD_BUFFER_SIZE, a non-numeric boot index with
// EFI_INVALID_PARAMETER.
EFI_STATUS ParseScenarioConfig(const UINT8 *Data, UINTN Size, ScenarioConfig *Config);

// Reads and parses the file from the ESP.
EFI_STATUS LoadScenarioConfig(ScenarioConfig *Config);

bool AsciiEqual(const CHAR8 *A, const CHAR8 *B);

}  // namespace vm
