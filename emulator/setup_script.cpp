/*
 * Turns the machine file's "setup" value into typed actions and later plays them against the
 * emulated form browser. ParseSetupScript fills a SetupPlan with one action list per boot, or a
 * single list that serves every boot, and reports the first bad value with its JSON path.
 * SetupPlan::ForBoot picks the list for a boot, and RunSetupActions carries it out, giving one
 * result per action attempted. The parser rejects unknown action names, and the runner depends on
 * that when it chooses a browser call.
 */
#include "emulator/setup_script.h"

#include "emulator/emulator.h"
#include "emulator/form_browser.h"
#include "emulator/machine_keys.h"

namespace emu {

namespace {

// The top-level key read here (emulator/machine_keys.h); each action checks its own keys.
const MachineKeys kSetupKeys("", {
    {"setup", R"("setup": [{"action": "open", "formset": "Advanced", "form": 2}, {"action": "select", "question": 8231}, {"action": "set", "question": 8450, "value": 1}, {"action": "save"}]  (or one list per boot))"},
});

// Always returns false, so a check can set the message and leave in one return statement.
bool Fail(std::string *Error, const std::string &Path, const std::string &Why) {
  *Error = Path + ": " + Why;
  return false;
}

// The range is tested on the wide value before the cast; otherwise 65536 would quietly become 0.
// Out is untouched on failure.
bool ReadU16(const nlohmann::json &J, const std::string &Path, uint16_t *Out, std::string *Error) {
  if (!J.is_number_integer() || J.get<long long>() < 0 || J.get<long long>() > 0xFFFF)
    return Fail(Error, Path, "not a number from 0 to 65535");
  *Out = static_cast<uint16_t>(J.get<long long>());
  return true;
}

// Expects a freshly constructed A, because positions are appended to Order and optional fields are
// left at their defaults. Path is the prefix for messages, so a bad form in the third action is
// reported at setup[2].form.
bool ParseAction(const nlohmann::json &J, const std::string &Path, SetupAction *A, std::string *Error) {
  if (!J.is_object()) return Fail(Error, Path, "not an object");
  if (!J.contains("action") || !J["action"].is_string()) return Fail(Error, Path + ".action", "missing or not a string");
  A->Action = J["action"].get<std::string>();
  // Needs A->Action to be set already, since the message quotes it. "action" itself is always
  // accepted and need not be listed.
  auto Allowed = [&](std::initializer_list<const char *> Keys) {
    for (auto It = J.begin(); It != J.end(); ++It) {
      bool Known = It.key() == "action";
      for (const char *K : Keys) Known = Known || It.key() == K;
      if (!Known) return Fail(Error, Path + "." + It.key(), "unknown key for \"" + A->Action + "\"");
    }
    return true;
  };
  auto Question = [&] {
    if (!J.contains("question")) return Fail(Error, Path + ".question", "missing");
    A->HasQuestion = true;
    return ReadU16(J["question"], Path + ".question", &A->Question, Error);
  };
  if (A->Action == "open") {
    if (!Allowed({"formset", "form"})) return false;
    if (!J.contains("formset") || !J["formset"].is_string()) return Fail(Error, Path + ".formset", "missing or not a string");
    A->FormSet = J["formset"].get<std::string>();
    // "form" is optional; without it Form stays 0, which is passed on to the browser's Open.
    if (J.contains("form") && !ReadU16(J["form"], Path + ".form", &A->Form, Error)) return false;
    return true;
  }
  if (A->Action == "reorder") {
    // Keys are checked before the question is read, so a misspelled "question" is reported as an
    // unknown key, not as a missing one.
    if (!Allowed({"question", "order"}) || !Question()) return false;
    if (!J.contains("order") || !J["order"].is_array() || J["order"].empty())
      return Fail(Error, Path + ".order", "missing or not a non-empty list");
    for (size_t i = 0; i < J["order"].size(); ++i) {
      const nlohmann::json &P = J["order"][i];
      // Positions count from 1, so 0 is refused. Only the range of each entry is checked here: [2,
      // 2] passes and reaches the browser's Reorder as it stands.
      if (!P.is_number_integer() || P.get<long long>() < 1 || P.get<long long>() > 255)
        return Fail(Error, Path + ".order[" + std::to_string(i) + "]", "not a position from 1 to 255");
      A->Order.push_back(static_cast<int>(P.get<long long>()));
    }
    return true;
  }
  if (A->Action == "toggle") {
    if (!Allowed({"question", "entry"}) || !Question()) return false;
    if (!J.contains("entry")) return Fail(Error, Path + ".entry", "missing");
    return ReadU16(J["entry"], Path + ".entry", &A->Entry, Error);
  }
  if (A->Action == "select") return Allowed({"question"}) && Question();
  if (A->Action == "set") {
    if (!Allowed({"question", "value"}) || !Question()) return false;
    if (!J.contains("value")) return Fail(Error, Path + ".value", "missing");
    // The JSON library stores non-negative integers as unsigned, so this refuses -1 and 1.5 yet
    // admits the full 64-bit range.
    if (!J["value"].is_number_unsigned()) return Fail(Error, Path + ".value", "not a number from 0");
    A->Value = J["value"].get<uint64_t>();
    return true;
  }
  if (A->Action == "save" || A->Action == "discard") return Allowed({});
  // Keep this list in step with RunSetupActions: a name accepted here without a branch there would
  // fall into its final else and run as a discard.
  return Fail(Error, Path + ".action",
              "unknown action \"" + A->Action + "\" (open, reorder, toggle, select, set, save, discard)");
}

// Stops at the first bad action; the ones before it have already been appended to Out.
bool ParseList(const nlohmann::json &J, const std::string &Path, std::vector<SetupAction> *Out, std::string *Error) {
  if (!J.is_array()) return Fail(Error, Path, "not a list of actions");
  for (size_t i = 0; i < J.size(); ++i) {
    SetupAction A;
    if (!ParseAction(J[i], Path + "[" + std::to_string(i) + "]", &A, Error)) return false;
    Out->push_back(std::move(A));
  }
  return true;
}

}  // namespace

// Boot counts from 0, and boots past the end reuse the last list: with three lists, boot 7 gives
// min(7, 2) = 2. The empty test must come first, since size() - 1 would wrap. The result refers
// into the plan, or to a static empty list, so the plan must outlive its use.
const std::vector<SetupAction> &SetupPlan::ForBoot(size_t Boot) const {
  static const std::vector<SetupAction> kNone;
  if (PerBoot.empty()) return kNone;
  return PerBoot[std::min(Boot, PerBoot.size() - 1)];
}

bool ParseSetupScript(const nlohmann::json &Document, SetupPlan *Out, std::string *Error) {
  *Out = SetupPlan{};
  if (!Document.is_object() || !Document.contains("setup")) return true;
  const nlohmann::json &J = Document["setup"];
  // The first element alone decides the form. A later element of the other kind then fails in
  // ParseList or ParseAction, and an empty "setup" list takes the single-list path below, giving
  // one list without actions.
  if (J.is_array() && !J.empty() && J[0].is_array()) {
    for (size_t b = 0; b < J.size(); ++b) {
      std::vector<SetupAction> List;
      if (!ParseList(J[b], "setup[" + std::to_string(b) + "]", &List, Error)) return false;
      Out->PerBoot.push_back(std::move(List));
    }
    return true;
  }
  std::vector<SetupAction> List;
  if (!ParseList(J, "setup", &List, Error)) return false;
  Out->PerBoot.push_back(std::move(List));
  return true;
}

std::vector<SetupActionResult> RunSetupActions(Machine &M, const std::vector<SetupAction> &Actions) {
  std::vector<SetupActionResult> Results;
  // Returns before EnterSetup, so a boot with an empty list never enters setup at all.
  if (Actions.empty()) return Results;
  FormBrowser &B = M.Browser();
  B.EnterSetup();
  for (const SetupAction &A : Actions) {
    SetupActionResult R;
    R.Action = A.Action;
    R.HasQuestion = A.HasQuestion;
    R.Question = A.Question;
    if (A.Action == "open") {
      R.Status = B.Open(A.FormSet, A.Form);
    } else if (A.Action == "select") {
      R.Status = B.Select(A.Question);
    } else if (A.Action == "set") {
      R.Status = B.Set(A.Question, A.Value);
    } else if (A.Action != "save" && A.Action != "discard" && B.OpenFormSet() == nullptr) {
      // Only "reorder" and "toggle" can get here: "open", "select" and "set" are handled above,
      // and "save" and "discard" are excluded by the condition. The script goes on with the next
      // action afterwards.
      R.Status = EFI_NOT_READY;  // no form set is open
    } else if (A.Action == "reorder") {
      R.Status = B.Reorder(A.Question, A.Order);
    } else if (A.Action == "toggle") {
      R.Status = B.Toggle(A.Question, A.Entry);
    } else if (A.Action == "save") {
      R.Status = B.Save(&R.VarStores);
    } else {
      // Reached only by "discard", because ParseAction lets no other name through.
      R.Status = B.Discard();
    }
    // Read after every action, since any of them may have run driver code that asks for a reset. A
    // halted machine counts as a reset too.
    R.Reset = M.ResetRequested() || M.Halted();
    // Taken before R is moved into Results, so the loop does not read a moved-from object.
    const bool Stop = R.Reset;
    Results.push_back(std::move(R));
    if (Stop) break;  // the machine restarts: nobody is in setup any more
  }
  return Results;
}

}  // namespace emu
