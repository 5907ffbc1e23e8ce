// Reading images: file systems, firmware volumes, load-file devices, the removable-media default
// file, and whole option paths through ResolveLoadOptionFile.
#include <gtest/gtest.h>

#include "bootmanager/device_expansion.h"
#include "platform/memory.h"
#include "tests/bootmanager/device_expansion_fakes.h"
#include "tests/support/pe_images.h"

namespace {

using dpb::Bytes;

// Shared by the tests below as a full path that ends in a GPT partition node. HdGpt takes a
// partition number and a seed for the partition GUID, so HdGpt(5, 7) in the short-form test names
// this same partition by GUID although its number differs.
const Bytes kVolume = dpb::Path({dpb::PciRoot(0), dpb::Pci(0x1F, 2), dpb::Sata(0), dpb::HdGpt(1, 7)});

// Read copies the returned buffer into a value, which lets a test compare contents directly and
// keeps "no image" (nullopt) distinct from an image of zero bytes.
class ReadImageFileTest : public DeviceExpansionTest {
 protected:
  // The bytes ReadImageFile returns for a path, or nullopt for none.
  std::optional<Bytes> Read(const Bytes &Path, UINT32 *Auth = nullptr) {
    // Both outputs start at 99 so that a call which leaves them unwritten shows up: on the null
    // path Size has to come back as 0.
    UINTN Size = 99;
    UINT32 A = 99;
    VOID *Image = ReadImageFile(BoundedPath(Path.data(), Path.size()), &Size, &A);
    if (Auth) *Auth = A;
    if (Image == nullptr) {
      EXPECT_EQ(Size, 0u);
      return std::nullopt;
    }
    // The caller owns the pool buffer, so the bytes are copied out before it is freed. Size is the
    // exact image length and bounds the copy.
    Bytes Out(static_cast<uint8_t *>(Image), static_cast<uint8_t *>(Image) + Size);
    FreePool(Image);
    return Out;
  }
};

// A file name may be split over consecutive file-path nodes. "\EFI", "OS" and "LOADER.EFI" carry
// no separators between them, yet have to reach the same file as the single node
// "\EFI\OS\LOADER.EFI".
TEST_F(ReadImageFileTest, FileOnAFileSystemInOneOrSeveralNodes) {
  FakeFileSystem &Fs = AddFileSystem(kVolume);
  const Bytes Loader = peimg::Build({.Size = 3000});
  Fs.AddFile(u"\\EFI\\OS\\LOADER.EFI", Loader);
  EXPECT_EQ(Read(dpb::Path({dpb::Body(kVolume), dpb::File(u"\\EFI\\OS\\LOADER.EFI")})), Loader);
  EXPECT_EQ(Read(dpb::Path({dpb::Body(kVolume), dpb::File(u"\\EFI"), dpb::File(u"OS"), dpb::File(u"LOADER.EFI")})),
            Loader);
  // Checked after both reads, so a directory or file left open by either form would leave the
  // count above zero.
  EXPECT_EQ(Fs.OpenFiles(), 0);
}

// In each case the volume itself is found, so the refusal has to come from what follows it in the
// path. A directory opens like a file and must still not be returned as an image.
TEST_F(ReadImageFileTest, DirectoryMissingFileOrVolumeAloneYieldNoImage) {
  FakeFileSystem &Fs = AddFileSystem(kVolume);
  Fs.AddFile(u"\\EFI\\OS\\LOADER.EFI", {1, 2, 3});
  const std::pair<const char *, Bytes> Cases[] = {
      {"directory", dpb::Path({dpb::Body(kVolume), dpb::File(u"\\EFI\\OS")})},
      {"directory in the last of several nodes", dpb::Path({dpb::Body(kVolume), dpb::File(u"\\EFI"), dpb::File(u"OS")})},
      {"missing file", dpb::Path({dpb::Body(kVolume), dpb::File(u"\\EFI\\OS\\OTHER.EFI")})},
      {"the volume itself", kVolume},
      {"a node that is not a file path", dpb::Path({dpb::Body(kVolume), dpb::Usb(1, 0)})},
  };
  for (const auto &[Name, Path] : Cases) EXPECT_EQ(Read(Path), std::nullopt) << Name;
  // The failing paths have to close what they opened too, for example the directory that turned
  // out not to be a file.
  EXPECT_EQ(Fs.OpenFiles(), 0);
}

// The node length bounds the name, not a terminator. "\A.EFI" is 6 characters, so the node is 4 +
// 12 + 2 = 18 bytes with its NUL and 16 without it.
TEST_F(ReadImageFileTest, FileNodeWithoutNulIsReadWithinTheNode) {
  FakeFileSystem &Fs = AddFileSystem(kVolume);
  Fs.AddFile(u"\\A.EFI", {7, 7});
  Bytes Node = dpb::File(u"\\A.EFI");
  Node.resize(Node.size() - 2);  // drop the NUL
  // Byte 2 is the low byte of the node length. Left at 18, the node would claim the first two
  // bytes of the end node that follows and the path would be malformed instead of merely
  // unterminated.
  Node[2] = static_cast<uint8_t>(Node.size());
  EXPECT_EQ(Read(dpb::Path({dpb::Body(kVolume), Node})), (Bytes{7, 7}));
}

// A file with a PE32 section yields the section's bytes, and one without it falls back to the
// contents of the whole file. The two files have different bytes, so the result tells which source
// was used.
TEST_F(ReadImageFileTest, FirmwareVolumeFilePrefersThePe32Section) {
  FakeFirmwareVolume &Fv = Make<FakeFirmwareVolume>();
  // A nonzero status, so that passing it through to the caller can be told from a default of zero.
  Fv.AuthenticationStatus = 0x8;
  const Bytes WithSection = dpb::GuidBytes(1), WholeOnly = dpb::GuidBytes(2);
  Fv.Add(WithSection, {{0xAA, 0xBB, 0xCC}, true, {0x4D, 0x5A}});
  Fv.Add(WholeOnly, {{0x11, 0x22}, false, {}});
  const Bytes FvPath = dpb::Path({dpb::MemMap(0xFF000000, 0xFFFFFFFF)});
  Attach(AddHandle(FvPath), gEfiFirmwareVolume2ProtocolGuid, &Fv.Protocol);

  UINT32 Auth = 0;
  EXPECT_EQ(Read(dpb::Path({dpb::Body(FvPath), dpb::FvFile(WithSection)}), &Auth), (Bytes{0x4D, 0x5A}));
  EXPECT_EQ(Auth, 0x8u);
  EXPECT_EQ(Read(dpb::Path({dpb::Body(FvPath), dpb::FvFile(WholeOnly)})), (Bytes{0x11, 0x22}));
  // The volume is found but holds no file with this GUID, which gives no image rather than an
  // error the caller has to sort out.
  EXPECT_EQ(Read(dpb::Path({dpb::Body(FvPath), dpb::FvFile(dpb::GuidBytes(3))})), std::nullopt);
}

// The path names the device itself, with no file node behind it, so the image has to come from the
// load-file protocol on that handle.
TEST_F(ReadImageFileTest, LoadFileDeviceWithBootPolicy) {
  FakeLoadFile &Nic = Make<FakeLoadFile>();
  Nic.Image = peimg::Build({.Size = 4096});
  const Bytes NicPath = dpb::Path({dpb::PciRoot(0), dpb::Pci(0x1C, 0), dpb::Node(0x03, 0x0B, Bytes(33, 0))});
  Attach(AddHandle(NicPath), gEfiLoadFileProtocolGuid, &Nic.Protocol);
  EXPECT_EQ(Read(NicPath), Nic.Image);
  // Two calls fit the protocol's usual pattern: the first learns the size, the second fills a
  // buffer of that size.
  EXPECT_EQ(Nic.Calls, 2);
  // Boot policy tells the device that the request comes from the boot manager and not for a
  // specific file.
  EXPECT_TRUE(Nic.SawBootPolicy);

  Nic.Image.clear();  // a device with nothing to hand out
  EXPECT_EQ(Read(NicPath), std::nullopt);
}

// ---- The default file ---------------------------------------------------------------------------
class DefaultFileTest : public DeviceExpansionTest {};

// Accepted says whether a volume with File as its default file is chosen by FindDefaultFileVolume.
struct ImageCase {
  const char *Name;
  Bytes File;
  bool Accepted;
};

// The default file counts only if its headers describe an EFI application this x64 firmware can
// start. Machine types x64 and EBC pass, with either the PE32 or the PE32+ optional-header magic;
// drivers and other machine types do not.
TEST_F(DefaultFileTest, HeaderChecks) {
  Bytes NotMz = peimg::Build({.DosSignature = false});
  // The offset cases walk the bounds of a 1024-byte file. Offset 4096 lies beyond it, 1024 is the
  // first position outside, and 0x3C0 (960) is inside but leaves just 64 bytes, too few for the
  // signature, file header and optional header together.
  const ImageCase Cases[] = {
      {"x64 EFI application, PE32+", peimg::Build({}), true},
      {"x64 with a PE32 optional header", peimg::Build({.Magic = 0x10B}), true},
      {"EBC application", peimg::Build({.Machine = 0x0EBC}), true},
      {"IA-32 application", peimg::Build({.Machine = 0x014C, .Magic = 0x10B}), false},
      {"ARM64 application", peimg::Build({.Machine = 0xAA64}), false},
      {"boot-service driver", peimg::Build({.Subsystem = 11}), false},
      {"runtime driver", peimg::Build({.Subsystem = 12}), false},
      {"unknown optional-header magic", peimg::Build({.Magic = 0x107}), false},
      {"no MZ", NotMz, false},
      {"no PE signature", peimg::Build({.PeSignature = false}), false},
      {"PE offset outside the file", peimg::Build({.PeOffset = 4096}), false},
      {"PE offset at the file size", peimg::Build({.PeOffset = 1024}), false},
      {"PE header cut by the end of the file", peimg::Build({.PeOffset = 0x3C0, .Size = 0x400}), false},
      {"shorter than a DOS header", Bytes{'M', 'Z', 0, 0}, false},
      {"empty", Bytes{}, false},
  };
  for (const ImageCase &C : Cases) {
    SCOPED_TRACE(C.Name);
    EFI_HANDLE Volume = nullptr;
    const Bytes Path = dpb::Path({dpb::PciRoot(0), dpb::Pci(0x1F, 2), dpb::Sata(0), dpb::HdGpt(1, 7)});
    FakeFileSystem &Fs = AddFileSystem(Path, &Volume);
    Fs.AddFile(u"\\EFI\\BOOT\\BOOTX64.EFI", C.File);
    // Comparing with this round's handle, not just with null, also catches a volume left over from
    // an earlier round.
    EXPECT_EQ(FindDefaultFileVolume(BoundedPath(Path.data(), Path.size())) == Volume, C.Accepted);
    // Checking the headers opens the file, which has to be closed again whether the image is
    // accepted or refused.
    EXPECT_EQ(Fs.OpenFiles(), 0);
    // Each round uses the same device path. If this file system stayed installed, an accepted
    // volume would be found again in later rounds ahead of the new one, and their results would
    // say nothing about their own image.
    M.UninstallProtocol(Volume, gEfiSimpleFileSystemProtocolGuid, &Fs.Protocol);
  }
}

// A volume that carries the exclusion marker is skipped unless its path goes through USB. All
// three volumes hold a valid default file, so position, marker and bus alone decide the outcome.
TEST_F(DefaultFileTest, OnlyVolumesUnderThePathAndNotExcludedUnlessOnUsb) {
  const Bytes Sata = dpb::Path({dpb::PciRoot(0), dpb::Pci(0x1F, 2), dpb::Sata(0)});
  const Bytes UsbDisk = dpb::Path({dpb::PciRoot(0), dpb::Pci(0x14, 0), dpb::Usb(1, 0)});
  EFI_HANDLE Excluded = nullptr, Other = nullptr, UsbVolume = nullptr;
  AddFileSystem(dpb::Path({dpb::Body(Sata), dpb::HdGpt(1, 1)}), &Excluded)
      .AddFile(u"\\EFI\\BOOT\\BOOTX64.EFI", peimg::Build({}));
  // The marker has no interface behind it; its presence on the handle is what counts.
  Attach(Excluded, gExcludedVolumeProtocolGuid, nullptr);
  AddFileSystem(dpb::Path({dpb::PciRoot(0), dpb::Pci(0x1D, 0), dpb::HdGpt(1, 2)}), &Other)
      .AddFile(u"\\EFI\\BOOT\\BOOTX64.EFI", peimg::Build({}));
  AddFileSystem(dpb::Path({dpb::Body(UsbDisk), dpb::HdMbr(1, 5)}), &UsbVolume)
      .AddFile(u"\\EFI\\BOOT\\BOOTX64.EFI", peimg::Build({}));
  Attach(UsbVolume, gExcludedVolumeProtocolGuid, nullptr);

  EXPECT_EQ(FindDefaultFileVolume(BoundedPath(Sata.data(), Sata.size())), nullptr) << "excluded, not on USB";
  EXPECT_EQ(FindDefaultFileVolume(BoundedPath(UsbDisk.data(), UsbDisk.size())), UsbVolume) << "excluded, but on USB";
  // The root is a prefix of all three paths. In handle order Excluded comes first but is skipped,
  // so Other is the answer before UsbVolume is reached.
  const Bytes Root = dpb::Path({dpb::PciRoot(0)});
  EXPECT_EQ(FindDefaultFileVolume(BoundedPath(Root.data(), Root.size())), Other) << "first volume under the path";
}

// The same answers within an expansion pass (where the volumes are looked up by path prefix) as
// outside one: the first volume under the path in handle order, one that appears later, and none
// once the one found is gone.
TEST_F(DefaultFileTest, VolumesUnderAPathAreFoundAlikeInAndOutsideAPass) {
  const Bytes Disk = dpb::Path({dpb::PciRoot(0), dpb::Pci(0x1F, 2), dpb::Sata(3)});
  const Bytes Other = dpb::Path({dpb::PciRoot(0), dpb::Pci(0x1F, 2), dpb::Sata(4)});
  // Both rounds run the same steps, so a difference in the answers points to the look-up by prefix
  // used during a pass.
  for (const bool InPass : {true, false}) {
    SCOPED_TRACE(InPass ? "in a pass" : "outside a pass");
    // The pass begins before the volumes exist, so whatever it keeps about handles has to take in
    // those added while it is open.
    if (InPass) BeginHddpPass();
    auto Find = [](const Bytes &P) { return FindDefaultFileVolume(BoundedPath(P.data(), P.size())); };
    EFI_HANDLE Empty = nullptr, First = nullptr, Second = nullptr, Late = nullptr;
    // First in handle order but without the file: the search has to go on past a volume that
    // matches the path and has nothing to boot.
    AddFileSystem(dpb::Path({dpb::Body(Disk), dpb::HdGpt(1, 1)}), &Empty);  // no default file
    FakeFileSystem &FirstFs = AddFileSystem(dpb::Path({dpb::Body(Disk), dpb::HdGpt(2, 2)}), &First);
    FirstFs.AddFile(u"\\EFI\\BOOT\\BOOTX64.EFI", peimg::Build({}));
    AddFileSystem(dpb::Path({dpb::Body(Disk), dpb::HdGpt(3, 3)}), &Second)
        .AddFile(u"\\EFI\\BOOT\\BOOTX64.EFI", peimg::Build({}));
    EXPECT_EQ(Find(Disk), First) << "the first with the default file, in handle order";
    const Bytes SecondPath = dpb::Path({dpb::Body(Disk), dpb::HdGpt(3, 3)});
    // A path counts as being under itself, so a volume can be named by its complete path and not
    // just by its disk.
    EXPECT_EQ(Find(SecondPath), Second) << "the volume's own path";
    // This look-up comes up empty before Late exists. The check after Late is added shows that an
    // empty answer is not kept for the rest of the pass.
    EXPECT_EQ(Find(Other), nullptr);
    AddFileSystem(dpb::Path({dpb::Body(Other), dpb::HdGpt(1, 4)}), &Late)
        .AddFile(u"\\EFI\\BOOT\\BOOTX64.EFI", peimg::Build({}));
    EXPECT_EQ(Find(Other), Late) << "a volume that came after the first look-up";
    // The volume disappears after it has already been returned once. A remembered handle would now
    // be stale, so the next look-up has to drop it and move on to Second.
    M.UninstallProtocol(First, gEfiSimpleFileSystemProtocolGuid, &FirstFs.Protocol);
    EXPECT_EQ(Find(Disk), Second) << "the one found is gone";
    if (InPass) EndHddpPass();
    // The next round adds the same device paths again. Volumes left from this round, such as
    // Second, would come earlier in handle order and be found in place of the new ones.
    Reboot();
  }
}

// At first the disk has block I/O alone and no partition or file system handle. The volume appears
// when the disk is connected, so the search has to connect before it looks for volumes.
TEST_F(DefaultFileTest, BlockDeviceIsConnectedAndReadOnceForMediaDetection) {
  const Bytes Disk = dpb::Path({dpb::PciRoot(0), dpb::Pci(0x14, 0), dpb::Usb(1, 0)});
  EFI_HANDLE DiskHandle = nullptr;
  FakeBlockIo &Block = AddBlockDevice(Disk, &DiskHandle);
  FakeFileSystem &Fs = Make<FakeFileSystem>();
  Fs.AddFile(u"\\EFI\\BOOT\\BOOTX64.EFI", peimg::Build({}));
  EFI_HANDLE Volume = nullptr;
  // Stands in for the drivers that bind to the disk: connecting it creates the partition handle,
  // puts the file system on it and reports it as a child.
  M.SetConnectHandler(DiskHandle, [&](EFI_HANDLE, std::vector<EFI_HANDLE> &Children) {
    Volume = AddHandle(dpb::Path({dpb::Body(Disk), dpb::HdMbr(1, 9)}));
    Attach(Volume, gEfiSimpleFileSystemProtocolGuid, &Fs.Protocol);
    Children.push_back(Volume);
    return EFI_SUCCESS;
  });
  // Volume is still null when this statement starts. The comparison takes its operands by
  // reference and reads Volume after the call, by which time the connect handler has set it.
  EXPECT_EQ(FindDefaultFileVolume(BoundedPath(Disk.data(), Disk.size())), Volume);
  // Without this check the comparison above would also hold with null on both sides, if nothing
  // had been connected.
  EXPECT_NE(Volume, nullptr);
  // One read is enough to make the device notice its medium; a repeated one would cost time on
  // slow media.
  EXPECT_EQ(Block.Reads, 1);
}

// ---- Firmware-volume files by name ------------------------------------------------------------
class LocateFvFileTest : public DeviceExpansionTest {
 protected:
  // An empty FileName makes a volume without files, which is how a test sets up a path whose
  // volume exists but lacks the file.
  FakeFirmwareVolume &AddVolume(const Bytes &Path, const Bytes &FileName, EFI_HANDLE *Handle) {
    FakeFirmwareVolume &Fv = Make<FakeFirmwareVolume>();
    if (!FileName.empty()) Fv.Add(FileName, {{1}, true, {2}});
    *Handle = AddHandle(Path);
    Attach(*Handle, gEfiFirmwareVolume2ProtocolGuid, &Fv.Protocol);
    return Fv;
  }
  // LocateFirmwareVolumeFile may replace the path behind the pointer, so P is read again after the
  // call, and what is freed is the path it left there. A path that was dropped comes back as empty
  // bytes.
  Bytes Locate(const Bytes &Path, EFI_STATUS *Status) {
    EFI_DEVICE_PATH_PROTOCOL *P = PoolPath(Path);
    *Status = LocateFirmwareVolumeFile(&P);
    Bytes Out = PathBytes(P);
    FreePool(P);
    return Out;
  }
  // The file all tests of this fixture look for. The three paths below are distinct volumes, two
  // named by memory range and one by GUID, so a result shows which volume was picked.
  const Bytes Name = dpb::GuidBytes(4);
  const Bytes MemA = dpb::Path({dpb::MemMap(0xFF000000, 0xFF7FFFFF)});
  const Bytes MemB = dpb::Path({dpb::MemMap(0xFF800000, 0xFFFFFFFF)});
  const Bytes FvC = dpb::Path({dpb::Node(0x04, 0x07, dpb::GuidBytes(9))});
};

TEST_F(LocateFvFileTest, KeepsAPathWhoseVolumeHoldsTheFile) {
  EFI_HANDLE A = nullptr;
  AddVolume(MemA, Name, &A);
  // Starts as an error that is not expected, so a status the call never writes cannot pass for
  // success.
  EFI_STATUS S = EFI_ABORTED;
  const Bytes Path = dpb::Path({dpb::Body(MemA), dpb::FvFile(Name)});
  EXPECT_EQ(Locate(Path, &S), Path);
  EXPECT_EQ(S, EFI_SUCCESS);
}

// When the path's own volume lacks the file, the volume this image came from is tried first, and
// after that the others in handle order. Just the volume part of the path is replaced; the file
// node stays.
TEST_F(LocateFvFileTest, MovesToThisImagesVolumeFirstThenAnyOther) {
  EFI_HANDLE A = nullptr, B = nullptr, C = nullptr;
  AddVolume(MemA, {}, &A);  // the path's volume, without the file
  // Added before B on purpose. A plain search in handle order would return C, so getting B in the
  // first half shows that the image's own volume takes precedence.
  AddVolume(FvC, Name, &C);
  AddVolume(MemB, Name, &B);
  // This image was loaded from volume B.
  VOID *Loaded = nullptr;
  ASSERT_EQ(gBS->HandleProtocol(gImageHandle, &gEfiLoadedImageProtocolGuid, &Loaded), EFI_SUCCESS);
  // The loaded-image data belongs to the image handle and not to this test, so the device is put
  // back at the end to keep later users unaffected.
  EFI_HANDLE SavedDevice = static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(Loaded)->DeviceHandle;
  static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(Loaded)->DeviceHandle = B;

  EFI_STATUS S = EFI_ABORTED;
  EXPECT_EQ(Locate(dpb::Path({dpb::Body(MemA), dpb::FvFile(Name)}), &S), dpb::Path({dpb::Body(MemB), dpb::FvFile(Name)}));
  EXPECT_EQ(S, EFI_SUCCESS);

  // Not from a volume: the first volume that holds the file.
  static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(Loaded)->DeviceHandle = nullptr;
  EXPECT_EQ(Locate(dpb::Path({dpb::Body(MemA), dpb::FvFile(Name)}), &S), dpb::Path({dpb::Body(FvC), dpb::FvFile(Name)}));
  static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(Loaded)->DeviceHandle = SavedDevice;
}

// The volume exists and holds a file, but under GUID 5 instead of 4. Failure both reports
// EFI_NOT_FOUND and leaves no path behind.
TEST_F(LocateFvFileTest, NoVolumeHoldsTheFile) {
  EFI_HANDLE A = nullptr;
  AddVolume(MemA, dpb::GuidBytes(5), &A);
  EFI_STATUS S = EFI_SUCCESS;
  EXPECT_TRUE(Locate(dpb::Path({dpb::Body(MemA), dpb::FvFile(Name)}), &S).empty());
  EXPECT_EQ(S, EFI_NOT_FOUND);
}

// ---- Whole option paths -----------------------------------------------------------------------
class ResolveTest : public DeviceExpansionTest {
 protected:
  // Used receives the path as ResolveLoadOptionFile left it: the full path of the image on
  // success, empty when nothing was found. The caller frees the returned image.
  VOID *Resolve(const Bytes &Option, Bytes *Used, UINTN *Size) {
    EFI_DEVICE_PATH_PROTOCOL *P = PoolPath(Option);
    VOID *Image = ResolveLoadOptionFile(&P, Size);
    *Used = PathBytes(P);
    FreePool(P);
    return Image;
  }
};

// The option starts at the hard-drive node and gives no disk. The GUID finds kVolume even though
// the option says partition 5 and the volume is partition 1.
TEST_F(ResolveTest, ShortFormHardDriveOptionReadsTheFileOnTheExpandedPath) {
  const Bytes Loader = peimg::Build({.Size = 2048});
  FakeFileSystem &Fs = Make<FakeFileSystem>();
  Fs.AddFile(u"\\EFI\\OS\\LOADER.EFI", Loader);
  EFI_HANDLE V = AddHandle(kVolume);
  Attach(V, gEfiSimpleFileSystemProtocolGuid, &Fs.Protocol);
  FakeBlockIo &Block = Make<FakeBlockIo>();
  Attach(V, gEfiBlockIoProtocolGuid, &Block.Protocol);

  Bytes Used;
  UINTN Size = 0;
  VOID *Image = Resolve(dpb::Path({dpb::HdGpt(5, 7), dpb::File(u"\\EFI\\OS\\LOADER.EFI")}), &Used, &Size);
  ASSERT_NE(Image, nullptr);
  EXPECT_EQ(Bytes(static_cast<uint8_t *>(Image), static_cast<uint8_t *>(Image) + Size), Loader);
  // The path handed back is complete: the short node is replaced by the volume's full path and the
  // file node is kept behind it.
  EXPECT_EQ(Used, dpb::Path({dpb::Body(kVolume), dpb::File(u"\\EFI\\OS\\LOADER.EFI")}));
  FreePool(Image);
  // Expansion stores the full partition path, without the file node, in this variable so that a
  // later boot can reuse it.
  EXPECT_EQ(ReadVar(HDDP_VARIABLE_NAME, gHddpVariableGuid), kVolume);
}

// The option stops at the USB device. The path handed back has gained both the partition node and
// the default file's name, so it shows exactly what was loaded.
TEST_F(ResolveTest, RemovableMediaPathWithoutFileGetsTheDefaultFile) {
  const Bytes Stick = dpb::Path({dpb::PciRoot(0), dpb::Pci(0x14, 0), dpb::Usb(3, 0)});
  const Bytes VolumePath = dpb::Path({dpb::Body(Stick), dpb::HdMbr(1, 0xAB)});
  AddFileSystem(VolumePath).AddFile(u"\\EFI\\BOOT\\BOOTX64.EFI", peimg::Build({}));
  Bytes Used;
  UINTN Size = 0;
  VOID *Image = Resolve(Stick, &Used, &Size);
  ASSERT_NE(Image, nullptr);
  EXPECT_EQ(Size, 1024u);
  EXPECT_EQ(Used, dpb::Path({dpb::Body(VolumePath), dpb::File(u"\\EFI\\BOOT\\BOOTX64.EFI")}));
  FreePool(Image);
}

// The memory range in the option belongs to no volume here. The file is found by its GUID in the
// other volume, and the returned path names that volume.
TEST_F(ResolveTest, FirmwareVolumeOptionFoundInAnotherVolume) {
  FakeFirmwareVolume &Fv = Make<FakeFirmwareVolume>();
  const Bytes Name = dpb::GuidBytes(6);
  Fv.Add(Name, {{9, 9, 9}, true, {0x4D, 0x5A, 1}});
  const Bytes FvPath = dpb::Path({dpb::Node(0x04, 0x07, dpb::GuidBytes(9))});
  Attach(AddHandle(FvPath), gEfiFirmwareVolume2ProtocolGuid, &Fv.Protocol);
  Bytes Used;
  UINTN Size = 0;
  VOID *Image = Resolve(dpb::Path({dpb::MemMap(0xFF000000, 0xFFFFFFFF), dpb::FvFile(Name)}), &Used, &Size);
  ASSERT_NE(Image, nullptr);
  EXPECT_EQ(Size, 3u);
  EXPECT_EQ(Used, dpb::Path({dpb::Body(FvPath), dpb::FvFile(Name)}));
  FreePool(Image);
}

// A failed option has to leave three things behind: a null image, a null path and a size of zero.
// The default file on the one volume is unusable as well, so falling back to it cannot rescue the
// first option.
TEST_F(ResolveTest, NothingFoundFreesThePathAndGivesNone) {
  AddFileSystem(kVolume).AddFile(u"\\EFI\\BOOT\\BOOTX64.EFI", peimg::Build({.Machine = 0x014C}));
  const Bytes Options[] = {
      dpb::Path({dpb::Body(kVolume), dpb::File(u"\\MISSING.EFI")}),  // no such file, IA-32 default file
      dpb::Path({dpb::HdGpt(1, 99), dpb::File(u"\\A.EFI")}),          // no such partition
      dpb::Path({dpb::MemMap(0, 1), dpb::FvFile(dpb::GuidBytes(1))}),  // no such volume
      dpb::Path({dpb::PciRoot(7)}),                                    // no such device
  };
  for (const Bytes &O : Options) {
    // Both outputs start nonempty, so the checks below hold only if they were really cleared.
    Bytes Used = {1};
    UINTN Size = 3;
    EXPECT_EQ(Resolve(O, &Used, &Size), nullptr);
    EXPECT_TRUE(Used.empty());
    EXPECT_EQ(Size, 0u);
  }
}

}  // namespace
