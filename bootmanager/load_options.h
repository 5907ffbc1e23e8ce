// Load-option storage of the boot manager library (linked into Sequencer, QuickStart and Rescuer).
//
// Turns Boot####/Driver#### variables into BOOT_LOAD_OPTION records and back, allocates option
// numbers, keeps BootOrder/DriverOrder consistent and keeps the vendor UEFI list (ZQ_UefiBootOrder)
// in step when an option leaves BootOrder. Every option this library writes ends with an 8-byte
// trailer (tag word, signature 0x5A515349); a variable without it reads with Tag 0.
//
// Variable layout as written:
//   0        UINT32  Attributes
//   4        UINT16  FilePathListLength
//   6        CHAR16  Description[] with NUL (d bytes; an absent description is written as "")
//   6+d      FilePathListLength bytes of device path
//   ...      OptionalData
//   end-8    UINT32  Tag
//   end-4    UINT32  0x5A515349
//
// Typical use:
//   UINTN Count = 0;
//   BOOT_LOAD_OPTION *Options = CollectBootOptions(&Count);   // BootNext first, then BootOrder
//   ... Options[i].Description, Options[i].Tag ...
//   ReleaseLoadOptionArray(Options, Count);
//
// All writes of this library go through SetVariableReportingFailure, which reports a failed write
// as an error status code with the variable's GUID, name, data and status.
#pragma once

#include "bootmanager/platform_variables.h"
#include "platform/memory.h"
#include "platform/uefi_base.h"

// ---- Constants ------------------------------------------------------------------
inline constexpr UINT32 LOAD_OPTION_ACTIVE = 0x00000001u;
inline constexpr UINT32 LOAD_OPTION_CATEGORY = 0x00001F00u;
inline constexpr UINT32 LOAD_OPTION_CATEGORY_APP = 0x00000100u;

inline constexpr UINT32 LOAD_OPTION_TYPE_BOOT = 0;    // Boot####
inline constexpr UINT32 LOAD_OPTION_TYPE_DRIVER = 1;  // Driver####
inline constexpr UINT32 LOAD_OPTION_TYPE_MAX = 2;     // types from here on cannot be written

inline constexpr UINT32 BOOT_OPTION_SIGNATURE = 0x5A515349u;
inline constexpr UINTN LOAD_OPTION_NUMBER_NONE = 0x10000;  // the option is not yet stored
// Largest unsigned position: AddOptionToOrder / AddLoadOptionVariable append.
inline constexpr UINTN LOAD_OPTION_POSITION_LAST = MAX_UINTN;

// "Boot####" / "Driver####" with upper-case digits, NUL included.
inline constexpr UINTN LOAD_OPTION_NAME_CHARS = 11;

// Status code of a failed variable write.
inline constexpr UINT32 VARIABLE_WRITE_FAILURE_CODE = 0x03058002u;

// ---- Records --------------------------------------------------------------------------
#pragma pack(push, 1)
// The 8 bytes that end every option this library writes.
struct BOOT_OPTION_TRAILER {
  UINT32 Tag;
  UINT32 Signature;
};
#pragma pack(pop)
static_assert(sizeof(BOOT_OPTION_TRAILER) == 8);
static_assert(offsetof(BOOT_OPTION_TRAILER, Tag) == 0);
static_assert(offsetof(BOOT_OPTION_TRAILER, Signature) == 4);

// One load option in memory. Arrays of records are contiguous. The record owns Description,
// FilePath and OptionalData.
struct BOOT_LOAD_OPTION {
  UINT64 OptionNumber;  // 0x0000-0xFFFF, or LOAD_OPTION_NUMBER_NONE
  UINT32 OptionType;    // LOAD_OPTION_TYPE_BOOT / LOAD_OPTION_TYPE_DRIVER
  UINT32 Attributes;    // EFI_LOAD_OPTION attributes, passed through unchanged
  CHAR16 *Description;
  EFI_DEVICE_PATH_PROTOCOL *FilePath;  // first instance of the option's path
  UINT8 *OptionalData;                 // without the trailer; null exactly when the size is 0
  UINT32 OptionalDataSize;
  UINT32 Tag;        // tag word of the trailer (bits in platform_variables.h)
  UINT32 Signature;  // always BOOT_OPTION_SIGNATURE in memory
  BOOLEAN IsBootNext;
  EFI_STATUS Status;  // result of the last boot attempt
  CHAR16 *ExitData;   // exit data of the started image
  UINT64 ExitDataSize;
};
static_assert(sizeof(BOOT_LOAD_OPTION) == 80);
static_assert(offsetof(BOOT_LOAD_OPTION, OptionNumber) == 0);
static_assert(offsetof(BOOT_LOAD_OPTION, OptionType) == 8);
static_assert(offsetof(BOOT_LOAD_OPTION, Attributes) == 12);
static_assert(offsetof(BOOT_LOAD_OPTION, Description) == 16);
static_assert(offsetof(BOOT_LOAD_OPTION, FilePath) == 24);
static_assert(offsetof(BOOT_LOAD_OPTION, OptionalData) == 32);
static_assert(offsetof(BOOT_LOAD_OPTION, OptionalDataSize) == 40);
static_assert(offsetof(BOOT_LOAD_OPTION, Tag) == 44);
static_assert(offsetof(BOOT_LOAD_OPTION, Signature) == 48);
static_assert(offsetof(BOOT_LOAD_OPTION, IsBootNext) == 52);
static_assert(offsetof(BOOT_LOAD_OPTION, Status) == 56);
static_assert(offsetof(BOOT_LOAD_OPTION, ExitData) == 64);
static_assert(offsetof(BOOT_LOAD_OPTION, ExitDataSize) == 72);

// Where the parts of a validated option variable lie (offsets into the variable's bytes).
struct LOAD_OPTION_LAYOUT {
  UINT32 Attributes;
  UINTN DescriptionOffset;   // always 6
  UINTN DescriptionSize;     // bytes, NUL included
  UINTN FilePathOffset;
  UINTN FilePathListLength;  // as stored
  UINTN FilePathSize;        // first instance, up to and including its end-of-entire-path node
  UINTN OptionalDataOffset;
  UINTN OptionalDataSize;    // without the trailer
  BOOLEAN HasTrailer;
  BOOLEAN Reserved[3];
  BOOT_OPTION_TRAILER Trailer;  // valid when HasTrailer
};

// Extended data of a failed variable write: this header, then the name, then the data.
#pragma pack(push, 1)
struct VARIABLE_WRITE_FAILURE_DATA {
  EFI_GUID VendorGuid;
  UINT64 NameSize;  // bytes, NUL included
  UINT64 DataSize;
  UINT64 SetStatus;
  UINT32 Attributes;
  UINT8 Reserved[4];
};
#pragma pack(pop)
static_assert(sizeof(VARIABLE_WRITE_FAILURE_DATA) == 48);
static_assert(offsetof(VARIABLE_WRITE_FAILURE_DATA, VendorGuid) == 0);
static_assert(offsetof(VARIABLE_WRITE_FAILURE_DATA, NameSize) == 16);
static_assert(offsetof(VARIABLE_WRITE_FAILURE_DATA, DataSize) == 24);
static_assert(offsetof(VARIABLE_WRITE_FAILURE_DATA, SetStatus) == 32);
static_assert(offsetof(VARIABLE_WRITE_FAILURE_DATA, Attributes) == 40);

// ---- Pure helpers (no services) ---------------------------------------------------------
// Validates the bytes of a Boot####/Driver#### variable and locates its parts. Looks at no byte
// outside Data[0..Size). EFI_INVALID_PARAMETER when any check fails.
EFI_STATUS ValidateLoadOptionBytes(const UINT8 *Data, UINTN Size, LOAD_OPTION_LAYOUT *Layout);
// Option type and number from a variable name: "B..." is a boot option with digits at positions
// 4-7, any other name a driver option with digits at 6-9. '0'-'9' and 'A'-'F' are digits; every
// other character (lower case included, and positions past the end of the name) counts as 0.
VOID ParseLoadOptionName(const CHAR16 *Name, UINT32 *OptionType, UINT16 *OptionNumber);
// "Boot%04X" or "Driver%04X".
VOID BuildLoadOptionName(UINT32 OptionType, UINT16 OptionNumber, CHAR16 (&Name)[LOAD_OPTION_NAME_CHARS]);

// ---- Operations -------------------------------------------------------------------------
// Reads and validates one option variable; with Option null only validates.
// EFI_INVALID_PARAMETER: no GUID or name, or the variable fails validation. EFI_NOT_FOUND: absent.
// Any other failure of the read, or EFI_OUT_OF_RESOURCES for the record's copies, is passed
// through: an option that could not be read is not an absent one.
EFI_STATUS ReadLoadOptionVariable(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, BOOT_LOAD_OPTION *Option);
// Reads Boot#### (EFI_GLOBAL_VARIABLE) for a 16-bit number.
EFI_STATUS LoadOptionByNumber(UINT16 OptionNumber, BOOT_LOAD_OPTION *Option);
// Fills Option with copies of the arguments. Description and FilePath are required; OptionalData
// is null exactly when OptionalDataSize is 0. Trailer may be null (Tag 0). Signature is always set.
EFI_STATUS InitializeLoadOption(BOOT_LOAD_OPTION *Option, UINTN OptionNumber, UINT32 OptionType, UINT32 Attributes,
                                const CHAR16 *Description, const EFI_DEVICE_PATH_PROTOCOL *FilePath,
                                const UINT8 *OptionalData, UINT32 OptionalDataSize,
                                const BOOT_OPTION_TRAILER *Trailer);
// The variable bytes of a record (layout above, trailer included) in a new buffer. Sets the
// record's Signature. EFI_INVALID_PARAMETER for a record without a well-formed path.
EFI_STATUS SerializeLoadOption(BOOT_LOAD_OPTION *Option, PoolBuffer *Bytes);
// Writes Boot####/Driver#### for the record's OptionNumber with its trailer (attributes 7).
EFI_STATUS WriteLoadOptionVariable(BOOT_LOAD_OPTION *Option);
// BootNext when it is set: exactly one 16-bit number (a variable of another size names nothing).
BOOLEAN ReadBootNext(UINT16 *Number);
// Writes BootNext (attributes 7) through the reporting writer.
EFI_STATUS WriteBootNext(UINT16 Number);

// Lowest number that is not in the order variable, not (for "Boot..." orders) BootNext, and not
// the number of a stored Boot####/Driver#### variable.
EFI_STATUS AllocateOptionNumber(const CHAR16 *OrderVariableName, UINT16 *OptionNumber);
// For a Boot#### about to be stored outside BootOrder: a stored Boot#### that BootOrder and BootNext
// do not name, lying below the lowest free number and holding Option's attributes, description,
// path and optional data (*Stored TRUE: nothing needs to be written), or else the lowest free
// number. Storing such an option once per boot would otherwise leave one more copy every boot.
EFI_STATUS AllocateOptionNumberFor(const BOOT_LOAD_OPTION *Option, UINT16 *OptionNumber, BOOLEAN *Stored);
// Assigns a number when needed, inserts it into BootOrder/DriverOrder at Position and writes the
// option variable; a failed option write takes the number out of the order again.
EFI_STATUS AddLoadOptionVariable(BOOT_LOAD_OPTION *Option, UINTN Position);
// Inserts Number at min(Position, count). EFI_ALREADY_STARTED (nothing written) when present.
EFI_STATUS AddOptionToOrder(const CHAR16 *OrderVariableName, UINT16 OptionNumber, UINTN Position);
// Removes the first occurrence of Number from BootOrder (type 0) or DriverOrder (type 1) and the
// number from ZQ_UefiBootOrder. Returns the status of the order write.
EFI_STATUS RemoveOptionFromOrder(UINTN OptionNumber, UINT32 OptionType);
// The one editor of the order variables besides the two above: every other change of BootOrder
// goes through these. WriteOrderVariable stores Count numbers (Count 0 deletes the variable);
// OrderPosition is the index of the first occurrence of Number, or -1 (also when the variable
// cannot be read); RemoveFromOrderOnly takes the first occurrence out of the order variable alone
// (the vendor list keeps it) and returns EFI_NOT_FOUND when the order cannot be read or does not
// hold the number.
EFI_STATUS WriteOrderVariable(const CHAR16 *OrderVariableName, const UINT16 *Numbers, UINTN Count);
INTN OrderPosition(const CHAR16 *OrderVariableName, UINT16 Number);
EFI_STATUS RemoveFromOrderOnly(const CHAR16 *OrderVariableName, UINT16 Number);
// Records for BootNext (first, when set) and every BootOrder entry; entries that do not load are
// pruned from BootOrder and the vendor list. Null with *Count 0 when there is nothing.
BOOT_LOAD_OPTION *CollectBootOptions(UINTN *Count);
// Index of the first record matching Key (type, description, file path, optional data), or -1.
INTN FindLoadOption(const BOOT_LOAD_OPTION *Key, const BOOT_LOAD_OPTION *Array, UINTN Count);
// Number of the stored Boot#### that matches Option, or LOAD_OPTION_NUMBER_NONE.
UINTN LocateStoredOptionNumber(const BOOT_LOAD_OPTION *Option);
// Free the buffers a record owns (and the array). EFI_NOT_FOUND for a null argument.
EFI_STATUS ReleaseLoadOption(BOOT_LOAD_OPTION *Option);
EFI_STATUS ReleaseLoadOptionArray(BOOT_LOAD_OPTION *Array, UINTN Count);
// SetVariable that reports a failure as an error status code; returns SetVariable's status.
// No write without a change: when the variable already holds exactly these attributes and bytes
// the call returns EFI_SUCCESS without writing, and a delete (size 0) of an absent variable returns
// EFI_NOT_FOUND without a call and without a report. Append and authenticated writes always go
// through.
EFI_STATUS SetVariableReportingFailure(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 Attributes,
                                       UINTN DataSize, const VOID *Data);
// Whole variable in a new pool buffer; null with *Size 0 on any failure.
VOID *GetVariableCopy(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINTN *Size);
// The same, returning the status; *Buffer stays null on failure.
EFI_STATUS GetVariableCopy(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, VOID **Buffer, UINTN *Size);

// Owns one BOOT_LOAD_OPTION read from a variable and releases its buffers on every path.
class LoadOptionRecord {
 public:
  LoadOptionRecord() { ZeroMem(&O_, sizeof(O_)); }
  LoadOptionRecord(const LoadOptionRecord &) = delete;
  LoadOptionRecord &operator=(const LoadOptionRecord &) = delete;
  ~LoadOptionRecord() { ReleaseLoadOption(&O_); }

  // Reads Boot#### of Number (LoadOptionByNumber); on failure the record stays empty.
  EFI_STATUS Load(UINT16 Number) {
    ReleaseLoadOption(&O_);
    ZeroMem(&O_, sizeof(O_));
    EFI_STATUS Status = LoadOptionByNumber(Number, &O_);
    if (EFI_ERROR(Status)) ZeroMem(&O_, sizeof(O_));
    return Status;
  }
  BOOT_LOAD_OPTION *Get() { return &O_; }
  BOOT_LOAD_OPTION *operator->() { return &O_; }

 private:
  BOOT_LOAD_OPTION O_;
};
