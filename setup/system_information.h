// The live values of the "System Information" and "Advanced System Information" pages: SMBIOS
// records, a few variables, MSR 0x8B and the real-time clock, formatted and handed to the setup
// string channel by setup string index (FillSystemInformation, declared in setup/configurator.h).
//
// The helpers are declared here so that tests can drive them one by one.
#pragma once

#include "platform/uefi_smbios.h"

inline constexpr EFI_GUID gEfiSmbiosTableGuid = {
    0xEB9D2D31, 0x2D88, 0x11D3, {0x9A, 0x16, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
inline constexpr EFI_GUID gEfiSmbios3TableGuid = {
    0xF2FD1544, 0x9794, 0x4A2C, {0x99, 0x2E, 0xE5, 0xBB, 0xCF, 0x20, 0xE3, 0x94}};
// Namespace of BornOnDate.
inline constexpr EFI_GUID gBornOnDateVariableGuid = {
    0x8C372886, 0xD814, 0x4E20, {0xA7, 0xC9, 0x88, 0xF1, 0xA7, 0x62, 0x95, 0xFA}};

inline constexpr UINT32 MSR_MICROCODE_SIGNATURE = 0x8B;
inline constexpr UINTN ZQ_CPU_FLAGS_SIZE = 6;
inline constexpr UINTN ZQ_TAGS_SIZE = 324;
inline constexpr UINTN FACTORY_CONFIG_CHARS = 250;
// The longest a record (formatted area and strings) may be when the SMBIOS table it lies in is not
// known: the structure table of an SMBIOS 2.x entry point cannot be longer.
inline constexpr UINTN SMBIOS_RECORD_MAX_BYTES = 0xFFFF;
// A value that fits one display line; longer ones are spread over the next lines.
inline constexpr UINTN SYSTEM_INFO_LINE_CHARS = 50;

// The bytes the string walk of Record may read: up to the end of the SMBIOS structure table
// published in the configuration table when Record lies in it, else SMBIOS_RECORD_MAX_BYTES.
UINTN SmbiosRecordLimit(const EFI_SMBIOS_TABLE_HEADER *Record);
// String Number of Record as a new UCS-2 pool string. Number 0: an empty text. Null for a number
// beyond the last string, an empty string, a formatted-area length beyond Limit or below the
// header, and a string set that does not end with its double NUL within Limit bytes of Record.
CHAR16 *SmbiosString(const EFI_SMBIOS_TABLE_HEADER *Record, UINTN Limit, UINT8 Number);

// Size word of a cache record as shown ("0", "32 KB", "1 MB", "6 MB", "1 GB"); Buffer holds at
// least 12 characters.
VOID CacheSizeText(UINT16 SizeWord, CHAR16 *Buffer, UINTN BufferChars);
// At most MaxDigits digits of Value in Base (10 or 16, upper case), the leading ones kept, no
// padding (12345 with 4 digits: "1234").
VOID DigitsText(UINT64 Value, UINT32 Base, UINTN MaxDigits, CHAR16 *Buffer, UINTN BufferChars);

// Long values over two lines (setup string indexes First, Second) and over up to five lines,
// written straight into the HII strings of every language of the form set; SetupMemFlags byte 0
// (two lines used) and byte 1 (lines in use) tell the forms what to show. Text is cut in place.
VOID SplitTwoLines(CHAR16 *Text, UINT32 First, UINT32 Second);
VOID SplitLines(CHAR16 *Text, const UINT32 (&Indexes)[5]);

// The memory-device slots of the first two memory arrays (labels and values, indexes 53 to 84)
// and their device counts in ZqCpuFlags.
VOID FillMemorySlotStrings();
