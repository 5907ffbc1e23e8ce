// "System Diagnostics": the diagnostics application, started from the firmware volume this driver
// came from, in the console's largest graphics mode; setup comes back in 1024 x 768.
#include "interfaces/setup_actions.h"
#include "platform/device_path.h"
#include "platform/graphics_modes.h"
#include "platform/guids.h"
#include "platform/memory.h"
#include "platform/services.h"
#include "platform/uefi_graphics_output.h"
#include "setup/configurator.h"

namespace {

// The first mode of exactly Width x Height; the mode stays when there is none.
VOID SetModeOf(EFI_GRAPHICS_OUTPUT_PROTOCOL *Gop, UINT32 Width, UINT32 Height) {
  for (UINT32 Mode = 0; Mode < Gop->Mode->MaxMode; ++Mode) {
    UINT32 W = 0, H = 0;
    if (QueryGraphicsResolution(Gop, Mode, &W, &H) && W == Width && H == Height) {
      Gop->SetMode(Gop, Mode);
      return;
    }
  }
}

VOID ClearConsole() {
  if (gST != nullptr && gST->ConOut != nullptr && gST->ConOut->ClearScreen != nullptr)
    gST->ConOut->ClearScreen(gST->ConOut);
}

// Loads and starts the diagnostics file of the volume this driver was loaded from. Its failures
// are not reported: setup simply comes back.
VOID StartDiagnosticsApplication() {
  auto *Loaded = HandleInterface<EFI_LOADED_IMAGE_PROTOCOL>(gImageHandle, gEfiLoadedImageProtocolGuid);
  if (Loaded == nullptr || Loaded->DeviceHandle == nullptr) return;
  const EFI_DEVICE_PATH_PROTOCOL *Volume = HandleDevicePath(Loaded->DeviceHandle);
  if (Volume == nullptr) return;
  MEDIA_FW_VOL_FILEPATH_DEVICE_PATH Node;
  Node.Header.Type = MEDIA_DEVICE_PATH;
  Node.Header.SubType = MEDIA_PIWG_FW_FILE_DP;
  Node.Header.Length[0] = sizeof Node;
  Node.Header.Length[1] = 0;
  Node.FvFileName = gDiagnosticsApplicationFileGuid;
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> Path(AppendDevicePathNode(Volume, &Node.Header));
  if (!Path) return;
  EFI_HANDLE Image = nullptr;
  if (EFI_ERROR(gBS->LoadImage(/* BootPolicy */ TRUE, gImageHandle, Path.Get(), nullptr, 0, &Image)) ||
      Image == nullptr)
    return;
  gBS->StartImage(Image, nullptr, nullptr);
}

}  // namespace

EFI_STATUS EFIAPI RunSystemDiagnostics(QUESTION_CALLBACK_CONTEXT *Context) {
  if (Context == nullptr || Context->QuestionId != question::RUN_DIAGNOSTICS) return EFI_INVALID_PARAMETER;
  if (EFI_GRAPHICS_OUTPUT_PROTOCOL *Gop = ConsoleGraphicsOutput()) Gop->SetMode(Gop, LargestGraphicsMode(Gop));
  ClearConsole();
  StartDiagnosticsApplication();
  // The application may have changed the graphics output; ask for it again.
  if (EFI_GRAPHICS_OUTPUT_PROTOCOL *Gop = ConsoleGraphicsOutput()) SetModeOf(Gop, 1024, 768);
  ClearConsole();
  return EFI_SUCCESS;
}
