// Reading a boot image for a load option: firmware-volume files, files on simple file systems,
// load-file devices, the removable-media default file, and the expansion of short-form paths.
#include "bootmanager/device_expansion.h"
#include "bootmanager/device_expansion_internal.h"
#include "platform/guids.h"
#include "platform/memory.h"
#include "platform/services.h"
#include "platform/strings.h"

using namespace dpx;

namespace {

// A short-form USB path is expanded into device paths that are resolved again; a device whose own
// path carries a USB class or WWID node could otherwise make that go on without end.
constexpr UINTN RESOLVE_MAX_DEPTH = 4;
// Block sizes beyond this are not read for media detection.
constexpr UINT32 MEDIA_PROBE_MAX_BLOCK = 0x10000;
// EFI_FILE_INFO up to its file name.
constexpr UINTN FILE_INFO_FIXED_SIZE = offsetof(EFI_FILE_INFO, FileName);

// Closes a file handle when it goes out of scope.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(EFI_FILE_PROTOCOL *F) : F_(F) {}
  FileHandle(const FileHandle &) = delete;
  FileHandle &operator=(const FileHandle &) = delete;
  ~FileHandle() { Reset(); }
  VOID Reset(EFI_FILE_PROTOCOL *F = nullptr) {
    if (F_ != nullptr) F_->Close(F_);
    F_ = F;
  }
  EFI_FILE_PROTOCOL *Get() const { return F_; }
  EFI_FILE_PROTOCOL *Release() {
    EFI_FILE_PROTOCOL *F = F_;
    F_ = nullptr;
    return F;
  }
  explicit operator bool() const { return F_ != nullptr; }

 private:
  EFI_FILE_PROTOCOL *F_ = nullptr;
};

bool HasProtocol(EFI_HANDLE Handle, const EFI_GUID &Guid) {
  VOID *Interface = nullptr;
  return Handle != nullptr && !EFI_ERROR(gBS->HandleProtocol(Handle, &Guid, &Interface));
}

// The file information of an open file in a pool buffer (null when it cannot be read).
PoolPtr<EFI_FILE_INFO> FileInfoOf(EFI_FILE_PROTOCOL *File) {
  UINTN Size = 0;
  EFI_STATUS Status = File->GetInfo(File, &gEfiFileInfoGuid, &Size, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL || Size < FILE_INFO_FIXED_SIZE) return PoolPtr<EFI_FILE_INFO>();
  PoolPtr<EFI_FILE_INFO> Info(static_cast<EFI_FILE_INFO *>(AllocateZeroPool(Size)));
  if (!Info) return Info;
  UINTN Got = Size;
  if (EFI_ERROR(File->GetInfo(File, &gEfiFileInfoGuid, &Got, Info.Get())) || Got < FILE_INFO_FIXED_SIZE) Info.Reset();
  return Info;
}

// Opens Name relative to From (read mode).
FileHandle OpenRelative(EFI_FILE_PROTOCOL *From, const CHAR16 *Name) {
  EFI_FILE_PROTOCOL *Opened = nullptr;
  if (EFI_ERROR(From->Open(From, &Opened, Name, EFI_FILE_MODE_READ, 0))) return FileHandle();
  return FileHandle(Opened);
}

FileHandle OpenRoot(EFI_HANDLE Volume) {
  auto *Fs = HandleInterface<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL>(Volume, gEfiSimpleFileSystemProtocolGuid);
  EFI_FILE_PROTOCOL *Root = nullptr;
  if (Fs == nullptr || EFI_ERROR(Fs->OpenVolume(Fs, &Root))) return FileHandle();
  return FileHandle(Root);
}

// The name a file-path node carries, copied with a terminating NUL whether or not the node has one.
PoolPtr<CHAR16> FileNodeName(const DevicePathNode &Node) {
  const UINTN Chars = (Node.Length() - sizeof(EFI_DEVICE_PATH_PROTOCOL)) / sizeof(CHAR16);
  PoolPtr<CHAR16> Name(static_cast<CHAR16 *>(AllocateZeroPool((Chars + 1) * sizeof(CHAR16))));
  if (!Name) return Name;
  const UINT8 *Text = reinterpret_cast<const UINT8 *>(Node.Raw()) + sizeof(EFI_DEVICE_PATH_PROTOCOL);
  for (UINTN I = 0; I < Chars; ++I) Name[I] = static_cast<CHAR16>(ReadUnaligned16(Text + 2 * I));
  return Name;
}

// Reads Size bytes at Offset of an open file; the number read is returned in *Read.
bool ReadAt(EFI_FILE_PROTOCOL *File, UINT64 Offset, VOID *Buffer, UINTN Size, UINTN *Read) {
  *Read = Size;
  return !EFI_ERROR(File->SetPosition(File, Offset)) && !EFI_ERROR(File->Read(File, Read, Buffer)) && *Read <= Size;
}

// ---- The three image sources ------------------------------------------------------------------
VOID *ReadFromFirmwareVolume(EFI_HANDLE Volume, const DevicePathNode &FileNode, UINTN *FileSize, UINT32 *Auth) {
  const auto *Node = FileNode.As<MEDIA_FW_VOL_FILEPATH_DEVICE_PATH>();
  auto *Fv = HandleInterface<EFI_FIRMWARE_VOLUME2_PROTOCOL>(Volume, gEfiFirmwareVolume2ProtocolGuid);
  if (Node == nullptr || Fv == nullptr) return nullptr;
  EFI_GUID Name;
  CopyMem(&Name, &Node->FvFileName, sizeof(Name));

  VOID *Buffer = nullptr;
  UINTN Size = 0;
  UINT32 Status32 = 0;
  if (!EFI_ERROR(Fv->ReadSection(Fv, &Name, EFI_SECTION_PE32, 0, &Buffer, &Size, &Status32)) && Buffer != nullptr) {
    *FileSize = Size;
    *Auth = Status32;
    return Buffer;
  }
  FreePool(Buffer);
  Buffer = nullptr;
  Size = 0;
  EFI_FV_FILETYPE Type = 0;
  EFI_FV_FILE_ATTRIBUTES Attributes = 0;
  if (!EFI_ERROR(Fv->ReadFile(Fv, &Name, &Buffer, &Size, &Type, &Attributes, &Status32)) && Buffer != nullptr) {
    *FileSize = Size;
    *Auth = Status32;
    return Buffer;
  }
  FreePool(Buffer);
  return nullptr;
}

VOID *ReadFromFileSystem(EFI_HANDLE Volume, const EFI_DEVICE_PATH_PROTOCOL *Rest, UINTN RestSize, UINTN *FileSize) {
  FileHandle Current = OpenRoot(Volume);
  if (!Current) return nullptr;
  bool OpenedFile = false;
  DevicePathNode Node(Rest, RestSize);
  for (; Node.IsValid() && !Node.IsEnd(); Node = Node.Next()) {
    if (!Node.Is(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP)) return nullptr;
    PoolPtr<CHAR16> Name = FileNodeName(Node);
    if (!Name) return nullptr;
    FileHandle Next = OpenRelative(Current.Get(), Name.Get());
    if (!Next) return nullptr;
    Current.Reset(Next.Release());  // the parent directory is closed here
    OpenedFile = true;
  }
  if (!OpenedFile || !Node.IsEnd()) return nullptr;  // the volume itself, or a malformed tail

  PoolPtr<EFI_FILE_INFO> Info = FileInfoOf(Current.Get());
  if (!Info || (Info->Attribute & EFI_FILE_DIRECTORY) != 0 || Info->FileSize == 0 ||
      Info->FileSize > MAX_UINTN) {
    return nullptr;
  }
  const UINTN Size = static_cast<UINTN>(Info->FileSize);
  PoolBuffer Buffer;
  if (!Buffer.Allocate(Size)) return nullptr;
  UINTN Read = 0;
  if (!ReadAt(Current.Get(), 0, Buffer.Data(), Size, &Read) || Read == 0) return nullptr;
  *FileSize = Read;
  return Buffer.Release();
}

VOID *ReadFromLoadFile(EFI_HANDLE Device, const EFI_DEVICE_PATH_PROTOCOL *Rest, UINTN *FileSize) {
  auto *LoadFile = HandleInterface<EFI_LOAD_FILE_PROTOCOL>(Device, gEfiLoadFileProtocolGuid);
  if (LoadFile == nullptr) return nullptr;
  auto *Remaining = const_cast<EFI_DEVICE_PATH_PROTOCOL *>(Rest);
  UINTN Size = 0;
  if (LoadFile->LoadFile(LoadFile, Remaining, TRUE, &Size, nullptr) != EFI_BUFFER_TOO_SMALL || Size == 0) {
    return nullptr;
  }
  PoolBuffer Buffer;
  if (!Buffer.Allocate(Size)) return nullptr;
  UINTN Got = Size;
  if (EFI_ERROR(LoadFile->LoadFile(LoadFile, Remaining, TRUE, &Got, Buffer.Data())) || Got == 0 || Got > Size) {
    return nullptr;
  }
  *FileSize = Got;
  return Buffer.Release();
}

// ---- The default file -------------------------------------------------------------------------
bool VolumeHasDefaultApplication(EFI_HANDLE Volume) {
  FileHandle Root = OpenRoot(Volume);
  if (!Root) return false;
  FileHandle File = OpenRelative(Root.Get(), DEFAULT_REMOVABLE_FILE_NAME);
  if (!File) return false;
  PoolPtr<EFI_FILE_INFO> Info = FileInfoOf(File.Get());
  if (!Info || (Info->Attribute & EFI_FILE_DIRECTORY) != 0) return false;
  const UINT64 FileSize = Info->FileSize;

  UINT8 Dos[DOS_HEADER_SIZE] = {};
  UINTN Read = 0;
  if (!ReadAt(File.Get(), 0, Dos, sizeof(Dos), &Read) || Read != sizeof(Dos)) return false;
  const UINT32 PeOffset = DefaultFilePeOffset(Dos, Read, FileSize);
  if (PeOffset == 0) return false;

  UINT8 Pe[PE_HEADER_READ_SIZE] = {};
  const UINT64 Available = FileSize - PeOffset;
  const UINTN Want = Available < sizeof(Pe) ? static_cast<UINTN>(Available) : sizeof(Pe);
  if (!ReadAt(File.Get(), PeOffset, Pe, Want, &Read)) return false;
  return PeHeaderIsDefaultApplication(Pe, Read) != FALSE;
}

// Connects the device a path names and, for a block device, reads block 0 so that removable media
// are detected before the file systems are looked at.
VOID PrepareDefaultFileSearch(const EFI_DEVICE_PATH_PROTOCOL *Path, UINTN Size) {
  EFI_HANDLE Handle = nullptr;
  const EFI_DEVICE_PATH_PROTOCOL *Rest = nullptr;
  UINTN RestSize = 0;
  if (!EFI_ERROR(LocatePathOwner(gEfiBlockIoProtocolGuid, Path, Size, &Handle, &Rest, &RestSize))) {
    gBS->ConnectController(Handle, nullptr, nullptr, TRUE);
    auto *BlockIo = HandleInterface<EFI_BLOCK_IO_PROTOCOL>(Handle, gEfiBlockIoProtocolGuid);
    if (BlockIo == nullptr || BlockIo->Media == nullptr) return;
    const UINT32 BlockSize = BlockIo->Media->BlockSize;
    if (BlockSize == 0 || BlockSize > MEDIA_PROBE_MAX_BLOCK) return;
    PoolBuffer Block;
    if (!Block.Allocate(BlockSize)) return;
    BlockIo->ReadBlocks(BlockIo, BlockIo->Media->MediaId, 0, BlockSize, Block.Data());
    return;
  }
  if (!EFI_ERROR(LocatePathOwner(gEfiSimpleFileSystemProtocolGuid, Path, Size, &Handle, &Rest, &RestSize))) return;
  if (!EFI_ERROR(LocatePathOwner(gEfiDevicePathProtocolGuid, Path, Size, &Handle, &Rest, &RestSize))) {
    gBS->ConnectController(Handle, nullptr, nullptr, TRUE);
  }
}

// Whether the firmware volume holds a file of this name (asked without reading it).
bool VolumeHoldsFile(EFI_HANDLE Volume, const EFI_GUID &Name) {
  auto *Fv = HandleInterface<EFI_FIRMWARE_VOLUME2_PROTOCOL>(Volume, gEfiFirmwareVolume2ProtocolGuid);
  if (Fv == nullptr) return false;
  UINTN Size = 0;
  EFI_FV_FILETYPE Type = 0;
  EFI_FV_FILE_ATTRIBUTES Attributes = 0;
  UINT32 Auth = 0;
  return !EFI_ERROR(Fv->ReadFile(Fv, &Name, nullptr, &Size, &Type, &Attributes, &Auth));
}

// The volume's path followed by the file node (pool), when the volume holds the file.
EFI_DEVICE_PATH_PROTOCOL *PathInVolume(EFI_HANDLE Volume, const MEDIA_FW_VOL_FILEPATH_DEVICE_PATH &FileNode) {
  EFI_GUID Name;
  CopyMem(&Name, &FileNode.FvFileName, sizeof(Name));
  if (!VolumeHoldsFile(Volume, Name)) return nullptr;
  UINTN Size = 0;
  const EFI_DEVICE_PATH_PROTOCOL *VolumePath = HandlePath(Volume, &Size);
  if (VolumePath == nullptr) return nullptr;
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> Head(JoinPath(VolumePath, Size - END_DEVICE_PATH_LENGTH, &FileNode,
                                                  sizeof(FileNode)));
  if (!Head) return nullptr;
  return JoinPath(Head.Get(), Size - END_DEVICE_PATH_LENGTH + sizeof(FileNode), nullptr, 0);
}

// Drops the caller's path: freed and set to null.
VOID DropPath(EFI_DEVICE_PATH_PROTOCOL **Path) {
  FreePool(*Path);
  *Path = nullptr;
}

VOID *Resolve(EFI_DEVICE_PATH_PROTOCOL **Path, UINTN *FileSize, UINTN Depth);

// A path with a USB class or WWID node at Offset: tries every matching USB device under the
// prefix, connecting the USB host controllers once when none gives an image.
VOID *ResolveUsbPath(EFI_DEVICE_PATH_PROTOCOL **Path, UINTN Size, const DevicePathNode &UsbNode, UINTN *FileSize,
                     UINTN Depth) {
  const UINT8 *Start = reinterpret_cast<const UINT8 *>(*Path);
  const UINTN PrefixSize = static_cast<UINTN>(reinterpret_cast<const UINT8 *>(UsbNode.Raw()) - Start);
  const UINT8 *Rest = Start + PrefixSize + UsbNode.Length();
  const UINTN RestSize = Size - PrefixSize - UsbNode.Length();

  for (int Attempt = 0; Attempt < 2; ++Attempt) {
    if (Attempt == 1 && EFI_ERROR(ConnectUsbForNode(UsbNode.Raw()))) break;
    UINTN Count = 0;
    PoolPtr<EFI_HANDLE> Handles(HandlesWith(&gEfiUsbIoProtocolGuid, &Count));
    for (UINTN I = 0; I < Count; ++I) {
      UINTN DeviceSize = 0;
      const EFI_DEVICE_PATH_PROTOCOL *DevicePath = HandlePath(Handles[I], &DeviceSize);
      if (DevicePath == nullptr || DeviceSize - END_DEVICE_PATH_LENGTH < PrefixSize ||
          CompareMem(DevicePath, Start, PrefixSize) != 0) {
        continue;
      }
      auto *UsbIo = HandleInterface<EFI_USB_IO_PROTOCOL>(Handles[I], gEfiUsbIoProtocolGuid);
      const bool Matches = UsbNode.SubType() == MSG_USB_CLASS_DP
                               ? UsbClassMatches(UsbIo, UsbNode.As<USB_CLASS_DEVICE_PATH>()) != FALSE
                               : UsbWwidMatches(UsbIo, UsbNode.As<USB_WWID_DEVICE_PATH>()) != FALSE;
      if (!Matches) continue;
      EFI_DEVICE_PATH_PROTOCOL *Candidate = JoinPath(DevicePath, DeviceSize - END_DEVICE_PATH_LENGTH, Rest, RestSize);
      if (Candidate == nullptr) continue;
      VOID *Image = Resolve(&Candidate, FileSize, Depth + 1);
      if (Image != nullptr) {
        FreePool(*Path);
        *Path = Candidate;
        return Image;
      }
      // A failed try has freed its candidate path already.
    }
  }
  DropPath(Path);
  return nullptr;
}

VOID *Resolve(EFI_DEVICE_PATH_PROTOCOL **Path, UINTN *FileSize, UINTN Depth) {
  *FileSize = 0;
  UINTN Size = MeasurePath(*Path);
  if (Size == 0 || Depth > RESOLVE_MAX_DEPTH) {
    DropPath(Path);
    return nullptr;
  }
  ConnectDevicePath(*Path);

  DevicePathNode First(*Path, Size);
  if (First.Is(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP)) {
    EFI_DEVICE_PATH_PROTOCOL *Expanded = ExpandHardDrivePath(*Path);
    FreePool(*Path);
    *Path = Expanded;
    if (Expanded == nullptr) return nullptr;
    Size = MeasurePath(*Path);
    if (Size == 0) {
      DropPath(Path);
      return nullptr;
    }
  } else {
    DevicePathNode Usb = FindNode(*Path, Size, MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP);
    DevicePathNode Wwid = FindNode(*Path, Size, MESSAGING_DEVICE_PATH, MSG_USB_WWID_DP);
    if (!Usb.IsValid() || (Wwid.IsValid() && Wwid.Raw() < Usb.Raw())) Usb = Wwid;
    if (Usb.IsValid()) return ResolveUsbPath(Path, Size, Usb, FileSize, Depth);

    DevicePathNode Second = First.Next();
    if (First.Is(HARDWARE_DEVICE_PATH, HW_MEMMAP_DP) && Second.Is(MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP) &&
        Second.Next().IsEndEntire()) {
      if (EFI_ERROR(LocateFirmwareVolumeFile(Path))) return nullptr;
      Size = MeasurePath(*Path);
    }
  }

  UINT32 Auth = 0;
  VOID *Image = ReadImageFile(*Path, FileSize, &Auth);
  if (Image != nullptr) return Image;

  EFI_HANDLE Volume = FindDefaultFileVolume(*Path);
  if (Volume != nullptr) {
    EFI_DEVICE_PATH_PROTOCOL *WithFile = AppendFileNode(Volume, DEFAULT_REMOVABLE_FILE_NAME);
    if (WithFile != nullptr) {
      FreePool(*Path);
      *Path = WithFile;
      Image = ReadImageFile(*Path, FileSize, &Auth);
      if (Image != nullptr) return Image;
    }
  }
  DropPath(Path);
  *FileSize = 0;
  return nullptr;
}

}  // namespace

// ---- Header checks -------------------------------------------------------------------------------
UINT32 DefaultFilePeOffset(const UINT8 *DosHeader, UINTN DosSize, UINT64 FileSize) {
  if (DosHeader == nullptr || DosSize < DOS_HEADER_SIZE || DosHeader[0] != 0x4D || DosHeader[1] != 0x5A) return 0;
  const UINT32 Offset = ReadUnaligned32(DosHeader + DOS_HEADER_PE_OFFSET);
  return Offset < FileSize ? Offset : 0;
}

BOOLEAN PeHeaderIsDefaultApplication(const UINT8 *PeHeader, UINTN PeSize) {
  if (PeHeader == nullptr || PeSize < PE_SUBSYSTEM_OFFSET + 2) return FALSE;
  if (PeHeader[0] != 'P' || PeHeader[1] != 'E' || PeHeader[2] != 0 || PeHeader[3] != 0) return FALSE;
  const UINT16 Magic = ReadUnaligned16(PeHeader + PE_OPTIONAL_MAGIC_OFFSET);
  const UINT16 Machine = ReadUnaligned16(PeHeader + PE_MACHINE_OFFSET);
  const UINT16 Subsystem = ReadUnaligned16(PeHeader + PE_SUBSYSTEM_OFFSET);
  if (Magic != PE_MAGIC_PE32 && Magic != PE_MAGIC_PE32_PLUS) return FALSE;
  if (Machine != PE_MACHINE_X64 && Machine != PE_MACHINE_EBC) return FALSE;
  return Subsystem == PE_SUBSYSTEM_EFI_APPLICATION ? TRUE : FALSE;
}

// ---- Operations --------------------------------------------------------------------------------
VOID *ReadImageFile(BoundedPath Path, UINTN *FileSize, UINT32 *AuthenticationStatus) {
  UINTN SizeStore = 0;
  UINT32 AuthStore = 0;
  if (FileSize == nullptr) FileSize = &SizeStore;
  if (AuthenticationStatus == nullptr) AuthenticationStatus = &AuthStore;
  *FileSize = 0;
  *AuthenticationStatus = 0;
  const UINTN Size = MeasurePath(Path);
  if (Size == 0) return nullptr;

  EFI_HANDLE Handle = nullptr;
  const EFI_DEVICE_PATH_PROTOCOL *Rest = nullptr;
  UINTN RestSize = 0;
  if (!EFI_ERROR(LocatePathOwner(gEfiFirmwareVolume2ProtocolGuid, Path.Path, Size, &Handle, &Rest, &RestSize))) {
    DevicePathNode FileNode(Rest, RestSize);
    if (FileNode.Is(MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP)) {
      VOID *Image = ReadFromFirmwareVolume(Handle, FileNode, FileSize, AuthenticationStatus);
      if (Image != nullptr) return Image;
    }
  }
  if (!EFI_ERROR(LocatePathOwner(gEfiSimpleFileSystemProtocolGuid, Path.Path, Size, &Handle, &Rest, &RestSize))) {
    VOID *Image = ReadFromFileSystem(Handle, Rest, RestSize, FileSize);
    if (Image != nullptr) return Image;
  }
  if (!EFI_ERROR(LocatePathOwner(gEfiLoadFileProtocolGuid, Path.Path, Size, &Handle, &Rest, &RestSize))) {
    VOID *Image = ReadFromLoadFile(Handle, Rest, FileSize);
    if (Image != nullptr) return Image;
  }
  *FileSize = 0;
  return nullptr;
}

namespace {

// ---- Volumes by path prefix ------------------------------------------------------------------
// Within an expansion pass the file-system volumes are indexed by every node-boundary prefix of
// their device paths, so that the volumes under an option's path are found without comparing the
// option against every volume. The index is a narrowing only: each candidate is checked as the
// walk over all volumes would check it, and it follows the handle list (volumes that appear are
// added; any other change rebuilds it).
struct PrefixKey {
  UINT64 Hash;
  const UINT8 *Bytes;  // inside the owning volume's copy of its path
  UINTN Size;
  UINT32 First;        // first and last entry of its volume list (in handle order)
  UINT32 Last;
  UINT32 NextKey;      // next key of the same bucket (NONE ends)
};
struct PrefixEntry {
  UINT32 Volume;
  UINT32 Next;
};
constexpr UINT32 NONE = 0xFFFFFFFFu;

struct VolumeIndexState {
  BOOLEAN Open;           // between BeginVolumeIndex and EndVolumeIndex
  EFI_HANDLE *Handles;    // the volumes as indexed, in handle order
  UINT8 **Paths;          // each volume's path as indexed (pool copies)
  UINTN Count;
  UINTN Capacity;
  UINTN PathCapacity;
  PrefixKey *Keys;
  UINTN KeyCount;
  UINTN KeyCapacity;
  PrefixEntry *Entries;
  UINTN EntryCount;
  UINTN EntryCapacity;
  UINT32 *Buckets;        // heads of the key chains
  UINTN BucketCount;      // a power of two
  BOOLEAN Broken;         // out of pool: the walk over all volumes answers
};
VolumeIndexState gVolumes;  // plain data, zero at image load

VOID FreeVolumeIndex() {
  for (UINTN I = 0; I < gVolumes.Count; ++I) FreePool(gVolumes.Paths[I]);
  FreePool(gVolumes.Handles);
  FreePool(gVolumes.Paths);
  FreePool(gVolumes.Keys);
  FreePool(gVolumes.Entries);
  FreePool(gVolumes.Buckets);
  const BOOLEAN Open = gVolumes.Open;
  ZeroMem(&gVolumes, sizeof(gVolumes));
  gVolumes.Open = Open;
}

template <typename T>
bool Grow(T **Array, UINTN *Capacity, UINTN Needed) {
  if (Needed <= *Capacity) return true;
  UINTN New = *Capacity == 0 ? 64 : *Capacity * 2;
  while (New < Needed) New *= 2;
  T *Bigger = static_cast<T *>(AllocateZeroPool(New * sizeof(T)));
  if (Bigger == nullptr) return false;
  if (*Capacity != 0) CopyMem(Bigger, *Array, *Capacity * sizeof(T));
  FreePool(*Array);
  *Array = Bigger;
  *Capacity = New;
  return true;
}


UINT32 FindKey(UINT64 Hash, const UINT8 *Bytes, UINTN Size) {
  for (UINT32 K = gVolumes.Buckets[Hash & (gVolumes.BucketCount - 1)]; K != NONE; K = gVolumes.Keys[K].NextKey) {
    const PrefixKey &Key = gVolumes.Keys[K];
    if (Key.Hash == Hash && Key.Size == Size && CompareMem(Key.Bytes, Bytes, Size) == 0) return K;
  }
  return NONE;
}

bool AddEntry(UINT64 Hash, const UINT8 *Bytes, UINTN Size, UINT32 Volume) {
  UINT32 K = FindKey(Hash, Bytes, Size);
  if (K == NONE) {
    if (!Grow(&gVolumes.Keys, &gVolumes.KeyCapacity, gVolumes.KeyCount + 1)) return false;
    K = static_cast<UINT32>(gVolumes.KeyCount++);
    const UINTN Bucket = Hash & (gVolumes.BucketCount - 1);
    gVolumes.Keys[K] = {Hash, Bytes, Size, NONE, NONE, gVolumes.Buckets[Bucket]};
    gVolumes.Buckets[Bucket] = K;
  }
  if (!Grow(&gVolumes.Entries, &gVolumes.EntryCapacity, gVolumes.EntryCount + 1)) return false;
  const UINT32 E = static_cast<UINT32>(gVolumes.EntryCount++);
  gVolumes.Entries[E] = {Volume, NONE};
  PrefixKey &Key = gVolumes.Keys[K];
  if (Key.Last == NONE) {
    Key.First = E;
  } else {
    gVolumes.Entries[Key.Last].Next = E;
  }
  Key.Last = E;
  return true;
}

// Indexes the volume at position I of the list: its path is copied and entered under each of its
// non-empty node-boundary prefixes, up to the end node.
bool IndexVolume(UINTN I, EFI_HANDLE Handle) {
  gVolumes.Handles[I] = Handle;
  gVolumes.Paths[I] = nullptr;
  gVolumes.Count = I + 1;
  UINTN Size = 0;
  const EFI_DEVICE_PATH_PROTOCOL *Path = HandlePath(Handle, &Size);
  if (Path == nullptr) return true;  // not a path: never a candidate
  UINT8 *Copy = static_cast<UINT8 *>(AllocateCopyPool(Size, Path));
  if (Copy == nullptr) return false;
  gVolumes.Paths[I] = Copy;
  UINT64 Hash = BYTE_HASH_START;
  UINTN Offset = 0;
  for (DevicePathNode Node(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Copy), Size);
       Node.IsValid() && !Node.IsEndEntire(); Node = Node.Next()) {
    Hash = HashBytes(Hash, Copy + Offset, Node.Length());
    Offset += Node.Length();
    if (!AddEntry(Hash, Copy, Offset, static_cast<UINT32>(I))) return false;
  }
  return true;
}

// Brings the index in line with the current volume list. False when it cannot serve (no pass, or
// out of pool).
bool SyncVolumeIndex(EFI_HANDLE *Handles, UINTN Count) {
  if (!gVolumes.Open || gVolumes.Broken) return false;
  const bool Extends = gVolumes.Buckets != nullptr && gVolumes.Count <= Count &&
                       (gVolumes.Count == 0 ||
                        CompareMem(gVolumes.Handles, Handles, gVolumes.Count * sizeof(EFI_HANDLE)) == 0);
  bool Ok = true;
  if (!Extends) {
    FreeVolumeIndex();
    gVolumes.BucketCount = 256;
    while (gVolumes.BucketCount < Count * 8) gVolumes.BucketCount *= 2;
    gVolumes.Buckets = static_cast<UINT32 *>(AllocatePool(gVolumes.BucketCount * sizeof(UINT32)));
    Ok = gVolumes.Buckets != nullptr;
    if (Ok) SetMem(gVolumes.Buckets, gVolumes.BucketCount * sizeof(UINT32), 0xFF);
  }
  Ok = Ok && Grow(&gVolumes.Handles, &gVolumes.Capacity, Count) && Grow(&gVolumes.Paths, &gVolumes.PathCapacity, Count);
  for (UINTN I = gVolumes.Count; Ok && I < Count; ++I) Ok = IndexVolume(I, Handles[I]);
  if (!Ok) {
    FreeVolumeIndex();
    gVolumes.Broken = TRUE;
  }
  return Ok;
}

}  // namespace

VOID dpx::BeginVolumeIndex() {
  // An index still here was left by a pass that a reset cut short: its pool went with that boot.
  ZeroMem(&gVolumes, sizeof(gVolumes));
  gVolumes.Open = TRUE;
}

VOID dpx::EndVolumeIndex() {
  FreeVolumeIndex();
  gVolumes.Open = FALSE;
}

EFI_HANDLE FindDefaultFileVolume(BoundedPath Path) {
  const UINTN Size = MeasurePath(Path);
  if (Size == 0) return nullptr;
  const UINTN Body = Size - END_DEVICE_PATH_LENGTH;
  PrepareDefaultFileSearch(Path.Path, Size);

  UINTN Count = 0;
  PoolPtr<EFI_HANDLE> Handles(HandlesWith(&gEfiSimpleFileSystemProtocolGuid, &Count));
  // Volume I qualifies as the walk over all volumes decides it, on its path as it is now.
  auto Qualifies = [&](UINTN I) {
    UINTN VolumeSize = 0;
    const EFI_DEVICE_PATH_PROTOCOL *VolumePath = HandlePath(Handles[I], &VolumeSize);
    if (VolumePath == nullptr) return false;
    const bool OnUsb = FindNode(VolumePath, VolumeSize, MESSAGING_DEVICE_PATH, MSG_USB_DP).IsValid();
    if (!OnUsb && HasProtocol(Handles[I], gExcludedVolumeProtocolGuid)) return false;
    if (VolumeSize - END_DEVICE_PATH_LENGTH < Body || CompareMem(VolumePath, Path.Path, Body) != 0) return false;
    return VolumeHasDefaultApplication(Handles[I]);
  };
  if (Body != 0 && SyncVolumeIndex(Handles.Get(), Count)) {
    const UINT8 *Bytes = reinterpret_cast<const UINT8 *>(Path.Path);
    const UINT32 K = FindKey(HashBytes(BYTE_HASH_START, Bytes, Body), Bytes, Body);
    if (K == NONE) return nullptr;
    for (UINT32 E = gVolumes.Keys[K].First; E != NONE; E = gVolumes.Entries[E].Next)
      if (Qualifies(gVolumes.Entries[E].Volume)) return Handles[gVolumes.Entries[E].Volume];
    return nullptr;
  }
  for (UINTN I = 0; I < Count; ++I)
    if (Qualifies(I)) return Handles[I];
  return nullptr;
}

EFI_STATUS LocateFirmwareVolumeFile(EFI_DEVICE_PATH_PROTOCOL **Path) {
  if (Path == nullptr || *Path == nullptr) return EFI_INVALID_PARAMETER;
  const UINTN Size = MeasurePath(*Path);
  DevicePathNode Node = FindNode(*Path, Size, MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP);
  const auto *FileNodePtr = Node.As<MEDIA_FW_VOL_FILEPATH_DEVICE_PATH>();
  if (Size == 0 || FileNodePtr == nullptr) {
    DropPath(Path);
    return EFI_NOT_FOUND;
  }
  MEDIA_FW_VOL_FILEPATH_DEVICE_PATH FileNode;
  CopyMem(&FileNode, FileNodePtr, sizeof(FileNode));
  SetNodeLength(&FileNode.Header, sizeof(FileNode));
  EFI_GUID Name;
  CopyMem(&Name, &FileNode.FvFileName, sizeof(Name));

  // The path's own volume.
  EFI_HANDLE Handle = nullptr;
  const EFI_DEVICE_PATH_PROTOCOL *Rest = nullptr;
  UINTN RestSize = 0;
  if (!EFI_ERROR(LocatePathOwner(gEfiFirmwareVolume2ProtocolGuid, *Path, Size, &Handle, &Rest, &RestSize)) &&
      Rest == Node.Raw() && VolumeHoldsFile(Handle, Name)) {
    return EFI_SUCCESS;
  }

  // The volume this image came from, then every other one.
  EFI_HANDLE Own = nullptr;
  auto *Loaded = HandleInterface<EFI_LOADED_IMAGE_PROTOCOL>(gImageHandle, gEfiLoadedImageProtocolGuid);
  if (Loaded != nullptr && HasProtocol(Loaded->DeviceHandle, gEfiFirmwareVolume2ProtocolGuid)) {
    Own = Loaded->DeviceHandle;
  }
  EFI_DEVICE_PATH_PROTOCOL *NewPath = Own != nullptr ? PathInVolume(Own, FileNode) : nullptr;
  if (NewPath == nullptr) {
    UINTN Count = 0;
    PoolPtr<EFI_HANDLE> Handles(HandlesWith(&gEfiFirmwareVolume2ProtocolGuid, &Count));
    for (UINTN I = 0; I < Count && NewPath == nullptr; ++I) {
      if (Handles[I] != Own) NewPath = PathInVolume(Handles[I], FileNode);
    }
  }
  FreePool(*Path);
  *Path = NewPath;
  return NewPath != nullptr ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_DEVICE_PATH_PROTOCOL *AppendFileNode(EFI_HANDLE Handle, const CHAR16 *FileName) {
  if (FileName == nullptr) return nullptr;
  UINTN HeadSize = 0;
  const EFI_DEVICE_PATH_PROTOCOL *Head = nullptr;
  if (Handle != nullptr) {
    Head = HandlePath(Handle, &HeadSize);
    if (Head != nullptr) HeadSize -= END_DEVICE_PATH_LENGTH;
  }
  const UINTN NameSize = StrSize(FileName);
  const UINTN NodeSize = sizeof(EFI_DEVICE_PATH_PROTOCOL) + NameSize;
  if (NodeSize > 0xFFFF) return nullptr;

  PoolPtr<UINT8> Node(static_cast<UINT8 *>(AllocatePool(NodeSize)));
  if (!Node) return nullptr;
  auto *Header = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Node.Get());
  Header->Type = MEDIA_DEVICE_PATH;
  Header->SubType = MEDIA_FILEPATH_DP;
  SetNodeLength(Header, static_cast<UINT16>(NodeSize));
  CopyMem(Node.Get() + sizeof(EFI_DEVICE_PATH_PROTOCOL), FileName, NameSize);

  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> WithNode(JoinPath(Head, HeadSize, Node.Get(), NodeSize));
  if (!WithNode) return nullptr;
  return JoinPath(WithNode.Get(), HeadSize + NodeSize, nullptr, 0);
}

VOID *ResolveLoadOptionFile(EFI_DEVICE_PATH_PROTOCOL **Path, UINTN *FileSize) {
  UINTN SizeStore = 0;
  if (FileSize == nullptr) FileSize = &SizeStore;
  *FileSize = 0;
  if (Path == nullptr) return nullptr;
  if (*Path == nullptr) return nullptr;
  return Resolve(Path, FileSize, 0);
}
