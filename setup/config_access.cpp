// EFI_HII_CONFIG_ACCESS_PROTOCOL of the four form sets: the variable behind a varstore handed to
// the browser (ExtractConfig) and stored back (RouteConfig) through the platform's config routing,
// and every browser callback dispatched through the question-callback registry.
#include "interfaces/setup_smm_requests.h"
#include "platform/guids.h"
#include "platform/memory.h"
#include "platform/services.h"
#include "platform/strings.h"
#include "setup/configurator.h"

namespace {

bool StartsWith(const CHAR16 *Text, UINTN Length, UINTN At, const CHAR16 *Literal) {
  for (UINTN I = 0; Literal[I] != 0; ++I)
    if (At + I >= Length || Text[At + I] != Literal[I]) return false;
  return true;
}

// Whether the request names elements (an OFFSET follows the header).
bool NamesElements(const CHAR16 *Request) {
  for (const CHAR16 *P = Request; *P != 0; ++P)
    if (StartsWith(P, 6, 0, u"OFFSET")) return true;
  return false;
}

// Reads a whole variable into a new pool buffer (two-call size protocol).
EFI_STATUS ReadVariable(const CONFIG_HEADER &H, PoolBuffer *Out, UINT32 *Attributes) {
  UINTN Size = 0;
  UINT32 Attr = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
  EFI_STATUS Status = gRT->GetVariable(const_cast<CHAR16 *>(H.Name), const_cast<EFI_GUID *>(&H.Guid), &Attr, &Size, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL) return EFI_ERROR(Status) ? Status : EFI_NOT_FOUND;  // an empty variable has no block
  PoolBuffer Data;
  if (!Data.Allocate(Size)) return EFI_OUT_OF_RESOURCES;
  Status = gRT->GetVariable(const_cast<CHAR16 *>(H.Name), const_cast<EFI_GUID *>(&H.Guid), &Attr, &Size, Data.Data());
  if (EFI_ERROR(Status)) return Status;
  *Out = PoolBuffer(Data.Release(), Size);
  if (Attributes != nullptr) *Attributes = Attr;
  return EFI_SUCCESS;
}

// Pushes a variable's stored value into the browser's pending copy ("OFFSET=0&WIDTH=n&VALUE=..."
// through BrowserCallback); nothing when the browser is missing or the variable cannot be read
// into MaxSize bytes.
VOID PushIntoBrowser(const CHAR16 *Name, UINTN MaxSize) {
  CONFIG_HEADER H = {gVendorVariableGuid, {}};
  StrCpyS(H.Name, sizeof H.Name / sizeof H.Name[0], Name);
  PoolBuffer Data;
  if (EFI_ERROR(ReadVariable(H, &Data, nullptr)) || Data.Size() == 0 || Data.Size() > MaxSize) return;
  auto *Browser = LocateProtocolInterface<EFI_FORM_BROWSER2_PROTOCOL>(gEfiFormBrowser2ProtocolGuid);
  if (Browser == nullptr) return;
  // "OFFSET=0000&WIDTH=xxxx&VALUE=" + 2 digits a byte (last byte first) + NUL.
  const UINTN Chars = 29 + 2 * Data.Size() + 1;
  PoolPtr<CHAR16> Text(static_cast<CHAR16 *>(AllocateZeroPool(Chars * sizeof(CHAR16))));
  if (!Text) return;
  static constexpr CHAR16 kHex[] = u"0123456789abcdef";
  StrCpyS(Text.Get(), Chars, u"OFFSET=0000&WIDTH=");
  CHAR16 *P = Text.Get() + 18;
  for (int Shift = 12; Shift >= 0; Shift -= 4) *P++ = kHex[(Data.Size() >> Shift) & 0xF];
  for (const CHAR16 *L = u"&VALUE="; *L != 0; ++L) *P++ = *L;
  for (UINTN I = Data.Size(); I-- > 0;) {
    *P++ = kHex[Data.Data()[I] >> 4];
    *P++ = kHex[Data.Data()[I] & 0xF];
  }
  *P = 0;
  UINTN ResultSize = Chars * sizeof(CHAR16);
  Browser->BrowserCallback(Browser, &ResultSize, Text.Get(), FALSE, &H.Guid, H.Name);
}

}  // namespace

EFI_STATUS EFIAPI ExtractConfig(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, const EFI_STRING Request,
                                EFI_STRING *Progress, EFI_STRING *Results) {
  if (Progress == nullptr || Results == nullptr) return EFI_INVALID_PARAMETER;
  if (Request == nullptr) return EFI_NOT_FOUND;  // no export of every store
  *Progress = Request;
  CONFIG_HEADER H;
  if (EFI_ERROR(ParseConfigHeader(Request, &H))) return EFI_INVALID_PARAMETER;
  PoolBuffer Data;
  EFI_STATUS Status = ReadVariable(H, &Data, nullptr);
  if (EFI_ERROR(Status)) return Status;
  EFI_HII_CONFIG_ROUTING_PROTOCOL *Routing = gConfigurator.ConfigRouting;
  if (Routing == nullptr) return EFI_NOT_FOUND;
  Status = Routing->BlockToConfig(Routing, Request, Data.Data(), Data.Size(), Results, Progress);
  if (!EFI_ERROR(Status) && !NamesElements(Request)) *Progress = Request + StrLen(Request);
  return Status;
}

EFI_STATUS EFIAPI RouteConfig(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, const EFI_STRING Configuration,
                              EFI_STRING *Progress) {
  if (Configuration == nullptr || Progress == nullptr) return EFI_INVALID_PARAMETER;
  *Progress = Configuration;
  CONFIG_HEADER H;
  if (EFI_ERROR(ParseConfigHeader(Configuration, &H))) return EFI_INVALID_PARAMETER;
  if (StrCmp(H.Name, u"FactoryConfigFlags") == 0) return EFI_SUCCESS;  // never stored from setup

  PoolBuffer Block;
  UINT32 Attributes = 0;
  EFI_STATUS Status = ReadVariable(H, &Block, &Attributes);  // a missing variable is not created
  if (EFI_ERROR(Status)) return Status;
  PoolBuffer Old;
  if (!Old.Allocate(Block.Size())) return EFI_OUT_OF_RESOURCES;
  CopyMem(Old.Data(), Block.Data(), Block.Size());

  EFI_HII_CONFIG_ROUTING_PROTOCOL *Routing = gConfigurator.ConfigRouting;
  if (Routing == nullptr) return EFI_NOT_FOUND;
  UINTN Size = Block.Size();
  Status = Routing->ConfigToBlock(Routing, Configuration, Block.Data(), &Size, Progress);
  if (EFI_ERROR(Status)) return Status;
  if (Size > Block.Size()) Size = Block.Size();  // the block keeps the variable's size

  if (CompareMem(Block.Data(), Old.Data(), Block.Size()) != 0) {
    if (StrCmp(H.Name, u"FactoryConfig") == 0) {
      Status = FactoryDataRequest(FACTORY_DATA_STORE_FEATURE_BYTE, reinterpret_cast<const CHAR16 *>(Block.Data()),
                                  Block.Size());
      PushIntoBrowser(u"TpmOptions", 4);
      PushIntoBrowser(u"ZqCpr", 4);
    } else if (StrCmp(H.Name, u"BuildId") == 0) {
      Status = FactoryDataRequest(FACTORY_DATA_STORE_BUILD_ID, reinterpret_cast<const CHAR16 *>(Block.Data()),
                                  Block.Size());
    } else {
      Status = gRT->SetVariable(H.Name, &H.Guid, Attributes, Block.Size(), Block.Data());
    }
  }
  if (!EFI_ERROR(Status) && gConfigurator.PasswordChangePending) {
    RefreshSecurityOptions(TRUE);
    gConfigurator.PasswordChangePending = FALSE;
  }
  return Status;
}

// ---- Question dispatch -------------------------------------------------------------------------

EFI_STATUS DispatchQuestionCallback(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, EFI_BROWSER_ACTION Action,
                                    EFI_QUESTION_ID QuestionId, UINT8 Type, EFI_IFR_TYPE_VALUE *Value,
                                    EFI_BROWSER_ACTION_REQUEST *ActionRequest) {
  CONFIGURATOR_STATE &S = gConfigurator;
  if (S.Registry == nullptr)
    S.Registry = LocateProtocolInterface<QUESTION_CALLBACK_REGISTRY_PROTOCOL>(gQuestionCallbackRegistryProtocolGuid);
  if (S.Registry != nullptr && !S.CallbacksRegistered) {
    for (const QUESTION_CALLBACK_ROW &Row : QUESTION_CALLBACK_TABLE)
      S.Registry->RegisterQuestionCallback(Row.QuestionId, Row.Handler);  // result not checked
    S.CallbacksRegistered = TRUE;
  }
  // The handlers act whatever the action (a restart, a write, a toggle), so only the user's change
  // reaches them. A form browser also calls for its own notifications on every interactive
  // question (form opened or closed, value retrieved, changing, submitted, defaults): opening the
  // Main form must not restart the machine through "Apply Factory Defaults and Exit".
  if (Action != EFI_BROWSER_ACTION_CHANGED) return EFI_UNSUPPORTED;

  UINT8 TextMode = 0;
  UINTN Size = sizeof TextMode;
  UINT32 Attributes = 0;
  if (!EFI_ERROR(gRT->GetVariable(const_cast<CHAR16 *>(u"ZQ_IsTextModeUefiDriver"), const_cast<EFI_GUID *>(&gVendorVariableGuid),
                                  &Attributes, &Size, &TextMode)) &&
      TextMode != 0)
    return EFI_UNSUPPORTED;

  QUESTION_CALLBACK_CONTEXT Context;
  ZeroMem(&Context, sizeof Context);
  Context.This = This;
  Context.Action = Action;
  Context.QuestionId = QuestionId;
  Context.Type = Type;
  Context.Value = Value;
  Context.ActionRequest = ActionRequest;

  if (S.Registry == nullptr) return EFI_NOT_FOUND;
  EFI_STATUS Result = EFI_SUCCESS;
  // A registry that keeps answering "more" is cut off: no question has this many handlers.
  for (UINTN Round = 0; Round < 256; ++Round) {
    QUESTION_CALLBACK Handler = nullptr;
    const EFI_STATUS Lookup = S.Registry->LookupQuestionCallback(QuestionId, &Handler);
    if ((Lookup == EFI_SUCCESS || Lookup == QUESTION_CALLBACK_MORE) && Handler != nullptr)
      Result = Handler(&Context);
    if (Lookup != QUESTION_CALLBACK_MORE) break;
  }
  return Result;
}

EFI_STATUS EFIAPI Callback(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, EFI_BROWSER_ACTION Action,
                           EFI_QUESTION_ID QuestionId, UINT8 Type, EFI_IFR_TYPE_VALUE *Value,
                           EFI_BROWSER_ACTION_REQUEST *ActionRequest) {
  return DispatchQuestionCallback(This, Action, QuestionId, Type, Value, ActionRequest);
}
