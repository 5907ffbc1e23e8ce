// Test stand-ins for the setup side that Sequencer's boot-order pages talk to, so that the pages
// can be tested without Configurator: a question-callback registry (several callbacks per
// question, handed out in registration order), and a small "Advanced" form set with the "Boot
// Options" form (form 2: legacy block between labels 3 and 0xFFFF, UEFI block between labels 4
// and 0xFFFF), its varstores (ZQ_LegacyBootOrder 8, ZQ_UefiBootOrder 9, ZQ_BootOptions 1), a
// configuration-access instance that reads and writes the variables through the platform's config
// routing and dispatches Callback through the registry, and SETUP_FORM_HOST_PROTOCOL.
//
//   TestQuestionRegistry Registry;  Registry.Install();     // before Sequencer's entry
//   SetupHostStandIn Host;          Host.Install();         // any time before setup is entered
//   M.Browser().Open("Advanced", 2);
#pragma once

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "emulator/emulator.h"
#include "emulator/hii_config_routing.h"
#include "platform/guids.h"
#include "platform/ifr_builder.h"
#include "platform/services.h"
#include "interfaces/question_callback_registry.h"
#include "interfaces/setup_form_host.h"

// The protocol functions receive no pointer to their object, so the static Register and Lookup
// reach it through Current(), which the constructor sets and the destructor clears. Keep one
// instance alive at a time: a second constructor takes over the calls of the first, and either
// destructor leaves Current() null.
class TestQuestionRegistry {
 public:
  TestQuestionRegistry() {
    Table_.Protocol.RegisterQuestionCallback = Register;
    Table_.Protocol.Reserved1 = nullptr;
    Table_.Protocol.LookupQuestionCallback = Lookup;
    Table_.Self = this;
    Current() = this;
  }
  ~TestQuestionRegistry() { Current() = nullptr; }
  // The interface is published by address, so this object must stay alive and in place for as long
  // as the boot can call the protocol.
  void Install() { gBS->InstallProtocolInterface(&Handle_, &gQuestionCallbackRegistryProtocolGuid, EFI_NATIVE_INTERFACE, &Table_.Protocol); }
  // Affects registrations made after this call; callbacks of Id that are already in Entries_ stay
  // and are still handed out.
  void FailRegistrationOf(UINT16 Id) { Failing_.push_back(Id); }
  // The accepted registrations in the order they came, with several entries for a question that
  // registered several callbacks. A registration refused through FailRegistrationOf leaves no
  // entry here.
  const std::vector<std::pair<UINT16, QUESTION_CALLBACK>> &Registered() const { return Entries_; }

 private:
  struct TableWithOwner {
    QUESTION_CALLBACK_REGISTRY_PROTOCOL Protocol;
    TestQuestionRegistry *Self;
  };
  static TestQuestionRegistry *&Current() {
    static TestQuestionRegistry *R = nullptr;
    return R;
  }
  static EFI_STATUS EFIAPI Register(UINT16 Id, QUESTION_CALLBACK Callback) {
    TestQuestionRegistry *R = Current();
    for (UINT16 F : R->Failing_)
      if (F == Id) return EFI_OUT_OF_RESOURCES;
    R->Entries_.push_back({Id, Callback});
    return EFI_SUCCESS;
  }
  // Hands out the callbacks of Id one after the other: QUESTION_CALLBACK_MORE while another follows.
  static EFI_STATUS EFIAPI Lookup(UINT16 Id, QUESTION_CALLBACK *Callback) {
    TestQuestionRegistry *R = Current();
    std::vector<QUESTION_CALLBACK> Found;
    for (auto &[Q, C] : R->Entries_)
      if (Q == Id) Found.push_back(C);
    // Returns before the cursor is touched, so asking for a question without callbacks does not
    // disturb a walk in progress for another question.
    if (Found.empty()) return EFI_NOT_FOUND;
    // A different Id restarts the walk at its first callback. With two callbacks for question
    // 0x10, the first call sets the cursor to {0x10, 0}, hands out index 0 and returns
    // QUESTION_CALLBACK_MORE; the second finds the cursor at {0x10, 1}, hands out index 1 and
    // returns EFI_SUCCESS.
    if (R->Cursor_.first != Id) R->Cursor_ = {Id, 0};
    *Callback = Found[R->Cursor_.second++];
    if (R->Cursor_.second < Found.size()) return QUESTION_CALLBACK_MORE;
    // The walk is finished, so the next lookup of the same Id has to begin at index 0 again; with
    // the old cursor it would index past the end of Found.
    R->Cursor_ = {0, 0};
    return EFI_SUCCESS;
  }
  TableWithOwner Table_;
  EFI_HANDLE Handle_ = nullptr;
  std::vector<std::pair<UINT16, QUESTION_CALLBACK>> Entries_;
  std::vector<UINT16> Failing_;
  std::pair<UINT16, size_t> Cursor_ = {0, 0};
};

// Stands between the form browser and the variable store. Extract and Route turn configuration
// strings into variable reads and writes, Callback passes question events on to the registered
// handlers, and GetHandle tells callers which package list holds the form. The static functions
// find the object through Current(), so one instance may be alive at a time.
class SetupHostStandIn {
 public:
  // String IDs count from 1 in the order Strings() receives its texts. ID 1 is the language's own
  // name, so "Advanced" is 2 and "Boot Options" is 3, and both languages must list their texts in
  // the same order.
  static constexpr EFI_STRING_ID kTitle = 2, kFormTitle = 3;

  SetupHostStandIn() {
    Host_.GetFormSetHiiHandle = GetHandle;
    Host_.EndLabel = SETUP_FORM_HOST_END_LABEL;
    Host_.BootOrderFormId = SETUP_FORM_HOST_BOOT_ORDER_FORM_ID;
    Host_.LegacyStartLabel = SETUP_FORM_HOST_LEGACY_START_LABEL;
    Host_.LegacyVarStoreId = SETUP_FORM_HOST_LEGACY_VARSTORE_ID;
    Host_.UefiStartLabel = SETUP_FORM_HOST_UEFI_START_LABEL;
    Host_.UefiVarStoreId = SETUP_FORM_HOST_UEFI_VARSTORE_ID;
    Access_.Table.ExtractConfig = Extract;
    Access_.Table.RouteConfig = Route;
    Access_.Table.Callback = Callback;
    Current() = this;
  }
  ~SetupHostStandIn() { Current() = nullptr; }

  // Registers the form set with its strings in en-US and de-DE, the access instance and the host.
  void Install() {
    const std::vector<uint8_t> Path = DevicePath();
    PathBytes_ = Path;
    // Driver_ is null here, so this call creates the handle, and the next one adds the access
    // protocol to it. NewPackageList then ties the forms to that handle, and the host protocol
    // comes last, when Hii_ is already filled in for GetHandle.
    gBS->InstallProtocolInterface(&Driver_, &gEfiDevicePathProtocolGuid, EFI_NATIVE_INTERFACE, PathBytes_.data());
    gBS->InstallProtocolInterface(&Driver_, &gEfiHiiConfigAccessProtocolGuid, EFI_NATIVE_INTERFACE, &Access_.Table);
    std::vector<uint8_t> List = PackageList();
    EFI_HII_DATABASE_PROTOCOL *Db = LocateProtocolInterface<EFI_HII_DATABASE_PROTOCOL>(gEfiHiiDatabaseProtocolGuid);
    Db->NewPackageList(Db, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(List.data()), Driver_, &Hii_);
    EFI_HANDLE H = nullptr;
    gBS->InstallProtocolInterface(&H, &gSetupFormHostProtocolGuid, EFI_NATIVE_INTERFACE, &Host_);
  }
  EFI_HII_HANDLE Hii() const { return Hii_; }
  // How often Callback ran, and its last arguments.
  size_t Callbacks() const { return Callbacks_; }

 private:
  struct AccessWithOwner {
    EFI_HII_CONFIG_ACCESS_PROTOCOL Table;
  };
  static SetupHostStandIn *&Current() {
    static SetupHostStandIn *S = nullptr;
    return S;
  }
  // Answers for the Advanced form set alone; another GUID or a null pointer gives a null handle,
  // and so does a call made before Install has registered the package list.
  static EFI_HII_HANDLE EFIAPI GetHandle(const EFI_GUID *Guid) {
    return Guid != nullptr && std::memcmp(Guid, &gSetupAdvancedFormSetGuid, sizeof(EFI_GUID)) == 0 ? Current()->Hii_
                                                                                                   : nullptr;
  }
  static EFI_HII_CONFIG_ROUTING_PROTOCOL *Routing() {
    return LocateProtocolInterface<EFI_HII_CONFIG_ROUTING_PROTOCOL>(gEfiHiiConfigRoutingProtocolGuid);
  }
  static EFI_STATUS EFIAPI Extract(const EFI_HII_CONFIG_ACCESS_PROTOCOL *, const EFI_STRING Request,
                                   EFI_STRING *Progress, EFI_STRING *Results) {
    emu::ConfigHeader H;
    size_t Used = 0;
    if (Request == nullptr || !emu::ParseConfigHeader(Request, &H, &Used)) return EFI_INVALID_PARAMETER;
    std::vector<uint8_t> Data(512);
    UINTN Size = Data.size();
    // The name and GUID in the request header pick the variable, so one function serves the three
    // varstores. The buffer takes variables of up to 512 bytes; the status of a failed read, such
    // as a missing variable, goes back to the caller.
    EFI_STATUS S = gRT->GetVariable(const_cast<CHAR16 *>(H.Name.c_str()), &H.Guid, nullptr, &Size, Data.data());
    if (EFI_ERROR(S)) return S;
    return Routing()->BlockToConfig(Routing(), Request, Data.data(), Size, Results, Progress);
  }
  static EFI_STATUS EFIAPI Route(const EFI_HII_CONFIG_ACCESS_PROTOCOL *, const EFI_STRING Config, EFI_STRING *Progress) {
    emu::ConfigHeader H;
    size_t Used = 0;
    if (Config == nullptr || !emu::ParseConfigHeader(Config, &H, &Used)) return EFI_INVALID_PARAMETER;
    std::vector<uint8_t> Data(512);
    UINTN Size = Data.size();
    UINT32 Attributes = 0;
    // Reads the current variable first, because Config may name just some of its bytes:
    // ConfigToBlock overlays those and the rest keep their values. The attributes read here are
    // reused for the write.
    EFI_STATUS S = gRT->GetVariable(const_cast<CHAR16 *>(H.Name.c_str()), &H.Guid, &Attributes, &Size, Data.data());
    if (EFI_ERROR(S)) return S;
    // ConfigToBlock takes its size argument by pointer and may change it, so it gets a copy;
    // SetVariable below still writes the variable at its full original size.
    UINTN BlockSize = Size;
    S = Routing()->ConfigToBlock(Routing(), Config, Data.data(), &BlockSize, Progress);
    if (EFI_ERROR(S)) return S;
    return gRT->SetVariable(const_cast<CHAR16 *>(H.Name.c_str()), &H.Guid, Attributes, Size, Data.data());
  }
  // Runs the handlers of the question one after the other with one shared context, so a later
  // handler sees what an earlier one wrote to it. The status of the last handler is returned; a
  // question without handlers gives EFI_SUCCESS.
  static EFI_STATUS EFIAPI Callback(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, EFI_BROWSER_ACTION Action,
                                    EFI_QUESTION_ID Id, UINT8 Type, EFI_IFR_TYPE_VALUE *Value,
                                    EFI_BROWSER_ACTION_REQUEST *Request) {
    ++Current()->Callbacks_;
    auto *Registry = LocateProtocolInterface<QUESTION_CALLBACK_REGISTRY_PROTOCOL>(gQuestionCallbackRegistryProtocolGuid);
    if (Registry == nullptr) return EFI_NOT_FOUND;
    QUESTION_CALLBACK_CONTEXT C;
    std::memset(&C, 0, sizeof(C));
    C.This = This;
    C.Action = Action;
    C.QuestionId = Id;
    C.Type = Type;
    C.Value = Value;
    C.ActionRequest = Request;
    EFI_STATUS Last = EFI_SUCCESS, S;
    do {
      QUESTION_CALLBACK Handler = nullptr;
      S = Registry->LookupQuestionCallback(Id, &Handler);
      if (S == EFI_SUCCESS || S == QUESTION_CALLBACK_MORE) Last = Handler(&C);
    } while (S == QUESTION_CALLBACK_MORE);
    return Last;
  }

  static std::vector<uint8_t> DevicePath() {
    // A hardware vendor node of 20 bytes, a 4-byte header and the 16-byte GUID, followed by the
    // 4-byte end node.
    std::vector<uint8_t> P = {0x01, 0x04, 20, 0};
    const uint8_t *G = reinterpret_cast<const uint8_t *>(&gSetupAdvancedFormSetGuid);
    P.insert(P.end(), G, G + 16);
    P.insert(P.end(), {0x7F, 0xFF, 0x04, 0x00});
    return P;
  }
  // Builds the opcodes in nesting order: the varstores belong to the form set and precede the
  // form, and the two End calls close the form and then the form set. Each start label is directly
  // followed by an end label, so both blocks begin empty.
  static std::vector<uint8_t> Forms() {
    IfrBuilder B;
    B.FormSet(gSetupAdvancedFormSetGuid, kTitle, 0, /* ClassGuid */ nullptr);
    B.Varstore(1, gVendorVariableGuid, 6, "ZQ_BootOptions");
    B.Varstore(SETUP_FORM_HOST_LEGACY_VARSTORE_ID, gVendorVariableGuid, 104, "ZQ_LegacyBootOrder");
    B.Varstore(SETUP_FORM_HOST_UEFI_VARSTORE_ID, gVendorVariableGuid, 104, "ZQ_UefiBootOrder");
    B.Form(2, kFormTitle);
    B.Label(SETUP_FORM_HOST_LEGACY_START_LABEL);
    B.Label(SETUP_FORM_HOST_END_LABEL);
    B.Label(SETUP_FORM_HOST_UEFI_START_LABEL);
    B.Label(SETUP_FORM_HOST_END_LABEL);
    B.End();  // form
    B.End();  // form set
    if (EFI_ERROR(B.Status())) return {};  // the host then finds no form: every test of it fails
    return std::vector<uint8_t>(B.Data(), B.Data() + B.Size());
  }
  // Little-endian, without a bounds check: V must already hold At + 4 bytes.
  static void Put32(std::vector<uint8_t> &V, size_t At, uint32_t X) {
    for (int i = 0; i < 4; ++i) V[At + i] = static_cast<uint8_t>(X >> (8 * i));
  }
  static std::vector<uint8_t> Strings(const char *Language, const std::vector<std::u16string> &Texts) {
    std::vector<uint8_t> P(HII_STRING_PACKAGE_FIXED_SIZE, 0);
    P.insert(P.end(), Language, Language + std::strlen(Language) + 1);
    // The header size and the offset of the string blocks are equal because the blocks start right
    // after the language tag; "en-US" adds 6 bytes with its NUL. The package length at offset 0 is
    // filled in last, when the blocks and the end marker are in place.
    Put32(P, 4, static_cast<uint32_t>(P.size()));
    Put32(P, 8, static_cast<uint32_t>(P.size()));
    for (const std::u16string &T : Texts) {
      P.push_back(EFI_HII_SIBT_STRING_UCS2);
      for (char16_t C : T) P.insert(P.end(), {static_cast<uint8_t>(C), static_cast<uint8_t>(C >> 8)});
      P.insert(P.end(), {0, 0});
    }
    P.push_back(EFI_HII_SIBT_END);
    Put32(P, 0, HiiPackageWord(static_cast<uint32_t>(P.size()), EFI_HII_PACKAGE_STRINGS));
    return P;
  }
  static std::vector<uint8_t> PackageList() {
    std::vector<uint8_t> L(sizeof(EFI_HII_PACKAGE_LIST_HEADER), 0);
    std::memcpy(L.data(), &gSetupAdvancedFormSetGuid, 16);
    for (const auto &S : {Strings("en-US", {u"English", u"Advanced", u"Boot Options"}),
                          Strings("de-DE", {u"Deutsch", u"Erweitert", u"Startoptionen"})})
      L.insert(L.end(), S.begin(), S.end());
    const std::vector<uint8_t> F = Forms();
    std::vector<uint8_t> FormPackage(4);
    Put32(FormPackage, 0, HiiPackageWord(static_cast<uint32_t>(F.size() + 4), EFI_HII_PACKAGE_FORMS));
    FormPackage.insert(FormPackage.end(), F.begin(), F.end());
    L.insert(L.end(), FormPackage.begin(), FormPackage.end());
    L.insert(L.end(), {4, 0, 0, EFI_HII_PACKAGE_END});
    // The total length sits behind the 16-byte GUID and covers the header, both string packages,
    // the form package and the end package, so it is written after all of them have been appended.
    Put32(L, 16, static_cast<uint32_t>(L.size()));
    return L;
  }

  SETUP_FORM_HOST_PROTOCOL Host_ = {};
  AccessWithOwner Access_ = {};
  EFI_HANDLE Driver_ = nullptr;
  EFI_HII_HANDLE Hii_ = nullptr;
  // Backs the installed device path, which is published by address; the vector must not be resized
  // after Install.
  std::vector<uint8_t> PathBytes_;
  size_t Callbacks_ = 0;
};
