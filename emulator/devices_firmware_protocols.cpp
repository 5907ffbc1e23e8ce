// The emulated load-file (network boot) and firmware volume 2 protocols.
#include <algorithm>
#include <cstring>

#include "emulator/caller_buffer.h"
#include "emulator/devices_protocols.h"
#include "platform/device_path.h"
#include "platform/guids.h"

namespace emu {
namespace devproto {

// ============================================================================================
// Load file
// ============================================================================================

EFI_STATUS EFIAPI NicLoadFile(EFI_LOAD_FILE_PROTOCOL *This, EFI_DEVICE_PATH_PROTOCOL *FilePath, BOOLEAN BootPolicy,
                              UINTN *BufferSize, VOID *Buffer) {
  if (This == nullptr || FilePath == nullptr || BufferSize == nullptr) return EFI_INVALID_PARAMETER;
  // The cast relies on the protocol structure sitting at the very start of LoadFileInstance.
  auto *L = reinterpret_cast<LoadFileInstance *>(This);
  // Counted before the policy and status checks, so refused requests count too; calls with null
  // arguments do not.
  ++*L->Calls;
  if (!BootPolicy) return EFI_UNSUPPORTED;  // a network boot device only answers boot requests
  if (EFI_ERROR(L->Nic->LoadStatus)) return L->Nic->LoadStatus;
  const std::vector<uint8_t> &Image = L->Nic->BootImage;
  if (Image.empty()) return EFI_NOT_FOUND;
  // A null Buffer is a size query whatever *BufferSize says. With a 1000-byte image, a caller
  // passing null gets 1000 back, allocates that much and calls again.
  if (Buffer == nullptr || *BufferSize < Image.size()) {
    *BufferSize = Image.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(Buffer, Image.data(), Image.size());
  *BufferSize = Image.size();
  return EFI_SUCCESS;
}

// ============================================================================================
// Firmware volume 2
// ============================================================================================

const FvFileData *FindFvFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, const EFI_GUID *Name) {
  const auto *F = reinterpret_cast<const Fv2Instance *>(This);
  // The first match wins if two files share a name. The pointer leads into the Files vector, so
  // adding files later can invalidate it.
  for (const FvFileData &D : F->Fv->Files)
    if (D.Name == *Name) return &D;
  return nullptr;
}

// Hands out Data: into the caller's buffer (truncated with a warning when short) or a new pool one.
EFI_STATUS HandOut(const std::vector<uint8_t> &Data, VOID **Buffer, UINTN *BufferSize) {
  // A null *Buffer asks for a pool allocation that then belongs to the caller. Buffer itself must
  // not be null here; both callers deal with that case first.
  if (*Buffer == nullptr) {
    VOID *P = AllocateFromPool(Data.size());
    // Both outputs are still untouched when the allocation fails.
    if (P == nullptr) return EFI_OUT_OF_RESOURCES;
    if (!Data.empty()) std::memcpy(P, Data.data(), Data.size());
    *Buffer = P;
    *BufferSize = Data.size();
    return EFI_SUCCESS;
  }
  if (*BufferSize < Data.size()) {
    // With 10 bytes of data and room for 4, the first 4 are copied. The status is a warning, so
    // EFI_ERROR does not treat it as a failure.
    std::memcpy(*Buffer, Data.data(), *BufferSize);
    return EFI_WARN_BUFFER_TOO_SMALL;
  }
  if (!Data.empty()) std::memcpy(*Buffer, Data.data(), Data.size());
  *BufferSize = Data.size();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FvGetAttributes(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, EFI_FV_ATTRIBUTES *A) {
  if (This == nullptr || A == nullptr) return EFI_INVALID_PARAMETER;
  *A = 0x0000000000000004ull | 0x0000000000000800ull;  // read enabled, memory mapped
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI FvSetAttributes(const EFI_FIRMWARE_VOLUME2_PROTOCOL *, EFI_FV_ATTRIBUTES *) { return EFI_UNSUPPORTED; }

EFI_STATUS EFIAPI FvReadFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, const EFI_GUID *Name, VOID **Buffer,
                             UINTN *BufferSize, EFI_FV_FILETYPE *FoundType, EFI_FV_FILE_ATTRIBUTES *Attributes,
                             UINT32 *AuthenticationStatus) {
  // Buffer is left out of this check on purpose, because null is the size query answered below.
  if (This == nullptr || Name == nullptr || BufferSize == nullptr || FoundType == nullptr || Attributes == nullptr ||
      AuthenticationStatus == nullptr)
    return EFI_INVALID_PARAMETER;
  const FvFileData *F = FindFvFile(This, Name);
  if (F == nullptr) return EFI_NOT_FOUND;
  *FoundType = F->Type;
  *Attributes = 0;
  *AuthenticationStatus = 0;
  if (Buffer == nullptr) {  // size and attributes only
    *BufferSize = F->Stream.size();
    return EFI_SUCCESS;
  }
  return HandOut(F->Stream, Buffer, BufferSize);
}

EFI_STATUS EFIAPI FvReadSection(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, const EFI_GUID *Name, EFI_SECTION_TYPE Type,
                                UINTN Instance, VOID **Buffer, UINTN *BufferSize, UINT32 *AuthenticationStatus) {
  if (This == nullptr || Name == nullptr || Buffer == nullptr || BufferSize == nullptr || AuthenticationStatus == nullptr)
    return EFI_INVALID_PARAMETER;
  const FvFileData *F = FindFvFile(This, Name);
  if (F == nullptr) return EFI_NOT_FOUND;
  *AuthenticationStatus = 0;
  // Instance plays no part here, and the stream includes the section headers and padding.
  if (Type == 0) return HandOut(F->Stream, Buffer, BufferSize);  // EFI_SECTION_ALL: the whole file
  UINTN Seen = 0;
  // Seen advances only on a matching type, because && stops early. For types 0x10, 0x19, 0x19,
  // asking for 0x19 with Instance 1 returns the third section. S.Data has no section header,
  // unlike the stream.
  for (const FvSectionData &S : F->Sections)
    if (S.Type == Type && Seen++ == Instance) return HandOut(S.Data, Buffer, BufferSize);
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI FvGetNextFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, VOID *Key, EFI_FV_FILETYPE *FileType,
                                EFI_GUID *NameGuid, EFI_FV_FILE_ATTRIBUTES *Attributes, UINTN *Size) {
  if (This == nullptr || Key == nullptr || FileType == nullptr || NameGuid == nullptr || Attributes == nullptr ||
      Size == nullptr)
    return EFI_INVALID_PARAMETER;
  const auto *Fv = reinterpret_cast<const Fv2Instance *>(This)->Fv;
  UINT64 Next;
  // Copied bytewise because Key is untyped and may be unaligned; it must have room for 8 bytes.
  std::memcpy(&Next, Key, sizeof Next);  // 0 at the start, else one past the last file handed out
  for (UINT64 i = Next; i < Fv->Files.size(); ++i) {
    const FvFileData &F = Fv->Files[i];
    // Type 0 matches every file. The found type is written back below, so a caller walking all
    // files must reset *FileType to 0 before each call.
    if (*FileType != 0 && *FileType != F.Type) continue;
    *FileType = F.Type;
    *NameGuid = F.Name;
    *Attributes = 0;
    *Size = F.Stream.size();
    // For types 7, 9, 7 and filter 7, the first call returns index 0 and stores 1; the second
    // skips index 1, returns index 2 and stores 3. When nothing is left, Key stays unchanged.
    UINT64 K = i + 1;
    std::memcpy(Key, &K, sizeof K);
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

// Appends to Fv->Files without clearing it, so a second call on the same state would list files
// twice.
void BuildFvFiles(const FirmwareVolumeDesc &D, FvState *Fv) {
  for (const FvFile &F : D.Files) {
    FvFileData Out{F.Name, F.Type, {}, {}};
    for (const FvSection &S : F.Sections) {
      // Padding goes before a section, never after the last. Five data bytes make a 9-byte
      // section, and a following one first adds 3 zeros to start at 12.
      Out.Sections.push_back({S.Type, S.Data});
      while (Out.Stream.size() % 4 != 0) Out.Stream.push_back(0);  // sections are 4-byte aligned
      // The size counts the 4-byte header as well: three little-endian size bytes, then the type.
      uint32_t Size = static_cast<uint32_t>(S.Data.size() + 4);
      Out.Stream.push_back(static_cast<uint8_t>(Size));
      Out.Stream.push_back(static_cast<uint8_t>(Size >> 8));
      Out.Stream.push_back(static_cast<uint8_t>(Size >> 16));
      Out.Stream.push_back(S.Type);
      Out.Stream.insert(Out.Stream.end(), S.Data.begin(), S.Data.end());
    }
    Fv->Files.push_back(std::move(Out));
  }
}

}  // namespace devproto
}  // namespace emu
