// Device-path walking, comparison, connecting and the HDDP cache of expanded hard-drive paths.
#include "bootmanager/device_expansion.h"

#include "bootmanager/device_expansion_internal.h"
#include "bootmanager/load_options.h"
#include "platform/guids.h"
#include "platform/memory.h"
#include "platform/services.h"
#include "platform/strings.h"

// ---- Shared helpers --------------------------------------------------------------------------
namespace dpx {

UINTN MeasurePath(BoundedPath Path) {
  if (Path.Path == nullptr) return 0;
  DevicePathNode Node(Path.Path, Path.MaxSize);
  UINTN Total = 0;
  while (Node.IsValid()) {
    Total += Node.Length();
    if (Node.IsEndEntire()) return Total;
    Node = Node.Next();
  }
  return 0;
}

DevicePathNode FindNode(const VOID *Path, UINTN Size, UINT8 Type, UINT8 SubType) {
  DevicePathNode Node(static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Path), Size);
  while (Node.IsValid() && !Node.IsEnd()) {
    if (Node.Is(Type, SubType)) return Node;
    Node = Node.Next();
  }
  return DevicePathNode();
}

EFI_DEVICE_PATH_PROTOCOL *JoinPath(const VOID *Head, UINTN HeadSize, const VOID *Tail, UINTN TailSize) {
  const UINTN TailBytes = Tail != nullptr ? TailSize : END_DEVICE_PATH_LENGTH;
  if (HeadSize > DEVICE_PATH_MAX_SIZE || TailBytes > DEVICE_PATH_MAX_SIZE) return nullptr;
  UINT8 *Out = static_cast<UINT8 *>(AllocatePool(HeadSize + TailBytes));
  if (Out == nullptr) return nullptr;
  if (HeadSize != 0) CopyMem(Out, Head, HeadSize);
  if (Tail != nullptr) {
    CopyMem(Out + HeadSize, Tail, TailSize);
  } else {
    SetEndNode(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Out + HeadSize));
  }
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Out);
}

const EFI_DEVICE_PATH_PROTOCOL *HandlePath(EFI_HANDLE Handle, UINTN *Size) {
  *Size = 0;
  VOID *Interface = nullptr;
  if (Handle == nullptr || EFI_ERROR(gBS->HandleProtocol(Handle, &gEfiDevicePathProtocolGuid, &Interface)) ||
      Interface == nullptr) {
    return nullptr;
  }
  const auto *Path = static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Interface);
  *Size = MeasurePath(Path);
  return *Size != 0 ? Path : nullptr;
}

EFI_HANDLE *HandlesWith(const EFI_GUID *Protocol, UINTN *Count) {
  *Count = 0;
  EFI_HANDLE *Handles = nullptr;
  EFI_STATUS Status = gBS->LocateHandleBuffer(Protocol != nullptr ? ByProtocol : AllHandles, Protocol, nullptr,
                                              Count, &Handles);
  if (EFI_ERROR(Status) || Handles == nullptr) {
    FreePool(Handles);
    *Count = 0;
    return nullptr;
  }
  return Handles;
}

EFI_TPL CurrentTpl() {
  EFI_TPL Old = gBS->RaiseTPL(TPL_HIGH_LEVEL);
  gBS->RestoreTPL(Old);
  return Old;
}

EFI_STATUS RunDispatcher() {
  auto *Ds = static_cast<DXE_SERVICES *>(gDS);
  if (Ds == nullptr || Ds->Dispatch == nullptr) return EFI_NOT_FOUND;
  return Ds->Dispatch();
}

EFI_STATUS LocatePathOwner(const EFI_GUID &Protocol, const EFI_DEVICE_PATH_PROTOCOL *Path, UINTN Size,
                           EFI_HANDLE *Handle, const EFI_DEVICE_PATH_PROTOCOL **Remaining, UINTN *RemainingSize) {
  EFI_DEVICE_PATH_PROTOCOL *Rest = const_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path);
  *Handle = nullptr;
  EFI_STATUS Status = gBS->LocateDevicePath(&Protocol, &Rest, Handle);
  if (EFI_ERROR(Status)) return Status;
  const UINT8 *Start = reinterpret_cast<const UINT8 *>(Path);
  const UINT8 *At = reinterpret_cast<const UINT8 *>(Rest);
  if (At < Start || At >= Start + Size) return EFI_NOT_FOUND;
  *Remaining = Rest;
  *RemainingSize = Size - static_cast<UINTN>(At - Start);
  return EFI_SUCCESS;
}

bool CacheCursor::Next(CacheInstance *Out) {
  if (Done_ || Data_ == nullptr) return false;
  DevicePathNode Node(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Data_ + Offset_), Size_ - Offset_);
  const UINTN Start = Offset_;
  while (Node.IsValid() && !Node.IsEnd()) {
    Offset_ += Node.Length();
    Node = Node.Next();
  }
  if (!Node.IsValid()) {
    Done_ = true;
    return false;
  }
  Out->Bytes = Data_ + Start;
  Out->Size = Offset_ - Start;
  Offset_ += Node.Length();
  if (Node.IsEndEntire()) Done_ = true;
  return true;
}

}  // namespace dpx

using namespace dpx;

// A cache is valid when it is a run of well-formed nodes whose end-of-entire node ends exactly at
// its size (instances separated by end-of-instance nodes).
BOOLEAN IsValidHddpCache(const UINT8 *Data, UINTN Size) {
  if (Data == nullptr || Size == 0) return FALSE;
  DevicePathNode Node(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Data), Size);
  UINTN Offset = 0;
  while (Node.IsValid()) {
    Offset += Node.Length();
    if (Node.IsEndEntire()) return Offset == Size ? TRUE : FALSE;
    if (Node.IsEnd() && Node.SubType() != END_INSTANCE_DEVICE_PATH_SUBTYPE) return FALSE;
    Node = Node.Next();
  }
  return FALSE;
}

namespace {

// Upper bound of LocateDevicePath rounds in one ConnectDevicePath: each round either connects a
// new handle or dispatches, and neither can go on for ever on a sane platform.
constexpr UINTN CONNECT_MAX_ROUNDS = 256;

// The first hard-drive node of the Size bytes at Path (stopping at any end node).
const HARDDRIVE_DEVICE_PATH *FirstHardDriveNode(const VOID *Path, UINTN Size) {
  return FindNode(Path, Size, MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP).As<HARDDRIVE_DEVICE_PATH>();
}

bool IsHardDriveNode(const HARDDRIVE_DEVICE_PATH *Node) {
  return Node != nullptr && Node->Header.Type == MEDIA_DEVICE_PATH && Node->Header.SubType == MEDIA_HARDDRIVE_DP &&
         NodeLength(&Node->Header) >= sizeof(HARDDRIVE_DEVICE_PATH);
}

bool HardDriveSignaturesMatch(const HARDDRIVE_DEVICE_PATH *Found, const HARDDRIVE_DEVICE_PATH *Node) {
  if (Found == nullptr || Found->MBRType != Node->MBRType || Found->SignatureType != Node->SignatureType) return false;
  switch (Node->SignatureType) {
    case SIGNATURE_TYPE_MBR:
      return CompareMem(Found->Signature, Node->Signature, 4) == 0;
    case SIGNATURE_TYPE_GUID:
      return CompareMem(Found->Signature, Node->Signature, 16) == 0;
    default:
      return false;
  }
}

bool HardDriveBytesMatch(const VOID *Path, UINTN Size, const HARDDRIVE_DEVICE_PATH *Node) {
  return HardDriveSignaturesMatch(FirstHardDriveNode(Path, Size), Node);
}

// ---- HDDP ------------------------------------------------------------------------------------
// Within a pass (BeginHddpPass .. EndHddpPass) the cache is read once and kept here; its changes
// stay in memory and are written once, at the end. Plain data, zero at image load.
struct HddpPassState {
  BOOLEAN Open;
  BOOLEAN Loaded;
  BOOLEAN Dirty;
  BOOLEAN ConnectedAll;  // every controller was connected in this pass
  UINT8 *Bytes;          // the pass's copy of the cache (null: empty)
  UINTN Size;
};
HddpPassState gHddpPass;

PoolBuffer CopyOf(const UINT8 *Bytes, UINTN Size) {
  PoolBuffer Copy;
  if (Bytes == nullptr || Size == 0 || !Copy.Allocate(Size)) return Copy;
  CopyMem(Copy.Data(), Bytes, Size);
  return Copy;
}

// Reads HDDP from the store; an unreadable or invalid cache is deleted and reads as empty.
PoolBuffer ReadStoredCache() {
  VOID *Data = nullptr;
  UINTN Size = 0;
  EFI_STATUS Status = GetVariableCopy(HDDP_VARIABLE_NAME, &gHddpVariableGuid, &Data, &Size);
  if (EFI_ERROR(Status)) return PoolBuffer();
  PoolBuffer Cache(Data, Size);
  if (!IsValidHddpCache(Cache.Data(), Cache.Size())) {
    SetVariableReportingFailure(HDDP_VARIABLE_NAME, &gHddpVariableGuid, 0, 0, nullptr);
    Cache.Reset();
  }
  return Cache;
}

// The cache as the pass sees it: the store outside a pass, the pass's copy within one.
PoolBuffer ReadCache() {
  if (!gHddpPass.Open) return ReadStoredCache();
  if (!gHddpPass.Loaded) {
    PoolBuffer Stored = ReadStoredCache();
    gHddpPass.Size = Stored.Size();
    gHddpPass.Bytes = Stored.Release();
    gHddpPass.Loaded = TRUE;
  }
  return CopyOf(gHddpPass.Bytes, gHddpPass.Size);
}

// Stores a new cache: through to the store outside a pass, into the pass's copy within one.
EFI_STATUS StoreCache(PoolBuffer &Cache) {
  if (!gHddpPass.Open)
    return SetVariableReportingFailure(HDDP_VARIABLE_NAME, &gHddpVariableGuid, HDDP_VARIABLE_ATTRIBUTES, Cache.Size(),
                                       Cache.Data());
  FreePool(gHddpPass.Bytes);
  gHddpPass.Size = Cache.Size();
  gHddpPass.Bytes = Cache.Release();
  gHddpPass.Loaded = TRUE;
  gHddpPass.Dirty = TRUE;
  return EFI_SUCCESS;
}

bool SameInstance(const CacheInstance &A, const UINT8 *Bytes, UINTN Size) {
  return A.Size == Size && CompareMem(A.Bytes, Bytes, Size) == 0;
}

// Writes HDDP as First followed by the old cache's instances that differ from it, at most
// HDDP_MAX_INSTANCES in all.
EFI_STATUS WriteCache(const UINT8 *First, UINTN FirstSize, const PoolBuffer &Old) {
  // The new cache is never larger than the first instance, the old cache and one terminator.
  const UINTN Capacity = FirstSize + END_DEVICE_PATH_LENGTH + Old.Size();
  PoolBuffer Out;
  if (!Out.Allocate(Capacity)) return EFI_OUT_OF_RESOURCES;
  UINT8 *At = Out.Data();
  CopyMem(At, First, FirstSize);
  At += FirstSize;
  UINTN Instances = 1;
  CacheCursor Cursor(Old.Data(), Old.Size());
  CacheInstance Instance;
  while (Instances < HDDP_MAX_INSTANCES && Cursor.Next(&Instance)) {
    if (SameInstance(Instance, First, FirstSize)) continue;
    auto *Separator = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(At);
    SetEndNode(Separator);
    Separator->SubType = END_INSTANCE_DEVICE_PATH_SUBTYPE;
    At += END_DEVICE_PATH_LENGTH;
    CopyMem(At, Instance.Bytes, Instance.Size);
    At += Instance.Size;
    ++Instances;
  }
  SetEndNode(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(At));
  At += END_DEVICE_PATH_LENGTH;
  const UINTN Used = static_cast<UINTN>(At - Out.Data());
  PoolBuffer Cache(Out.Release(), Used);
  return StoreCache(Cache);
}

// Connects every handle recursively, then runs the dispatcher once.
VOID ConnectAllControllers() {
  UINTN Count = 0;
  PoolPtr<EFI_HANDLE> Handles(HandlesWith(nullptr, &Count));
  for (UINTN I = 0; I < Count; ++I) gBS->ConnectController(Handles[I], nullptr, nullptr, TRUE);
  RunDispatcher();
}

// Looks through the block devices for a partition that matches Node; its path (without end node)
// is returned in a pool buffer.
PoolBuffer FindMatchingPartition(const HARDDRIVE_DEVICE_PATH *Node) {
  UINTN Count = 0;
  PoolPtr<EFI_HANDLE> Handles(HandlesWith(&gEfiBlockIoProtocolGuid, &Count));
  for (UINTN I = 0; I < Count; ++I) {
    UINTN Size = 0;
    const EFI_DEVICE_PATH_PROTOCOL *Path = HandlePath(Handles[I], &Size);
    if (Path == nullptr || !HardDriveBytesMatch(Path, Size, Node)) continue;
    const UINTN Body = Size - END_DEVICE_PATH_LENGTH;
    VOID *Copy = AllocateCopyPool(Body == 0 ? 1 : Body, Path);
    if (Copy == nullptr) return PoolBuffer();
    return PoolBuffer(Copy, Body);
  }
  return PoolBuffer();
}

// Reads the serial-number string in one language and tells whether it ends with the node's text
// (Chars characters, unaligned in the node).
bool SerialEndsWith(EFI_USB_IO_PROTOCOL *UsbIo, UINT16 LangId, UINT8 StringIndex, const UINT8 *Text, UINTN Chars) {
  // A USB string descriptor holds at most 126 characters.
  constexpr UINTN USB_STRING_MAX_CHARS = 127;
  CHAR16 *Raw = nullptr;
  if (EFI_ERROR(UsbIo->UsbGetStringDescriptor(UsbIo, LangId, StringIndex, &Raw)) || Raw == nullptr) {
    FreePool(Raw);
    return false;
  }
  PoolPtr<CHAR16> Serial(Raw);
  const UINTN Length = StrnLen(Serial.Get(), USB_STRING_MAX_CHARS);
  if (Length < Chars) return false;
  const CHAR16 *Tail = Serial.Get() + (Length - Chars);
  for (UINTN I = 0; I < Chars; ++I) {
    if (Tail[I] != static_cast<CHAR16>(ReadUnaligned16(Text + 2 * I))) return false;
  }
  return true;
}

}  // namespace

// ---- Comparisons -----------------------------------------------------------------------------
BOOLEAN DevicePathMatches(BoundedPath A, BoundedPath B) {
  const UINTN ASize = MeasurePath(A);
  const UINTN BSize = MeasurePath(B);
  if (ASize <= END_DEVICE_PATH_LENGTH || BSize == 0) return FALSE;
  const UINTN ABody = ASize - END_DEVICE_PATH_LENGTH;
  const UINTN BBody = BSize - END_DEVICE_PATH_LENGTH;

  // Every PCI node of A must be answered by B's next PCI node.
  DevicePathNode BNode(B.Path, BBody);
  for (DevicePathNode ANode(A.Path, ABody); ANode.IsValid(); ANode = ANode.Next()) {
    if (!ANode.Is(HARDWARE_DEVICE_PATH, HW_PCI_DP)) continue;
    const PCI_DEVICE_PATH *APci = ANode.As<PCI_DEVICE_PATH>();
    while (BNode.IsValid() && !BNode.Is(HARDWARE_DEVICE_PATH, HW_PCI_DP)) BNode = BNode.Next();
    const PCI_DEVICE_PATH *BPci = BNode.As<PCI_DEVICE_PATH>();
    if (APci == nullptr || BPci == nullptr) return FALSE;
    if (APci->Device != BPci->Device || APci->Function != BPci->Function) return FALSE;
    BNode = BNode.Next();
  }

  // A's nodes as a contiguous run of B's nodes. Equal bytes from a node boundary mean equal nodes,
  // since each node's length is part of its bytes.
  for (DevicePathNode Start(B.Path, BBody); Start.IsValid(); Start = Start.Next()) {
    if (Start.Remaining() >= ABody && CompareMem(Start.Raw(), A.Path, ABody) == 0) return TRUE;
  }
  return FALSE;
}

BOOLEAN HardDriveNodesMatch(BoundedPath Path, const HARDDRIVE_DEVICE_PATH *Node) {
  if (!IsHardDriveNode(Node)) return FALSE;
  const UINTN Size = MeasurePath(Path);
  if (Size == 0) return FALSE;
  return HardDriveBytesMatch(Path.Path, Size, Node) ? TRUE : FALSE;
}

BOOLEAN UsbClassMatches(EFI_USB_IO_PROTOCOL *UsbIo, const USB_CLASS_DEVICE_PATH *Node) {
  if (UsbIo == nullptr || Node == nullptr || Node->Header.Type != MESSAGING_DEVICE_PATH ||
      Node->Header.SubType != MSG_USB_CLASS_DP || NodeLength(&Node->Header) < sizeof(USB_CLASS_DEVICE_PATH)) {
    return FALSE;
  }
  EFI_USB_DEVICE_DESCRIPTOR Device;
  if (EFI_ERROR(UsbIo->UsbGetDeviceDescriptor(UsbIo, &Device))) return FALSE;
  const UINT16 VendorId = ReadUnaligned16(&Node->VendorId);
  const UINT16 ProductId = ReadUnaligned16(&Node->ProductId);
  if (VendorId != USB_CLASS_ANY_ID && VendorId != Device.IdVendor) return FALSE;
  if (ProductId != USB_CLASS_ANY_ID && ProductId != Device.IdProduct) return FALSE;

  UINT8 Class = Device.DeviceClass, SubClass = Device.DeviceSubClass, Protocol = Device.DeviceProtocol;
  if (Class == 0) {
    // The class is given per interface.
    EFI_USB_INTERFACE_DESCRIPTOR Interface;
    if (EFI_ERROR(UsbIo->UsbGetInterfaceDescriptor(UsbIo, &Interface))) return FALSE;
    Class = Interface.InterfaceClass;
    SubClass = Interface.InterfaceSubClass;
    Protocol = Interface.InterfaceProtocol;
  }
  if (Node->DeviceClass != USB_CLASS_ANY_CLASS && Node->DeviceClass != Class) return FALSE;
  if (Node->DeviceSubClass != USB_CLASS_ANY_CLASS && Node->DeviceSubClass != SubClass) return FALSE;
  if (Node->DeviceProtocol != USB_CLASS_ANY_CLASS && Node->DeviceProtocol != Protocol) return FALSE;
  return TRUE;
}

BOOLEAN UsbWwidMatches(EFI_USB_IO_PROTOCOL *UsbIo, const USB_WWID_DEVICE_PATH *Node) {
  if (UsbIo == nullptr || Node == nullptr || Node->Header.Type != MESSAGING_DEVICE_PATH ||
      Node->Header.SubType != MSG_USB_WWID_DP || NodeLength(&Node->Header) < sizeof(USB_WWID_DEVICE_PATH)) {
    return FALSE;
  }
  EFI_USB_DEVICE_DESCRIPTOR Device;
  EFI_USB_INTERFACE_DESCRIPTOR Interface;
  if (EFI_ERROR(UsbIo->UsbGetDeviceDescriptor(UsbIo, &Device)) ||
      EFI_ERROR(UsbIo->UsbGetInterfaceDescriptor(UsbIo, &Interface))) {
    return FALSE;
  }
  if (ReadUnaligned16(&Node->VendorId) != Device.IdVendor || ReadUnaligned16(&Node->ProductId) != Device.IdProduct ||
      ReadUnaligned16(&Node->InterfaceNumber) != Interface.InterfaceNumber || Device.StrSerialNumber == 0) {
    return FALSE;
  }

  // The node's serial text fills the rest of the node; a trailing NUL is not part of it.
  const UINT8 *Text = reinterpret_cast<const UINT8 *>(Node) + sizeof(USB_WWID_DEVICE_PATH);
  UINTN Chars = (NodeLength(&Node->Header) - sizeof(USB_WWID_DEVICE_PATH)) / 2;
  if (Chars != 0 && ReadUnaligned16(Text + 2 * (Chars - 1)) == 0) --Chars;

  UINT16 *Languages = nullptr;
  UINT16 TableSize = 0;
  if (EFI_ERROR(UsbIo->UsbGetSupportedLanguages(UsbIo, &Languages, &TableSize)) || Languages == nullptr) return FALSE;
  for (UINTN I = 0; I < TableSize / sizeof(UINT16); ++I) {
    if (SerialEndsWith(UsbIo, Languages[I], Device.StrSerialNumber, Text, Chars)) return TRUE;
  }
  return FALSE;
}

// ---- Connecting ------------------------------------------------------------------------------
EFI_STATUS ConnectDevicePath(BoundedPath Path) {
  const UINTN Size = MeasurePath(Path);
  if (Size == 0) return EFI_INVALID_PARAMETER;
  EFI_HANDLE Previous = nullptr;
  for (UINTN Round = 0; Round < CONNECT_MAX_ROUNDS; ++Round) {
    EFI_HANDLE Handle = nullptr;
    const EFI_DEVICE_PATH_PROTOCOL *Remaining = nullptr;
    UINTN RemainingSize = 0;
    EFI_STATUS Status = LocatePathOwner(gEfiDevicePathProtocolGuid, Path.Path, Size, &Handle, &Remaining,
                                        &RemainingSize);
    if (EFI_ERROR(Status)) return Status;
    if (Handle == Previous) {
      // Connecting this handle gave no child further along the path: only newly dispatched
      // drivers can help, and the dispatcher may run only at TPL_APPLICATION.
      if (CurrentTpl() != TPL_APPLICATION) return EFI_NOT_FOUND;
      Status = RunDispatcher();
      if (EFI_ERROR(Status)) return Status;
    }
    Previous = Handle;
    const bool AtEnd = DevicePathNode(Remaining, RemainingSize).IsEndEntire();
    gBS->ConnectController(Handle, nullptr, AtEnd ? nullptr : const_cast<EFI_DEVICE_PATH_PROTOCOL *>(Remaining),
                           FALSE);
    if (AtEnd) return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS ConnectUsbForNode(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  if (Node == nullptr || Node->Type != MESSAGING_DEVICE_PATH ||
      (Node->SubType != MSG_USB_CLASS_DP && Node->SubType != MSG_USB_WWID_DP) || NodeLength(Node) < 4) {
    return EFI_INVALID_PARAMETER;
  }
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> Remaining(JoinPath(Node, NodeLength(Node), nullptr, 0));
  if (!Remaining) return EFI_OUT_OF_RESOURCES;

  EFI_STATUS Result = EFI_NOT_FOUND;
  UINTN Count = 0;
  PoolPtr<EFI_HANDLE> Handles(HandlesWith(&gEfiPciIoProtocolGuid, &Count));
  for (UINTN I = 0; I < Count; ++I) {
    if (!IsUsbHostController(Handles[I])) continue;
    if (!EFI_ERROR(gBS->ConnectController(Handles[I], nullptr, Remaining.Get(), FALSE))) Result = EFI_SUCCESS;
  }
  return Result;
}

BOOLEAN IsUsbHostController(EFI_HANDLE Handle) {
  auto *PciIo = HandleInterface<EFI_PCI_IO_PROTOCOL>(Handle, gEfiPciIoProtocolGuid);
  if (PciIo == nullptr) return FALSE;
  UINT8 ClassCode[3] = {};  // programming interface, sub-class, base class
  if (EFI_ERROR(PciIo->Pci.Read(PciIo, EfiPciIoWidthUint8, PCI_CLASSCODE_OFFSET, 3, ClassCode))) return FALSE;
  return ClassCode[2] == PCI_CLASS_SERIAL && ClassCode[1] == PCI_CLASS_SERIAL_USB ? TRUE : FALSE;
}

// ---- Hard-drive expansion ------------------------------------------------------------------------
EFI_DEVICE_PATH_PROTOCOL *ExpandHardDrivePath(BoundedPath Path) {
  const UINTN Size = MeasurePath(Path);
  if (Size == 0) return nullptr;
  DevicePathNode First(Path.Path, Size);
  const HARDDRIVE_DEVICE_PATH *Node =
      First.Is(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP) ? First.As<HARDDRIVE_DEVICE_PATH>() : nullptr;
  if (Node == nullptr) return nullptr;
  // The option's nodes after the hard-drive node, end node included.
  const UINT8 *Rest = reinterpret_cast<const UINT8 *>(Path.Path) + First.Length();
  const UINTN RestSize = Size - First.Length();

  PoolBuffer Cache = ReadCache();
  CacheCursor Cursor(Cache.Data(), Cache.Size());
  CacheInstance Instance;
  for (UINTN Index = 0; Cursor.Next(&Instance); ++Index) {
    if (!HardDriveBytesMatch(Instance.Bytes, Instance.Size, Node)) continue;
    PoolPtr<EFI_DEVICE_PATH_PROTOCOL> Whole(JoinPath(Instance.Bytes, Instance.Size, nullptr, 0));
    if (!Whole || EFI_ERROR(ConnectDevicePath(Whole.Get()))) continue;
    EFI_DEVICE_PATH_PROTOCOL *Result = JoinPath(Instance.Bytes, Instance.Size, Rest, RestSize);
    if (Result != nullptr && Index != 0) WriteCache(Instance.Bytes, Instance.Size, Cache);
    return Result;
  }

  // Not cached (or the cached disk is gone): bring up every device and look at every partition,
  // at most once in a pass (a second round would find nothing the first did not).
  if (!gHddpPass.ConnectedAll) ConnectAllControllers();
  if (gHddpPass.Open) gHddpPass.ConnectedAll = TRUE;
  PoolBuffer Partition = FindMatchingPartition(Node);
  if (!Partition) return nullptr;
  EFI_DEVICE_PATH_PROTOCOL *Result = JoinPath(Partition.Data(), Partition.Size(), Rest, RestSize);
  if (Result != nullptr) WriteCache(Partition.Data(), Partition.Size(), Cache);
  return Result;
}

VOID BeginHddpPass() {
  FreePool(gHddpPass.Bytes);
  ZeroMem(&gHddpPass, sizeof(gHddpPass));
  gHddpPass.Open = TRUE;
}

EFI_STATUS EndHddpPass() {
  if (!gHddpPass.Open) return EFI_NOT_STARTED;
  EFI_STATUS Status = EFI_SUCCESS;
  // The writer skips a write that would store the bytes already stored.
  if (gHddpPass.Dirty)
    Status = SetVariableReportingFailure(HDDP_VARIABLE_NAME, &gHddpVariableGuid, HDDP_VARIABLE_ATTRIBUTES,
                                         gHddpPass.Size, gHddpPass.Bytes);
  FreePool(gHddpPass.Bytes);
  ZeroMem(&gHddpPass, sizeof(gHddpPass));
  return Status;
}
