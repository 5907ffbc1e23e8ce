// Device-path expansion and image loading of the boot manager library.
//
// A load option often carries a short path: a hard-drive partition node alone, a USB class or WWID
// node with only its controller prefix, a firmware-volume file node, or a removable-media path
// without a file name. ResolveLoadOptionFile turns such a path into the full path, connecting the
// devices on the way, and reads the image into memory for LoadImage:
//
//   EFI_DEVICE_PATH_PROTOCOL *Path = DuplicateDevicePath(Option->FilePath);
//   UINTN Size = 0;
//   VOID *Image = ResolveLoadOptionFile(&Path, &Size);   // Path now the full path (or null)
//   if (Image != nullptr) { ... LoadImage(FALSE, gImageHandle, Path, Image, Size, &Handle) ... }
//   FreePool(Image);
//   FreePool(Path);
//
// Expanded hard-drive paths are cached in the non-volatile variable HDDP (namespace
// gHddpVariableGuid): a multi-instance device path, each instance the full path of a partition that
// once matched a short-form option, most recently used first, as many as fit in HDDP_MAX_SIZE bytes.
//
// Every path handed in is walked within its own bounds (a malformed node stops the walk with a
// "no"/null result); every buffer and path built on the way is freed on every return.
#pragma once

#include "platform/device_path.h"
#include "platform/uefi_device_protocols.h"

// Name of the cache variable of expanded hard-drive paths.
inline constexpr const CHAR16 *HDDP_VARIABLE_NAME = u"HDDP";
// Sized by bytes, not by a count of instances, so that it holds every partition a machine with
// many short-form options expands (the stored format has no limit of its own): a cache smaller than
// the disks a pass expands would miss, and connect everything, on every pass. The bound keeps the
// variable, with its name and header, within a variable service's 64 KiB; the oldest instances go
// first. A pass whose own expansions do not all fit keeps the most recent ones, and EndHddpPass
// reports EFI_BAD_BUFFER_SIZE (after writing what fits).
inline constexpr UINTN HDDP_MAX_SIZE = 0x10000 - 0x400;
// Both writes of HDDP keep one attribute set: a variable service refuses to change the attributes of
// an existing variable, so a move-to-front with other attributes would silently never happen.
inline constexpr UINT32 HDDP_VARIABLE_ATTRIBUTES =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// A pass that expands many short-form paths brackets them with these: between the two, HDDP is
// read once, its changes (moves to the front, new instances) stay in memory, every controller is
// connected at most once, and EndHddpPass writes the final cache once, only when its bytes changed
// (the status of that write; EFI_BAD_BUFFER_SIZE when instances found in this pass had to be
// dropped to stay within HDDP_MAX_SIZE; EFI_NOT_STARTED without a pass). Outside a pass every
// change is written at once.
VOID BeginHddpPass();
EFI_STATUS EndHddpPass();

// TRUE when Size bytes at Data are a well-formed HDDP cache: whole nodes, instances separated by
// end-of-instance nodes, and an end-of-entire node that ends exactly at Size.
BOOLEAN IsValidHddpCache(const UINT8 *Data, UINTN Size);

// The removable-media default file.
inline constexpr const CHAR16 *DEFAULT_REMOVABLE_FILE_NAME = u"\\EFI\\BOOT\\BOOTX64.EFI";

// Hard-drive node signature types.
inline constexpr UINT8 SIGNATURE_TYPE_MBR = 0x01;
inline constexpr UINT8 SIGNATURE_TYPE_GUID = 0x02;

// USB class node wildcards.
inline constexpr UINT16 USB_CLASS_ANY_ID = 0xFFFF;
inline constexpr UINT8 USB_CLASS_ANY_CLASS = 0xFF;

// PCI class of USB host controllers (serial bus / USB).
inline constexpr UINT8 PCI_CLASS_SERIAL = 0x0C;
inline constexpr UINT8 PCI_CLASS_SERIAL_USB = 0x03;

// A device path and the number of bytes it may occupy. A bare pointer (a path built by this system,
// a validated option path, a handle's path) converts implicitly and is bounded by
// DEVICE_PATH_MAX_SIZE; bytes of known size (a variable, a test buffer) pass their size, and no
// walk then looks past it.
struct BoundedPath {
  BoundedPath(const EFI_DEVICE_PATH_PROTOCOL *P) : Path(P), MaxSize(DEVICE_PATH_MAX_SIZE) {}
  BoundedPath(const VOID *P, UINTN Size) : Path(static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(P)), MaxSize(Size) {}
  const EFI_DEVICE_PATH_PROTOCOL *Path;
  UINTN MaxSize;
};

// ---- Image header checks of the default file --------------------------------------------------
inline constexpr UINTN DOS_HEADER_SIZE = 64;
inline constexpr UINTN DOS_HEADER_PE_OFFSET = 0x3C;
// PE signature (4) + COFF file header (20) + PE32+ optional header (240).
inline constexpr UINTN PE_HEADER_READ_SIZE = 264;
inline constexpr UINTN PE_MACHINE_OFFSET = 4;
inline constexpr UINTN PE_OPTIONAL_MAGIC_OFFSET = 24;
inline constexpr UINTN PE_SUBSYSTEM_OFFSET = 24 + 68;  // same place in PE32 and PE32+
inline constexpr UINT16 PE_MAGIC_PE32 = 0x10B;
inline constexpr UINT16 PE_MAGIC_PE32_PLUS = 0x20B;
inline constexpr UINT16 PE_MACHINE_X64 = 0x8664;
inline constexpr UINT16 PE_MACHINE_EBC = 0x0EBC;
inline constexpr UINT16 PE_SUBSYSTEM_EFI_APPLICATION = 10;

// The PE offset stored in a DOS header (DosSize bytes); 0 when the header is too short or does not
// start with "MZ".
UINT32 DefaultFilePeOffset(const UINT8 *DosHeader, UINTN DosSize, UINT64 FileSize);
// TRUE when the PeSize bytes read at the PE offset start with "PE\0\0" and name an x64 or EBC EFI
// application (PE32 or PE32+ magic). Looks at no byte beyond PeSize.
BOOLEAN PeHeaderIsDefaultApplication(const UINT8 *PeHeader, UINTN PeSize);

// ---- Path comparisons --------------------------------------------------------------------------
// TRUE when A's PCI nodes are answered, in order, by B's PCI nodes with the same device and function
// (B may have more), and A's nodes without its end node occur as a contiguous run of nodes in B.
// A path without nodes, or a malformed A or B, gives FALSE.
BOOLEAN DevicePathMatches(BoundedPath A, BoundedPath B);
// TRUE when the first hard-drive node of Path has Node's partition format and signature type and an
// equal signature (MBR: 32 bits, GPT: 16 bytes). Partition number, start and size are not compared;
// other signature types never match.
BOOLEAN HardDriveNodesMatch(BoundedPath Path, const HARDDRIVE_DEVICE_PATH *Node);
// USB class node 3/0x0F against a device: IDs unless 0xFFFF, class triple (the interface's when the
// device class is 0) unless 0xFF.
BOOLEAN UsbClassMatches(EFI_USB_IO_PROTOCOL *UsbIo, const USB_CLASS_DEVICE_PATH *Node);
// USB WWID node 3/0x10 against a device: IDs and interface number equal, and for some supported
// language the serial-number string ends with the node's serial text (a trailing NUL in the node
// does not count).
BOOLEAN UsbWwidMatches(EFI_USB_IO_PROTOCOL *UsbIo, const USB_WWID_DEVICE_PATH *Node);

// ---- Connecting ------------------------------------------------------------------------------
// Connects every controller along Path, each non-recursively with the rest of the path as remaining
// path. When the same handle owns the longest prefix twice in a row, runs the DXE dispatcher (only at
// TPL_APPLICATION) and goes on while it dispatches something; otherwise EFI_NOT_FOUND (or the
// dispatcher's error). A malformed path: EFI_INVALID_PARAMETER.
EFI_STATUS ConnectDevicePath(BoundedPath Path);
// For a USB class or WWID node: connects every USB host controller (PCI 0x0C/0x03) non-recursively
// with the node as remaining path. EFI_NOT_FOUND when no connect succeeded; EFI_INVALID_PARAMETER
// for any other node.
EFI_STATUS ConnectUsbForNode(const EFI_DEVICE_PATH_PROTOCOL *Node);
// TRUE when Handle carries EFI_PCI_IO_PROTOCOL of a USB host controller (PCI class 0C/03).
BOOLEAN IsUsbHostController(EFI_HANDLE Handle);

// ---- Expansion and loading ----------------------------------------------------------------------
// Full path (pool) for a path that starts with a hard-drive node, through the HDDP cache and, on a
// miss, a full connect; null when no partition matches.
EFI_DEVICE_PATH_PROTOCOL *ExpandHardDrivePath(BoundedPath Path);
// For MemoryMapped/FvFile/End: keeps *Path when its volume holds the file, otherwise replaces it
// (freeing the old one) with the path of the first volume that does (this image's volume first);
// EFI_NOT_FOUND with *Path null when none does.
EFI_STATUS LocateFirmwareVolumeFile(EFI_DEVICE_PATH_PROTOCOL **Path);
// Reads the image a full path names: a firmware-volume file (its PE32 section, else the whole file),
// a file on a simple file system (not a directory), or a load-file device (boot policy TRUE). Null
// with *FileSize 0 when there is none. *AuthenticationStatus is the volume's, else 0.
VOID *ReadImageFile(BoundedPath Path, UINTN *FileSize, UINT32 *AuthenticationStatus);
// Handle of the first file system under Path whose default file is an x64/EBC EFI application;
// volumes carrying EXCLUDED_VOLUME_PROTOCOL are skipped unless their path has a USB node. Null when
// there is none.
EFI_HANDLE FindDefaultFileVolume(BoundedPath Path);
// The handle's device path (empty for a null handle) followed by one file-path node for FileName and
// an end node; null on exhaustion or a malformed handle path.
EFI_DEVICE_PATH_PROTOCOL *AppendFileNode(EFI_HANDLE Handle, const CHAR16 *FileName);
// Expands *Path, reads the image and returns it (pool, *FileSize bytes); *Path becomes the full path
// that was used. Nothing found: *Path freed and set to null, result null. The caller frees both.
VOID *ResolveLoadOptionFile(EFI_DEVICE_PATH_PROTOCOL **Path, UINTN *FileSize);
