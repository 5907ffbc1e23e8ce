// The sign-in pictures, drawn with integer arithmetic only.
#include "auth/pictures.h"

#include "auth/gatekeeper_state.h"
#include "platform/memory.h"

namespace {

constexpr UINT32 kAccountWidth = 124, kAccountHeight = 105;
constexpr UINT32 kFingerprintWidth = 154, kFingerprintHeight = 76;
constexpr UINT32 kHeaderBytes = 54;

UINT32 RowBytes(UINT32 Width) { return (Width * 3 + 3) & ~3u; }

struct Colour {
  UINT8 B, G, R;
};
constexpr Colour kBackground = {0xF0, 0xF0, 0xF0};
constexpr Colour kInk = {0x80, 0x50, 0x20};

// Account: a head (circle) over shoulders (the upper half of an ellipse).
BOOLEAN AccountInk(INT32 X, INT32 Y) {
  const INT32 Hx = X - 62, Hy = Y - 34;
  if (Hx * Hx + Hy * Hy <= 22 * 22) return TRUE;
  const INT32 Sx = X - 62, Sy = Y - 104;
  return Sy <= 0 && Sx * Sx * 40 * 40 + Sy * Sy * 48 * 48 <= 48 * 48 * 40 * 40;
}

// Fingerprint: concentric rings (alternating bands) inside an oval.
BOOLEAN FingerprintInk(INT32 X, INT32 Y) {
  const INT32 Dx = X - 77, Dy = (Y - 38) * 3 / 2;
  const INT32 D2 = Dx * Dx + Dy * Dy;
  if (D2 > 34 * 34) return FALSE;
  INT32 R = 0;
  while ((R + 1) * (R + 1) <= D2) ++R;
  return (R / 3) % 2 == 0;
}

VOID Put16(UINT8 *P, UINT16 V) { WriteUnaligned16(P, V); }
VOID Put32(UINT8 *P, UINT32 V) { WriteUnaligned32(P, V); }

// The files live in the image for the whole boot, like the interfaces this driver installs.
UINT8 gAccountFile[kHeaderBytes + 372 * kAccountHeight];
UINT8 gFingerprintFile[kHeaderBytes + 464 * kFingerprintHeight];

BOOLEAN Draw(DIALOG_PICTURE *Out, UINT8 *File, UINTN FileBytes, UINT32 Width, UINT32 Height,
             BOOLEAN (*Ink)(INT32, INT32)) {
  const UINT32 Size = static_cast<UINT32>(BitmapFileSize(Width, Height));
  if (Size != FileBytes) return FALSE;
  ZeroMem(File, FileBytes);
  File[0] = 'B';
  File[1] = 'M';
  Put32(File + 2, Size);
  Put32(File + 10, kHeaderBytes);
  Put32(File + 14, 40);  // BITMAPINFOHEADER
  Put32(File + 18, Width);
  Put32(File + 22, Height);  // bottom-up rows
  Put16(File + 26, 1);
  Put16(File + 28, 24);
  Put32(File + 34, Size - kHeaderBytes);
  Put32(File + 38, 2835);  // 72 dpi
  Put32(File + 42, 2835);
  for (UINT32 Row = 0; Row < Height; ++Row) {
    UINT8 *P = File + kHeaderBytes + Row * RowBytes(Width);
    const INT32 Y = static_cast<INT32>(Height - 1 - Row);
    for (UINT32 X = 0; X < Width; ++X) {
      const Colour C = Ink(static_cast<INT32>(X), Y) ? kInk : kBackground;
      P[3 * X] = C.B;
      P[3 * X + 1] = C.G;
      P[3 * X + 2] = C.R;
    }
  }
  Out->Reserved0 = 0;
  Out->Format = 4;
  Out->Bitmap = File;
  Out->Size = ReadUnaligned32(File + 2);  // the file size from the header
  return TRUE;
}

}  // namespace

UINTN BitmapFileSize(UINT32 Width, UINT32 Height) { return kHeaderBytes + static_cast<UINTN>(RowBytes(Width)) * Height; }
static_assert(sizeof(gAccountFile) == 39114 && sizeof(gFingerprintFile) == 35318);

DIALOG_PICTURE *AccountPicture() {
  GATEKEEPER_STATE &S = Gatekeeper();
  if (S.AccountPicture.Bitmap == nullptr && !Draw(&S.AccountPicture, gAccountFile, sizeof(gAccountFile), kAccountWidth, kAccountHeight, AccountInk))
    return nullptr;
  return &S.AccountPicture;
}

DIALOG_PICTURE *FingerprintPicture() {
  GATEKEEPER_STATE &S = Gatekeeper();
  if (S.FingerprintPicture.Bitmap == nullptr &&
      !Draw(&S.FingerprintPicture, gFingerprintFile, sizeof(gFingerprintFile), kFingerprintWidth, kFingerprintHeight,
            FingerprintInk))
    return nullptr;
  return &S.FingerprintPicture;
}
