// A stand-in for the platform's PROMPT_BRACKET_PROTOCOL: it counts BeginPrompt/EndPrompt, keeps
// the caller ID of the screen that is up and refuses an EndPrompt without its BeginPrompt (or from
// another caller) with EFI_NOT_STARTED, so that an unbalanced bracket shows.
//
// Plain on purpose (fixed-size storage, no allocation, no hosted library) so that the same class
// can serve inside a VM harness.
//
//   PromptBracket Bracket;                 // must outlive its installation
//   Bracket.Install(gBS);
//   ... ShowSecureBootViolation() ...
//   EXPECT_EQ(Bracket.Begins(), 1u);  EXPECT_EQ(Bracket.Open(), 0u);
//   Bracket.Uninstall(gBS);
//
// The operations have no interface argument, so the installed instance answers them; one
// instance can be installed at a time. An optional hook sees every call:
// Hook(Context, "begin_prompt", Depth) and Hook(Context, "end_prompt", Depth).
#pragma once

#include <stddef.h>

#include "fakes/boot_preparation.h"
#include "interfaces/prompt_bracket.h"
#include "platform/uefi_tables.h"

class PromptBracket {
 public:
  static constexpr UINTN kMaxDepth = 8;

  PromptBracket();
  PromptBracket(const PromptBracket &) = delete;
  PromptBracket &operator=(const PromptBracket &) = delete;
  ~PromptBracket();

  EFI_STATUS Install(EFI_BOOT_SERVICES *Bs);
  EFI_STATUS Uninstall(EFI_BOOT_SERVICES *Bs);
  VOID SetHook(STAND_IN_CALL_HOOK Hook, VOID *Context) { Hook_ = Hook, HookContext_ = Context; }

  UINTN Begins() const { return Begins_; }
  UINTN Ends() const { return Ends_; }
  UINTN Refused() const { return Refused_; }
  // Brackets begun and not ended yet.
  UINTN Open() const { return Depth_; }
  // The caller ID of the innermost open bracket, or of the last one when none is open.
  const EFI_GUID &LastCaller() const { return LastCaller_; }

 private:
  static EFI_STATUS EFIAPI OnBegin(const EFI_GUID *CallerId);
  static EFI_STATUS EFIAPI OnEnd(const EFI_GUID *CallerId);

  PROMPT_BRACKET_PROTOCOL Protocol_;  // first, as in every stand-in of this tree
  EFI_GUID Callers_[kMaxDepth];
  UINTN Depth_ = 0;
  UINTN Begins_ = 0;
  UINTN Ends_ = 0;
  UINTN Refused_ = 0;
  EFI_GUID LastCaller_;
  EFI_HANDLE Handle_ = nullptr;
  STAND_IN_CALL_HOOK Hook_ = nullptr;
  VOID *HookContext_ = nullptr;
};
