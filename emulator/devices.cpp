// The machine's hardware at run time: installing the device tree into a boot's protocol database,
// the connect and dispatch semantics and the DXE services table. The device protocols live beside
// this file: devices_storage_protocols.cpp (PCI I/O, block I/O, disk info, USB I/O),
// devices_file_system.cpp (simple file system), devices_firmware_protocols.cpp (load file, firmware
// volume 2).
#include "emulator/devices.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <type_traits>

#include "emulator/boot_state.h"
#include "emulator/caller_buffer.h"
#include "emulator/devices_internal.h"
#include "emulator/devices_protocols.h"
#include "emulator/hii_strings.h"
#include "fakes/boot_device_filter.h"
#include "fakes/boot_device_inventory.h"
#include "platform/device_path.h"
#include "platform/guids.h"
#include "platform/uefi_device_protocols.h"

namespace {
// Its address names the package list that holds the inventory's display names.
const char InventoryNamePackageTag = 0;
}  // namespace

namespace emu {

namespace {

constexpr EFI_GUID kStorageSecurityCommandProtocolGuid = gEfiStorageSecurityCommandProtocolGuid;
// Stored little-endian, so the lowest byte, 0x44 ('D'), comes first in memory and the field reads
// as the text in order.
constexpr uint64_t kDxeServicesSignature = 0x565245535F455844ull;  // "DXE_SERV"

}  // namespace

using namespace devproto;

// Everything that lives for one boot. Installed protocols are raw pointers into these objects, so
// the instances sit behind unique_ptr: a growing vector moves the pointers, not the objects.
// Dropping the BootState invalidates every interface it has handed out, which is why BeginBoot
// does it only between boots.
struct Hardware::BootState {
  std::vector<TreeNode> Tree;
  // Kids and Handles run parallel to Tree: the same index names the same node in all three. Kids
  // holds child indexes.
  std::vector<std::vector<int>> Kids;
  // Null means the node has not been materialized yet. Propagate, Connect and AttachConnect all
  // test for that.
  std::vector<EFI_HANDLE> Handles;
  std::unordered_map<std::string, int> IndexById;  // the first node of each id
  // Nodes that appear without a connect of their own (not OnConnect) and have no handle yet, in
  // tree order: what Propagate looks at, instead of the whole tree.
  std::vector<int> Waiting;
  // The bytes behind each installed device path protocol. The interface pointer is the buffer
  // itself, so a buffer must stay unmodified while its handle exists.
  std::vector<std::unique_ptr<std::vector<uint8_t>>> Paths;
  // Set once by Dispatch. From then on Eligible lets Deferred nodes appear.
  bool Dispatched = false;
  bool TableInstalled = false;
  bool InventoryInstalled = false;
  bool FilterInstalled = false;
  DXE_SERVICES Dxe = {};
  // A disk and its partitions share one image, so a block has a single copy whichever handle
  // reaches it.
  std::map<std::string, std::unique_ptr<DiskImage>> Images;  // by disk id
  std::map<std::string, DiskLayout> Layouts;
  std::vector<std::unique_ptr<PciIoInstance>> PciIos;
  std::vector<std::unique_ptr<BlockIoInstance>> BlockIos;
  std::vector<std::unique_ptr<DiskInfoInstance>> DiskInfos;
  std::vector<std::unique_ptr<StorageSecurityInstance>> Securities;
  std::vector<std::unique_ptr<UsbDesc>> UsbDescs;
  std::vector<std::unique_ptr<UsbIoInstance>> UsbIos;
  std::vector<std::unique_ptr<FsVolumeState>> Volumes;
  std::vector<std::unique_ptr<FsInstance>> FileSystems;
  std::vector<std::unique_ptr<FileInstance>> Files;
  std::vector<std::unique_ptr<NetworkDesc>> Nics;
  std::vector<std::unique_ptr<LoadFileInstance>> LoadFiles;
  std::vector<std::unique_ptr<FvState>> Fvs;
  std::vector<std::unique_ptr<Fv2Instance>> Fv2s;
  // These three counter maps are std::map on purpose of stable addresses: instances keep a pointer
  // to their counter, and later insertions do not move it.
  std::map<std::string, uint64_t> Reads;
  std::map<std::string, uint64_t> LoadFileCalls;
  std::map<std::string, uint64_t> SecurityReceives;
};

namespace {

// ============================================================================================
// DXE services
// ============================================================================================

EFI_STATUS EFIAPI DxeDispatch() {
  Machine *M = CurrentMachine();
  if (M == nullptr || !M->Booted()) return EFI_NOT_READY;
  return M->Devices().Dispatch();
}

// The entry of a machine file's generated images: returns the image's declared "return_status".
EFI_STATUS EFIAPI StartableImageEntry(EFI_HANDLE Image, EFI_SYSTEM_TABLE *) {
  Machine *M = CurrentMachine();
  // Falls back to EFI_SUCCESS when there is no machine, no boot state or no record for the handle.
  ImageRecord *I = M != nullptr && M->BootState() != nullptr ? M->BootState()->FindImage(Image) : nullptr;
  return I != nullptr ? I->ReturnStatus : EFI_SUCCESS;
}

void RegisterDeviceProtocolNames() {
  // The names are registered through a static Machine function, so once per process is enough
  // however many Hardware objects are made.
  static bool Done = false;
  if (Done) return;
  Done = true;
  Machine::RegisterProtocolName(gEfiPciIoProtocolGuid, "EFI_PCI_IO_PROTOCOL");
  Machine::RegisterProtocolName(gEfiBlockIoProtocolGuid, "EFI_BLOCK_IO_PROTOCOL");
  Machine::RegisterProtocolName(gEfiDiskInfoProtocolGuid, "EFI_DISK_INFO_PROTOCOL");
  Machine::RegisterProtocolName(gEfiUsbIoProtocolGuid, "EFI_USB_IO_PROTOCOL");
  Machine::RegisterProtocolName(gEfiSimpleFileSystemProtocolGuid, "EFI_SIMPLE_FILE_SYSTEM_PROTOCOL");
  Machine::RegisterProtocolName(gEfiLoadFileProtocolGuid, "EFI_LOAD_FILE_PROTOCOL");
  Machine::RegisterProtocolName(gEfiFirmwareVolume2ProtocolGuid, "EFI_FIRMWARE_VOLUME2_PROTOCOL");
  Machine::RegisterProtocolName(kStorageSecurityCommandProtocolGuid, "EFI_STORAGE_SECURITY_COMMAND_PROTOCOL");
  Machine::RegisterProtocolName(gPlatformServicesProtocolGuid, "PLATFORM_SERVICES_PROTOCOL");
}

}  // namespace

// ============================================================================================
// Hardware
// ============================================================================================

Hardware &Machine::Devices() {
  // Created on first use, so a machine whose devices are never asked for has no Hardware.
  if (!Devices_) Devices_ = std::make_shared<Hardware>(*this);
  return *Devices_;
}

// The order matters: BeginBoot discards the previous boot's state, and Install would otherwise
// keep that state and carry its handles over.
void InstallHardware(Machine &M) {
  M.Devices().BeginBoot();
  M.Devices().Install();
}

Hardware::Hardware(Machine &M) : M_(M) { RegisterDeviceProtocolNames(); }
// Defined here because destroying the owned BootState needs its complete type, which exists only
// in this file.
Hardware::~Hardware() = default;

// Changes the description only. Handles, protocols and the tree follow at the next Install; the
// same goes for the Add functions below.
void Hardware::SetDescription(HardwareDescription D) { Desc_ = std::move(D); }
DiskDesc &Hardware::AddDisk(DiskDesc D) {
  Desc_.Disks.push_back(std::move(D));
  return Desc_.Disks.back();
}
PciFunctionDesc &Hardware::AddPci(PciFunctionDesc P) {
  Desc_.Pci.push_back(std::move(P));
  return Desc_.Pci.back();
}
NetworkDesc &Hardware::AddNetwork(NetworkDesc N) {
  Desc_.Networks.push_back(std::move(N));
  return Desc_.Networks.back();
}
FirmwareVolumeDesc &Hardware::AddFirmwareVolume(FirmwareVolumeDesc F) {
  Desc_.FirmwareVolumes.push_back(std::move(F));
  return Desc_.FirmwareVolumes.back();
}

namespace {

// A short-lived bundle of references that ConnectNode, Install and Dispatch each build on the
// stack. It owns nothing, so whatever must outlive the call goes into B, and callbacks must not
// capture the Installer itself.
struct Installer {
  Machine &M;
  Hardware::BootState &B;
  HardwareDescription &D;
  std::map<std::string, std::map<uint64_t, std::vector<uint8_t>>> &Written;

  EFI_BOOT_SERVICES *Bs() { return M.BootServices(); }

  // H is in and out: with *H null the boot services create a handle and store it there, and later
  // calls with the same H add protocols to that handle. A failure throws, since a half-installed
  // device would only confuse the caller.
  void Put(EFI_HANDLE *H, const EFI_GUID &G, void *Interface) {
    EFI_STATUS S = Bs()->InstallProtocolInterface(H, &G, EFI_NATIVE_INTERFACE, Interface);
    if (EFI_ERROR(S))
      throw std::runtime_error("devices: installing " + GuidToString(G) + " failed: " + StatusToString(S));
  }

  // Builds a disk's image and layout on first use and returns the cached image afterwards. Also
  // fills B.Layouts, which the partition case in Materialize reads, so it has to run before that
  // lookup. A description that cannot be laid out throws.
  DiskImage *ImageOf(const DiskDesc &Disk) {
    auto It = B.Images.find(Disk.Id);
    if (It != B.Images.end()) return It->second.get();
    DiskLayout L;
    std::string Why;
    if (!LayoutDisk(Disk, &L, &Why)) throw std::invalid_argument("devices: disk \"" + Disk.Id + "\": " + Why);
    auto Image = std::make_unique<DiskImage>();
    BuildDiskImage(Disk, L, Image.get());
    // Replays blocks written earlier. Written belongs to Hardware rather than to the boot, so
    // guest writes survive a reboot although the image is rebuilt. A block of another size, say
    // 512 bytes on a disk now described with 4096, is skipped.
    for (const auto &[Lba, Block] : Written[Disk.Id])
      if (Block.size() == Image->BlockSize) Image->Blocks[Lba] = Block;
    B.Layouts[Disk.Id] = L;
    DiskImage *Raw = Image.get();
    B.Images[Disk.Id] = std::move(Image);
    return Raw;
  }

  // First and Blocks give the window on the shared image: 0 and the full block count for a whole
  // disk, the partition's start and length otherwise.
  void PutBlockIo(EFI_HANDLE *H, const TreeNode &N, const DiskDesc &Disk, DiskImage *Image, uint64_t First,
                  uint64_t Blocks, bool Partition) {
    auto Bio = std::make_unique<BlockIoInstance>();
    std::memset(static_cast<void *>(Bio.get()), 0, sizeof *Bio);
    Bio->Proto.Revision = 0x00020001;
    Bio->Proto.Media = &Bio->Media;
    Bio->Proto.Reset = BlockReset;
    Bio->Proto.ReadBlocks = BlockRead;
    Bio->Proto.WriteBlocks = BlockWrite;
    Bio->Proto.FlushBlocks = BlockFlush;
    Bio->Media.MediaId = 1;
    Bio->Media.RemovableMedia = Disk.Removable || Disk.Cdrom;
    Bio->Media.MediaPresent = Disk.MediaPresent;
    Bio->Media.LogicalPartition = Partition;
    Bio->Media.ReadOnly = Disk.ReadOnly || Disk.Cdrom;
    Bio->Media.BlockSize = Image->BlockSize;
    Bio->Media.IoAlign = 1;
    // Inclusive and relative to this window: a partition of 2048 blocks starting at LBA 4096
    // reports 2047, not 6143.
    Bio->Media.LastBlock = Blocks - 1;
    Bio->Media.LogicalBlocksPerPhysicalBlock = 1;
    Bio->Image = Image;
    Bio->FirstLba = First;
    // Keyed by node id, not disk id, so a partition's counter is separate from that of its whole
    // disk.
    Bio->Reads = &B.Reads[N.Id];
    // Keyed by disk id, so the whole disk and its partitions share one record of written blocks.
    Bio->Written = &Written[Disk.Id];
    Put(H, gEfiBlockIoProtocolGuid, &Bio->Proto);
    B.BlockIos.push_back(std::move(Bio));
  }

  // Media points into the disk's block I/O instance, so that instance must exist first and live as
  // long as this one. Both are owned by the same BootState.
  void PutStorageSecurity(EFI_HANDLE *H, const DiskDesc &Disk, const EFI_BLOCK_IO_MEDIA *Media) {
    auto S = std::make_unique<StorageSecurityInstance>();
    S->Proto.ReceiveData = SecurityReceiveData;
    S->Proto.SendData = SecuritySendData;
    S->Desc = &Disk.SelfEncrypting;
    S->Media = Media;
    S->Receives = &B.SecurityReceives[Disk.Id];
    Put(H, kStorageSecurityCommandProtocolGuid, &S->Proto);
    B.Securities.push_back(std::move(S));
  }

  // The volume's content is built from the description Fs, not parsed from the disk image's
  // blocks; Bytes and BlockSize only supply the sizes it reports.
  void PutFileSystem(EFI_HANDLE *H, const FileSystemDesc &Fs, uint64_t Bytes, uint32_t BlockSize) {
    auto V = std::make_unique<FsVolumeState>();
    BuildFsTree(Fs, V.get());
    V->VolumeBytes = Bytes;
    V->BlockSize = BlockSize;
    // All volumes of a boot share this list of open files, which is what OpenFiles counts.
    V->Files = &B.Files;
    auto I = std::make_unique<FsInstance>();
    I->Proto.Revision = 0x00010000;
    I->Proto.OpenVolume = FsOpenVolume;
    I->Volume = V.get();
    Put(H, gEfiSimpleFileSystemProtocolGuid, &I->Proto);
    B.Volumes.push_back(std::move(V));
    B.FileSystems.push_back(std::move(I));
  }

  // Fills the identify and inquiry data according to the bus. The instance is zeroed first, so
  // data a bus does not provide keeps a size of 0.
  void PutDiskInfo(EFI_HANDLE *H, const DiskDesc &Disk) {
    auto I = std::make_unique<DiskInfoInstance>();
    std::memset(static_cast<void *>(I.get()), 0, sizeof *I);
    I->Proto.Inquiry = DiskInquiry;
    I->Proto.Identify = DiskIdentify;
    I->Proto.SenseData = DiskSenseData;
    I->Proto.WhichIde = DiskWhichIde;
    // An explicit type of 0 or more wins; a negative one means "derive it", giving 5 (CD/DVD) for
    // optical drives and 0 (disk) for the rest.
    const int Peripheral = Disk.PeripheralType >= 0 ? Disk.PeripheralType : (Disk.Cdrom ? 5 : 0);
    auto Inquiry = [&]() {
      I->Inquiry[0] = static_cast<uint8_t>(Peripheral & 0x1F);
      I->Inquiry[1] = (Disk.Removable || Disk.Cdrom) ? 0x80 : 0x00;
      I->Inquiry[2] = 0x05;
      // Additional length: the bytes that follow byte 4. The 36-byte response has 36 - 5 = 31 of
      // them, so this changes together with InquirySize.
      I->Inquiry[4] = 31;
      PutPadded(I->Inquiry + 8, 8, "ZQEMU");
      PutPadded(I->Inquiry + 16, 16, Disk.Model);
      PutPadded(I->Inquiry + 32, 4, "1.00");
      I->InquirySize = 36;
    };
    switch (Disk.Bus) {
      case DiskBus::Sata:
        I->Proto.Interface = gEfiDiskInfoAhciInterfaceGuid;
        I->HasIde = TRUE;
        I->IdeChannel = Disk.Port;
        if (Disk.Cdrom) Inquiry();  // ATAPI devices answer an inquiry, ATA disks do not
        // Identify data is specified in 16-bit words: the serial number starts at word 10, byte
        // 20, and the model at word 27, byte 54.
        PutAtaString(I->Identify + 20, 20, Disk.SerialNumber);
        PutAtaString(I->Identify + 54, 40, Disk.Model);
        I->IdentifySize = 512;
        break;
      case DiskBus::Nvme:
        I->Proto.Interface = gEfiDiskInfoNvmeInterfaceGuid;
        // NVMe gives these fields as byte offsets: the serial number fills bytes 4 to 23 and the
        // model bytes 24 to 63.
        PutPadded(I->Identify + 4, 20, Disk.SerialNumber);
        PutPadded(I->Identify + 24, 40, Disk.Model);
        I->IdentifySize = 4096;
        break;
      case DiskBus::Usb:
        I->Proto.Interface = gEfiDiskInfoUsbInterfaceGuid;
        // USB disks provide inquiry data only; IdentifySize stays 0.
        Inquiry();
        break;
    }
    Put(H, gEfiDiskInfoProtocolGuid, &I->Proto);
    B.DiskInfos.push_back(std::move(I));
  }

  // Works on its own copy of the USB description, kept in B.UsbDescs, so the installed interface
  // does not depend on where the hardware description stores it.
  void PutUsbIo(EFI_HANDLE *H, const DiskDesc &Disk) {
    auto U = std::make_unique<UsbDesc>(Disk.Usb);
    auto I = std::make_unique<UsbIoInstance>();
    // Positional initialization: the order must follow the member order of the protocol structure.
    I->Proto = {UsbControl,          UsbBulk,
                UsbAsyncInt,         UsbSyncInt,
                UsbIso,              UsbAsyncIso,
                UsbDeviceDescriptor, UsbConfigDescriptor,
                UsbInterfaceDescriptor, UsbEndpointDescriptor,
                UsbStringDescriptor, UsbSupportedLanguages,
                UsbPortReset};
    I->Usb = U.get();
    // The USB language id for US English.
    I->Languages[0] = 0x0409;
    Put(H, gEfiUsbIoProtocolGuid, &I->Proto);
    B.UsbDescs.push_back(std::move(U));
    B.UsbIos.push_back(std::move(I));
  }

  // Offers configuration space and location. Memory and I/O accesses all lead to the unsupported
  // stub.
  void PutPciIo(EFI_HANDLE *H, const PciFunctionDesc &P) {
    auto I = std::make_unique<PciIoInstance>();
    std::memset(static_cast<void *>(I.get()), 0, sizeof *I);
    I->Proto.Mem = {PciIoMemUnsupported, PciIoMemUnsupported};
    I->Proto.Io = {PciIoMemUnsupported, PciIoMemUnsupported};
    I->Proto.Pci = {PciConfigRead, PciConfigWrite};
    I->Proto.GetLocation = PciGetLocation;
    uint8_t *C = I->Config;
    // Configuration space is little-endian: vendor 0x8086 is stored as 0x86, 0x80.
    C[0] = static_cast<uint8_t>(P.VendorId);
    C[1] = static_cast<uint8_t>(P.VendorId >> 8);
    C[2] = static_cast<uint8_t>(P.DeviceId);
    C[3] = static_cast<uint8_t>(P.DeviceId >> 8);
    C[4] = 0x07;  // I/O, memory, bus master
    C[8] = 0x01;  // revision
    // The class code runs from the most specific byte up: an AHCI controller has 0x01, 0x06, 0x01
    // in bytes 9 to 11.
    C[9] = P.ProgIf;
    C[10] = P.SubClass;
    C[11] = P.BaseClass;
    // The subsystem vendor and device ids repeat the function's own ids.
    C[0x2C] = C[0];
    C[0x2D] = C[1];
    C[0x2E] = C[2];
    C[0x2F] = C[3];
    I->Bus = P.Bus;
    I->Device = P.Device;
    I->Function = P.Function;
    Put(H, gEfiPciIoProtocolGuid, &I->Proto);
    B.PciIos.push_back(std::move(I));
  }

  // NicId selects the call counter. Materialize passes the network's id for MAC and IP nodes
  // alike, so all load file instances of one network add to the same count.
  void PutLoadFile(EFI_HANDLE *H, const NetworkDesc &Nic, const std::string &NicId) {
    auto Copy = std::make_unique<NetworkDesc>(Nic);
    auto I = std::make_unique<LoadFileInstance>();
    I->Proto.LoadFile = NicLoadFile;
    I->Nic = Copy.get();
    I->Calls = &B.LoadFileCalls[NicId];
    Put(H, gEfiLoadFileProtocolGuid, &I->Proto);
    B.Nics.push_back(std::move(Copy));
    B.LoadFiles.push_back(std::move(I));
  }

  // The file list is built from the description into State, which the protocol instance points to;
  // both are stored in B so that they live equally long.
  void PutFv(EFI_HANDLE *H, const FirmwareVolumeDesc &F) {
    auto State = std::make_unique<FvState>();
    BuildFvFiles(F, State.get());
    auto I = std::make_unique<Fv2Instance>();
    std::memset(static_cast<void *>(I.get()), 0, sizeof *I);
    I->Proto.GetVolumeAttributes = FvGetAttributes;
    I->Proto.SetVolumeAttributes = FvSetAttributes;
    I->Proto.ReadFile = FvReadFile;
    I->Proto.ReadSection = FvReadSection;
    I->Proto.GetNextFile = FvGetNextFile;
    I->Proto.KeySize = 16;
    I->Fv = State.get();
    Put(H, gEfiFirmwareVolume2ProtocolGuid, &I->Proto);
    B.Fvs.push_back(std::move(State));
    B.Fv2s.push_back(std::move(I));
  }

  // Installs node I's handle and protocols.
  void Materialize(int I);
  void AttachConnect(int I);
  void Propagate();
  EFI_STATUS Connect(int I, const EFI_DEVICE_PATH_PROTOCOL *Remaining, std::vector<EFI_HANDLE> &Children);
  // RemainingBytes: DevicePathBytes of Remaining, measured once per connect.
  bool Matches(int Child, const EFI_DEVICE_PATH_PROTOCOL *Remaining, size_t RemainingBytes);
  // A Deferred node stays hidden until Dispatch has run; other nodes are eligible from the start.
  bool Eligible(int I) const { return !B.Tree[I].Deferred || B.Dispatched; }
};

void Installer::Materialize(int I) {
  // A copy, so N stays valid even if installing a protocol leads to code that replaces B.Tree.
  const TreeNode N = B.Tree[I];
  EFI_HANDLE H = nullptr;
  const bool DriverVolume = N.Kind == NodeKind::Fv && D.FirmwareVolumes[N.Desc].DriverVolume;
  if (DriverVolume) {
    // A driver volume reuses the machine's existing firmware volume handle, so neither a new
    // handle nor a device path is installed for it.
    H = M.FirmwareVolumeHandle();
  } else {
    // The path is copied into B.Paths because the installed interface points straight at the bytes
    // and N is gone when this function returns.
    B.Paths.push_back(std::make_unique<std::vector<uint8_t>>(N.Path));
    Put(&H, gEfiDevicePathProtocolGuid, B.Paths.back()->data());
  }
  switch (N.Kind) {
    case NodeKind::RootBridge:
      break;
    case NodeKind::Mac:
      if (D.Networks[N.Desc].MacLoadFile) PutLoadFile(&H, D.Networks[N.Desc], D.Networks[N.Desc].Id);
      break;
    case NodeKind::Pci:
      PutPciIo(&H, N.PciFn);
      break;
    case NodeKind::Disk: {
      const DiskDesc &Disk = D.Disks[N.Desc];
      // A USB device without mass storage gets USB I/O alone: no block I/O, disk info or file
      // system. SATA and NVMe disks always have media protocols.
      const bool Media = Disk.Bus != DiskBus::Usb || Disk.MassStorage;
      if (Disk.Bus == DiskBus::Usb) PutUsbIo(&H, Disk);
      if (Media) {
        DiskImage *Image = ImageOf(Disk);
        PutBlockIo(&H, N, Disk, Image, 0, Image->BlockCount, false);
        PutDiskInfo(&H, Disk);
        if (Disk.FileSystem) PutFileSystem(&H, *Disk.FileSystem, Image->BlockCount * Image->BlockSize, Image->BlockSize);
        // Takes the media of the block I/O instance that PutBlockIo appended above, so that call
        // has to come first.
        if (Disk.SelfEncrypting.Present) PutStorageSecurity(&H, Disk, &B.BlockIos.back()->Media);
      }
      break;
    }
    case NodeKind::Partition: {
      const DiskDesc &Disk = D.Disks[N.Desc];
      const PartitionDesc &P = Disk.Partitions[N.Part];
      // Must precede the next line: ImageOf fills B.Layouts, and the lookup there would otherwise
      // insert an empty layout.
      DiskImage *Image = ImageOf(Disk);
      // The pair is the start LBA and the length in blocks, not the last LBA.
      const auto &Where = B.Layouts[Disk.Id].Partitions[N.Part];
      PutBlockIo(&H, N, Disk, Image, Where.first, Where.second, true);
      // The size is in bytes: 2048 blocks of 512 bytes make a volume of 1048576 bytes.
      if (P.FileSystem) PutFileSystem(&H, *P.FileSystem, Where.second * Image->BlockSize, Image->BlockSize);
      // GPT marks a system partition by its type GUID, MBR by the type byte 0xEF.
      const bool Esp = Disk.Scheme == PartitionScheme::Gpt ? P.TypeGuid == gEfiPartTypeSystemPartGuid : P.MbrType == 0xEF;
      if (Esp) Put(&H, gEfiPartTypeSystemPartGuid, nullptr);  // the partition driver marks system partitions
      break;
    }
    case NodeKind::Ip:
      PutLoadFile(&H, D.Networks[N.Desc], D.Networks[N.Desc].Id);
      break;
    case NodeKind::Fv:
      PutFv(&H, D.FirmwareVolumes[N.Desc]);
      break;
  }
  B.Handles[I] = H;
  BootServicesEmulation *Core = M.BootState();
  // Links the new handle below its parent in the handle database. Root nodes have no parent and
  // skip this.
  if (N.Parent >= 0 && B.Handles[N.Parent] != nullptr) {
    if (HandleRecord *P = Core->FindHandle(B.Handles[N.Parent])) P->Children.push_back(H);
  }
  // Comes last because AttachConnect does nothing while B.Handles[I] is null.
  AttachConnect(I);
}

// Hooks the node's handle so that connecting it reaches Hardware::ConnectNode. Nodes without
// children need no hook, and an existing hook is kept, which makes repeated calls from Install
// harmless.
void Installer::AttachConnect(int I) {
  if (B.Kids[I].empty() || B.Handles[I] == nullptr) return;
  HandleRecord *R = M.BootState()->FindHandle(B.Handles[I]);
  if (R == nullptr || R->ConnectWithPath) return;
  // The callback outlives this Installer, so it captures the machine and asks it for its devices
  // at the time of the call.
  Machine *Owner = &M;
  std::string Id = B.Tree[I].Id;  // by id: a later Install may renumber the tree
  R->ConnectWithPath = [Owner, Id](EFI_HANDLE, const EFI_DEVICE_PATH_PROTOCOL *Remaining,
                                   std::vector<EFI_HANDLE> &Children) -> EFI_STATUS {
    return Owner->Devices().ConnectNode(Id, Remaining, Children);
  };
}

// Gives a handle to each waiting node that is eligible and whose parent has one. With parents
// ahead of their children in tree order, one pass covers a whole chain: a root bridge materialized
// early in the loop lets its PCI function follow in the same pass. Nodes that still do not qualify
// stay in Waiting for the next call.
void Installer::Propagate() {
  // A copy: a materialized node's protocols may reach a driver that connects, and propagates, again.
  const std::vector<int> Candidates = B.Waiting;
  for (int i : Candidates) {
    const TreeNode &N = B.Tree[i];
    // Checks the handle again because a nested call may have materialized the node since the copy
    // was taken.
    if (B.Handles[i] != nullptr || !Eligible(i)) continue;
    if (N.Parent >= 0 && B.Handles[N.Parent] == nullptr) continue;
    Materialize(i);
  }
  // Filters the current B.Waiting by handle rather than by Candidates, so nodes handled in nested
  // calls are dropped as well.
  B.Waiting.erase(std::remove_if(B.Waiting.begin(), B.Waiting.end(), [this](int i) { return B.Handles[i] != nullptr; }),
                  B.Waiting.end());
}

// Decides whether a connect limited to Remaining concerns this child. Only the first node of the
// path is compared; a null path accepts each child, a malformed one none.
bool Installer::Matches(int Child, const EFI_DEVICE_PATH_PROTOCOL *Remaining, size_t RemainingBytes) {
  if (Remaining == nullptr) return true;
  DevicePathNode First(Remaining, RemainingBytes);
  if (!First.IsValid()) return false;
  const TreeNode &C = B.Tree[Child];
  // USB devices can also be named by short-form nodes, by class or by WWID, which describe the
  // device instead of its port. Those are compared with the USB descriptor; an ordinary USB node
  // falls through to the byte comparison.
  if (C.Kind == NodeKind::Disk && D.Disks[C.Desc].Bus == DiskBus::Usb) {
    const UsbDesc &U = D.Disks[C.Desc].Usb;
    if (First.Is(MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP)) {
      const auto *Node = First.As<USB_CLASS_DEVICE_PATH>();
      return Node != nullptr && UsbClassNodeMatches(U, *Node);
    }
    if (First.Is(MESSAGING_DEVICE_PATH, MSG_USB_WWID_DP)) return UsbWwidNodeMatches(U, First.Raw(), First.Length());
  }
  return First.Length() == C.OwnNode.size() && std::memcmp(First.Raw(), C.OwnNode.data(), C.OwnNode.size()) == 0;
}

// Materializes the matching OnConnect children of node I, then reports its children. The result is
// EFI_SUCCESS even if nothing matched; the caller learns the outcome from Children.
EFI_STATUS Installer::Connect(int I, const EFI_DEVICE_PATH_PROTOCOL *Remaining, std::vector<EFI_HANDLE> &Children) {
  // Measured once here, with a limit of 64 KiB on the walk, and passed on to each Matches call.
  const size_t RemainingBytes = Remaining != nullptr ? DevicePathBytes(Remaining, 64 * 1024) : 0;
  // A path of just the end node asks for the controller to be started without creating children,
  // so nothing new appears, though existing children are still reported.
  const bool EndOnly = Remaining != nullptr && RemainingBytes == END_DEVICE_PATH_LENGTH;
  if (!EndOnly) {
    for (int C : B.Kids[I])
      if (B.Handles[C] == nullptr && B.Tree[C].OnConnect && Eligible(C) && Matches(C, Remaining, RemainingBytes))
        Materialize(C);
    // A new child may have descendants that need no connect of their own; they were waiting only
    // for its handle.
    Propagate();
  }
  // Lists each child that has a handle, including those from earlier connects and those that do
  // not match Remaining.
  for (int C : B.Kids[I])
    if (B.Handles[C] != nullptr) Children.push_back(B.Handles[C]);
  return EFI_SUCCESS;
}

}  // namespace

// Entry point of the hooks set by AttachConnect. The id is resolved on each call, so the answer is
// EFI_NOT_FOUND once a later Install has removed the node.
EFI_STATUS Hardware::ConnectNode(const std::string &Id, const EFI_DEVICE_PATH_PROTOCOL *Remaining,
                                 std::vector<EFI_HANDLE> &Children) {
  if (!Boot_) return EFI_NOT_FOUND;
  auto It = Boot_->IndexById.find(Id);
  if (It == Boot_->IndexById.end()) return EFI_NOT_FOUND;
  Installer In{M_, *Boot_, Desc_, Written_};
  return In.Connect(It->second, Remaining, Children);
}

// Drops what belongs to the previous boot. Written blocks, the set of registered images and the
// dispatch count are left alone and carry over.
void Hardware::BeginBoot() {
  Boot_.reset();
  Graphics_.reset();
}

// Empty until Install has created a graphics device, which needs at least one described mode.
std::optional<GraphicsModeDesc> Hardware::CurrentGraphicsMode() const {
  if (!Graphics_) return std::nullopt;
  return Graphics_->Current();
}

// May be called again within a boot after the description has grown: known devices keep their
// handles, new ones are added, and the per-boot flags stop the tables from being installed twice.
void Hardware::Install() {
  if (!M_.Booted()) throw std::logic_error("Hardware::Install: the machine is not booted");
  if (!Boot_) Boot_ = std::make_unique<BootState>();
  BootState &B = *Boot_;

  // Built into a local first, so an invalid description throws before the installed state is
  // touched.
  std::vector<TreeNode> Tree;
  std::string Error;
  if (!BuildDeviceTree(Desc_, &Tree, &Error)) throw std::invalid_argument("devices: " + Error);
  // Keep the handles of devices already installed in this boot.
  std::map<std::string, EFI_HANDLE> Old;
  // Matched by id because indexes may shift: a disk inserted ahead of node 3 can turn it into node
  // 4, yet its handle must stay the same.
  for (size_t i = 0; i < B.Tree.size(); ++i)
    if (B.Handles[i] != nullptr) Old[B.Tree[i].Id] = B.Handles[i];
  B.Tree = std::move(Tree);
  B.Kids.assign(B.Tree.size(), {});
  B.Handles.assign(B.Tree.size(), nullptr);
  B.IndexById.clear();
  B.Waiting.clear();
  for (size_t i = 0; i < B.Tree.size(); ++i) {
    if (B.Tree[i].Parent >= 0) B.Kids[B.Tree[i].Parent].push_back(static_cast<int>(i));
    auto It = Old.find(B.Tree[i].Id);
    if (It != Old.end()) B.Handles[i] = It->second;
    // emplace keeps an existing entry, so with duplicate ids the first node wins.
    B.IndexById.emplace(B.Tree[i].Id, static_cast<int>(i));
    // OnConnect nodes are left out, since only Connect may create them. Deferred nodes are
    // included and wait for Dispatch.
    if (!B.Tree[i].OnConnect && B.Handles[i] == nullptr) B.Waiting.push_back(static_cast<int>(i));
  }

  if (!B.TableInstalled) {
    B.Dxe.Hdr.Signature = kDxeServicesSignature;
    // Major version in the upper 16 bits, minor in the lower: 1.70.
    B.Dxe.Hdr.Revision = (1u << 16) | 70u;
    B.Dxe.Hdr.HeaderSize = sizeof B.Dxe;
    B.Dxe.Dispatch = DxeDispatch;
    // The checksum covers the header with its own field at zero, so it is computed last; a later
    // change to the table would require a new one.
    B.Dxe.Hdr.CRC32 = 0;
    B.Dxe.Hdr.CRC32 = Crc32(&B.Dxe, sizeof B.Dxe);
    M_.BootServices()->InstallConfigurationTable(&gEfiDxeServicesTableGuid, &B.Dxe);
    B.TableInstalled = true;
  }

  for (const StartableImage &I : Desc_.StartableImages) {
    // Registration outlasts a boot, so each image is registered once per Hardware. The key joins
    // the name with a hash of the bytes: the same name with new content counts as a new image.
    std::string Key = I.Name + ":" + std::to_string(IdHash(std::string(I.Bytes.begin(), I.Bytes.end())));
    if (!RegisteredImages_.insert(Key).second) continue;
    HostImage H;
    H.Name = I.Name;
    H.Entry = StartableImageEntry;
    H.FileBytes = I.Bytes;
    H.LoadStatus = I.LoadStatus;
    H.ReturnStatus = I.ReturnStatus;
    M_.RegisterImage(std::move(H));
  }

  // Created once per boot; a changed mode list takes effect after the next BeginBoot.
  if (!Desc_.GraphicsModes.empty() && !Graphics_) {
    Graphics_ = std::make_unique<GraphicsOutputDevice>(M_, Desc_.GraphicsModes);
    Graphics_->Install();
  }

  Installer In{M_, B, Desc_, Written_};
  // Needed for nodes that kept their handle and have gained their first child in this call. Nodes
  // without a handle are skipped here and hooked by Materialize.
  for (size_t i = 0; i < B.Tree.size(); ++i) In.AttachConnect(static_cast<int>(i));
  In.Propagate();

  if (Desc_.Inventory.Present && !B.InventoryInstalled) {
    Inventory_ = std::make_unique<BootDeviceInventory>();
    // Display names live in a package list of the platform's own, as on a real machine: the
    // drivers read them through HII by the record's HiiHandle and NameId.
    EFI_HII_HANDLE NamePackage = const_cast<char *>(&InventoryNamePackageTag);
    // Starts at 1 because 0 is not a valid HII string id. Both lists draw from this counter: with
    // three named UEFI entries using 1 to 3, the first named legacy entry gets 4.
    EFI_STRING_ID NextNameId = 1;
    auto AddAll = [&](BOOT_DEVICE_LIST_KIND Kind, const std::vector<InventoryEntry> &List) {
      for (const InventoryEntry &E : List) {
        // A device id takes precedence over literal path bytes. If the result is empty, the entry
        // is added with a null path and size 0.
        std::vector<uint8_t> Path = E.Device.empty() ? E.DevicePathHex : DevicePath(E.Device);
        BOOT_DEVICE_SETUP S = {};
        S.Key = E.Key;
        S.DevicePath = Path.empty() ? nullptr : reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Path.data());
        S.DevicePathSize = Path.size();
        S.Name = E.Name.c_str();
        // Unnamed entries use up no id and keep a zero handle and name id.
        if (!E.Name.empty()) {
          S.HiiHandle = NamePackage;
          S.NameId = NextNameId++;
          M_.Hii().AddString(NamePackage, S.NameId, "en-US", E.Name);
        }
        S.SortKey = E.SortKey;
        S.DeviceClass = E.DeviceClass;
        S.Enabled = E.Enabled;
        S.Managed = E.Managed;
        S.Category = E.Category.empty() ? nullptr : E.Category.c_str();
        S.Slot = E.Slot;
        if (EFI_ERROR(Inventory_->AddDevice(Kind, S)))
          throw std::invalid_argument("devices: inventory entry with key " + std::to_string(E.Key) +
                                      " does not fit the inventory (too many, or a path / name too long)");
      }
    };
    AddAll(BOOT_DEVICE_LIST_UEFI, Desc_.Inventory.Uefi);
    AddAll(BOOT_DEVICE_LIST_LEGACY, Desc_.Inventory.Legacy);
    for (const std::u16string &P : Desc_.Inventory.Protected)
      if (EFI_ERROR(Inventory_->AddProtected(P.c_str())))
        throw std::invalid_argument("devices: protected description does not fit the inventory");
    Inventory_->PublishMembers(Desc_.Inventory.HasLegacyList, Desc_.Inventory.HasUefiList,
                               Desc_.Inventory.HasProtectedTable);
    Inventory_->Install(M_.BootServices());
    // Set only after everything above has succeeded, so an Install that threw builds the inventory
    // afresh next time.
    B.InventoryInstalled = true;
  }

  if (Desc_.HasBootDeviceFilter && !B.FilterInstalled) {
    Filter_ = std::make_unique<BootDeviceFilter>();
    for (const std::string &Id : Desc_.FilterExcludes) {
      // DevicePath also accepts a bare network id, which stands for its IPv4 node, or its IPv6
      // node if there is no IPv4 one.
      std::vector<uint8_t> Path = DevicePath(Id);
      if (Path.empty() ||
          EFI_ERROR(Filter_->Exclude(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Path.data()), Path.size())))
        throw std::invalid_argument("devices: boot_device_filter excludes \"" + Id + "\", which is not a described device");
    }
    Filter_->Install(M_.BootServices());
    B.FilterInstalled = true;
  }
}

// Releases the Deferred nodes, once per boot. Returns EFI_NOT_FOUND when there is nothing to
// release: before Install, on a second call or with no deferred node. The call counter rises in
// each case.
EFI_STATUS Hardware::Dispatch() {
  ++DispatchCalls_;
  if (!Boot_) return EFI_NOT_FOUND;
  BootState &B = *Boot_;
  if (B.Dispatched) return EFI_NOT_FOUND;
  bool Any = false;
  for (const TreeNode &N : B.Tree) Any = Any || N.Deferred;
  if (!Any) return EFI_NOT_FOUND;
  // Must be set before Propagate, which asks Eligible about each deferred node.
  B.Dispatched = true;
  Installer In{M_, B, Desc_, Written_};
  In.Propagate();
  return EFI_SUCCESS;
}

// Tries the exact id first, then the id with an IP suffix, so "nic0" finds "nic0.ipv4". The first
// node found decides: if it has no handle yet, the result is null and the search ends.
EFI_HANDLE Hardware::Handle(const std::string &Id) const {
  if (!Boot_ || !M_.Booted()) return nullptr;
  const BootState &B = *Boot_;
  for (size_t i = 0; i < B.Tree.size(); ++i)
    if (B.Tree[i].Id == Id) return B.Handles[i];
  for (const char *Suffix : {".ipv4", ".ipv6"})
    for (size_t i = 0; i < B.Tree.size(); ++i)
      if (B.Tree[i].Id == Id + Suffix) return B.Handles[i];
  return nullptr;
}

// Works from the description alone, so it needs no boot and also covers nodes without a handle.
// Uses the same suffix fallback as Handle; an invalid description or unknown id gives an empty
// vector.
std::vector<uint8_t> Hardware::DevicePath(const std::string &Id) const {
  std::vector<TreeNode> Tree;
  std::string Error;
  if (!BuildDeviceTree(Desc_, &Tree, &Error)) return {};
  for (const TreeNode &N : Tree)
    if (N.Id == Id) return N.Path;
  for (const char *Suffix : {".ipv4", ".ipv6"})
    for (const TreeNode &N : Tree)
      if (N.Id == Id + Suffix) return N.Path;
  return {};
}

// Ids in tree order, taken from the current description, so they may differ from the installed
// tree until the next Install.
std::vector<std::string> Hardware::DeviceIds() const {
  std::vector<TreeNode> Tree;
  std::string Error;
  std::vector<std::string> Ids;
  if (!BuildDeviceTree(Desc_, &Tree, &Error)) return Ids;
  for (const TreeNode &N : Tree) Ids.push_back(N.Id);
  return Ids;
}

// Expects the network's id without an IP suffix. Counts start again with each boot.
uint64_t Hardware::LoadFileCalls(const std::string &NicId) const {
  if (!Boot_) return 0;
  auto It = Boot_->LoadFileCalls.find(NicId);
  return It == Boot_->LoadFileCalls.end() ? 0 : It->second;
}

// Expects a node id: reads through a partition's handle are found under the partition, not the
// disk.
uint64_t Hardware::BlockReads(const std::string &Id) const {
  if (!Boot_) return 0;
  auto It = Boot_->Reads.find(Id);
  return It == Boot_->Reads.end() ? 0 : It->second;
}

uint64_t Hardware::SecurityReceives(const std::string &DiskId) const {
  if (!Boot_) return 0;
  auto It = Boot_->SecurityReceives.find(DiskId);
  return It == Boot_->SecurityReceives.end() ? 0 : It->second;
}

// Closed files stay in the list with their flag set, so its size alone would count too many.
size_t Hardware::OpenFiles() const {
  if (!Boot_) return 0;
  size_t N = 0;
  for (const auto &F : Boot_->Files) N += !F->Closed;
  return N;
}

// Rebuilds the disk from the description and the written blocks instead of using the boot's image,
// so it also works with no boot. An unknown disk or a failed layout gives an empty result.
std::vector<uint8_t> Hardware::ReadDisk(const std::string &DiskId, uint64_t Lba, size_t Blocks) const {
  for (const DiskDesc &Disk : Desc_.Disks) {
    if (Disk.Id != DiskId) continue;
    DiskLayout L;
    std::string Why;
    if (!LayoutDisk(Disk, &L, &Why)) return {};
    DiskImage Image;
    BuildDiskImage(Disk, L, &Image);
    auto W = Written_.find(DiskId);
    if (W != Written_.end())
      for (const auto &[At, Block] : W->second)
        if (Block.size() == Image.BlockSize) Image.Blocks[At] = Block;
    // Sized for the full request and zeroed, so blocks past the end read as zeros: with 100 blocks
    // on the disk, asking for 4 from LBA 98 gives two real blocks and two of zeros.
    std::vector<uint8_t> Out(Blocks * Image.BlockSize, 0);
    for (size_t i = 0; i < Blocks && Lba + i < Image.BlockCount; ++i) Image.ReadBlock(Lba + i, &Out[i * Image.BlockSize]);
    return Out;
  }
  return {};
}

}  // namespace emu
