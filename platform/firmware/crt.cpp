// The compiler emits calls to memset, memcpy and memmove for struct copies and zeroing; a
// freestanding image defines them itself. This file is compiled with -fno-builtin (see
// cmake/firmware.cmake) so that the loops below are not turned back into calls to themselves.
#include <stddef.h>

extern "C" {

void *memset(void *Dest, int Value, size_t Count) {
  volatile unsigned char *D = static_cast<unsigned char *>(Dest);
  for (size_t i = 0; i < Count; ++i) D[i] = static_cast<unsigned char>(Value);
  return Dest;
}

void *memmove(void *Dest, const void *Src, size_t Count) {
  unsigned char *D = static_cast<unsigned char *>(Dest);
  const unsigned char *S = static_cast<const unsigned char *>(Src);
  if (D < S) {
    for (size_t i = 0; i < Count; ++i) D[i] = S[i];
  } else if (D > S) {
    for (size_t i = Count; i > 0; --i) D[i - 1] = S[i - 1];
  }
  return Dest;
}

void *memcpy(void *Dest, const void *Src, size_t Count) { return memmove(Dest, Src, Count); }

int memcmp(const void *A, const void *B, size_t Count) {
  const unsigned char *X = static_cast<const unsigned char *>(A);
  const unsigned char *Y = static_cast<const unsigned char *>(B);
  for (size_t i = 0; i < Count; ++i) {
    if (X[i] != Y[i]) return X[i] - Y[i];
  }
  return 0;
}

// The image's floating-point marker that MSVC-compatible code generation may reference.
int _fltused = 0;
}
