// Readers and writers of the vendor variable formats.
#include "bootmanager/platform_variables.h"

#include "bootmanager/legacy_options.h"
#include "bootmanager/load_options.h"
#include "bootmanager/variable_snapshot.h"
#include "platform/print.h"
#include "platform/services.h"
#include "platform/strings.h"
#include "platform/trace.h"

// Moves the vendor variables between their stored bytes and the records that callers use.
// Boot-order lists must match the record size exactly, while the setup option records go through
// ReadLeadingBytes, which accepts a longer variable. A disk-0 map is checked once by
// Disk0MapView::Parse and then walked by Next; BuildDisk0Map produces the same layout. The readers
// clear their output before fetching, so a failed fetch leaves zeros rather than old values.
EFI_STATUS ReadBootOrderList(const CHAR16 *Name, BOOT_ORDER_LIST *List) {
  if (List == nullptr) return EFI_INVALID_PARAMETER;
  ZeroMem(List, sizeof(*List));
  if (Name == nullptr) return EFI_INVALID_PARAMETER;
  if (gRT == nullptr) return EFI_NOT_READY;
  VOID *Data = nullptr;
  UINTN Size = 0;
  EFI_STATUS Status = ReadVariableWhole(Name, &gVendorVariableGuid, &Data, &Size, nullptr);
  // Bytes takes the buffer before the status is examined, so every return below releases it.
  PoolBuffer Bytes(Data, Size);
  // A list is exactly one record: any other size is refused rather than read in part.
  if (EFI_ERROR(Status)) return Status;
  if (Size != sizeof(*List)) return EFI_BAD_BUFFER_SIZE;
  CopyMem(List, Bytes.Data(), sizeof(*List));
  return EFI_SUCCESS;
}

EFI_STATUS WriteBootOrderList(const CHAR16 *Name, const BOOT_ORDER_LIST *List) {
  if (Name == nullptr || List == nullptr) return EFI_INVALID_PARAMETER;
  const EFI_STATUS Status =
      SetVariableReportingFailure(Name, &gVendorVariableGuid, VARIABLE_ATTRIBUTES_SETTING, sizeof(*List), List);
  if (EFI_ERROR(Status)) return TraceStatus(Status, "list: write %s", Name);
  // Runs only after the store accepted the list, so a failed write does not put unsaved entries in
  // the cached copy.
  RefreshCachedVendorList(Name, List);
  if (TraceEnabled(TraceLevel::Info)) {
    CHAR8 Entries[TRACE_NUMBERS_CHARS];
    // Entry starts at the odd offset 27, so it is passed as bytes and not through a UINT16
    // pointer.
    FormatOptionNumbers(Entries, TRACE_NUMBERS_CHARS, reinterpret_cast<const UINT8 *>(List) + 27, List->EntryCount());
    TraceInfo("list: %s written: mode %a, %u entries [%a]", Name, List->ModeEnabled ? "on" : "off",
              static_cast<UINT32>(List->EntryCount()), Entries);
  }
  return Status;
}

VOID BuildBackupOptionName(UINT16 OptionNumber, CHAR16 (&Name)[BACKUP_OPTION_NAME_CHARS]) {
  // Built by hand, as the option names are (load_options.cpp): "Boot" and eight lower-case digits.
  static constexpr CHAR16 Digits[] = u"0123456789abcdef";
  Name[0] = u'B';
  Name[1] = u'o';
  Name[2] = u'o';
  Name[3] = u't';
  const UINT32 Value = OptionNumber;
  // Takes the highest digit first: for 0x001A the shifts 28 to 8 give 0, shift 4 gives 1 and shift
  // 0 gives a, so the name is Boot0000001a.
  for (UINTN i = 0; i < 8; ++i) Name[4 + i] = Digits[(Value >> (28 - 4 * i)) & 0xF];
  Name[12] = 0;
}

BOOLEAN IsAutoOptionMarker(const UINT8 *OptionalData, UINT32 OptionalDataSize) {
  return OptionalData != nullptr && OptionalDataSize == AUTO_OPTION_MARKER_SIZE &&
         CompareMem(OptionalData, AUTO_OPTION_MARKER, AUTO_OPTION_MARKER_SIZE) == 0;
}

// ---- Disk-0 maps -------------------------------------------------------------------------

namespace {
// Size (NUL included) of the UCS-2 string at Data[Offset], looking no further than Size; 0 when no
// NUL character ends it inside the bound.
UINTN BoundedStringSize(const UINT8 *Data, UINTN Size, UINTN Offset) {
  // Offset must not exceed Size, or the unsigned subtraction wraps and the scan leaves the buffer.
  // A single odd byte at the end stops the loop. For bytes 41 00 00 00 at Offset 8 the NUL is
  // found at 10 and the result is 4.
  for (UINTN Off = Offset; Size - Off >= sizeof(CHAR16); Off += sizeof(CHAR16)) {
    if (Data[Off] == 0 && Data[Off + 1] == 0) return Off + sizeof(CHAR16) - Offset;
  }
  return 0;
}
}  // namespace

EFI_STATUS Disk0MapView::Parse(const UINT8 *Data, UINTN Size) {
  // Cleared first, so a view whose new Parse fails holds no strings, even if an earlier Parse
  // succeeded.
  Data_ = nullptr;
  Size_ = 0;
  Count_ = 0;
  if (Data == nullptr || Size < DISK0_MAP_HEADER_SIZE) return EFI_INVALID_PARAMETER;
  const UINT64 Count = ReadUnaligned64(Data);
  UINTN Offset = DISK0_MAP_HEADER_SIZE;
  // Every string takes at least two bytes, so the walk ends within Size / 2 steps.
  for (UINT64 i = 0; i < Count; ++i) {
    // Keeps the offset within the bound BoundedStringSize needs, and ends the loop early when
    // Count claims more strings than the data holds.
    if (Offset >= Size) return EFI_INVALID_PARAMETER;
    const UINTN StringSize = BoundedStringSize(Data, Size, Offset);
    if (StringSize == 0) return EFI_INVALID_PARAMETER;
    Offset += StringSize;
  }
  // Bytes after the last counted string make the record invalid; a count of 0 is valid only with
  // exactly 8 bytes.
  if (Offset != Size) return EFI_INVALID_PARAMETER;
  // The view keeps the pointer and copies nothing, so the caller's buffer must outlive the calls
  // to Next.
  Data_ = Data;
  Size_ = Size;
  Count_ = Count;
  return EFI_SUCCESS;
}

BOOLEAN Disk0MapView::Next(UINTN *Offset, const UINT8 **String, UINTN *StringSize) const {
  if (Data_ == nullptr || Offset == nullptr) return FALSE;
  // The caller's offset counts from the first string, not from the record start: 0 means byte 8.
  const UINTN At = DISK0_MAP_HEADER_SIZE + *Offset;
  if (At >= Size_) return FALSE;
  const UINTN Bytes = BoundedStringSize(Data_, Size_, At);
  if (Bytes == 0) return FALSE;
  if (String != nullptr) *String = Data_ + At;
  if (StringSize != nullptr) *StringSize = Bytes;
  *Offset += Bytes;
  return TRUE;
}

EFI_STATUS BuildDisk0Map(const CHAR16 *const *Strings, UINTN Count, PoolBuffer *Record) {
  if (Record == nullptr || (Strings == nullptr && Count != 0)) return EFI_INVALID_PARAMETER;
  UINTN Total = DISK0_MAP_HEADER_SIZE;
  for (UINTN i = 0; i < Count; ++i) {
    if (Strings[i] == nullptr) return EFI_INVALID_PARAMETER;
    // StrSize counts the NUL, which Parse needs to find each string's end: "AB" and an empty
    // string give 8 + 6 + 2 = 16 bytes.
    Total += StrSize(Strings[i]);
  }
  // Filled locally and moved out last, so an allocation failure leaves *Record as it was.
  PoolBuffer Out;
  if (!Out.Allocate(Total)) return EFI_OUT_OF_RESOURCES;
  WriteUnaligned64(Out.Data(), Count);
  UINTN Offset = DISK0_MAP_HEADER_SIZE;
  for (UINTN i = 0; i < Count; ++i) {
    const UINTN Bytes = StrSize(Strings[i]);
    CopyMem(Out.Data() + Offset, Strings[i], Bytes);
    Offset += Bytes;
  }
  *Record = static_cast<PoolBuffer &&>(Out);
  return EFI_SUCCESS;
}

// ---- Setup option bytes -------------------------------------------------------------------

namespace {
EFI_STATUS ReadLeadingBytes(const CHAR16 *Name, VOID *Record, UINTN RecordSize) {
  ZeroMem(Record, RecordSize);
  VOID *Raw = nullptr;
  UINTN Size = 0;
  EFI_STATUS Status = GetVariableCopy(Name, &gVendorVariableGuid, &Raw, &Size);
  if (EFI_ERROR(Status)) return Status;
  PoolBuffer Bytes(Raw, Size);
  // Only a short variable is refused; bytes beyond RecordSize are ignored.
  if (Size < RecordSize) return EFI_BAD_BUFFER_SIZE;
  CopyMem(Record, Bytes.Data(), RecordSize);
  return EFI_SUCCESS;
}
}  // namespace

EFI_STATUS ReadBootOptions(ZQ_BOOT_OPTIONS *Options) {
  if (Options == nullptr) return EFI_INVALID_PARAMETER;
  return ReadLeadingBytes(ZQ_BOOT_OPTIONS_NAME, Options, sizeof(*Options));
}

EFI_STATUS ReadSecurityOptions(ZQ_SECURITY_OPTIONS *Options) {
  if (Options == nullptr) return EFI_INVALID_PARAMETER;
  return ReadLeadingBytes(ZQ_SECURITY_OPTIONS_NAME, Options, sizeof(*Options));
}
