// Per-boot records of what the platform and its stand-ins saw, and the machine file's scripted
// answers for the dialogs of a boot. Host only. bootsim prints every record per boot ("--json":
// "service_calls", "boot_attempts", "screens", "resets", "faults"; the readable report likewise).
//
// Recording, from a moment or a stand-in running on the emulator:
//   emu::BootRecords &R = emu::Machine::Current()->Records();
//   R.AddServiceCall("launch_recovery", Status);              // status by its UEFI name
//   R.AddServiceCall("is_admin_authorized", true);            // a BOOLEAN answer
//   R.AddServiceCall("try_fast_boot", "Not Installed");       // an outcome of the platform's own
//   emu::BootAttemptRecord A;
//   A.FilePath = PathBytes;                                   // full device path as started
//   A.LoadOptions = Options;  A.HasBootCurrent = true;  A.BootCurrent = 3;  A.Status = EFI_SUCCESS;
//   R.AddBootAttempt(std::move(A));
//   R.AddFault({"SetVariable", 7, "BootOrder"});              // a fault injection (service, count,
//                                                             // variable; "" when none)
// Resets are recorded by the machine itself (ResetSystem): "cold", "warm", "shutdown",
// "platform_specific".
//
// A dialog stand-in shows a screen and takes the next scripted answer in one call:
//   emu::ScreenRecord S;
//   S.Component = "key_prompt";  S.Title = "Secure Boot Violation";  S.Lines = {"..."};
//   emu::Answer A;
//   if (!emu::Machine::Current()->ShowScreen(std::move(S), &A))
//     return EFI_ABORTED;                        // no answer left: the screen is marked unanswered
//   if (A.Kind == emu::AnswerKind::Key && A.ScanCode == emu::kScanF1) ...
//   if (A.Kind == emu::AnswerKind::Text) ... A.Text ...  (typed text; Enter follows it)
// ShowScreen records the screen with the kind of answer it got (never the typed text).
//
// Machine file (top level):
//   "answers": [{"text": "abc"}, {"key": "Escape"}, {"select": 2}, {"layout": 1}]   every boot
//   "answers": [[{"key": "Enter"}], []]                      one list per boot; the last repeats
// Keys: Enter, Escape, F1..F12, Up, Down, Left, Right, Home, End, PageUp, PageDown, Tab,
// Backspace, Space. Each boot starts with a fresh copy of its list; answers are consumed in order
// by whichever dialog, key prompt or setup dialog asks next.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/uefi_base.h"

namespace emu {

// UEFI scan codes of EFI_INPUT_KEY.
constexpr uint16_t kScanNull = 0x00;
constexpr uint16_t kScanUp = 0x01;
constexpr uint16_t kScanDown = 0x02;
constexpr uint16_t kScanRight = 0x03;
constexpr uint16_t kScanLeft = 0x04;
constexpr uint16_t kScanHome = 0x05;
constexpr uint16_t kScanEnd = 0x06;
constexpr uint16_t kScanPageUp = 0x09;
constexpr uint16_t kScanPageDown = 0x0A;
constexpr uint16_t kScanF1 = 0x0B;
constexpr uint16_t kScanF2 = 0x0C;
constexpr uint16_t kScanF7 = 0x11;
constexpr uint16_t kScanF12 = 0x16;
constexpr uint16_t kScanEscape = 0x17;

enum class AnswerKind { Text, Key, Select, Layout };

// One scripted answer.
struct Answer {
  AnswerKind Kind = AnswerKind::Key;
  std::string Text;        // Text: UTF-8 (BMP only) typed before Enter
  std::string KeyName;     // Key: "Enter", "Escape", "F1", ...
  uint16_t ScanCode = 0;   // Key: the UEFI scan code (0 for a character key)
  char16_t Unicode = 0;    // Key: the character (CHAR_CARRIAGE_RETURN for Enter, ...)
  unsigned Index = 0;      // Select: item index; Layout: layout index
  // The keystrokes a keyboard would deliver: the text's characters then Enter, or the one key.
  // Select and Layout answers have none.
  std::vector<std::pair<uint16_t, char16_t>> Keystrokes() const;
  // What the output shows of it: "key Enter", "text (3 characters)", "select 2", "layout 1".
  std::string Describe() const;
};

// Looks up a key name of the "answers" list; false when unknown.
bool LookUpAnswerKey(const std::string &Name, uint16_t *ScanCode, char16_t *Unicode);
// The key names accepted, for messages and help ("Enter, Escape, F1, ...").
std::string AnswerKeyNames();

struct AnswerPlan {
  std::vector<std::vector<Answer>> PerBoot;  // empty: no answers in any boot
  const std::vector<Answer> &ForBoot(size_t Boot) const;
};

// Reads the "answers" key of a machine document; false with "<json path>: <what>".
bool ParseAnswers(const nlohmann::json &Document, AnswerPlan *Out, std::string *Error);

struct ServiceCallRecord {
  enum KindType { StatusValue, Boolean, Outcome } Kind = StatusValue;
  std::string Operation;
  EFI_STATUS Status = 0;    // StatusValue: printed by its UEFI name as bootsim prints statuses
  bool Value = false;       // Boolean
  std::string OutcomeText;  // Outcome: the platform's own word ("Returned", "Not Installed", ...)
};

struct BootAttemptRecord {
  std::string Kind = "image";        // "image" (StartImage) or "legacy" (handed to the CSM)
  std::vector<uint8_t> FilePath;     // device path bytes with the end node; printed in text form
  std::string FilePathText;          // used instead of FilePath when FilePath is empty
  std::vector<uint8_t> LoadOptions;  // what the image received
  bool HasBootCurrent = false;
  uint16_t BootCurrent = 0;
  EFI_STATUS Status = 0;             // the start's result
  nlohmann::ordered_json Extra = nlohmann::ordered_json::object();  // further keys, printed as given
};

struct ScreenRecord {
  std::string Component;   // the stand-in's name in snake case ("key_prompt", "post_dialog", ...)
  bool HasSlot = false;    // the interface slot that showed it, when the component has several
  unsigned Slot = 0;
  std::string Title;
  std::vector<std::string> Lines;
  std::vector<std::string> Items;
  bool Unanswered = false;  // no scripted answer was left
  std::string Answer;       // Answer::Describe() of the answer it got
  nlohmann::ordered_json Extra = nlohmann::ordered_json::object();
};

struct FaultRecord {
  std::string Service;   // "SetVariable", "AllocatePool", "power_loss", ...
  uint64_t Count = 0;    // which call of the boot (1 = the first)
  std::string Variable;  // the variable name for a write; "" when none
};

// The records of one boot, in the order they happened.
class BootRecords {
 public:
  void AddServiceCall(const std::string &Operation, EFI_STATUS Status);
  void AddServiceCall(const std::string &Operation, bool Value);
  void AddServiceCall(const std::string &Operation, const char *Outcome);
  void AddServiceCall(const std::string &Operation, const std::string &Outcome) {
    AddServiceCall(Operation, Outcome.c_str());
  }
  void AddBootAttempt(BootAttemptRecord A) { BootAttempts.push_back(std::move(A)); }
  void AddScreen(ScreenRecord S) { Screens.push_back(std::move(S)); }
  void AddReset(const std::string &Kind) { Resets.push_back(Kind); }
  void AddFault(FaultRecord F) { Faults.push_back(std::move(F)); }

  std::vector<ServiceCallRecord> ServiceCalls;
  std::vector<BootAttemptRecord> BootAttempts;
  std::vector<ScreenRecord> Screens;
  std::vector<std::string> Resets;
  std::vector<FaultRecord> Faults;
};

// The answers left in the current boot.
class AnswerQueue {
 public:
  void Load(const std::vector<Answer> &List) { Left_.assign(List.begin(), List.end()); }
  void Clear() { Left_.clear(); }
  // The next answer, removed from the queue; false when none is left.
  bool Take(Answer *Out);
  // The next answer without taking it; null when none is left.
  const Answer *Peek() const { return Left_.empty() ? nullptr : &Left_.front(); }
  size_t Left() const { return Left_.size(); }

 private:
  std::deque<Answer> Left_;
};

// The reset name recorded for an EFI_RESET_TYPE.
const char *ResetKindName(uint32_t ResetType);

}  // namespace emu
