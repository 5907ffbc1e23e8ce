// Path reports and the connect counter.
#include "vm/harness/paths.h"

#include "platform/guids.h"
#include "platform/memory.h"
#include "platform/services.h"
#include "vm/harness/serial.h"

namespace vm {
namespace {

using ConnectFunction = EFI_STATUS(EFIAPI *)(EFI_HANDLE, EFI_HANDLE *, EFI_DEVICE_PATH_PROTOCOL *, BOOLEAN);

// Holds the table entry that was there before the swap: CountingConnect forwards to it and the
// destructor puts it back. There is just one slot, so a second ConnectCounter inside the first
// would store CountingConnect here, and the next call would recurse without end.
ConnectFunction gOriginalConnect = nullptr;
UINTN gConnectCalls = 0;

EFI_STATUS EFIAPI CountingConnect(EFI_HANDLE Controller, EFI_HANDLE *Drivers, EFI_DEVICE_PATH_PROTOCOL *Remaining,
                                  BOOLEAN Recursive) {
  ++gConnectCalls;
  return gOriginalConnect(Controller, Drivers, Remaining, Recursive);
}

// The table's CRC must stay right for anyone who checks it.
VOID RefreshBootServicesCrc() {
  // The CRC is defined over the header with this field zero. The result goes to a local first, so
  // the field stays zero while the sum runs.
  gBS->Hdr.CRC32 = 0;
  UINT32 Crc = 0;
  gBS->CalculateCrc32(gBS, gBS->Hdr.HeaderSize, &Crc);
  gBS->Hdr.CRC32 = Crc;
}

VOID SwapConnect(ConnectFunction Function) {
  // At TPL_NOTIFY no event callback can run between the pointer change and the new CRC, so none
  // sees a table whose checksum is stale.
  EFI_TPL Old = gBS->RaiseTPL(TPL_NOTIFY);
  gBS->ConnectController = Function;
  RefreshBootServicesCrc();
  gBS->RestoreTPL(Old);
}

}  // namespace

UINTN BoundedPathSize(const EFI_DEVICE_PATH_PROTOCOL *Path, UINTN MaxSize) {
  UINTN Size = 0;
  DevicePathNode Node(Path, MaxSize);
  while (Node.IsValid()) {
    // Sizes add up until the end-entire node, itself included: a 12-byte node and a 4-byte end
    // node give 16. A walk that turns invalid earlier drops the partial sum and returns 0.
    Size += Node.Length();
    if (Node.IsEndEntire()) return Size;
    Node = Node.Next();
  }
  return 0;
}

const EFI_DEVICE_PATH_PROTOCOL *HandleDevicePath(EFI_HANDLE Handle, UINTN *Size) {
  *Size = 0;
  EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
  if (Handle == nullptr ||
      EFI_ERROR(gBS->HandleProtocol(Handle, &gEfiDevicePathProtocolGuid, reinterpret_cast<VOID **>(&Path))) ||
      Path == nullptr) {
    return nullptr;
  }
  *Size = BoundedPathSize(Path, kMaxHandlePath);
  // The returned path still belongs to the handle, so callers must not free it.
  return *Size == 0 ? nullptr : Path;
}

VOID ReportPathText(const CHAR8 *Key, const EFI_DEVICE_PATH_PROTOCOL *Path, UINTN Size) {
  ReportLine Line("RESULT");
  Line.Text(Key);
  if (Path == nullptr || Size == 0) {
    Line.Text("-");
    return;
  }
  PoolPtr<CHAR16> Text(DevicePathToText(Path, Size));
  if (!Text) {
    Line.Text("-");
    return;
  }
  Line.Ucs2(Text.Get(), 1024);
}

ConnectCounter::ConnectCounter() {
  gConnectCalls = 0;
  // Save before swapping: CountingConnect calls through this pointer as soon as the table holds
  // it.
  gOriginalConnect = gBS->ConnectController;
  SwapConnect(CountingConnect);
}

ConnectCounter::~ConnectCounter() { SwapConnect(gOriginalConnect); }

UINTN ConnectCounter::Calls() const { return gConnectCalls; }

UINTN HandleCount() {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(gBS->LocateHandleBuffer(AllHandles, nullptr, nullptr, &Count, &Handles))) return 0;
  FreePool(Handles);
  return Count;
}

VOID ConnectEverything() {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(gBS->LocateHandleBuffer(AllHandles, nullptr, nullptr, &Count, &Handles))) return;
  // Failures are ignored, since many handles have no driver to connect. The calls go through the
  // table, so a live ConnectCounter counts them too.
  for (UINTN i = 0; i < Count; ++i) gBS->ConnectController(Handles[i], nullptr, nullptr, TRUE);
  FreePool(Handles);
}

}  // namespace vm
