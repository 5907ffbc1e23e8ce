// The machine file's "setup" script: what a person does in setup at the end of a boot, carried out
// by the emulator's browser (emulator/form_browser.h). Host only.
//
//   "setup": [{"action": "open", "formset": "Advanced", "form": 2},
//             {"action": "reorder", "question": 12551, "order": [2, 1, 3]},
//             {"action": "toggle", "question": 12551, "entry": 2},
//             {"action": "select", "question": 8231},  // Enter on a question, wherever it stands
//             {"action": "set", "question": 8450, "value": 1},
//             {"action": "save"}]                       // every boot
//   "setup": [[...boot 1...], [], [...boot 3...]]       // one list per boot, the last repeating
//
// "formset" is a form set's en-US title or its GUID, "form" its form ID (default: the first form).
// "order" lists the ordered list's current positions (1-based) in their new order; "entry" is the
// 16-bit value the toggle hands to the question's callback. "discard" drops the pending changes.
// "select" and "set" need no "open": they find the question in any installed form set (and leave
// its form open); a question no installed form holds gets EFI_NOT_FOUND. The dialogs a callback
// shows take their answers from the machine file's "answers". A reset ends the script: the
// actions after it are not carried out.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/uefi_base.h"

namespace emu {

class Machine;

struct SetupAction {
  std::string Action;  // "open", "reorder", "toggle", "select", "set", "save", "discard"
  std::string FormSet;
  uint16_t Form = 0;
  bool HasQuestion = false;
  uint16_t Question = 0;
  std::vector<int> Order;
  uint16_t Entry = 0;
  uint64_t Value = 0;  // set
};

struct SetupActionResult {
  std::string Action;
  bool HasQuestion = false;
  uint16_t Question = 0;
  EFI_STATUS Status = EFI_SUCCESS;
  std::vector<std::string> VarStores;  // save: the varstores written
  bool Reset = false;                  // the action ended in a reset (the script stops there)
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
