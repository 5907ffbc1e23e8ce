// Load-option storage: Boot####/Driver#### records, option numbers and the order variables.
#include "bootmanager/load_options.h"

#include "bootmanager/pass_leftovers.h"
#include "bootmanager/unfinished_pass.h"
#include "bootmanager/variable_snapshot.h"
#include "platform/trace.h"
#include "platform/device_path.h"
#include "platform/guids.h"
#include "platform/memory.h"
#include "platform/print.h"
#include "platform/services.h"
#include "platform/strings.h"

namespace {

constexpr UINTN LOAD_OPTION_HEADER_SIZE = 6;  // Attributes + FilePathListLength
constexpr UINTN OPTION_NUMBER_COUNT = 0x10000;
// The status-code data header carries the block size in 16 bits.
constexpr UINTN STATUS_CODE_DATA_MAX = 0xFFFF;

// An order variable (BootOrder, DriverOrder) read whole. Only complete 16-bit entries count, so a
// stray odd byte is ignored.
struct OrderVariable {
  PoolBuffer Bytes;
  UINTN Count = 0;

  UINT16 At(UINTN Index) const { return ReadUnaligned16(Bytes.Data() + 2 * Index); }
  INTN Find(UINT16 Number) const {
    for (UINTN i = 0; i < Count; ++i)
      if (At(i) == Number) return static_cast<INTN>(i);
    return -1;
  }
};

// An absent variable reads as an empty order; any other failure is returned.
EFI_STATUS ReadOrderVariable(const CHAR16 *Name, OrderVariable *Order) {
  VOID *Data = nullptr;
  UINTN Size = 0;
  EFI_STATUS Status = GetVariableCopy(Name, &gEfiGlobalVariableGuid, &Data, &Size);
  if (Status == EFI_NOT_FOUND) return EFI_SUCCESS;
  if (EFI_ERROR(Status)) return Status;
  Order->Bytes = PoolBuffer(Data, Size);
  Order->Count = Size / sizeof(UINT16);
  return EFI_SUCCESS;
}

const CHAR16 *OrderVariableName(UINT32 OptionType) {
  return OptionType == LOAD_OPTION_TYPE_BOOT ? EFI_BOOT_ORDER_VARIABLE_NAME : EFI_DRIVER_ORDER_VARIABLE_NAME;
}

UINT8 HexDigitValue(CHAR16 C) {
  if (C >= u'0' && C <= u'9') return static_cast<UINT8>(C - u'0');
  if (C >= u'A' && C <= u'F') return static_cast<UINT8>(C - u'A' + 10);
  return 0;
}

// Fills a record from parts whose sizes are known. On failure the record is left zeroed.
EFI_STATUS FillLoadOption(BOOT_LOAD_OPTION *Option, UINTN OptionNumber, UINT32 OptionType, UINT32 Attributes,
                          const CHAR16 *Description, UINTN DescriptionSize, const EFI_DEVICE_PATH_PROTOCOL *FilePath,
                          UINTN FilePathSize, const UINT8 *OptionalData, UINT32 OptionalDataSize,
                          const BOOT_OPTION_TRAILER *Trailer) {
  ZeroMem(Option, sizeof(*Option));
  Option->OptionNumber = OptionNumber;
  Option->OptionType = OptionType;
  Option->Attributes = Attributes;

  PoolPtr<CHAR16> Desc(static_cast<CHAR16 *>(AllocateCopyPool(DescriptionSize, Description)));
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> Path(
      static_cast<EFI_DEVICE_PATH_PROTOCOL *>(AllocateCopyPool(FilePathSize, FilePath)));
  PoolPtr<UINT8> Data;
  if (OptionalDataSize != 0) Data.Reset(static_cast<UINT8 *>(AllocateCopyPool(OptionalDataSize, OptionalData)));
  if (!Desc || !Path || (OptionalDataSize != 0 && !Data)) return EFI_OUT_OF_RESOURCES;

  Option->Description = Desc.Release();
  Option->FilePath = Path.Release();
  Option->OptionalData = Data.Release();
  Option->OptionalDataSize = OptionalDataSize;
  if (Trailer != nullptr) {
    Option->Tag = Trailer->Tag;
    Option->Signature = Trailer->Signature;
  }
  Option->Signature = BOOT_OPTION_SIGNATURE;
  return EFI_SUCCESS;
}

// Description, file path and optional data equal (type, attributes and tag are not compared).
bool SameOptionContent(const BOOT_LOAD_OPTION &A, const BOOT_LOAD_OPTION &B) {
  const CHAR16 *DescA = A.Description != nullptr ? A.Description : u"";
  const CHAR16 *DescB = B.Description != nullptr ? B.Description : u"";
  if (StrCmp(DescA, DescB) != 0) return false;
  if ((A.FilePath == nullptr) != (B.FilePath == nullptr)) return false;
  if (A.FilePath != nullptr) {
    // Equal over the key's path size means the other path ends at the same place: compare sizes
    // first so that neither path is read beyond its end node.
    UINTN SizeA = DevicePathSize(A.FilePath);
    if (SizeA == 0 || SizeA != DevicePathSize(B.FilePath)) return false;
    if (CompareMem(A.FilePath, B.FilePath, SizeA) != 0) return false;
  }
  if (A.OptionalDataSize != B.OptionalDataSize) return false;
  if (A.OptionalDataSize != 0 &&
      (A.OptionalData == nullptr || B.OptionalData == nullptr ||
       CompareMem(A.OptionalData, B.OptionalData, A.OptionalDataSize) != 0))
    return false;
  return true;
}

// Takes Number out of ZQ_UefiBootOrder, keeping Entry/Enabled together and Sequence consistent.
VOID RemoveFromVendorUefiList(UINT16 Number) {
  BOOT_ORDER_LIST List;
  if (EFI_ERROR(ReadBootOrderList(ZQ_UEFI_BOOT_ORDER_NAME, &List))) return;
  const UINTN Count = List.EntryCount();
  const INTN Found = List.FindEntry(Number);
  if (Found < 0) return;
  const UINTN J = static_cast<UINTN>(Found);

  for (UINTN K = J; K + 1 < Count; ++K) {
    List.SetEntryAt(K, List.EntryAt(K + 1));
    List.Enabled[K] = List.Enabled[K + 1];
  }
  for (UINTN K = 0; K + 1 < Count; ++K) {
    if (List.Sequence[K] != J + 1) continue;
    for (UINTN M = K; M + 1 < Count; ++M) List.Sequence[M] = List.Sequence[M + 1];
    break;
  }
  List.Sequence[Count - 1] = 0;
  const UINTN NewCount = Count - 1;
  List.Count = static_cast<UINT16>(NewCount);
  for (UINTN K = 0; K < NewCount; ++K) {
    if (List.Sequence[K] > J) --List.Sequence[K];
  }
  WriteBootOrderList(ZQ_UEFI_BOOT_ORDER_NAME, &List);
}

VOID ReportVariableWriteFailure(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 Attributes,
                                UINTN DataSize, const VOID *Data, EFI_STATUS SetStatus) {
  EFI_STATUS_CODE_PROTOCOL *StatusCode =
      LocateProtocolInterface<EFI_STATUS_CODE_PROTOCOL>(gEfiStatusCodeRuntimeProtocolGuid);
  if (StatusCode == nullptr) return;

  // The block must fit the 16-bit size of the status-code data header: keep the name and data
  // sizes in the block equal to the bytes that follow it, cutting the data (then the name) short
  // only when a write was too large to report whole.
  UINTN NameSize = VariableName != nullptr ? StrSize(VariableName) : 0;
  UINTN DataBytes = Data != nullptr ? DataSize : 0;
  const UINTN Room = STATUS_CODE_DATA_MAX - sizeof(VARIABLE_WRITE_FAILURE_DATA);
  if (NameSize > Room) NameSize = Room;
  if (DataBytes > Room - NameSize) DataBytes = Room - NameSize;
  const UINTN BlockSize = sizeof(VARIABLE_WRITE_FAILURE_DATA) + NameSize + DataBytes;

  PoolBuffer Buffer;
  if (!Buffer.Allocate(sizeof(EFI_STATUS_CODE_DATA) + BlockSize)) return;
  EFI_STATUS_CODE_DATA Header;
  Header.HeaderSize = sizeof(EFI_STATUS_CODE_DATA);
  Header.Size = static_cast<UINT16>(BlockSize);
  Header.Type = gVariableWriteFailureDataGuid;
  CopyMem(Buffer.Data(), &Header, sizeof(Header));

  VARIABLE_WRITE_FAILURE_DATA Block;
  ZeroMem(&Block, sizeof(Block));
  if (VendorGuid != nullptr) Block.VendorGuid = *VendorGuid;
  Block.NameSize = NameSize;
  Block.DataSize = DataBytes;
  Block.SetStatus = SetStatus;
  Block.Attributes = Attributes;
  UINT8 *Out = Buffer.Data() + sizeof(EFI_STATUS_CODE_DATA);
  CopyMem(Out, &Block, sizeof(Block));
  if (NameSize != 0) CopyMem(Out + sizeof(Block), VariableName, NameSize);
  if (DataBytes != 0) CopyMem(Out + sizeof(Block) + NameSize, Data, DataBytes);

  StatusCode->ReportStatusCode(EFI_ERROR_CODE, VARIABLE_WRITE_FAILURE_CODE, 0, gCallerId,
                               reinterpret_cast<const EFI_STATUS_CODE_DATA *>(Buffer.Data()));
}

}  // namespace

// ---- Pure helpers ----------------------------------------------------------------------

EFI_STATUS ValidateLoadOptionBytes(const UINT8 *Data, UINTN Size, LOAD_OPTION_LAYOUT *Layout) {
  if (Data == nullptr || Size <= LOAD_OPTION_HEADER_SIZE) return EFI_INVALID_PARAMETER;

  // The description: whole UCS-2 characters from offset 6, ending with a NUL inside the variable.
  UINTN DescriptionSize = 0;
  for (UINTN Off = LOAD_OPTION_HEADER_SIZE; Size - Off >= sizeof(CHAR16); Off += sizeof(CHAR16)) {
    if (Data[Off] == 0 && Data[Off + 1] == 0) {
      DescriptionSize = Off + sizeof(CHAR16) - LOAD_OPTION_HEADER_SIZE;
      break;
    }
  }
  if (DescriptionSize == 0) return EFI_INVALID_PARAMETER;

  const UINTN FilePathListLength = ReadUnaligned16(Data + 4);
  const UINTN FilePathOffset = LOAD_OPTION_HEADER_SIZE + DescriptionSize;
  if (FilePathListLength == 0 || FilePathListLength > Size - FilePathOffset) return EFI_INVALID_PARAMETER;

  // The first path instance: every node header and node lies within FilePathListLength, and the
  // walk ends at an end-of-entire-path node. A node shorter than its own header is malformed.
  UINTN Walked = 0;
  for (;;) {
    if (FilePathListLength - Walked < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return EFI_INVALID_PARAMETER;
    const UINT8 *Node = Data + FilePathOffset + Walked;
    const UINTN NodeLen = ReadUnaligned16(Node + 2);
    if (NodeLen < sizeof(EFI_DEVICE_PATH_PROTOCOL) || NodeLen > FilePathListLength - Walked)
      return EFI_INVALID_PARAMETER;
    Walked += NodeLen;
    if (Node[0] == END_DEVICE_PATH_TYPE && Node[1] == END_ENTIRE_DEVICE_PATH_SUBTYPE) break;
  }

  const UINTN OptionalDataOffset = FilePathOffset + FilePathListLength;
  UINTN Rest = Size - OptionalDataOffset;
  BOOT_OPTION_TRAILER Trailer = {0, 0};
  // A trailer needs its 8 bytes after the path; the signature alone inside the path is not one.
  const BOOLEAN HasTrailer = Rest >= sizeof(BOOT_OPTION_TRAILER) &&
                             ReadUnaligned32(Data + Size - sizeof(UINT32)) == BOOT_OPTION_SIGNATURE;
  if (HasTrailer) {
    Trailer.Tag = ReadUnaligned32(Data + Size - sizeof(BOOT_OPTION_TRAILER));
    Trailer.Signature = BOOT_OPTION_SIGNATURE;
    Rest -= sizeof(BOOT_OPTION_TRAILER);
  }
  if (Rest > 0xFFFFFFFFu) return EFI_INVALID_PARAMETER;  // OptionalDataSize is 32-bit

  if (Layout != nullptr) {
    ZeroMem(Layout, sizeof(*Layout));
    Layout->Attributes = ReadUnaligned32(Data);
    Layout->DescriptionOffset = LOAD_OPTION_HEADER_SIZE;
    Layout->DescriptionSize = DescriptionSize;
    Layout->FilePathOffset = FilePathOffset;
    Layout->FilePathListLength = FilePathListLength;
    Layout->FilePathSize = Walked;
    Layout->OptionalDataOffset = OptionalDataOffset;
    Layout->OptionalDataSize = Rest;
    Layout->HasTrailer = HasTrailer;
    Layout->Trailer = Trailer;
  }
  return EFI_SUCCESS;
}

VOID ParseLoadOptionName(const CHAR16 *Name, UINT32 *OptionType, UINT16 *OptionNumber) {
  const UINTN Length = Name != nullptr ? StrnLen(Name, 16) : 0;
  const BOOLEAN Boot = Length > 0 && Name[0] == u'B';
  const UINTN First = Boot ? 4 : 6;
  UINT32 Number = 0;
  for (UINTN i = 0; i < 4; ++i) {
    const UINTN Pos = First + i;
    Number = Number * 16 + HexDigitValue(Pos < Length ? Name[Pos] : u'\0');
  }
  if (OptionType != nullptr) *OptionType = Boot ? LOAD_OPTION_TYPE_BOOT : LOAD_OPTION_TYPE_DRIVER;
  if (OptionNumber != nullptr) *OptionNumber = static_cast<UINT16>(Number);
}

VOID BuildLoadOptionName(UINT32 OptionType, UINT16 OptionNumber, CHAR16 (&Name)[LOAD_OPTION_NAME_CHARS]) {
  // Built by hand: the passes build these names for every look at an option.
  static constexpr CHAR16 Digits[] = u"0123456789ABCDEF";
  const CHAR16 *Prefix = OptionType == LOAD_OPTION_TYPE_BOOT ? u"Boot" : u"Driver";
  UINTN At = 0;
  while (Prefix[At] != 0) {
    Name[At] = Prefix[At];
    ++At;
  }
  for (UINTN Shift = 16; Shift != 0; Shift -= 4) Name[At++] = Digits[(OptionNumber >> (Shift - 4)) & 0xF];
  Name[At] = 0;
}

// ---- BootNext -------------------------------------------------------------------------------

BOOLEAN ReadBootNext(UINT16 *Number) {
  if (Number == nullptr) return FALSE;
  UINTN Size = 0;
  PoolPtr<UINT8> Data(static_cast<UINT8 *>(GetVariableCopy(EFI_BOOT_NEXT_VARIABLE_NAME, &gEfiGlobalVariableGuid, &Size)));
  if (!Data || Size != sizeof(UINT16)) return FALSE;
  *Number = ReadUnaligned16(Data.Get());
  return TRUE;
}

EFI_STATUS WriteBootNext(UINT16 Number) {
  UINT8 Data[sizeof(UINT16)];
  WriteUnaligned16(Data, Number);
  return SetVariableReportingFailure(EFI_BOOT_NEXT_VARIABLE_NAME, &gEfiGlobalVariableGuid, VARIABLE_ATTRIBUTES_SETTING,
                                     sizeof Data, Data);
}

// ---- Variable access ------------------------------------------------------------------------

namespace {

constexpr UINT32 kVariableAppendWrite = 0x40;
constexpr UINT32 kVariableAuthenticatedWrites = 0x10 | 0x20;

bool IsBootNextName(const CHAR16 *Name, const EFI_GUID *Guid) {
  return Name != nullptr && Guid != nullptr && CompareMem(Guid, &gEfiGlobalVariableGuid, sizeof(EFI_GUID)) == 0 &&
         StrCmp(Name, EFI_BOOT_NEXT_VARIABLE_NAME) == 0;
}

// What the store holds under a name, as far as a write needs to know.
enum class StoredState { Absent, Same, Different };

// Compares the stored variable with what a write would leave. The stored bytes come from the
// pass's snapshot when it holds them, otherwise from one whole read (which the snapshot keeps).
StoredState CompareStoredVariable(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 Attributes,
                                  UINTN DataSize, const VOID *Data) {
  const UINT8 *Held = nullptr;
  UINTN HeldSize = 0;
  UINT32 HeldAttributes = 0;
  SnapshotState State = LookupSnapshotVariable(VariableName, VendorGuid, &Held, &HeldSize, &HeldAttributes);
  PoolBuffer Read;
  if (State == SnapshotState::Unknown) {
    VOID *Bytes = nullptr;
    const EFI_STATUS Status = ReadVariableWhole(VariableName, VendorGuid, &Bytes, &HeldSize, &HeldAttributes);
    if (Status == EFI_NOT_FOUND) return StoredState::Absent;
    if (EFI_ERROR(Status)) return StoredState::Different;
    Read = PoolBuffer(Bytes, HeldSize);
    Held = Read.Data();
  } else if (State == SnapshotState::Absent) {
    return StoredState::Absent;
  }
  if (HeldSize != DataSize || DataSize == 0 || Data == nullptr || HeldAttributes != Attributes)
    return StoredState::Different;
  return CompareMem(Held, Data, DataSize) == 0 ? StoredState::Same : StoredState::Different;
}

}  // namespace

EFI_STATUS SetVariableReportingFailure(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 Attributes,
                                       UINTN DataSize, const VOID *Data) {
  if (gRT == nullptr) {
    ReportVariableWriteFailure(VariableName, VendorGuid, Attributes, DataSize, Data, EFI_NOT_READY);
    return EFI_NOT_READY;
  }
  // No write without a change: a write that would leave the store as it is costs flash wear and
  // time for nothing, and a delete of a variable that is already gone is no failure. Append and
  // authenticated writes always go through (their effect is not a plain replacement).
  const BOOLEAN PlainWrite = (Attributes & (kVariableAppendWrite | kVariableAuthenticatedWrites)) == 0;
  if (VariableName != nullptr && VendorGuid != nullptr && PlainWrite) {
    const BOOLEAN Delete = DataSize == 0 || Attributes == 0;
    const StoredState State = CompareStoredVariable(VariableName, VendorGuid, Attributes, DataSize, Data);
    if (Delete && State == StoredState::Absent) return EFI_NOT_FOUND;
    if (!Delete && State == StoredState::Same) return EFI_SUCCESS;
  }
  if (PlainWrite && IsVariableSnapshotOpen()) {
    if (IsHeldOrderVariable(VariableName, VendorGuid)) {
      // An order variable reaches the store once per pass, with its final content.
      NoteStoreChangeAhead();
      if (HoldSnapshotWrite(VariableName, VendorGuid, Attributes, DataSize, Data)) return EFI_SUCCESS;
    } else if (DataSize == 0 || Attributes == 0) {
      // An option created in this pass and deleted again never reaches the store.
      if (DropHeldCreation(VariableName, VendorGuid)) return EFI_SUCCESS;
      // A stored option goes after the orders, at the next flush.
      NoteStoreChangeAhead();
      if (HoldSnapshotDelete(VariableName, VendorGuid)) return EFI_SUCCESS;
      // Before anything is deleted, the held orders list what was written in its place.
      FlushVariableSnapshot();
    } else if (IsHeldOptionVariable(VariableName, VendorGuid)) {
      if (CancelHeldDelete(VariableName, VendorGuid)) {
        // The name was deleted in this pass and is written anew: what moved from its old content
        // is stored and listed before that content is overwritten.
        FlushVariableSnapshot();
      } else {
        // A new option reaches the store once, with its final content, and so does new content
        // over a stored one (after the new options, among them its backup, at the flush).
        NoteStoreChangeAhead();
        if (HoldSnapshotCreation(VariableName, VendorGuid, Attributes, DataSize, Data)) return EFI_SUCCESS;
        if (HoldSnapshotOverwrite(VariableName, VendorGuid, Attributes, DataSize, Data)) return EFI_SUCCESS;
        // A stored option is overwritten: a held copy of it (its backup) is stored first.
        FlushHeldCopiesOf(VariableName, VendorGuid);
      }
    } else if (IsBootNextName(VariableName, VendorGuid)) {
      FlushHeldCreations();  // BootNext names only a stored option
    }
  }
  NoteStoreChangeAhead();  // a tracked pass marks itself unfinished before its first change
  EFI_STATUS Status = gRT->SetVariable(VariableName, VendorGuid, Attributes, DataSize, Data);
  // The snapshot follows the store: a plain write leaves exactly these bytes (or nothing); after a
  // failed, appending or authenticated write the stored content is not known here.
  if (!EFI_ERROR(Status) && PlainWrite)
    RecordSnapshotVariable(VariableName, VendorGuid, Attributes, DataSize, Data);
  else
    ForgetSnapshotVariable(VariableName, VendorGuid);
  if (EFI_ERROR(Status)) {
    NoteFailedWrite();
    ReportVariableWriteFailure(VariableName, VendorGuid, Attributes, DataSize, Data, Status);
    return TraceStatus(Status, "%a %s", DataSize == 0 ? "delete" : "write", VariableName);
  }
  TraceVerbose("%a %s (%u bytes, attributes 0x%x)", DataSize == 0 ? "deleted" : "written", VariableName,
               static_cast<UINT32>(DataSize), Attributes);
  return Status;
}

EFI_STATUS GetVariableCopy(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, VOID **Buffer, UINTN *Size) {
  if (Buffer == nullptr || Size == nullptr) return EFI_INVALID_PARAMETER;
  *Buffer = nullptr;
  *Size = 0;
  if (VariableName == nullptr || VendorGuid == nullptr) return EFI_INVALID_PARAMETER;
  if (gRT == nullptr) return EFI_NOT_READY;
  return ReadVariableWhole(VariableName, VendorGuid, Buffer, Size, nullptr);
}

VOID *GetVariableCopy(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINTN *Size) {
  VOID *Buffer = nullptr;
  UINTN Got = 0;
  GetVariableCopy(VariableName, VendorGuid, &Buffer, &Got);
  if (Size != nullptr) *Size = Got;
  return Buffer;
}

// ---- Records ----------------------------------------------------------------------------

EFI_STATUS InitializeLoadOption(BOOT_LOAD_OPTION *Option, UINTN OptionNumber, UINT32 OptionType, UINT32 Attributes,
                                const CHAR16 *Description, const EFI_DEVICE_PATH_PROTOCOL *FilePath,
                                const UINT8 *OptionalData, UINT32 OptionalDataSize,
                                const BOOT_OPTION_TRAILER *Trailer) {
  if (Option == nullptr || Description == nullptr || FilePath == nullptr) return EFI_INVALID_PARAMETER;
  if ((OptionalData == nullptr) != (OptionalDataSize == 0)) return EFI_INVALID_PARAMETER;
  const UINTN PathSize = DevicePathSize(FilePath);
  if (PathSize == 0) return EFI_INVALID_PARAMETER;
  return FillLoadOption(Option, OptionNumber, OptionType, Attributes, Description, StrSize(Description), FilePath,
                        PathSize, OptionalData, OptionalDataSize, Trailer);
}

EFI_STATUS ReadLoadOptionVariable(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, BOOT_LOAD_OPTION *Option) {
  if (VendorGuid == nullptr || VariableName == nullptr) return EFI_INVALID_PARAMETER;
  // A variable the pass's snapshot holds was parsed there once: the record copies its parts.
  const HELD_LOAD_OPTION *Held = nullptr;
  EFI_STATUS HeldStatus = EFI_SUCCESS;
  switch (ViewHeldLoadOption(VariableName, VendorGuid, &Held, &HeldStatus)) {
    case SnapshotState::Absent:
      return EFI_NOT_FOUND;
    case SnapshotState::Present: {
      if (EFI_ERROR(HeldStatus) || Option == nullptr) return HeldStatus;
      const BOOT_LOAD_OPTION &H = Held->Option;
      return FillLoadOption(Option, H.OptionNumber, H.OptionType, H.Attributes, H.Description,
                            Held->Layout.DescriptionSize, H.FilePath, Held->Layout.FilePathSize, H.OptionalData,
                            H.OptionalDataSize, Held->Layout.HasTrailer ? &Held->Layout.Trailer : nullptr);
    }
    case SnapshotState::Unknown:
      break;
  }
  VOID *Raw = nullptr;
  UINTN Size = 0;
  const EFI_STATUS ReadStatus = GetVariableCopy(VariableName, VendorGuid, &Raw, &Size);
  if (EFI_ERROR(ReadStatus)) return ReadStatus;
  PoolBuffer Bytes(Raw, Size);

  LOAD_OPTION_LAYOUT Layout;
  if (EFI_ERROR(ValidateLoadOptionBytes(Bytes.Data(), Bytes.Size(), &Layout))) return EFI_INVALID_PARAMETER;
  if (Option == nullptr) return EFI_SUCCESS;

  UINT32 OptionType = 0;
  UINT16 OptionNumber = 0;
  ParseLoadOptionName(VariableName, &OptionType, &OptionNumber);
  const UINT8 *Data = Bytes.Data();
  EFI_STATUS Status = FillLoadOption(
      Option, OptionNumber, OptionType, Layout.Attributes,
      reinterpret_cast<const CHAR16 *>(Data + Layout.DescriptionOffset), Layout.DescriptionSize,
      reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Data + Layout.FilePathOffset), Layout.FilePathSize,
      Layout.OptionalDataSize != 0 ? Data + Layout.OptionalDataOffset : nullptr,
      static_cast<UINT32>(Layout.OptionalDataSize), Layout.HasTrailer ? &Layout.Trailer : nullptr);
  return Status;
}

EFI_STATUS LoadOptionByNumber(UINT16 OptionNumber, BOOT_LOAD_OPTION *Option) {
  CHAR16 Name[LOAD_OPTION_NAME_CHARS];
  BuildLoadOptionName(LOAD_OPTION_TYPE_BOOT, OptionNumber, Name);
  return ReadLoadOptionVariable(Name, &gEfiGlobalVariableGuid, Option);
}

EFI_STATUS SerializeLoadOption(BOOT_LOAD_OPTION *Option, PoolBuffer *Bytes) {
  if (Option == nullptr || Bytes == nullptr || Option->FilePath == nullptr) return EFI_INVALID_PARAMETER;
  if (Option->OptionalDataSize != 0 && Option->OptionalData == nullptr) return EFI_INVALID_PARAMETER;
  const UINTN PathSize = DevicePathSize(Option->FilePath);
  if (PathSize == 0 || PathSize > 0xFFFF) return EFI_INVALID_PARAMETER;

  const CHAR16 *Description = Option->Description != nullptr ? Option->Description : u"";
  const UINTN DescriptionSize = StrSize(Description);
  const UINTN Total = LOAD_OPTION_HEADER_SIZE + DescriptionSize + PathSize + Option->OptionalDataSize +
                      sizeof(BOOT_OPTION_TRAILER);
  if (!Bytes->Allocate(Total)) return EFI_OUT_OF_RESOURCES;

  Option->Signature = BOOT_OPTION_SIGNATURE;
  UINT8 *P = Bytes->Data();
  WriteUnaligned32(P, Option->Attributes);
  WriteUnaligned16(P + 4, static_cast<UINT16>(PathSize));
  P += LOAD_OPTION_HEADER_SIZE;
  CopyMem(P, Description, DescriptionSize);
  P += DescriptionSize;
  CopyMem(P, Option->FilePath, PathSize);
  P += PathSize;
  if (Option->OptionalDataSize != 0) CopyMem(P, Option->OptionalData, Option->OptionalDataSize);
  P += Option->OptionalDataSize;
  WriteUnaligned32(P, Option->Tag);
  WriteUnaligned32(P + 4, Option->Signature);
  return EFI_SUCCESS;
}

EFI_STATUS WriteLoadOptionVariable(BOOT_LOAD_OPTION *Option) {
  if (Option == nullptr || Option->FilePath == nullptr || Option->OptionType >= LOAD_OPTION_TYPE_MAX)
    return EFI_INVALID_PARAMETER;
  // "Boot10000" is no option variable: a record without a number cannot be written.
  if (Option->OptionNumber >= LOAD_OPTION_NUMBER_NONE) return EFI_INVALID_PARAMETER;
  PoolBuffer Buffer;
  const EFI_STATUS Status = SerializeLoadOption(Option, &Buffer);
  if (EFI_ERROR(Status)) return Status;
  CHAR16 Name[LOAD_OPTION_NAME_CHARS];
  BuildLoadOptionName(Option->OptionType, static_cast<UINT16>(Option->OptionNumber), Name);
  return SetVariableReportingFailure(Name, &gEfiGlobalVariableGuid, VARIABLE_ATTRIBUTES_SETTING, Buffer.Size(),
                                     Buffer.Data());
}

EFI_STATUS ReleaseLoadOption(BOOT_LOAD_OPTION *Option) {
  if (Option == nullptr) return EFI_NOT_FOUND;
  FreePool(Option->Description);
  FreePool(Option->FilePath);
  FreePool(Option->OptionalData);
  Option->Description = nullptr;
  Option->FilePath = nullptr;
  Option->OptionalData = nullptr;
  Option->OptionalDataSize = 0;
  return EFI_SUCCESS;
}

EFI_STATUS ReleaseLoadOptionArray(BOOT_LOAD_OPTION *Array, UINTN Count) {
  if (Array == nullptr) return EFI_NOT_FOUND;
  for (UINTN i = 0; i < Count; ++i) ReleaseLoadOption(&Array[i]);
  FreePool(Array);
  return EFI_SUCCESS;
}

// ---- Order variables ------------------------------------------------------------------------

namespace {

// TRUE when a variable of this name is stored, whatever its content. A read that fails for another
// reason than absence counts as stored: a number must never be handed out over a variable that
// could not be looked at.
BOOLEAN VariableIsStored(const CHAR16 *Name, const EFI_GUID *Guid) {
  const SnapshotState Held = LookupSnapshotVariable(Name, Guid, nullptr, nullptr, nullptr);
  if (Held != SnapshotState::Unknown) return Held == SnapshotState::Present ? TRUE : FALSE;
  if (IsVariableSnapshotOpen()) {
    // One whole read answers this and every later read of the same variable in the pass.
    PoolBuffer Bytes;
    VOID *Data = nullptr;
    UINTN Size = 0;
    const EFI_STATUS Status = ReadVariableWhole(Name, Guid, &Data, &Size, nullptr);
    Bytes = PoolBuffer(Data, Size);
    return Status != EFI_NOT_FOUND ? TRUE : FALSE;
  }
  UINTN Size = 0;
  return gRT->GetVariable(Name, Guid, nullptr, &Size, nullptr) != EFI_NOT_FOUND ? TRUE : FALSE;
}

}  // namespace

namespace {

// TRUE when the stored Boot#### of Number holds Option's attributes, description, path and
// optional data.
BOOLEAN StoredOptionHolds(UINT16 Number, const BOOT_LOAD_OPTION &Option) {
  BOOT_LOAD_OPTION Stored;
  ZeroMem(&Stored, sizeof Stored);
  if (EFI_ERROR(LoadOptionByNumber(Number, &Stored))) return FALSE;
  const BOOLEAN Same = Stored.Attributes == Option.Attributes && SameOptionContent(Stored, Option);
  ReleaseLoadOption(&Stored);
  return Same;
}

// The lowest free number (AllocateOptionNumber's rule). With Copy, a stored Boot#### outside
// BootOrder below that number that holds Copy's content is answered instead (*IsCopy TRUE).
EFI_STATUS FindOptionNumber(const CHAR16 *OrderVariableName, const BOOT_LOAD_OPTION *Copy, UINT16 *OptionNumber,
                            BOOLEAN *IsCopy) {
  if (OrderVariableName == nullptr || OptionNumber == nullptr) return EFI_INVALID_PARAMETER;
  if (gRT == nullptr) return EFI_NOT_READY;
  OrderVariable Order;
  EFI_STATUS Status = ReadOrderVariable(OrderVariableName, &Order);
  if (EFI_ERROR(Status)) return Status;
  const BOOLEAN Boot = OrderVariableName[0] == u'B';
  const UINT32 Type = Boot ? LOAD_OPTION_TYPE_BOOT : LOAD_OPTION_TYPE_DRIVER;
  UINT16 Next = 0;
  const BOOLEAN HasNext = Boot && ReadBootNext(&Next);

  // A number is free when the order does not list it, BootNext does not name it and no option
  // variable of that number is stored (an option outside the order, for example one an operating
  // system wrote, is not overwritten). The order and BootNext take at most Count + 1 of the numbers
  // below Count + 2, so the lowest number they leave is there: those numbers are marked in one
  // walk of the order, one bit each (on the stack for orders of up to 4094 entries, in pool for
  // longer ones); a number above them (every lower one stored) is looked up in the order.
  constexpr UINTN STACK_MARKS = 4096;
  const UINTN Range = Order.Count + 2 < OPTION_NUMBER_COUNT ? Order.Count + 2 : OPTION_NUMBER_COUNT;
  UINT8 StackBits[STACK_MARKS / 8];
  PoolBuffer PoolBits;
  if (Range > STACK_MARKS && !PoolBits.Allocate((Range + 7) / 8)) return EFI_OUT_OF_RESOURCES;
  UINT8 *Bits = Range > STACK_MARKS ? PoolBits.Data() : StackBits;
  if (Range <= STACK_MARKS) ZeroMem(StackBits, (Range + 7) / 8);
  auto Mark = [Bits, Range](UINT16 Number) {
    if (Number < Range) Bits[Number / 8] = static_cast<UINT8>(Bits[Number / 8] | (1u << (Number % 8)));
  };
  for (UINTN I = 0; I < Order.Count; ++I) Mark(Order.At(I));
  if (HasNext) Mark(Next);
  for (UINTN N = 0; N < OPTION_NUMBER_COUNT; ++N) {
    const UINT16 Candidate = static_cast<UINT16>(N);
    const bool Used = N < Range ? (Bits[N / 8] & (1u << (N % 8))) != 0
                                : Order.Find(Candidate) >= 0 || (HasNext && Next == Candidate);
    if (Used) continue;
    CHAR16 Name[LOAD_OPTION_NAME_CHARS];
    BuildLoadOptionName(Type, Candidate, Name);
    if (VariableIsStored(Name, &gEfiGlobalVariableGuid)) {
      if (Copy != nullptr && Boot && StoredOptionHolds(Candidate, *Copy)) {
        *OptionNumber = Candidate;
        if (IsCopy != nullptr) *IsCopy = TRUE;
        return EFI_SUCCESS;
      }
      continue;
    }
    *OptionNumber = Candidate;
    return EFI_SUCCESS;
  }
  return EFI_OUT_OF_RESOURCES;
}

}  // namespace

EFI_STATUS AllocateOptionNumber(const CHAR16 *OrderVariableName, UINT16 *OptionNumber) {
  return FindOptionNumber(OrderVariableName, nullptr, OptionNumber, nullptr);
}

EFI_STATUS AllocateOptionNumberFor(const BOOT_LOAD_OPTION *Option, UINT16 *OptionNumber, BOOLEAN *Stored) {
  if (Option == nullptr || Stored == nullptr) return EFI_INVALID_PARAMETER;
  *Stored = FALSE;
  return FindOptionNumber(EFI_BOOT_ORDER_VARIABLE_NAME, Option, OptionNumber, Stored);
}

EFI_STATUS AddOptionToOrder(const CHAR16 *OrderVariableName, UINT16 OptionNumber, UINTN Position) {
  if (OrderVariableName == nullptr) return EFI_INVALID_PARAMETER;
  OrderVariable Order;
  EFI_STATUS Status = ReadOrderVariable(OrderVariableName, &Order);
  if (EFI_ERROR(Status)) return Status;
  if (Order.Find(OptionNumber) >= 0) return EFI_ALREADY_STARTED;

  const UINTN Index = Position < Order.Count ? Position : Order.Count;
  PoolBuffer New;
  if (!New.Allocate((Order.Count + 1) * sizeof(UINT16))) return EFI_OUT_OF_RESOURCES;
  if (Index != 0) CopyMem(New.Data(), Order.Bytes.Data(), Index * sizeof(UINT16));
  WriteUnaligned16(New.Data() + Index * sizeof(UINT16), OptionNumber);
  if (Order.Count > Index)
    CopyMem(New.Data() + (Index + 1) * sizeof(UINT16), Order.Bytes.Data() + Index * sizeof(UINT16),
            (Order.Count - Index) * sizeof(UINT16));
  return SetVariableReportingFailure(OrderVariableName, &gEfiGlobalVariableGuid, VARIABLE_ATTRIBUTES_SETTING,
                                     New.Size(), New.Data());
}

EFI_STATUS RemoveOptionFromOrder(UINTN OptionNumber, UINT32 OptionType) {
  if (OptionNumber >= LOAD_OPTION_NUMBER_NONE || OptionType >= LOAD_OPTION_TYPE_MAX) return EFI_INVALID_PARAMETER;
  const UINT16 Number = static_cast<UINT16>(OptionNumber);
  const CHAR16 *Name = OrderVariableName(OptionType);

  OrderVariable Order;
  if (EFI_ERROR(ReadOrderVariable(Name, &Order))) return EFI_NOT_FOUND;
  const INTN Found = Order.Find(Number);
  if (Found < 0) return EFI_NOT_FOUND;
  const UINTN Index = static_cast<UINTN>(Found);

  PoolBuffer New;
  if (!New.Allocate((Order.Count - 1) * sizeof(UINT16))) return EFI_OUT_OF_RESOURCES;
  if (Index != 0) CopyMem(New.Data(), Order.Bytes.Data(), Index * sizeof(UINT16));
  if (Order.Count - 1 > Index)
    CopyMem(New.Data() + Index * sizeof(UINT16), Order.Bytes.Data() + (Index + 1) * sizeof(UINT16),
            (Order.Count - 1 - Index) * sizeof(UINT16));
  // An order that becomes empty is deleted (size 0).
  const EFI_STATUS Status = SetVariableReportingFailure(Name, &gEfiGlobalVariableGuid, VARIABLE_ATTRIBUTES_SETTING,
                                                        New.Size(), New.Data());
  // The vendor UEFI list follows both order kinds.
  RemoveFromVendorUefiList(Number);
  return Status;
}

EFI_STATUS WriteOrderVariable(const CHAR16 *OrderVariableName, const UINT16 *Numbers, UINTN Count) {
  if (OrderVariableName == nullptr || (Count != 0 && Numbers == nullptr)) return EFI_INVALID_PARAMETER;
  return SetVariableReportingFailure(OrderVariableName, &gEfiGlobalVariableGuid, VARIABLE_ATTRIBUTES_SETTING,
                                     Count * sizeof(UINT16), Count != 0 ? Numbers : nullptr);
}

INTN OrderPosition(const CHAR16 *OrderVariableName, UINT16 Number) {
  if (OrderVariableName == nullptr) return -1;
  OrderVariable Order;
  if (EFI_ERROR(ReadOrderVariable(OrderVariableName, &Order))) return -1;
  return Order.Find(Number);
}

EFI_STATUS RemoveFromOrderOnly(const CHAR16 *OrderVariableName, UINT16 Number) {
  if (OrderVariableName == nullptr) return EFI_INVALID_PARAMETER;
  OrderVariable Order;
  if (EFI_ERROR(ReadOrderVariable(OrderVariableName, &Order))) return EFI_NOT_FOUND;
  const INTN Found = Order.Find(Number);
  if (Found < 0) return EFI_NOT_FOUND;
  UINT8 *Bytes = Order.Bytes.Data();
  const UINTN Index = static_cast<UINTN>(Found);
  CopyMem(Bytes + 2 * Index, Bytes + 2 * (Index + 1), 2 * (Order.Count - Index - 1));
  return SetVariableReportingFailure(OrderVariableName, &gEfiGlobalVariableGuid, VARIABLE_ATTRIBUTES_SETTING,
                                     2 * (Order.Count - 1), Order.Count > 1 ? Bytes : nullptr);
}

EFI_STATUS AddLoadOptionVariable(BOOT_LOAD_OPTION *Option, UINTN Position) {
  if (Option == nullptr) return EFI_INVALID_PARAMETER;
  // A type that cannot be written must not leave its number behind in an order variable.
  if (Option->OptionType >= LOAD_OPTION_TYPE_MAX) return EFI_INVALID_PARAMETER;
  const CHAR16 *OrderName = OrderVariableName(Option->OptionType);
  if (Option->OptionNumber == LOAD_OPTION_NUMBER_NONE) {
    // A pass finishing one that was cut short lists the unlisted copy the earlier pass stored
    // already, instead of storing a second copy under a new number (pass_leftovers.h).
    UINT16 Number = 0;
    if (!FindLeftoverCopy(Option, &Number)) {
      EFI_STATUS Status = AllocateOptionNumber(OrderName, &Number);
      if (EFI_ERROR(Status)) return Status;
    }
    Option->OptionNumber = Number;
  }
  if (Option->OptionNumber >= LOAD_OPTION_NUMBER_NONE) return EFI_INVALID_PARAMETER;

  EFI_STATUS Status = AddOptionToOrder(OrderName, static_cast<UINT16>(Option->OptionNumber), Position);
  if (EFI_ERROR(Status)) return Status;
  Status = WriteLoadOptionVariable(Option);
  if (EFI_ERROR(Status)) RemoveOptionFromOrder(Option->OptionNumber, Option->OptionType);
  return Status;
}

// ---- Collections and searches ------------------------------------------------------------

BOOT_LOAD_OPTION *CollectBootOptions(UINTN *Count) {
  if (Count == nullptr) return nullptr;
  *Count = 0;
  UINT16 Next = 0;
  const BOOLEAN HasNext = ReadBootNext(&Next);
  OrderVariable Order;
  VOID *Raw = nullptr;
  UINTN Size = 0;
  const BOOLEAN HasOrder = !EFI_ERROR(GetVariableCopy(EFI_BOOT_ORDER_VARIABLE_NAME, &gEfiGlobalVariableGuid, &Raw, &Size));
  if (HasOrder) {
    Order.Bytes = PoolBuffer(Raw, Size);
    Order.Count = Size / sizeof(UINT16);
  }
  const UINTN Candidates = (HasNext ? 1 : 0) + Order.Count;
  if (Candidates == 0) return nullptr;

  PoolPtr<BOOT_LOAD_OPTION> Array(static_cast<BOOT_LOAD_OPTION *>(AllocateZeroPool(Candidates * sizeof(BOOT_LOAD_OPTION))));
  if (!Array) return nullptr;

  UINTN Loaded = 0;
  for (UINTN i = 0; i < Candidates; ++i) {
    const UINT16 Number = (HasNext && i == 0) ? Next : Order.At(i - (HasNext ? 1 : 0));
    const EFI_STATUS Status = LoadOptionByNumber(Number, &Array[Loaded]);
    if (EFI_ERROR(Status)) {
      // An entry that does not load leaves the orders; its Boot#### variable stays. One that could
      // not be read for want of pool is no bad entry: it stays listed (only this collection lacks it).
      if (Status != EFI_OUT_OF_RESOURCES) RemoveOptionFromOrder(Number, LOAD_OPTION_TYPE_BOOT);
      continue;
    }
    if (HasNext && Number == Next) Array[Loaded].IsBootNext = TRUE;
    ++Loaded;
  }
  if (Loaded == 0) return nullptr;
  // The array keeps its first allocation; only the first Loaded records are in use.
  *Count = Loaded;
  return Array.Release();
}

INTN FindLoadOption(const BOOT_LOAD_OPTION *Key, const BOOT_LOAD_OPTION *Array, UINTN Count) {
  if (Key == nullptr || Array == nullptr) return -1;
  for (UINTN i = 0; i < Count; ++i) {
    if (Array[i].OptionType == Key->OptionType && SameOptionContent(*Key, Array[i])) return static_cast<INTN>(i);
  }
  return -1;
}

UINTN LocateStoredOptionNumber(const BOOT_LOAD_OPTION *Option) {
  if (Option == nullptr) return LOAD_OPTION_NUMBER_NONE;
  if (Option->OptionNumber < LOAD_OPTION_NUMBER_NONE) {
    BOOT_LOAD_OPTION Stored;
    if (!EFI_ERROR(LoadOptionByNumber(static_cast<UINT16>(Option->OptionNumber), &Stored))) {
      const bool Same = SameOptionContent(*Option, Stored);
      ReleaseLoadOption(&Stored);
      if (Same) return static_cast<UINTN>(Option->OptionNumber);
    }
  }
  UINTN Count = 0;
  BOOT_LOAD_OPTION *All = CollectBootOptions(&Count);
  const INTN Index = FindLoadOption(Option, All, Count);
  const UINTN Number = Index >= 0 ? static_cast<UINTN>(All[Index].OptionNumber) : LOAD_OPTION_NUMBER_NONE;
  ReleaseLoadOptionArray(All, Count);
  return Number;
}
