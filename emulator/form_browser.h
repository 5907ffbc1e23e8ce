// The emulator's setup browser: EFI_FORM_BROWSER2_PROTOCOL and a model of what a person does in
// setup, for tests and bootsim. Host only.
//
// It loads the IFR of the installed form packages (HII database), keeps a pending copy of every
// buffer varstore of a form set (read through the platform's config routing from the form set's
// configuration-access instance), evaluates suppress-if, gray-out-if and disable-if conditions
// against those copies, and carries out user actions:
//
//   emu::FormBrowser &B = M.Browser();
//   B.EnterSetup();                                   // SETUP_FORM_BUILD_EVENT: drivers build pages
//   B.Open("Advanced", 2);                            // form set by en-US title or GUID, form ID
//   B.Reorder(0x3107, {2, 1, 3});                     // ordered list: current positions, new order
//   B.Toggle(0x3107, 2);                              // the callback path with value 2
//   std::vector<std::string> Written;
//   B.Save(&Written);                                 // changed copies -> RouteConfig -> variables
//   B.Discard();                                      // pending copies back to what is stored
//   std::string Text = B.RenderForm("de-DE");         // the open form as a person sees it
//
// BrowserCallback serves a driver's HiiGetBrowserData/HiiSetBrowserData: the pending copy of the
// named varstore of the open form set (then of any loaded one) as "OFFSET=0&WIDTH=..&VALUE=..".
// After a callback action the browser installs SETUP_FORM_REFRESH_EVENT, so that drivers refresh
// their texts, and reads the form set's IFR again (a driver may have updated a form).
// The model's state lives for one boot (BeginBoot drops it). The protocol is installed when setup
// is entered, as the platform's setup launcher would make it available, so that a test can install
// a browser of its own in a boot that never enters setup.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/uefi_hii_config.h"

namespace emu {

class Machine;

// ---- IFR as the browser reads it ------------------------------------------------------------
struct IfrCondition {
  uint8_t OpCode = 0;                // EFI_IFR_SUPPRESS_IF_OP, _GRAY_OUT_IF_OP or _DISABLE_IF_OP
  std::vector<std::vector<uint8_t>> Expression;  // op-codes in order (postfix)
};

struct IfrOption {
  EFI_STRING_ID Text = 0;
  uint8_t Flags = 0;
  uint8_t Type = 0;
  uint64_t Value = 0;
};

struct IfrStatement {
  uint8_t OpCode = 0;
  EFI_STRING_ID Prompt = 0, Help = 0;
  bool IsQuestion = false;
  EFI_QUESTION_ID QuestionId = 0;
  EFI_VARSTORE_ID VarStoreId = 0;
  uint16_t VarOffset = 0;
  uint8_t QuestionFlags = 0;
  uint8_t Flags = 0;          // the op-code's own flags (size of a one-of/numeric, ...)
  size_t Width = 0;           // bytes of the value in the varstore (one container for a list)
  uint8_t MaxContainers = 0;  // ordered list
  bool HasRange = false;      // numeric: the bounds a person can enter
  uint64_t Minimum = 0, Maximum = 0;
  EFI_STRING_ID TextTwo = 0;  // text
  EFI_FORM_ID RefFormId = 0;  // ref
  std::vector<IfrOption> Options;
  std::vector<IfrCondition> Conditions;  // enclosing conditions, outermost first
};

struct IfrForm {
  EFI_FORM_ID Id = 0;
  EFI_STRING_ID Title = 0;
  std::vector<IfrStatement> Statements;
};

struct IfrVarStore {
  EFI_VARSTORE_ID Id = 0;
  EFI_GUID Guid = {};
  std::u16string Name;
  uint16_t Size = 0;
  bool Efi = false;  // EFI variable varstore (read directly) rather than a buffer varstore
  uint32_t Attributes = 0;
};

struct IfrFormSet {
  EFI_GUID Guid = {};
  EFI_STRING_ID Title = 0, Help = 0;
  std::vector<EFI_GUID> ClassGuids;
  std::vector<IfrVarStore> VarStores;
  std::vector<uint16_t> DefaultStores;
  std::vector<IfrForm> Forms;
  EFI_HII_HANDLE Handle = nullptr;  // package list that carries it
  EFI_HANDLE DriverHandle = nullptr;
};

// Reads the form sets of one form package's op-codes (the bytes after the package header).
// False with a reason for op-codes that run past the package, a zero length or unbalanced scopes.
bool ParseFormPackage(const std::vector<uint8_t> &Ops, std::vector<IfrFormSet> *Out, std::string *Reason);

// ---- The browser ------------------------------------------------------------------------------
struct QuestionState {
  bool Suppressed = false;
  bool Grayed = false;
  bool Unevaluated = false;  // a condition used an op-code the model does not evaluate
};

class FormBrowser {
 public:
  FormBrowser();
  FormBrowser(const FormBrowser &) = delete;
  FormBrowser &operator=(const FormBrowser &) = delete;

  // Drops the last boot's state (Machine::BeginBoot).
  void Install(Machine &M);
  EFI_FORM_BROWSER2_PROTOCOL *Protocol() { return &Table_.Protocol; }

  // The installed form sets, read from the HII database now.
  std::vector<IfrFormSet> FormSets() const;

  // Entering setup: installs EFI_FORM_BROWSER2_PROTOCOL and SETUP_FORM_BUILD_EVENT (once per boot).
  void EnterSetup();
  // Opens a form (FormId 0: the form set's first form). FormSet: its en-US title or its GUID.
  // Enters setup first when that has not happened. EFI_NOT_FOUND for an unknown form set or form.
  EFI_STATUS Open(const std::string &FormSet, EFI_FORM_ID FormId);
  // Reorders an ordered list: Order lists the current positions (1-based) in their new order, one
  // for every entry the list holds. EFI_NOT_FOUND: no such question in the open form set;
  // EFI_INVALID_PARAMETER: not an ordered list, or Order is not a permutation of the entries;
  // EFI_ACCESS_DENIED: the question is grayed out, suppressed or read-only.
  EFI_STATUS Reorder(EFI_QUESTION_ID Question, const std::vector<int> &Order);
  // The callback path: the form set's Callback (EFI_BROWSER_ACTION_CHANGED, a 16-bit value) for
  // the question, then SETUP_FORM_REFRESH_EVENT. Returns the callback's status.
  EFI_STATUS Toggle(EFI_QUESTION_ID Question, uint16_t Value);
  // A person on a question wherever it stands (any installed form set, the open one first; then
  // the form that holds it is open). EFI_NOT_FOUND: no installed form holds it; EFI_ACCESS_DENIED:
  // it is suppressed or grayed out.
  // Select is Enter: a question with the callback flag gets the form set's Callback
  // (EFI_BROWSER_ACTION_CHANGED, its own type and current value) and its status is returned; a
  // reference then opens its form (unless the callback failed). Without the flag only a reference
  // does something (it opens its form).
  EFI_STATUS Select(EFI_QUESTION_ID Question);
  // Set picks a value: a one-of option's value, a number within the numeric's bounds, 0 or 1 for
  // a checkbox (else EFI_INVALID_PARAMETER; EFI_ACCESS_DENIED also for a read-only question;
  // EFI_UNSUPPORTED for other kinds). The value goes into the pending copy, then the callback runs
  // as for Select. After a callback the browser signals SETUP_FORM_REFRESH_EVENT and reads the
  // form set's IFR again.
  EFI_STATUS Set(EFI_QUESTION_ID Question, uint64_t Value);
  // Hands every changed pending copy of the loaded form sets to RouteConfig; Written gets their
  // names ("ZQ_UefiBootOrder"). The first failure is returned (the others are still tried).
  EFI_STATUS Save(std::vector<std::string> *Written);
  // Pending copies back to what the drivers report as stored.
  EFI_STATUS Discard();

  // The open form set and form; null when none is open.
  const IfrFormSet *OpenFormSet() const;
  const IfrForm *OpenForm() const;
  QuestionState StateOf(const IfrStatement &S) const;
  // The question's current value in its pending copy (one-of, numeric, checkbox), or the
  // containers of an ordered list.
  std::optional<uint64_t> ValueOf(const IfrStatement &S) const;
  std::vector<uint64_t> ListOf(const IfrStatement &S) const;
  // The pending copy of a varstore of the open form set; null when not loaded.
  const std::vector<uint8_t> *Pending(const std::u16string &Name) const;

  // The open form as text, strings in Language (RFC 4646 matching, en-US as fallback).
  std::string RenderForm(const std::string &Language) const;
  std::string Text(EFI_HII_HANDLE Handle, EFI_STRING_ID Id, const std::string &Language) const;

 private:
  struct Copy {
    std::vector<uint8_t> Data, Stored;
    bool Loaded = false;
  };
  struct TableWithOwner {
    EFI_FORM_BROWSER2_PROTOCOL Protocol;  // first member: the interface handed out
    FormBrowser *Self;
  };
  static EFI_STATUS EFIAPI SendFormThunk(const EFI_FORM_BROWSER2_PROTOCOL *This, EFI_HII_HANDLE *Handle,
                                         UINTN HandleCount, EFI_GUID *FormSetGuid, EFI_FORM_ID FormId,
                                         const EFI_SCREEN_DESCRIPTOR *ScreenDimensions,
                                         EFI_BROWSER_ACTION_REQUEST *ActionRequest);
  static EFI_STATUS EFIAPI BrowserCallbackThunk(const EFI_FORM_BROWSER2_PROTOCOL *This, UINTN *ResultsDataSize,
                                                EFI_STRING ResultsData, BOOLEAN RetrieveData,
                                                const EFI_GUID *VariableGuid, const CHAR16 *VariableName);

  void Reload();  // reads the open form set's IFR again
  // Opens the form set and form holding the question; null when none holds it.
  const IfrStatement *GoToQuestion(EFI_QUESTION_ID Id);
  EFI_STATUS RunCallback(const IfrStatement &Q, uint8_t Type, EFI_IFR_TYPE_VALUE *Value);
  void LoadCopies(const IfrFormSet &Set);
  const IfrStatement *FindQuestion(EFI_QUESTION_ID Id) const;
  bool Evaluate(const IfrCondition &C, bool *Unsupported) const;
  Copy *FindCopy(const EFI_GUID &Guid, const std::u16string &Name, const IfrVarStore **Store);
  std::vector<uint8_t> DriverPath(const IfrFormSet &Set) const;
  const EFI_HII_CONFIG_ACCESS_PROTOCOL *Access(const IfrFormSet &Set) const;

  TableWithOwner Table_;
  Machine *M_ = nullptr;
  bool Entered_ = false;
  std::optional<IfrFormSet> Set_;
  EFI_FORM_ID FormId_ = 0;
  // Pending copies per form set GUID and varstore name; kept while other form sets are opened.
  std::map<std::string, std::map<std::u16string, Copy>> Copies_;
  std::map<std::string, IfrFormSet> Loaded_;  // form sets whose copies are held
};

// Called by Machine::BeginBoot.
void InstallFormBrowser(Machine &M);

}  // namespace emu
