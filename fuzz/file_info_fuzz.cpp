// Fuzzes the reading of a boot image from a simple file system (ReadImageFile on a volume path
// with file-path nodes) over what the file system reports: the file information record (the size
// its first GetInfo claims, the size the second one reports, any bytes: file size, attributes),
// and the byte counts Read and SetPosition give back. The image must be returned exactly when the
// record is whole (at least up to its file name), names a file that is not a directory, with a
// size of 1 or more that the pool can hold, and the read gives 1 to that many bytes; then it holds
// exactly the bytes read. Every file opened on the way is closed again.
//   input: flags, probe size, reported size, read count, node count, the 80-byte record, content
#include <stdio.h>

#include "bootmanager/device_expansion.h"
#include "fuzz/fuzz_platform.h"
#include "platform/guids.h"

const EFI_GUID *gCallerId = &gSequencerCallerId;

using fuzz::Check;

namespace {

constexpr size_t kRecord = offsetof(EFI_FILE_INFO, FileName);  // 80
constexpr UINTN kPoolLimit = 1u << 16;  // larger requests fail, as a firmware pool would refuse them
constexpr uint8_t kProbeNotTooSmall = 0x01, kInfoFails = 0x02, kReadFails = 0x04, kSeekFails = 0x08, kOpenFails = 0x10,
                  kReadAll = 0x20;

struct File {
  EFI_FILE_PROTOCOL Protocol;  // first: the table the driver code calls through
  bool Open;
};
static_assert(offsetof(File, Protocol) == 0);

struct State {
  uint8_t Flags = 0;
  uint16_t ProbeSize = 0, ReportedSize = 0, ReadCount = 0;
  uint8_t Record[kRecord] = {};
  const uint8_t *Content = nullptr;
  size_t ContentSize = 0;
  File Files[8] = {};
  size_t OpenFiles = 0;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL Fs = {};
};
State gState;
char gVolume;

EFI_STATUS EFIAPI Allocate(EFI_MEMORY_TYPE Type, UINTN Size, VOID **Buffer) {
  if (Size > kPoolLimit) return EFI_OUT_OF_RESOURCES;
  return fuzz::AllocatePool(Type, Size, Buffer);
}

EFI_STATUS EFIAPI Close(EFI_FILE_PROTOCOL *This) {
  File *F = reinterpret_cast<File *>(This);
  Check(F->Open);
  F->Open = false;
  --gState.OpenFiles;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetInfo(EFI_FILE_PROTOCOL *, const EFI_GUID *Type, UINTN *Size, VOID *Buffer) {
  Check(*Type == gEfiFileInfoGuid);
  if (Buffer == nullptr) {
    *Size = gState.ProbeSize;
    return (gState.Flags & kProbeNotTooSmall) != 0 ? EFI_SUCCESS : EFI_BUFFER_TOO_SMALL;
  }
  if ((gState.Flags & kInfoFails) != 0) return EFI_DEVICE_ERROR;
  // The file system fills at most the caller's buffer, whatever size it then reports.
  memcpy(Buffer, gState.Record, *Size < kRecord ? *Size : kRecord);
  *Size = gState.ReportedSize;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetPosition(EFI_FILE_PROTOCOL *, UINT64 Position) {
  Check(Position == 0);
  return (gState.Flags & kSeekFails) != 0 ? EFI_DEVICE_ERROR : EFI_SUCCESS;
}

EFI_STATUS EFIAPI Read(EFI_FILE_PROTOCOL *, UINTN *Size, VOID *Buffer) {
  if ((gState.Flags & kReadFails) != 0) return EFI_DEVICE_ERROR;
  const UINTN Claimed = (gState.Flags & kReadAll) != 0 ? *Size : gState.ReadCount;
  const UINTN Written = Claimed < *Size ? Claimed : *Size;
  for (UINTN i = 0; i < Written; ++i) static_cast<uint8_t *>(Buffer)[i] = i < gState.ContentSize ? gState.Content[i] : 0;
  *Size = Claimed;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Open(EFI_FILE_PROTOCOL *, EFI_FILE_PROTOCOL **New, const CHAR16 *, UINT64 Mode, UINT64);

File *NewFile() {
  for (File &F : gState.Files) {
    if (F.Open) continue;
    F = {};
    F.Protocol.Open = Open;
    F.Protocol.Close = Close;
    F.Protocol.GetInfo = GetInfo;
    F.Protocol.SetPosition = SetPosition;
    F.Protocol.Read = Read;
    F.Open = true;
    ++gState.OpenFiles;
    return &F;
  }
  return nullptr;
}

EFI_STATUS EFIAPI Open(EFI_FILE_PROTOCOL *, EFI_FILE_PROTOCOL **New, const CHAR16 *Name, UINT64 Mode, UINT64) {
  Check(Name != nullptr && Mode == EFI_FILE_MODE_READ);
  if ((gState.Flags & kOpenFails) != 0) return EFI_NOT_FOUND;
  File *F = NewFile();
  if (F == nullptr) return EFI_OUT_OF_RESOURCES;
  *New = &F->Protocol;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI OpenVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *, EFI_FILE_PROTOCOL **Root) {
  File *F = NewFile();
  if (F == nullptr) return EFI_OUT_OF_RESOURCES;
  *Root = &F->Protocol;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI HandleProtocol(EFI_HANDLE Handle, const EFI_GUID *Guid, VOID **Interface) {
  if (Handle == &gVolume && *Guid == gEfiSimpleFileSystemProtocolGuid) {
    *Interface = &gState.Fs;
    return EFI_SUCCESS;
  }
  *Interface = nullptr;
  return EFI_UNSUPPORTED;
}

// The volume owns the path's first node (a vendor hardware node of 20 bytes).
EFI_STATUS EFIAPI LocateDevicePath(const EFI_GUID *Guid, EFI_DEVICE_PATH_PROTOCOL **Path, EFI_HANDLE *Owner) {
  if (*Guid != gEfiSimpleFileSystemProtocolGuid) return EFI_NOT_FOUND;
  *Path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(reinterpret_cast<uint8_t *>(*Path) + 20);
  *Owner = &gVolume;
  return EFI_SUCCESS;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  fuzz::Reader In(Data, Size);
  gState = State();
  gState.Flags = In.Int<uint8_t>();
  gState.ProbeSize = In.Int<uint16_t>();
  gState.ReportedSize = In.Int<uint16_t>();
  gState.ReadCount = In.Int<uint16_t>();
  const size_t Nodes = 1 + In.Int<uint8_t>() % 3;
  const uint8_t *Record = nullptr;
  if (!In.Take(kRecord, &Record)) return 0;
  memcpy(gState.Record, Record, kRecord);
  fuzz::Bytes Content(In.Rest(), In.RestSize());
  gState.Content = Content.Data();
  gState.ContentSize = Content.Size();
  gState.Fs.OpenVolume = OpenVolume;

  // Vendor node, Nodes file-path nodes "A", end.
  uint8_t Path[20 + 3 * 8 + 4] = {1, 4, 20, 0};
  size_t At = 20;
  for (size_t i = 0; i < Nodes; ++i) {
    const uint8_t Node[8] = {4, 4, 8, 0, 'A', 0, 0, 0};
    memcpy(Path + At, Node, sizeof Node);
    At += sizeof Node;
  }
  const uint8_t End[4] = {0x7F, 0xFF, 4, 0};
  memcpy(Path + At, End, sizeof End);
  At += sizeof End;
  fuzz::Bytes PathCopy(Path, At);

  fuzz::Platform &P = fuzz::StartPlatform();
  P.BootServices.AllocatePool = Allocate;
  P.BootServices.HandleProtocol = HandleProtocol;
  P.BootServices.LocateDevicePath = LocateDevicePath;

  UINTN FileSize = 12345;
  UINT32 Auth = 1;
  uint8_t *Image = static_cast<uint8_t *>(ReadImageFile(BoundedPath(PathCopy.Data(), PathCopy.Size()), &FileSize, &Auth));
  Check(gState.OpenFiles == 0);
  Check(Auth == 0);

  EFI_FILE_INFO Info;
  memcpy(&Info, gState.Record, kRecord);
  const bool RecordWhole = (gState.Flags & kProbeNotTooSmall) == 0 && gState.ProbeSize >= kRecord &&
                           (gState.Flags & kInfoFails) == 0 && gState.ReportedSize >= kRecord;
  const bool IsFile = (Info.Attribute & EFI_FILE_DIRECTORY) == 0 && Info.FileSize != 0 && Info.FileSize <= kPoolLimit;
  const UINTN Want = static_cast<UINTN>(Info.FileSize);
  const UINTN Claimed = (gState.Flags & kReadAll) != 0 ? Want : gState.ReadCount;
  const bool ReadOk = (gState.Flags & (kSeekFails | kReadFails)) == 0 && Claimed != 0 && Claimed <= Want;
  const bool Expected = (gState.Flags & kOpenFails) == 0 && RecordWhole && IsFile && ReadOk;
  Check((Image != nullptr) == Expected);
  if (Image == nullptr) {
    Check(FileSize == 0);
    return 0;
  }
  Check(FileSize == Claimed);
  for (UINTN i = 0; i < FileSize; ++i) Check(Image[i] == (i < gState.ContentSize ? gState.Content[i] : 0));
  FreePool(Image);
  return 0;
}
