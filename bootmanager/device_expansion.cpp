// Device-path walking, comparison, connecting and the HDDP cache of expanded hard-drive paths.
#include "bootmanager/device_expansion.h"

#include "bootmanager/device_expansion_internal.h"
#include "bootmanager/load_options.h"
#include "platform/guids.h"
#include "platform/memory.h"
#include "platform/services.h"
#include "platform/strings.h"
#include "platform/trace.h"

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
// The cache is held as a list of instances, most recently used first, each with the signature of
// its first hard-drive node, so that an expansion compares signatures instead of walking every
// instance's nodes, and a move to the front moves one list entry instead of rebuilding the bytes.
// Within a pass (BeginHddpPass .. EndHddpPass) the list is read once and written once, at the end;
// outside a pass it is read and, when an expansion changed it, written back at once.

// The part of a hard-drive node that HardDriveSignaturesMatch compares (the unused signature bytes
// of an MBR signature zero).
struct HddpKey {
  UINT8 MbrType;
  UINT8 SignatureType;
  UINT8 Signature[16];
};

bool KeyOf(const HARDDRIVE_DEVICE_PATH *Node, HddpKey *Key) {
  if (Node == nullptr) return false;
  ZeroMem(Key, sizeof(*Key));
  Key->MbrType = Node->MBRType;
  Key->SignatureType = Node->SignatureType;
  switch (Node->SignatureType) {
    case SIGNATURE_TYPE_MBR:
      CopyMem(Key->Signature, Node->Signature, 4);
      return true;
    case SIGNATURE_TYPE_GUID:
      CopyMem(Key->Signature, Node->Signature, 16);
      return true;
    default:
      return false;  // matches nothing
  }
}

bool SameKey(const HddpKey &A, const HddpKey &B) { return CompareMem(&A, &B, sizeof(A)) == 0; }

struct HddpEntry {
  const UINT8 *Bytes;  // the instance's nodes, without the end node
  UINTN Size;
  BOOLEAN Owned;       // a pool copy of this list's own (else inside the stored bytes)
  BOOLEAN HasKey;      // its first hard-drive node has a signature that can match
  BOOLEAN Used;        // put at the front in this pass (or expansion)
  HddpKey Key;
};

struct HddpPassState {
  BOOLEAN Open;
  BOOLEAN Loaded;
  BOOLEAN Dirty;
  BOOLEAN ConnectedAll;  // every controller was connected in this pass
  BOOLEAN Overflowed;    // an instance used in this pass was dropped for want of room
  UINT8 *Stored;         // the cache as read (entries not owned point into it)
  HddpEntry *Entries;    // most recently used first
  UINTN Count;
  UINTN Capacity;
  // Block devices by partition signature, built once after the pass connected everything.
  struct PartitionSlot {
    BOOLEAN Used;
    HddpKey Key;
    EFI_HANDLE Handle;  // the first block device with that signature, in handle order
  } *Partitions;
  UINTN PartitionSlots;  // a power of two (0: not built)
};
HddpPassState gHddpPass;  // plain data, zero at image load

VOID DropEntry(HddpEntry &E) {
  if (E.Owned) FreePool(const_cast<UINT8 *>(E.Bytes));
  E.Bytes = nullptr;
  E.Owned = FALSE;
}

VOID DropCacheState() {
  for (UINTN I = 0; I < gHddpPass.Count; ++I) DropEntry(gHddpPass.Entries[I]);
  FreePool(gHddpPass.Entries);
  FreePool(gHddpPass.Stored);
  FreePool(gHddpPass.Partitions);
  const BOOLEAN Open = gHddpPass.Open;
  ZeroMem(&gHddpPass, sizeof(gHddpPass));
  gHddpPass.Open = Open;
}

bool ReserveEntries(UINTN Count) {
  if (Count <= gHddpPass.Capacity) return true;
  UINTN Capacity = gHddpPass.Capacity == 0 ? 16 : gHddpPass.Capacity * 2;
  if (Capacity < Count) Capacity = Count;
  auto *Entries = static_cast<HddpEntry *>(AllocateZeroPool(Capacity * sizeof(HddpEntry)));
  if (Entries == nullptr) return false;
  if (gHddpPass.Count != 0) CopyMem(Entries, gHddpPass.Entries, gHddpPass.Count * sizeof(HddpEntry));
  FreePool(gHddpPass.Entries);
  gHddpPass.Entries = Entries;
  gHddpPass.Capacity = Capacity;
  return true;
}

HddpEntry MakeEntry(const UINT8 *Bytes, UINTN Size, BOOLEAN Owned) {
  HddpEntry E = {};
  E.Bytes = Bytes;
  E.Size = Size;
  E.Owned = Owned;
  E.HasKey = KeyOf(FirstHardDriveNode(Bytes, Size), &E.Key) ? TRUE : FALSE;
  return E;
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

// Loads the list from the store once (per pass, or per expansion outside one). A list that cannot
// be held in memory reads as empty, as an unreadable cache does.
VOID LoadCache() {
  if (gHddpPass.Loaded) return;
  gHddpPass.Loaded = TRUE;
  PoolBuffer Stored = ReadStoredCache();
  const UINTN Size = Stored.Size();
  UINTN Instances = 0;
  CacheInstance Instance;
  for (CacheCursor Count(Stored.Data(), Size); Count.Next(&Instance);) ++Instances;
  if (Instances == 0 || !ReserveEntries(Instances)) return;
  gHddpPass.Stored = Stored.Release();
  for (CacheCursor Cursor(gHddpPass.Stored, Size); Cursor.Next(&Instance);)
    gHddpPass.Entries[gHddpPass.Count++] = MakeEntry(Instance.Bytes, Instance.Size, FALSE);
}

// Puts Entry first, drops every other instance with the same bytes, and keeps as many as fit in
// HDDP_MAX_SIZE bytes, each with its end node (the oldest go; the new one always stays).
VOID MoveToFront(UINTN Index, HddpEntry Entry) {
  Entry.Used = TRUE;
  HddpEntry *E = gHddpPass.Entries;
  UINTN Count = gHddpPass.Count;
  // Close the gap at Index (when the entry came from the list).
  if (Index < Count) {
    CopyMem(&E[Index], &E[Index + 1], (Count - Index - 1) * sizeof(HddpEntry));
    --Count;
  }
  // Drop the other instances with the same bytes (they have the same key); usually there is none.
  for (UINTN I = 0; I < Count;) {
    const bool Same = E[I].HasKey == Entry.HasKey && (!E[I].HasKey || SameKey(E[I].Key, Entry.Key)) &&
                      E[I].Size == Entry.Size && CompareMem(E[I].Bytes, Entry.Bytes, Entry.Size) == 0;
    if (!Same) {
      ++I;
      continue;
    }
    DropEntry(E[I]);
    CopyMem(&E[I], &E[I + 1], (Count - I - 1) * sizeof(HddpEntry));
    --Count;
  }
  UINTN Bytes = Entry.Size + END_DEVICE_PATH_LENGTH;
  UINTN Kept = 0;
  while (Kept < Count && Bytes + E[Kept].Size + END_DEVICE_PATH_LENGTH <= HDDP_MAX_SIZE)
    Bytes += E[Kept++].Size + END_DEVICE_PATH_LENGTH;
  while (Count > Kept) {
    if (E[Count - 1].Used) gHddpPass.Overflowed = TRUE;
    DropEntry(E[--Count]);
  }
  CopyMem(&E[1], &E[0], Count * sizeof(HddpEntry));
  E[0] = Entry;
  gHddpPass.Count = Count + 1;
  gHddpPass.Dirty = TRUE;
}

// The list as a multi-instance path: instances separated by end-of-instance nodes.
PoolBuffer SerializeCache() {
  UINTN Size = 0;
  for (UINTN I = 0; I < gHddpPass.Count; ++I) Size += gHddpPass.Entries[I].Size + END_DEVICE_PATH_LENGTH;
  PoolBuffer Out;
  if (Size == 0 || !Out.Allocate(Size)) return Out;
  UINT8 *At = Out.Data();
  for (UINTN I = 0; I < gHddpPass.Count; ++I) {
    const HddpEntry &E = gHddpPass.Entries[I];
    CopyMem(At, E.Bytes, E.Size);
    At += E.Size;
    auto *End = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(At);
    SetEndNode(End);
    if (I + 1 < gHddpPass.Count) End->SubType = END_INSTANCE_DEVICE_PATH_SUBTYPE;
    At += END_DEVICE_PATH_LENGTH;
  }
  return Out;
}

// Writes the list when it changed. The writer skips a write that would store the bytes already
// stored.
EFI_STATUS FlushCache() {
  if (!gHddpPass.Dirty) return EFI_SUCCESS;
  gHddpPass.Dirty = FALSE;
  PoolBuffer Bytes = SerializeCache();
  if (!Bytes) return EFI_OUT_OF_RESOURCES;
  return SetVariableReportingFailure(HDDP_VARIABLE_NAME, &gHddpVariableGuid, HDDP_VARIABLE_ATTRIBUTES, Bytes.Size(),
                                     Bytes.Data());
}

// Outside a pass an expansion is a pass of its own: its change is written and the list dropped.
VOID FinishExpansion() {
  if (gHddpPass.Open) return;
  FlushCache();
  DropCacheState();
}

// Connects every handle recursively, then runs the dispatcher once.
VOID ConnectAllControllers() {
  UINTN Count = 0;
  PoolPtr<EFI_HANDLE> Handles(HandlesWith(nullptr, &Count));
  for (UINTN I = 0; I < Count; ++I) gBS->ConnectController(Handles[I], nullptr, nullptr, TRUE);
  RunDispatcher();
}

UINTN HashKey(const HddpKey &Key) {
  const UINT8 *B = reinterpret_cast<const UINT8 *>(&Key);
  UINT32 H = 2166136261u;
  for (UINTN I = 0; I < sizeof(Key); ++I) H = (H ^ B[I]) * 16777619u;
  return H;
}

// Indexes the block devices by the signature of their first hard-drive node, keeping the first in
// handle order for each. Built once per pass, after everything was connected; without memory for
// it every look-up walks the handles.
VOID BuildPartitionIndex(EFI_HANDLE *Handles, UINTN Count) {
  UINTN Slots = 16;
  while (Slots < Count * 2) Slots *= 2;
  auto *Table = static_cast<HddpPassState::PartitionSlot *>(AllocateZeroPool(Slots * sizeof(HddpPassState::PartitionSlot)));
  if (Table == nullptr) return;
  for (UINTN I = 0; I < Count; ++I) {
    UINTN Size = 0;
    const EFI_DEVICE_PATH_PROTOCOL *Path = HandlePath(Handles[I], &Size);
    HddpKey Key;
    if (Path == nullptr || !KeyOf(FirstHardDriveNode(Path, Size), &Key)) continue;
    for (UINTN At = HashKey(Key) & (Slots - 1);; At = (At + 1) & (Slots - 1)) {
      if (!Table[At].Used) {
        Table[At].Used = TRUE;
        Table[At].Key = Key;
        Table[At].Handle = Handles[I];
        break;
      }
      if (SameKey(Table[At].Key, Key)) break;  // an earlier handle has it
    }
  }
  gHddpPass.Partitions = Table;
  gHddpPass.PartitionSlots = Slots;
}

// The partition path (without end node) of Handle when its first hard-drive node matches Node.
PoolBuffer PartitionPathIfMatches(EFI_HANDLE Handle, const HARDDRIVE_DEVICE_PATH *Node, bool *Failed) {
  UINTN Size = 0;
  const EFI_DEVICE_PATH_PROTOCOL *Path = HandlePath(Handle, &Size);
  if (Path == nullptr || !HardDriveBytesMatch(Path, Size, Node)) return PoolBuffer();
  const UINTN Body = Size - END_DEVICE_PATH_LENGTH;
  VOID *Copy = AllocateCopyPool(Body == 0 ? 1 : Body, Path);
  if (Copy == nullptr) *Failed = true;
  return Copy != nullptr ? PoolBuffer(Copy, Body) : PoolBuffer();
}

// Looks through the block devices for a partition that matches Node; its path (without end node)
// is returned in a pool buffer. Within a pass that connected everything the index answers first
// (checked against the handle's path as it is now); a miss walks the handles, which also finds a
// device that came after the index was built.
PoolBuffer FindMatchingPartition(const HARDDRIVE_DEVICE_PATH *Node) {
  bool Failed = false;
  HddpKey Key;
  const bool Indexed = gHddpPass.Open && gHddpPass.ConnectedAll;
  if (Indexed && gHddpPass.PartitionSlots != 0 && KeyOf(Node, &Key)) {
    const UINTN Mask = gHddpPass.PartitionSlots - 1;
    for (UINTN At = HashKey(Key) & Mask; gHddpPass.Partitions[At].Used; At = (At + 1) & Mask) {
      if (!SameKey(gHddpPass.Partitions[At].Key, Key)) continue;
      PoolBuffer Found = PartitionPathIfMatches(gHddpPass.Partitions[At].Handle, Node, &Failed);
      if (Found || Failed) return Found;
      break;
    }
  }
  UINTN Count = 0;
  PoolPtr<EFI_HANDLE> Handles(HandlesWith(&gEfiBlockIoProtocolGuid, &Count));
  if (Indexed && gHddpPass.PartitionSlots == 0) BuildPartitionIndex(Handles.Get(), Count);
  for (UINTN I = 0; I < Count; ++I) {
    PoolBuffer Found = PartitionPathIfMatches(Handles[I], Node, &Failed);
    if (Found || Failed) return Found;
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

  HddpKey Key;
  const bool CanMatch = KeyOf(Node, &Key);
  // Outside a pass every expansion starts afresh: a list still here was left by an expansion that a
  // reset cut short (its pool went with that boot).
  if (!gHddpPass.Open) ZeroMem(&gHddpPass, sizeof(gHddpPass));
  LoadCache();
  for (UINTN Index = 0; CanMatch && Index < gHddpPass.Count; ++Index) {
    const HddpEntry Entry = gHddpPass.Entries[Index];
    if (!Entry.HasKey || !SameKey(Entry.Key, Key)) continue;
    PoolPtr<EFI_DEVICE_PATH_PROTOCOL> Whole(JoinPath(Entry.Bytes, Entry.Size, nullptr, 0));
    if (!Whole || EFI_ERROR(ConnectDevicePath(Whole.Get()))) continue;
    EFI_DEVICE_PATH_PROTOCOL *Result = JoinPath(Entry.Bytes, Entry.Size, Rest, RestSize);
    if (Result != nullptr && Index != 0) MoveToFront(Index, Entry);
    if (Result != nullptr && Index == 0) gHddpPass.Entries[0].Used = TRUE;
    FinishExpansion();
    return Result;
  }

  // Not cached (or the cached disk is gone): bring up every device and look at every partition,
  // at most once in a pass (a second round would find nothing the first did not).
  if (!gHddpPass.ConnectedAll) ConnectAllControllers();
  if (gHddpPass.Open) gHddpPass.ConnectedAll = TRUE;
  PoolBuffer Partition = FindMatchingPartition(Node);
  EFI_DEVICE_PATH_PROTOCOL *Result =
      Partition ? JoinPath(Partition.Data(), Partition.Size(), Rest, RestSize) : nullptr;
  if (Result != nullptr) {
    const UINTN PartitionSize = Partition.Size();
    UINT8 *Bytes = Partition.Release();
    if (ReserveEntries(gHddpPass.Count + 1)) {
      MoveToFront(gHddpPass.Count, MakeEntry(Bytes, PartitionSize, TRUE));
    } else {
      FreePool(Bytes);
    }
  }
  FinishExpansion();
  return Result;
}

VOID BeginHddpPass() {
  // Whatever is here was left by a pass that a reset cut short: its pool went with that boot.
  ZeroMem(&gHddpPass, sizeof(gHddpPass));
  gHddpPass.Open = TRUE;
  BeginVolumeIndex();
}

EFI_STATUS EndHddpPass() {
  if (!gHddpPass.Open) return EFI_NOT_STARTED;
  EFI_STATUS Status = FlushCache();
  if (!EFI_ERROR(Status) && gHddpPass.Overflowed) {
    Status = EFI_BAD_BUFFER_SIZE;
    TraceStatus(Status, "HDDP: the partitions this pass expanded do not all fit in %u bytes; the oldest were dropped",
                static_cast<UINT32>(HDDP_MAX_SIZE));
  }
  DropCacheState();
  gHddpPass.Open = FALSE;
  EndVolumeIndex();
  return Status;
}
