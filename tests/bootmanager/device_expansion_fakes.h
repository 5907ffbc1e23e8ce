// Small stand-ins for the device protocols that device-path expansion and image loading use, and a
// fixture that puts them on handles of the emulator's protocol database.
//
//   class MyTest : public DeviceExpansionTest {};
//   TEST_F(MyTest, ReadsFile) {
//     FakeFileSystem &Fs = AddFileSystem(dpb::Path({dpb::Pci(2, 0)}));
//     Fs.AddFile(u"\\EFI\\BOOT\\BOOTX64.EFI", peimg::Build({}));
//     ... ReadImageFile(...) ...
//     EXPECT_EQ(Fs.OpenFiles(), 0);
//   }
//
// Each stand-in's first member is its protocol's function table; static functions bounce every
// call into the object. Buffers handed to driver code come from the boot-services pool, as the
// firmware's do, so that the driver frees them with FreePool.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/guids.h"
#include "platform/services.h"
#include "platform/uefi_device_protocols.h"
#include "tests/support/device_path_bytes.h"
#include "tests/support/emulator_fixture.h"

// Copies Size bytes into a fresh boot-services pool buffer that the receiver owns and must free
// with FreePool. Empty data still gets a one-byte allocation, so a null result means only that the
// allocation failed. The copy itself is skipped for Size 0, where an empty container may supply a
// null Data.
inline void *PoolCopy(const void *Data, size_t Size) {
  void *P = nullptr;
  if (gBS->AllocatePool(EfiBootServicesData, Size == 0 ? 1 : Size, &P) != EFI_SUCCESS) return nullptr;
  if (Size != 0) std::memcpy(P, Data, Size);
  return P;
}

// ---- Block I/O -------------------------------------------------------------------------------
struct FakeBlockIo {
  EFI_BLOCK_IO_PROTOCOL Protocol;
  EFI_BLOCK_IO_MEDIA Media = {};
  int Reads = 0;

  FakeBlockIo() {
    Protocol = {};
    // The table points into this very object, so the object has to stay at one address while
    // driver code uses it.
    Protocol.Media = &Media;
    Protocol.ReadBlocks = ReadBlocks;
    Media.BlockSize = 512;
    Media.MediaPresent = TRUE;
    // LastBlock is the highest valid block number, not a count: 1023 means 1024 blocks, and at 512
    // bytes each the device holds 524288 bytes.
    Media.LastBlock = 1023;
  }
  // The media id and block number are ignored: every read counts once in Reads and fills the whole
  // buffer with zeros, so no signature or partition table is ever found in it.
  static EFI_STATUS EFIAPI ReadBlocks(EFI_BLOCK_IO_PROTOCOL *This, UINT32, EFI_LBA, UINTN Size, VOID *Buffer) {
    auto *Self = reinterpret_cast<FakeBlockIo *>(This);
    ++Self->Reads;
    std::memset(Buffer, 0, Size);
    return EFI_SUCCESS;
  }
};
// Only for a standard-layout type does the address of the object equal that of its first member,
// which the casts from This depend on. Adding a virtual function, for example, would stop the
// build here.
static_assert(std::is_standard_layout_v<FakeBlockIo>);

// ---- USB I/O ---------------------------------------------------------------------------------
struct FakeUsbIo {
  EFI_USB_IO_PROTOCOL Protocol;
  EFI_USB_DEVICE_DESCRIPTOR Device = {};
  EFI_USB_INTERFACE_DESCRIPTOR Interface = {};
  // Hosted containers live behind a pointer so that the class stays standard-layout.
  struct Strings {
    std::vector<UINT16> Languages = {0x0409};
    std::map<UINT16, std::u16string> Serials;  // language -> serial-number string
  };
  Strings *S = new Strings;

  // The destructor deletes S, so a copied object would delete the same Strings twice.
  FakeUsbIo(const FakeUsbIo &) = delete;
  FakeUsbIo &operator=(const FakeUsbIo &) = delete;
  ~FakeUsbIo() { delete S; }
  FakeUsbIo() {
    Protocol = {};
    Protocol.UsbGetDeviceDescriptor = GetDevice;
    Protocol.UsbGetInterfaceDescriptor = GetInterface;
    Protocol.UsbGetStringDescriptor = GetString;
    Protocol.UsbGetSupportedLanguages = GetLanguages;
    Device.Length = 18;
    Device.DescriptorType = 1;
    Device.IdVendor = 0x5A51;
    Device.IdProduct = 0x0001;
    // GetString answers for this string index only; a test that changes it changes which index is
    // accepted.
    Device.StrSerialNumber = 3;
    Interface.Length = 9;
    Interface.DescriptorType = 4;
    Interface.InterfaceClass = 0x08;
    Interface.InterfaceSubClass = 0x06;
    Interface.InterfaceProtocol = 0x50;
  }
  static FakeUsbIo *Of(EFI_USB_IO_PROTOCOL *This) { return reinterpret_cast<FakeUsbIo *>(This); }
  static EFI_STATUS EFIAPI GetDevice(EFI_USB_IO_PROTOCOL *This, EFI_USB_DEVICE_DESCRIPTOR *Out) {
    *Out = Of(This)->Device;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI GetInterface(EFI_USB_IO_PROTOCOL *This, EFI_USB_INTERFACE_DESCRIPTOR *Out) {
    *Out = Of(This)->Interface;
    return EFI_SUCCESS;
  }
  // Serves the serial number alone, and only in a language present in Serials. That map starts
  // empty, so a test must fill it before any string is found. The result is a pool copy including
  // the terminator: "AB" takes (2 + 1) * 2 = 6 bytes, and the caller frees it.
  static EFI_STATUS EFIAPI GetString(EFI_USB_IO_PROTOCOL *This, UINT16 Lang, UINT8 Index, CHAR16 **Out) {
    FakeUsbIo *Self = Of(This);
    auto It = Self->S->Serials.find(Lang);
    if (Index != Self->Device.StrSerialNumber || It == Self->S->Serials.end()) return EFI_NOT_FOUND;
    *Out = static_cast<CHAR16 *>(PoolCopy(It->second.c_str(), (It->second.size() + 1) * 2));
    return EFI_SUCCESS;
  }
  // Unlike GetString, this hands out the fake's own storage, which the caller must not free. Size
  // is in bytes, so the single default language gives 2. Changing Languages afterwards can
  // invalidate a table already handed out.
  static EFI_STATUS EFIAPI GetLanguages(EFI_USB_IO_PROTOCOL *This, UINT16 **Table, UINT16 *Size) {
    FakeUsbIo *Self = Of(This);
    *Table = Self->S->Languages.data();
    *Size = static_cast<UINT16>(Self->S->Languages.size() * 2);
    return EFI_SUCCESS;
  }
};
static_assert(std::is_standard_layout_v<FakeUsbIo>);

// ---- PCI I/O (class code only) -------------------------------------------------------------------
struct FakePciIo {
  EFI_PCI_IO_PROTOCOL Protocol;
  UINT8 ClassCode[3] = {};  // programming interface, sub-class, base class

  FakePciIo(UINT8 Base, UINT8 Sub, UINT8 ProgIf) {
    Protocol = {};
    Protocol.Pci.Read = ConfigRead;
    // The arguments come with the base class first, but configuration space stores the lowest byte
    // first. FakePciIo(1, 8, 2) therefore puts 2 at offset 9, 8 at offset 10 and 1 at offset 11.
    ClassCode[0] = ProgIf;
    ClassCode[1] = Sub;
    ClassCode[2] = Base;
  }
  static EFI_STATUS EFIAPI ConfigRead(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT32 Offset,
                                      UINTN Count, VOID *Buffer) {
    auto *Self = reinterpret_cast<FakePciIo *>(This);
    // Offset and Count are treated as bytes below, so wider accesses are refused rather than
    // answered wrongly.
    if (Width != EfiPciIoWidthUint8) return EFI_UNSUPPORTED;
    auto *Out = static_cast<UINT8 *>(Buffer);
    for (UINTN I = 0; I < Count; ++I) {
      UINT32 At = Offset + static_cast<UINT32>(I);
      // Offsets outside 9 to 11 read as zero. A read of 4 bytes from offset 8 gives one zero and
      // then the three class-code bytes.
      Out[I] = At >= 9 && At < 12 ? Self->ClassCode[At - 9] : 0;
    }
    return EFI_SUCCESS;
  }
};
static_assert(std::is_standard_layout_v<FakePciIo>);

// ---- Simple file system ----------------------------------------------------------------------
// Names are case-insensitive; directories exist implicitly above every file and explicitly when
// added. Open accepts absolute ("\A\B") and relative names.
class FakeFileSystem;
struct FakeFile {
  EFI_FILE_PROTOCOL Protocol;
  // Not owned. The file system owns this object through its Handles list, so the pointer stays
  // valid as long as the FakeFile exists.
  FakeFileSystem *Owner;
  std::string Path;  // lower case, no trailing backslash; "" is the root
  UINT64 Position;
};
static_assert(std::is_standard_layout_v<FakeFile>);

// OpenVolume and Open both create a FakeFile through NewFile, and the calls made on that file find
// their way back through Owner to the shared Tree. File contents are looked up by path at each
// call rather than stored in the handle, so each handle carries just its path and position.
class FakeFileSystem {
 public:
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL Protocol;

  // Copying would share T_ between two destructors, and the open files would still name the first
  // object as Owner.
  FakeFileSystem(const FakeFileSystem &) = delete;
  FakeFileSystem &operator=(const FakeFileSystem &) = delete;
  ~FakeFileSystem() { delete T_; }
  FakeFileSystem() {
    Protocol = {};
    Protocol.Revision = 0x00010000;
    Protocol.OpenVolume = OpenVolume;
  }
  // The name is normalized before it becomes the key, so adding a name that differs only in case
  // or outer backslashes replaces the earlier data.
  void AddFile(const std::u16string &Name, std::vector<uint8_t> Data) { T_->Files[Normal(Name)] = std::move(Data); }
  void AddDirectory(const std::u16string &Name) { T_->Dirs.insert({Normal(Name), true}); }
  // Opens minus closes, with the root from OpenVolume included; zero at the end of a test shows
  // that driver code closed everything it opened.
  int OpenFiles() const { return Open_; }
  // Total opens so far; closing a file does not lower it.
  int Opens() const { return Opens_; }

 // Everything below is plain state and bounce functions (public: the class stays standard-layout).
  static std::string Normal(const std::u16string &Name) {
    std::string S;
    // Only A to Z are folded, and each UTF-16 unit is narrowed to one char, so names are expected
    // to be ASCII. After the trimming below, "\EFI\BOOT\" becomes "efi\boot".
    for (char16_t C : Name) S.push_back(static_cast<char>(C >= u'A' && C <= u'Z' ? C - u'A' + u'a' : C));
    while (!S.empty() && S.front() == '\\') S.erase(S.begin());
    while (!S.empty() && S.back() == '\\') S.pop_back();
    return S;
  }
  bool IsDirectory(const std::string &P) const {
    if (P.empty() || T_->Dirs.count(P)) return true;
    // A directory exists implicitly if some file lies below it. The character after the prefix
    // must be a backslash: with "efi\boot\a.efi" stored, "efi" is a directory but "ef" is not. The
    // size test keeps that index in range.
    for (auto &F : T_->Files)
      if (F.first.size() > P.size() && F.first.compare(0, P.size(), P) == 0 && F.first[P.size()] == '\\') return true;
    return false;
  }
  bool Exists(const std::string &P) const { return T_->Files.count(P) != 0 || IsDirectory(P); }

  // Every call makes a separate object, so two opens of one path have independent positions.
  // Handles stores pointers, so growing the list does not move a FakeFile whose Protocol address
  // was already given out.
  FakeFile *NewFile(const std::string &P) {
    auto F = std::make_unique<FakeFile>();
    F->Protocol = {};
    F->Protocol.Revision = 0x00010000;
    F->Protocol.Open = Open;
    F->Protocol.Close = Close;
    F->Protocol.Read = Read;
    F->Protocol.GetInfo = GetInfo;
    F->Protocol.SetPosition = SetPosition;
    F->Owner = this;
    F->Path = P;
    F->Position = 0;
    T_->Handles.push_back(std::move(F));
    ++Open_;
    ++Opens_;
    return T_->Handles.back().get();
  }
  static FakeFile *Of(EFI_FILE_PROTOCOL *This) { return reinterpret_cast<FakeFile *>(This); }
  static EFI_STATUS EFIAPI OpenVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, EFI_FILE_PROTOCOL **Root) {
    auto *Self = reinterpret_cast<FakeFileSystem *>(This);
    *Root = &Self->NewFile("")->Protocol;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Open(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **New, const CHAR16 *Name, UINT64 Mode,
                                UINT64) {
    FakeFile *F = Of(This);
    // The mode must be exactly read; a combination with write or create is refused too.
    if (Mode != EFI_FILE_MODE_READ) return EFI_WRITE_PROTECTED;
    std::u16string N(Name);
    // A leading backslash resolves from the root, and other names resolve below the current file's
    // path. On "efi", the name "boot" gives "efi\boot"; on the root it gives plain "boot", without
    // a leading backslash that no key would have. An empty name reopens the same path.
    std::string P = (!N.empty() && N[0] == u'\\') ? Normal(N) : Normal(N).empty() ? F->Path
                    : F->Path.empty() ? Normal(N) : F->Path + "\\" + Normal(N);
    if (!F->Owner->Exists(P)) return EFI_NOT_FOUND;
    *New = &F->Owner->NewFile(P)->Protocol;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Close(EFI_FILE_PROTOCOL *This) {
    // Only the count changes. The FakeFile stays in Handles until the whole file system is
    // destroyed.
    --Of(This)->Owner->Open_;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Read(EFI_FILE_PROTOCOL *This, UINTN *Size, VOID *Buffer) {
    FakeFile *F = Of(This);
    auto It = F->Owner->T_->Files.find(F->Path);
    // Open lets through only existing paths, so one that is not a file is taken to be a directory.
    if (It == F->Owner->T_->Files.end()) {
      // A directory read hands out directory entries, as real file systems do: here a fixed blob.
      static const std::vector<uint8_t> Entry(128, 0x5A);
      if (F->Position >= Entry.size()) {
        *Size = 0;
        return EFI_SUCCESS;
      }
      // The copy always starts at the beginning of the blob, which makes no difference because all
      // its bytes are equal. Position only decides when the end is reached.
      UINTN N = *Size < Entry.size() ? *Size : Entry.size();
      std::memcpy(Buffer, Entry.data(), N);
      F->Position += N;
      *Size = N;
      return EFI_SUCCESS;
    }
    // The comparison comes first because the subtraction is unsigned and would wrap for a position
    // past the end. With 10 bytes of data and position 8, a request for 4 gets 2, and the next one
    // gets 0 with success.
    UINT64 Left = F->Position < It->second.size() ? It->second.size() - F->Position : 0;
    UINTN N = *Size < Left ? *Size : static_cast<UINTN>(Left);
    if (N) std::memcpy(Buffer, It->second.data() + F->Position, N);
    F->Position += N;
    *Size = N;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI SetPosition(EFI_FILE_PROTOCOL *This, UINT64 Position) {
    Of(This)->Position = Position;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI GetInfo(EFI_FILE_PROTOCOL *This, const EFI_GUID *Type, UINTN *Size, VOID *Buffer) {
    FakeFile *F = Of(This);
    if (std::memcmp(Type, &gEfiFileInfoGuid, sizeof(EFI_GUID)) != 0) return EFI_UNSUPPORTED;
    // Room for the fixed fields plus one CHAR16, the terminator of an empty file name; the path is
    // not reported.
    const UINTN Need = offsetof(EFI_FILE_INFO, FileName) + 2;
    // The usual two-call pattern: a short buffer gets the needed size back and the caller retries
    // with one large enough.
    if (*Size < Need) {
      *Size = Need;
      return EFI_BUFFER_TOO_SMALL;
    }
    auto *Info = static_cast<EFI_FILE_INFO *>(Buffer);
    std::memset(Info, 0, Need);
    Info->Size = Need;
    auto It = F->Owner->T_->Files.find(F->Path);
    if (It != F->Owner->T_->Files.end()) {
      Info->FileSize = It->second.size();
    } else {
      Info->Attribute = EFI_FILE_DIRECTORY;
      Info->FileSize = 4096;  // some file systems give directories a size
    }
    *Size = Need;
    return EFI_SUCCESS;
  }

  // Hosted containers live behind a pointer so that the class stays standard-layout.
  struct Tree {
    // Keys are in the form Normal() produces; a raw name would not be found.
    std::map<std::string, std::vector<uint8_t>> Files;
    std::map<std::string, bool> Dirs;
    std::vector<std::unique_ptr<FakeFile>> Handles;
  };
  Tree *T_ = new Tree;
  int Open_ = 0;
  int Opens_ = 0;
};
static_assert(std::is_standard_layout_v<FakeFileSystem>);

// ---- Load file -------------------------------------------------------------------------------
struct FakeLoadFile {
  EFI_LOAD_FILE_PROTOCOL Protocol;
  std::vector<uint8_t> Image;
  int Calls = 0;
  bool SawBootPolicy = false;

  FakeLoadFile() { Protocol.LoadFile = LoadFile; }
  static EFI_STATUS EFIAPI LoadFile(EFI_LOAD_FILE_PROTOCOL *This, EFI_DEVICE_PATH_PROTOCOL *, BOOLEAN BootPolicy,
                                    UINTN *Size, VOID *Buffer) {
    auto *Self = reinterpret_cast<FakeLoadFile *>(This);
    // Size queries count as well, so a caller that asks for the size and then loads makes two
    // calls.
    ++Self->Calls;
    // Holds the policy of the latest call only.
    Self->SawBootPolicy = BootPolicy != FALSE;
    // A null buffer is always a size query, even for an empty image, and the image is never copied
    // in part.
    if (Buffer == nullptr || *Size < Self->Image.size()) {
      *Size = Self->Image.size();
      return EFI_BUFFER_TOO_SMALL;
    }
    std::memcpy(Buffer, Self->Image.data(), Self->Image.size());
    *Size = Self->Image.size();
    return EFI_SUCCESS;
  }
};
static_assert(std::is_standard_layout_v<FakeLoadFile>);

// ---- Firmware volume ----------------------------------------------------------------------------
struct FakeFirmwareVolume {
  struct File {
    std::vector<uint8_t> Whole;
    // While false, ReadSection reports EFI_NOT_FOUND even if Pe32 holds data, though ReadFile
    // still finds the file.
    bool HasPe32 = false;
    std::vector<uint8_t> Pe32;
  };
  EFI_FIRMWARE_VOLUME2_PROTOCOL Protocol;
  // Find looks up exactly 16 bytes, so a key of another length can never match.
  std::map<std::vector<uint8_t>, File> *Files = new std::map<std::vector<uint8_t>, File>;  // by name bytes
  UINT32 AuthenticationStatus = 0;

  FakeFirmwareVolume(const FakeFirmwareVolume &) = delete;
  FakeFirmwareVolume &operator=(const FakeFirmwareVolume &) = delete;
  ~FakeFirmwareVolume() { delete Files; }
  void Add(const std::vector<uint8_t> &Name, File F) { (*Files)[Name] = std::move(F); }
  FakeFirmwareVolume() {
    Protocol = {};
    Protocol.ReadFile = ReadFile;
    Protocol.ReadSection = ReadSection;
  }
  // Compares the GUID's bytes as they lie in memory, so names passed to Add must use that same
  // layout rather than the order of the printed form. The result points into the map and is not a
  // copy.
  static const File *Find(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, const EFI_GUID *Name) {
    auto *Self = reinterpret_cast<const FakeFirmwareVolume *>(This);
    const auto *B = reinterpret_cast<const uint8_t *>(Name);
    auto It = Self->Files->find(std::vector<uint8_t>(B, B + 16));
    return It == Self->Files->end() ? nullptr : &It->second;
  }
  static EFI_STATUS EFIAPI ReadFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, const EFI_GUID *Name, VOID **Buffer,
                                    UINTN *Size, EFI_FV_FILETYPE *Type, EFI_FV_FILE_ATTRIBUTES *Attributes,
                                    UINT32 *Auth) {
    const File *F = Find(This, Name);
    if (F == nullptr) return EFI_NOT_FOUND;
    *Type = EFI_FV_FILETYPE_APPLICATION;
    *Attributes = 0;
    *Auth = reinterpret_cast<const FakeFirmwareVolume *>(This)->AuthenticationStatus;
    *Size = F->Whole.size();
    if (Buffer == nullptr) return EFI_SUCCESS;  // a query: size, type and attributes only
    *Buffer = PoolCopy(F->Whole.data(), F->Whole.size());
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI ReadSection(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, const EFI_GUID *Name,
                                       EFI_SECTION_TYPE Type, UINTN Instance, VOID **Buffer, UINTN *Size,
                                       UINT32 *Auth) {
    const File *F = Find(This, Name);
    if (F == nullptr) return EFI_NOT_FOUND;
    // A file has at most one PE32 section, instance 0; any other type or instance is reported as
    // absent.
    if (Type != EFI_SECTION_PE32 || Instance != 0 || !F->HasPe32) return EFI_NOT_FOUND;
    *Auth = reinterpret_cast<const FakeFirmwareVolume *>(This)->AuthenticationStatus;
    *Buffer = PoolCopy(F->Pe32.data(), F->Pe32.size());
    *Size = F->Pe32.size();
    return EFI_SUCCESS;
  }
};
static_assert(std::is_standard_layout_v<FakeFirmwareVolume>);

// ---- DXE services with a scripted dispatcher ------------------------------------------------------
// Dispatch() runs the next scripted step (each returns the dispatcher's status) and then answers
// EFI_NOT_FOUND, as a dispatcher with nothing left to load does.
struct FakeDxeServices {
  DXE_SERVICES Table = {};
  std::vector<std::function<EFI_STATUS()>> Steps;
  int Calls = 0;

  // Dispatch takes no This argument, so the active object has to be reachable through a static.
  // One object is current at a time, and the latest Activate wins.
  static FakeDxeServices *&Current() {
    static FakeDxeServices *C = nullptr;
    return C;
  }
  static EFI_STATUS EFIAPI Dispatch() {
    FakeDxeServices *Self = Current();
    // Calls is raised before the step runs, so it also counts calls beyond the script. With two
    // steps, the first two calls run them and the third answers EFI_NOT_FOUND.
    size_t Step = static_cast<size_t>(Self->Calls++);
    return Step < Self->Steps.size() ? Self->Steps[Step]() : EFI_NOT_FOUND;
  }
  // Makes this the table driver code sees through gDS.
  void Activate() {
    Table.Dispatch = Dispatch;
    Current() = this;
    // gDS now points into this object, so it must outlive any driver call that uses the table;
    // objects from Make live as long as the fixture.
    gDS = &Table;
  }
};

// ---- Fixture ---------------------------------------------------------------------------------
class DeviceExpansionTest : public EmulatorTest {
 protected:
  // A new handle with a device path (the bytes are kept alive by the fixture).
  EFI_HANDLE AddHandle(const dpb::Bytes &Path) {
    // The protocol database gets a pointer to the stored copy, so entries must not be changed or
    // removed while the handle is in use.
    Paths_.push_back(Path);
    return M.InstallProtocol(gEfiDevicePathProtocolGuid, Paths_.back().data());
  }
  // Adds a protocol to an existing handle. The interface is not owned here, so it should belong to
  // an object that outlives the handle's use, such as one from Make.
  void Attach(EFI_HANDLE Handle, const EFI_GUID &Guid, void *Interface) { M.InstallProtocol(Guid, Interface, Handle); }

  template <typename T, typename... A>
  T &Make(A &&...Args) {
    auto P = std::make_shared<T>(std::forward<A>(Args)...);
    Keep_.push_back(P);
    return *P;
  }
  FakeFileSystem &AddFileSystem(const dpb::Bytes &Path, EFI_HANDLE *Handle = nullptr) {
    FakeFileSystem &Fs = Make<FakeFileSystem>();
    EFI_HANDLE H = AddHandle(Path);
    Attach(H, gEfiSimpleFileSystemProtocolGuid, &Fs.Protocol);
    // The handle is optional output, for tests that connect it or attach more protocols.
    if (Handle) *Handle = H;
    return Fs;
  }
  FakeBlockIo &AddBlockDevice(const dpb::Bytes &Path, EFI_HANDLE *Handle = nullptr) {
    FakeBlockIo &B = Make<FakeBlockIo>();
    EFI_HANDLE H = AddHandle(Path);
    Attach(H, gEfiBlockIoProtocolGuid, &B.Protocol);
    if (Handle) *Handle = H;
    return B;
  }

  // Pool copy of a path, as the option reader hands one over.
  EFI_DEVICE_PATH_PROTOCOL *PoolPath(const dpb::Bytes &Path) {
    // The caller owns the copy. Path must already contain its end node, since nothing is added
    // here.
    return static_cast<EFI_DEVICE_PATH_PROTOCOL *>(PoolCopy(Path.data(), Path.size()));
  }
  static dpb::Bytes PathBytes(const EFI_DEVICE_PATH_PROTOCOL *Path) {
    if (Path == nullptr) return {};
    const auto *B = reinterpret_cast<const uint8_t *>(Path);
    size_t At = 0;
    for (;;) {
      // The node length is little-endian in bytes 2 and 3 and includes the 4-byte header: 0x2A,
      // 0x01 means 0x012A, or 298 bytes.
      size_t Length = B[At + 2] | (B[At + 3] << 8);
      // A length below the header size is malformed, and zero would keep the loop on the same node
      // forever.
      if (Length < 4) return {};
      At += Length;
      // Only the end of the entire path stops the walk. An end-of-instance node has another
      // subtype and is stepped over, so a multi-instance path comes back whole, final end node
      // included.
      if (B[At - Length] == 0x7F && B[At - Length + 1] == 0xFF) break;
    }
    return dpb::Bytes(B, B + At);
  }

 private:
  // Appending to a deque leaves existing elements in place, so earlier paths stay where they are
  // as handles are added.
  std::deque<dpb::Bytes> Paths_;
  std::vector<std::shared_ptr<void>> Keep_;
};
