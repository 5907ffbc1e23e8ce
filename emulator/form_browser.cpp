/*
 * Parses HII form packages into form sets, forms and statements, and drives them as a setup
 * browser without a screen. IFR bytes become an op-code tree, then IfrFormSet records; FormBrowser
 * holds a copy of the open one in Set_ and re-reads it after driver callbacks. Question values
 * live in pending copies of each varstore, grouped by form set GUID in Copies_, with a Data buffer
 * for edits and a Stored buffer for the last loaded or saved bytes. Install must come first, then
 * Open or GoToQuestion selects a form set and loads its copies; Set, Reorder and the protocol's
 * callback edit Data, and Save or Discard settles the difference. Pointers to forms and statements
 * point into Set_, so whatever replaces Set_ invalidates them.
 */
#include "emulator/form_browser.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <type_traits>

#include "emulator/emulator.h"
#include "emulator/hii_config_routing.h"
#include "emulator/hii_database.h"
#include "emulator/hii_strings.h"
#include "interfaces/platform_moments.h"
#include "platform/guids.h"
#include "platform/ifr_reader.h"
#include "platform/uefi_ifr.h"

namespace emu {

namespace {

uint16_t Le16(const uint8_t *P) { return static_cast<uint16_t>(P[0] | (P[1] << 8)); }
// Reads N little-endian bytes, so 34 12 with N = 2 gives 0x1234. N may be 0, which gives 0, but
// must not exceed 8, because a shift of 64 bits or more is undefined.
uint64_t LeN(const uint8_t *P, size_t N) {
  uint64_t V = 0;
  for (size_t i = 0; i < N; ++i) V |= static_cast<uint64_t>(P[i]) << (8 * i);
  return V;
}

// ---- Op-code tree ---------------------------------------------------------------------------
struct Node {
  std::vector<uint8_t> Raw;  // the op-code record
  std::vector<Node> Children;
  // Needs a non-empty Raw. The temporary node that WalkStatements builds has none, so Op must not
  // be called on it.
  uint8_t Op() const { return Raw[0]; }
  size_t Size() const { return Raw.size(); }
};

// The op-code tree of a form package's IFR. The stepping (lengths, scopes, END) is the bounded
// walk of platform/ifr_reader.h that the drivers and the fuzz target use.
bool BuildTree(const std::vector<uint8_t> &Ops, std::vector<Node> *Roots, std::string *Reason) {
  // Holds the open scopes as raw pointers into the Children vectors. They stay valid because a
  // vector gets no further element while its last node is open: new nodes go to the innermost
  // scope, and a sibling is added only after the END has popped that node.
  std::vector<Node *> Stack;
  IfrWalker Walk(Ops.data(), Ops.size());
  IFR_OP Op;
  while (Walk.Next(&Op)) {
    if (Op.OpCode == EFI_IFR_END_OP) {
      if (!Stack.empty()) Stack.pop_back();  // the walker refuses an END without an open scope
      continue;
    }
    Node N;
    N.Raw.assign(Op.Bytes, Op.Bytes + Op.Length);
    // This reference is taken before the push, so that &Into.back() below is the stored node and
    // not the local N that was moved from.
    std::vector<Node> &Into = Stack.empty() ? *Roots : Stack.back()->Children;
    Into.push_back(std::move(N));
    if (Op.Scope) Stack.push_back(&Into.back());
  }
  if (Walk.Fault() != IFR_FAULT_NONE) {
    *Reason = std::string(IfrFaultName(Walk.Fault())) + " at byte " + std::to_string(Walk.Offset());
    return false;
  }
  // The walk can end without a fault while scopes are still open, so the leftover stack is checked
  // separately.
  if (!Stack.empty()) {
    *Reason = "scope without its END";
    return false;
  }
  return true;
}

// Tells the expression op-codes at the head of a condition from the statements that follow. An
// op-code missing here ends the expression early and is then treated as a guarded statement, so
// this set has to cover at least what Evaluate handles.
bool IsExpressionOp(uint8_t Op) {
  return (Op >= EFI_IFR_EQ_ID_VAL_OP && Op <= EFI_IFR_NOT_OP) || (Op >= 0x20 && Op <= 0x22) ||
         (Op >= EFI_IFR_MATCH_OP && Op <= 0x59) || Op == 0x5E || Op == 0x60 || Op == 0x64;
}

bool IsConditionOp(uint8_t Op) {
  return Op == EFI_IFR_SUPPRESS_IF_OP || Op == EFI_IFR_GRAY_OUT_IF_OP || Op == EFI_IFR_DISABLE_IF_OP;
}

// Undoes the nesting by listing a node before its children, which restores the order of the
// original stream. Evaluate depends on that order, since operands come before their operator.
void FlattenExpression(const Node &N, std::vector<std::vector<uint8_t>> *Out) {
  Out->push_back(N.Raw);
  for (const Node &C : N.Children) FlattenExpression(C, Out);
}

// Types other than the three wider numeric sizes count as one byte, including booleans.
size_t ValueWidthOfType(uint8_t Type) {
  switch (Type) {
    case EFI_IFR_TYPE_NUM_SIZE_16: return 2;
    case EFI_IFR_TYPE_NUM_SIZE_32: return 4;
    case EFI_IFR_TYPE_NUM_SIZE_64: return 8;
    default: return 1;
  }
}

// Appends the options below N in stream order. Conditions around an option are passed through and
// not recorded, so S->Options lists such options whether or not the condition holds.
void CollectOptions(const Node &N, IfrStatement *S) {
  for (const Node &C : N.Children) {
    if (C.Op() == EFI_IFR_ONE_OF_OPTION_OP && C.Size() >= sizeof(EFI_IFR_ONE_OF_OPTION)) {
      IfrOption O;
      O.Text = Le16(C.Raw.data() + offsetof(EFI_IFR_ONE_OF_OPTION, Option));
      O.Flags = C.Raw[offsetof(EFI_IFR_ONE_OF_OPTION, Flags)];
      O.Type = C.Raw[offsetof(EFI_IFR_ONE_OF_OPTION, Type)];
      // The value follows the fixed record. Its width is capped at the bytes that are left, so a
      // short record yields a narrower value and no read past its end.
      const size_t W = std::min(ValueWidthOfType(O.Type), C.Size() - sizeof(EFI_IFR_ONE_OF_OPTION));
      O.Value = LeN(C.Raw.data() + sizeof(EFI_IFR_ONE_OF_OPTION), W);
      S->Options.push_back(O);
    } else if (!C.Children.empty()) {
      CollectOptions(C, S);  // options inside a condition or another scope
    }
  }
}

// Fills S from one op-code record. False means the op-code is no statement known here or the
// record is too short; S may then be partly filled, and WalkStatements drops it and looks at the
// node's children instead.
bool ReadStatement(const Node &N, IfrStatement *S) {
  const uint8_t *R = N.Raw.data();
  S->OpCode = N.Op();
  // Reads the header shared by the question op-codes. The last byte it touches is R[12], so
  // FixedSize has to be at least 13.
  auto Question = [&](size_t FixedSize) {
    if (N.Size() < FixedSize) return false;
    S->IsQuestion = true;
    S->Prompt = Le16(R + 2);
    S->Help = Le16(R + 4);
    S->QuestionId = Le16(R + 6);
    S->VarStoreId = Le16(R + 8);
    S->VarOffset = Le16(R + 10);
    S->QuestionFlags = R[12];
    return true;
  };
  switch (N.Op()) {
    case EFI_IFR_SUBTITLE_OP:
    case EFI_IFR_TEXT_OP:
      if (N.Size() < 6) return false;
      S->Prompt = Le16(R + 2);
      S->Help = Le16(R + 4);
      // The second text is optional: a record long enough for prompt and help but not for the full
      // structure is still accepted, and TextTwo keeps its default.
      if (N.Op() == EFI_IFR_TEXT_OP && N.Size() >= sizeof(EFI_IFR_TEXT)) S->TextTwo = Le16(R + 6);
      return true;
    case EFI_IFR_ONE_OF_OP:
    case EFI_IFR_NUMERIC_OP:
      if (!Question(sizeof(EFI_IFR_ONE_OF))) return false;
      S->Flags = R[13];
      // The size bits are an exponent: 0, 1, 2 and 3 give 1, 2, 4 and 8 bytes. Minimum, Maximum
      // and the stored value share this width.
      S->Width = size_t{1} << (S->Flags & EFI_IFR_NUMERIC_SIZE);
      // The range starts at byte 14, after header and flags. With a width of 4 the minimum is at
      // 14 and the maximum at 18, so 22 bytes are needed; a shorter numeric is kept without a
      // range.
      if (N.Op() == EFI_IFR_NUMERIC_OP && N.Size() >= 14 + 2 * S->Width) {
        S->HasRange = true;
        S->Minimum = LeN(R + 14, S->Width);
        S->Maximum = LeN(R + 14 + S->Width, S->Width);
      }
      CollectOptions(N, S);
      return true;
    case EFI_IFR_CHECKBOX_OP:
      if (!Question(sizeof(EFI_IFR_CHECKBOX))) return false;
      S->Flags = R[13];
      S->Width = 1;
      return true;
    case EFI_IFR_ORDERED_LIST_OP:
      if (!Question(sizeof(EFI_IFR_ORDERED_LIST))) return false;
      S->MaxContainers = R[13];
      S->Flags = R[14];
      CollectOptions(N, S);
      // The list record carries no element width, so the first option's type decides it for the
      // whole list. A list without options falls back to one byte.
      S->Width = S->Options.empty() ? 1 : ValueWidthOfType(S->Options[0].Type);
      return true;
    case EFI_IFR_REF_OP:
      // The two bytes of the target form ID are optional. Without them the reference is still a
      // question, and Select does not change the form for it.
      if (!Question(sizeof(EFI_IFR_REF) - 2)) return false;
      if (N.Size() >= sizeof(EFI_IFR_REF)) S->RefFormId = Le16(R + 13);
      return true;
    case EFI_IFR_ACTION_OP:
    case EFI_IFR_PASSWORD_OP:
    case EFI_IFR_STRING_OP:
    case EFI_IFR_DATE_OP:
    case EFI_IFR_TIME_OP:
    case EFI_IFR_RESET_BUTTON_OP:
      if (N.Op() == EFI_IFR_RESET_BUTTON_OP) {
        // A reset button is read as a plain statement with prompt and help, so IsQuestion is not
        // set and FindQuestion cannot return it.
        if (N.Size() < 6) return false;
        S->Prompt = Le16(R + 2);
        S->Help = Le16(R + 4);
        return true;
      }
      return Question(sizeof(EFI_IFR_QUESTION_HEADER) + 2);
    default:
      return false;
  }
}

// Collects the statements below Parent into Form in stream order. Conditions is a stack of the
// conditions around the current position: each one is pushed before its guarded nodes are walked
// and popped afterwards, so the vector is unchanged when the call returns.
void WalkStatements(const Node &Parent, std::vector<IfrCondition> &Conditions, IfrForm *Form) {
  for (const Node &N : Parent.Children) {
    if (IsConditionOp(N.Op())) {
      IfrCondition C;
      C.OpCode = N.Op();
      size_t i = 0;
      // The leading expression nodes form the condition, and the first other node starts what it
      // guards. For children EQ_ID_VAL, NOT, NUMERIC, TEXT the loop stops at i = 2, and the last
      // two are walked as guarded statements.
      for (; i < N.Children.size() && IsExpressionOp(N.Children[i].Op()); ++i) FlattenExpression(N.Children[i], &C.Expression);
      Conditions.push_back(C);
      // A stand-alone parent for the guarded nodes lets the same function recurse over them. Only
      // its Children are used.
      Node Rest;
      Rest.Children.assign(N.Children.begin() + static_cast<long>(i), N.Children.end());
      WalkStatements(Rest, Conditions, Form);
      Conditions.pop_back();
      continue;
    }
    IfrStatement S;
    if (ReadStatement(N, &S)) {
      // The statement gets its own copy of the enclosing conditions, outermost first, because the
      // shared stack changes as the walk goes on.
      S.Conditions = Conditions;
      Form->Statements.push_back(std::move(S));
    } else if (N.Op() != EFI_IFR_GUID_OP && !N.Children.empty()) {
      WalkStatements(N, Conditions, Form);
    }
  }
}

// The caller must have checked that N holds a full EFI_IFR_FORM_SET. Varstores, default stores and
// forms are taken from the direct children.
void ReadFormSet(const Node &N, IfrFormSet *Set) {
  const uint8_t *R = N.Raw.data();
  std::memcpy(&Set->Guid, R + offsetof(EFI_IFR_FORM_SET, Guid), sizeof(EFI_GUID));
  Set->Title = Le16(R + offsetof(EFI_IFR_FORM_SET, FormSetTitle));
  Set->Help = Le16(R + offsetof(EFI_IFR_FORM_SET, Help));
  // The low two flag bits count the class GUIDs that follow the fixed record. The loop also stops
  // where the record ends, so a count of 2 with room for one GUID yields one.
  const size_t Classes = R[offsetof(EFI_IFR_FORM_SET, Flags)] & 0x3;
  for (size_t i = 0; i < Classes && sizeof(EFI_IFR_FORM_SET) + (i + 1) * 16 <= N.Size(); ++i) {
    EFI_GUID G;
    std::memcpy(&G, R + sizeof(EFI_IFR_FORM_SET) + i * 16, 16);
    Set->ClassGuids.push_back(G);
  }
  for (const Node &C : N.Children) {
    const uint8_t *CR = C.Raw.data();
    // The size must exceed the fixed part because a name follows it. The name is read up to its
    // zero byte or the end of the record, each 8-bit character being widened to 16 bits.
    if (C.Op() == EFI_IFR_VARSTORE_OP && C.Size() > sizeof(EFI_IFR_VARSTORE)) {
      IfrVarStore V;
      std::memcpy(&V.Guid, CR + offsetof(EFI_IFR_VARSTORE, Guid), 16);
      V.Id = Le16(CR + offsetof(EFI_IFR_VARSTORE, VarStoreId));
      V.Size = Le16(CR + offsetof(EFI_IFR_VARSTORE, Size));
      for (size_t i = sizeof(EFI_IFR_VARSTORE); i < C.Size() && CR[i] != 0; ++i) V.Name.push_back(CR[i]);
      Set->VarStores.push_back(V);
    } else if (C.Op() == EFI_IFR_VARSTORE_EFI_OP && C.Size() > sizeof(EFI_IFR_VARSTORE_EFI)) {
      IfrVarStore V;
      V.Efi = true;
      V.Id = Le16(CR + offsetof(EFI_IFR_VARSTORE_EFI, VarStoreId));
      std::memcpy(&V.Guid, CR + offsetof(EFI_IFR_VARSTORE_EFI, Guid), 16);
      V.Attributes = static_cast<uint32_t>(LeN(CR + offsetof(EFI_IFR_VARSTORE_EFI, Attributes), 4));
      V.Size = Le16(CR + offsetof(EFI_IFR_VARSTORE_EFI, Size));
      for (size_t i = sizeof(EFI_IFR_VARSTORE_EFI); i < C.Size() && CR[i] != 0; ++i) V.Name.push_back(CR[i]);
      Set->VarStores.push_back(V);
    } else if (C.Op() == EFI_IFR_DEFAULTSTORE_OP && C.Size() >= sizeof(EFI_IFR_DEFAULTSTORE)) {
      Set->DefaultStores.push_back(Le16(CR + offsetof(EFI_IFR_DEFAULTSTORE, DefaultId)));
    } else if (C.Op() == EFI_IFR_FORM_OP && C.Size() >= sizeof(EFI_IFR_FORM)) {
      IfrForm F;
      F.Id = Le16(CR + offsetof(EFI_IFR_FORM, FormId));
      F.Title = Le16(CR + offsetof(EFI_IFR_FORM, FormTitle));
      // Every form starts with an empty condition stack, so conditions from one form cannot leak
      // into the next.
      std::vector<IfrCondition> Conditions;
      WalkStatements(C, Conditions, &F);
      Set->Forms.push_back(std::move(F));
    }
  }
}

std::string GuidKey(const EFI_GUID &G) { return GuidToString(G); }

std::string Lower(std::string S) {
  for (char &C : S) C = static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
  return S;
}

}  // namespace

// Appends the form sets found at top level to Out and skips other top-level op-codes. A form set
// that is too short fails the whole call, though sets appended before it stay in Out; FormSets
// passes a fresh vector and drops it on failure.
bool ParseFormPackage(const std::vector<uint8_t> &Ops, std::vector<IfrFormSet> *Out, std::string *Reason) {
  std::vector<Node> Roots;
  if (!BuildTree(Ops, &Roots, Reason)) return false;
  for (const Node &N : Roots) {
    if (N.Op() != EFI_IFR_FORM_SET_OP) continue;
    if (N.Size() < sizeof(EFI_IFR_FORM_SET)) {
      *Reason = "form set op-code shorter than its record";
      return false;
    }
    IfrFormSet Set;
    ReadFormSet(N, &Set);
    Out->push_back(std::move(Set));
  }
  return true;
}

// ---- Browser ----------------------------------------------------------------------------------

FormBrowser::FormBrowser() {
  std::memset(&Table_, 0, sizeof(Table_));
  Table_.Protocol.SendForm = SendFormThunk;
  Table_.Protocol.BrowserCallback = BrowserCallbackThunk;
  Table_.Self = this;
  static_assert(std::is_standard_layout_v<TableWithOwner>);
  static_assert(offsetof(TableWithOwner, Protocol) == 0);
}

// Binds the browser to a machine and drops what was open or pending, without saving it. The
// protocol is not published here; that waits for EnterSetup. M is held as a plain pointer and must
// outlive its use here.
void FormBrowser::Install(Machine &M) {
  M_ = &M;
  Entered_ = false;
  Set_.reset();
  FormId_ = 0;
  Copies_.clear();
  Loaded_.clear();
}

// Parses the packages afresh on each call, so the result shows the current IFR. The sets are
// copies with their handles filled in, and packages that fail to parse are left out without an
// error.
std::vector<IfrFormSet> FormBrowser::FormSets() const {
  std::vector<IfrFormSet> Sets;
  if (M_ == nullptr) return Sets;
  for (const HiiPackageListRecord &L : M_->HiiPackages().Lists()) {
    for (const std::vector<uint8_t> &Ops : L.FormPackages()) {
      std::vector<IfrFormSet> Found;
      std::string Reason;
      if (!ParseFormPackage(Ops, &Found, &Reason)) continue;
      for (IfrFormSet &S : Found) {
        S.Handle = L.Handle;
        S.DriverHandle = L.DriverHandle;
        Sets.push_back(std::move(S));
      }
    }
  }
  return Sets;
}

void FormBrowser::EnterSetup() {
  if (Entered_ || M_ == nullptr) return;
  // Set before the installs, so that a nested call made while they run returns at once and nothing
  // is installed twice.
  Entered_ = true;
  // The browser protocol goes in before the form build event, so code that reacts to the event can
  // already locate it.
  M_->InstallProtocol(gEfiFormBrowser2ProtocolGuid, Protocol());
  M_->RunGuarded([&] { M_->InstallProtocol(gSetupFormBuildEventGuid, nullptr); });
}

// Looks the string up in the requested language first and then in en-US. A missing or empty string
// moves on to the next language, and an empty result means that neither had text or that Id is 0.
std::string FormBrowser::Text(EFI_HII_HANDLE Handle, EFI_STRING_ID Id, const std::string &Language) const {
  if (M_ == nullptr || Id == 0) return "";
  HiiStrings &Strings = M_->Hii();
  const std::vector<std::string> Languages = Strings.Languages(Handle);
  for (const std::string &Want : {Language, std::string("en-US")}) {
    const std::string Tag = MatchLanguage(Languages, Want);
    if (Tag.empty()) continue;
    const std::u16string *T = Strings.Find(Handle, Id, Tag);
    if (T != nullptr && !T->empty()) return Narrow(*T);
  }
  return "";
}

// Copies the driver's device path as raw bytes, end node included. The result is empty when there
// is no handle, no path or a malformed one; LoadCopies and Save then cannot reach buffer varstores
// through config routing.
std::vector<uint8_t> FormBrowser::DriverPath(const IfrFormSet &Set) const {
  if (M_ == nullptr || Set.DriverHandle == nullptr) return {};
  VOID *Path = nullptr;
  if (EFI_ERROR(M_->BootServices()->HandleProtocol(Set.DriverHandle, &gEfiDevicePathProtocolGuid, &Path)) ||
      Path == nullptr)
    return {};
  const uint8_t *P = static_cast<const uint8_t *>(Path);
  size_t At = 0;
  // The path carries no total length, so nodes are stepped through by their own lengths. A 12-byte
  // node followed by the 4-byte end node moves At to 12 and then 16, and 16 bytes are returned.
  // The limit of 256 nodes stops a path that has no end node.
  for (int Nodes = 0; Nodes < 256; ++Nodes) {
    const size_t Length = P[At + 2] | (P[At + 3] << 8);
    // A node header alone takes 4 bytes, so a smaller length is invalid, and a zero length would
    // never advance.
    if (Length < 4) return {};
    const bool End = P[At] == 0x7F && P[At + 1] == 0xFF;
    At += Length;
    if (End) return std::vector<uint8_t>(P, P + At);
  }
  return {};
}

const EFI_HII_CONFIG_ACCESS_PROTOCOL *FormBrowser::Access(const IfrFormSet &Set) const {
  if (M_ == nullptr || Set.DriverHandle == nullptr) return nullptr;
  VOID *A = nullptr;
  if (EFI_ERROR(M_->BootServices()->HandleProtocol(Set.DriverHandle, &gEfiHiiConfigAccessProtocolGuid, &A))) return nullptr;
  return static_cast<const EFI_HII_CONFIG_ACCESS_PROTOCOL *>(A);
}

// Reads each varstore of Set into a pending copy and records the set in Loaded_, which Save and
// FindCopy go through. A failed read still leaves a zero-filled copy with Loaded unset, so its
// questions show as unavailable and the next call tries again.
void FormBrowser::LoadCopies(const IfrFormSet &Set) {
  std::map<std::u16string, Copy> &Copies = Copies_[GuidKey(Set.Guid)];
  Loaded_[GuidKey(Set.Guid)] = Set;
  const std::vector<uint8_t> Path = DriverPath(Set);
  EFI_BOOT_SERVICES *Bs = M_->BootServices();
  auto *Routing = static_cast<EFI_HII_CONFIG_ROUTING_PROTOCOL *>(nullptr);
  Bs->LocateProtocol(&gEfiHiiConfigRoutingProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Routing));
  for (const IfrVarStore &V : Set.VarStores) {
    // A loaded copy is kept as it is, so unsaved edits survive when the form set is opened again.
    if (Copies.count(V.Name) != 0 && Copies[V.Name].Loaded) continue;
    Copy C;
    C.Data.assign(V.Size, 0);
    if (V.Efi) {
      UINTN Size = V.Size;
      uint32_t Attributes = 0;
      std::vector<uint8_t> Buffer(V.Size);
      std::u16string Name = V.Name;
      EFI_STATUS S = M_->RuntimeServices()->GetVariable(const_cast<CHAR16 *>(Name.c_str()), &V.Guid, &Attributes, &Size,
                                                        Buffer.data());
      if (!EFI_ERROR(S)) {
        // A variable shorter than the varstore fills the front and the rest stays zero. A longer
        // one makes GetVariable fail because the buffer is too small, and the copy is then not
        // loaded.
        std::copy(Buffer.begin(), Buffer.begin() + static_cast<long>(std::min<size_t>(Size, V.Size)), C.Data.begin());
        C.Loaded = true;
      }
    } else if (Routing != nullptr && !Path.empty()) {
      // Asks for the whole store as one block. WIDTH is written in hexadecimal, so a 64-byte store
      // gives OFFSET=0&WIDTH=40.
      std::u16string Request = BuildConfigHeader(V.Guid, V.Name, Path) + u"&OFFSET=0&WIDTH=";
      char Width[16];
      std::snprintf(Width, sizeof Width, "%x", static_cast<unsigned>(V.Size));
      Request += Widen(Width);
      // ExtractConfig takes a writable, zero-terminated string, hence this copy.
      std::vector<char16_t> R(Request.begin(), Request.end());
      R.push_back(0);
      EFI_STRING Progress = nullptr, Results = nullptr;
      EFI_STATUS S = EFI_NOT_FOUND;
      M_->RunGuarded([&] { S = Routing->ExtractConfig(Routing, R.data(), &Progress, &Results); });
      if (!EFI_ERROR(S) && Results != nullptr) {
        UINTN Size = C.Data.size();
        EFI_STRING P2 = nullptr;
        if (!EFI_ERROR(Routing->ConfigToBlock(Routing, Results, C.Data.data(), &Size, &P2))) C.Loaded = true;
      }
      // The results string is pool memory that the caller has to release, also when the conversion
      // to a block failed.
      if (Results != nullptr) Bs->FreePool(Results);
    }
    // Both buffers start out equal. Save later treats a difference between them as an unsaved
    // edit.
    C.Stored = C.Data;
    Copies[V.Name] = std::move(C);
  }
}

// Replaces Set_ with the current IFR of the same GUID, since callbacks may have changed the
// package. FormId_ and the pending copies are left alone, and if the form set is gone the old one
// stays open. Pointers from FindQuestion, OpenForm or OpenFormSet must not be used after this.
void FormBrowser::Reload() {
  if (!Set_) return;
  for (IfrFormSet &S : FormSets())
    if (std::memcmp(&S.Guid, &Set_->Guid, sizeof(EFI_GUID)) == 0) {
      Set_ = S;
      Loaded_[GuidKey(S.Guid)] = S;
      return;
    }
}

// FormSet is either a GUID or an en-US title compared without regard to case; FormId 0 means the
// first form. The first matching set decides: if it lacks the form, the call fails without trying
// later ones and the previously open form stays open.
EFI_STATUS FormBrowser::Open(const std::string &FormSet, EFI_FORM_ID FormId) {
  if (M_ == nullptr) return EFI_NOT_READY;
  EnterSetup();
  EFI_GUID Wanted;
  const bool ByGuid = ParseGuid(FormSet, &Wanted);
  for (IfrFormSet &S : FormSets()) {
    const bool Match = ByGuid ? std::memcmp(&S.Guid, &Wanted, sizeof(EFI_GUID)) == 0
                              : Lower(Text(S.Handle, S.Title, "en-US")) == Lower(FormSet);
    if (!Match) continue;
    if (S.Forms.empty()) return EFI_NOT_FOUND;
    EFI_FORM_ID Id = FormId == 0 ? S.Forms[0].Id : FormId;
    bool Found = false;
    for (const IfrForm &F : S.Forms) Found = Found || F.Id == Id;
    if (!Found) return EFI_NOT_FOUND;
    Set_ = S;
    FormId_ = Id;
    LoadCopies(S);
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

const IfrFormSet *FormBrowser::OpenFormSet() const { return Set_ ? &*Set_ : nullptr; }

const IfrForm *FormBrowser::OpenForm() const {
  if (!Set_) return nullptr;
  for (const IfrForm &F : Set_->Forms)
    if (F.Id == FormId_) return &F;
  return nullptr;
}

// Searches all forms of the open set, not just the current one, because conditions may refer to
// questions on other forms.
const IfrStatement *FormBrowser::FindQuestion(EFI_QUESTION_ID Id) const {
  if (!Set_) return nullptr;
  for (const IfrForm &F : Set_->Forms)
    for (const IfrStatement &S : F.Statements)
      if (S.IsQuestion && S.QuestionId == Id) return &S;
  return nullptr;
}

// Returns null for a copy that exists but was never loaded, so its zero filler is not taken for
// real data.
const std::vector<uint8_t> *FormBrowser::Pending(const std::u16string &Name) const {
  if (!Set_) return nullptr;
  auto It = Copies_.find(GuidKey(Set_->Guid));
  if (It == Copies_.end()) return nullptr;
  auto C = It->second.find(Name);
  return C == It->second.end() || !C->second.Loaded ? nullptr : &C->second.Data;
}

// Reads the pending value, so edits show before they are saved. With offset 4 and width 2 it
// combines bytes 4 and 5. No value is returned for a question without width or a matching
// varstore, for a copy that is not loaded, or for a range past the copy's end.
std::optional<uint64_t> FormBrowser::ValueOf(const IfrStatement &S) const {
  if (!Set_ || !S.IsQuestion || S.Width == 0) return std::nullopt;
  for (const IfrVarStore &V : Set_->VarStores) {
    if (V.Id != S.VarStoreId) continue;
    const std::vector<uint8_t> *P = Pending(V.Name);
    if (P == nullptr || S.VarOffset + S.Width > P->size()) return std::nullopt;
    return LeN(P->data() + S.VarOffset, S.Width);
  }
  return std::nullopt;
}

// Returns the values in their current order, up to the first zero container, MaxContainers or the
// end of the copy. One-byte containers 3, 1, 0, 2 give the list 3, 1.
std::vector<uint64_t> FormBrowser::ListOf(const IfrStatement &S) const {
  std::vector<uint64_t> Values;
  if (!Set_ || S.OpCode != EFI_IFR_ORDERED_LIST_OP) return Values;
  for (const IfrVarStore &V : Set_->VarStores) {
    if (V.Id != S.VarStoreId) continue;
    const std::vector<uint8_t> *P = Pending(V.Name);
    if (P == nullptr) return Values;
    for (size_t i = 0; i < S.MaxContainers; ++i) {
      const size_t At = S.VarOffset + i * S.Width;
      if (At + S.Width > P->size()) break;
      const uint64_t Value = LeN(P->data() + At, S.Width);
      if (Value == 0) break;  // a zero container ends the list
      Values.push_back(Value);
    }
  }
  return Values;
}

// Runs the condition as a postfix stack machine and returns whether the last value left is
// non-zero. For EQ_ID_VAL (question equals 1) followed by NOT, with the question at 0, it pushes
// 0, NOT turns that into 1, and the condition holds. Unsupported is set but not cleared here, so
// the caller must start it at false.
bool FormBrowser::Evaluate(const IfrCondition &C, bool *Unsupported) const {
  std::vector<uint64_t> Stack;
  // An operand missing from the stack counts as 0 and marks the condition unsupported, and
  // evaluation goes on.
  auto Pop = [&]() -> uint64_t {
    if (Stack.empty()) {
      *Unsupported = true;
      return 0;
    }
    const uint64_t V = Stack.back();
    Stack.pop_back();
    return V;
  };
  auto Value = [&](EFI_QUESTION_ID Id) -> uint64_t {
    const IfrStatement *Q = FindQuestion(Id);
    std::optional<uint64_t> V = Q != nullptr ? ValueOf(*Q) : std::nullopt;
    // A question that is absent or has no readable value also counts as 0. The result may
    // therefore still be true, and Unsupported is the sign that it rests on a substitute.
    if (!V) *Unsupported = true;
    return V.value_or(0);
  };
  for (const std::vector<uint8_t> &Op : C.Expression) {
    const uint8_t *R = Op.data();
    const size_t N = Op.size();
    switch (Op[0]) {
      case EFI_IFR_TRUE_OP: case EFI_IFR_ONE_OP: Stack.push_back(1); break;
      case EFI_IFR_FALSE_OP: case EFI_IFR_ZERO_OP: Stack.push_back(0); break;
      case EFI_IFR_UINT8_OP: case EFI_IFR_UINT16_OP: case EFI_IFR_UINT32_OP: case EFI_IFR_UINT64_OP:
        Stack.push_back(LeN(R + 2, N - 2));
        break;
      case EFI_IFR_EQ_ID_VAL_OP:
        if (N < sizeof(EFI_IFR_EQ_ID_VAL)) { *Unsupported = true; return false; }
        Stack.push_back(Value(Le16(R + 2)) == Le16(R + 4));
        break;
      case EFI_IFR_EQ_ID_ID_OP:
        if (N < 6) { *Unsupported = true; return false; }
        Stack.push_back(Value(Le16(R + 2)) == Value(Le16(R + 4)));
        break;
      case EFI_IFR_EQ_ID_VAL_LIST_OP: {
        if (N < sizeof(EFI_IFR_EQ_ID_VAL_LIST)) { *Unsupported = true; return false; }
        const uint64_t V = Value(Le16(R + 2));
        const size_t Count = Le16(R + 4);
        bool Any = false;
        // Stops at the stated count or at the end of the record, whichever comes first. Values
        // start at byte 6, two bytes each.
        for (size_t i = 0; i < Count && 6 + 2 * i + 2 <= N; ++i) Any = Any || V == Le16(R + 6 + 2 * i);
        Stack.push_back(Any);
        break;
      }
      case EFI_IFR_QUESTION_REF1_OP:
        if (N < 4) { *Unsupported = true; return false; }
        Stack.push_back(Value(Le16(R + 2)));
        break;
      case EFI_IFR_NOT_OP: Stack.push_back(Pop() == 0); break;
      // The right operand was pushed last and so comes off first. The order of the two Pop calls
      // matters for the relational operators below, where swapping them would reverse the
      // comparison.
      case EFI_IFR_AND_OP: { const uint64_t B = Pop(), A = Pop(); Stack.push_back(A != 0 && B != 0); break; }
      case EFI_IFR_OR_OP: { const uint64_t B = Pop(), A = Pop(); Stack.push_back(A != 0 || B != 0); break; }
      case EFI_IFR_EQUAL_OP: { const uint64_t B = Pop(), A = Pop(); Stack.push_back(A == B); break; }
      case EFI_IFR_NOT_EQUAL_OP: { const uint64_t B = Pop(), A = Pop(); Stack.push_back(A != B); break; }
      case 0x31: { const uint64_t B = Pop(), A = Pop(); Stack.push_back(A > B); break; }
      case 0x32: { const uint64_t B = Pop(), A = Pop(); Stack.push_back(A >= B); break; }
      case 0x33: { const uint64_t B = Pop(), A = Pop(); Stack.push_back(A < B); break; }
      case 0x34: { const uint64_t B = Pop(), A = Pop(); Stack.push_back(A <= B); break; }
      case EFI_IFR_BITWISE_AND_OP: { const uint64_t B = Pop(), A = Pop(); Stack.push_back(A & B); break; }
      case 0x36: { const uint64_t B = Pop(), A = Pop(); Stack.push_back(A | B); break; }
      default:
        *Unsupported = true;
        return false;
    }
  }
  return !Stack.empty() && Stack.back() != 0;
}

// Combines all conditions around the statement: one that holds is enough to gray it or hide it.
// Disable-if is treated like suppress-if. Unevaluated is reported in addition and does not itself
// block anything.
QuestionState FormBrowser::StateOf(const IfrStatement &S) const {
  QuestionState State;
  for (const IfrCondition &C : S.Conditions) {
    bool Unsupported = false;
    const bool Holds = Evaluate(C, &Unsupported);
    State.Unevaluated = State.Unevaluated || Unsupported;
    if (!Holds) continue;
    if (C.OpCode == EFI_IFR_GRAY_OUT_IF_OP) State.Grayed = true;
    else State.Suppressed = true;
  }
  if ((S.QuestionFlags & EFI_IFR_FLAG_READ_ONLY) != 0) State.Grayed = true;
  return State;
}

// Finds a loaded copy by variable GUID and name, trying the open form set before the others that
// were loaded. Store, if given, receives a pointer into the form set that matched, so it lasts
// only until that set is replaced.
FormBrowser::Copy *FormBrowser::FindCopy(const EFI_GUID &Guid, const std::u16string &Name, const IfrVarStore **Store) {
  auto Search = [&](const IfrFormSet &Set) -> Copy * {
    for (const IfrVarStore &V : Set.VarStores) {
      if (V.Name != Name || std::memcmp(&V.Guid, &Guid, sizeof(EFI_GUID)) != 0) continue;
      auto &Copies = Copies_[GuidKey(Set.Guid)];
      auto It = Copies.find(Name);
      if (It == Copies.end() || !It->second.Loaded) return nullptr;
      if (Store != nullptr) *Store = &V;
      return &It->second;
    }
    return nullptr;
  };
  if (Set_)
    if (Copy *C = Search(*Set_)) return C;
  for (const auto &[Key, Set] : Loaded_)
    if (Copy *C = Search(Set)) return C;
  return nullptr;
}

// Order lists current 1-based positions in their new sequence. With the list 3, 1, 2 and Order 2,
// 1, 3 the result is 1, 3, 2. The question must belong to the open form set, because other sets
// are not searched, and only the pending copy changes until Save.
EFI_STATUS FormBrowser::Reorder(EFI_QUESTION_ID Question, const std::vector<int> &Order) {
  const IfrStatement *Q = FindQuestion(Question);
  if (Q == nullptr) return EFI_NOT_FOUND;
  if (Q->OpCode != EFI_IFR_ORDERED_LIST_OP) return EFI_INVALID_PARAMETER;
  const QuestionState State = StateOf(*Q);
  if (State.Grayed || State.Suppressed) return EFI_ACCESS_DENIED;
  const std::vector<uint64_t> Current = ListOf(*Q);
  std::vector<int> Sorted = Order;
  std::sort(Sorted.begin(), Sorted.end());
  if (Order.size() != Current.size() || Current.empty()) return EFI_INVALID_PARAMETER;
  // After sorting, a valid order reads exactly 1, 2, 3 and so on. This rejects duplicates, gaps
  // and out-of-range positions before they are used as indexes.
  for (size_t i = 0; i < Sorted.size(); ++i)
    if (Sorted[i] != static_cast<int>(i + 1)) return EFI_INVALID_PARAMETER;
  const IfrVarStore *Store = nullptr;
  std::u16string Name;
  for (const IfrVarStore &V : Set_->VarStores)
    if (V.Id == Q->VarStoreId) Name = V.Name, Store = &V;
  if (Store == nullptr) return EFI_NOT_FOUND;
  Copy *C = FindCopy(Store->Guid, Name, nullptr);
  if (C == nullptr) return EFI_NOT_FOUND;
  for (size_t i = 0; i < Order.size(); ++i) {
    // Values come from the Current snapshot, so overwriting a container cannot spoil one that is
    // still to be moved. Containers behind the list's end are not written.
    const uint64_t V = Current[static_cast<size_t>(Order[i] - 1)];
    for (size_t b = 0; b < Q->Width; ++b) C->Data[Q->VarOffset + i * Q->Width + b] = static_cast<uint8_t>(V >> (8 * b));
  }
  if ((Q->QuestionFlags & EFI_IFR_FLAG_CALLBACK) != 0) {
    const EFI_HII_CONFIG_ACCESS_PROTOCOL *A = Access(*Set_);
    if (A != nullptr && A->Callback != nullptr) {
      EFI_IFR_TYPE_VALUE Value = {};
      EFI_BROWSER_ACTION_REQUEST Request = EFI_BROWSER_ACTION_REQUEST_NONE;
      EFI_STATUS S = EFI_SUCCESS;
      M_->RunGuarded([&] { S = A->Callback(A, EFI_BROWSER_ACTION_CHANGED, Question, EFI_IFR_TYPE_BUFFER, &Value, &Request); });
      // EFI_UNSUPPORTED counts as a callback that does not care about this question. Any other
      // error is returned, but the new order stays in the pending copy.
      if (EFI_ERROR(S) && S != EFI_UNSUPPORTED) return S;
    }
  }
  return EFI_SUCCESS;
}

// Passes Value directly to the driver's callback as a 16-bit number. The pending copy is not
// written and the question's conditions are not evaluated here, unlike in Set.
EFI_STATUS FormBrowser::Toggle(EFI_QUESTION_ID Question, uint16_t Value) {
  const IfrStatement *Q = FindQuestion(Question);
  if (Q == nullptr) return EFI_NOT_FOUND;
  const EFI_HII_CONFIG_ACCESS_PROTOCOL *A = Access(*Set_);
  if (A == nullptr || A->Callback == nullptr) return EFI_UNSUPPORTED;
  EFI_IFR_TYPE_VALUE V = {};
  V.u16 = Value;
  EFI_BROWSER_ACTION_REQUEST Request = EFI_BROWSER_ACTION_REQUEST_NONE;
  EFI_STATUS S = EFI_SUCCESS;
  M_->RunGuarded([&] {
    S = A->Callback(A, EFI_BROWSER_ACTION_CHANGED, Question, EFI_IFR_TYPE_NUM_SIZE_16, &V, &Request);
    M_->InstallProtocol(gSetupFormRefreshEventGuid, nullptr);
  });
  // Must come after the callback and the refresh event, both of which may change the form package.
  // Q is not valid beyond this point.
  Reload();
  return S;
}

// Makes the form with the question current, opening another form set if needed. The open set is
// searched first because question IDs are unique only within one form set. The returned pointer
// points into Set_ and lasts until the next Reload.
const IfrStatement *FormBrowser::GoToQuestion(EFI_QUESTION_ID Id) {
  if (M_ == nullptr) return nullptr;
  EnterSetup();
  auto FormOf = [&](const IfrFormSet &Set) -> const IfrForm * {
    for (const IfrForm &F : Set.Forms)
      for (const IfrStatement &S : F.Statements)
        if (S.IsQuestion && S.QuestionId == Id) return &F;
    return nullptr;
  };
  // The package may have changed since the last call, so the search has to run on the current IFR.
  if (Set_) Reload();
  if (Set_)
    if (const IfrForm *F = FormOf(*Set_)) {
      FormId_ = F->Id;
      return FindQuestion(Id);
    }
  for (const IfrFormSet &S : FormSets()) {
    const IfrForm *F = FormOf(S);
    if (F == nullptr) continue;
    const EFI_FORM_ID Form = F->Id;
    Set_ = S;
    FormId_ = Form;
    LoadCopies(*Set_);
    return FindQuestion(Id);
  }
  return nullptr;
}

// Reports a changed value to the driver, raises the refresh event and then reloads the IFR.
// Because of that reload, Q should be the caller's own copy, as in Select and Set, if it is used
// afterwards. A form set needs to be open.
EFI_STATUS FormBrowser::RunCallback(const IfrStatement &Q, uint8_t Type, EFI_IFR_TYPE_VALUE *Value) {
  const EFI_HII_CONFIG_ACCESS_PROTOCOL *A = Access(*Set_);
  if (A == nullptr || A->Callback == nullptr) return EFI_UNSUPPORTED;
  const EFI_QUESTION_ID Id = Q.QuestionId;
  EFI_BROWSER_ACTION_REQUEST Request = EFI_BROWSER_ACTION_REQUEST_NONE;
  EFI_STATUS S = EFI_SUCCESS;
  M_->RunGuarded([&] {
    S = A->Callback(A, EFI_BROWSER_ACTION_CHANGED, Id, Type, Value, &Request);
    M_->InstallProtocol(gSetupFormRefreshEventGuid, nullptr);
  });
  Reload();
  return S;
}

// Acts on a question as if it were chosen: the callback runs with the current value, then a
// reference leads to its target form. Suppressed and grayed questions are refused, although the
// form that holds them has already become current.
EFI_STATUS FormBrowser::Select(EFI_QUESTION_ID Question) {
  const IfrStatement *Found = GoToQuestion(Question);
  if (Found == nullptr) return EFI_NOT_FOUND;
  const IfrStatement Q = *Found;  // the callback may read the IFR again
  const QuestionState State = StateOf(Q);
  if (State.Suppressed || State.Grayed) return EFI_ACCESS_DENIED;
  EFI_STATUS S = EFI_SUCCESS;
  if ((Q.QuestionFlags & EFI_IFR_FLAG_CALLBACK) != 0) {
    EFI_IFR_TYPE_VALUE V = {};
    uint8_t Type = EFI_IFR_TYPE_ACTION;
    if (Q.OpCode == EFI_IFR_REF_OP) {
      Type = EFI_IFR_TYPE_REF;
    } else if (Q.OpCode == EFI_IFR_CHECKBOX_OP || Q.OpCode == EFI_IFR_ONE_OF_OP || Q.OpCode == EFI_IFR_NUMERIC_OP) {
      const uint64_t Current = ValueOf(Q).value_or(0);
      // The size bits of the flags have the same numbering as the numeric IFR types, so they serve
      // as the type directly: size bits 1 mean a 2-byte value and EFI_IFR_TYPE_NUM_SIZE_16.
      Type = Q.OpCode == EFI_IFR_CHECKBOX_OP ? EFI_IFR_TYPE_BOOLEAN : static_cast<uint8_t>(Q.Flags & EFI_IFR_NUMERIC_SIZE);
      V.u64 = Current;
    }
    S = RunCallback(Q, Type, &V);
    // Once the callback has asked for a reset or halted the machine, the form must not change any
    // more.
    if (M_->ResetRequested() || M_->Halted()) return S;
  }
  // A callback error keeps the current form. So does a target ID that the reloaded form set does
  // not contain.
  if (Q.OpCode == EFI_IFR_REF_OP && Q.RefFormId != 0 && !EFI_ERROR(S)) {
    for (const IfrForm &F : Set_->Forms)
      if (F.Id == Q.RefFormId) FormId_ = F.Id;
  }
  return S;
}

// Checks the value against the question, writes it to the pending copy and then informs the
// driver. The varstore itself is not changed before Save. If the callback fails, its error is
// returned and the pending value stays.
EFI_STATUS FormBrowser::Set(EFI_QUESTION_ID Question, uint64_t Value) {
  const IfrStatement *Found = GoToQuestion(Question);
  if (Found == nullptr) return EFI_NOT_FOUND;
  const IfrStatement Q = *Found;
  const QuestionState State = StateOf(Q);
  if (State.Suppressed || State.Grayed) return EFI_ACCESS_DENIED;
  uint8_t Type = 0;
  switch (Q.OpCode) {
    case EFI_IFR_CHECKBOX_OP:
      if (Value > 1) return EFI_INVALID_PARAMETER;
      Type = EFI_IFR_TYPE_BOOLEAN;
      break;
    case EFI_IFR_ONE_OF_OP: {
      bool Offered = false;
      for (const IfrOption &O : Q.Options) Offered = Offered || O.Value == Value;
      if (!Offered) return EFI_INVALID_PARAMETER;
      Type = static_cast<uint8_t>(Q.Flags & EFI_IFR_NUMERIC_SIZE);
      break;
    }
    case EFI_IFR_NUMERIC_OP:
      if (Q.HasRange && (Value < Q.Minimum || Value > Q.Maximum)) return EFI_INVALID_PARAMETER;
      // The value must fit the question's width: with one byte, 256 >> 8 is 1 and is refused.
      // Eight bytes are excluded because shifting a 64-bit value by 64 is undefined.
      if (Q.Width < 8 && (Value >> (8 * Q.Width)) != 0) return EFI_INVALID_PARAMETER;
      Type = static_cast<uint8_t>(Q.Flags & EFI_IFR_NUMERIC_SIZE);
      break;
    default:
      return EFI_UNSUPPORTED;
  }
  // The pending copy of the question's varstore takes the value (a question without storage only
  // reaches its callback).
  for (const IfrVarStore &V : Set_->VarStores) {
    if (V.Id != Q.VarStoreId || Q.VarStoreId == 0) continue;
    Copy *C = FindCopy(V.Guid, V.Name, nullptr);
    // Checked before the first byte is written, so a question that lies outside its varstore
    // leaves the copy untouched.
    if (C == nullptr || Q.VarOffset + Q.Width > C->Data.size()) return EFI_NOT_FOUND;
    for (size_t b = 0; b < Q.Width; ++b) C->Data[Q.VarOffset + b] = static_cast<uint8_t>(Value >> (8 * b));
  }
  if ((Q.QuestionFlags & EFI_IFR_FLAG_CALLBACK) == 0) return EFI_SUCCESS;
  EFI_IFR_TYPE_VALUE V = {};
  V.u64 = Value;
  // Runs after the copy was updated, so a callback that asks the browser for the pending data sees
  // the new value.
  return RunCallback(Q, Type, &V);
}

// Writes every changed copy of all form sets loaded since Install, not just the open one. A
// failure does not stop the others; the first error is returned, and Written lists the stores that
// succeeded.
EFI_STATUS FormBrowser::Save(std::vector<std::string> *Written) {
  if (M_ == nullptr) return EFI_NOT_READY;
  EFI_HII_CONFIG_ROUTING_PROTOCOL *Routing = nullptr;
  M_->BootServices()->LocateProtocol(&gEfiHiiConfigRoutingProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Routing));
  EFI_STATUS First = EFI_SUCCESS;
  for (auto &[Key, Set] : Loaded_) {
    const std::vector<uint8_t> Path = DriverPath(Set);
    for (const IfrVarStore &V : Set.VarStores) {
      Copy &C = Copies_[Key][V.Name];
      // Copies that were not loaded hold only zeros and must not be written back; unchanged ones
      // need no write.
      if (!C.Loaded || C.Data == C.Stored) continue;
      // Stays in force when a buffer varstore has no routing protocol or no driver path, so that
      // store is reported as failed.
      EFI_STATUS S = EFI_NOT_FOUND;
      if (V.Efi) {
        std::u16string Name = V.Name;
        S = M_->RuntimeServices()->SetVariable(const_cast<CHAR16 *>(Name.c_str()), &V.Guid, V.Attributes, C.Data.size(),
                                               C.Data.data());
      } else if (Routing != nullptr && !Path.empty()) {
        std::u16string Config = BuildConfigHeader(V.Guid, V.Name, Path) + BuildConfigElement(0, C.Data.data(), C.Data.size());
        std::vector<char16_t> R(Config.begin(), Config.end());
        R.push_back(0);
        EFI_STRING Progress = nullptr;
        M_->RunGuarded([&] { S = Routing->RouteConfig(Routing, R.data(), &Progress); });
      }
      if (!EFI_ERROR(S)) {
        // Updated only on success, so a store that failed still differs and is tried again by the
        // next Save.
        C.Stored = C.Data;
        if (Written != nullptr) Written->push_back(Narrow(V.Name));
      } else if (!EFI_ERROR(First)) {
        First = S;
      }
    }
  }
  return First;
}

// Returns all loaded form sets to their last loaded or saved bytes without reading the varstores
// again. The open set's IFR is re-read afterwards.
EFI_STATUS FormBrowser::Discard() {
  for (auto &[Key, Copies] : Copies_)
    for (auto &[Name, C] : Copies) C.Data = C.Stored;
  if (Set_) Reload();
  return EFI_SUCCESS;
}

// Renders the current form as text, one entry per statement. Suppressed and grayed statements are
// listed too, with marks, so the output shows more than a user of the form would see. Without an
// open form the result is empty.
std::string FormBrowser::RenderForm(const std::string &Language) const {
  const IfrForm *F = OpenForm();
  if (F == nullptr) return "";
  std::string Out = "[" + Text(Set_->Handle, Set_->Title, Language) + "] " + Text(Set_->Handle, F->Title, Language) +
                    " (form " + std::to_string(F->Id) + ")\n";
  for (const IfrStatement &S : F->Statements) {
    const QuestionState State = StateOf(S);
    std::string Marks;
    if (State.Suppressed) Marks += " [suppressed]";
    if (State.Grayed) Marks += " [grayed]";
    if (State.Unevaluated) Marks += " [condition not evaluated]";
    const std::string Prompt = Text(Set_->Handle, S.Prompt, Language);
    std::string Line;
    auto OptionText = [&](uint64_t V) {
      for (const IfrOption &O : S.Options)
        if (O.Value == V) return Text(Set_->Handle, O.Text, Language);
      // A value that matches no option is shown in hexadecimal, so 10 appears as 0xa.
      return std::string("0x") + [&] { char B[20]; std::snprintf(B, sizeof B, "%llx", static_cast<unsigned long long>(V)); return std::string(B); }();
    };
    switch (S.OpCode) {
      case EFI_IFR_SUBTITLE_OP: Line = "-- " + Prompt + " --"; break;
      case EFI_IFR_TEXT_OP: {
        const std::string Two = Text(Set_->Handle, S.TextTwo, Language);
        Line = Prompt + (Two.empty() ? "" : "  " + Two);
        break;
      }
      case EFI_IFR_REF_OP: Line = "> " + Prompt; break;
      case EFI_IFR_ACTION_OP: case EFI_IFR_RESET_BUTTON_OP: Line = "[" + Prompt + "]"; break;
      case EFI_IFR_CHECKBOX_OP: {
        const std::optional<uint64_t> V = ValueOf(S);
        Line = Prompt + ": " + (!V ? "(unavailable)" : *V != 0 ? "[X]" : "[ ]");
        break;
      }
      case EFI_IFR_ONE_OF_OP: {
        const std::optional<uint64_t> V = ValueOf(S);
        Line = Prompt + ": " + (V ? OptionText(*V) : "(unavailable)");
        break;
      }
      case EFI_IFR_NUMERIC_OP: {
        const std::optional<uint64_t> V = ValueOf(S);
        Line = Prompt + ": " + (V ? std::to_string(*V) : "(unavailable)");
        break;
      }
      case EFI_IFR_ORDERED_LIST_OP: {
        Line = Prompt + ":";
        int Position = 1;
        for (uint64_t V : ListOf(S)) Line += "\n      " + std::to_string(Position++) + ". " + OptionText(V);
        // Position still at 1 means the loop printed nothing.
        if (Position == 1) Line += " (empty)";
        break;
      }
      // A fixed mask is printed whatever the pending data holds, so neither the password nor its
      // length appears.
      case EFI_IFR_PASSWORD_OP: Line = Prompt + ": ********"; break;
      default: Line = Prompt; break;
    }
    char Id[24] = "";
    if (S.IsQuestion) std::snprintf(Id, sizeof Id, "  (0x%04X)", S.QuestionId);
    Out += "  " + Line + Id + Marks + "\n";
  }
  return Out;
}

// Opens the requested form and returns at once, without waiting for input. Only the first handle
// is considered, and a null FormSetGuid takes the first form set on that handle. FormId 0 picks
// the first form, as in Open.
EFI_STATUS EFIAPI FormBrowser::SendFormThunk(const EFI_FORM_BROWSER2_PROTOCOL *This, EFI_HII_HANDLE *Handle,
                                             UINTN HandleCount, EFI_GUID *FormSetGuid, EFI_FORM_ID FormId,
                                             const EFI_SCREEN_DESCRIPTOR *, EFI_BROWSER_ACTION_REQUEST *ActionRequest) {
  if (This == nullptr || Handle == nullptr || HandleCount == 0) return EFI_INVALID_PARAMETER;
  FormBrowser *Self = reinterpret_cast<const TableWithOwner *>(This)->Self;
  for (const IfrFormSet &S : Self->FormSets()) {
    if (S.Handle != Handle[0]) continue;
    if (FormSetGuid != nullptr && std::memcmp(FormSetGuid, &S.Guid, sizeof(EFI_GUID)) != 0) continue;
    if (ActionRequest != nullptr) *ActionRequest = EFI_BROWSER_ACTION_REQUEST_NONE;
    return Self->Open(GuidToString(S.Guid), FormId);
  }
  return EFI_NOT_FOUND;
}

// Lets a driver read or replace the pending copy of a varstore during a callback. Edits go to Data
// alone, so they reach the varstore with the next Save.
EFI_STATUS EFIAPI FormBrowser::BrowserCallbackThunk(const EFI_FORM_BROWSER2_PROTOCOL *This, UINTN *ResultsDataSize,
                                                    EFI_STRING ResultsData, BOOLEAN RetrieveData,
                                                    const EFI_GUID *VariableGuid, const CHAR16 *VariableName) {
  if (This == nullptr || ResultsDataSize == nullptr || VariableGuid == nullptr || VariableName == nullptr)
    return EFI_INVALID_PARAMETER;
  FormBrowser *Self = reinterpret_cast<const TableWithOwner *>(This)->Self;
  Copy *C = Self->FindCopy(*VariableGuid, VariableName, nullptr);
  if (C == nullptr) return EFI_NOT_FOUND;
  if (RetrieveData) {
    const std::u16string Body = BuildConfigElement(0, C->Data.data(), C->Data.size()).substr(1);  // no leading '&'
    // The size is in bytes and includes the terminator: 20 characters need 42. A null or too small
    // buffer gets this size back, so the caller can allocate and call again.
    const UINTN Needed = (Body.size() + 1) * sizeof(char16_t);
    if (*ResultsDataSize < Needed || ResultsData == nullptr) {
      *ResultsDataSize = Needed;
      return EFI_BUFFER_TOO_SMALL;
    }
    std::memcpy(ResultsData, Body.c_str(), Needed);
    *ResultsDataSize = Needed;
    return EFI_SUCCESS;
  }
  if (ResultsData == nullptr) return EFI_INVALID_PARAMETER;
  const size_t Chars = std::char_traits<char16_t>::length(ResultsData);
  // Accepts a size given with or without the terminator. For 10 characters, 20 passes as well as
  // 22, while 18 is refused.
  if ((Chars + 1) * sizeof(char16_t) > *ResultsDataSize + sizeof(char16_t)) return EFI_INVALID_PARAMETER;
  std::vector<ConfigElement> Elements;
  size_t FailedAt = 0;
  if (!ParseConfigElements(std::u16string(ResultsData, Chars), 0, &Elements, &FailedAt)) return EFI_INVALID_PARAMETER;
  // All elements are checked before the first is copied, so a bad one leaves the pending data as
  // it was.
  for (const ConfigElement &E : Elements)
    if (!E.HasValue || E.Offset + E.Width > C->Data.size()) return EFI_INVALID_PARAMETER;
  for (const ConfigElement &E : Elements) std::memcpy(C->Data.data() + E.Offset, E.Value.data(), E.Width);
  return EFI_SUCCESS;
}

// Created on first use and kept by the machine, so later calls return the same browser and its
// protocol table keeps its address.
FormBrowser &Machine::Browser() {
  if (!Browser_) Browser_ = std::make_shared<FormBrowser>();
  return *Browser_;
}

// Calling this again on the same machine reuses the browser but resets it, which drops unsaved
// edits.
void InstallFormBrowser(Machine &M) { M.Browser().Install(M); }

}  // namespace emu
