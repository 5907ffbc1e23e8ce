// The emulated simple file system: volumes, directories and files of a machine file's file-system
// content, read-only.
#include <algorithm>
#include <cstring>

#include "emulator/caller_buffer.h"
#include "emulator/devices_protocols.h"
#include "platform/device_path.h"
#include "platform/guids.h"

namespace emu {
namespace devproto {

namespace {

// Only ASCII a to z is folded, so u'a' (97) becomes u'A' (65) while accented letters still have to
// match exactly. The cast is needed because the subtraction is done in int.
char16_t FoldCase(char16_t C) { return (C >= u'a' && C <= u'z') ? static_cast<char16_t>(C - 32) : C; }

bool SameName(const std::u16string &A, const std::u16string &B) {
  if (A.size() != B.size()) return false;
  for (size_t i = 0; i < A.size(); ++i)
    if (FoldCase(A[i]) != FoldCase(B[i])) return false;
  return true;
}

}  // namespace

// ============================================================================================
// Simple file system
// ============================================================================================

FsNode *ChildNamed(FsNode *Dir, const std::u16string &Name) {
  for (auto &C : Dir->Children)
    if (SameName(C->Name, Name)) return C.get();
  return nullptr;
}

// Declared ahead because NewFile stores these addresses, while FileOpen itself calls NewFile.
EFI_STATUS EFIAPI FileOpen(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle, const CHAR16 *FileName, UINT64 OpenMode,
                           UINT64 Attributes);
EFI_STATUS EFIAPI FileClose(EFI_FILE_PROTOCOL *This);
EFI_STATUS EFIAPI FileDelete(EFI_FILE_PROTOCOL *This);
EFI_STATUS EFIAPI FileRead(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer);
EFI_STATUS EFIAPI FileWrite(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer);
EFI_STATUS EFIAPI FileGetPosition(EFI_FILE_PROTOCOL *This, UINT64 *Position);
EFI_STATUS EFIAPI FileSetPosition(EFI_FILE_PROTOCOL *This, UINT64 Position);
EFI_STATUS EFIAPI FileGetInfo(EFI_FILE_PROTOCOL *This, const EFI_GUID *Type, UINTN *BufferSize, VOID *Buffer);
EFI_STATUS EFIAPI FileSetInfo(EFI_FILE_PROTOCOL *This, const EFI_GUID *Type, UINTN BufferSize, VOID *Buffer);
EFI_STATUS EFIAPI FileFlush(EFI_FILE_PROTOCOL *This);

// Every handle, from FsOpenVolume or FileOpen, is made here. The volume's Files list owns the
// instance and the caller gets only the address of its Proto member, so each open has its own
// Position and Closed flag even when several share one node.
EFI_FILE_PROTOCOL *NewFile(FsVolumeState *V, FsNode *Node) {
  auto F = std::make_unique<FileInstance>();
  // Zeroing starts the handle at Position 0 and not closed; it has to come before the assignments
  // below, which it would otherwise wipe out.
  std::memset(static_cast<void *>(F.get()), 0, sizeof *F);
  F->Proto.Revision = 0x00010000;
  F->Proto.Open = FileOpen;
  F->Proto.Close = FileClose;
  F->Proto.Delete = FileDelete;
  F->Proto.Read = FileRead;
  F->Proto.Write = FileWrite;
  F->Proto.GetPosition = FileGetPosition;
  F->Proto.SetPosition = FileSetPosition;
  F->Proto.GetInfo = FileGetInfo;
  F->Proto.SetInfo = FileSetInfo;
  F->Proto.Flush = FileFlush;
  F->Volume = V;
  F->Node = Node;
  V->Files->push_back(std::move(F));
  return &V->Files->back()->Proto;
}

// The open file behind an interface; null (and a fault) for a handle already closed.
FileInstance *LiveFile(EFI_FILE_PROTOCOL *This, const char *Op) {
  if (This == nullptr) return nullptr;
  // This cast relies on Proto being at the very start of FileInstance.
  auto *F = reinterpret_cast<FileInstance *>(This);
  // FileClose and FileDelete only set this flag and leave the instance in the volume's Files list,
  // so a stale handle can still be examined here.
  if (F->Closed) {
    if (Machine *M = CurrentMachine()) M->RecordFault(std::string("EFI_FILE_PROTOCOL.") + Op + " on a closed file");
    return nullptr;
  }
  return F;
}

EFI_STATUS EFIAPI FsOpenVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, EFI_FILE_PROTOCOL **Root) {
  if (This == nullptr || Root == nullptr) return EFI_INVALID_PARAMETER;
  auto *Fs = reinterpret_cast<FsInstance *>(This);
  *Root = NewFile(Fs->Volume, &Fs->Volume->Root);
  return EFI_SUCCESS;
}

// Walks the path one component at a time from the root or from this handle's node, then makes a
// new handle for the node reached. This handle is left unchanged, and *NewHandle is written only
// on success.
EFI_STATUS EFIAPI FileOpen(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle, const CHAR16 *FileName, UINT64 OpenMode,
                           UINT64) {
  FileInstance *F = LiveFile(This, "Open");
  if (F == nullptr || NewHandle == nullptr || FileName == nullptr) return EFI_INVALID_PARAMETER;
  // Just three combinations pass: read, read with write, and read with write and create. Create
  // without write is rejected.
  if (OpenMode != EFI_FILE_MODE_READ && OpenMode != (EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE) &&
      OpenMode != (EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE))
    return EFI_INVALID_PARAMETER;
  size_t Length = 0;
  while (Length < kMaxFileNameChars && FileName[Length] != 0) ++Length;
  // The scan stops at the limit, so an unterminated name is not read beyond it. The longest
  // accepted name has kMaxFileNameChars - 1 characters.
  if (Length == kMaxFileNameChars) return EFI_INVALID_PARAMETER;
  FsNode *Cur = F->Node;
  size_t i = 0;
  // A leading backslash restarts at the volume root. An empty name skips both branches and the
  // loop, and so reopens the handle's own node, even when that is a file.
  if (Length > 0 && FileName[0] == u'\\') {
    Cur = &F->Volume->Root;
    i = 1;
  } else if (!Cur->Directory && Length > 0) {
    return EFI_NOT_FOUND;  // names are relative to a directory
  }
  // For \EFI\BOOT (length 9), i starts at 1; the first pass takes EFI and sets i to 5, the second
  // takes BOOT and sets i to 10, which ends the loop.
  while (i < Length) {
    size_t j = i;
    while (j < Length && FileName[j] != u'\\') ++j;
    std::u16string Part(FileName + i, FileName + j);
    i = j + 1;
    // Empty parts come from doubled or trailing backslashes and are skipped, as is a single dot.
    if (Part.empty() || Part == u".") continue;
    if (!Cur->Directory) return EFI_NOT_FOUND;
    if (Part == u"..") {
      // A node without a parent is the top of the tree, so going above it fails instead of staying
      // there.
      if (Cur->Parent == nullptr) return EFI_NOT_FOUND;
      Cur = Cur->Parent;
      continue;
    }
    FsNode *Next = ChildNamed(Cur, Part);
    // A missing name reports write protection only when creation was asked for, since nothing can
    // be created here. Write mode on an existing name is refused after the walk, so a wrong path
    // without the create bit still gives EFI_NOT_FOUND.
    if (Next == nullptr) return (OpenMode & EFI_FILE_MODE_CREATE) ? EFI_WRITE_PROTECTED : EFI_NOT_FOUND;
    Cur = Next;
  }
  if (OpenMode & EFI_FILE_MODE_WRITE) return EFI_WRITE_PROTECTED;  // the volumes are read-only
  *NewHandle = NewFile(F->Volume, Cur);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileClose(EFI_FILE_PROTOCOL *This) {
  FileInstance *F = LiveFile(This, "Close");
  if (F == nullptr) return EFI_INVALID_PARAMETER;
  F->Closed = TRUE;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileDelete(EFI_FILE_PROTOCOL *This) {
  FileInstance *F = LiveFile(This, "Delete");
  if (F == nullptr) return EFI_INVALID_PARAMETER;
  F->Closed = TRUE;  // Delete closes the handle even when the file stays
  // This is a warning status, not an error, so callers testing with EFI_ERROR see the call as
  // having succeeded.
  return EFI_WARN_DELETE_FAILURE;
}

// Byte size of the header plus the name and its terminating null. With FileName at offset 80, a
// four-character name needs 80 + 5 * 2 = 90 bytes.
UINTN FileInfoSize(const FsNode *N) { return offsetof(EFI_FILE_INFO, FileName) + (N->Name.size() + 1) * sizeof(CHAR16); }

// The caller must already have checked that Info has room for FileInfoSize(N) bytes; nothing is
// checked here.
void FillFileInfo(const FsNode *N, uint32_t BlockSize, EFI_FILE_INFO *Info) {
  std::memset(Info, 0, offsetof(EFI_FILE_INFO, FileName));
  Info->Size = FileInfoSize(N);
  Info->FileSize = N->Directory ? 0 : N->Data.size();
  // Rounds up to whole blocks: 1000 bytes with 512-byte blocks give 1511 / 512 * 512 = 1024, and 0
  // stays 0. BlockSize must not be zero.
  Info->PhysicalSize = (Info->FileSize + BlockSize - 1) / BlockSize * BlockSize;
  EFI_TIME T = {2024, 1, 1, 0, 0, 0, 0, 0, 2047, 0, 0};
  // All nodes report the same fixed time, so results do not depend on the host clock.
  Info->CreateTime = Info->LastAccessTime = Info->ModificationTime = T;
  Info->Attribute = EFI_FILE_READ_ONLY | (N->Directory ? EFI_FILE_DIRECTORY : EFI_FILE_ARCHIVE);
  CHAR16 *Name = reinterpret_cast<CHAR16 *>(reinterpret_cast<uint8_t *>(Info) + offsetof(EFI_FILE_INFO, FileName));
  std::memcpy(Name, N->Name.data(), N->Name.size() * sizeof(CHAR16));
  Name[N->Name.size()] = 0;
}

// Position has two meanings: for a directory it is an index into Children, for a file a byte
// offset.
EFI_STATUS EFIAPI FileRead(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer) {
  FileInstance *F = LiveFile(This, "Read");
  if (F == nullptr || BufferSize == nullptr) return EFI_INVALID_PARAMETER;
  if (F->Node->Directory) {
    // One EFI_FILE_INFO per read, in directory order; size 0 at the end.
    if (F->Position >= F->Node->Children.size()) {
      *BufferSize = 0;
      return EFI_SUCCESS;
    }
    const FsNode *C = F->Node->Children[F->Position].get();
    UINTN Need = FileInfoSize(C);
    // Size is tested before Buffer, so a caller may probe with size 0 and a null buffer. Position
    // does not move, and the retry returns the same entry.
    if (*BufferSize < Need) {
      *BufferSize = Need;
      return EFI_BUFFER_TOO_SMALL;
    }
    if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
    FillFileInfo(C, F->Volume->BlockSize, static_cast<EFI_FILE_INFO *>(Buffer));
    *BufferSize = Need;
    ++F->Position;
    return EFI_SUCCESS;
  }
  const uint64_t Size = F->Node->Data.size();
  // FileSetPosition accepts offsets beyond the end, so they are caught here; this also keeps the
  // subtraction below from wrapping around.
  if (F->Position > Size) return EFI_DEVICE_ERROR;
  // With 100 bytes of data, Position 90 and a request for 64, N is 10. The next read yields 0
  // bytes with success, which is how end of file is reported.
  UINTN N = static_cast<UINTN>(std::min<uint64_t>(*BufferSize, Size - F->Position));
  if (N > 0 && Buffer == nullptr) return EFI_INVALID_PARAMETER;
  if (N > 0) std::memcpy(Buffer, F->Node->Data.data() + F->Position, N);
  F->Position += N;
  *BufferSize = N;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileWrite(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *) {
  FileInstance *F = LiveFile(This, "Write");
  if (F == nullptr || BufferSize == nullptr) return EFI_INVALID_PARAMETER;
  if (F->Node->Directory) return EFI_UNSUPPORTED;
  return EFI_ACCESS_DENIED;  // opened read-only: the volumes are read-only
}

EFI_STATUS EFIAPI FileGetPosition(EFI_FILE_PROTOCOL *This, UINT64 *Position) {
  FileInstance *F = LiveFile(This, "GetPosition");
  if (F == nullptr || Position == nullptr) return EFI_INVALID_PARAMETER;
  if (F->Node->Directory) return EFI_UNSUPPORTED;
  *Position = F->Position;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileSetPosition(EFI_FILE_PROTOCOL *This, UINT64 Position) {
  FileInstance *F = LiveFile(This, "SetPosition");
  if (F == nullptr) return EFI_INVALID_PARAMETER;
  // A directory can only be rewound to its first entry; its index can't be set to another value or
  // read back through FileGetPosition.
  if (F->Node->Directory) {
    if (Position != 0) return EFI_UNSUPPORTED;
    F->Position = 0;
    return EFI_SUCCESS;
  }
  // The all-ones value means the end of the file. Other offsets are stored unchecked, and one past
  // the end makes the next FileRead fail.
  F->Position = Position == UINT64_MAX ? F->Node->Data.size() : Position;
  return EFI_SUCCESS;
}

// Each supported type follows the same order: work out the size, report it if the buffer is too
// small, and only then require a non-null Buffer.
EFI_STATUS EFIAPI FileGetInfo(EFI_FILE_PROTOCOL *This, const EFI_GUID *Type, UINTN *BufferSize, VOID *Buffer) {
  FileInstance *F = LiveFile(This, "GetInfo");
  if (F == nullptr || Type == nullptr || BufferSize == nullptr) return EFI_INVALID_PARAMETER;
  const FsVolumeState *V = F->Volume;
  if (*Type == gEfiFileInfoGuid) {
    UINTN Need = FileInfoSize(F->Node);
    if (*BufferSize < Need) {
      *BufferSize = Need;
      return EFI_BUFFER_TOO_SMALL;
    }
    if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
    FillFileInfo(F->Node, V->BlockSize, static_cast<EFI_FILE_INFO *>(Buffer));
    *BufferSize = Need;
    return EFI_SUCCESS;
  }
  if (*Type == kFileSystemInfoGuid) {
    // UINT64 Size, BOOLEAN ReadOnly, UINT64 VolumeSize, UINT64 FreeSpace, UINT32 BlockSize, label.
    constexpr UINTN kLabelAt = 36;
    // The label starts right after the 4-byte block size at offset 32, without tail padding. A
    // four-character label needs 36 + 10 = 46 bytes.
    UINTN Need = kLabelAt + (V->Label.size() + 1) * sizeof(CHAR16);
    if (*BufferSize < Need) {
      *BufferSize = Need;
      return EFI_BUFFER_TOO_SMALL;
    }
    if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
    uint8_t *B = static_cast<uint8_t *>(Buffer);
    // Clearing the buffer first zeroes the gap at bytes 9 to 15 and supplies the label's
    // terminating null, which the copy below leaves out.
    std::memset(B, 0, Need);
    uint64_t Size64 = Need, VolumeSize = V->VolumeBytes, Free = 0;
    uint32_t Block = V->BlockSize;
    std::memcpy(B, &Size64, 8);
    B[8] = 1;
    std::memcpy(B + 16, &VolumeSize, 8);
    std::memcpy(B + 24, &Free, 8);
    std::memcpy(B + 32, &Block, 4);
    std::memcpy(B + kLabelAt, V->Label.data(), V->Label.size() * sizeof(CHAR16));
    *BufferSize = Need;
    return EFI_SUCCESS;
  }
  if (*Type == kFileSystemVolumeLabelGuid) {
    // This type carries the label string alone, with no header before it.
    UINTN Need = (V->Label.size() + 1) * sizeof(CHAR16);
    if (*BufferSize < Need) {
      *BufferSize = Need;
      return EFI_BUFFER_TOO_SMALL;
    }
    if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
    std::memset(Buffer, 0, Need);
    std::memcpy(Buffer, V->Label.data(), V->Label.size() * sizeof(CHAR16));
    *BufferSize = Need;
    return EFI_SUCCESS;
  }
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI FileSetInfo(EFI_FILE_PROTOCOL *This, const EFI_GUID *, UINTN, VOID *) {
  return LiveFile(This, "SetInfo") == nullptr ? EFI_INVALID_PARAMETER : EFI_WRITE_PROTECTED;
}

EFI_STATUS EFIAPI FileFlush(EFI_FILE_PROTOCOL *This) {
  return LiveFile(This, "Flush") == nullptr ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
}

// Builds the node tree from a flat list of entries. Children keep the order in which entries first
// name them, and directory reads return them in that order.
void BuildFsTree(const FileSystemDesc &Desc, FsVolumeState *V) {
  V->Root.Directory = true;
  V->Label = Desc.Label;
  for (const FileEntry &E : Desc.Entries) {
    std::vector<std::string> Parts = SplitFilePath(E.Path);
    FsNode *Cur = &V->Root;
    for (size_t i = 0; i < Parts.size(); ++i) {
      const bool Last = i + 1 == Parts.size();
      std::u16string Name = Widen(Parts[i]);
      // Lookup ignores ASCII case, so entries sharing a directory merge into one node, which keeps
      // the spelling seen first.
      FsNode *Next = ChildNamed(Cur, Name);
      if (Next == nullptr) {
        auto N = std::make_unique<FsNode>();
        N->Name = Name;
        // Parts before the last are directories even if no entry lists them. For the parts EFI,
        // BOOT, X of a file entry, EFI and BOOT become directories and X a file.
        N->Directory = !Last || E.Directory;
        N->Parent = Cur;
        // The raw pointer is taken before the move; the node stays at the same heap address, so
        // Parent links remain valid as Children grows.
        Next = N.get();
        Cur->Children.push_back(std::move(N));
      }
      if (Last && !E.Directory) {
        Next->Directory = false;
        // When two file entries name the same path, the data of the later one replaces the
        // earlier.
        Next->Data = E.Data;
      }
      Cur = Next;
    }
  }
}

}  // namespace devproto
}  // namespace emu
