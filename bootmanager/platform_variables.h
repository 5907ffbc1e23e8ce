// Stored formats of the variables that Sequencer owns and the other drivers read: the two vendor
// boot-order lists, the option tag word, the vendor backup copies of boot options, the optional-data
// markers of options Sequencer creates, the disk-0 map records and the setup-owned option bytes.
//
// Every variable here lives in the vendor namespace (gVendorVariableGuid) unless noted, and is
// written with attributes 7. Everything read back is untrusted: list counts are clamped to 25,
// records of the wrong size are refused, disk-0 maps are walked within the bytes that were read.
#pragma once

#include "platform/guids.h"
#include "platform/memory.h"
#include "platform/uefi_base.h"

// ---- Variable names ------------------------------------------------------------
// Vendor namespace.
inline constexpr CHAR16 ZQ_UEFI_BOOT_ORDER_NAME[] = u"ZQ_UefiBootOrder";
inline constexpr CHAR16 ZQ_LEGACY_BOOT_ORDER_NAME[] = u"ZQ_LegacyBootOrder";
inline constexpr CHAR16 ZQ_BOOT_OPTIONS_NAME[] = u"ZQ_BootOptions";
inline constexpr CHAR16 ZQ_SECURITY_OPTIONS_NAME[] = u"ZQ_SecurityOptions";
inline constexpr CHAR16 ZQ_DISK0_MAP_UEFI_NAME[] = u"ZQ_Disk0MapForUefiBootOrder";
inline constexpr CHAR16 ZQ_DISK0_MAP_LEGACY_NAME[] = u"ZQ_Disk0MapForLegacyBootOrder";
inline constexpr CHAR16 UEFI_STRING_MARSHAL_NAME[] = u"UEFI_STRING_MARSHAL";
inline constexpr CHAR16 LEGACY_STRING_MARSHAL_NAME[] = u"LEGACY_STRING_MARSHAL";
// EFI_GLOBAL_VARIABLE namespace.
inline constexpr CHAR16 EFI_BOOT_ORDER_VARIABLE_NAME[] = u"BootOrder";
inline constexpr CHAR16 EFI_BOOT_NEXT_VARIABLE_NAME[] = u"BootNext";
inline constexpr CHAR16 EFI_BOOT_CURRENT_VARIABLE_NAME[] = u"BootCurrent";
inline constexpr CHAR16 EFI_DRIVER_ORDER_VARIABLE_NAME[] = u"DriverOrder";

// ---- Vendor boot-order list ------------------------------------------------------
inline constexpr UINTN BOOT_ORDER_LIST_MAX = 25;
inline constexpr UINTN BOOT_ORDER_LIST_SIZE = 104;

#pragma pack(push, 1)
// ZQ_UefiBootOrder / ZQ_LegacyBootOrder, stored whole (always 104 bytes).
struct BOOT_ORDER_LIST {
  UINT16 Count;                          // valid entries; a stored value above 25 reads as 25
  UINT8 Sequence[BOOT_ORDER_LIST_MAX];   // 1-based entry indices as arranged in setup
  UINT16 Entry[BOOT_ORDER_LIST_MAX];     // Boot#### numbers in priority order (unaligned: use EntryAt)
  UINT8 ModeEnabled;                     // this boot mode is enabled (owned by setup)
  UINT8 UserOrdered;                     // 1 once a user-arranged order has been applied
  UINT8 Enabled[BOOT_ORDER_LIST_MAX];    // per entry: 1 enabled, 0 disabled

  // Count clamped to the 25 slots the record has.
  UINTN EntryCount() const { return Count > BOOT_ORDER_LIST_MAX ? BOOT_ORDER_LIST_MAX : Count; }
  // Entry i (i < 25); 0 for an index beyond the record.
  UINT16 EntryAt(UINTN Index) const {
    return Index < BOOT_ORDER_LIST_MAX ? ReadUnaligned16(reinterpret_cast<const UINT8 *>(this) + 27 + 2 * Index)
                                       : static_cast<UINT16>(0);
  }
  VOID SetEntryAt(UINTN Index, UINT16 Number) {
    if (Index < BOOT_ORDER_LIST_MAX) WriteUnaligned16(reinterpret_cast<UINT8 *>(this) + 27 + 2 * Index, Number);
  }
  // Index of Number among the first EntryCount() entries, or -1.
  INTN FindEntry(UINT16 Number) const {
    for (UINTN i = 0; i < EntryCount(); ++i)
      if (EntryAt(i) == Number) return static_cast<INTN>(i);
    return -1;
  }
};
#pragma pack(pop)
static_assert(sizeof(BOOT_ORDER_LIST) == BOOT_ORDER_LIST_SIZE, "BOOT_ORDER_LIST is 104 bytes");
static_assert(offsetof(BOOT_ORDER_LIST, Count) == 0);
static_assert(offsetof(BOOT_ORDER_LIST, Sequence) == 2);
static_assert(offsetof(BOOT_ORDER_LIST, Entry) == 27);
static_assert(offsetof(BOOT_ORDER_LIST, ModeEnabled) == 77);
static_assert(offsetof(BOOT_ORDER_LIST, UserOrdered) == 78);
static_assert(offsetof(BOOT_ORDER_LIST, Enabled) == 79);

// Reads a list record of exactly 104 bytes. Any read failure or a size other than 104 is "no list":
// the record is zeroed (so ModeEnabled reads 0) and an error is returned (EFI_NOT_FOUND when the
// variable is absent, EFI_BAD_BUFFER_SIZE for a record of the wrong size).
EFI_STATUS ReadBootOrderList(const CHAR16 *Name, BOOT_ORDER_LIST *List);
// Writes the 104 bytes with attributes 7 (through SetVariableReportingFailure).
EFI_STATUS WriteBootOrderList(const CHAR16 *Name, const BOOT_ORDER_LIST *List);

// ---- Option tag word ---------------------------------------------------------------
inline constexpr UINT32 TAG_VALID = 1u << 0;          // created or adopted for an inventory device
inline constexpr UINT32 TAG_DEVICE_OPTION = 1u << 1;  // created by Sequencer for an inventory device
inline constexpr UINT32 TAG_HAS_BACKUP = 1u << 2;     // earlier content kept in "Boot%08x"
inline constexpr UINT32 TAG_DEVICE_CLASS_SHIFT = 3;
inline constexpr UINT32 TAG_DEVICE_CLASS_MASK = 0xFFu << TAG_DEVICE_CLASS_SHIFT;  // bits 3-10
inline constexpr UINT32 TAG_DEVICE_KEY_SHIFT = 11;
inline constexpr UINT32 TAG_DEVICE_KEY_MASK = 0xFFFFu << TAG_DEVICE_KEY_SHIFT;    // bits 11-26
inline constexpr UINT32 TAG_BOOT_BLOCKED = 1u << 27;  // owning device disabled: never booted

inline constexpr UINT8 DEVICE_CLASS_REMOVABLE_BLOCK = 1;
inline constexpr UINT8 DEVICE_CLASS_FIXED_BLOCK = 2;

constexpr UINT8 GetTagDeviceClass(UINT32 Tag) {
  return static_cast<UINT8>((Tag & TAG_DEVICE_CLASS_MASK) >> TAG_DEVICE_CLASS_SHIFT);
}
constexpr UINT32 SetTagDeviceClass(UINT32 Tag, UINT8 Class) {
  return (Tag & ~TAG_DEVICE_CLASS_MASK) | (static_cast<UINT32>(Class) << TAG_DEVICE_CLASS_SHIFT);
}
constexpr UINT16 GetTagDeviceKey(UINT32 Tag) {
  return static_cast<UINT16>((Tag & TAG_DEVICE_KEY_MASK) >> TAG_DEVICE_KEY_SHIFT);
}
constexpr UINT32 SetTagDeviceKey(UINT32 Tag, UINT16 Key) {
  return (Tag & ~TAG_DEVICE_KEY_MASK) | (static_cast<UINT32>(Key) << TAG_DEVICE_KEY_SHIFT);
}
// Tag of a new device option for an inventory device.
constexpr UINT32 MakeDeviceTag(UINT16 Key, UINT8 Class) {
  return (static_cast<UINT32>(Key) << TAG_DEVICE_KEY_SHIFT) | (static_cast<UINT32>(Class) << TAG_DEVICE_CLASS_SHIFT) |
         TAG_VALID | TAG_DEVICE_OPTION;
}
// Tag of a block-device option created by the UEFI enumeration (bit 0 clear).
constexpr UINT32 MakeEnumerationTag(UINT8 Class) { return static_cast<UINT32>(Class) << TAG_DEVICE_CLASS_SHIFT; }

static_assert(MakeDeviceTag(0xFFFF, 0xFF) == 0x07FFFFFBu, "key and class fill bits 3-26");
static_assert(GetTagDeviceKey(MakeDeviceTag(0x1234, 2)) == 0x1234 && GetTagDeviceClass(MakeDeviceTag(0x1234, 2)) == 2);

// ---- Vendor backup copies ("Boot%08x", vendor namespace) --------------------------
// The backup name keeps the lower-case hexadecimal digits it has always been stored with.
inline constexpr UINTN BACKUP_OPTION_NAME_CHARS = 13;  // "Boot" + 8 digits + NUL
VOID BuildBackupOptionName(UINT16 OptionNumber, CHAR16 (&Name)[BACKUP_OPTION_NAME_CHARS]);

// ---- Optional-data markers -----------------------------------------------------------
// UEFI options Sequencer creates carry gAutoOptionMarkerGuid in its 16-byte binary form.
inline constexpr UINT32 AUTO_OPTION_MARKER_SIZE = 16;
inline constexpr UINT8 AUTO_OPTION_MARKER[AUTO_OPTION_MARKER_SIZE] = {
    0x4E, 0xAC, 0x08, 0x81, 0x11, 0x9F, 0x59, 0x4D, 0x85, 0x0E, 0xE2, 0x1A, 0x52, 0x2C, 0x59, 0xB2};
// Legacy options for inventory devices carry the 16-bit value 0xFFFF.
inline constexpr UINT16 LEGACY_OPTION_MARKER = 0xFFFF;
inline constexpr UINT32 LEGACY_OPTION_MARKER_SIZE = 2;
// True when the optional data is exactly the 16-byte marker (an automatically created option).
BOOLEAN IsAutoOptionMarker(const UINT8 *OptionalData, UINT32 OptionalDataSize);

// The BBS node that starts the file path of a legacy option Sequencer creates: type 5, subtype 1,
// length 9, DeviceType 0xFFFF, StatusFlag 0, empty ASCII description.
inline constexpr UINTN LEGACY_BBS_NODE_SIZE = 9;
inline constexpr UINT8 LEGACY_BBS_NODE_TEMPLATE[LEGACY_BBS_NODE_SIZE] = {0x05, 0x01, 0x09, 0x00, 0xFF,
                                                                          0xFF, 0x00, 0x00, 0x00};

// ---- Disk-0 map records ------------------------------------------------------------------
// UINT64 count n, then n NUL-terminated UCS-2 strings back to back.
inline constexpr UINTN DISK0_MAP_HEADER_SIZE = 8;

// A checked view of a disk-0 map record: the count matches the strings, every string ends with its
// NUL inside the record and nothing follows the last one.
class Disk0MapView {
 public:
  // EFI_INVALID_PARAMETER for a record that does not hold exactly its count of strings.
  EFI_STATUS Parse(const UINT8 *Data, UINTN Size);
  UINT64 Count() const { return Count_; }
  // Walks the strings: Offset starts at 0; each call returns the next string's bytes (NUL
  // included, unaligned) and its size. FALSE after the last string.
  BOOLEAN Next(UINTN *Offset, const UINT8 **String, UINTN *StringSize) const;

 private:
  const UINT8 *Data_ = nullptr;
  UINTN Size_ = 0;
  UINT64 Count_ = 0;
};

// Builds a record from Count strings into a new pool buffer (EFI_OUT_OF_RESOURCES on exhaustion,
// EFI_INVALID_PARAMETER for a null string).
EFI_STATUS BuildDisk0Map(const CHAR16 *const *Strings, UINTN Count, PoolBuffer *Record);

// ---- ZQ_BootOptions (6 bytes, written by setup) -------------------------------------------
#pragma pack(push, 1)
struct ZQ_BOOT_OPTIONS {
  UINT8 NetworkBoot;       // 1: network (load-file) options are enumerated
  UINT8 Reserved1;
  UINT8 FastBoot;          // 1: fast boot enabled in setup
  UINT8 FullBootRequired;  // non-zero: a full boot is required
  UINT8 RemovableBoot;     // 0 forbids removable non-USB and SATA inventory devices
  UINT8 UsbBoot;           // 0 forbids USB devices

  BOOLEAN NetworkBootEnumerated() const { return NetworkBoot == 1; }
  BOOLEAN FastBootEnabled() const { return FastBoot == 1; }
  BOOLEAN IsFullBootRequired() const { return FullBootRequired != 0; }
  BOOLEAN RemovableBootEnabled() const { return RemovableBoot != 0; }
  BOOLEAN UsbBootEnabled() const { return UsbBoot != 0; }
};
#pragma pack(pop)
static_assert(sizeof(ZQ_BOOT_OPTIONS) == 6, "ZQ_BootOptions is 6 bytes");
static_assert(offsetof(ZQ_BOOT_OPTIONS, NetworkBoot) == 0);
static_assert(offsetof(ZQ_BOOT_OPTIONS, FastBoot) == 2);
static_assert(offsetof(ZQ_BOOT_OPTIONS, FullBootRequired) == 3);
static_assert(offsetof(ZQ_BOOT_OPTIONS, RemovableBoot) == 4);
static_assert(offsetof(ZQ_BOOT_OPTIONS, UsbBoot) == 5);

// ---- ZQ_SecurityOptions (16 bytes, written by setup) --------------------------------------
#pragma pack(push, 1)
struct ZQ_SECURITY_OPTIONS {
  UINT16 MinPasswordLength;
  UINT8 SymbolRequired;
  UINT8 NumberRequired;
  UINT8 UpperCaseRequired;
  UINT8 LowerCaseRequired;
  UINT8 SpacesAllowed;             // 0: spaces are not allowed
  UINT8 LegacyEmptyListFullBoot;   // see IsLegacyEmptyListFullBoot
  UINT8 Reserved8[3];
  UINT8 ClearPasswordJumper;       // 1: the clear-password jumper is honoured
  UINT8 Reserved12[4];

  UINT16 MinimumLength() const { return ReadUnaligned16(reinterpret_cast<const UINT8 *>(this)); }
  BOOLEAN IsSymbolRequired() const { return SymbolRequired != 0; }
  BOOLEAN IsNumberRequired() const { return NumberRequired != 0; }
  BOOLEAN IsUpperCaseRequired() const { return UpperCaseRequired != 0; }
  BOOLEAN IsLowerCaseRequired() const { return LowerCaseRequired != 0; }
  BOOLEAN AreSpacesAllowed() const { return SpacesAllowed != 0; }
  // An enabled legacy list without entries demands a full boot only when this byte is non-zero
  // (or the variable is absent, which the caller decides).
  BOOLEAN IsLegacyEmptyListFullBoot() const { return LegacyEmptyListFullBoot != 0; }
  BOOLEAN IsClearPasswordJumperHonoured() const { return ClearPasswordJumper == 1; }
};
#pragma pack(pop)
static_assert(sizeof(ZQ_SECURITY_OPTIONS) == 16, "ZQ_SecurityOptions is 16 bytes");
static_assert(offsetof(ZQ_SECURITY_OPTIONS, MinPasswordLength) == 0);
static_assert(offsetof(ZQ_SECURITY_OPTIONS, SymbolRequired) == 2);
static_assert(offsetof(ZQ_SECURITY_OPTIONS, NumberRequired) == 3);
static_assert(offsetof(ZQ_SECURITY_OPTIONS, UpperCaseRequired) == 4);
static_assert(offsetof(ZQ_SECURITY_OPTIONS, LowerCaseRequired) == 5);
static_assert(offsetof(ZQ_SECURITY_OPTIONS, SpacesAllowed) == 6);
static_assert(offsetof(ZQ_SECURITY_OPTIONS, LegacyEmptyListFullBoot) == 7);
static_assert(offsetof(ZQ_SECURITY_OPTIONS, ClearPasswordJumper) == 11);

// Read the first 6 / 16 bytes of the setup variables. A variable shorter than the record, or one
// that cannot be read, gives an error and a zeroed record.
EFI_STATUS ReadBootOptions(ZQ_BOOT_OPTIONS *Options);
EFI_STATUS ReadSecurityOptions(ZQ_SECURITY_OPTIONS *Options);
