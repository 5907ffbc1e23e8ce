// QUESTION_CALLBACK_REGISTRY_PROTOCOL: the outside registry in which any driver registers a
// handler for a setup question ID. Configurator's configuration-access Callback looks the question
// up and calls every handler registered for it, in the order the registry hands them out, each
// with a QUESTION_CALLBACK_CONTEXT that carries the browser's arguments.
//
// The interface is a table of eight-byte slots counted from 0:
//   slot 0  RegisterQuestionCallback (QuestionId, Callback) -> EFI_STATUS
//   slot 1  belongs to the registry (not called by this system)
//   slot 2  LookupQuestionCallback (QuestionId, &Callback) -> EFI_SUCCESS with the last (or only)
//           handler, QUESTION_CALLBACK_MORE with a handler when another one follows (call again),
//           any other status when none is registered
//
//   QUESTION_CALLBACK_REGISTRY_PROTOCOL *Registry = ...;
//   Registry->RegisterQuestionCallback(0x3107, ToggleUefiEntry);
//
// Freestanding: driver code includes this header.
#pragma once

#include <stddef.h>

#include "platform/uefi_hii_config.h"

inline constexpr EFI_GUID gQuestionCallbackRegistryProtocolGuid = {
    0xEE63CE96, 0xB809, 0x41D5, {0xAB, 0x97, 0xFC, 0x97, 0x8D, 0xA5, 0x26, 0xF0}};

// The lookup status that says "here is a handler, and another one follows".
inline constexpr EFI_STATUS QUESTION_CALLBACK_MORE = 0x800000000000000BULL;

// What every registered handler receives: the browser's six Callback arguments, packed, the record
// zeroed before it is filled.
#pragma pack(push, 1)
struct QUESTION_CALLBACK_CONTEXT {
  const EFI_HII_CONFIG_ACCESS_PROTOCOL *This;   // 0
  EFI_BROWSER_ACTION Action;                    // 8
  EFI_QUESTION_ID QuestionId;                   // 16
  UINT8 Type;                                   // 18
  EFI_IFR_TYPE_VALUE *Value;                    // 19
  EFI_BROWSER_ACTION_REQUEST *ActionRequest;    // 27
};
#pragma pack(pop)
static_assert(sizeof(QUESTION_CALLBACK_CONTEXT) == 35);
static_assert(offsetof(QUESTION_CALLBACK_CONTEXT, This) == 0);
static_assert(offsetof(QUESTION_CALLBACK_CONTEXT, Action) == 8);
static_assert(offsetof(QUESTION_CALLBACK_CONTEXT, QuestionId) == 16);
static_assert(offsetof(QUESTION_CALLBACK_CONTEXT, Type) == 18);
static_assert(offsetof(QUESTION_CALLBACK_CONTEXT, Value) == 19);
static_assert(offsetof(QUESTION_CALLBACK_CONTEXT, ActionRequest) == 27);

typedef EFI_STATUS(EFIAPI *QUESTION_CALLBACK)(QUESTION_CALLBACK_CONTEXT *Context);

typedef EFI_STATUS(EFIAPI *QUESTION_CALLBACK_REGISTER)(UINT16 QuestionId, QUESTION_CALLBACK Callback);
typedef EFI_STATUS(EFIAPI *QUESTION_CALLBACK_LOOKUP)(UINT16 QuestionId, QUESTION_CALLBACK *Callback);

struct QUESTION_CALLBACK_REGISTRY_PROTOCOL {
  QUESTION_CALLBACK_REGISTER RegisterQuestionCallback;  // slot 0
  VOID *Reserved1;                                      // slot 1
  QUESTION_CALLBACK_LOOKUP LookupQuestionCallback;      // slot 2
};
static_assert(sizeof(QUESTION_CALLBACK_REGISTRY_PROTOCOL) == 24);
static_assert(offsetof(QUESTION_CALLBACK_REGISTRY_PROTOCOL, RegisterQuestionCallback) == 0);
static_assert(offsetof(QUESTION_CALLBACK_REGISTRY_PROTOCOL, LookupQuestionCallback) == 16);
