// The machine file's "setup" script: what a person does in setup at the end of a boot, carried out
// by the emulator's browser (emulator/form_browser.h). Host only.
//
//   "setup": [{"action": "open", "formset": "Advanced", "form": 2},
//             {"action": "reorder", "question": 12551, "order": [2, 1, 3]},
//             {"action": "toggle", "question": 12551, "entry": 2},
//             {"action": "save"}]                       // every boot
//   "setup": [[...boot 1...], [], [...boot 3...]]       // one list per boot, the last repeating
//
// "formset" is a form set's en-US title or its GUID, "form" its form ID (default: the first form).
// "order" lists the ordered list's current positions (1-based) in their new order; "entry" is the
// 16-bit value the toggle hands to the question's callback. "discard" drops the pending changes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/uefi_base.h"

namespace emu {

class Machine;

struct SetupAction {
  std::string Action;  // "open", "reorder", "toggle", "save", "discard"
  std::string FormSet;
  uint16_t Form = 0;
  bool HasQuestion = false;
  uint16_t Question = 0;
  std::vector<int> Order;
  uint16_t Entry = 0;
};

struct SetupActionResult {
  std::string Action;
  bool HasQuestion = false;
  uint16_t Question = 0;
  EFI_STATUS Status = EFI_SUCCESS;
  std::vector<std::string> VarStores;  // save: the varstores written
};

struct SetupPlan {
  std::vector<std::vector<SetupAction>> PerBoot;  // empty: no setup in any boot
  const std::vector<SetupAction> &ForBoot(size_t Boot) const;
};

// Reads "setup" of a machine file; false with the JSON path of the bad value.
bool ParseSetupScript(const nlohmann::json &Document, SetupPlan *Out, std::string *Error);

// Carries out the actions in the current boot, in order (the browser enters setup first).
std::vector<SetupActionResult> RunSetupActions(Machine &M, const std::vector<SetupAction> &Actions);

}  // namespace emu
