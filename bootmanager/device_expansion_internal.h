// Helpers shared by device_expansion.cpp and image_loading.cpp: the bounded path walks and path
// building that both use, and the services they call in the same way.
#pragma once

#include "bootmanager/device_expansion.h"

namespace dpx {

// Size of the path up to and including its end-of-entire node, looking at no more than
// Path.MaxSize bytes; 0 when the path is null, malformed or not terminated within the bound.
UINTN MeasurePath(BoundedPath Path);

// The first node of type/subtype within the first Size bytes (stopping at any end node or a
// malformed node); an invalid view when there is none.
DevicePathNode FindNode(const VOID *Path, UINTN Size, UINT8 Type, UINT8 SubType);

// Pool path of HeadSize bytes of Head followed by TailSize bytes of Tail; when Tail is null an end
// node is appended instead. Null on exhaustion or when the result would not be a valid size.
EFI_DEVICE_PATH_PROTOCOL *JoinPath(const VOID *Head, UINTN HeadSize, const VOID *Tail, UINTN TailSize);

// The device path installed on Handle, with its size (0 and null when absent or malformed).
const EFI_DEVICE_PATH_PROTOCOL *HandlePath(EFI_HANDLE Handle, UINTN *Size);

// Handles carrying Protocol (AllHandles when Protocol is null). The buffer is pool, owned by the
// caller; null with *Count 0 when there are none.
EFI_HANDLE *HandlesWith(const EFI_GUID *Protocol, UINTN *Count);

// The current TPL, read by raising to TPL_HIGH_LEVEL and restoring at once.
EFI_TPL CurrentTpl();

// Runs the DXE dispatcher once; EFI_NOT_FOUND when there is no DXE services table.
EFI_STATUS RunDispatcher();

// LocateDevicePath for Protocol on Path (Size bytes, validated). On success *Remaining points into
// Path and *RemainingSize is the number of its bytes left; an answer outside the path is refused.
EFI_STATUS LocatePathOwner(const EFI_GUID &Protocol, const EFI_DEVICE_PATH_PROTOCOL *Path, UINTN Size,
                           EFI_HANDLE *Handle, const EFI_DEVICE_PATH_PROTOCOL **Remaining, UINTN *RemainingSize);

// Brackets an expansion pass for the index of file-system volumes by path prefix that
// FindDefaultFileVolume keeps within it (BeginHddpPass and EndHddpPass call these).
VOID BeginVolumeIndex();
VOID EndVolumeIndex();

// One instance of the cached multi-instance HDDP path: its nodes without the terminating end node.
struct CacheInstance {
  const UINT8 *Bytes;
  UINTN Size;
};

// Walks the instances of a cache in order, each within the cache's Size bytes: a malformed node
// ends the walk, as does the end-of-entire node. Meant for a cache that IsValidHddpCache accepted.
class CacheCursor {
 public:
  CacheCursor(const UINT8 *Data, UINTN Size) : Data_(Data), Size_(Size) {}
  bool Next(CacheInstance *Out);

 private:
  const UINT8 *Data_;
  UINTN Size_;
  UINTN Offset_ = 0;
  bool Done_ = false;
};

}  // namespace dpx
