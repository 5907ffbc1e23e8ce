// A stand-in for the question-callback registry: any number of drivers register handlers for a
// question ID; a look-up hands them out one per call in registration order, answering
// QUESTION_CALLBACK_MORE while another one follows and EFI_SUCCESS with the last. Plain (fixed
// storage, no allocation) so that it also serves inside a VM harness.
//
//   QuestionCallbackRegistry Registry;
//   gBS->InstallProtocolInterface(&Handle, &gQuestionCallbackRegistryProtocolGuid, EFI_NATIVE_INTERFACE,
//                                 Registry.Protocol());
//   ... drivers register; the setup driver dispatches a browser callback ...
//   EXPECT_EQ(Registry.CountFor(0x3107), 1u);
//
// Only one registry object can be installed at a time (the protocol's functions carry no This).
#pragma once

#include "interfaces/question_callback_registry.h"

class QuestionCallbackRegistry {
 public:
  static constexpr UINTN kMaxEntries = 128;

  QuestionCallbackRegistry();
  ~QuestionCallbackRegistry();
  QuestionCallbackRegistry(const QuestionCallbackRegistry &) = delete;
  QuestionCallbackRegistry &operator=(const QuestionCallbackRegistry &) = delete;

  QUESTION_CALLBACK_REGISTRY_PROTOCOL *Protocol() { return &Protocol_; }

  // Test access.
  VOID Reset();
  UINTN Count() const { return Count_; }
  UINTN CountFor(UINT16 QuestionId) const;
  UINT16 QuestionAt(UINTN Index) const { return Index < Count_ ? Entries_[Index].QuestionId : 0; }
  QUESTION_CALLBACK CallbackAt(UINTN Index) const { return Index < Count_ ? Entries_[Index].Callback : nullptr; }
  UINTN RegisterCalls() const { return RegisterCalls_; }
  UINTN LookupCalls() const { return LookupCalls_; }

  // The protocol's side.
  EFI_STATUS Register(UINT16 QuestionId, QUESTION_CALLBACK Callback);
  EFI_STATUS Lookup(UINT16 QuestionId, QUESTION_CALLBACK *Callback);

 private:
  static EFI_STATUS EFIAPI RegisterThunk(UINT16 QuestionId, QUESTION_CALLBACK Callback);
  static EFI_STATUS EFIAPI LookupThunk(UINT16 QuestionId, QUESTION_CALLBACK *Callback);

  struct Entry {
    UINT16 QuestionId;
    QUESTION_CALLBACK Callback;
  };
  QUESTION_CALLBACK_REGISTRY_PROTOCOL Protocol_;
  Entry Entries_[kMaxEntries];
  UINTN Count_ = 0;
  // Where the running look-up of a question stands (the next entry to hand out).
  UINT16 CursorQuestion_ = 0;
  UINTN Cursor_ = 0;
  UINTN RegisterCalls_ = 0;
  UINTN LookupCalls_ = 0;
};
