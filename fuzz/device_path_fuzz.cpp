// Fuzzes the device-path walkers and the text form: whatever the bytes, the size is 0 or the
// offset just past an end node inside the input, the text is produced without reading past the
// input, and a path that measures as well formed survives duplication unchanged.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "platform/device_path.h"
#include "platform/guids.h"
#include "platform/memory.h"
#include "platform/services.h"

const EFI_GUID *gCallerId = &gSequencerCallerId;

static void Check(bool Condition) {
  if (!Condition) __builtin_trap();
}

// Only pool services are needed here; they come straight from the C heap.
static EFI_STATUS EFIAPI FuzzAllocatePool(EFI_MEMORY_TYPE, UINTN Size, VOID **Buffer) {
  *Buffer = malloc(Size == 0 ? 1 : Size);
  return *Buffer != nullptr ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
}
static EFI_STATUS EFIAPI FuzzFreePool(VOID *Buffer) {
  free(Buffer);
  return EFI_SUCCESS;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  static EFI_BOOT_SERVICES BootServices;
  BootServices.AllocatePool = FuzzAllocatePool;
  BootServices.FreePool = FuzzFreePool;
  gBS = &BootServices;

  // An exactly sized copy, so that a read past the input is caught.
  uint8_t *Copy = static_cast<uint8_t *>(malloc(Size == 0 ? 1 : Size));
  if (Size != 0) memcpy(Copy, Data, Size);
  const EFI_DEVICE_PATH_PROTOCOL *Path = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Copy);

  const UINTN PathSize = DevicePathSizeBounded(Path, Size);
  Check(PathSize <= Size);
  if (PathSize != 0 && PathSize <= 0x10000) {  // the unbounded helpers stop at 64 KiB
    Check(PathSize >= END_DEVICE_PATH_LENGTH);
    Check(IsEndEntireNode(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Copy + PathSize - 4)));
    EFI_DEVICE_PATH_PROTOCOL *Dup = DuplicateDevicePath(Path);
    Check(Dup != nullptr && CompareDevicePath(Dup, Path) == 0 && DevicePathSize(Dup) == PathSize);
    FreePool(Dup);
  }

  CHAR16 *Text = DevicePathToText(Path, Size);
  Check(Text != nullptr);
  FreePool(Text);
  free(Copy);
  return 0;
}
