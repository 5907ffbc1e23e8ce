// The information pages of the "Main" form set, filled once per boot when the SATA policy point is
// installed: SMBIOS records walked with GetNext, the feature byte and build ID, the born-on and
// install dates, MSR 0x8B for the microcode revision.
#include "setup/system_information.h"

#include "interfaces/setup_string.h"
#include "platform/guids.h"
#include "platform/io.h"
#include "platform/memory.h"
#include "platform/print.h"
#include "platform/services.h"
#include "platform/strings.h"
#include "setup/configurator.h"

namespace {

// Without the non-volatile bit, for ZqCpuFlags, which is written again by each information walk.
constexpr UINT32 kDisplayAttributes = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
// Adds the non-volatile bit, so that BiosInstallDate survives a reset.
constexpr UINT32 kSettingAttributes = EFI_VARIABLE_NON_VOLATILE | kDisplayAttributes;

// Field readers that answer 0 for a field the record's formatted area does not reach.
UINT8 Byte(const EFI_SMBIOS_TABLE_HEADER *R, UINTN Offset) {
  // The record's own Length decides which fields exist, as older SMBIOS versions have shorter
  // records. A byte at 0x23 needs a Length of at least 0x24.
  return Offset + 1 <= R->Length ? reinterpret_cast<const UINT8 *>(R)[Offset] : 0;
}
UINT16 Word(const EFI_SMBIOS_TABLE_HEADER *R, UINTN Offset) {
  // Both bytes must lie inside: offset 0x1A needs a Length of 0x1C. Record fields are not aligned,
  // hence the unaligned read.
  return Offset + 2 <= R->Length ? ReadUnaligned16(reinterpret_cast<const UINT8 *>(R) + Offset) : 0;
}
UINT32 Dword(const EFI_SMBIOS_TABLE_HEADER *R, UINTN Offset) {
  return Offset + 4 <= R->Length ? ReadUnaligned32(reinterpret_cast<const UINT8 *>(R) + Offset) : 0;
}
// The string whose number stands at Offset; null when the field lies beyond the formatted area.
CHAR16 *StringField(const EFI_SMBIOS_TABLE_HEADER *R, UINTN Offset) {
  // Null means that the field is absent and the index stays unset; a field holding string number 0
  // gives an empty text instead.
  if (Offset + 1 > R->Length) return nullptr;
  return SmbiosString(R, SmbiosRecordLimit(R), Byte(R, Offset));
}

// Hands Text to the string channel and frees it; the channel's status.
EFI_STATUS SetIndex(SETUP_STRING_PROTOCOL *Channel, UINT32 Index, CHAR16 *Text) {
  // Text stays with the caller here; SetIndexAndFree is the variant that frees it.
  if (Text == nullptr) return EFI_NOT_FOUND;
  return Channel->SetSetupString(Index, Text);
}
EFI_STATUS SetIndexAndFree(SETUP_STRING_PROTOCOL *Channel, UINT32 Index, CHAR16 *Text) {
  const EFI_STATUS Status = SetIndex(Channel, Index, Text);
  // Freed whether or not the channel accepted the text, so callers can pass StringField's result
  // directly.
  if (Text != nullptr) FreePool(Text);
  return Status;
}

// A variable read into a caller buffer of exactly Size bytes (no more, no less).
EFI_STATUS ReadExact(const CHAR16 *Name, const EFI_GUID &Guid, VOID *Buffer, UINTN Size, UINT32 *Attributes) {
  UINTN Got = Size;
  UINT32 A = 0;
  EFI_STATUS Status = gRT->GetVariable(const_cast<CHAR16 *>(Name), const_cast<EFI_GUID *>(&Guid), &A, &Got, Buffer);
  if (EFI_ERROR(Status)) return Status;
  // A longer variable has already failed above with EFI_BUFFER_TOO_SMALL; a shorter one reads
  // without error and is caught here, with Buffer partly filled.
  if (Got != Size) return EFI_BAD_BUFFER_SIZE;
  if (Attributes != nullptr) *Attributes = A;
  return EFI_SUCCESS;
}

// A UCS-2 variable as a new NUL-terminated pool string (at most MaxChars characters kept).
CHAR16 *ReadTextVariable(const CHAR16 *Name, const EFI_GUID &Guid, UINTN MaxChars) {
  UINTN Size = 0;
  UINT32 A = 0;
  // The call with size 0 asks only for the length; EFI_BUFFER_TOO_SMALL is the answer that an
  // existing variable gives.
  if (gRT->GetVariable(const_cast<CHAR16 *>(Name), const_cast<EFI_GUID *>(&Guid), &A, &Size, nullptr) !=
          EFI_BUFFER_TOO_SMALL ||
      Size == 0)
    return nullptr;
  PoolBuffer Data;
  if (!Data.Allocate(Size)) return nullptr;
  if (EFI_ERROR(gRT->GetVariable(const_cast<CHAR16 *>(Name), const_cast<EFI_GUID *>(&Guid), &A, &Size, Data.Data())))
    return nullptr;
  // The stored text may lack a NUL, so the search stops at the end of the data; an odd last byte
  // is left out by the division.
  UINTN Chars = StrnLen(reinterpret_cast<const CHAR16 *>(Data.Data()), Size / sizeof(CHAR16));
  if (Chars > MaxChars) Chars = MaxChars;
  // The extra zeroed character is the terminator.
  auto *Text = static_cast<CHAR16 *>(AllocateZeroPool((Chars + 1) * sizeof(CHAR16)));
  if (Text != nullptr) CopyMem(Text, Data.Data(), Chars * sizeof(CHAR16));
  return Text;
}

// The SMBIOS structure table published in the configuration table (3.0 entry point first).
struct SMBIOS_TABLE_RANGE {
  // Start is included and End is not; both are 0 when no table is published.
  UINTN Start;
  UINTN End;
};
SMBIOS_TABLE_RANGE PublishedTable() {
  if (const auto *E = static_cast<const UINT8 *>(FindConfigurationTable(gEfiSmbios3TableGuid))) {
    // Byte 6 is the entry point's length; 0x18 covers the 64-bit table address at 0x10, the last
    // field read here.
    if (CompareMem(E, "_SM3_", 5) == 0 && E[6] >= 0x18) {
      const UINTN Start = static_cast<UINTN>(ReadUnaligned64(E + 0x10));
      return {Start, Start + ReadUnaligned32(E + 0x0C)};
    }
  }
  if (const auto *E = static_cast<const UINT8 *>(FindConfigurationTable(gEfiSmbiosTableGuid))) {
    // In the 32-bit entry point the length stands in byte 5, the table length at 0x16 and its
    // address at 0x18.
    if (CompareMem(E, "_SM_", 4) == 0 && E[5] >= 0x1F) {
      const UINTN Start = ReadUnaligned32(E + 0x18);
      return {Start, Start + ReadUnaligned16(E + 0x16)};
    }
  }
  return {0, 0};
}

// ---- Per-record rules of the information walk ----------------------------------------------------

struct CACHE_ENTRY {
  // Compared with the cache handles that a processor record names.
  UINT16 Handle;
  UINT8 Level;  // Cache Configuration bits 0-1 (0 = L1)
  UINT8 Type;   // System Cache Type
  UINT16 Size;  // Installed Size word
};
struct CACHE_LIST {
  CACHE_ENTRY Entries[2];
  UINTN Count;
  VOID Add(const CACHE_ENTRY &E) {
    // One entry for each of the two processors handled; further ones are dropped.
    if (Count < 2) Entries[Count++] = E;
  }
};
struct PROCESSOR_CACHES {
  BOOLEAN Kept;
  // Handles of the cache records, not sizes; FillCacheStrings resolves them after the walk.
  UINT16 L1, L2, L3;
};
// State gathered over one walk of the records. It must start zeroed, because the counts and the
// Kept flags are used without further setup.
struct INFO_WALK {
  SETUP_STRING_PROTOCOL *Channel;
  // The first two bytes mark the processors present; FillMemorySlotStrings later puts two 16-bit
  // device counts behind them.
  UINT8 CpuFlags[ZQ_CPU_FLAGS_SIZE];
  UINTN Processors;
  PROCESSOR_CACHES Caches[2];
  CACHE_LIST L1Data, L1Other, L2, L3;
  UINTN Batteries;
};

VOID BiosRecord(INFO_WALK &W, const EFI_SMBIOS_TABLE_HEADER *R) {
  CHAR16 *Version = StringField(R, 0x05);
  CHAR16 *Date = StringField(R, 0x08);
  // The combined line is built before the calls below free Version and Date. With only one of them
  // present, the two separating spaces are left out.
  if (Version != nullptr || Date != nullptr) {
    CHAR16 Line[100];
    StrCpyS(Line, 100, Version != nullptr ? Version : u"");
    if (Version != nullptr && Date != nullptr) StrCatS(Line, 100, u"  ");
    if (Date != nullptr) StrCatS(Line, 100, Date);
    W.Channel->SetSetupString(1, Line);
  }
  SetIndexAndFree(W.Channel, 40, Version);
  SetIndexAndFree(W.Channel, 41, Date);
}

VOID SystemRecord(INFO_WALK &W, const EFI_SMBIOS_TABLE_HEADER *R) {
  SetIndexAndFree(W.Channel, 3, StringField(R, 0x05));
  SetIndexAndFree(W.Channel, 4, StringField(R, 0x07));
  SetIndexAndFree(W.Channel, 6, StringField(R, 0x19));
  // The UUID fills 16 bytes from 0x08, so a shorter record leaves string 8 as it is.
  if (R->Length >= 0x08 + 16) {
    const UINT8 *U = reinterpret_cast<const UINT8 *>(R) + 0x08;
    CHAR16 Text[40];
    // The first three fields are little-endian numbers and the rest is printed byte by byte: the
    // leading bytes 33 22 11 00 show as 00112233. The text is 36 characters long, so 40 are
    // enough.
    UnicodeSPrint(Text, 40, u"%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", ReadUnaligned32(U),
                  ReadUnaligned16(U + 4), ReadUnaligned16(U + 6), U[8], U[9], U[10], U[11], U[12], U[13], U[14], U[15]);
    W.Channel->SetSetupString(8, Text);
  }
  SetIndexAndFree(W.Channel, 21, StringField(R, 0x1A));
}

VOID BaseboardRecord(INFO_WALK &W, const EFI_SMBIOS_TABLE_HEADER *R) {
  SetIndexAndFree(W.Channel, 9, StringField(R, 0x07));
  SetIndexAndFree(W.Channel, 22, StringField(R, 0x05));
}

VOID ChassisRecord(INFO_WALK &W, const EFI_SMBIOS_TABLE_HEADER *R) {
  if (CHAR16 *Tag = StringField(R, 0x08)) {
    // SetIndex and not SetIndexAndFree, because SplitTwoLines still needs Tag and cuts it in
    // place. The whole text is set first; the split then replaces it only when it is too long for
    // one line.
    if (SetIndex(W.Channel, 10, Tag) == EFI_SUCCESS) SplitTwoLines(Tag, 10, 11);
    FreePool(Tag);
  }
  // The asset tracking number: the UCS-2 string at the start of ZQ_TAGS (an empty text without it).
  CHAR16 Tags[ZQ_TAGS_SIZE / sizeof(CHAR16) + 1] = {};
  // ReadExact can fail after filling part of the buffer, so it is cleared again.
  if (EFI_ERROR(ReadExact(u"ZQ_TAGS", gVendorVariableGuid, Tags, ZQ_TAGS_SIZE, nullptr))) ZeroMem(Tags, sizeof Tags);
  // The array has one character more than the variable, so a text that fills ZQ_TAGS completely
  // still ends.
  Tags[ZQ_TAGS_SIZE / sizeof(CHAR16)] = 0;
  if (W.Channel->SetSetupString(12, Tags) == EFI_SUCCESS) SplitTwoLines(Tags, 12, 13);
}

// Leaves Text untouched when PlatformSupport cannot be read; ProcessorRecord empties it beforehand
// and tests for that.
VOID MicrocodeText(CHAR16 *Text, UINTN Chars) {
  UINT8 Support[PLATFORM_SUPPORT_SIZE];
  if (EFI_ERROR(ReadExact(u"PlatformSupport", gVendorVariableGuid, Support, sizeof Support, nullptr))) return;
  // This byte chooses how the register is read: the upper half after a CPUID, or all 64 bits as
  // they stand.
  if (Support[7] != 0) {
    // The revision is loaded into the MSR by CPUID leaf 1; it stands in the upper half.
    WriteMsr(MSR_MICROCODE_SIGNATURE, 0);
    UINT32 Eax = 0, Ebx = 0, Ecx = 0, Edx = 0;
    CpuId(1, &Eax, &Ebx, &Ecx, &Edx);
    // Digits are not padded: a register value of 0x000000F000000000 shows as "F0".
    DigitsText(ReadMsr(MSR_MICROCODE_SIGNATURE) >> 32, 16, 8, Text, Chars);
  } else {
    DigitsText(ReadMsr(MSR_MICROCODE_SIGNATURE), 16, 16, Text, Chars);
  }
}

VOID ProcessorRecord(INFO_WALK &W, const EFI_SMBIOS_TABLE_HEADER *R) {
  // Strings and arrays exist for two processors, so a third record is ignored.
  if (W.Processors >= 2) return;
  // S is 0 or 1 and selects one string of each pair, such as 44 or 45 and 116 or 117.
  const UINT32 S = static_cast<UINT32>(W.Processors++);
  W.CpuFlags[S] = 1;
  // Cache records may come later in the walk, so only their handles are kept for now.
  W.Caches[S] = {TRUE, Word(R, 0x1A), Word(R, 0x1C), Word(R, 0x1E)};
  SetIndexAndFree(W.Channel, 44 + S, StringField(R, 0x10));
  CHAR16 Text[24];
  // The low four bits of the processor ID are the stepping: 0x000906EA gives "A".
  DigitsText(Dword(R, 0x08) & 0xF, 16, 2, Text, 24);
  W.Channel->SetSetupString(48 + S, Text);
  DigitsText(Word(R, 0x16), 10, 4, Text, 24);
  // At most four digits stand in Text, so the result fits the nine characters counted by sizeof,
  // NUL included.
  StrCatS(Text, sizeof "XXXX MHz", u" MHz");
  W.Channel->SetSetupString(46 + S, Text);
  DigitsText(Byte(R, 0x23), 10, 2, Text, 24);
  W.Channel->SetSetupString(116 + S, Text);
  // Emptied so that the test below can tell whether MicrocodeText wrote anything; otherwise the
  // core count would still stand here.
  Text[0] = 0;
  MicrocodeText(Text, 24);
  if (Text[0] != 0) W.Channel->SetSetupString(50 + S, Text);
}

VOID CacheRecord(INFO_WALK &W, const EFI_SMBIOS_TABLE_HEADER *R) {
  // The level is stored from zero: a configuration word of 0x0181 has 1 in its low two bits, which
  // means L2.
  const CACHE_ENTRY E = {R->Handle, static_cast<UINT8>(Word(R, 0x05) & 3), Byte(R, 0x11), Word(R, 0x09)};
  if (E.Level == 2)
    W.L3.Add(E);
  else if (E.Level == 1)
    W.L2.Add(E);
  else if (E.Type == 4)
    W.L1Data.Add(E);
  else
    W.L1Other.Add(E);
}

VOID MappedAddressRecord(INFO_WALK &W, const EFI_SMBIOS_TABLE_HEADER *R) {
  const UINT64 Start = Dword(R, 0x04), End = Dword(R, 0x08);
  if (R->Length < 0x0C || End < Start) return;  // no range to show
  // In 64 bits: a range of 4 TB or more does not wrap to 0.
  const UINT64 Megabytes = (End - Start + 1) >> 10;
  CHAR16 Text[32];
  UnicodeSPrint(Text, 32, u"%ld MB", Megabytes);
  W.Channel->SetSetupString(14, Text);
}

VOID MemoryDeviceRecord(INFO_WALK &W, const EFI_SMBIOS_TABLE_HEADER *R) {
  // A speed of 0 marks a slot without a usable value, so an empty slot does not overwrite the
  // text. String 52 is shared by the devices: the last record that passes this test decides it.
  if (Word(R, 0x15) == 0) return;
  CHAR16 Text[16];
  UnicodeSPrint(Text, 16, u"%d MHz", Word(R, 0x20));
  W.Channel->SetSetupString(52, Text);
}

VOID BatteryRecord(INFO_WALK &W, const EFI_SMBIOS_TABLE_HEADER *R) {
  if (W.Batteries >= 2) return;
  // The first battery goes to string 28 and the second to 29; later ones are ignored above.
  const UINT32 Index = W.Batteries++ == 0 ? 28 : 29;
  const UINT16 Date = Word(R, 0x12);
  CHAR16 Text[24];
  // The date word packs the year since 1980 in bits 9 to 15, the month in bits 5 to 8 and the day
  // in bits 0 to 4: 0x58A3 gives 44, 5 and 3, so the year is 2024. The serial number is padded to
  // five digits, the width of 65535.
  UnicodeSPrint(Text, 24, u"%05d %04d/%02d/%02d", Word(R, 0x10), (Date >> 9) + 1980, (Date >> 5) & 0xF, Date & 0x1F);
  W.Channel->SetSetupString(Index, Text);
}

// Installed Size of the list's last entry that Matches, else 0.
template <typename MATCH>
UINT16 MatchedSize(const CACHE_LIST &List, MATCH Matches) {
  // Stays 0 without a match, which CacheSizeText shows as "0".
  UINT16 Size = 0;
  for (UINTN I = 0; I < List.Count; ++I)
    if (Matches(List.Entries[I])) Size = List.Entries[I].Size;
  return Size;
}

// Runs after the walk, when the processor and cache records have been collected in whatever order
// they came.
VOID FillCacheStrings(INFO_WALK &W) {
  for (UINT32 S = 0; S < 2; ++S) {
    const PROCESSOR_CACHES &P = W.Caches[S];
    if (W.CpuFlags[S] != 1 || !P.Kept) continue;
    // A processor record names one L1 handle, but L1 is often split into a data and an instruction
    // cache. The half it does not name is found by level and type instead.
    const UINT16 L1Data =
        MatchedSize(W.L1Data, [&](const CACHE_ENTRY &E) { return E.Handle == P.L1 || (E.Level == 0 && E.Type == 4); });
    const UINT16 L1Other =
        MatchedSize(W.L1Other, [&](const CACHE_ENTRY &E) { return E.Handle == P.L1 || (E.Level == 0 && E.Type == 3); });
    const UINT16 L2 = MatchedSize(W.L2, [&](const CACHE_ENTRY &E) { return E.Handle == P.L2; });
    const UINT16 L3 = MatchedSize(W.L3, [&](const CACHE_ENTRY &E) { return E.Handle == P.L3; });
    CHAR16 A[12], B[12], C[12], Text[48];
    // Both halves are added as size words: 32 KB and 32 KB give 0x0040, shown as "64 KB".
    CacheSizeText(static_cast<UINT16>(L1Data + L1Other), A, 12);
    CacheSizeText(L2, B, 12);
    CacheSizeText(L3, C, 12);
    UnicodeSPrint(Text, 48, u"%s / %s / %s", A, B, C);
    W.Channel->SetSetupString(42 + S, Text);
  }
}

VOID FeatureByteAndBuildId(SETUP_STRING_PROTOCOL *Channel) {
  if (CHAR16 *Factory = ReadTextVariable(u"FactoryConfig", gFactoryVariableGuid, SMBIOS_RECORD_MAX_BYTES)) {
    CHAR16 Lines[FACTORY_CONFIG_CHARS];
    StrCpyS(Lines, FACTORY_CONFIG_CHARS, Factory);
    // Lines is a separate copy because SplitLines cuts its text into pieces. String 15 first gets
    // the whole text, and is replaced by the first piece only when several lines are needed.
    if (Channel->SetSetupString(15, Factory) == EFI_SUCCESS) SplitLines(Lines, {15, 16, 17, 18, 19});
    FreePool(Factory);
  }
  SetIndexAndFree(Channel, 20, ReadTextVariable(u"BuildId", gFactoryVariableGuid, SMBIOS_RECORD_MAX_BYTES));
}

VOID BornOnDate(SETUP_STRING_PROTOCOL *Channel) {
  CHAR16 Text[11];
  // Shown when the variable is missing, is shorter than eight bytes or does not fit Data.
  StrCpyS(Text, 11, u"00/00/0000");
  UINT8 Data[64];
  UINTN Size = sizeof Data;
  UINT32 A = 0;
  if (!EFI_ERROR(gRT->GetVariable(const_cast<CHAR16 *>(u"BornOnDate"), const_cast<EFI_GUID *>(&gBornOnDateVariableGuid),
                                  &A, &Size, Data)) &&
      Size >= 8) {
    // Each array has one byte more than its digits, so the zeroing leaves a NUL after them.
    CHAR8 Year[5] = {}, Month[3] = {}, Day[3] = {}, Ascii[11];
    CopyMem(Year, Data, 4);
    CopyMem(Month, Data + 4, 2);
    CopyMem(Day, Data + 6, 2);
    // The variable starts with year, month and day as ASCII digits; the text puts the month first:
    // "20240503" becomes "05/03/2024".
    AsciiSPrint(Ascii, sizeof Ascii, "%a/%a/%a", Month, Day, Year);
    UINTN I = 0;
    // The cast to UINT8 keeps a byte above 0x7F from being sign-extended on its way to CHAR16. The
    // bound leaves room for the NUL.
    for (; Ascii[I] != 0 && I + 1 < 11; ++I) Text[I] = static_cast<UINT8>(Ascii[I]);
    Text[I] = 0;
  }
  Channel->SetSetupString(38, Text);
}

VOID InstallDate(SETUP_STRING_PROTOCOL *Channel) {
  EFI_TIME Time = {};
  EFI_STATUS Status = ReadExact(u"BiosInstallDate", gVendorVariableGuid, &Time, sizeof Time, nullptr);
  // Only a missing variable is created. One of the wrong size gives EFI_BAD_BUFFER_SIZE and is
  // neither replaced nor shown.
  if (Status == EFI_NOT_FOUND) {
    // First boot without it: today is the install date, kept from now on.
    Status = gRT->GetTime(&Time, nullptr);
    if (!EFI_ERROR(Status))
      Status = gRT->SetVariable(const_cast<CHAR16 *>(u"BiosInstallDate"), &gVendorVariableGuid, kSettingAttributes,
                                sizeof Time, &Time);
  }
  // Also taken when the new date could not be stored, so a date that was not kept is not
  // displayed.
  if (EFI_ERROR(Status)) return;
  CHAR16 Text[16];
  UnicodeSPrint(Text, 16, u"%02d/%02d/%04d", Time.Month, Time.Day, Time.Year);
  Channel->SetSetupString(39, Text);
}

// Sets Text as string Index of its form set in every language but the x-UEFI ones.
VOID SetInAllLanguages(UINT32 Index, const CHAR16 *Text) {
  EFI_HII_HANDLE Handle = nullptr;
  EFI_STRING_ID Id = 0;
  EFI_HII_STRING_PROTOCOL *Hii = gConfigurator.HiiString;
  // Writes through the HII string protocol, not the channel; GetSetupStringId supplies the package
  // handle and string ID for Index.
  if (Hii == nullptr || EFI_ERROR(GetSetupStringId(Index, &Handle, &Id))) return;
  UINTN Size = 0;
  if (Hii->GetLanguages(Hii, Handle, nullptr, &Size) != EFI_BUFFER_TOO_SMALL || Size == 0) return;
  PoolBuffer Languages;
  // One byte more than the reported size, for the terminator set below.
  if (!Languages.Allocate(Size + 1)) return;
  if (EFI_ERROR(Hii->GetLanguages(Hii, Handle, reinterpret_cast<CHAR8 *>(Languages.Data()), &Size))) return;
  auto *List = reinterpret_cast<CHAR8 *>(Languages.Data());
  List[Size] = 0;
  // The list is separated by semicolons, as in "en-US;fr-FR". Each separator is overwritten with a
  // NUL, so Tag becomes a string of its own.
  for (CHAR8 *Tag = List; *Tag != 0;) {
    CHAR8 *End = Tag;
    while (*End != 0 && *End != ';') ++End;
    // Must be noted before the byte at End is overwritten; afterwards the last tag could not be
    // told from the others.
    const BOOLEAN Last = *End == 0;
    *End = 0;
    // The length test comes first, so a tag shorter than six characters is not compared beyond its
    // end.
    if (AsciiStrnLen(Tag, 6) < 6 || CompareMem(Tag, "x-UEFI", 6) != 0)
      Hii->SetString(Hii, Handle, Id, Tag, const_cast<CHAR16 *>(Text), nullptr);
    if (Last) break;
    Tag = End + 1;
  }
}

// SetupMemFlags, kept with the attributes it has.
struct MEM_FLAGS {
  // The split functions change Bytes; AsRead keeps the original for the comparison in
  // WriteMemFlags.
  UINT8 Bytes[SETUP_MEM_FLAGS_SIZE];
  UINT8 AsRead[SETUP_MEM_FLAGS_SIZE];
  UINT32 Attributes;
};
BOOLEAN ReadMemFlags(MEM_FLAGS &F) {
  // If this fails, SplitTwoLines and SplitLines return without touching the strings.
  if (EFI_ERROR(ReadExact(u"SetupMemFlags", gVendorVariableGuid, F.Bytes, sizeof F.Bytes, &F.Attributes))) return FALSE;
  CopyMem(F.AsRead, F.Bytes, sizeof F.Bytes);
  return TRUE;
}
// Written back only when a byte changed.
VOID WriteMemFlags(MEM_FLAGS &F) {
  if (CompareMem(F.AsRead, F.Bytes, sizeof F.Bytes) == 0) return;
  // Uses the attributes that were read, because SetVariable refuses to change an existing variable
  // with different ones.
  gRT->SetVariable(const_cast<CHAR16 *>(u"SetupMemFlags"), &gVendorVariableGuid, F.Attributes, sizeof F.Bytes, F.Bytes);
}

}  // namespace

UINTN SmbiosRecordLimit(const EFI_SMBIOS_TABLE_HEADER *Record) {
  const SMBIOS_TABLE_RANGE T = PublishedTable();
  const UINTN At = reinterpret_cast<UINTN>(Record);
  // The bytes left to the end of the table, which bounds the string search that follows the
  // formatted area.
  if (At >= T.Start && At < T.End) return T.End - At;
  // A record outside the published table has no known end, so a fixed limit applies.
  return SMBIOS_RECORD_MAX_BYTES;
}

// Returns a new pool string that the caller frees, or null when the record or its string set is
// malformed, the number is too high or the pool is exhausted.
CHAR16 *SmbiosString(const EFI_SMBIOS_TABLE_HEADER *Record, UINTN Limit, UINT8 Number) {
  if (Record == nullptr || Limit < sizeof(EFI_SMBIOS_TABLE_HEADER) || Record->Length < sizeof(EFI_SMBIOS_TABLE_HEADER) ||
      Record->Length > Limit)
    return nullptr;
  const auto *Bytes = reinterpret_cast<const UINT8 *>(Record);
  // The whole string set must end with its double NUL (an empty set is the double NUL alone).
  UINTN At = Record->Length, Wanted = 0, Strings = 0;
  // Walks the whole set even after the wanted string is found. With "AB", NUL, "CD", NUL, NUL and
  // Number 2, Wanted ends on the C and Strings on 2.
  for (;;) {
    if (At >= Limit) return nullptr;
    if (Bytes[At] == 0) {
      // After at least one string, its own NUL has been passed, so a single further NUL ends the
      // set; an empty set needs both here.
      if (Strings == 0 && (At + 1 >= Limit || Bytes[At + 1] != 0)) return nullptr;
      break;
    }
    const UINTN Start = At;
    while (At < Limit && Bytes[At] != 0) ++At;
    if (At >= Limit) return nullptr;
    // SMBIOS numbers its strings from 1, hence the increment before the comparison.
    if (++Strings == Number) Wanted = Start;
    ++At;
  }
  // Number 0 means that the field names no string; this is answered only after the set has proved
  // well formed.
  if (Number == 0) return static_cast<CHAR16 *>(AllocateZeroPool(sizeof(CHAR16)));
  if (Number > Strings) return nullptr;
  return AsciiToStrDup(reinterpret_cast<const CHAR8 *>(Bytes + Wanted));
}

VOID DigitsText(UINT64 Value, UINT32 Base, UINTN MaxDigits, CHAR16 *Buffer, UINTN BufferChars) {
  if (Buffer == nullptr || BufferChars == 0) return;
  // 24 characters hold any 64-bit value in the bases used here: 20 digits in decimal, 16 in
  // hexadecimal.
  CHAR16 All[24];
  UINTN N = 0;
  // The body runs at least once, so 0 gives "0". Digits come out lowest first: 3600 is stored as
  // 0, 0, 6, 3.
  do {
    const UINT32 D = static_cast<UINT32>(Value % Base);
    All[N++] = static_cast<CHAR16>(D < 10 ? u'0' + D : u'A' + D - 10);
    Value /= Base;
  } while (Value != 0 && N < 24);
  UINTN Out = 0;
  // Copies from the highest digit down and stops at MaxDigits or one character before the buffer's
  // end.
  for (UINTN I = 0; I < N && I < MaxDigits && Out + 1 < BufferChars; ++I) Buffer[Out++] = All[N - 1 - I];
  Buffer[Out] = 0;
}

VOID CacheSizeText(UINT16 SizeWord, CHAR16 *Buffer, UINTN BufferChars) {
  // With bit 15 set the size counts units of 64 KB, otherwise 1 KB: 0x8080 is 128 * 64 = 8192 KB.
  UINT32 Value = (SizeWord & 0x8000) != 0 ? static_cast<UINT32>(SizeWord & 0x7FFF) * 64 : SizeWord;
  UINTN Unit = 0;
  if (Value != 0) {
    Unit = 1;
    // Divides only while nothing is lost: 8192 becomes "8 MB", while 1536 stays "1536 KB". A size
    // of 0 skips this and has no unit.
    while ((Value & 0x3FF) == 0 && Unit < 3) {
      Value /= 1024;
      ++Unit;
    }
  }
  static const CHAR16 *const kSuffix[] = {u"", u" KB", u" MB", u" GB"};
  UnicodeSPrint(Buffer, BufferChars, u"%d%s", Value, kSuffix[Unit]);
}

VOID SplitTwoLines(CHAR16 *Text, UINT32 First, UINT32 Second) {
  MEM_FLAGS F;
  if (Text == nullptr || !ReadMemFlags(F)) return;
  // Zero tells that the text stands on one line; 1 below means that the second line is used.
  F.Bytes[0] = 0;
  const UINTN Length = StrLen(Text);
  if (Length > SYSTEM_INFO_LINE_CHARS) {
    F.Bytes[0] = 1;
    // Rounded up, so the first line takes the extra character: 61 characters are split into 31 and
    // 30.
    const UINTN Cut = (Length + 1) / 2;
    // The second half is set before the cut, because the NUL replaces its first character.
    SetInAllLanguages(Second, Text + Cut);
    Text[Cut] = 0;
    SetInAllLanguages(First, Text);
  }
  WriteMemFlags(F);
}

VOID SplitLines(CHAR16 *Text, const UINT32 (&Indexes)[5]) {
  MEM_FLAGS F;
  if (Text == nullptr || !ReadMemFlags(F)) return;
  const UINTN Length = StrLen(Text);
  if (Length <= SYSTEM_INFO_LINE_CHARS) {
    // A short text was already set whole by the caller, so only the line count is recorded.
    F.Bytes[1] = 1;
  } else {
    // Rounded up: 120 characters give (120 + 49) / 50 = 3 lines.
    UINTN Lines = (Length + SYSTEM_INFO_LINE_CHARS - 1) / SYSTEM_INFO_LINE_CHARS;
    if (Lines > 5) Lines = 5;  // the five lines hold 250 characters
    F.Bytes[1] = static_cast<UINT8>(Lines);
    UINTN Starts[5];
    for (UINTN L = 0, At = 0; L < Lines; ++L) {
      Starts[L] = At;
      // The remainder is spread over the first lines: 121 characters in 3 lines give lengths 41,
      // 40 and 40, starting at 0, 41 and 81.
      At += Length / Lines + (L < Length % Lines ? 1 : 0);
    }
    // Goes from the last line to the first: the NUL written at a line's start ends the line before
    // it, which is set next. Text is empty afterwards.
    for (UINTN L = Lines; L-- > 0;) {
      SetInAllLanguages(Indexes[L], Text + Starts[L]);
      Text[Starts[L]] = 0;
    }
  }
  WriteMemFlags(F);
}

// Makes its own walk and expects each memory array record (type 16) ahead of its devices (type
// 17), since the array record restarts the device count.
VOID FillMemorySlotStrings() {
  auto *Smbios = LocateProtocolInterface<EFI_SMBIOS_PROTOCOL>(gEfiSmbiosProtocolGuid);
  auto *Channel = LocateProtocolInterface<SETUP_STRING_PROTOCOL>(gSetupStringProtocolGuid);
  if (Smbios == nullptr || Channel == nullptr) return;
  UINT16 ArrayHandles[2] = {};
  // Sizes in GB of the devices of the current array; devices past the eighth have no entry.
  UINT16 SizesGb[8] = {};
  UINTN Devices = 0, Arrays = 0;
  // This handle value makes GetNext start with the first record; afterwards Handle carries the
  // position.
  EFI_SMBIOS_HANDLE Handle = SMBIOS_HANDLE_PI_RESERVED;
  EFI_SMBIOS_TABLE_HEADER *R = nullptr;
  while (!EFI_ERROR(Smbios->GetNext(Smbios, &Handle, nullptr, &R, nullptr))) {
    if (R == nullptr) break;
    if (R->Type == 16) {
      UINT8 Flags[ZQ_CPU_FLAGS_SIZE];
      UINT32 Attributes = 0;
      // ZqCpuFlags must already exist in its exact size, which is why FillSystemInformation writes
      // it before calling this. A failure ends the walk.
      if (EFI_ERROR(ReadExact(u"ZqCpuFlags", gVendorVariableGuid, Flags, sizeof Flags, &Attributes))) break;
      UINT8 AsRead[ZQ_CPU_FLAGS_SIZE];
      CopyMem(AsRead, Flags, sizeof Flags);
      if (Arrays < 2) {
        // The device counts of the two arrays go to bytes 2 and 4, behind the two processor flags.
        WriteUnaligned16(Flags + 2 + 2 * Arrays, Word(R, 0x0D));
        ArrayHandles[Arrays++] = R->Handle;
        Devices = 0;
      }
      if (CompareMem(AsRead, Flags, sizeof Flags) != 0 &&
          EFI_ERROR(gRT->SetVariable(const_cast<CHAR16 *>(u"ZqCpuFlags"), &gVendorVariableGuid, kDisplayAttributes,
                                     sizeof Flags, Flags)))
        break;
    } else if (R->Type == 17) {
      const UINT16 Size = Word(R, 0x0C);
      // A Size with bit 15 set counts kilobytes: that device shows its own size in MB (or KB).
      const BOOLEAN Kilobytes = Size != 0xFFFF && (Size & 0x8000) != 0;
      UINT32 Gb = 0;
      // 0x7FFF says that the size is in the extended field at 0x1C, in MB: 0x8000 there gives 32
      // GB. 0xFFFF means unknown and leaves Gb at 0.
      if (Size == 0x7FFF)
        Gb = Dword(R, 0x1C) >> 10;
      else if (Size != 0xFFFF && !Kilobytes)
        Gb = Size >> 10;
      if (Devices < 8) SizesGb[Devices] = static_cast<UINT16>(Gb);
      ++Devices;
      CHAR16 SizeText[16];
      BOOLEAN Empty = FALSE;
      if (Kilobytes) {
        const UINT32 Kb = Size & 0x7FFF;
        UnicodeSPrint(SizeText, 16, Kb >= 1024 ? u"%d MB" : u"%d KB", Kb >= 1024 ? Kb >> 10 : Kb);
        Empty = Kb == 0;
      } else if (Gb == 0 && Size != 0 && Size != 0xFFFF && Size != 0x7FFF) {
        // Below 1 GB the device shows its size in MB: an installed device is never "Empty".
        UnicodeSPrint(SizeText, 16, u"%d MB", static_cast<UINT32>(Size));
      } else {
        // Reached with 0 GB only for size words 0 and 0xFFFF or an extended size below 1 GB.
        Empty = Gb == 0;
        UnicodeSPrint(SizeText, 16, u"%d GB", Gb);
      }
      if (Empty) StrCpyS(SizeText, 16, u"Empty");
      CHAR16 *Maker = StringField(R, 0x17);
      CHAR16 *Locator = StringField(R, 0x10);
      // "0000" is the placeholder of an unknown maker; an empty name adds nothing either.
      CHAR16 *Text = (!Empty && Maker != nullptr && Maker[0] != 0 && StrCmp(Maker, u"0000") != 0)
                         ? CatSPrint(u"%s %s", SizeText, Maker)
                         : StrDup(SizeText);
      UINT32 Slot = 0;
      // Devices has already been incremented, so the first device of an array gets slot 1.
      if (Devices >= 1 && Devices <= 8)
        Slot = static_cast<UINT32>(Devices);
      else if (Devices >= 9 && Devices <= 16)
        Slot = static_cast<UINT32>(Devices - 8);
      if (Slot != 0) {
        const BOOLEAN First = Word(R, 0x04) == ArrayHandles[0];
        // The first array uses labels 53 to 60 and values 69 to 76, the other one labels 61 to 68
        // and values 77 to 84.
        Channel->SetSetupString((First ? 52 : 60) + Slot, Locator != nullptr ? Locator : const_cast<CHAR16 *>(u""));
        if (Text != nullptr) Channel->SetSetupString((First ? 68 : 76) + Slot, Text);
      }
      // The three texts are separate pool strings and are freed only after the channel calls that
      // use them.
      if (Maker != nullptr) FreePool(Maker);
      if (Locator != nullptr) FreePool(Locator);
      if (Text != nullptr) FreePool(Text);
    }
  }
}

// Event callback that walks the SMBIOS records once, handing each to the function for its type,
// and then fills the strings that need the collected results or other sources.
VOID EFIAPI FillSystemInformation(EFI_EVENT Event, VOID *Context) {
  (void)Context;
  INFO_WALK W = {};
  auto *Smbios = LocateProtocolInterface<EFI_SMBIOS_PROTOCOL>(gEfiSmbiosProtocolGuid);
  W.Channel = LocateProtocolInterface<SETUP_STRING_PROTOCOL>(gSetupStringProtocolGuid);
  if (Smbios == nullptr || W.Channel == nullptr) {
    // The event is closed on this path too, so there is no second attempt when a protocol is
    // missing.
    gBS->CloseEvent(Event);
    return;
  }
  EFI_SMBIOS_HANDLE Handle = SMBIOS_HANDLE_PI_RESERVED;
  EFI_SMBIOS_TABLE_HEADER *R = nullptr;
  while (!EFI_ERROR(Smbios->GetNext(Smbios, &Handle, nullptr, &R, nullptr)) && R != nullptr) {
    switch (R->Type) {
      case 0: BiosRecord(W, R); break;
      case 1: SystemRecord(W, R); break;
      case 2: BaseboardRecord(W, R); break;
      case 3: ChassisRecord(W, R); break;
      case 4: ProcessorRecord(W, R); break;
      case 7: CacheRecord(W, R); break;
      case 17: MemoryDeviceRecord(W, R); break;
      case 19: MappedAddressRecord(W, R); break;
      case 22: BatteryRecord(W, R); break;
      default: break;
    }
  }
  // Written after the walk, when the processor flags are final, and before FillMemorySlotStrings,
  // which reads the variable back and adds the device counts.
  gRT->SetVariable(const_cast<CHAR16 *>(u"ZqCpuFlags"), &gVendorVariableGuid, kDisplayAttributes, sizeof W.CpuFlags,
                   W.CpuFlags);
  FillCacheStrings(W);
  FeatureByteAndBuildId(W.Channel);
  BornOnDate(W.Channel);
  FillMemorySlotStrings();
  InstallDate(W.Channel);
  // Closing the event keeps a later signal from filling the strings again.
  gBS->CloseEvent(Event);
}
