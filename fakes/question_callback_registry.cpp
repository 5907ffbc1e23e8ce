/*
 * Keeps handler registrations in one array in order of arrival and hands them out through a
 * resumable look-up. The static thunks forward to the object constructed last through a file-wide
 * pointer. Lookup resumes from a cursor that an answer of QUESTION_CALLBACK_MORE leaves behind.
 * There is one cursor for the whole registry, so a look-up of another question in between makes
 * the first one start over.
 */
#include "fakes/question_callback_registry.h"

// The protocol table is the first member, so the object's address is the interface's.
static_assert(__is_standard_layout(QuestionCallbackRegistry), "stand-in must be standard-layout");

namespace {
QuestionCallbackRegistry *gActiveRegistry = nullptr;
}

QuestionCallbackRegistry::QuestionCallbackRegistry() {
  Protocol_.RegisterQuestionCallback = RegisterThunk;
  Protocol_.Reserved1 = nullptr;
  Protocol_.LookupQuestionCallback = LookupThunk;
  Reset();
  gActiveRegistry = this;
}

QuestionCallbackRegistry::~QuestionCallbackRegistry() {
  if (gActiveRegistry == this) gActiveRegistry = nullptr;
}

VOID QuestionCallbackRegistry::Reset() {
  // Clearing the count is enough to drop the entries, as reads stop at Count_. The protocol table
  // is left alone, so an installed interface keeps working.
  Count_ = 0;
  CursorQuestion_ = 0;
  Cursor_ = 0;
  RegisterCalls_ = 0;
  LookupCalls_ = 0;
}

UINTN QuestionCallbackRegistry::CountFor(UINT16 QuestionId) const {
  UINTN N = 0;
  for (UINTN I = 0; I < Count_; ++I) N += Entries_[I].QuestionId == QuestionId ? 1 : 0;
  return N;
}

EFI_STATUS QuestionCallbackRegistry::Register(UINT16 QuestionId, QUESTION_CALLBACK Callback) {
  ++RegisterCalls_;
  if (Callback == nullptr) return EFI_INVALID_PARAMETER;
  if (Count_ >= kMaxEntries) return EFI_OUT_OF_RESOURCES;
  // Duplicates are kept: a pair registered twice is handed out twice.
  Entries_[Count_++] = {QuestionId, Callback};
  return EFI_SUCCESS;
}

EFI_STATUS QuestionCallbackRegistry::Lookup(UINT16 QuestionId, QUESTION_CALLBACK *Callback) {
  ++LookupCalls_;
  if (Callback == nullptr) return EFI_INVALID_PARAMETER;
  // A look-up of another question starts over.
  UINTN From = (CursorQuestion_ == QuestionId) ? Cursor_ : 0;
  UINTN Found = Count_;
  for (UINTN I = From; I < Count_; ++I)
    if (Entries_[I].QuestionId == QuestionId) {
      Found = I;
      break;
    }
  if (Found == Count_) {
    CursorQuestion_ = 0;
    Cursor_ = 0;
    *Callback = nullptr;
    return EFI_NOT_FOUND;
  }
  *Callback = Entries_[Found].Callback;
  // Looks ahead to choose the status. With questions 5, 7, 5 stored, the first look-up of 5
  // returns entry 0, sets the cursor to 2 and answers QUESTION_CALLBACK_MORE; the second returns
  // entry 2 and answers EFI_SUCCESS.
  for (UINTN I = Found + 1; I < Count_; ++I)
    if (Entries_[I].QuestionId == QuestionId) {
      CursorQuestion_ = QuestionId;
      Cursor_ = I;
      return QUESTION_CALLBACK_MORE;
    }
  CursorQuestion_ = 0;
  Cursor_ = 0;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI QuestionCallbackRegistry::RegisterThunk(UINT16 QuestionId, QUESTION_CALLBACK Callback) {
  return gActiveRegistry != nullptr ? gActiveRegistry->Register(QuestionId, Callback) : EFI_NOT_READY;
}

EFI_STATUS EFIAPI QuestionCallbackRegistry::LookupThunk(UINT16 QuestionId, QUESTION_CALLBACK *Callback) {
  return gActiveRegistry != nullptr ? gActiveRegistry->Lookup(QuestionId, Callback) : EFI_NOT_READY;
}
