// The emulated console graphics output.
#include "emulator/graphics_output.h"

#include <cstring>
#include <type_traits>

#include "platform/uefi_graphics_output.h"

namespace emu {

// Proto has to stay the first member, because OwnerOf casts the protocol pointer a driver passes
// back to an Instance. Mode and Info are the storage behind Proto.Mode and Mode.Info, so a driver
// that keeps those pointers sees a mode switch without asking again.
struct GraphicsOutputDevice::Instance {
  EFI_GRAPHICS_OUTPUT_PROTOCOL Proto;  // first member: the table drivers call
  GraphicsOutputDevice *Owner;
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE Mode;
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION Info;
};
static_assert(std::is_standard_layout_v<GraphicsOutputDevice::Instance>, "the protocol table starts the instance");

namespace {

GraphicsOutputDevice *OwnerOf(EFI_GRAPHICS_OUTPUT_PROTOCOL *This) {
  return This != nullptr ? reinterpret_cast<GraphicsOutputDevice::Instance *>(This)->Owner : nullptr;
}

EFI_STATUS EFIAPI GopQueryMode(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, UINT32 Mode, UINTN *SizeOfInfo,
                               EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **Info) {
  GraphicsOutputDevice *G = OwnerOf(This);
  if (G == nullptr) return EFI_INVALID_PARAMETER;
  return G->QueryMode(Mode, SizeOfInfo, reinterpret_cast<VOID **>(Info));
}
EFI_STATUS EFIAPI GopSetMode(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, UINT32 Mode) {
  GraphicsOutputDevice *G = OwnerOf(This);
  return G != nullptr ? G->SetMode(Mode) : EFI_INVALID_PARAMETER;
}
EFI_STATUS EFIAPI GopBlt(EFI_GRAPHICS_OUTPUT_PROTOCOL *, VOID *, UINT32, UINTN, UINTN, UINTN, UINTN, UINTN, UINTN,
                         UINTN) {
  return EFI_UNSUPPORTED;
}

// The memset also clears the pixel masks, which have no meaning for this pixel format. A scan line
// is as long as the visible width, so lines carry no padding.
EFI_GRAPHICS_OUTPUT_MODE_INFORMATION InfoOf(const GraphicsModeDesc &D) {
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION I;
  std::memset(&I, 0, sizeof I);
  I.Version = 0;
  I.HorizontalResolution = D.Width;
  I.VerticalResolution = D.Height;
  I.PixelFormat = PixelBlueGreenRedReserved8BitPerColor;
  I.PixelsPerScanLine = D.Width;
  return I;
}

}  // namespace

GraphicsOutputDevice::GraphicsOutputDevice(Machine &M, std::vector<GraphicsModeDesc> Modes)
    : M_(M), Modes_(std::move(Modes)), I_(std::make_unique<Instance>()) {
  // Has to come before the assignments below. With an empty mode list, Describe(0) then leaves
  // Info all zero and the frame buffer size 0.
  std::memset(static_cast<void *>(I_.get()), 0, sizeof *I_);
  I_->Proto.QueryMode = GopQueryMode;
  I_->Proto.SetMode = GopSetMode;
  I_->Proto.Blt = GopBlt;
  I_->Proto.Mode = &I_->Mode;
  I_->Owner = this;
  I_->Mode.MaxMode = static_cast<UINT32>(Modes_.size());
  I_->Mode.Info = &I_->Info;
  I_->Mode.SizeOfInfo = sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION);
  Describe(0);
  Machine::RegisterProtocolName(gEfiGraphicsOutputProtocolGuid, "EFI_GRAPHICS_OUTPUT_PROTOCOL");
}

GraphicsOutputDevice::~GraphicsOutputDevice() = default;

void GraphicsOutputDevice::Describe(UINT32 Mode) {
  I_->Mode.Mode = Mode;
  if (Mode < Modes_.size()) I_->Info = InfoOf(Modes_[Mode]);
  I_->Mode.FrameBufferBase = 0;
  // Four bytes a pixel: 1024 x 768 gives 3145728. The cast makes the product a UINTN computation.
  I_->Mode.FrameBufferSize = static_cast<UINTN>(I_->Info.PixelsPerScanLine) * I_->Info.VerticalResolution * 4;
}

void GraphicsOutputDevice::Install() {
  EFI_SYSTEM_TABLE *St = M_.SystemTable();
  // InstallProtocolInterface takes the handle by address and creates a new one when it is null;
  // the local copy keeps the system table's field from being written. The installed pointer leads
  // into I_, so this object has to outlive its use.
  EFI_HANDLE H = St->ConsoleOutHandle;
  M_.BootServices()->InstallProtocolInterface(&H, &gEfiGraphicsOutputProtocolGuid, EFI_NATIVE_INTERFACE, &I_->Proto);
}

GraphicsModeDesc GraphicsOutputDevice::Current() const {
  return I_->Mode.Mode < Modes_.size() ? Modes_[I_->Mode.Mode] : GraphicsModeDesc{};
}
uint32_t GraphicsOutputDevice::CurrentMode() const { return I_->Mode.Mode; }

EFI_STATUS GraphicsOutputDevice::QueryMode(UINT32 Mode, UINTN *SizeOfInfo, VOID **Info) {
  // Both outputs are written only on success. The caller owns the pool copy and releases it with
  // FreePool.
  if (SizeOfInfo == nullptr || Info == nullptr || Mode >= Modes_.size()) return EFI_INVALID_PARAMETER;
  VOID *Copy = nullptr;
  if (EFI_ERROR(M_.BootServices()->AllocatePool(EfiBootServicesData, sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION), &Copy)))
    return EFI_OUT_OF_RESOURCES;
  const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION I = InfoOf(Modes_[Mode]);
  std::memcpy(Copy, &I, sizeof I);
  *SizeOfInfo = sizeof I;
  *Info = Copy;
  return EFI_SUCCESS;
}

EFI_STATUS GraphicsOutputDevice::SetMode(UINT32 Mode) {
  // Refused calls count too; they leave the current mode and its information as they were.
  ++SetModeCalls_;
  if (Mode >= Modes_.size()) return EFI_UNSUPPORTED;
  Describe(Mode);
  return EFI_SUCCESS;
}

}  // namespace emu
