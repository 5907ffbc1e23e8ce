// Disk scenarios: the hard-drive path cache and the removable-media default file, on the disks
// that the host attached to the machine.
//
// hddp-cache (two boots): a short-form option path (the ESP's hard-drive node, the default file
// name, end) goes through ExpandHardDrivePath. Boot 0 finds the partition by a full connect and
// caches it in HDDP; boot 1 finds it in the cache. Reported on both boots: the ESP's path, the
// result, HDDP before and after, and the ConnectController calls the expansion made.
//
// default-file (one boot): every block device the firmware shows, then for every file system its
// path, the machine type of its \EFI\BOOT\BOOTX64.EFI, and whether FindDefaultFileVolume, given
// the removable-style path of its device (the volume path up to its partition node), picks it.
#include "bootmanager/device_expansion.h"
#include "bootmanager/load_options.h"
#include "platform/guids.h"
#include "platform/memory.h"
#include "platform/services.h"
#include "platform/strings.h"
#include "vm/harness/esp.h"
#include "vm/harness/paths.h"
#include "vm/harness/report.h"
#include "vm/harness/scenarios.h"
#include "vm/harness/serial.h"

namespace vm {
namespace {

// ---- hddp-cache ---------------------------------------------------------------------------------

// The first hard-drive node of Path (Size bytes), or null.
const HARDDRIVE_DEVICE_PATH *FindHardDriveNode(const EFI_DEVICE_PATH_PROTOCOL *Path, UINTN Size) {
  for (DevicePathNode Node(Path, Size); Node.IsValid() && !Node.IsEnd(); Node = Node.Next()) {
    if (Node.Is(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP)) return Node.As<HARDDRIVE_DEVICE_PATH>();
  }
  return nullptr;
}

UINTN NodeCount(const EFI_DEVICE_PATH_PROTOCOL *Path, UINTN Size) {
  UINTN Count = 0;
  for (DevicePathNode Node(Path, Size); Node.IsValid() && !Node.IsEnd(); Node = Node.Next()) ++Count;
  return Count;
}

// A new pool path: the hard-drive node, a file-path node for FileName, an end node.
EFI_DEVICE_PATH_PROTOCOL *ShortFormPath(const HARDDRIVE_DEVICE_PATH *Node, const CHAR16 *FileName) {
  const UINTN NodeSize = NodeLength(&Node->Header);
  const UINTN FileNodeSize = sizeof(EFI_DEVICE_PATH_PROTOCOL) + StrSize(FileName);
  auto *Bytes = static_cast<UINT8 *>(AllocatePool(NodeSize + FileNodeSize + END_DEVICE_PATH_LENGTH));
  if (Bytes == nullptr) return nullptr;
  CopyMem(Bytes, Node, NodeSize);
  auto *File = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Bytes + NodeSize);
  File->Type = MEDIA_DEVICE_PATH;
  File->SubType = MEDIA_FILEPATH_DP;
  SetNodeLength(File, static_cast<UINT16>(FileNodeSize));
  CopyMem(File + 1, FileName, StrSize(FileName));
  SetEndNode(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Bytes + NodeSize + FileNodeSize));
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Bytes);
}

// "RESULT <key> <status> <attributes> <data>" for HDDP, and "<key>.text <path text>".
VOID ReportHddp(const CHAR8 *Key, const CHAR8 *TextKey) {
  UINT32 Attributes = 0;
  UINTN Size = 0;
  EFI_STATUS Status = gRT->GetVariable(HDDP_VARIABLE_NAME, &gHddpVariableGuid, &Attributes, &Size, nullptr);
  PoolBuffer Data;
  if (Status == EFI_BUFFER_TOO_SMALL) {
    Status = Data.Allocate(Size) ? gRT->GetVariable(HDDP_VARIABLE_NAME, &gHddpVariableGuid, &Attributes, &Size,
                                                    Data.Data())
                                 : EFI_OUT_OF_RESOURCES;
  }
  if (EFI_ERROR(Status)) Size = 0;
  ReportLine("RESULT").Text(Key).Status(Status).Hex(Attributes, 8).Bytes(Data.Data(), Size);
  ReportPathText(TextKey, reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Data.Data()), Size);
}

EFI_STATUS RunHddpCacheBoot() {
  UINTN EspSize = 0;
  const EFI_DEVICE_PATH_PROTOCOL *Esp = HandleDevicePath(EspDeviceHandle(), &EspSize);
  ReportPathText("esp.path", Esp, EspSize);
  if (Esp == nullptr) return EFI_NOT_FOUND;
  ReportLine("RESULT").Text("esp.bytes").Bytes(Esp, EspSize);
  ReportLine("RESULT").Text("esp.nodes").Decimal(NodeCount(Esp, EspSize));
  const HARDDRIVE_DEVICE_PATH *Partition = FindHardDriveNode(Esp, EspSize);
  if (Partition == nullptr) {
    ReportLine("ERROR").Text("esp-has-no-hard-drive-node");
    return EFI_NOT_FOUND;
  }
  EFI_GUID Signature;
  CopyMem(&Signature, Partition->Signature, sizeof(Signature));
  ReportLine("RESULT")
      .Text("esp.partition")
      .Decimal(Partition->PartitionNumber)
      .Hex(Partition->SignatureType, 2)
      .Guid(Signature);

  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> Short(ShortFormPath(Partition, DEFAULT_REMOVABLE_FILE_NAME));
  if (!Short) return EFI_OUT_OF_RESOURCES;
  ReportPathText("short.path", Short.Get(), DevicePathSize(Short.Get()));

  ReportHddp("hddp.before", "hddp.before.text");
  ReportLine("RESULT").Text("handles").Decimal(HandleCount());
  UINTN Connects = 0;
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> Full;
  {
    ConnectCounter Counter;
    Full.Reset(ExpandHardDrivePath(Short.Get()));
    Connects = Counter.Calls();
  }
  ReportLine("RESULT").Text("expand").Decimal(Full ? 1 : 0).Decimal(Connects);
  const UINTN FullSize = Full ? BoundedPathSize(Full.Get(), DEVICE_PATH_MAX_SIZE) : 0;
  ReportPathText("expand.path", Full.Get(), FullSize);
  ReportLine("RESULT").Text("expand.bytes").Bytes(Full.Get(), FullSize);
  ReportHddp("hddp.after", "hddp.after.text");
  return Full ? EFI_SUCCESS : EFI_NOT_FOUND;
}

// ---- default-file -------------------------------------------------------------------------------

// Machine field of the PE header of the volume's default file: 0 when there is no such file or it
// is no PE image.
UINT16 DefaultFileMachine(EFI_HANDLE Volume) {
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Fs = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(Volume, &gEfiSimpleFileSystemProtocolGuid, reinterpret_cast<VOID **>(&Fs))) ||
      Fs == nullptr) {
    return 0;
  }
  EFI_FILE_PROTOCOL *Root = nullptr;
  if (EFI_ERROR(Fs->OpenVolume(Fs, &Root)) || Root == nullptr) return 0;
  EFI_FILE_PROTOCOL *File = nullptr;
  UINT16 Machine = 0;
  if (!EFI_ERROR(Root->Open(Root, &File, DEFAULT_REMOVABLE_FILE_NAME, EFI_FILE_MODE_READ, 0)) && File != nullptr) {
    UINT8 Dos[64];
    UINTN Size = sizeof(Dos);
    if (!EFI_ERROR(File->Read(File, &Size, Dos)) && Size == sizeof(Dos) && Dos[0] == 'M' && Dos[1] == 'Z') {
      UINT8 Pe[6];
      UINTN PeSize = sizeof(Pe);
      if (!EFI_ERROR(File->SetPosition(File, ReadUnaligned32(Dos + 0x3C))) &&
          !EFI_ERROR(File->Read(File, &PeSize, Pe)) && PeSize == sizeof(Pe) && Pe[0] == 'P' && Pe[1] == 'E' &&
          Pe[2] == 0 && Pe[3] == 0) {
        Machine = ReadUnaligned16(Pe + 4);
      }
    }
    File->Close(File);
  }
  Root->Close(Root);
  return Machine;
}

// A new pool path: the volume's path cut before its first hard-drive node (the whole path when it
// has none, as on a medium without a partition table).
EFI_DEVICE_PATH_PROTOCOL *RemovableStylePath(const EFI_DEVICE_PATH_PROTOCOL *Volume, UINTN Size) {
  UINTN Keep = 0;
  for (DevicePathNode Node(Volume, Size); Node.IsValid() && !Node.IsEnd(); Node = Node.Next()) {
    if (Node.Is(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP)) break;
    Keep += Node.Length();
  }
  auto *Bytes = static_cast<UINT8 *>(AllocatePool(Keep + END_DEVICE_PATH_LENGTH));
  if (Bytes == nullptr) return nullptr;
  CopyMem(Bytes, Volume, Keep);
  SetEndNode(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Bytes + Keep));
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Bytes);
}

VOID ReportBlockDevices() {
  UINTN Count = 0;
  EFI_HANDLE *Raw = nullptr;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gEfiBlockIoProtocolGuid, nullptr, &Count, &Raw))) Count = 0;
  PoolPtr<EFI_HANDLE> Handles(Raw);
  for (UINTN i = 0; i < Count; ++i) {
    EFI_BLOCK_IO_PROTOCOL *BlockIo = nullptr;
    if (EFI_ERROR(gBS->HandleProtocol(Handles[i], &gEfiBlockIoProtocolGuid, reinterpret_cast<VOID **>(&BlockIo))) ||
        BlockIo == nullptr || BlockIo->Media == nullptr) {
      continue;
    }
    UINTN Size = 0;
    const EFI_DEVICE_PATH_PROTOCOL *Path = HandleDevicePath(Handles[i], &Size);
    PoolPtr<CHAR16> Text(Path != nullptr ? DevicePathToText(Path, Size) : nullptr);
    ReportLine Line("RESULT");
    Line.Text("blockio").Decimal(BlockIo->Media->LogicalPartition ? 1 : 0).Decimal(BlockIo->Media->RemovableMedia ? 1 : 0);
    if (Text) {
      Line.Ucs2(Text.Get(), 1024);
    } else {
      Line.Text("-");
    }
  }
  ReportLine("RESULT").Text("blockio.count").Decimal(Count);
}

EFI_STATUS RunDefaultFileBoot() {
  ConnectEverything();
  ReportBlockDevices();
  UINTN Count = 0;
  EFI_HANDLE *Raw = nullptr;
  EFI_STATUS Status = gBS->LocateHandleBuffer(ByProtocol, &gEfiSimpleFileSystemProtocolGuid, nullptr, &Count, &Raw);
  if (EFI_ERROR(Status)) return Status;
  PoolPtr<EFI_HANDLE> Volumes(Raw);
  for (UINTN i = 0; i < Count; ++i) {
    UINTN Size = 0;
    const EFI_DEVICE_PATH_PROTOCOL *Path = HandleDevicePath(Volumes[i], &Size);
    if (Path == nullptr) continue;
    PoolPtr<EFI_DEVICE_PATH_PROTOCOL> Search(RemovableStylePath(Path, Size));
    if (!Search) return EFI_OUT_OF_RESOURCES;
    EFI_HANDLE Found = FindDefaultFileVolume(Search.Get());
    const CHAR8 *Verdict = Found == Volumes[i] ? "accepted" : Found == nullptr ? "refused" : "other";
    PoolPtr<CHAR16> Text(DevicePathToText(Path, Size));
    ReportLine Line("RESULT");
    Line.Text("volume").Decimal(i).Text(Verdict).Hex(DefaultFileMachine(Volumes[i]), 4);
    if (Text) {
      Line.Ucs2(Text.Get(), 1024);
    } else {
      Line.Text("-");
    }
    Line.End();
    ReportPathText("volume.search", Search.Get(), DevicePathSize(Search.Get()));
  }
  ReportLine("RESULT").Text("volumes").Decimal(Count);
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS RunHddpCache(const ScenarioConfig &Config) { return RunHddpCacheBoot(); }

EFI_STATUS RunDefaultFile(const ScenarioConfig &Config) { return RunDefaultFileBoot(); }

}  // namespace vm
