// The two pictures of the sign-in screens, drawn by this driver as 24-bit BMP (device-independent bitmap) files on
// first use into buffers of the image and kept for the boot: a 124 x 105 account picture (39114 bytes) and a 154 x 76
// fingerprint picture (35318 bytes).
#pragma once

#include "interfaces/post_dialog.h"

DIALOG_PICTURE *AccountPicture();
DIALOG_PICTURE *FingerprintPicture();

// Bytes of a 24-bit bitmap file of Width x Height (header, rows padded to four bytes).
UINTN BitmapFileSize(UINT32 Width, UINT32 Height);
