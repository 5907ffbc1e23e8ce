// Fuzzes the device-path walkers and the text form: whatever the bytes, the size is 0 or the
// offset just past an end node inside the input, the text is produced without reading past the
// input, and a path that measures as well formed survives duplication unchanged.
#include "fuzz/fuzz_platform.h"
#include "platform/device_path.h"
#include "platform/guids.h"
#include "platform/memory.h"

const EFI_GUID *gCallerId = &gSequencerCallerId;

using fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  fuzz::StartPlatform();
  fuzz::Bytes Input(Data, Size);  // a read past the input is caught
  const uint8_t *Copy = Input.Data();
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
  return 0;
}
