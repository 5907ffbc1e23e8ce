// A stand-in for the setup string channel: SETUP_STRING_PROTOCOL whose SetSetupString records every
// text by its string ID (the last one per ID, and the history of all calls in order) and answers a
// configurable status.
//
// Plain on purpose (fixed-size storage, no allocation, no hosted library) so that the same class
// can serve inside a VM harness.
//
//   SetupStringRecorder Strings;                 // must outlive its installation
//   Strings.Install(gBS);                        // SETUP_STRING_PROTOCOL on a new handle
//   ... driver code runs ...
//   EXPECT_EQ(Strings.CallsFor(0x7B), 1u);
//   const CHAR16 *Text = Strings.Last(0x7B);      // null when the ID was never set
//   Strings.Uninstall(gBS);
//
// The protocol's call carries no interface pointer, so the calls go to the instance installed
// last (one at a time).
#pragma once

#include <stddef.h>

#include "interfaces/setup_string.h"
#include "platform/uefi_tables.h"

class SetupStringRecorder {
 public:
  static constexpr UINTN kMaxTextChars = 4096;  // with the NUL; longer texts are kept cut
  static constexpr UINTN kMaxHistory = 32;      // calls kept in order (later calls only counted)
  static constexpr UINTN kMaxIds = 128;         // distinct IDs whose last text is kept (the information pages use about 60)

  SetupStringRecorder() { Reset(); }
  SetupStringRecorder(const SetupStringRecorder &) = delete;
  SetupStringRecorder &operator=(const SetupStringRecorder &) = delete;

  // Forgets every recorded call; the answer goes back to EFI_SUCCESS.
  VOID Reset();
  // The status every SetSetupString returns from now on.
  VOID SetAnswer(EFI_STATUS Status) { Answer_ = Status; }
  // Called after each recorded text while the answer is a success (the platform puts the text
  // where setup shows it); null: nothing more happens. Reset keeps it.
  typedef VOID (*TEXT_HOOK)(VOID *Context, UINT32 StringId, const CHAR16 *Text);
  VOID SetHook(TEXT_HOOK Hook, VOID *Context) {
    Hook_ = Hook;
    HookContext_ = Context;
  }

  EFI_STATUS Install(EFI_BOOT_SERVICES *Bs);
  EFI_STATUS Uninstall(EFI_BOOT_SERVICES *Bs);
  EFI_HANDLE InstalledHandle() const { return Handle_; }
  SETUP_STRING_PROTOCOL *Interface() { return &Protocol_; }

  // Inspection.
  UINTN Calls() const { return Calls_; }            // every call, also those with a null text
  UINTN HistoryCount() const { return HistoryCount_; }
  UINT32 HistoryId(UINTN Index) const;              // 0 past the end
  const CHAR16 *HistoryText(UINTN Index) const;     // null past the end or for a null text
  UINTN CallsFor(UINT32 StringId) const;
  const CHAR16 *Last(UINT32 StringId) const;        // null when never set (or set to null)
  BOOLEAN WasCut(UINT32 StringId) const;            // the last text did not fit kMaxTextChars

 private:
  struct TextRecord {
    UINT32 Id;
    BOOLEAN Present;  // FALSE for a call with a null text
    BOOLEAN Cut;
    CHAR16 Chars[kMaxTextChars];
  };
  struct Latest {
    TextRecord Value;
    UINTN Calls;
  };

  static EFI_STATUS EFIAPI OnSetSetupString(UINT32 StringId, CHAR16 *Text);
  EFI_STATUS Record(UINT32 StringId, const CHAR16 *Text);
  const Latest *Find(UINT32 StringId) const;

  // The interface comes first, as the protocol database hands it out.
  SETUP_STRING_PROTOCOL Protocol_;
  TextRecord History_[kMaxHistory];
  UINTN HistoryCount_ = 0;
  Latest Latest_[kMaxIds];
  UINTN LatestCount_ = 0;
  UINTN Calls_ = 0;
  EFI_STATUS Answer_ = EFI_SUCCESS;
  EFI_HANDLE Handle_ = nullptr;
  TEXT_HOOK Hook_ = nullptr;
  VOID *HookContext_ = nullptr;
};
