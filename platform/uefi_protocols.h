// UEFI and PI protocol definitions used by the drivers, written from the published UEFI and PI
// specifications. GUIDs live in platform/guids.h.
#pragma once

#include "platform/uefi_tables.h"

// ---- Loaded image ----------------------------------------------------------
struct EFI_LOADED_IMAGE_PROTOCOL {
  UINT32 Revision;
  EFI_HANDLE ParentHandle;
  EFI_SYSTEM_TABLE *SystemTable;
  EFI_HANDLE DeviceHandle;
  EFI_DEVICE_PATH_PROTOCOL *FilePath;
  VOID *Reserved;
  // Counts bytes, not characters: the option string u" /RecoveryBCD" with its NUL is 14 CHAR16
  // units, so 28 here.
  UINT32 LoadOptionsSize;
  VOID *LoadOptions;
  VOID *ImageBase;
  UINT64 ImageSize;
  EFI_MEMORY_TYPE ImageCodeType;
  EFI_MEMORY_TYPE ImageDataType;
  EFI_STATUS(EFIAPI *Unload)(EFI_HANDLE ImageHandle);
};
#define EFI_LOADED_IMAGE_PROTOCOL_REVISION 0x1000

// ---- PI status code ----------------------------------------------------------
typedef UINT32 EFI_STATUS_CODE_TYPE;
typedef UINT32 EFI_STATUS_CODE_VALUE;

// Keeps the low byte of a type and strips the severity above it: 0x80000002 (EFI_ERROR_CODE |
// EFI_ERROR_MAJOR) masks to 2.
#define EFI_STATUS_CODE_TYPE_MASK 0x000000FFu
// These are consecutive values, not flags. Compare the masked type for equality, since
// EFI_DEBUG_CODE (3) also has the bit of EFI_ERROR_CODE (2) set.
#define EFI_PROGRESS_CODE 0x00000001u
#define EFI_ERROR_CODE 0x00000002u
#define EFI_DEBUG_CODE 0x00000003u

#define EFI_ERROR_MINOR 0x40000000u
#define EFI_ERROR_MAJOR 0x80000000u
// Includes the EFI_ERROR_MAJOR bit, so a plain bit test for major also matches an unrecovered
// error.
#define EFI_ERROR_UNRECOVERED 0x90000000u

struct EFI_STATUS_CODE_DATA {
  // Size of this header; the payload starts that many bytes in, and the next field counts the
  // payload alone.
  UINT16 HeaderSize;
  UINT16 Size;
  EFI_GUID Type;
};
static_assert(sizeof(EFI_STATUS_CODE_DATA) == 20, "status code data header");

struct EFI_STATUS_CODE_PROTOCOL {
  EFI_STATUS(EFIAPI *ReportStatusCode)(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value,
                                       UINT32 Instance, const EFI_GUID *CallerId,
                                       const EFI_STATUS_CODE_DATA *Data);
};

// ---- Simple file system ------------------------------------------------------
struct EFI_FILE_PROTOCOL;
// The firmware fills in this table and callers reach each function by its offset, so the order and
// types of the members are a binary contract. Reordering them would call the wrong function.
struct EFI_FILE_PROTOCOL {
  UINT64 Revision;
  EFI_STATUS(EFIAPI *Open)(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle, const CHAR16 *FileName,
                           UINT64 OpenMode, UINT64 Attributes);
  EFI_STATUS(EFIAPI *Close)(EFI_FILE_PROTOCOL *This);
  EFI_STATUS(EFIAPI *Delete)(EFI_FILE_PROTOCOL *This);
  // BufferSize is the capacity going in and the bytes read coming out. At the end of a file the
  // call succeeds with 0, so a read loop must test the size as well as the status.
  EFI_STATUS(EFIAPI *Read)(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer);
  EFI_STATUS(EFIAPI *Write)(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer);
  EFI_STATUS(EFIAPI *GetPosition)(EFI_FILE_PROTOCOL *This, UINT64 *Position);
  EFI_STATUS(EFIAPI *SetPosition)(EFI_FILE_PROTOCOL *This, UINT64 Position);
  // A buffer that is too small gives EFI_BUFFER_TOO_SMALL and the needed size in BufferSize, so
  // callers usually ask once for the size, allocate, and ask again.
  EFI_STATUS(EFIAPI *GetInfo)(EFI_FILE_PROTOCOL *This, const EFI_GUID *InformationType, UINTN *BufferSize,
                              VOID *Buffer);
  EFI_STATUS(EFIAPI *SetInfo)(EFI_FILE_PROTOCOL *This, const EFI_GUID *InformationType, UINTN BufferSize,
                              VOID *Buffer);
  EFI_STATUS(EFIAPI *Flush)(EFI_FILE_PROTOCOL *This);
};

#define EFI_FILE_MODE_READ 0x0000000000000001ull
#define EFI_FILE_MODE_WRITE 0x0000000000000002ull
// Valid only together with read and write, which makes the full mode 0x8000000000000003.
#define EFI_FILE_MODE_CREATE 0x8000000000000000ull
#define EFI_FILE_READ_ONLY 0x01ull
#define EFI_FILE_HIDDEN 0x02ull
#define EFI_FILE_SYSTEM 0x04ull
#define EFI_FILE_DIRECTORY 0x10ull
#define EFI_FILE_ARCHIVE 0x20ull

struct EFI_FILE_INFO {
  UINT64 Size;
  UINT64 FileSize;
  UINT64 PhysicalSize;
  EFI_TIME CreateTime;
  EFI_TIME LastAccessTime;
  EFI_TIME ModificationTime;
  UINT64 Attribute;
  // First unit of a NUL-terminated name that runs past the struct. Size covers the whole record
  // with the name, so sizeof(EFI_FILE_INFO) is not enough for a buffer.
  CHAR16 FileName[1];
};

struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL;
struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL {
  UINT64 Revision;
  EFI_STATUS(EFIAPI *OpenVolume)(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, EFI_FILE_PROTOCOL **Root);
};

// ---- Block I/O ---------------------------------------------------------------
struct EFI_BLOCK_IO_MEDIA {
  // Passed back in each block transfer; after a media change the old value is refused, so read it
  // afresh rather than caching it.
  UINT32 MediaId;
  BOOLEAN RemovableMedia;
  BOOLEAN MediaPresent;
  BOOLEAN LogicalPartition;
  BOOLEAN ReadOnly;
  BOOLEAN WriteCaching;
  UINT32 BlockSize;
  UINT32 IoAlign;
  // The last valid address, not a count: with 512-byte blocks, 2047 means 2048 blocks, or 1 MiB.
  EFI_LBA LastBlock;
  EFI_LBA LowestAlignedLba;
  UINT32 LogicalBlocksPerPhysicalBlock;
  UINT32 OptimalTransferLengthGranularity;
};

struct EFI_BLOCK_IO_PROTOCOL;
struct EFI_BLOCK_IO_PROTOCOL {
  UINT64 Revision;
  EFI_BLOCK_IO_MEDIA *Media;
  EFI_STATUS(EFIAPI *Reset)(EFI_BLOCK_IO_PROTOCOL *This, BOOLEAN ExtendedVerification);
  EFI_STATUS(EFIAPI *ReadBlocks)(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize,
                                 VOID *Buffer);
  EFI_STATUS(EFIAPI *WriteBlocks)(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize,
                                  VOID *Buffer);
  EFI_STATUS(EFIAPI *FlushBlocks)(EFI_BLOCK_IO_PROTOCOL *This);
};

// ---- Load file -----------------------------------------------------------------
struct EFI_LOAD_FILE_PROTOCOL;
struct EFI_LOAD_FILE_PROTOCOL {
  EFI_STATUS(EFIAPI *LoadFile)(EFI_LOAD_FILE_PROTOCOL *This, EFI_DEVICE_PATH_PROTOCOL *FilePath,
                               BOOLEAN BootPolicy, UINTN *BufferSize, VOID *Buffer);
};

// ---- DXE services (PI): only the header and the dispatcher entry are used here ---
struct DXE_SERVICES_TABLE_HEADER_ONLY {
  EFI_TABLE_HEADER Hdr;
};

// ---- HOB list (PI) -----------------------------------------------------------
#define EFI_HOB_TYPE_HANDOFF 0x0001
#define EFI_HOB_TYPE_GUID_EXTENSION 0x0004
#define EFI_HOB_TYPE_END_OF_HOB_LIST 0xFFFF

struct EFI_HOB_GENERIC_HEADER {
  UINT16 HobType;
  // Length of the whole HOB, this header included. A walk adds it to the current address to reach
  // the next HOB and stops at EFI_HOB_TYPE_END_OF_HOB_LIST.
  UINT16 HobLength;
  UINT32 Reserved;
};
