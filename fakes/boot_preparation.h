// Stand-ins for the platform components the boot manager library calls around a boot:
//   ENCRYPTED_BOOT_MODE_PROTOCOL   keeps a 32-bit mode; counts and logs Get/Set
//   NETWORK_BOOT_PREPARE_PROTOCOL  counts its calls
//   EFI_BOOT_LOGO_PROTOCOL         keeps whether a logo is set; counts the calls that drop it
//
// Plain on purpose (fixed-size storage, no allocation, no hosted library) so that the same classes
// can serve inside a VM harness.
//
//   EncryptedBootMode Mode(/* InitialMode */ 7);   // must outlive its installation
//   Mode.Install(gBS);
//   ... BootLoadOption(&Option) ...
//   EXPECT_EQ(Mode.SetCalls(), 2u);  EXPECT_EQ(Mode.SetValue(0), 2u);  EXPECT_EQ(Mode.Mode(), 7u);
//   Mode.Uninstall(gBS);
//
// The first two protocols' operations have no interface argument, so the installed instance
// answers them; one instance of each can be installed at a time. An optional hook sees every call
// (bootsim records them as service calls): Hook(Context, "set_boot_mode", 2).
#pragma once

#include <stddef.h>

#include "interfaces/boot_logo.h"
#include "interfaces/encrypted_boot_mode.h"
#include "interfaces/network_boot_prepare.h"
#include "platform/uefi_tables.h"

typedef VOID (*STAND_IN_CALL_HOOK)(VOID *Context, const char *Operation, UINT64 Value);

class EncryptedBootMode {
 public:
  static constexpr UINTN kMaxLoggedSets = 16;

  explicit EncryptedBootMode(UINT32 InitialMode = 0);
  EncryptedBootMode(const EncryptedBootMode &) = delete;
  EncryptedBootMode &operator=(const EncryptedBootMode &) = delete;
  ~EncryptedBootMode();

  EFI_STATUS Install(EFI_BOOT_SERVICES *Bs);
  EFI_STATUS Uninstall(EFI_BOOT_SERVICES *Bs);
  VOID SetHook(STAND_IN_CALL_HOOK Hook, VOID *Context) { Hook_ = Hook, HookContext_ = Context; }

  UINT32 Mode() const { return Mode_; }
  UINTN GetCalls() const { return GetCalls_; }
  UINTN SetCalls() const { return SetCalls_; }
  // The value of the N-th SetBootMode call (0 = first; 0xFFFFFFFF beyond the log).
  UINT32 SetValue(UINTN N) const { return N < kMaxLoggedSets && N < SetCalls_ ? Sets_[N] : 0xFFFFFFFFu; }

 private:
  static EFI_STATUS EFIAPI OnGet(UINT32 *Mode);
  static EFI_STATUS EFIAPI OnSet(const UINT32 *Mode);

  ENCRYPTED_BOOT_MODE_PROTOCOL Protocol_;  // first, as in every stand-in of this tree
  UINT32 Mode_;
  UINT32 Sets_[kMaxLoggedSets];
  UINTN GetCalls_ = 0;
  UINTN SetCalls_ = 0;
  EFI_HANDLE Handle_ = nullptr;
  STAND_IN_CALL_HOOK Hook_ = nullptr;
  VOID *HookContext_ = nullptr;
};

class NetworkBootPrepare {
 public:
  NetworkBootPrepare();
  NetworkBootPrepare(const NetworkBootPrepare &) = delete;
  NetworkBootPrepare &operator=(const NetworkBootPrepare &) = delete;
  ~NetworkBootPrepare();

  EFI_STATUS Install(EFI_BOOT_SERVICES *Bs);
  EFI_STATUS Uninstall(EFI_BOOT_SERVICES *Bs);
  VOID SetHook(STAND_IN_CALL_HOOK Hook, VOID *Context) { Hook_ = Hook, HookContext_ = Context; }
  UINTN Calls() const { return Calls_; }

 private:
  static EFI_STATUS EFIAPI OnPrepare();

  NETWORK_BOOT_PREPARE_PROTOCOL Protocol_;
  UINTN Calls_ = 0;
  EFI_HANDLE Handle_ = nullptr;
  STAND_IN_CALL_HOOK Hook_ = nullptr;
  VOID *HookContext_ = nullptr;
};

class BootLogo {
 public:
  explicit BootLogo(BOOLEAN LogoShown = TRUE);
  BootLogo(const BootLogo &) = delete;
  BootLogo &operator=(const BootLogo &) = delete;

  EFI_STATUS Install(EFI_BOOT_SERVICES *Bs);
  EFI_STATUS Uninstall(EFI_BOOT_SERVICES *Bs);
  VOID SetHook(STAND_IN_CALL_HOOK Hook, VOID *Context) { Hook_ = Hook, HookContext_ = Context; }
  BOOLEAN LogoShown() const { return Shown_; }
  UINTN DropCalls() const { return Drops_; }
  UINTN Calls() const { return Calls_; }

 private:
  static EFI_STATUS EFIAPI OnSetBootLogo(EFI_BOOT_LOGO_PROTOCOL *This, BOOT_LOGO_PIXEL *BltBuffer, UINTN DestinationX,
                                         UINTN DestinationY, UINTN Width, UINTN Height);

  EFI_BOOT_LOGO_PROTOCOL Protocol_;
  BOOLEAN Shown_;
  UINTN Drops_ = 0;
  UINTN Calls_ = 0;
  EFI_HANDLE Handle_ = nullptr;
  STAND_IN_CALL_HOOK Hook_ = nullptr;
  VOID *HookContext_ = nullptr;
};
