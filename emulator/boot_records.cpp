// Per-boot records and the scripted answers of a machine file.
#include "emulator/boot_records.h"

#include <algorithm>

#include "emulator/emulator.h"
#include "emulator/machine_keys.h"

namespace emu {

namespace {

// Reads the scripted "answers" of a machine file, hands them out during a boot, and collects the
// service calls made in it. ParseAnswers checks every entry and stops at the first problem,
// reporting its JSON path. AnswerPlan::ForBoot then picks the list for a boot, AnswerQueue::Take
// gives answers out from the front, and Keystrokes turns one into key presses. One key table
// serves both the name lookup and the list of names in error messages.
struct KeyName {
  const char *Name;
  uint16_t ScanCode;
  char16_t Unicode;
};

// The keys an answer may press. One line per key.
constexpr KeyName kAnswerKeys[] = {
    {"Enter", kScanNull, u'\r'},
    {"Escape", kScanEscape, 0},
    {"F1", kScanF1, 0},
    {"F2", kScanF2, 0},
    {"F3", 0x0D, 0},
    {"F4", 0x0E, 0},
    {"F5", 0x0F, 0},
    {"F6", 0x10, 0},
    {"F7", kScanF7, 0},
    {"F8", 0x12, 0},
    {"F9", 0x13, 0},
    {"F10", 0x14, 0},
    {"F11", 0x15, 0},
    {"F12", kScanF12, 0},
    {"Up", kScanUp, 0},
    {"Down", kScanDown, 0},
    {"Left", kScanLeft, 0},
    {"Right", kScanRight, 0},
    {"Home", kScanHome, 0},
    {"End", kScanEnd, 0},
    {"PageUp", kScanPageUp, 0},
    {"PageDown", kScanPageDown, 0},
    {"Tab", kScanNull, u'\t'},
    {"Backspace", kScanNull, u'\b'},
    {"Space", kScanNull, u' '},
};

// The most answers one boot may script; a longer list is refused rather than kept.
constexpr size_t kMaxAnswersPerBoot = 10000;
// Counted in UTF-8 bytes, not characters: 512 two-byte letters already reach the limit.
constexpr size_t kMaxAnswerText = 1024;

bool ParseAnswer(const nlohmann::json &J, const std::string &Path, Answer *Out, std::string *Error) {
  // Exactly one member is required, which also makes begin() below valid. {"text": "a", "key":
  // "F1"} is refused.
  if (!J.is_object() || J.size() != 1) {
    *Error = Path + ": expected an object with one of \"text\", \"key\", \"select\", \"layout\"";
    return false;
  }
  const std::string Kind = J.begin().key();
  const nlohmann::json &V = J.begin().value();
  const std::string At = Path + "." + Kind;
  if (Kind == "text") {
    if (!V.is_string()) {
      *Error = At + ": expected a string";
      return false;
    }
    Out->Kind = AnswerKind::Text;
    Out->Text = V.get<std::string>();
    if (Out->Text.size() > kMaxAnswerText) {
      *Error = At + ": longer than " + std::to_string(kMaxAnswerText) + " bytes";
      return false;
    }
    // The bytes are read as unsigned so that those above 0x7F do not compare as negative and fail
    // the control test. 0xF0 to 0xF7 start a four-byte UTF-8 sequence, a code point above U+FFFF
    // that one char16_t cannot hold. The 0xC3 that starts "é" masks to 0xC0 and passes.
    for (unsigned char C : Out->Text)
      if (C < 0x20 || (C & 0xF8) == 0xF0) {
        *Error = At + ": control character or character outside UCS-2 (press keys with \"key\")";
        return false;
      }
    return true;
  }
  if (Kind == "key") {
    // The type test must come first, because get<std::string>() throws on any other JSON type.
    if (!V.is_string() || !LookUpAnswerKey(V.get<std::string>(), &Out->ScanCode, &Out->Unicode)) {
      *Error = At + ": unknown key" + (V.is_string() ? " \"" + V.get<std::string>() + "\"" : std::string()) +
               " (keys: " + AnswerKeyNames() + ")";
      return false;
    }
    Out->Kind = AnswerKind::Key;
    Out->KeyName = V.get<std::string>();
    return true;
  }
  if (Kind == "select" || Kind == "layout") {
    // Negative and fractional numbers are refused here along with values above 0xFFFF.
    if (!V.is_number_unsigned() || V.get<uint64_t>() > 0xFFFF) {
      *Error = At + ": expected an index from 0 to 65535";
      return false;
    }
    Out->Kind = Kind == "select" ? AnswerKind::Select : AnswerKind::Layout;
    Out->Index = V.get<unsigned>();
    return true;
  }
  *Error = Path + ": unknown answer \"" + Kind + "\" (text, key, select, layout)";
  return false;
}

bool ParseAnswerList(const nlohmann::json &J, const std::string &Path, std::vector<Answer> *Out, std::string *Error) {
  if (!J.is_array()) {
    *Error = Path + ": expected a list of answers";
    return false;
  }
  if (J.size() > kMaxAnswersPerBoot) {
    *Error = Path + ": more than " + std::to_string(kMaxAnswersPerBoot) + " answers";
    return false;
  }
  for (size_t i = 0; i < J.size(); ++i) {
    // A new Answer for each entry keeps the fields of one kind from leaking into the next. When an
    // entry fails, the earlier ones remain in Out, and ParseAnswers discards that partial list.
    Answer A;
    if (!ParseAnswer(J[i], Path + "[" + std::to_string(i) + "]", &A, Error)) return false;
    Out->push_back(std::move(A));
  }
  return true;
}

}  // namespace

// The match is exact and case-sensitive, so "escape" is not found. The outputs are untouched when
// it returns false.
bool LookUpAnswerKey(const std::string &Name, uint16_t *ScanCode, char16_t *Unicode) {
  for (const KeyName &K : kAnswerKeys)
    if (Name == K.Name) {
      *ScanCode = K.ScanCode;
      *Unicode = K.Unicode;
      return true;
    }
  return false;
}

std::string AnswerKeyNames() {
  std::string S;
  for (const KeyName &K : kAnswerKeys) S += (S.empty() ? "" : ", ") + std::string(K.Name);
  return S;
}

// Text ends with Enter: "ab" gives 'a', 'b' and '\r', and an empty text gives just '\r'. Select
// and layout answers give no keystrokes, so a caller has to act on their Index itself.
std::vector<std::pair<uint16_t, char16_t>> Answer::Keystrokes() const {
  std::vector<std::pair<uint16_t, char16_t>> Keys;
  if (Kind == AnswerKind::Text) {
    for (char16_t C : Widen(this->Text)) Keys.push_back({kScanNull, C});
    Keys.push_back({kScanNull, u'\r'});
  } else if (Kind == AnswerKind::Key) {
    Keys.push_back({ScanCode, Unicode});
  }
  return Keys;
}

std::string Answer::Describe() const {
  switch (Kind) {
    case AnswerKind::Text:
      // Only the length of the text is given, never its content, and it is counted after widening.
      return "text (" + std::to_string(Widen(this->Text).size()) + " characters)";
    case AnswerKind::Key:
      return "key " + KeyName;
    case AnswerKind::Select:
      return "select " + std::to_string(Index);
    case AnswerKind::Layout:
      return "layout " + std::to_string(Index);
  }
  return "?";
}

const std::vector<Answer> &AnswerPlan::ForBoot(size_t Boot) const {
  // Static because the function returns a reference, which must stay valid after the call.
  static const std::vector<Answer> kNone;
  if (PerBoot.empty()) return kNone;
  // The last list repeats: with two lists, boot 5 gets min(5, 1) = 1. The empty check above keeps
  // size() - 1 from wrapping around.
  return PerBoot[std::min(Boot, PerBoot.size() - 1)];
}

// The top-level keys read here (emulator/machine_keys.h).
const MachineKeys kAnswerKeysDeclared("", {
    {"answers", R"("answers": [{"text": "abc"}, {"key": "Escape"}, {"select": 2}, {"layout": 1}]  (or one list per boot))"},
});

bool ParseAnswers(const nlohmann::json &Document, AnswerPlan *Out, std::string *Error) {
  *Out = AnswerPlan{};
  if (!Document.is_object() || !Document.contains("answers")) return true;
  const nlohmann::json &J = Document["answers"];
  // The first element decides the form, so mixing lists and answers fails at the first entry of
  // the other form. An empty array takes the single-list path and yields one empty list.
  if (J.is_array() && !J.empty() && J[0].is_array()) {
    for (size_t b = 0; b < J.size(); ++b) {
      std::vector<Answer> List;
      if (!ParseAnswerList(J[b], "answers[" + std::to_string(b) + "]", &List, Error)) return false;
      Out->PerBoot.push_back(std::move(List));
    }
    return true;
  }
  std::vector<Answer> List;
  if (!ParseAnswerList(J, "answers", &List, Error)) return false;
  Out->PerBoot.push_back(std::move(List));
  return true;
}

void BootRecords::AddServiceCall(const std::string &Operation, EFI_STATUS Status) {
  ServiceCallRecord R;
  R.Operation = Operation;
  R.Status = Status;
  ServiceCalls.push_back(std::move(R));
}

void BootRecords::AddServiceCall(const std::string &Operation, bool Value) {
  ServiceCallRecord R;
  R.Kind = ServiceCallRecord::Boolean;
  R.Operation = Operation;
  R.Value = Value;
  ServiceCalls.push_back(std::move(R));
}

// Without this overload a string literal would convert to bool and be recorded as a Boolean.
void BootRecords::AddServiceCall(const std::string &Operation, const char *Outcome) {
  ServiceCallRecord R;
  R.Kind = ServiceCallRecord::Outcome;
  R.Operation = Operation;
  R.OutcomeText = Outcome;
  ServiceCalls.push_back(std::move(R));
}

bool AnswerQueue::Take(Answer *Out) {
  if (Left_.empty()) return false;
  *Out = std::move(Left_.front());
  // Popped only after the move, since front() refers to the element being removed. On an empty
  // queue Out is left as it was.
  Left_.pop_front();
  return true;
}

const char *ResetKindName(uint32_t ResetType) {
  switch (ResetType) {
    case EfiResetCold:
      return "cold";
    case EfiResetWarm:
      return "warm";
    case EfiResetShutdown:
      return "shutdown";
    case EfiResetPlatformSpecific:
      return "platform_specific";
  }
  return "unknown";
}

}  // namespace emu
