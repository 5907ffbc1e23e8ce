// ZqVmTestLoader.efi: a stand-in for an operating system loader in the VM scenarios. When started
// it reports over COM1 what a loader sees of the boot that started it, then returns:
//
//   ZQVM LOADER PATH <text>                 its own full device path as started (UEFI text form)
//   ZQVM LOADER OPTIONS <size> <hex> <text> the load options it received: their size in bytes,
//                                           lower-case hex, and the UCS-2 text when they are one
//                                           ("-" otherwise, and both "-" when there are none)
//   ZQVM LOADER BOOTCURRENT <XXXX|absent>   the BootCurrent variable (4 upper-case hex digits)
//   ZQVM LOADER STATUSFILE <status>         only when its status file exists but cannot be used
//   ZQVM LOADER RETURN <status>             what it returns (16 hex digits)
//
// The status it returns comes from the file next to it named like the image with ".status"
// appended (\EFI\ZQ\LOADER.EFI -> \EFI\ZQ\LOADER.EFI.status): ASCII, one hexadecimal EFI_STATUS
// with or without "0x" (e.g. "800000000000000E"), optionally followed by a line break. Without
// that file it returns EFI_SUCCESS; a file it cannot read or parse makes it return EFI_LOAD_ERROR,
// so that a mistyped file never passes as a success.
#include "platform/device_path.h"
#include "platform/guids.h"
#include "platform/memory.h"
#include "platform/services.h"
#include "platform/strings.h"
#include "vm/harness/esp.h"
#include "vm/harness/serial.h"

static constexpr EFI_GUID gVmTestLoaderCallerId = {0x3D0B8E52, 0x71A6, 0x4C19, {0x8F, 0x2E, 0x56, 0xC1, 0x0A, 0x94, 0xD3, 0x7B}};
const EFI_GUID *gCallerId = &gVmTestLoaderCallerId;

namespace {

constexpr UINTN kMaxPath = 0x10000;
constexpr UINTN kMaxStatusFile = 256;
constexpr UINTN kMaxFileName = 512;  // characters of the image's file path

// The image's full device path as started: the loaded-image device path when the firmware
// publishes one, else the device's path followed by the image's file path. A new pool path.
EFI_DEVICE_PATH_PROTOCOL *OwnFullPath(const EFI_LOADED_IMAGE_PROTOCOL *Image) {
  auto *Full = HandleInterface<EFI_DEVICE_PATH_PROTOCOL>(gImageHandle, gEfiLoadedImageDevicePathProtocolGuid);
  if (Full != nullptr && DevicePathSizeBounded(Full, kMaxPath) != 0) return DuplicateDevicePath(Full);
  if (Image == nullptr) return nullptr;
  EFI_DEVICE_PATH_PROTOCOL *Device = HandleDevicePath(Image->DeviceHandle);
  if (Device == nullptr) return Image->FilePath != nullptr ? DuplicateDevicePath(Image->FilePath) : nullptr;
  return AppendDevicePath(Device, Image->FilePath);
}

// The image's file name on its volume: its file-path nodes joined (a path may be split over
// several nodes). False when the path has no file-path node or the name does not fit.
bool OwnFileName(const EFI_DEVICE_PATH_PROTOCOL *FilePath, CHAR16 *Name, UINTN NameChars) {
  Name[0] = 0;
  if (FilePath == nullptr) return false;
  UINTN Used = 0;
  DevicePathNode Node(FilePath, kMaxPath);
  while (Node.IsValid() && !Node.IsEndEntire()) {
    const EFI_DEVICE_PATH_PROTOCOL *Raw = Node.Raw();
    if (Raw->Type == MEDIA_DEVICE_PATH && Raw->SubType == MEDIA_FILEPATH_DP) {
      const auto *Text = reinterpret_cast<const CHAR16 *>(Raw + 1);
      UINTN Chars = StrnLen(Text, (Node.Length() - sizeof(EFI_DEVICE_PATH_PROTOCOL)) / sizeof(CHAR16));
      // Joined with one separator between parts, whichever side carries it.
      if (Used > 0 && Name[Used - 1] != L'\\' && Chars > 0 && Text[0] != L'\\') {
        if (Used + 1 >= NameChars) return false;
        Name[Used++] = L'\\';
      }
      if (Used + Chars >= NameChars) return false;
      CopyMem(Name + Used, Text, Chars * sizeof(CHAR16));
      Used += Chars;
      Name[Used] = 0;
    }
    Node = Node.Next();
  }
  return Used > 0;
}

// Parses "[0x]HEX[\r][\n]" into a status.
bool ParseStatus(const UINT8 *Text, UINTN Size, EFI_STATUS *Status) {
  while (Size > 0 && (Text[Size - 1] == '\n' || Text[Size - 1] == '\r' || Text[Size - 1] == ' ')) --Size;
  UINTN At = 0;
  if (Size >= 2 && Text[0] == '0' && (Text[1] == 'x' || Text[1] == 'X')) At = 2;
  if (At == Size || Size - At > 16) return false;
  UINT64 Value = 0;
  for (; At < Size; ++At) {
    UINT8 C = Text[At];
    UINT64 Digit;
    if (C >= '0' && C <= '9') {
      Digit = C - '0';
    } else if (C >= 'a' && C <= 'f') {
      Digit = C - 'a' + 10;
    } else if (C >= 'A' && C <= 'F') {
      Digit = C - 'A' + 10;
    } else {
      return false;
    }
    Value = (Value << 4) | Digit;
  }
  *Status = static_cast<EFI_STATUS>(Value);
  return true;
}

// The status chosen by the file next to the image; EFI_SUCCESS without one.
EFI_STATUS ChosenStatus(const EFI_LOADED_IMAGE_PROTOCOL *Image) {
  static constexpr CHAR16 kSuffix[] = u".status";
  CHAR16 Name[kMaxFileName + sizeof(kSuffix) / sizeof(CHAR16)];
  if (Image == nullptr || !OwnFileName(Image->FilePath, Name, kMaxFileName)) return EFI_SUCCESS;
  StrCatS(Name, sizeof(Name) / sizeof(CHAR16), kSuffix);
  PoolBuffer Contents;
  EFI_STATUS Read = vm::ReadEspFile(Name, kMaxStatusFile, &Contents);
  if (Read == EFI_NOT_FOUND) return EFI_SUCCESS;
  EFI_STATUS Chosen = EFI_SUCCESS;
  if (EFI_ERROR(Read) || !ParseStatus(static_cast<const UINT8 *>(Contents.Data()), Contents.Size(), &Chosen)) {
    vm::ReportLine("LOADER").Text("STATUSFILE").Status(EFI_ERROR(Read) ? Read : EFI_INVALID_PARAMETER);
    return EFI_LOAD_ERROR;
  }
  return Chosen;
}

// True when the options are a UCS-2 string of printable characters, with or without its
// terminating null (what a boot manager passes as a command line).
bool IsPrintableUcs2(const VOID *Data, UINTN Size) {
  if (Data == nullptr || Size < sizeof(CHAR16) || Size % sizeof(CHAR16) != 0) return false;
  const auto *Text = static_cast<const UINT8 *>(Data);
  UINTN Chars = Size / sizeof(CHAR16);
  for (UINTN i = 0; i < Chars; ++i) {
    UINT16 C = static_cast<UINT16>(Text[2 * i] | (Text[2 * i + 1] << 8));
    if (C == 0) return i == Chars - 1 && i > 0;
    if (C < 0x20 || C > 0x7E) return false;
  }
  return true;
}

VOID ReportPath(const EFI_LOADED_IMAGE_PROTOCOL *Image) {
  vm::ReportLine Line("LOADER");
  Line.Text("PATH");
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> Path(OwnFullPath(Image));
  UINTN Size = Path ? DevicePathSizeBounded(Path.Get(), kMaxPath) : 0;
  PoolPtr<CHAR16> Text(Size != 0 ? DevicePathToText(Path.Get(), Size) : nullptr);
  if (!Text) {
    Line.Text("-");
    return;
  }
  Line.Ucs2(Text.Get(), 4096);
}

VOID ReportOptions(const EFI_LOADED_IMAGE_PROTOCOL *Image) {
  vm::ReportLine Line("LOADER");
  Line.Text("OPTIONS");
  const VOID *Data = Image != nullptr ? Image->LoadOptions : nullptr;
  UINTN Size = (Image != nullptr && Data != nullptr) ? Image->LoadOptionsSize : 0;
  Line.Decimal(Size).Bytes(Data, Size);
  if (!IsPrintableUcs2(Data, Size)) {
    Line.Text("-");
    return;
  }
  // The text without its terminator; the copy gets one in every case.
  UINTN Chars = Size / sizeof(CHAR16);
  PoolPtr<CHAR16> Copy(static_cast<CHAR16 *>(AllocateZeroPool((Chars + 1) * sizeof(CHAR16))));
  if (!Copy) {
    Line.Text("-");
    return;
  }
  CopyMem(Copy.Get(), Data, Size);
  Line.Ucs2(Copy.Get(), Chars);
}

VOID ReportBootCurrent() {
  vm::ReportLine Line("LOADER");
  Line.Text("BOOTCURRENT");
  UINT16 Current = 0;
  UINTN Size = sizeof(Current);
  UINT32 Attributes = 0;
  EFI_STATUS Status =
      gRT->GetVariable(u"BootCurrent", &gEfiGlobalVariableGuid, &Attributes, &Size, &Current);
  if (Status == EFI_NOT_FOUND) {
    Line.Text("absent");
  } else if (EFI_ERROR(Status) || Size != sizeof(Current)) {
    // A BootCurrent of the wrong size is shown as the status of reading it.
    Line.Text("unreadable").Status(EFI_ERROR(Status) ? Status : EFI_BAD_BUFFER_SIZE);
  } else {
    Line.Hex(Current, 4);
  }
}

}  // namespace

extern "C" EFI_STATUS EFIAPI ZqVmTestLoaderEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  InitializeLibrary(ImageHandle, SystemTable);
  auto *Image = HandleInterface<EFI_LOADED_IMAGE_PROTOCOL>(ImageHandle, gEfiLoadedImageProtocolGuid);
  ReportPath(Image);
  ReportOptions(Image);
  ReportBootCurrent();
  EFI_STATUS Status = ChosenStatus(Image);
  vm::ReportLine("LOADER").Text("RETURN").Status(Status).End();
  // Whatever the firmware writes to the serial console next starts on a line of its own.
  vm::SerialWrite("\r\n");
  return Status;
}
