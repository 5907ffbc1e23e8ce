// Stand-ins for the encrypted boot mode, the network boot preparation and the boot logo.
#include "fakes/boot_preparation.h"

#include "fakes/installed_instance.h"

static_assert(__is_standard_layout(EncryptedBootMode), "the interface is the first member");
static_assert(__is_standard_layout(NetworkBootPrepare), "the interface is the first member");
// The cast from This back to BootLogo in OnSetBootLogo depends on this: with standard layout, the
// address of the first member is also the address of the object.
static_assert(__is_standard_layout(BootLogo), "the interface is the first member");

namespace {

// The installed instances that answer the operations without an interface argument.
EncryptedBootMode *gInstalledBootMode = nullptr;
NetworkBootPrepare *gInstalledPrepare = nullptr;

}  // namespace

// ---- Encrypted boot mode ------------------------------------------------------------------

EncryptedBootMode::EncryptedBootMode(UINT32 InitialMode) : Mode_(InitialMode) {
  Protocol_.GetBootMode = OnGet;
  Protocol_.SetBootMode = OnSet;
  for (UINTN i = 0; i < kMaxLoggedSets; ++i) Sets_[i] = 0;
}

EncryptedBootMode::~EncryptedBootMode() {
  // Another instance may be the installed one, so the slot is cleared only when it points here.
  // With the slot null, OnGet and OnSet answer EFI_NOT_READY instead of reaching a destroyed
  // object.
  if (gInstalledBootMode == this) gInstalledBootMode = nullptr;
}

// The helper gets gInstalledBootMode along with the interface, because OnGet and OnSet have no
// other way to find their object.
EFI_STATUS EncryptedBootMode::Install(EFI_BOOT_SERVICES *Bs) {
  return fakes::InstallInstance(Bs, gEncryptedBootModeProtocolGuid, &Protocol_, this, gInstalledBootMode, Handle_);
}

EFI_STATUS EncryptedBootMode::Uninstall(EFI_BOOT_SERVICES *Bs) {
  return fakes::UninstallInstance(Bs, gEncryptedBootModeProtocolGuid, &Protocol_, this, gInstalledBootMode, Handle_);
}

// The instance is checked before the argument, so a null Mode with nothing installed gives
// EFI_NOT_READY. Neither failure is counted or reported to the hook.
EFI_STATUS EFIAPI EncryptedBootMode::OnGet(UINT32 *Mode) {
  EncryptedBootMode *Self = gInstalledBootMode;
  if (Self == nullptr) return EFI_NOT_READY;
  if (Mode == nullptr) return EFI_INVALID_PARAMETER;
  ++Self->GetCalls_;
  *Mode = Self->Mode_;
  if (Self->Hook_ != nullptr) Self->Hook_(Self->HookContext_, "get_boot_mode", Self->Mode_);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI EncryptedBootMode::OnSet(const UINT32 *Mode) {
  EncryptedBootMode *Self = gInstalledBootMode;
  if (Self == nullptr) return EFI_NOT_READY;
  if (Mode == nullptr) return EFI_INVALID_PARAMETER;
  // The log keeps the first 16 values while the counter goes on. The 17th call finds SetCalls_ at
  // 16 and skips the log, but still sets Mode_ and raises the count to 17.
  if (Self->SetCalls_ < kMaxLoggedSets) Self->Sets_[Self->SetCalls_] = *Mode;
  ++Self->SetCalls_;
  Self->Mode_ = *Mode;
  // Runs after the mode, log and counter are updated, so a hook that reads Mode() sees the new
  // value.
  if (Self->Hook_ != nullptr) Self->Hook_(Self->HookContext_, "set_boot_mode", *Mode);
  return EFI_SUCCESS;
}

// ---- Network boot preparation ---------------------------------------------------------------

NetworkBootPrepare::NetworkBootPrepare() { Protocol_.PrepareNetworkBoot = OnPrepare; }

NetworkBootPrepare::~NetworkBootPrepare() {
  if (gInstalledPrepare == this) gInstalledPrepare = nullptr;
}

EFI_STATUS NetworkBootPrepare::Install(EFI_BOOT_SERVICES *Bs) {
  return fakes::InstallInstance(Bs, gNetworkBootPrepareProtocolGuid, &Protocol_, this, gInstalledPrepare, Handle_);
}

EFI_STATUS NetworkBootPrepare::Uninstall(EFI_BOOT_SERVICES *Bs) {
  return fakes::UninstallInstance(Bs, gNetworkBootPrepareProtocolGuid, &Protocol_, this, gInstalledPrepare, Handle_);
}

EFI_STATUS EFIAPI NetworkBootPrepare::OnPrepare() {
  NetworkBootPrepare *Self = gInstalledPrepare;
  if (Self == nullptr) return EFI_NOT_READY;
  ++Self->Calls_;
  if (Self->Hook_ != nullptr) Self->Hook_(Self->HookContext_, "prepare_network_boot", 0);
  return EFI_SUCCESS;
}

// ---- Boot logo --------------------------------------------------------------------------------

BootLogo::BootLogo(BOOLEAN LogoShown) : Shown_(LogoShown) { Protocol_.SetBootLogo = OnSetBootLogo; }

// Handle_ starts null, which makes the boot service create a new handle and store it there. No
// global slot is needed, since callers pass the interface as This.
EFI_STATUS BootLogo::Install(EFI_BOOT_SERVICES *Bs) {
  return Bs->InstallProtocolInterface(&Handle_, &gEfiBootLogoProtocolGuid, EFI_NATIVE_INTERFACE, &Protocol_);
}

EFI_STATUS BootLogo::Uninstall(EFI_BOOT_SERVICES *Bs) {
  if (Handle_ == nullptr) return EFI_NOT_STARTED;
  EFI_STATUS Status = Bs->UninstallProtocolInterface(Handle_, &gEfiBootLogoProtocolGuid, &Protocol_);
  // Forgotten whatever the status was, so a second Uninstall returns EFI_NOT_STARTED and a later
  // Install asks for a new handle.
  Handle_ = nullptr;
  return Status;
}

EFI_STATUS EFIAPI BootLogo::OnSetBootLogo(EFI_BOOT_LOGO_PROTOCOL *This, BOOT_LOGO_PIXEL *BltBuffer, UINTN DestinationX,
                                          UINTN DestinationY, UINTN Width, UINTN Height) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  BootLogo *Self = reinterpret_cast<BootLogo *>(This);
  // Counted before the argument checks, so Calls() includes requests rejected below; a null This
  // goes uncounted.
  ++Self->Calls_;
  if (BltBuffer == nullptr) {
    // No image: the logo is gone from the screen.
    if (DestinationX != 0 || DestinationY != 0 || Width != 0 || Height != 0) return EFI_INVALID_PARAMETER;
    Self->Shown_ = FALSE;
    ++Self->Drops_;
    if (Self->Hook_ != nullptr) Self->Hook_(Self->HookContext_, "drop_boot_logo", 0);
    return EFI_SUCCESS;
  }
  if (Width == 0 || Height == 0) return EFI_INVALID_PARAMETER;
  Self->Shown_ = TRUE;
  // The hook receives the area in pixels: 64 by 32 is reported as 2048.
  if (Self->Hook_ != nullptr) Self->Hook_(Self->HookContext_, "set_boot_logo", Width * Height);
  return EFI_SUCCESS;
}
