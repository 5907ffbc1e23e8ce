// A stand-in for the platform's KEY_PROMPT_PROTOCOL: it shows the prompt through a backend and
// waits for one of the accepted keys, ignoring every other key.
//
// Backends: on the host, KeyPromptHostBackend (fakes/key_prompt_host.h) records the screen in the
// emulator's per-boot records (component "key_prompt") and answers from the machine file's
// "answers"; in the VM, KeyPromptConsoleBackend (fakes/key_prompt_console.h) draws the prompt on
// the console and reads the keyboard. The core is plain (fixed-size storage, no allocation, no
// hosted library) so that it builds for both.
//
//   KeyPrompt Prompt(KeyPromptHostBackend());   // must outlive its installation
//   Prompt.Install(gBS);
//   ... ShowSecureBootViolation() ...
//   EXPECT_EQ(Prompt.Shown(), 1u);
//   EXPECT_EQ(Prompt.LastSelected(), 0u);
//   Prompt.Uninstall(gBS);
//
// The protocol's operation has no interface argument, so the installed instance answers it; one
// instance can be installed at a time.
#pragma once

#include <stddef.h>

#include "interfaces/key_prompt.h"
#include "platform/uefi_tables.h"

struct KEY_PROMPT_BACKEND {
  // Puts the prompt on the screen. FALSE: it cannot be shown (the prompt ends with EFI_ABORTED).
  BOOLEAN (*Show)(VOID *Context, const CHAR16 *Title, const CHAR16 *const *Lines, UINTN LineCount);
  // The next key pressed. FALSE: no key will come (the prompt ends with EFI_ABORTED).
  BOOLEAN (*NextKey)(VOID *Context, EFI_INPUT_KEY *Key);
  VOID *Context;
};

class KeyPrompt {
 public:
  static constexpr UINTN kMaxLines = 16;
  static constexpr UINTN kMaxTitleChars = 80;

  explicit KeyPrompt(KEY_PROMPT_BACKEND Backend);
  KeyPrompt(const KeyPrompt &) = delete;
  KeyPrompt &operator=(const KeyPrompt &) = delete;
  ~KeyPrompt();

  EFI_STATUS Install(EFI_BOOT_SERVICES *Bs);
  EFI_STATUS Uninstall(EFI_BOOT_SERVICES *Bs);
  KEY_PROMPT_PROTOCOL *Interface() { return &Protocol_; }

  // Inspection.
  UINTN Shown() const { return Shown_; }
  UINTN IgnoredKeys() const { return Ignored_; }
  UINTN LastSelected() const { return LastSelected_; }
  UINTN LastLineCount() const { return LastLineCount_; }
  // The last title shown (cut at kMaxTitleChars), NUL-terminated.
  const CHAR16 *LastTitle() const { return LastTitle_; }

 private:
  static EFI_STATUS EFIAPI OnShowKeyPrompt(const CHAR16 *Title, const CHAR16 *const *Lines, UINTN LineCount,
                                           const EFI_INPUT_KEY *Keys, UINTN KeyCount, BOOLEAN Flag1, VOID *Reserved,
                                           UINTN *Selected, BOOLEAN Flag2);

  KEY_PROMPT_PROTOCOL Protocol_;  // first, as in every stand-in of this tree
  KEY_PROMPT_BACKEND Backend_;
  EFI_HANDLE Handle_ = nullptr;
  UINTN Shown_ = 0;
  UINTN Ignored_ = 0;
  UINTN LastSelected_ = 0;
  UINTN LastLineCount_ = 0;
  CHAR16 LastTitle_[kMaxTitleChars + 1];
};
