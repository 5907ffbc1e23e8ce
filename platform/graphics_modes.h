// The console's graphics modes: the graphics output interface of the console and the choice of its
// largest mode, shared by every driver that switches the screen's resolution.
//
//   if (EFI_GRAPHICS_OUTPUT_PROTOCOL *Gop = ConsoleGraphicsOutput())
//     Gop->SetMode(Gop, LargestGraphicsMode(Gop));
#pragma once

#include "platform/uefi_graphics_output.h"

// The graphics output interface on the console-out handle, or null when there is none (or it has
// no mode record).
EFI_GRAPHICS_OUTPUT_PROTOCOL *ConsoleGraphicsOutput();

// The resolution of a mode; FALSE when the mode cannot be queried or its record is too short.
BOOLEAN QueryGraphicsResolution(EFI_GRAPHICS_OUTPUT_PROTOCOL *Gop, UINT32 Mode, UINT32 *Width, UINT32 *Height);

// The widest mode, then the tallest, the earlier one on a full tie, among the modes that can be
// queried; 0 when none can.
UINT32 LargestGraphicsMode(EFI_GRAPHICS_OUTPUT_PROTOCOL *Gop);
