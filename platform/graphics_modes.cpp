/*
 * Finds the console's graphics interface and ranks its modes by resolution. The selection loop
 * asks for one mode's size at a time and skips modes that fail, so one bad mode does not end the
 * search.
 */
#include "platform/graphics_modes.h"

#include "platform/guids.h"
#include "platform/memory.h"
#include "platform/services.h"

EFI_GRAPHICS_OUTPUT_PROTOCOL *ConsoleGraphicsOutput() {
  if (gST == nullptr || gST->ConsoleOutHandle == nullptr) return nullptr;
  auto *Gop = HandleInterface<EFI_GRAPHICS_OUTPUT_PROTOCOL>(gST->ConsoleOutHandle, gEfiGraphicsOutputProtocolGuid);
  return Gop != nullptr && Gop->Mode != nullptr ? Gop : nullptr;
}

BOOLEAN QueryGraphicsResolution(EFI_GRAPHICS_OUTPUT_PROTOCOL *Gop, UINT32 Mode, UINT32 *Width, UINT32 *Height) {
  if (Gop == nullptr || Gop->QueryMode == nullptr) return FALSE;
  UINTN Size = 0;
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *Info = nullptr;
  if (EFI_ERROR(Gop->QueryMode(Gop, Mode, &Size, &Info)) || Info == nullptr) return FALSE;
  // QueryMode hands over a pool record that the caller frees. Owning it before the size check
  // releases it on the short-record return too.
  PoolPtr<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION> Owned(Info);
  if (Size < sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION)) return FALSE;
  *Width = Info->HorizontalResolution;
  *Height = Info->VerticalResolution;
  return TRUE;
}

UINT32 LargestGraphicsMode(EFI_GRAPHICS_OUTPUT_PROTOCOL *Gop) {
  if (Gop == nullptr || Gop->Mode == nullptr) return 0;
  UINT32 Best = 0, BestWidth = 0, BestHeight = 0;
  bool Any = false;
  for (UINT32 Mode = 0; Mode < Gop->Mode->MaxMode; ++Mode) {
    UINT32 W = 0, H = 0;
    if (!QueryGraphicsResolution(Gop, Mode, &W, &H)) continue;
    // Any lets the first readable mode win whatever its size. After 1920x1080, a 1920x1200 mode
    // replaces it, but a 1600x1200 one does not.
    if (!Any || W > BestWidth || (W == BestWidth && H > BestHeight)) {
      Best = Mode;
      BestWidth = W;
      BestHeight = H;
      Any = true;
    }
  }
  return Best;
}
