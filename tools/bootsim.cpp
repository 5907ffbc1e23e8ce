// bootsim: runs the drivers on a described machine for one or more boots and reports what they did.
//
//   bootsim run MACHINE.json [--boots N] [--json] [--trace] [--drivers A,B]
//               [--power-loss-after-writes [B:]K] [--fail-allocation [B:]K] [--fail-allocations-from [B:]K]
//
// The readable report decodes every variable whose format is known (load options with their device
// paths in text form, order variables, the vendor lists, disk-0 maps, setup string marshals) and
// shows CMOS changes, installed protocols, status codes and counters per boot. --json prints the raw
// state of every boot in the stable form described in README.md.
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bootmanager/load_options.h"
#include "bootmanager/platform_variables.h"
#include "emulator/boot_components.h"
#include "emulator/boot_moments.h"
#include "emulator/csm.h"
#include "emulator/efivarfs.h"
#include "emulator/machine_keys.h"
#include "emulator/emulator.h"
#include "emulator/form_browser.h"
#include "emulator/hii_database.h"
#include "emulator/machine_file.h"
#include "emulator/setup_script.h"
#include "fakes/question_callback_registry.h"
#include "emulator/smm.h"
#include "interfaces/disk0_map_smm.h"
#include "platform/device_path.h"
#include "platform/guids.h"
#include "platform/memory.h"
#include "platform/print.h"
#include "platform/services.h"

namespace {

using OrderedJson = nlohmann::ordered_json;

// Goes to stderr with exit status 2 after a command-line error, and to stdout as the first part of
// the help for run.
constexpr const char *kUsage =
    "usage: bootsim run MACHINE.json [--boots N] [--json] [--trace] [--drivers A,B] [--export DIR]\n"
    "                   [--power-loss-after-writes [B:]K] [--fail-allocation [B:]K] [--fail-allocations-from [B:]K]\n"
    "  --boots N       number of boots (overrides the file's \"boots\")\n"
    "  --json          print the raw state of every boot as JSON (see README.md)\n"
    "  --trace         write one line per service call and the drivers' decision lines to stderr\n"
    "  --trace=decisions  only the drivers' decision lines (\"[Sequencer] ...\"), the same lines as\n"
    "                  the serial console of a VM with ZQ_TraceLevel set\n"
    "  --drivers A,B   drivers to dispatch, in this order (overrides the file's \"drivers\")\n"
    "  --power-loss-after-writes [B:]K  boot B (default 1) stops right after its K-th SetVariable\n"
    "                  that changed the store; the store and CMOS stay as they were then\n"
    "  --fail-allocation [B:]K         the K-th pool or page allocation of boot B fails, once\n"
    "  --fail-allocations-from [B:]K   every allocation of boot B from the K-th on fails\n"
    "  --export DIR    write the store at the end of the last boot to DIR in the efivarfs layout\n"
    "The driver objects are taken from $ZQ_DRIVER_DIR when set.\n"
    "       bootsim decode DIR|TAR   the variables of an efivarfs dump as efibootmgr -v shows them, decoded\n"
    "       bootsim import DIR|TAR   a machine file holding the dump's variables, on stdout\n"
    "       bootsim --help | bootsim <command> --help\n";

// One fault to inject: its kind, the boot (1-based) and the count K within that boot.
enum class FaultKind { PowerLoss, FailAllocation, FailAllocationsFrom };
// ParseFaultPoint guarantees a boot from 1 to 1000 and a count of at least 1. main also refuses a
// boot beyond the number that will run, so a request cannot be silently left out for that reason.
struct FaultRequest {
  FaultKind Kind;
  unsigned Boot;
  uint64_t Count;
};

struct Options {
  std::string Command;      // "run", "setup", "decode", "import"
  std::string Form;         // setup: "FORMSET/FORM", empty for the list of form sets
  std::string MachineFile;  // run: the machine file; decode, import: the variable dump
  std::string ExportDir;    // run --export
  bool Help = false;
  std::vector<FaultRequest> Faults;
  int Boots = 0;  // 0: from the file
  bool Json = false;
  bool Trace = false;           // service calls
  bool TraceDecisions = false;  // the drivers' decision lines
  // Tells a list given on the command line from none; when set, Drivers holds at least one name
  // and replaces the machine file's list.
  bool DriversGiven = false;
  std::vector<std::string> Drivers;
};

struct DriverRun {
  std::string Name;
  EFI_STATUS Status = EFI_SUCCESS;
};

// What one boot left behind, collected by main in two steps: values that need the live boot are
// read before EndBoot, the rest afterwards. PrintReadableBoot or BootJson then reads it, and it is
// dropped before the next boot starts.
struct BootResult {
  std::vector<std::string> Moments;  // the platform moments that ran, in order
  std::vector<emu::HiiPackageListRecord> HiiLists;  // package lists registered in the boot
  std::vector<DriverRun> Drivers;
  std::vector<std::string> NotStarted;  // left out because an earlier driver reset or halted the machine
  emu::BootRecord Record;
  emu::Cmos CmosBefore;
  emu::Cmos CmosAfter;
  std::vector<std::pair<uint32_t, std::u16string>> SetupStrings;  // handed to SETUP_STRING_PROTOCOL, in order
  std::vector<emu::SmmMessage> SmmMessages;                        // Communicate calls, in order
  std::vector<emu::SetupActionResult> Setup;                       // the machine file's setup actions
  std::optional<emu::RecoveryMarkerBytes> Marker;  // the F-segment marker; none without a legacy region
  std::optional<emu::GraphicsModeDesc> Graphics;   // console graphics mode at the end; none without one
  // Handle values stored in 8-byte variables (the bytes as stored, hex) -> that handle's device path.
  std::map<std::string, std::vector<uint8_t>> Handles;
  size_t SecretsInFreedPool = 0;  // freed pool blocks of this boot holding a typed or stored password
  uint64_t Port408Reads = 0;      // reads of I/O port 0x408 (the boot step's timer guard)
};

// The handles of this boot that 8-byte variables name, with their device paths: a handle variable
// (Gpt_OS_Recovery_Handle ...) is read as the disk or partition it names. Only values that are
// handles of the boot are looked at.
std::map<std::string, std::vector<uint8_t>> StoredHandles(emu::Machine &M) {
  std::map<std::string, std::vector<uint8_t>> Out;
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(M.BootServices()->LocateHandleBuffer(AllHandles, nullptr, nullptr, &Count, &Handles))) return Out;
  // Indexes the live handles by numeric value, so a stored number is looked up and not
  // dereferenced: an 8-byte variable that holds something else is simply not found.
  std::map<uint64_t, EFI_HANDLE> Live;
  for (UINTN i = 0; i < Count; ++i) Live[reinterpret_cast<uintptr_t>(Handles[i])] = Handles[i];
  M.BootServices()->FreePool(Handles);
  for (const emu::StoredVariable &V : M.Variables().All()) {
    if (V.Data.size() != 8) continue;
    uint64_t Value = 0;
    // The value is stored little-endian: the bytes 34 12 00 00 00 00 00 00 give 0x1234.
    for (int i = 0; i < 8; ++i) Value |= static_cast<uint64_t>(V.Data[i]) << (8 * i);
    auto It = Live.find(Value);
    if (It == Live.end()) continue;
    VOID *Path = nullptr;
    std::vector<uint8_t> Bytes;
    if (!EFI_ERROR(M.BootServices()->HandleProtocol(It->second, &gEfiDevicePathProtocolGuid, &Path)) && Path != nullptr) {
      const size_t Size = DevicePathSize(static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Path));
      const uint8_t *P = static_cast<const uint8_t *>(Path);
      Bytes.assign(P, P + Size);
    }
    // A live handle without a device path still gets an entry, with empty bytes, which the reports
    // show as "(no device path)" or null. Variables that store the same handle share one entry,
    // since the key is made of the stored bytes.
    Out[emu::HexLower(V.Data)] = Bytes;
  }
  return Out;
}

// ---- Small formatting helpers --------------------------------------------------------------
std::string Format(const char *Fmt, ...) __attribute__((format(printf, 1, 2)));
// The result is cut at 511 characters. Text of unbounded length, such as a hex string or a device
// path, should be joined with + or passed to printf directly.
std::string Format(const char *Fmt, ...) {
  char Buffer[512];
  va_list Args;
  va_start(Args, Fmt);
  vsnprintf(Buffer, sizeof(Buffer), Fmt, Args);
  va_end(Args);
  return Buffer;
}

uint16_t Le16(const uint8_t *P) { return static_cast<uint16_t>(P[0] | (P[1] << 8)); }
// The top byte is widened to unsigned before the shift, because shifting a byte of 0x80 or more by
// 24 would not fit a signed int. The caller guarantees 4 readable bytes; no alignment is needed.
uint32_t Le32(const uint8_t *P) { return P[0] | (P[1] << 8) | (P[2] << 16) | (static_cast<uint32_t>(P[3]) << 24); }
uint64_t Le64(const uint8_t *P) { return Le32(P) | (static_cast<uint64_t>(Le32(P + 4)) << 32); }

// UCS-2 bytes (no alignment assumed) up to the first NUL or the end, as UTF-8.
std::string Ucs2Text(const uint8_t *Data, size_t Size) {
  // The loop needs a whole pair of bytes for each character, so an odd last byte is ignored and a
  // size of 0 or 1 gives an empty string.
  std::u16string S;
  for (size_t i = 0; i + 1 < Size; i += 2) {
    char16_t C = static_cast<char16_t>(Le16(Data + i));
    if (C == 0) break;
    S.push_back(C);
  }
  return emu::Narrow(S);
}

std::string StatusText(EFI_STATUS Status) { return StatusName(Status); }

// Joins the short names with "+" and adds bits outside the table as one hex number, so none is
// lost: 0x7 gives "NV+BS+RT", 0x10000007 gives "NV+BS+RT+0x10000000", and 0 gives "none".
std::string VariableAttributesText(uint32_t A) {
  static const std::pair<uint32_t, const char *> kBits[] = {
      {0x1, "NV"}, {0x2, "BS"}, {0x4, "RT"}, {0x8, "HR"}, {0x10, "AW"}, {0x20, "TAW"}, {0x40, "APPEND"}};
  std::string S;
  uint32_t Known = 0;
  for (const auto &[Bit, Name] : kBits) {
    Known |= Bit;
    if (A & Bit) S += (S.empty() ? "" : "+") + std::string(Name);
  }
  if (A & ~Known) S += (S.empty() ? "" : "+") + Format("0x%X", A & ~Known);
  return S.empty() ? "none" : S;
}

// Hex dump with an ASCII column, 16 bytes a line.
void PrintHexDump(const uint8_t *Data, size_t Size, const char *Indent) {
  for (size_t Line = 0; Line < Size; Line += 16) {
    std::string Hex, Ascii;
    for (size_t i = Line; i < Line + 16; ++i) {
      if (i < Size) {
        Hex += Format("%02x ", Data[i]);
        Ascii.push_back(Data[i] >= 0x20 && Data[i] < 0x7F ? static_cast<char>(Data[i]) : '.');
      } else {
        Hex += "   ";
      }
    }
    printf("%s%04zx  %s |%s|\n", Indent, Line, Hex.c_str(), Ascii.c_str());
  }
}

bool IsHexDigits(const std::u16string &S, size_t From, size_t Count) {
  // The whole name must consist of the prefix and exactly Count digits. With From 4 and Count 4,
  // "Boot0001" passes, "BootOrder" fails on its length, and "BootNext" has the right length but
  // fails on the N.
  if (S.size() != From + Count) return false;
  for (size_t i = From; i < S.size(); ++i) {
    char16_t C = S[i];
    if (!((C >= u'0' && C <= u'9') || (C >= u'A' && C <= u'F') || (C >= u'a' && C <= u'f'))) return false;
  }
  return true;
}

bool StartsWith(const std::u16string &S, const char16_t *Prefix) {
  // compare() limits the range to the length of S, so a name shorter than the prefix compares
  // unequal and is not read past its end.
  return S.compare(0, std::char_traits<char16_t>::length(Prefix), Prefix) == 0;
}

// ---- Device paths in text form ------------------------------------------------------------
// Converts through the driver library's DevicePathToText on a scratch machine that is booted only
// while the report is written (the simulated machine is no longer booted then).
class PathTexts {
 public:
  // The library works on the tables of the machine it was initialized with, so the scratch machine
  // has to be in a boot before InitializeLibrary runs and stay in it until the destructor. Create
  // this object after the simulated machine's EndBoot, as the report code does.
  PathTexts() {
    Scratch_.BeginBoot();
    InitializeLibrary(Scratch_.NewImageHandle("bootsim"), Scratch_.SystemTable());
  }
  ~PathTexts() { (void)Scratch_.EndBoot(); }
  PathTexts(const PathTexts &) = delete;
  PathTexts &operator=(const PathTexts &) = delete;

  std::string Text(const uint8_t *Path, size_t Size) {
    std::vector<uint8_t> Copy(Path, Path + Size);  // aligned private copy
    // The text comes from the scratch machine's pool. It is copied out character by character and
    // freed before returning, so no pool block outlives the call.
    CHAR16 *T = DevicePathToText(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Copy.data()), Copy.size());
    if (T == nullptr) return "(no text: out of resources)";
    std::u16string S;
    for (const CHAR16 *C = T; *C != 0; ++C) S.push_back(*C);
    FreePool(T);
    return emu::Narrow(S);
  }

 private:
  emu::Machine Scratch_;
};

// ---- Decoders ---------------------------------------------------------------------------------
std::string TagText(uint32_t Tag) {
  std::string S = Format("0x%08X", Tag);
  std::vector<std::string> Parts;
  if (Tag & TAG_VALID) Parts.push_back("valid");
  if (Tag & TAG_DEVICE_OPTION) Parts.push_back("device option");
  if (Tag & TAG_HAS_BACKUP) Parts.push_back("has backup");
  uint8_t Class = GetTagDeviceClass(Tag);
  const char *ClassName = Class == DEVICE_CLASS_REMOVABLE_BLOCK ? " (removable block)"
                          : Class == DEVICE_CLASS_FIXED_BLOCK   ? " (fixed block)"
                                                                : "";
  // Class and key are added whatever their value, while the flags appear when set. The first part
  // follows the hex number after a colon, the others after commas.
  Parts.push_back(Format("class %u%s", Class, ClassName));
  Parts.push_back(Format("key 0x%04X", GetTagDeviceKey(Tag)));
  if (Tag & TAG_BOOT_BLOCKED) Parts.push_back("blocked");
  if (Tag >> 28) Parts.push_back(Format("bits 28-31 0x%X", Tag >> 28));
  for (size_t i = 0; i < Parts.size(); ++i) S += (i == 0 ? ": " : ", ") + Parts[i];
  return S;
}

void PrintLoadOption(const std::vector<uint8_t> &Data, PathTexts &Paths, const char *Indent) {
  LOAD_OPTION_LAYOUT L{};
  // The offsets and sizes in L are used below without further checks, which is possible because
  // validation accepted these bytes. A rejected option is dumped raw, so the report still shows
  // what is stored.
  if (EFI_ERROR(ValidateLoadOptionBytes(Data.data(), Data.size(), &L))) {
    printf("%sINVALID load option (fails validation); raw bytes:\n", Indent);
    PrintHexDump(Data.data(), Data.size(), (std::string(Indent) + "  ").c_str());
    return;
  }
  std::string Attr = Format("0x%08X", L.Attributes);
  if (L.Attributes & LOAD_OPTION_ACTIVE) Attr += " active";
  else Attr += " inactive";
  uint32_t Category = L.Attributes & LOAD_OPTION_CATEGORY;
  Attr += Category == 0 ? ", category boot" : Category == LOAD_OPTION_CATEGORY_APP ? ", category app"
                                                                                    : Format(", category 0x%X", Category);
  printf("%sattributes:    %s\n", Indent, Attr.c_str());
  printf("%sdescription:   \"%s\"\n", Indent, Ucs2Text(Data.data() + L.DescriptionOffset, L.DescriptionSize).c_str());
  std::string PathText = Paths.Text(Data.data() + L.FilePathOffset, L.FilePathSize);
  printf("%sfile path:     %s\n", Indent, PathText.empty() ? "(end node only)" : PathText.c_str());
  // A path list can hold more than the first device path, which is the one printed above. The
  // sizes are shown when they differ, so that the further bytes do not go unnoticed.
  if (L.FilePathSize != L.FilePathListLength)
    printf("%s               (path list %zu bytes, first instance %zu)\n", Indent, static_cast<size_t>(L.FilePathListLength),
           static_cast<size_t>(L.FilePathSize));
  if (L.OptionalDataSize == 0) {
    printf("%soptional data: none\n", Indent);
  } else {
    const uint8_t *Opt = Data.data() + L.OptionalDataOffset;
    std::string Note;
    // A marker counts only when the optional data has exactly its size; the size is tested before
    // the bytes are compared. Longer data that merely begins with a marker is printed without a
    // note.
    if (L.OptionalDataSize == AUTO_OPTION_MARKER_SIZE && memcmp(Opt, AUTO_OPTION_MARKER, AUTO_OPTION_MARKER_SIZE) == 0)
      Note = " (automatic-option marker)";
    else if (L.OptionalDataSize == LEGACY_OPTION_MARKER_SIZE && Le16(Opt) == LEGACY_OPTION_MARKER)
      Note = " (legacy-option marker)";
    printf("%soptional data: %s%s\n", Indent, emu::HexLower(Opt, L.OptionalDataSize).c_str(), Note.c_str());
  }
  // An option without a trailer is not an error: it is reported as such, so that it can be told
  // apart from a stored tag of 0.
  if (L.HasTrailer)
    printf("%stag:           %s\n", Indent, TagText(L.Trailer.Tag).c_str());
  else
    printf("%stag:           none (no trailer; reads as 0)\n", Indent);
}

void PrintNumberList(const std::vector<uint8_t> &Data, const char *Indent) {
  std::string S;
  // Prints pairs of bytes as 16-bit numbers: 01 00 03 00 gives [0001 0003]. Empty data gives [],
  // and an odd last byte is left out of the list but mentioned after it.
  for (size_t i = 0; i + 1 < Data.size(); i += 2) S += Format("%s%04X", i ? " " : "", Le16(Data.data() + i));
  printf("%s[%s]%s\n", Indent, S.c_str(), Data.size() % 2 ? " (odd size: last byte ignored)" : "");
}

void PrintBootOrderList(const std::vector<uint8_t> &Data, const char *Indent) {
  // The exact size is required before the bytes are copied over the structure, since a shorter
  // variable would be read past its end.
  if (Data.size() != BOOT_ORDER_LIST_SIZE) {
    printf("%sWRONG SIZE for a boot-order list (%zu bytes, expected %zu); raw bytes:\n", Indent, Data.size(),
           static_cast<size_t>(BOOT_ORDER_LIST_SIZE));
    PrintHexDump(Data.data(), Data.size(), (std::string(Indent) + "  ").c_str());
    return;
  }
  BOOT_ORDER_LIST List;
  memcpy(&List, Data.data(), sizeof(List));
  // The loop follows EntryCount() and not the stored Count, which may be larger than the arrays;
  // the line below prints the stored number and says so when it is above the maximum.
  size_t N = List.EntryCount();
  printf("%sCount:       %u%s\n", Indent, List.Count,
         List.Count > BOOT_ORDER_LIST_MAX ? " (ABOVE 25: only 25 entries are read)" : "");
  std::string Seq, Ent, En;
  for (size_t i = 0; i < N; ++i) {
    Seq += Format("%s%u", i ? " " : "", List.Sequence[i]);
    Ent += Format("%s%04X", i ? " " : "", List.EntryAt(i));
    En += Format("%s%u", i ? " " : "", List.Enabled[i]);
  }
  printf("%sSequence:    [%s]\n", Indent, Seq.c_str());
  printf("%sEntry:       [%s]\n", Indent, Ent.c_str());
  printf("%sModeEnabled: %u\n", Indent, List.ModeEnabled);
  printf("%sUserOrdered: %u\n", Indent, List.UserOrdered);
  printf("%sEnabled:     [%s]\n", Indent, En.c_str());
}

void PrintDisk0Map(const std::vector<uint8_t> &Data, const char *Indent) {
  if (Data.size() < DISK0_MAP_HEADER_SIZE) {
    printf("%sTOO SHORT for a disk-0 map (%zu bytes)\n", Indent, Data.size());
    return;
  }
  uint64_t Count = Le64(Data.data());
  printf("%scount: %llu\n", Indent, static_cast<unsigned long long>(Count));
  size_t Offset = DISK0_MAP_HEADER_SIZE;
  uint64_t Seen = 0;
  // Walks NUL-terminated UCS-2 strings that lie back to back. With header size H and the strings
  // "A" and "B", Offset goes from H to H + 4 to H + 8, which equals the data size, and Seen ends
  // at 2 to match the count.
  while (Offset + 1 < Data.size()) {
    size_t End = Offset;
    while (End + 1 < Data.size() && Le16(Data.data() + End) != 0) End += 2;
    bool Terminated = End + 1 < Data.size();
    printf("%s  [%llu] %s%s\n", Indent, static_cast<unsigned long long>(Seen),
           Ucs2Text(Data.data() + Offset, End - Offset).c_str(), Terminated ? "" : " (NO NUL)");
    ++Seen;
    // Steps over the NUL. For a string without one, this moves Offset past the end of the data, so
    // the check after the loop also reports the record as malformed.
    Offset = End + 2;
  }
  if (Seen != Count || Offset != Data.size())
    printf("%sMALFORMED: %llu strings in the record, count says %llu%s\n", Indent, static_cast<unsigned long long>(Seen),
           static_cast<unsigned long long>(Count), Offset != Data.size() ? ", stray bytes at the end" : "");
}

std::string NamespaceLabel(const EFI_GUID &G) {
  if (G == gEfiGlobalVariableGuid) return "EFI_GLOBAL_VARIABLE";
  if (G == gVendorVariableGuid) return "vendor";
  if (G == gFactoryVariableGuid) return "factory";
  return "other";
}

// Sort order of the namespaces in the readable report. Different GUIDs can share rank 3, so the
// caller compares the GUID text as well to keep each namespace together.
int NamespaceRank(const EFI_GUID &G) {
  if (G == gEfiGlobalVariableGuid) return 0;
  if (G == gVendorVariableGuid) return 1;
  if (G == gFactoryVariableGuid) return 2;
  return 3;
}

void PrintVariable(const emu::StoredVariable &V, PathTexts &Paths) {
  printf("    %s  (%s, %zu bytes)\n", emu::Narrow(V.Name).c_str(), VariableAttributesText(V.Attributes).c_str(),
         V.Data.size());
  const char *In = "      ";
  // A format is chosen by namespace and name together, because the same name under another GUID
  // need not have the same layout: a vendor variable called BootOrder is dumped as hex. The digit
  // count tells an option (Boot and 4 digits, global) from its backup copy (Boot and 8 digits,
  // vendor).
  bool Global = V.Guid == gEfiGlobalVariableGuid, Vendor = V.Guid == gVendorVariableGuid;
  const std::u16string &N = V.Name;
  if (Global && ((StartsWith(N, u"Boot") && IsHexDigits(N, 4, 4)) || (StartsWith(N, u"Driver") && IsHexDigits(N, 6, 4)))) {
    PrintLoadOption(V.Data, Paths, In);
  } else if (Vendor && StartsWith(N, u"Boot") && IsHexDigits(N, 4, 8)) {
    printf("%s(backup copy of a boot option)\n", In);
    PrintLoadOption(V.Data, Paths, In);
  } else if (Global && (N == u"BootOrder" || N == u"DriverOrder" || N == u"BootNext" || N == u"BootCurrent")) {
    PrintNumberList(V.Data, In);
  } else if (Vendor && (N == ZQ_UEFI_BOOT_ORDER_NAME || N == ZQ_LEGACY_BOOT_ORDER_NAME)) {
    PrintBootOrderList(V.Data, In);
  } else if (Vendor && (N == ZQ_DISK0_MAP_UEFI_NAME || N == ZQ_DISK0_MAP_LEGACY_NAME)) {
    PrintDisk0Map(V.Data, In);
  } else if (Vendor && (N == UEFI_STRING_MARSHAL_NAME || N == LEGACY_STRING_MARSHAL_NAME)) {
    printf("%s\"%s\"\n", In, Ucs2Text(V.Data.data(), V.Data.size()).c_str());
  } else {
    PrintHexDump(V.Data.data(), V.Data.size(), In);
  }
}

// *Any is set on a difference and is not cleared here, so the caller can pass one flag through
// both banks and print "(none)" when neither changed.
void PrintCmosChanges(const char *Bank, const uint8_t *Before, const uint8_t *After, size_t Size, bool *Any) {
  for (size_t i = 0; i < Size; ++i) {
    if (Before[i] == After[i]) continue;
    printf("    %s %02zX: %02X -> %02X\n", Bank, i, Before[i], After[i]);
    *Any = true;
  }
}

// The fields of a disk-0 map message, when the buffer holds one.
struct Disk0MapFields {
  uint32_t Kind;
  uint64_t StatusBefore;
  uint64_t StatusAfter;
  uint64_t RecordSize;
};
bool DecodeDisk0Map(const emu::SmmMessage &Msg, Disk0MapFields *F) {
  // Both the GUID and the size are tested, since other messages have other layouts and a short
  // buffer would be read past its end. *F is left untouched when this returns false.
  if (Msg.HeaderGuid != gDisk0MapHandlerGuid || Msg.Before.size() < sizeof(DISK0_MAP_MESSAGE)) return false;
  F->Kind = Le32(Msg.Before.data() + offsetof(DISK0_MAP_MESSAGE, Kind));
  F->StatusBefore = Le64(Msg.Before.data() + offsetof(DISK0_MAP_MESSAGE, Status));
  // A buffer that came back too short to hold the structure cannot supply a status; the one from
  // before the call is used then, and the report shows it as unchanged.
  const std::vector<uint8_t> &After = Msg.After.size() >= sizeof(DISK0_MAP_MESSAGE) ? Msg.After : Msg.Before;
  F->StatusAfter = Le64(After.data() + offsetof(DISK0_MAP_MESSAGE, Status));
  F->RecordSize = Le64(Msg.Before.data() + offsetof(DISK0_MAP_MESSAGE, RecordSize));
  return true;
}

// The record bytes of a disk-0 map message (empty when it runs past the buffer).
std::vector<uint8_t> Disk0MapRecord(const emu::SmmMessage &Msg, const Disk0MapFields &F) {
  const size_t At = sizeof(DISK0_MAP_MESSAGE);
  // Call this only after DecodeDisk0Map succeeded, which guarantees that the subtraction does not
  // wrap. Comparing with the remaining bytes, and not adding At to RecordSize, keeps a huge stored
  // size from overflowing.
  if (F.RecordSize > Msg.Before.size() - At) return {};
  return std::vector<uint8_t>(Msg.Before.begin() + At, Msg.Before.begin() + At + static_cast<size_t>(F.RecordSize));
}

void PrintSetupStrings(const BootResult &R) {
  printf("  Setup strings handed over (%zu):\n", R.SetupStrings.size());
  for (const auto &[Id, Text] : R.SetupStrings) {
    printf("    0x%04X:\n", Id);
    std::string T = emu::Narrow(Text);
    size_t Start = 0;
    // Splits the text at line feeds. "a\nb" prints "a", then "b" marked as lacking its line feed;
    // a text that ends in a line feed gets no extra empty line, and an empty text prints just its
    // ID.
    while (Start < T.size()) {
      size_t End = T.find('\n', Start);
      printf("      %s%s\n", T.substr(Start, End == std::string::npos ? std::string::npos : End - Start).c_str(),
             End == std::string::npos ? "  (no line feed)" : "");
      if (End == std::string::npos) break;
      Start = End + 1;
    }
  }
}

void PrintSmmMessages(const BootResult &R) {
  printf("  SMM messages (%zu):\n", R.SmmMessages.size());
  for (const emu::SmmMessage &Msg : R.SmmMessages) {
    printf("    %s, %zu bytes, region %d: %s%s\n", emu::GuidToString(Msg.HeaderGuid).c_str(), Msg.CommSize, Msg.Region,
           StatusText(Msg.Result).c_str(), Msg.Handled ? "" : " (no handler)");
    Disk0MapFields F;
    if (!DecodeDisk0Map(Msg, &F)) continue;
    printf("      disk-0 map, kind %u (%s), record %llu bytes, status %s -> %s\n", F.Kind,
           F.Kind == DISK0_MAP_KIND_UEFI ? "UEFI" : F.Kind == DISK0_MAP_KIND_LEGACY ? "legacy" : "unknown",
           static_cast<unsigned long long>(F.RecordSize), StatusText(F.StatusBefore).c_str(),
           StatusText(F.StatusAfter).c_str());
    std::vector<uint8_t> Record = Disk0MapRecord(Msg, F);
    if (!Record.empty()) PrintDisk0Map(Record, "      ");
  }
}

// A recorded call carries one of three result forms: a truth value, a ready text, or a status
// code. The status is converted after the switch, so every path returns a text.
std::string ServiceCallStatus(const emu::ServiceCallRecord &C) {
  switch (C.Kind) {
    case emu::ServiceCallRecord::Boolean:
      return C.Value ? "TRUE" : "FALSE";
    case emu::ServiceCallRecord::Outcome:
      return C.OutcomeText;
    case emu::ServiceCallRecord::StatusValue:
      break;
  }
  return StatusText(C.Status);
}

std::string AttemptPathText(const emu::BootAttemptRecord &A, PathTexts &Paths) {
  // The recorded path bytes are preferred, as they go through the same text conversion as the load
  // options; an attempt recorded without bytes supplies its own text.
  if (A.FilePath.empty()) return A.FilePathText;
  return Paths.Text(A.FilePath.data(), A.FilePath.size());
}

// The per-boot records of the platform and the stand-ins (emulator/boot_records.h).
void PrintRecords(const emu::BootRecords &Rec, PathTexts &Paths) {
  // Each section is left out when it has no entries, which keeps the report of a plain boot short.
  // The JSON form writes the same lists even when they are empty.
  if (!Rec.ServiceCalls.empty()) {
    printf("  Service calls (%zu):\n", Rec.ServiceCalls.size());
    for (const emu::ServiceCallRecord &C : Rec.ServiceCalls)
      printf("    %-34s %s\n", C.Operation.c_str(), ServiceCallStatus(C).c_str());
  }
  if (!Rec.BootAttempts.empty()) {
    printf("  Boot attempts (%zu):\n", Rec.BootAttempts.size());
    for (size_t i = 0; i < Rec.BootAttempts.size(); ++i) {
      const emu::BootAttemptRecord &A = Rec.BootAttempts[i];
      printf("    [%zu] %s %s: %s\n", i + 1, A.Kind.c_str(), AttemptPathText(A, Paths).c_str(), StatusText(A.Status).c_str());
      printf("        BootCurrent %s, load options %s\n",
             A.HasBootCurrent ? Format("%04X", A.BootCurrent).c_str() : "(none)",
             A.LoadOptions.empty() ? "(none)" : emu::HexLower(A.LoadOptions).c_str());
      for (auto It = A.Extra.begin(); It != A.Extra.end(); ++It)
        printf("        %s: %s\n", It.key().c_str(), It.value().dump().c_str());
    }
  }
  if (!Rec.Screens.empty()) {
    printf("  Screens (%zu):\n", Rec.Screens.size());
    for (size_t i = 0; i < Rec.Screens.size(); ++i) {
      const emu::ScreenRecord &S = Rec.Screens[i];
      std::string Slot = S.HasSlot ? Format(" slot %u", S.Slot) : std::string();
      printf("    [%zu] %s%s \"%s\" -> %s\n", i + 1, S.Component.c_str(), Slot.c_str(), S.Title.c_str(),
             S.Unanswered ? "NO ANSWER LEFT (Aborted)" : S.Answer.c_str());
      for (const std::string &L : S.Lines) printf("        | %s\n", L.c_str());
      for (size_t k = 0; k < S.Items.size(); ++k) printf("        %zu) %s\n", k, S.Items[k].c_str());
      for (auto It = S.Extra.begin(); It != S.Extra.end(); ++It)
        printf("        %s: %s\n", It.key().c_str(), It.value().dump().c_str());
    }
  }
  if (!Rec.Resets.empty()) {
    std::string Text;
    for (const std::string &K : Rec.Resets) Text += (Text.empty() ? "" : ", ") + K;
    printf("  Resets: %s\n", Text.c_str());
  }
  if (!Rec.Faults.empty()) {
    printf("  Fault injections (%zu):\n", Rec.Faults.size());
    for (const emu::FaultRecord &F : Rec.Faults)
      printf("    %s #%llu%s\n", F.Service.c_str(), static_cast<unsigned long long>(F.Count),
             F.Variable.empty() ? "" : (" (" + F.Variable + ")").c_str());
  }
}

// The legacy recovery marker, the console graphics mode and the handles that variables name.
void PrintRecovery(const BootResult &R, PathTexts &Paths) {
  // Armed and Lba are raw marker bytes, so values outside the two expected ones are shown as they
  // are: 1 reads "armed", 0 "not armed", and 5 "armed byte 0x05".
  if (R.Marker)
    printf("  Recovery marker: %s, LBA %s\n", R.Marker->Armed == 1 ? "armed" : R.Marker->Armed == 0 ? "not armed" : Format("armed byte 0x%02X", R.Marker->Armed).c_str(),
           R.Marker->Lba == 0xFFFFFFFFu ? "none (0xFFFFFFFF)" : std::to_string(R.Marker->Lba).c_str());
  if (R.Graphics) printf("  Graphics mode: %u x %u\n", R.Graphics->Width, R.Graphics->Height);
  if (!R.Handles.empty()) {
    printf("  Handles named by variables (%zu):\n", R.Handles.size());
    for (const auto &[Key, Path] : R.Handles)
      printf("    %s  %s\n", Key.c_str(), Path.empty() ? "(no device path)" : Paths.Text(Path.data(), Path.size()).c_str());
  }
}

void PrintReadableHeader(const Options &O, unsigned BootCount) {
  printf("bootsim: %s, %u boot%s\n", O.MachineFile.c_str(), BootCount, BootCount == 1 ? "" : "s");
}

// One boot of the readable report (b counts from 0), printed as soon as the boot ended.
void PrintReadableBoot(const BootResult &R, size_t b) {
  // Boots a scratch machine for the path texts, so this function must run after the reported
  // machine's EndBoot.
  PathTexts Paths;
  static const char *const kResetNames[] = {"cold", "warm", "shutdown", "platform-specific"};
  std::string Ending;
  // One ending is named even if several flags are set, with a reset taking precedence over a power
  // loss and that over a halt. The type is checked against the table size before it is used as an
  // index.
  if (R.Record.EndedByReset)
    Ending = Format(" (ended by %s reset)", R.Record.ResetType < 4 ? kResetNames[R.Record.ResetType] : "unknown");
  else if (R.Record.EndedByPowerLoss)
    Ending = " (ended by a power loss)";
  else if (R.Record.EndedByHalt)
    Ending = " (ended by a halt)";
  printf("\n=== Boot %zu%s ===\n", b + 1, Ending.c_str());
  std::string MomentText;
  for (const std::string &Mo : R.Moments) MomentText += (MomentText.empty() ? "" : ", ") + Mo;
  printf("  Moments: %s\n", MomentText.c_str());
  printf("  Drivers:\n");
  for (const DriverRun &D : R.Drivers) printf("    %-13s %s\n", D.Name.c_str(), StatusText(D.Status).c_str());
  for (const std::string &D : R.NotStarted)
    printf("    %-13s not started (the machine %s)\n", D.c_str(),
           R.Record.EndedByPowerLoss ? "lost power"
           : R.Record.EndedByHalt    ? "halted"
                                     : "was reset");

  // Sorts a copy, because the JSON form lists the variables in the order of the record. Rank, GUID
  // text and name together bring equal GUIDs next to each other, which the heading test in the
  // loop below depends on.
  std::vector<emu::StoredVariable> Vars = R.Record.VariablesAtEnd;
  std::stable_sort(Vars.begin(), Vars.end(), [](const emu::StoredVariable &A, const emu::StoredVariable &B) {
    int Ra = NamespaceRank(A.Guid), Rb = NamespaceRank(B.Guid);
    if (Ra != Rb) return Ra < Rb;
    std::string Ga = emu::GuidToString(A.Guid), Gb = emu::GuidToString(B.Guid);
    if (Ga != Gb) return Ga < Gb;
    return A.Name < B.Name;
  });
  printf("  Variables (%zu):\n", Vars.size());
  for (size_t i = 0; i < Vars.size(); ++i) {
    // Prints a namespace heading where the GUID changes. The test for i == 0 comes first, so
    // Vars[i - 1] is not read for the first variable.
    if (i == 0 || Vars[i].Guid != Vars[i - 1].Guid)
      printf("   %s %s\n", NamespaceLabel(Vars[i].Guid).c_str(), emu::GuidToString(Vars[i].Guid).c_str());
    PrintVariable(Vars[i], Paths);
  }

  printf("  CMOS changed since %s:\n", b == 0 ? "the initial state" : "the previous boot");
  bool Any = false;
  PrintCmosChanges("upper", R.CmosBefore.Upper, R.CmosAfter.Upper, sizeof(R.CmosAfter.Upper), &Any);
  PrintCmosChanges("lower", R.CmosBefore.Lower, R.CmosAfter.Lower, sizeof(R.CmosAfter.Lower), &Any);
  if (!Any) printf("    (none)\n");

  printf("  Protocols installed:%s\n", R.Record.InstalledProtocols.empty() ? " (none known)" : "");
  for (const std::string &P : R.Record.InstalledProtocols) printf("    %s\n", P.c_str());

  printf("  Status codes (%zu):\n", R.Record.StatusCodes.size());
  for (const emu::StatusCodeRecord &S : R.Record.StatusCodes) {
    printf("    type 0x%08X value 0x%08X instance %u caller %s\n", S.Type, S.Value, S.Instance,
           S.HasCallerId ? emu::GuidToString(S.CallerId).c_str() : "(none)");
    if (S.HasData) {
      printf("      data type %s, %zu bytes\n", emu::GuidToString(S.DataType).c_str(), S.Data.size());
      PrintHexDump(S.Data.data(), S.Data.size(), "        ");
    }
  }
  if (!R.HiiLists.empty()) {
    printf("  HII package lists registered (%zu):\n", R.HiiLists.size());
    for (const emu::HiiPackageListRecord &L : R.HiiLists) {
      std::string Languages;
      size_t Strings = 0;
      for (const std::string &Lang : L.Languages) {
        Languages += (Languages.empty() ? "" : " ") + Lang;
        // Takes the largest count of the languages and not their sum, since the packages of a list
        // are translations of one set of strings: two languages with 40 and 38 strings give "up to
        // 40".
        Strings = std::max(Strings, L.Strings.at(Lang).size());
      }
      printf("    %s: %zu string packages (%s), up to %zu strings each\n", emu::GuidToString(L.Guid).c_str(),
             L.Languages.size(), Languages.c_str(), Strings);
    }
  }
  if (!R.SetupStrings.empty()) PrintSetupStrings(R);
  if (!R.SmmMessages.empty()) PrintSmmMessages(R);
  const emu::Counters &C = R.Record.Counts;
  printf("  Counters: GetVariable %llu, SetVariable %llu (unchanged %llu, store-changing %llu), bytes written %llu; "
         "allocations %llu; ConnectController %llu; pool blocks still allocated %zu; passwords in freed pool %zu\n",
         static_cast<unsigned long long>(C.GetVariableCalls), static_cast<unsigned long long>(C.SetVariableCalls),
         static_cast<unsigned long long>(C.UnchangedWrites), static_cast<unsigned long long>(C.StoreChangingWrites),
         static_cast<unsigned long long>(C.BytesWritten), static_cast<unsigned long long>(C.Allocations),
         static_cast<unsigned long long>(C.ConnectControllerCalls), R.Record.LeakedPoolBlocks, R.SecretsInFreedPool);
  for (const std::string &F : R.Record.Faults) printf("  FAULT: %s\n", F.c_str());
  PrintRecords(R.Record.Records, Paths);
  if (!R.Setup.empty()) {
    printf("  Setup actions (%zu):\n", R.Setup.size());
    for (const emu::SetupActionResult &A : R.Setup) {
      std::string Line = A.Action;
      if (A.HasQuestion) Line += Format(" 0x%04X", A.Question);
      Line += ": " + StatusText(A.Status);
      for (size_t i = 0; i < A.VarStores.size(); ++i) Line += (i == 0 ? ", wrote " : ", ") + A.VarStores[i];
      if (A.Reset) Line += ", then the machine reset";
      printf("    %s\n", Line.c_str());
    }
  }
  PrintRecovery(R, Paths);
}

// ---- JSON form ------------------------------------------------------------------------------
OrderedJson CmosJson(const emu::Cmos &C) {
  auto Bank = [](const uint8_t *Bytes, size_t Size) {
    OrderedJson J = OrderedJson::object();
    // Lists just the nonzero bytes, keyed by their two-digit hex index, to keep the output small.
    // A byte 0x5A at index 14 becomes "0E": "5A", and an index that is absent means 0.
    for (size_t i = 0; i < Size; ++i)
      if (Bytes[i] != 0) J[Format("%02zX", i)] = Format("%02X", Bytes[i]);
    return J;
  };
  OrderedJson J = OrderedJson::object();
  J["upper"] = Bank(C.Upper, sizeof(C.Upper));
  J["lower"] = Bank(C.Lower, sizeof(C.Lower));
  return J;
}

// The per-boot records as "service_calls", "boot_attempts", "screens", "resets" and "faults".
void AddRecordsJson(const emu::BootRecords &Rec, PathTexts &Paths, OrderedJson &B) {
  OrderedJson Calls = OrderedJson::array();
  for (const emu::ServiceCallRecord &C : Rec.ServiceCalls)
    Calls.push_back({{"operation", C.Operation},
                     {"status", C.Kind == emu::ServiceCallRecord::Boolean ? OrderedJson(C.Value)
                                                                          : OrderedJson(ServiceCallStatus(C))}});
  B["service_calls"] = Calls;
  OrderedJson Attempts = OrderedJson::array();
  for (const emu::BootAttemptRecord &A : Rec.BootAttempts) {
    OrderedJson J = {{"kind", A.Kind},
                     {"file_path", AttemptPathText(A, Paths)},
                     {"load_options", emu::HexLower(A.LoadOptions)},
                     {"boot_current", A.HasBootCurrent ? OrderedJson(Format("%04X", A.BootCurrent)) : OrderedJson(nullptr)},
                     {"status", StatusText(A.Status)}};
    // The extra fields of a record are copied after the fixed ones, so an extra field with the
    // same key replaces the fixed value. The screens below follow the same order.
    for (auto It = A.Extra.begin(); It != A.Extra.end(); ++It) J[It.key()] = It.value();
    Attempts.push_back(J);
  }
  B["boot_attempts"] = Attempts;
  OrderedJson Screens = OrderedJson::array();
  for (const emu::ScreenRecord &S : Rec.Screens) {
    OrderedJson J = {{"component", S.Component}};
    if (S.HasSlot) J["slot"] = S.Slot;
    J["title"] = S.Title;
    J["lines"] = S.Lines;
    J["items"] = S.Items;
    // An unanswered screen has a null answer, which a reader can tell from an answer that is an
    // empty string; "slot" is left out altogether for a screen without one.
    J["answer"] = S.Unanswered ? OrderedJson(nullptr) : OrderedJson(S.Answer);
    J["unanswered"] = S.Unanswered;
    for (auto It = S.Extra.begin(); It != S.Extra.end(); ++It) J[It.key()] = It.value();
    Screens.push_back(J);
  }
  B["screens"] = Screens;
  B["resets"] = Rec.Resets;
  OrderedJson Faults = OrderedJson::array();
  for (const emu::FaultRecord &F : Rec.Faults)
    Faults.push_back({{"service", F.Service},
                      {"count", F.Count},
                      {"variable", F.Variable.empty() ? OrderedJson(nullptr) : OrderedJson(F.Variable)}});
  B["faults"] = Faults;
}

// Builds the raw form of one boot. Lists are written even when empty and a missing single value
// becomes null, so a reader can rely on the top-level keys being there. CMOS is the state at the
// end, not a difference, and the HII package lists appear in the readable report alone.
OrderedJson BootJson(const BootResult &R, PathTexts &Paths) {
  OrderedJson B = OrderedJson::object();
  OrderedJson Drivers = OrderedJson::array();
  for (const DriverRun &D : R.Drivers) Drivers.push_back({{"name", D.Name}, {"status", StatusText(D.Status)}});
  B["drivers"] = Drivers;
  B["ended_by_reset"] = R.Record.EndedByReset;
  B["ended_by_power_loss"] = R.Record.EndedByPowerLoss;
  B["ended_by_halt"] = R.Record.EndedByHalt;
  B["service_misuse"] = R.Record.Faults;
  OrderedJson Vars = OrderedJson::array();
  for (const emu::StoredVariable &V : R.Record.VariablesAtEnd)
    Vars.push_back({{"name", emu::Narrow(V.Name)},
                    {"guid", emu::GuidToString(V.Guid)},
                    {"attributes", V.Attributes},
                    {"data", emu::HexLower(V.Data)}});
  B["variables"] = Vars;
  B["cmos"] = CmosJson(R.CmosAfter);
  OrderedJson Protocols = OrderedJson::array();
  for (const std::string &P : R.Record.InstalledProtocols) Protocols.push_back(P);
  B["protocols"] = Protocols;
  OrderedJson Codes = OrderedJson::array();
  for (const emu::StatusCodeRecord &S : R.Record.StatusCodes)
    Codes.push_back({{"type", S.Type},
                     {"value", S.Value},
                     {"instance", S.Instance},
                     {"caller_id", S.HasCallerId ? OrderedJson(emu::GuidToString(S.CallerId)) : OrderedJson(nullptr)},
                     {"data_type", S.HasData ? OrderedJson(emu::GuidToString(S.DataType)) : OrderedJson(nullptr)},
                     {"data", emu::HexLower(S.Data)}});
  B["status_codes"] = Codes;
  B["counters"] = {{"get_variable", R.Record.Counts.GetVariableCalls},
                   {"set_variable", R.Record.Counts.SetVariableCalls},
                   {"bytes_written", R.Record.Counts.BytesWritten},
                   {"unchanged_writes", R.Record.Counts.UnchangedWrites},
                   {"store_changing_writes", R.Record.Counts.StoreChangingWrites},
                   {"allocations", R.Record.Counts.Allocations},
                   {"connect_controller", R.Record.Counts.ConnectControllerCalls},
                   {"pool_blocks_at_end", R.Record.LeakedPoolBlocks},
                   {"passwords_in_freed_pool", R.SecretsInFreedPool},
                   {"port_408_reads", R.Port408Reads}};
  OrderedJson Moments = OrderedJson::array();
  for (const std::string &Mo : R.Moments) Moments.push_back(Mo);
  B["moments"] = Moments;
  OrderedJson Strings = OrderedJson::array();
  for (const auto &[Id, Text] : R.SetupStrings) Strings.push_back({{"id", Id}, {"text", emu::Narrow(Text)}});
  B["setup_strings"] = Strings;
  OrderedJson Messages = OrderedJson::array();
  for (const emu::SmmMessage &Msg : R.SmmMessages) {
    OrderedJson J = {{"guid", emu::GuidToString(Msg.HeaderGuid)},
                     {"comm_size", Msg.CommSize},
                     {"region", Msg.Region},
                     {"handled", Msg.Handled},
                     {"result", StatusText(Msg.Result)}};
    Disk0MapFields F;
    // The decoded fields are added for disk-0 map messages alone; any other message keeps just its
    // general fields. "status_sent" is the status in the buffer before the call and "status" the
    // one after it.
    if (DecodeDisk0Map(Msg, &F)) {
      J["kind"] = F.Kind;
      J["status_sent"] = StatusText(F.StatusBefore);
      J["status"] = StatusText(F.StatusAfter);
      J["record_size"] = F.RecordSize;
      J["record"] = emu::HexLower(Disk0MapRecord(Msg, F));
    }
    Messages.push_back(J);
  }
  B["smm_messages"] = Messages;
  AddRecordsJson(R.Record.Records, Paths, B);
  OrderedJson Setup = OrderedJson::array();
  for (const emu::SetupActionResult &A : R.Setup) {
    OrderedJson J = {{"action", A.Action}};
    if (A.HasQuestion) J["question"] = A.Question;
    J["status"] = StatusText(A.Status);
    // A save lists the varstores it wrote even when there were none, so an empty array means that
    // nothing had to be saved. Other actions have no "varstores" key.
    if (A.Action == "save") {
      OrderedJson Written = OrderedJson::array();
      for (const std::string &V : A.VarStores) Written.push_back(V);
      J["varstores"] = Written;
    }
    if (A.Reset) J["reset"] = true;
    Setup.push_back(J);
  }
  B["setup"] = Setup;
  B["recovery_marker"] = R.Marker ? OrderedJson{{"armed", R.Marker->Armed}, {"lba", R.Marker->Lba}} : OrderedJson(nullptr);
  B["graphics_mode"] = R.Graphics ? OrderedJson::array({R.Graphics->Width, R.Graphics->Height}) : OrderedJson(nullptr);
  OrderedJson Handles = OrderedJson::object();
  for (const auto &[Key, Path] : R.Handles)
    Handles[Key] = Path.empty() ? OrderedJson(nullptr) : OrderedJson(Paths.Text(Path.data(), Path.size()));
  B["handles"] = Handles;
  return B;
}

// ---- Command line ---------------------------------------------------------------------------
bool ParseDriverList(const std::string &Text, std::vector<std::string> *Out, std::string *Error) {
  // Starting from an empty list makes a repeated --drivers replace the earlier one and not add to
  // it. The order of the names is kept, because it is the order in which the drivers are started.
  Out->clear();
  std::stringstream In(Text);
  std::string Name;
  while (std::getline(In, Name, ',')) {
    if (!emu::IsKnownDriver(Name)) {
      *Error = "--drivers: unknown driver \"" + Name + "\"";
      return false;
    }
    if (std::find(Out->begin(), Out->end(), Name) != Out->end()) {
      *Error = "--drivers: driver \"" + Name + "\" named twice";
      return false;
    }
    Out->push_back(Name);
  }
  // An empty argument yields no name in the loop above and is caught here, so a successful parse
  // leaves at least one driver.
  if (Out->empty()) {
    *Error = "--drivers: no driver named";
    return false;
  }
  return true;
}

// "K" or "B:K", both decimal and at least 1; K alone means the first boot.
bool ParseFaultPoint(const std::string &Option, const std::string &Text, FaultKind Kind, Options *O,
                     std::string *Error) {
  auto Number = [](const std::string &T, uint64_t *Out) {
    // Accepting digits alone rules out signs and blanks, and the limit of 12 characters keeps the
    // number within what stoull can return without throwing.
    if (T.empty() || T.size() > 12 || T.find_first_not_of("0123456789") != std::string::npos) return false;
    *Out = std::stoull(T);
    return *Out >= 1;
  };
  size_t Colon = Text.find(':');
  uint64_t Boot = 1, Count = 0;
  // "5" leaves Boot at 1 and sets Count to 5; "2:5" gives boot 2 and count 5. With a second colon,
  // the part after the first is not all digits and is refused.
  if ((Colon != std::string::npos && !Number(Text.substr(0, Colon), &Boot)) ||
      !Number(Colon == std::string::npos ? Text : Text.substr(Colon + 1), &Count) || Boot > 1000) {
    *Error = Option + ": \"" + Text + "\" is not K or B:K (boot B from 1 to 1000, K from 1)";
    return false;
  }
  // One power loss and one allocation fault per boot: a second would never be reached or overlap.
  for (const FaultRequest &F : O->Faults) {
    if (F.Boot != Boot) continue;
    // The two allocation kinds count as one here. For the same boot, a power loss can be combined
    // with one allocation fault, but --fail-allocation 1:3 together with --fail-allocations-from
    // 1:5 is refused.
    if ((F.Kind == FaultKind::PowerLoss) == (Kind == FaultKind::PowerLoss)) {
      *Error = Option + ": boot " + std::to_string(Boot) + " already has a fault of this kind";
      return false;
    }
  }
  O->Faults.push_back({Kind, static_cast<unsigned>(Boot), Count});
  return true;
}

// Fills *O from left to right and stops at the first error, with its reason in *Error. A help
// request returns true at once, before the check for a machine file, so the caller has to look at
// Help before anything else.
bool ParseArguments(int Argc, char **Argv, Options *O, std::string *Error) {
  if (Argc >= 2 && (std::string(Argv[1]) == "--help" || std::string(Argv[1]) == "-h" || std::string(Argv[1]) == "help")) {
    O->Help = true;
    // The word after --help is taken as it is; PrintHelp decides whether there is help for it.
    if (Argc >= 3) O->Command = Argv[2];
    return true;
  }
  if (Argc < 2 || (std::string(Argv[1]) != "run" && std::string(Argv[1]) != "setup" && std::string(Argv[1]) != "decode" &&
                   std::string(Argv[1]) != "import")) {
    *Error = Argc < 2 ? "no command" : "unknown command \"" + std::string(Argv[1]) + "\"";
    return false;
  }
  O->Command = Argv[1];
  const bool Run = O->Command == "run" || O->Command == "setup";
  for (int i = 2; i < Argc; ++i) {
    std::string A = Argv[i];
    if (A == "--help" || A == "-h") {
      O->Help = true;
      return true;
    }
    // decode and import take no options besides help, so this one test refuses them before the
    // option chain below, which then sees just the dump's path for these commands.
    if (!Run && !A.empty() && A[0] == '-') {
      *Error = "unknown option " + A + " for " + O->Command;
      return false;
    }
    if (A == "--export") {
      if (i + 1 >= Argc) {
        *Error = A + " needs a directory";
        return false;
      }
      O->ExportDir = Argv[++i];
    } else if (A == "--form" && O->Command == "setup") {
      if (i + 1 >= Argc) {
        *Error = A + " needs a value";
        return false;
      }
      O->Form = Argv[++i];
      const size_t Slash = O->Form.rfind('/');
      // The last slash separates the form ID, so a form set title may contain slashes itself. Both
      // sides must be nonempty, and the slash with the ID may take 6 characters, so the ID has at
      // most 5 digits: "Advanced/2" is accepted. That also keeps the later stoul in range.
      if (Slash == std::string::npos || Slash == 0 || Slash + 1 == O->Form.size() || O->Form.size() - Slash > 6 ||
          O->Form.find_first_not_of("0123456789", Slash + 1) != std::string::npos) {
        *Error = "--form: \"" + O->Form + "\" is not FORMSET/FORM (a form set title or GUID, a form ID)";
        return false;
      }
    } else if ((A == "--json" || A == "--export") && O->Command == "setup") {
      *Error = "unknown option " + A + " for setup";
      return false;
    } else if (A == "--json") {
      O->Json = true;
    } else if (A == "--trace") {
      // The full trace includes the decision lines, while --trace=decisions sets the second flag
      // alone. main uses the difference to decide whether it has to mark the start of each boot
      // itself.
      O->Trace = true;
      O->TraceDecisions = true;
    } else if (A == "--trace=decisions") {
      O->TraceDecisions = true;
    } else if (A == "--boots" || A == "--drivers" || A == "--power-loss-after-writes" || A == "--fail-allocation" ||
               A == "--fail-allocations-from") {
      if (i + 1 >= Argc) {
        *Error = A + " needs a value";
        return false;
      }
      std::string V = Argv[++i];
      if (A == "--power-loss-after-writes" || A == "--fail-allocation" || A == "--fail-allocations-from") {
        FaultKind Kind = A == "--power-loss-after-writes" ? FaultKind::PowerLoss
                         : A == "--fail-allocation"       ? FaultKind::FailAllocation
                                                          : FaultKind::FailAllocationsFrom;
        if (!ParseFaultPoint(A, V, Kind, O, Error)) return false;
      } else if (A == "--boots") {
        char *End = nullptr;
        long N = strtol(V.c_str(), &End, 10);
        // strtol stops at the first character it cannot use, so *End tells "3" from "3x". The
        // range check comes before the cast to int and also catches the extreme values strtol
        // returns on overflow.
        if (V.empty() || *End != 0 || N < 1 || N > 1000) {
          *Error = "--boots: \"" + V + "\" is not a number from 1 to 1000";
          return false;
        }
        O->Boots = static_cast<int>(N);
      } else {
        if (!ParseDriverList(V, &O->Drivers, Error)) return false;
        O->DriversGiven = true;
      }
    } else if (!A.empty() && A[0] == '-') {
      *Error = "unknown option " + A;
      return false;
    } else if (O->MachineFile.empty()) {
      O->MachineFile = A;
    } else {
      *Error = Run ? "more than one machine file" : "more than one dump";
      return false;
    }
  }
  if (O->MachineFile.empty()) {
    *Error = Run ? "no machine file" : "no dump directory or tar";
    return false;
  }
  return true;
}

// ---- Variable dumps (efivarfs layout) ---------------------------------------------------------
bool ReadDump(const std::string &Path, std::vector<emu::StoredVariable> *Vars) {
  std::vector<emu::DumpProblem> Skipped;
  std::string Error;
  // A dump that cannot be read at all fails the command. Single bad entries are named on stderr
  // and left out, so the output on stdout stays usable and the remaining variables are still
  // processed.
  if (!emu::ReadVariableDump(Path, Vars, &Skipped, &Error)) {
    fprintf(stderr, "bootsim: %s\n", Error.c_str());
    return false;
  }
  for (const emu::DumpProblem &P : Skipped)
    fprintf(stderr, "bootsim: %s: %s skipped: %s\n", Path.c_str(), P.File.c_str(), P.Reason.c_str());
  return true;
}

bool IsBootOptionName(const emu::StoredVariable &V) {
  return V.Guid == gEfiGlobalVariableGuid && StartsWith(V.Name, u"Boot") && IsHexDigits(V.Name, 4, 4);
}

// Bytes of a load option's optional data as efibootmgr -v shows them: printable ASCII as is, every
// other byte as a dot.
std::string OptionalDataDots(const uint8_t *P, size_t Size) {
  std::string S;
  for (size_t i = 0; i < Size; ++i) S.push_back(P[i] >= 0x20 && P[i] < 0x7F ? static_cast<char>(P[i]) : '.');
  return S;
}

// bootsim decode: the boot variables in the line formats of efibootmgr -v, then this system's own
// variables decoded, then every other variable with its size and attributes.
int RunDecode(const Options &O) {
  std::vector<emu::StoredVariable> Vars;
  if (!ReadDump(O.MachineFile, &Vars)) return 1;
  PathTexts Paths;
  auto Global = [&Vars](const char16_t *Name) -> const emu::StoredVariable * {
    for (const emu::StoredVariable &V : Vars)
      if (V.Guid == gEfiGlobalVariableGuid && V.Name == Name) return &V;
    return nullptr;
  };
  // These variables hold one 16-bit number. The size is tested before Le16 reads two bytes, and
  // the null test covers a dump without the variable.
  auto Number = [](const emu::StoredVariable *V) { return V != nullptr && V->Data.size() == 2; };
  if (const emu::StoredVariable *V = Global(u"BootNext"); Number(V)) printf("BootNext: %04X\n", Le16(V->Data.data()));
  if (const emu::StoredVariable *V = Global(u"BootCurrent"); Number(V))
    printf("BootCurrent: %04X\n", Le16(V->Data.data()));
  if (const emu::StoredVariable *V = Global(u"Timeout"); Number(V))
    printf("Timeout: %u seconds\n", Le16(V->Data.data()));
  if (const emu::StoredVariable *V = Global(u"BootOrder")) {
    std::string S;
    for (size_t i = 0; i + 1 < V->Data.size(); i += 2) S += Format("%s%04X", i ? "," : "", Le16(V->Data.data() + i));
    printf("BootOrder: %s\n", S.c_str());
  }
  std::vector<const emu::StoredVariable *> Options;
  for (const emu::StoredVariable &V : Vars)
    if (IsBootOptionName(V)) Options.push_back(&V);
  // Orders by the hexadecimal number after the 4 letters of "Boot", so Boot000a and Boot000A style
  // digits both sort by value. IsBootOptionName has already made sure that four hex digits follow.
  std::sort(Options.begin(), Options.end(), [](const emu::StoredVariable *A, const emu::StoredVariable *B) {
    return strtoul(emu::Narrow(A->Name).c_str() + 4, nullptr, 16) < strtoul(emu::Narrow(B->Name).c_str() + 4, nullptr, 16);
  });
  for (const emu::StoredVariable *V : Options) {
    const std::string Name = emu::Narrow(V->Name);
    LOAD_OPTION_LAYOUT L{};
    if (EFI_ERROR(ValidateLoadOptionBytes(V->Data.data(), V->Data.size(), &L))) {
      printf("%s  (not a valid load option, %zu bytes)\n", Name.c_str(), V->Data.size());
      continue;
    }
    // The trailer of this system's options is part of the optional data for any other reader.
    size_t Optional = V->Data.size() - L.OptionalDataOffset;
    printf("Boot%s%c %s\t%s%s\n", Name.substr(4).c_str(), (L.Attributes & LOAD_OPTION_ACTIVE) ? '*' : ' ',
           Ucs2Text(V->Data.data() + L.DescriptionOffset, L.DescriptionSize).c_str(),
           Paths.Text(V->Data.data() + L.FilePathOffset, L.FilePathSize).c_str(),
           OptionalDataDots(V->Data.data() + L.OptionalDataOffset, Optional).c_str());
  }

  bool Header = false;
  EFI_GUID LastGuid{};
  for (const emu::StoredVariable &V : Vars) {
    const bool Own = V.Guid == gVendorVariableGuid || V.Guid == gFactoryVariableGuid ||
                     (V.Guid == gEfiGlobalVariableGuid && (StartsWith(V.Name, u"Driver")));
    if (!Own) continue;
    if (!Header) printf("\nVariables of this system:\n");
    // Prints the namespace line for the first variable and again whenever the GUID changes from
    // the previous one. The variables are taken in the order ReadDump delivered them.
    if (!Header || V.Guid != LastGuid)
      printf("   %s %s\n", NamespaceLabel(V.Guid).c_str(), emu::GuidToString(V.Guid).c_str());
    Header = true;
    LastGuid = V.Guid;
    PrintVariable(V, Paths);
  }
  Header = false;
  for (const emu::StoredVariable &V : Vars) {
    // The counterpart of what was handled above: this system's namespaces, the driver variables,
    // and the global boot variables. A variable that gains its own output above has to be added
    // here too, or it would be listed twice.
    const bool Shown = V.Guid == gVendorVariableGuid || V.Guid == gFactoryVariableGuid ||
                       (V.Guid == gEfiGlobalVariableGuid &&
                        (StartsWith(V.Name, u"Driver") || IsBootOptionName(V) || V.Name == u"BootNext" ||
                         V.Name == u"BootCurrent" || V.Name == u"Timeout" || V.Name == u"BootOrder"));
    if (Shown) continue;
    if (!Header) printf("\nOther variables:\n");
    Header = true;
    printf("    %s-%s  (%s, %zu bytes)\n", emu::Narrow(V.Name).c_str(), emu::GuidToString(V.Guid).c_str(),
           VariableAttributesText(V.Attributes).c_str(), V.Data.size());
  }
  return 0;
}

// bootsim import: a machine file holding the dump's variables (those a machine file can hold).
int RunImport(const Options &O) {
  std::vector<emu::StoredVariable> Vars;
  if (!ReadDump(O.MachineFile, &Vars)) return 1;
  OrderedJson Out = OrderedJson::object();
  Out["description"] = "Variables imported from " + O.MachineFile;
  OrderedJson List = OrderedJson::array();
  for (const emu::StoredVariable &V : Vars) {
    const std::string File = emu::DumpFileName(V);
    // Entries without data and those whose attribute word lacks bit 0x2, boot-service access, are
    // left out, each with a reason on stderr. The warnings stay off stdout because that is the
    // machine file itself.
    if (V.Data.empty() || (V.Attributes & 0x2) == 0) {
      fprintf(stderr, "bootsim: %s: %s skipped: %s\n", O.MachineFile.c_str(), File.c_str(),
              V.Data.empty() ? "no data after the attribute word" : "attributes without BOOTSERVICE_ACCESS");
      continue;
    }
    List.push_back({{"name", emu::Narrow(V.Name)},
                    {"guid", emu::GuidToString(V.Guid)},
                    {"attributes", V.Attributes},
                    {"data", emu::HexLower(V.Data)}});
  }
  Out["variables"] = List;
  // The replace handler substitutes invalid UTF-8, for instance from a file name in the
  // description; by default dump() would throw on it.
  printf("%s\n", Out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
  return 0;
}

// bootsim --help and bootsim <command> --help.
int PrintHelp(const std::string &Command) {
  // Returns the exit status for main: 0 when help was shown, 2 for a name without help text.
  if (Command == "decode") {
    printf("bootsim decode DIR|TAR\n"
           "  Reads a variable dump in the efivarfs layout (files Name-guid: a 4-byte attribute word, then the\n"
           "  data), a directory or a tar of one, and prints its boot variables as efibootmgr -v does\n"
           "  (BootNext, BootCurrent, Timeout, BootOrder, then Boot#### with '*' when active, the description,\n"
           "  a tab, the device path and the optional data), then this system's own variables decoded as\n"
           "  bootsim run decodes them, then every other variable with its attributes and size. Bad files\n"
           "  (shorter than 4 bytes, a name without a GUID) are reported on stderr and skipped.\n"
           "  Example: bootsim decode /sys/firmware/efi/efivars\n");
    return 0;
  }
  if (Command == "import") {
    printf("bootsim import DIR|TAR > machine.json\n"
           "  Writes a machine file holding the dump's variables, so that the drivers can run against a real\n"
           "  machine's boot variables: bootsim run machine.json --export OUT shows what they would change.\n"
           "  Example: bootsim import dump.tar > machine.json\n");
    return 0;
  }
  if (Command.empty() || Command == "run") {
    printf("%s", kUsage);
    printf("\nMachine-file keys (one example each; see README.md for every detail):\n");
    // The keys and examples come from the table of declared machine keys, so a key added there
    // appears in the help without a change here.
    for (const emu::DeclaredPlace &P : emu::DeclaredMachineKeys()) {
      printf("  %s:\n", P.Place.empty() ? "top level" : P.Place.c_str());
      for (const emu::MachineKey &K : P.Keys) printf("    %-24s %s\n", K.Name, K.Example);
    }
    printf("  any object:\n    %-24s %s\n", "comment", R"("comment": "a note for readers")");
    printf("\nScripted answers (\"answers\"): {\"text\": \"abc\"}, {\"key\": K}, {\"select\": N}, {\"layout\": N};\n"
           "  keys: %s\n",
           emu::AnswerKeyNames().c_str());
    return 0;
  }
  fprintf(stderr, "bootsim: no help for \"%s\" (commands: run, decode, import)\n", Command.c_str());
  return 2;
}

// The platform language as the setup shows it: PlatformLang, else "en-US".
std::string PlatformLanguage(emu::Machine &M) {
  const emu::StoredVariable *V = M.Variables().Find(u"PlatformLang", gEfiGlobalVariableGuid);
  if (V == nullptr || V->Data.empty()) return "en-US";
  std::string L(V->Data.begin(), V->Data.end());
  // The variable holds ASCII bytes that may end in a NUL: "de-DE" with its NUL gives "de-DE".
  // Without one, find() returns npos and the whole text is kept; a value that starts with a NUL
  // falls back to "en-US".
  L = L.substr(0, L.find('\0'));
  return L.empty() ? "en-US" : L;
}

// What bootsim setup prints: the form asked for, or the list of form sets and their forms.
// 0 when shown; 1 with the reason in *Out for a form set or form that does not exist.
int ShowSetup(emu::Machine &M, const std::string &Form, std::string *Out) {
  emu::FormBrowser &B = M.Browser();
  // The browser works on the running machine, so this has to be called inside a boot; main does so
  // after the setup actions and before EndBoot.
  B.EnterSetup();
  const std::string Language = PlatformLanguage(M);
  if (Form.empty()) {
    *Out = "Setup form sets (" + Language + "):\n";
    for (const emu::IfrFormSet &S : B.FormSets()) {
      *Out += "  " + B.Text(S.Handle, S.Title, Language) + "  " + emu::GuidToString(S.Guid) + "\n";
      for (const emu::IfrForm &F : S.Forms)
        *Out += Format("    %5u  %s\n", F.Id, B.Text(S.Handle, F.Title, Language).c_str());
    }
    return 0;
  }
  const size_t Slash = Form.rfind('/');
  const std::string SetName = Form.substr(0, Slash);
  const unsigned long Id = std::stoul(Form.substr(Slash + 1));
  // The range is checked before the cast to the 16-bit form ID, because 65538 would otherwise wrap
  // to 2 and open the wrong form. ParseArguments has already checked the slash and the digits.
  const EFI_STATUS S = Id > 0xFFFF ? EFI_NOT_FOUND : B.Open(SetName, static_cast<EFI_FORM_ID>(Id));
  if (EFI_ERROR(S)) {
    *Out = "bootsim: --form " + Form + ": " + StatusText(S) + " (bootsim setup without --form lists the forms)\n";
    return 1;
  }
  *Out = B.RenderForm(Language);
  return 0;
}

std::string DriverDirectory() {
  const char *Env = getenv("ZQ_DRIVER_DIR");
  // An environment variable that is set but empty counts as not set, and the directory compiled in
  // through the ZQ_DRIVER_DIR macro is used.
  return Env != nullptr && *Env != 0 ? Env : ZQ_DRIVER_DIR;
}

}  // namespace

// Checks arguments, machine file, driver objects and scripts before the first boot, so that a
// wrong input ends the program before any report output. Then it runs the boots on one machine and
// prints each as it ends. The exit status is 2 for a wrong command line, 1 for a failure with
// files or content, and 0 otherwise.
int main(int Argc, char **Argv) {
  Options O;
  std::string Error;
  if (!ParseArguments(Argc, Argv, &O, &Error)) {
    fprintf(stderr, "bootsim: %s\n%s", Error.c_str(), kUsage);
    return 2;
  }
  if (O.Help) return PrintHelp(O.Command);
  if (O.Command == "decode") return RunDecode(O);
  if (O.Command == "import") return RunImport(O);
  emu::MachineDescription D;
  if (!emu::LoadMachineFile(O.MachineFile, &D, &Error)) {
    fprintf(stderr, "bootsim: %s\n", Error.c_str());
    return 1;
  }
  // The command line wins over the machine file for the drivers and, on the next line, for the
  // number of boots, where 0 in O.Boots means that none was given.
  const std::vector<std::string> &Drivers = O.DriversGiven ? O.Drivers : D.Drivers;
  unsigned BootCount = O.Boots > 0 ? static_cast<unsigned>(O.Boots) : D.Boots;
  for (const FaultRequest &F : O.Faults) {
    // This check cannot be part of the argument parsing, because the number of boots may come from
    // the machine file.
    if (F.Boot > BootCount) {
      fprintf(stderr, "bootsim: a fault is asked for boot %u, but only %u boot%s run\n%s", F.Boot, BootCount,
              BootCount == 1 ? "" : "s", kUsage);
      return 2;
    }
  }

  std::string Dir = DriverDirectory();
  std::map<std::string, std::string> Paths;
  for (const std::string &Name : Drivers) {
    std::string Path = Dir + "/lib" + Name + ".so";
    // Every driver object is checked before the machine is created; a missing one would otherwise
    // turn up in the middle of a boot, when part of the JSON may already be printed.
    if (access(Path.c_str(), R_OK) != 0) {
      fprintf(stderr, "bootsim: driver %s: cannot read %s (build the host target or set ZQ_DRIVER_DIR)\n",
              Name.c_str(), Path.c_str());
      return 1;
    }
    Paths[Name] = Path;
  }

  emu::BootMomentPlan Plan;
  if (!emu::ParseBootMoments(D.Document, &Plan, &Error)) {
    fprintf(stderr, "bootsim: %s: %s\n", O.MachineFile.c_str(), Error.c_str());
    return 1;
  }

  emu::SetupPlan Setup;
  if (!emu::ParseSetupScript(D.Document, &Setup, &Error)) {
    fprintf(stderr, "bootsim: %s: %s\n", O.MachineFile.c_str(), Error.c_str());
    return 1;
  }
  const bool ShowBoots = O.Command == "run";
  std::string SetupView;  // bootsim setup: what a person entering setup at the end of the last boot sees
  int SetupStatus = 0;

  std::vector<emu::StoredVariable> LastStore;  // the store at the end of the last boot, for --export
  // The JSON frame is printed by hand because the boots are written one at a time: the opening
  // here, each boot in the loop, and the closing brackets after it. bootsim setup prints none of
  // this, just the view at the end.
  if (!ShowBoots)
    ;
  else if (O.Json)
    printf("{\n  \"boots\": [\n");
  else
    PrintReadableHeader(O, BootCount);
  {
    // One machine serves all boots, so the variable store and CMOS that one boot leaves are what
    // the next one finds. What has to outlive this block, such as LastStore and SetupView, is
    // declared outside it.
    emu::Machine M;
    QuestionCallbackRegistry Registry;
    emu::ApplyMachineDescription(D, M);
    M.SetDeferVariableArch(true);  // the "variable_arch" moment installs them
    if (O.Trace) M.SetTrace(stderr);
    if (O.TraceDecisions) M.SetDecisionTrace(stderr, /* decisions and errors */ 2);
    for (unsigned b = 0; b < BootCount; ++b) {
      // The decision lines alone do not show where a boot begins (the service-call trace does).
      if (O.TraceDecisions && !O.Trace) fprintf(stderr, "----- boot %u -----\n", b + 1);
      BootResult R;
      // Taken before BeginBoot, so that changes made at any point of the boot show up in the
      // comparison with CmosAfter.
      R.CmosBefore = M.CmosBanks();
      M.BeginBoot();
      // The platform's question-callback registry (an outside component): drivers register their
      // setup questions in it at entry, and Configurator dispatches the browser's callbacks through it.
      Registry.Reset();
      {
        EFI_HANDLE RegistryHandle = nullptr;
        M.BootServices()->InstallProtocolInterface(&RegistryHandle, &gQuestionCallbackRegistryProtocolGuid,
                                                   EFI_NATIVE_INTERFACE, Registry.Protocol());
      }
      for (const FaultRequest &F : O.Faults) {
        // Requests count boots from 1 and the loop counts from 0. They are armed here, before the
        // boot moments run, so that the drivers' writes and allocations can trigger them.
        if (F.Boot != b + 1) continue;
        if (F.Kind == FaultKind::PowerLoss)
          M.InjectPowerLossAfterWrites(F.Count);
        else
          M.InjectAllocationFailure(F.Count, F.Kind == FaultKind::FailAllocationsFrom);
      }
      bool DriversRan = false;
      // Handed to RunBootMoments, which decides when the drivers start. After each one the machine
      // is asked whether it was reset or halted; from then on the remaining names are recorded as
      // not started, so a reset in the first of three drivers leaves two in NotStarted.
      auto StartDrivers = [&] {
        DriversRan = true;
        bool Reset = false;
        for (const std::string &Name : Drivers) {
          if (Reset) {
            R.NotStarted.push_back(Name);
            continue;
          }
          EFI_STATUS S = M.StartDriverObject(Name, Paths[Name]);
          R.Drivers.push_back({Name, S});
          Reset = M.ResetRequested() || M.Halted();
        }
      };
      // The "boot" moment: the platform's boot manager, its own copy of the library.
      auto PlatformBoot = [&]() -> EFI_STATUS { return M.StartDriverObject("PlatformBoot", Dir + "/libPlatformBoot.so"); };
      R.Moments = emu::RunBootMoments(M, Plan.ForBoot(b), Plan.PlatformQueryAnswer, StartDrivers, PlatformBoot);
      // The boot ended or finished without starting the drivers, so the lambda recorded nothing;
      // listing them here keeps them from vanishing from the report.
      if (!DriversRan)
        for (const std::string &Name : Drivers) R.NotStarted.push_back(Name);
      if (!M.ResetRequested() && !M.Halted()) {
        R.Setup = emu::RunSetupActions(M, Setup.ForBoot(b));
        // The view is taken in the last boot, after its scripted actions, so it shows their
        // effect. If that boot was reset or halted, SetupView stays empty and the status stays 0.
        if (O.Command == "setup" && b + 1 == BootCount) SetupStatus = ShowSetup(M, O.Form, &SetupView);
      }
      if (!O.Json) R.HiiLists = M.HiiPackages().Lists();  // only the readable report shows them
      R.Marker = M.Csm().RecoveryMarker();
      R.Graphics = M.Devices().CurrentGraphicsMode();
      // StoredHandles calls boot services and compares with live handles, so it has to run before
      // EndBoot.
      R.Handles = StoredHandles(M);
      // The counter is not per boot, so the number read here is subtracted from the one after
      // EndBoot: 2 before and 3 after give 1 for this boot.
      const size_t SecretsBefore = M.SecretsSeenInFreedPool();
      R.Port408Reads = M.BootComponents().Port408Reads();
      R.Record = M.EndBoot();
      R.SecretsInFreedPool = M.SecretsSeenInFreedPool() - SecretsBefore;
      // Each boot replaces the copy, so the store of the last boot remains. It is skipped without
      // --export because R is dropped after printing.
      if (!O.ExportDir.empty()) LastStore = R.Record.VariablesAtEnd;
      R.CmosAfter = M.CmosBanks();
      SetupStringRecorder &Strings = M.Smm().SetupStrings();
      for (UINTN i = 0; i < Strings.HistoryCount(); ++i) {
        const CHAR16 *T = Strings.HistoryText(i);
        // A history entry without text is kept as an empty string, so the IDs and their order stay
        // complete in the report.
        R.SetupStrings.push_back({Strings.HistoryId(i), T != nullptr ? std::u16string(T) : std::u16string()});
      }
      R.SmmMessages = M.Smm().Messages();
      // Each boot is printed when it ends and then dropped, so a long run keeps no boot's results.
      if (!ShowBoots) {
      } else if (O.Json) {
        // Created after M.EndBoot, since it boots a scratch machine of its own for the path texts.
        PathTexts PathText;
        std::string Text = BootJson(R, PathText).dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
        std::string Indented = "    ";
        // Shifts the boot's text to its depth inside the hand-printed "boots" array. Inserting
        // blanks after every line feed does not alter any value, because JSON writes a line feed
        // inside a string as an escape.
        for (char C : Text) {
          Indented.push_back(C);
          if (C == '\n') Indented += "    ";
        }
        // The comma goes in front of each boot except the first, so the array ends without one
        // however many boots run.
        printf("%s%s", b == 0 ? "" : ",\n", Indented.c_str());
      } else {
        PrintReadableBoot(R, b);
      }
    }
  }

  if (!ShowBoots) {
    // The view goes to stdout, but for a form that does not exist SetupView holds the error text,
    // which belongs on stderr with exit status 1.
    fputs(SetupView.c_str(), SetupStatus == 0 ? stdout : stderr);
    return SetupStatus;
  }
  if (O.Json) printf("\n  ]\n}\n");
  // Runs after the report is complete, so a directory that cannot be written costs the exit status
  // but not the output already printed.
  if (!O.ExportDir.empty() && !emu::WriteVariableDump(O.ExportDir, LastStore, &Error)) {
    fprintf(stderr, "bootsim: --export: %s\n", Error.c_str());
    return 1;
  }
  return 0;
}
