// The harness's own volume: found through its loaded image's DeviceHandle.
#include "vm/harness/esp.h"

#include "platform/device_path.h"
#include "platform/guids.h"
#include "platform/services.h"
#include "platform/strings.h"

namespace vm {
namespace {

// Closes a file handle when it goes out of scope.
class FileHandle {
 public:
  FileHandle() = default;
  // Copying is ruled out because two owners would close the same file twice.
  FileHandle(const FileHandle &) = delete;
  FileHandle &operator=(const FileHandle &) = delete;
  ~FileHandle() {
    if (File_ != nullptr) File_->Close(File_);
  }
  // Meant for an object that is still empty: a handle already held would be overwritten without
  // being closed.
  EFI_FILE_PROTOCOL **Out() { return &File_; }
  EFI_FILE_PROTOCOL *operator->() const { return File_; }
  EFI_FILE_PROTOCOL *Get() const { return File_; }

 private:
  EFI_FILE_PROTOCOL *File_ = nullptr;
};

// Size of the device path on the ESP handle, bounded to what a sane firmware path needs.
UINTN TrustedPathSize(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  // The limit is handed to the node walker, so that a path without an end node cannot lead the
  // walk on through memory.
  constexpr UINTN kMaxPath = 4096;
  UINTN Size = 0;
  DevicePathNode Node(Path, kMaxPath);
  while (Node.IsValid()) {
    Size += Node.Length();
    // The end node's own length is already in Size here. A path that turns invalid before its end
    // gives 0, which EspFileDevicePath refuses.
    if (Node.IsEndEntire()) return Size;
    Node = Node.Next();
  }
  return 0;
}

}  // namespace

EFI_HANDLE EspDeviceHandle() {
  EFI_LOADED_IMAGE_PROTOCOL *Image = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(gImageHandle, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&Image))) ||
      Image == nullptr) {
    return nullptr;
  }
  return Image->DeviceHandle;
}

EFI_STATUS ReadEspFile(const CHAR16 *Path, UINTN MaxSize, PoolBuffer *Contents) {
  EFI_HANDLE Device = EspDeviceHandle();
  if (Device == nullptr) return EFI_NOT_FOUND;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Fs = nullptr;
  EFI_STATUS Status =
      gBS->HandleProtocol(Device, &gEfiSimpleFileSystemProtocolGuid, reinterpret_cast<VOID **>(&Fs));
  if (EFI_ERROR(Status)) return Status;

  FileHandle Root;
  Status = Fs->OpenVolume(Fs, Root.Out());
  if (EFI_ERROR(Status)) return Status;
  // Declared after Root so that it is destroyed first: the file is closed before the directory it
  // was opened from, on every return below.
  FileHandle File;
  Status = Root->Open(Root.Get(), File.Out(), Path, EFI_FILE_MODE_READ, 0);
  if (EFI_ERROR(Status)) return Status;

  // The file size, from the file-information record (its name makes it variable-sized).
  UINTN InfoSize = 0;
  // A call with no buffer is expected to fail with EFI_BUFFER_TOO_SMALL and leave the needed size
  // in InfoSize. Plain success would mean there is no record to read, so it is turned into
  // EFI_DEVICE_ERROR.
  Status = File->GetInfo(File.Get(), &gEfiFileInfoGuid, &InfoSize, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL) return EFI_ERROR(Status) ? Status : EFI_DEVICE_ERROR;
  PoolBuffer Info;
  if (InfoSize < sizeof(EFI_FILE_INFO) || !Info.Allocate(InfoSize)) return EFI_OUT_OF_RESOURCES;
  Status = File->GetInfo(File.Get(), &gEfiFileInfoGuid, &InfoSize, Info.Data());
  if (EFI_ERROR(Status)) return Status;
  UINT64 FileSize = reinterpret_cast<const EFI_FILE_INFO *>(Info.Data())->FileSize;
  // Checked on the 64-bit value, before it is narrowed to UINTN and used for the allocation.
  if (FileSize > MaxSize) return EFI_BAD_BUFFER_SIZE;

  PoolBuffer Data;
  if (!Data.Allocate(static_cast<UINTN>(FileSize))) return EFI_OUT_OF_RESOURCES;
  UINTN ReadSize = static_cast<UINTN>(FileSize);
  Status = File->Read(File.Get(), &ReadSize, Data.Data());
  if (EFI_ERROR(Status)) return Status;
  // Read reports success for a short read too, so the count has to be compared.
  if (ReadSize != FileSize) return EFI_END_OF_FILE;
  *Contents = static_cast<PoolBuffer &&>(Data);
  // Contents is assigned just before this, so a failed call leaves the caller's buffer as it was.
  return EFI_SUCCESS;
}

EFI_DEVICE_PATH_PROTOCOL *EspFileDevicePath(const CHAR16 *Path) {
  EFI_HANDLE Device = EspDeviceHandle();
  if (Device == nullptr) return nullptr;
  EFI_DEVICE_PATH_PROTOCOL *DevicePath = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(Device, &gEfiDevicePathProtocolGuid, reinterpret_cast<VOID **>(&DevicePath))) ||
      DevicePath == nullptr) {
    return nullptr;
  }
  UINTN DeviceSize = TrustedPathSize(DevicePath);
  // Also catches the 0 of a malformed path, which would make the subtraction below wrap.
  if (DeviceSize < END_DEVICE_PATH_LENGTH) return nullptr;
  UINTN PrefixSize = DeviceSize - END_DEVICE_PATH_LENGTH;
  UINTN NameSize = StrSize(Path);
  // The terminator is part of the node: u"\\a" takes 6 bytes, which with the 4-byte header makes
  // 10. After a 42-byte device path the prefix is 38, the new end node starts at 48 and the whole
  // result is 52 bytes.
  UINTN NodeSize = sizeof(EFI_DEVICE_PATH_PROTOCOL) + NameSize;
  // A node's length field has 16 bits.
  if (NodeSize > 0xFFFF) return nullptr;

  UINT8 *Result = static_cast<UINT8 *>(AllocatePool(PrefixSize + NodeSize + END_DEVICE_PATH_LENGTH));
  if (Result == nullptr) return nullptr;
  CopyMem(Result, DevicePath, PrefixSize);
  auto *Node = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Result + PrefixSize);
  Node->Type = MEDIA_DEVICE_PATH;
  Node->SubType = MEDIA_FILEPATH_DP;
  SetNodeLength(Node, static_cast<UINT16>(NodeSize));
  CopyMem(Node + 1, Path, NameSize);
  auto *End = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Result + PrefixSize + NodeSize);
  End->Type = END_DEVICE_PATH_TYPE;
  End->SubType = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  SetNodeLength(End, END_DEVICE_PATH_LENGTH);
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Result);
}

}  // namespace vm
