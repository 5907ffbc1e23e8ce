// PI platform data of the emulated machine: HOB list, configuration tables, PCD protocols and
// device identities (emulator/pi_platform.h).
#include "emulator/pi_platform.h"

#include "emulator/machine_keys.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <type_traits>

#include "emulator/caller_buffer.h"
#include "emulator/devices.h"
#include "emulator/machine_file.h"
#include "interfaces/device_description.h"
#include "platform/guids.h"
#include "platform/uefi_device_protocols.h"
#include "platform/uefi_hob.h"
#include "platform/uefi_pcd.h"

namespace emu {

namespace {

// Tables without a length of their own (a memory-type array is found by its end marker) are
// placed in zeroed buffers of at least this size, as firmware places them in pool pages.
constexpr size_t kMinTableBytes = 4096;

// The instance behind one disk's EFI_DISK_INFO_PROTOCOL. The callbacks get a pointer to Proto and
// cast it back to this struct, so Proto has to stay the first member. PiPlatform::Install fills
// the buffers, and the two sizes decide which queries the disk answers.
struct DiskInfoIdentity {
  EFI_DISK_INFO_PROTOCOL Proto;
  uint8_t Identify[4096];
  uint32_t IdentifySize;  // 0: the device does not answer IDENTIFY
  uint8_t Inquiry[96];
  uint32_t InquirySize;   // 0: the device does not answer INQUIRY
};

struct NvmeDriverState;
// Driver is a borrowed pointer to the state that BootState::Nvme owns. Both component name
// instances of a boot point at the same state, so they see the same children and share one call
// counter.
struct ComponentName2Instance {
  EFI_COMPONENT_NAME2_PROTOCOL Proto;
  NvmeDriverState *Driver;
};
struct ComponentNameInstance {
  EFI_COMPONENT_NAME_PROTOCOL Proto;
  NvmeDriverState *Driver;
};
static_assert(std::is_standard_layout_v<DiskInfoIdentity> && std::is_standard_layout_v<ComponentName2Instance> &&
                  std::is_standard_layout_v<ComponentNameInstance>,
              "each interface is the first member of its instance");

// One namespace under its PCI controller. ControllerNameOf hands out the characters of Name
// without copying them, so the string must not be changed or moved once the component name
// protocols are installed. Install adds every child before that point.
struct NvmeChild {
  EFI_HANDLE Controller;
  EFI_HANDLE Namespace;
  std::u16string Name;
};
// Calls counts controller name requests through either protocol, including those that end in an
// error after reaching ControllerNameOf.
struct NvmeDriverState {
  std::vector<NvmeChild> Children;
  uint64_t Calls = 0;
};

// The NVMe driver's name of a namespace as OVMF's gives it (seen with the shell's `dh -d` on a
// QEMU NVMe disk): the serial number field (20 characters) and the model number field (40), each
// space padded, then "-0" (what it showed for namespace 1), dash separated:
//   "ZQNVME2             -QEMU NVMe Ctrl                          -0"
std::u16string FirmwareNvmeName(const DiskDesc &Disk) {
  // Cuts longer text and pads shorter text: a 7-character serial number gets 13 spaces, and a
  // 45-character model loses its last 5.
  auto Field = [](const std::string &S, size_t Chars) {
    std::string F = S.substr(0, Chars);
    F.resize(Chars, ' ');
    return F;
  };
  // The fixed fields make every generated name 63 characters long: 20 + 1 + 40 + 2.
  return Widen(Field(Disk.SerialNumber, 20) + "-" + Field(Disk.Model, 40) + "-0");
}

// Fills exactly Bytes bytes with no terminating NUL. Text that is too long is cut, and short text
// is padded: "AB" in a 4-byte field becomes 'A', 'B', ' ', ' '.
void PutPadded(uint8_t *At, size_t Bytes, const std::string &S) {
  for (size_t i = 0; i < Bytes; ++i) At[i] = i < S.size() ? static_cast<uint8_t>(S[i]) : ' ';
}

// ATA strings: space padded, the two bytes of each word swapped.
void PutAtaString(uint8_t *At, size_t Bytes, const std::string &S) {
  for (size_t i = 0; i < Bytes; ++i) {
    // Flipping the lowest bit swaps the neighbours of each pair. "ABC" in 4 bytes reads sources 1,
    // 0, 3, 2 and gives "BA C"; source 3 is past the end and becomes a space.
    size_t Src = i ^ 1;
    At[i] = Src < S.size() ? static_cast<uint8_t>(S[Src]) : ' ';
  }
}

EFI_STATUS EFIAPI IdInquiry(EFI_DISK_INFO_PROTOCOL *This, VOID *Data, UINT32 *Size) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  auto *D = reinterpret_cast<DiskInfoIdentity *>(This);
  // A size of zero is answered before CopyOut, so Data and Size are left alone when the disk has
  // no INQUIRY data.
  if (D->InquirySize == 0) return EFI_NOT_FOUND;
  return CopyOut(D->Inquiry, D->InquirySize, Data, Size);
}
EFI_STATUS EFIAPI IdIdentify(EFI_DISK_INFO_PROTOCOL *This, VOID *Data, UINT32 *Size) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  auto *D = reinterpret_cast<DiskInfoIdentity *>(This);
  // The same rule as in IdInquiry. SCSI and USB identities take this path, because Install fills
  // IDENTIFY data just for the ide, ahci and nvme kinds.
  if (D->IdentifySize == 0) return EFI_NOT_FOUND;
  return CopyOut(D->Identify, D->IdentifySize, Data, Size);
}
EFI_STATUS EFIAPI IdSenseData(EFI_DISK_INFO_PROTOCOL *, VOID *, UINT32 *, UINT8 *) { return EFI_NOT_FOUND; }
// The arguments are checked first, but no kind of disk, "ide" included, reports a channel and
// device. The outputs are not written.
EFI_STATUS EFIAPI IdWhichIde(EFI_DISK_INFO_PROTOCOL *This, UINT32 *Channel, UINT32 *Device) {
  if (This == nullptr || Channel == nullptr || Device == nullptr) return EFI_INVALID_PARAMETER;
  return EFI_UNSUPPORTED;
}

// A language is accepted when it is the whole supported-languages string or one of its
// ';'-separated entries.
bool LanguageSupported(const char *Supported, const CHAR8 *Language) {
  // This must come before the std::string below is built, since constructing one from a null
  // pointer is undefined.
  if (Language == nullptr) return false;
  std::string S = Supported, L = Language;
  if (L == S) return true;
  size_t Start = 0;
  while (Start <= S.size()) {
    size_t End = S.find(';', Start);
    if (End == std::string::npos) End = S.size();
    // Entries are compared whole and with case, with no fallback to a shorter tag: "en" does not
    // match the entry "en-US".
    if (S.compare(Start, End - Start, L) == 0 && End - Start == L.size()) return true;
    Start = End + 1;
  }
  return false;
}

// Common part of both ControllerName callbacks, which differ in their instance type and supported
// language. It searches the children recorded by Install for the exact controller and namespace
// pair.
EFI_STATUS ControllerNameOf(NvmeDriverState *Driver, const char *Supported, EFI_HANDLE Controller, EFI_HANDLE Child,
                            const CHAR8 *Language, CHAR16 **Name) {
  // Counted before any check, so a call with a bad argument or language is included in
  // ControllerNameCalls.
  ++Driver->Calls;
  if (Controller == nullptr || Name == nullptr || Language == nullptr) return EFI_INVALID_PARAMETER;
  if (!LanguageSupported(Supported, Language)) return EFI_UNSUPPORTED;
  for (NvmeChild &C : Driver->Children) {
    // Both handles must match. Recorded namespaces are non-null, so a null Child, which asks for
    // the name of the controller itself, matches nothing and ends in EFI_UNSUPPORTED.
    if (C.Controller != Controller || C.Namespace != Child) continue;
    *Name = C.Name.data();
    // The caller gets a pointer into the driver's own string and must not free it. It stays valid
    // until the next Install replaces the boot state.
    return EFI_SUCCESS;
  }
  return EFI_UNSUPPORTED;
}

// The newer protocol uses RFC 4646 language tags and the older one three-letter ISO 639-2 codes,
// so each is checked against its own list.
constexpr const char kLanguages2[] = "en-US";
constexpr const char kLanguages1[] = "eng";

EFI_STATUS EFIAPI Cn2DriverName(EFI_COMPONENT_NAME2_PROTOCOL *, const CHAR8 *Language, CHAR16 **Name) {
  // Static and writable, because the protocol returns a non-const pointer that has to outlive the
  // call. Asking for the driver name does not touch the call counter.
  static char16_t Text[] = u"Emulated NVMe Driver";
  if (Name == nullptr || !LanguageSupported(kLanguages2, Language)) return EFI_UNSUPPORTED;
  *Name = Text;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI Cn2ControllerName(EFI_COMPONENT_NAME2_PROTOCOL *This, EFI_HANDLE Controller, EFI_HANDLE Child,
                                    const CHAR8 *Language, CHAR16 **Name) {
  // A null This is refused before the cast, so such a call reaches no driver state and is not
  // counted.
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  return ControllerNameOf(reinterpret_cast<ComponentName2Instance *>(This)->Driver, kLanguages2, Controller, Child,
                          Language, Name);
}
EFI_STATUS EFIAPI Cn1DriverName(EFI_COMPONENT_NAME_PROTOCOL *, const CHAR8 *Language, CHAR16 **Name) {
  static char16_t Text[] = u"Emulated NVMe Driver";
  if (Name == nullptr || !LanguageSupported(kLanguages1, Language)) return EFI_UNSUPPORTED;
  *Name = Text;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI Cn1ControllerName(EFI_COMPONENT_NAME_PROTOCOL *This, EFI_HANDLE Controller, EFI_HANDLE Child,
                                    const CHAR8 *Language, CHAR16 **Name) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  return ControllerNameOf(reinterpret_cast<ComponentNameInstance *>(This)->Driver, kLanguages1, Controller, Child,
                          Language, Name);
}

// ---- PCD --------------------------------------------------------------------------------

PcdDatabase *CurrentPcd() {
  // PCD_PROTOCOL members get no This pointer, so the database is found through the current machine
  // at each call. The result is null when there is no machine or it is not booted; lookups then
  // behave as if the token were unknown.
  Machine *M = Machine::Current();
  return M != nullptr && M->Booted() ? &M->Pi().Pcd() : nullptr;
}

// Chooses the token map: a null Guid means the default space, and any other Guid is looked up
// among the named spaces. Null means that there is no database or no such space, which callers can
// tell apart from a space with no tokens.
std::map<uint64_t, uint64_t> *SpaceOf(const EFI_GUID *Guid, bool Create = false) {
  PcdDatabase *Db = CurrentPcd();
  if (Db == nullptr) return nullptr;
  if (Guid == nullptr) return &Db->Tokens;
  auto It = Db->Spaces.find(*Guid);
  if (It == Db->Spaces.end()) return Create ? &Db->Spaces[*Guid] : nullptr;
  return &It->second;
}

// An unknown token or space reads as 0, the same as a stored 0. PiGetSize is the way to tell them
// apart: it gives 0 for an unknown token and 8 for a known one.
uint64_t GetToken(const EFI_GUID *Guid, UINTN Token) {
  auto *S = SpaceOf(Guid);
  if (S == nullptr) return 0;
  auto It = S->find(Token);
  return It == S->end() ? 0 : It->second;
}

// Changes tokens that exist and adds none, so a driver cannot extend the set that the machine
// description declared. The new value lives in the database of this boot.
EFI_STATUS SetToken(const EFI_GUID *Guid, UINTN Token, uint64_t Value) {
  auto *S = SpaceOf(Guid);
  if (S == nullptr) return EFI_NOT_FOUND;
  auto It = S->find(Token);
  if (It == S->end()) return EFI_NOT_FOUND;
  It->second = Value;
  return EFI_SUCCESS;
}

// EFI_PCD_PROTOCOL
VOID EFIAPI PiSetSku(UINTN) {}
// Values are stored as 64 bits whatever their declared width, and the narrower getters keep the
// low bits: a stored 0x1FF reads as 0xFF here and as 0x1FF through PiGet16.
UINT8 EFIAPI PiGet8(const EFI_GUID *G, UINTN T) { return static_cast<UINT8>(GetToken(G, T)); }
UINT16 EFIAPI PiGet16(const EFI_GUID *G, UINTN T) { return static_cast<UINT16>(GetToken(G, T)); }
UINT32 EFIAPI PiGet32(const EFI_GUID *G, UINTN T) { return static_cast<UINT32>(GetToken(G, T)); }
UINT64 EFIAPI PiGet64(const EFI_GUID *G, UINTN T) { return GetToken(G, T); }
// The database holds numbers and no buffers, so pointer reads give null and pointer writes are
// refused.
VOID *EFIAPI PiGetPtr(const EFI_GUID *, UINTN) { return nullptr; }
BOOLEAN EFIAPI PiGetBool(const EFI_GUID *G, UINTN T) { return GetToken(G, T) != 0 ? TRUE : FALSE; }
// Reports the 8 bytes of the stored form for each known token, not the width a driver reads it
// with.
UINTN EFIAPI PiGetSize(const EFI_GUID *G, UINTN T) {
  auto *S = SpaceOf(G);
  return S != nullptr && S->count(T) ? 8 : 0;
}
// A narrow set replaces the whole stored value and does not merge into it: after 0x1234, setting
// the byte 0x56 leaves 0x56 for the 64-bit getter as well.
EFI_STATUS EFIAPI PiSet8(const EFI_GUID *G, UINTN T, UINT8 V) { return SetToken(G, T, V); }
EFI_STATUS EFIAPI PiSet16(const EFI_GUID *G, UINTN T, UINT16 V) { return SetToken(G, T, V); }
EFI_STATUS EFIAPI PiSet32(const EFI_GUID *G, UINTN T, UINT32 V) { return SetToken(G, T, V); }
EFI_STATUS EFIAPI PiSet64(const EFI_GUID *G, UINTN T, UINT64 V) { return SetToken(G, T, V); }
EFI_STATUS EFIAPI PiSetPtr(const EFI_GUID *, UINTN, UINTN *, VOID *) { return EFI_UNSUPPORTED; }
// V != 0 reduces any true value to 1, the form JsonPcdValue gives to a JSON true.
EFI_STATUS EFIAPI PiSetBool(const EFI_GUID *G, UINTN T, BOOLEAN V) { return SetToken(G, T, V != 0); }
// Callbacks cannot be registered, so a set notifies nobody.
EFI_STATUS EFIAPI PiCallbackOnSet(const EFI_GUID *, UINTN, EFI_PCD_PROTOCOL_CALLBACK) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI PiCancelCallback(const EFI_GUID *, UINTN, EFI_PCD_PROTOCOL_CALLBACK) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI PiGetNextToken(const EFI_GUID *G, UINTN *Token) {
  if (Token == nullptr) return EFI_INVALID_PARAMETER;
  auto *S = SpaceOf(G);
  if (S == nullptr) return EFI_NOT_FOUND;
  // Zero asks for the first token, any other value for the next larger one, which need not be
  // preceded by an existing token. With tokens 2 and 64 the calls give 2, then 64, then
  // EFI_NOT_FOUND with *Token back at 0.
  auto It = *Token == 0 ? S->begin() : S->upper_bound(*Token);
  if (It == S->end()) {
    *Token = 0;
    return EFI_NOT_FOUND;
  }
  *Token = It->first;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI PiGetNextTokenSpace(const EFI_GUID **Guid) {
  if (Guid == nullptr) return EFI_INVALID_PARAMETER;
  PcdDatabase *Db = CurrentPcd();
  if (Db == nullptr) return EFI_NOT_FOUND;
  // A null *Guid starts the walk and the end resets it to null. The default space is kept apart in
  // Tokens, so this walk does not report it.
  auto It = *Guid == nullptr ? Db->Spaces.begin() : Db->Spaces.upper_bound(**Guid);
  if (It == Db->Spaces.end()) {
    *Guid = nullptr;
    return EFI_NOT_FOUND;
  }
  *Guid = &It->first;
  // The caller receives the address of the key held in the database, not a copy, so it must not be
  // used after the boot state is replaced.
  return EFI_SUCCESS;
}

// The initialiser is positional and has to follow the member order of EFI_PCD_PROTOCOL. The table
// holds no machine state, since each function looks up the current database itself, so one
// instance serves every machine and boot.
EFI_PCD_PROTOCOL gEmuPiPcd = {PiSetSku, PiGet8,  PiGet16,  PiGet32,  PiGet64,         PiGetPtr,
                              PiGetBool, PiGetSize, PiSet8, PiSet16, PiSet32,         PiSet64,
                              PiSetPtr,  PiSetBool, PiCallbackOnSet, PiCancelCallback, PiGetNextToken,
                              PiGetNextTokenSpace};

// PCD_PROTOCOL: the default space by number, other spaces through the ...Ex members.
UINT8 EFIAPI DxGet8(UINTN T) { return static_cast<UINT8>(GetToken(nullptr, T)); }
UINT16 EFIAPI DxGet16(UINTN T) { return static_cast<UINT16>(GetToken(nullptr, T)); }
UINT32 EFIAPI DxGet32(UINTN T) { return static_cast<UINT32>(GetToken(nullptr, T)); }
UINT64 EFIAPI DxGet64(UINTN T) { return GetToken(nullptr, T); }
VOID *EFIAPI DxGetPtr(UINTN) { return nullptr; }
BOOLEAN EFIAPI DxGetBool(UINTN T) { return GetToken(nullptr, T) != 0 ? TRUE : FALSE; }
// Passing a null GUID selects the default space, so the size rule stays in one place.
UINTN EFIAPI DxGetSize(UINTN T) { return PiGetSize(nullptr, T); }
EFI_STATUS EFIAPI DxSet8(UINTN T, UINT8 V) { return SetToken(nullptr, T, V); }
EFI_STATUS EFIAPI DxSet16(UINTN T, UINT16 V) { return SetToken(nullptr, T, V); }
EFI_STATUS EFIAPI DxSet32(UINTN T, UINT32 V) { return SetToken(nullptr, T, V); }
EFI_STATUS EFIAPI DxSet64(UINTN T, UINT64 V) { return SetToken(nullptr, T, V); }
EFI_STATUS EFIAPI DxSetPtr(UINTN, UINTN *, VOID *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI DxSetBool(UINTN T, BOOLEAN V) { return SetToken(nullptr, T, V != 0); }
EFI_STATUS EFIAPI DxCallbackOnSet(const EFI_GUID *, UINTN, PCD_PROTOCOL_CALLBACK) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI DxCancelCallback(const EFI_GUID *, UINTN, PCD_PROTOCOL_CALLBACK) { return EFI_UNSUPPORTED; }

// The ...Ex members with a null GUID would reach the default space; firmware requires a GUID.
UINT8 EFIAPI DxGet8Ex(const EFI_GUID *G, UINTN T) { return G ? PiGet8(G, T) : 0; }
UINT16 EFIAPI DxGet16Ex(const EFI_GUID *G, UINTN T) { return G ? PiGet16(G, T) : 0; }
UINT32 EFIAPI DxGet32Ex(const EFI_GUID *G, UINTN T) { return G ? PiGet32(G, T) : 0; }
UINT64 EFIAPI DxGet64Ex(const EFI_GUID *G, UINTN T) { return G ? PiGet64(G, T) : 0; }
VOID *EFIAPI DxGetPtrEx(const EFI_GUID *, UINTN) { return nullptr; }
BOOLEAN EFIAPI DxGetBoolEx(const EFI_GUID *G, UINTN T) { return G ? PiGetBool(G, T) : FALSE; }
UINTN EFIAPI DxGetSizeEx(const EFI_GUID *G, UINTN T) { return G ? PiGetSize(G, T) : 0; }
// Setters can report the missing GUID as a status, while the getters above have just a value to
// return and give 0, null or FALSE.
EFI_STATUS EFIAPI DxSet8Ex(const EFI_GUID *G, UINTN T, UINT8 V) { return G ? PiSet8(G, T, V) : EFI_INVALID_PARAMETER; }
EFI_STATUS EFIAPI DxSet16Ex(const EFI_GUID *G, UINTN T, UINT16 V) { return G ? PiSet16(G, T, V) : EFI_INVALID_PARAMETER; }
EFI_STATUS EFIAPI DxSet32Ex(const EFI_GUID *G, UINTN T, UINT32 V) { return G ? PiSet32(G, T, V) : EFI_INVALID_PARAMETER; }
EFI_STATUS EFIAPI DxSet64Ex(const EFI_GUID *G, UINTN T, UINT64 V) { return G ? PiSet64(G, T, V) : EFI_INVALID_PARAMETER; }
EFI_STATUS EFIAPI DxSetPtrEx(const EFI_GUID *, UINTN, UINTN *, VOID *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI DxSetBoolEx(const EFI_GUID *G, UINTN T, BOOLEAN V) {
  return G ? PiSetBool(G, T, V) : EFI_INVALID_PARAMETER;
}

// Positional as well. Functions whose signatures agree are shared with gEmuPiPcd, so through this
// table too a null GUID makes PiGetNextToken walk the default space.
PCD_PROTOCOL gEmuDxePcd = {PiSetSku,    DxGet8,      DxGet16,     DxGet32,     DxGet64,        DxGetPtr,
                           DxGetBool,   DxGetSize,   DxGet8Ex,    DxGet16Ex,   DxGet32Ex,      DxGet64Ex,
                           DxGetPtrEx,  DxGetBoolEx, DxGetSizeEx, DxSet8,      DxSet16,        DxSet32,
                           DxSet64,     DxSetPtr,    DxSetBool,   DxSet8Ex,    DxSet16Ex,      DxSet32Ex,
                           DxSet64Ex,   DxSetPtrEx,  DxSetBoolEx, DxCallbackOnSet, DxCancelCallback,
                           PiGetNextToken, PiGetNextTokenSpace};

// Names are registered on the Machine class and not on one machine, so the flag lets the first
// PiPlatform do it for the whole process.
void RegisterNames() {
  static bool Done = false;
  if (Done) return;
  Done = true;
  // The PCD protocols are part of every boot, like the status-code and variable protocols, and
  // stay out of the reports.
  Machine::RegisterProtocolName(gEfiComponentName2ProtocolGuid, "EFI_COMPONENT_NAME2_PROTOCOL");
  Machine::RegisterProtocolName(gEfiComponentNameProtocolGuid, "EFI_COMPONENT_NAME_PROTOCOL");
  Machine::RegisterProtocolName(gDeviceDescriptionProtocolGuid, "DEVICE_DESCRIPTION_PROTOCOL");
}

// ---- JSON -----------------------------------------------------------------------------------

struct BadPi {
  // Carries the JSON path and the reason from any depth of the parser up to ParsePiPlatform, which
  // turns them into its two error strings. It does not leave this file.
  std::string Where, What;
};
// Being noreturn, it lets a value-returning helper such as JsonPcdValue end in a call to it
// without a return statement.
[[noreturn]] void Fail(const std::string &Where, const std::string &What) { throw BadPi{Where, What}; }

EFI_GUID JsonGuid(const nlohmann::json &V, const std::string &Where) {
  EFI_GUID G{};
  // The type test comes first because get<std::string>() on another JSON type throws a library
  // exception, which the handler for BadPi would not catch.
  if (!V.is_string() || !ParseGuid(V.get<std::string>(), &G)) Fail(Where, "expected a GUID (8-4-4-4-12 hex)");
  return G;
}

std::vector<uint8_t> JsonHex(const nlohmann::json &V, const std::string &Where) {
  if (!V.is_string()) Fail(Where, "expected a string of hex digits");
  std::vector<uint8_t> Bytes;
  std::string Reason;
  // The reason found by ParseHexBytes is passed on unchanged and gains the JSON path here.
  if (!ParseHexBytes(V.get<std::string>(), &Bytes, &Reason)) Fail(Where, Reason);
  return Bytes;
}

std::string JsonString(const nlohmann::json &V, const std::string &Where) {
  if (!V.is_string()) Fail(Where, "expected a string");
  return V.get<std::string>();
}

uint64_t JsonToken(const std::string &Key, const std::string &Where) {
  // Up to 19 digits is at most 9999999999999999999, which fits in 64 bits, so stoull below cannot
  // overflow. The digit test also refuses signs, spaces and hex prefixes, some of which stoull
  // would accept or skip.
  if (Key.empty() || Key.size() > 19 || Key.find_first_not_of("0123456789") != std::string::npos)
    Fail(Where, "token \"" + Key + "\" is not a decimal number");
  return std::stoull(Key);
}

uint64_t JsonPcdValue(const nlohmann::json &V, const std::string &Where) {
  if (V.is_boolean()) return V.get<bool>() ? 1 : 0;
  if (V.is_number_unsigned()) return V.get<uint64_t>();
  // The JSON parser stores non-negative integers as unsigned, so this branch serves values built
  // in code from signed integers. Floating-point numbers are refused, even 3.0.
  if (V.is_number_integer() && V.get<int64_t>() >= 0) return static_cast<uint64_t>(V.get<int64_t>());
  Fail(Where, "expected true, false or a non-negative integer");
}

// Adds to *Out without clearing it. "64" and "064" are different JSON keys but the same token, and
// the one visited later wins.
void ParseTokens(const nlohmann::json &Obj, const std::string &Where, std::map<uint64_t, uint64_t> *Out) {
  if (!Obj.is_object()) Fail(Where, "expected an object of token -> value");
  for (auto It = Obj.begin(); It != Obj.end(); ++It)
    (*Out)[JsonToken(It.key(), Where + "." + It.key())] = JsonPcdValue(It.value(), Where + "." + It.key());
}

// Keeps file order and repeated GUIDs, since a HOB list may hold several blocks with one name.
// "guid" is required; without "data" the block is empty.
std::vector<GuidBlock> ParseBlocks(const nlohmann::json &A, const std::string &Where) {
  if (!A.is_array()) Fail(Where, "expected an array of {\"guid\", \"data\"}");
  std::vector<GuidBlock> Out;
  for (size_t i = 0; i < A.size(); ++i) {
    std::string W = Where + "[" + std::to_string(i) + "]";
    if (!A[i].is_object()) Fail(W, "expected an object");
    if (!A[i].contains("guid")) Fail(W + ".guid", "missing");
    GuidBlock B;
    B.Guid = JsonGuid(A[i]["guid"], W + ".guid");
    if (A[i].contains("data")) B.Data = JsonHex(A[i]["data"], W + ".data");
    Out.push_back(std::move(B));
  }
  return Out;
}

// On a USB device "product" is its USB product string (emulator/devices.h), not INQUIRY data.
void ParseDiskIdentities(const nlohmann::json &A, const std::string &Where, bool UsbList, PiPlatformDescription *Out) {
  if (!A.is_array()) return;  // the device parser reports the shape
  for (size_t i = 0; i < A.size(); ++i) {
    const nlohmann::json &Disk = A[i];
    std::string W = Where + "[" + std::to_string(i) + "]";
    // An entry without a usable id cannot be tied to a device, so it is passed over here, like a
    // list of the wrong shape.
    if (!Disk.is_object() || !Disk.contains("id") || !Disk["id"].is_string()) continue;
    // Entries of the "usb" list are USB whatever they say; entries of "disks" are when their "bus"
    // is "usb".
    const bool Usb = UsbList || (Disk.contains("bus") && Disk["bus"] == "usb");
    const bool ScsiProduct = !Usb && Disk.contains("product");
    bool Any = Disk.contains("disk_info") || Disk.contains("vendor") || ScsiProduct || Disk.contains("controller_name");
    // No entry is created for a disk that has no identity key. Install then finds none for it and
    // leaves its disk info protocol alone.
    if (!Any) continue;
    // Entries are keyed by id, so the same id met again adds to the existing identity and
    // overwrites just the fields it names.
    DiskIdentity &Id = Out->Disks[Disk["id"].get<std::string>()];
    if (Disk.contains("disk_info")) {
      Id.Kind = JsonString(Disk["disk_info"], W + ".disk_info");
      // An empty text is refused along with unknown kinds, because Install reads an empty Kind as
      // "no disk_info given".
      if (Id.Kind != "ide" && Id.Kind != "ahci" && Id.Kind != "scsi" && Id.Kind != "usb" && Id.Kind != "nvme" &&
          Id.Kind != "none")
        Fail(W + ".disk_info", "\"" + Id.Kind + "\" is not one of ide, ahci, scsi, usb, nvme, none");
    }
    if (Disk.contains("vendor")) Id.Vendor = JsonString(Disk["vendor"], W + ".vendor");
    if (ScsiProduct) Id.Product = JsonString(Disk["product"], W + ".product");
    if (Disk.contains("controller_name"))
      Id.ControllerName = Widen(JsonString(Disk["controller_name"], W + ".controller_name"));
  }
}

}  // namespace

// The keys of "platform" read here (emulator/machine_keys.h).
const MachineKeys kPiPlatformKeys("platform", {
    {"boot_mode", R"("boot_mode": 32  (the HOB list's boot mode))"},
    {"hobs", R"("hobs": [{"guid": "9C5FE7A4-...", "data": "0102"}]  (GUID HOBs))"},
    {"config_tables", R"("config_tables": [{"guid": "...", "data": "00"}])"},
    {"pcd", R"("pcd": {"tokens": {"64": true}, "spaces": {"<guid>": {"2": 3}}})"},
    {"device_descriptions", R"("device_descriptions": {"ssd": "Fast Disk"})"},
    {"nvme_driver", R"("nvme_driver": {"component_name2": true, "component_name": false})"},
    {"disks", R"("disks": [{"id": "ssd", "bus": "sata", "port": 0, "size_mib": 64}])"},
    {"usb", R"("usb": [{"id": "stick", "port": 1, "size_mib": 16}])"},
});

// Everything is parsed into a local description that is moved to *Out at the end, so a failure
// sets *Where and *What and leaves *Out as it was.
bool ParsePiPlatform(const nlohmann::json &Platform, PiPlatformDescription *Out, std::string *Where,
                     std::string *What) {
  PiPlatformDescription D;
  try {
    if (!Platform.is_object()) Fail("platform", "expected an object");
    if (Platform.contains("boot_mode")) {
      const auto &V = Platform["boot_mode"];
      // An unsigned value of 2^63 or more turns negative when read as int64_t, so the test for
      // less than 0 also refuses numbers too large for the signed type.
      if (!V.is_number_integer() || V.get<int64_t>() < 0 || V.get<int64_t>() > 0xFFFFFFFFll)
        Fail("platform.boot_mode", "expected a 32-bit unsigned integer");
      D.BootMode = static_cast<uint32_t>(V.get<int64_t>());
    }
    if (Platform.contains("hobs")) {
      D.Hobs = ParseBlocks(Platform["hobs"], "platform.hobs");
      // HobLength has 16 bits. The limit is 65520 - 24 = 65496 data bytes, and with the 24-byte
      // header that is 0xFFF0, already a multiple of 8. Without the check the cast in BuildHobList
      // could drop high bits and break the walk over the list.
      for (size_t i = 0; i < D.Hobs.size(); ++i)
        if (D.Hobs[i].Data.size() > 0xFFF0 - 24) Fail("platform.hobs[" + std::to_string(i) + "].data", "too long for a HOB");
    }
    if (Platform.contains("config_tables")) D.ConfigTables = ParseBlocks(Platform["config_tables"], "platform.config_tables");
    if (Platform.contains("pcd")) {
      const auto &P = Platform["pcd"];
      if (!P.is_object()) Fail("platform.pcd", "expected an object with \"tokens\" and \"spaces\"");
      for (auto It = P.begin(); It != P.end(); ++It)
        if (It.key() != "tokens" && It.key() != "spaces" && !IsCommentMember(It.key(), It.value()))
          Fail("platform.pcd." + It.key(), UnknownKeyReason({"spaces", "tokens"}));
      if (P.contains("tokens")) ParseTokens(P["tokens"], "platform.pcd.tokens", &D.Pcd.Tokens);
      if (P.contains("spaces")) {
        if (!P["spaces"].is_object()) Fail("platform.pcd.spaces", "expected an object of GUID -> tokens");
        for (auto It = P["spaces"].begin(); It != P["spaces"].end(); ++It) {
          std::string W = "platform.pcd.spaces." + It.key();
          EFI_GUID G{};
          if (!ParseGuid(It.key(), &G)) Fail(W, "key is not a GUID");
          // The space is created even when its object is empty, so it is still reported by
          // PiGetNextTokenSpace. Two spellings of one GUID end up in the same space.
          ParseTokens(It.value(), W, &D.Pcd.Spaces[G]);
        }
      }
    }
    if (Platform.contains("device_descriptions")) {
      const auto &Dd = Platform["device_descriptions"];
      if (!Dd.is_object()) Fail("platform.device_descriptions", "expected an object of device id -> text");
      // Ids are not compared with the device list here; Install skips those that have no handle in
      // the current boot.
      for (auto It = Dd.begin(); It != Dd.end(); ++It)
        D.DeviceDescriptions[It.key()] = Widen(JsonString(It.value(), "platform.device_descriptions." + It.key()));
    }
    if (Platform.contains("nvme_driver")) {
      const auto &N = Platform["nvme_driver"];
      if (!N.is_object()) Fail("platform.nvme_driver", "expected an object");
      for (auto It = N.begin(); It != N.end(); ++It) {
        if (!It.value().is_boolean()) Fail("platform.nvme_driver." + It.key(), "expected true or false");
        if (It.key() == "component_name2") {
          D.NvmeDriver.ComponentName2 = It.value().get<bool>();
        } else if (It.key() == "component_name") {
          D.NvmeDriver.ComponentName = It.value().get<bool>();
        } else {
          Fail("platform.nvme_driver." + It.key(), UnknownKeyReason({"component_name", "component_name2"}));
        }
      }
    }
    if (Platform.contains("disks")) ParseDiskIdentities(Platform["disks"], "platform.disks", false, &D);
    if (Platform.contains("usb")) ParseDiskIdentities(Platform["usb"], "platform.usb", true, &D);
  } catch (const BadPi &B) {
    *Where = B.Where;
    *What = B.What;
    return false;
  }
  *Out = std::move(D);
  return true;
}

// ---- Per boot -----------------------------------------------------------------------------

struct PiPlatform::BootState {
  // The firmware tables and protocols hold raw pointers into this struct's members, so it has to
  // live as long as the boot whose services were given them.
  std::vector<uint64_t> HobList;  // 8-byte aligned storage
  std::vector<std::unique_ptr<std::vector<uint64_t>>> Tables;
  PcdDatabase Pcd;
  // Held by pointer because the address of Proto is registered with the boot services and must not
  // change when the vector grows.
  std::vector<std::unique_ptr<DiskInfoIdentity>> DiskInfos;
  // A short string keeps its characters inside the string object, so moving the object would
  // change the registered address; the extra pointer prevents that.
  std::vector<std::unique_ptr<std::u16string>> Descriptions;
  std::unique_ptr<NvmeDriverState> Nvme;
  std::unique_ptr<ComponentName2Instance> Name2;
  std::unique_ptr<ComponentNameInstance> Name1;
  EFI_HANDLE NvmeImage = nullptr;
};

// Created on first use, which may be Install or a PCD call that arrives through CurrentPcd.
PiPlatform &Machine::Pi() {
  if (!Pi_) Pi_ = std::make_shared<PiPlatform>(*this);
  return *Pi_;
}

void InstallPiPlatform(Machine &M) { M.Pi().Install(); }

PiPlatform::PiPlatform(Machine &M) : M_(M) { RegisterNames(); }
// Defined here, where BootState is a complete type, so that the boot state can be destroyed.
PiPlatform::~PiPlatform() = default;

namespace {

// PHIT, the GUID extension HOBs, the end HOB.
std::vector<uint64_t> BuildHobList(const PiPlatformDescription &D) {
  // Space for the handoff table is reserved first but filled last, because it holds an address
  // inside the final storage.
  std::vector<uint8_t> Bytes(sizeof(EFI_HOB_HANDOFF_INFO_TABLE), 0);
  for (const GuidBlock &H : D.Hobs) {
    // Rounds each HOB up to 8 bytes so that the next header is aligned: 2 data bytes give (24 + 2
    // + 7) & ~7 = 32. The padding counts as part of HobLength.
    size_t Length = (sizeof(EFI_HOB_GUID_TYPE) + H.Data.size() + 7) & ~size_t(7);
    // Kept as an index, since the resize below may move the buffer and would invalidate a pointer.
    size_t At = Bytes.size();
    Bytes.resize(At + Length, 0);
    EFI_HOB_GUID_TYPE Header = {};
    Header.Header.HobType = EFI_HOB_TYPE_GUID_EXTENSION;
    Header.Header.HobLength = static_cast<UINT16>(Length);
    Header.Name = H.Guid;
    std::memcpy(&Bytes[At], &Header, sizeof Header);
    // With no data the HOB ends right after its header, and indexing there would be past the end
    // of the buffer, hence the test.
    if (!H.Data.empty()) std::memcpy(&Bytes[At + sizeof Header], H.Data.data(), H.Data.size());
  }
  size_t EndAt = Bytes.size();
  Bytes.resize(EndAt + sizeof(EFI_HOB_GENERIC_HEADER), 0);
  EFI_HOB_GENERIC_HEADER End = {EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER), 0};
  std::memcpy(&Bytes[EndAt], &End, sizeof End);

  // The division is exact because the handoff table, the rounded HOBs and the end HOB are all
  // multiples of 8 bytes. The copy also gives the list the alignment that its readers need.
  std::vector<uint64_t> List(Bytes.size() / 8);
  std::memcpy(List.data(), Bytes.data(), Bytes.size());
  auto *Phit = reinterpret_cast<EFI_HOB_HANDOFF_INFO_TABLE *>(List.data());
  Phit->Header.HobType = EFI_HOB_TYPE_HANDOFF;
  Phit->Header.HobLength = sizeof(EFI_HOB_HANDOFF_INFO_TABLE);
  Phit->Version = EFI_HOB_HANDOFF_TABLE_VERSION;
  Phit->BootMode = D.BootMode;
  // An absolute address of the end HOB within this vector's storage. Returning and move-assigning
  // the vector keeps that storage; a copy would still point into the original.
  Phit->EfiEndOfHobList = reinterpret_cast<uintptr_t>(List.data()) + EndAt;
  return List;
}

}  // namespace

// Publishes the description to a booted machine, and has to run again for each boot. Devices must
// have their handles by then, because descriptions, disk identities and the NVMe driver are
// attached to handles looked up by device id.
void PiPlatform::Install() {
  if (!M_.Booted()) throw std::logic_error("PiPlatform::Install: the machine is not booted");
  // Replaces the previous boot's state and frees its buffers, so pointers taken from an earlier
  // boot become invalid here.
  Boot_ = std::make_unique<BootState>();
  BootState &B = *Boot_;
  EFI_BOOT_SERVICES *Bs = M_.BootServices();

  B.HobList = BuildHobList(Desc_);
  Bs->InstallConfigurationTable(&gEfiHobListGuid, B.HobList.data());
  for (const GuidBlock &T : Desc_.ConfigTables) {
    // A 10-byte table gets 4096 bytes, the rest zero. A 5001-byte table gets (5001 + 7) / 8 = 626
    // words, which is 5008 bytes.
    size_t Bytes = std::max(kMinTableBytes, T.Data.size());
    auto Buffer = std::make_unique<std::vector<uint64_t>>((Bytes + 7) / 8, 0);
    if (!T.Data.empty()) std::memcpy(Buffer->data(), T.Data.data(), T.Data.size());
    Bs->InstallConfigurationTable(&T.Guid, Buffer->data());
    B.Tables.push_back(std::move(Buffer));
  }

  // A copy, so that values set by drivers during this boot do not reach the description and the
  // next Install starts from the declared ones.
  B.Pcd = Desc_.Pcd;
  // The null handle makes the first install create a handle, and the second then adds its protocol
  // to the same one.
  EFI_HANDLE H = nullptr;
  Bs->InstallProtocolInterface(&H, &gEfiPcdProtocolGuid, EFI_NATIVE_INTERFACE, &gEmuPiPcd);
  Bs->InstallProtocolInterface(&H, &gPcdProtocolGuid, EFI_NATIVE_INTERFACE, &gEmuDxePcd);

  for (const auto &[Id, Text] : Desc_.DeviceDescriptions) {
    EFI_HANDLE Device = M_.Devices().Handle(Id);
    if (Device == nullptr) continue;  // not present in this boot
    // Copied into the boot state because the interface registered below is the text itself, not a
    // struct that points to it.
    B.Descriptions.push_back(std::make_unique<std::u16string>(Text));
    Bs->InstallProtocolInterface(&Device, &gDeviceDescriptionProtocolGuid, EFI_NATIVE_INTERFACE,
                                 B.Descriptions.back()->data());
  }

  // Disk identities and the NVMe driver.
  B.Nvme = std::make_unique<NvmeDriverState>();
  for (const DiskDesc &Disk : M_.Devices().Description().Disks) {
    EFI_HANDLE Handle = M_.Devices().Handle(Disk.Id);
    if (Handle == nullptr) continue;
    auto IdIt = Desc_.Disks.find(Disk.Id);
    const DiskIdentity *Id = IdIt == Desc_.Disks.end() ? nullptr : &IdIt->second;
    std::string Kind = Id != nullptr ? Id->Kind : "";
    // Vendor or product text without "disk_info" implies a kind where INQUIRY data exists: "ahci"
    // for a SATA CD-ROM and "usb" for a USB disk. Elsewhere, such as on a SATA hard disk, Kind
    // stays empty and the text has no effect.
    if (Id != nullptr && Kind.empty() && (!Id->Vendor.empty() || !Id->Product.empty()))
      Kind = Disk.Bus == DiskBus::Sata ? (Disk.Cdrom ? "ahci" : "") : Disk.Bus == DiskBus::Usb ? "usb" : "";
    if (!Kind.empty()) {
      VOID *Old = nullptr;
      const bool HadOld = !EFI_ERROR(Bs->HandleProtocol(Handle, &gEfiDiskInfoProtocolGuid, &Old));
      if (Kind == "none") {
        // "none" takes away the protocol the device already had, so that drivers meet a disk
        // without any disk info.
        if (HadOld) Bs->UninstallProtocolInterface(Handle, &gEfiDiskInfoProtocolGuid, Old);
      } else {
        auto I = std::make_unique<DiskInfoIdentity>();
        std::memset(static_cast<void *>(I.get()), 0, sizeof *I);
        I->Proto = {{}, IdInquiry, IdIdentify, IdSenseData, IdWhichIde};
        // A negative PeripheralType means that none was given; the default is then 5, the SCSI
        // type of CD/DVD devices, or 0 for a disk.
        const int Peripheral = Disk.PeripheralType >= 0 ? Disk.PeripheralType : (Disk.Cdrom ? 5 : 0);
        // Builds standard INQUIRY data: the vendor at byte 8, the product at 16 and the revision
        // at 32. Setting InquirySize at the end is what makes IdInquiry answer.
        auto Inquiry = [&]() {
          I->Inquiry[0] = static_cast<uint8_t>(Peripheral & 0x1F);
          I->Inquiry[1] = (Disk.Removable || Disk.Cdrom) ? 0x80 : 0x00;
          I->Inquiry[2] = 0x05;
          // The additional length field counts the bytes that follow it: 96 - 5 = 91.
          I->Inquiry[4] = sizeof I->Inquiry - 5;
          PutPadded(I->Inquiry + 8, 8, Id->Vendor.empty() ? "ZQEMU" : Id->Vendor);
          PutPadded(I->Inquiry + 16, 16, Id->Product.empty() ? Disk.Model : Id->Product);
          PutPadded(I->Inquiry + 32, 4, "1.00");
          I->InquirySize = sizeof I->Inquiry;
        };
        if (Kind == "ide" || Kind == "ahci") {
          I->Proto.Interface = Kind == "ide" ? gEfiDiskInfoIdeInterfaceGuid : gEfiDiskInfoAhciInterfaceGuid;
          // A CD-ROM answers both INQUIRY and IDENTIFY; a hard disk of these kinds keeps
          // InquirySize at 0 and answers just IDENTIFY.
          if (Disk.Cdrom) Inquiry();
          // Byte 20 is word 10 (serial number) and byte 54 is word 27 (model) of ATA IDENTIFY
          // data, whose strings are byte-swapped within each word.
          PutAtaString(I->Identify + 20, 20, Disk.SerialNumber);
          PutAtaString(I->Identify + 54, 40, Disk.Model);
          I->IdentifySize = 512;
        } else if (Kind == "scsi" || Kind == "usb") {
          I->Proto.Interface = Kind == "scsi" ? gEfiDiskInfoScsiInterfaceGuid : gEfiDiskInfoUsbInterfaceGuid;
          Inquiry();
        } else {
          // ParseDiskIdentities accepts no other kinds, so "nvme" is what remains. Its Identify
          // Controller data has plain, unswapped strings at bytes 4 and 24 and uses the full 4096
          // bytes.
          I->Proto.Interface = gEfiDiskInfoNvmeInterfaceGuid;
          PutPadded(I->Identify + 4, 20, Disk.SerialNumber);
          PutPadded(I->Identify + 24, 40, Disk.Model);
          I->IdentifySize = 4096;
        }
        if (HadOld) {
          // A handle can carry one interface per protocol, so an existing one is exchanged rather
          // than joined by a second.
          Bs->ReinstallProtocolInterface(Handle, &gEfiDiskInfoProtocolGuid, Old, &I->Proto);
        } else {
          Bs->InstallProtocolInterface(&Handle, &gEfiDiskInfoProtocolGuid, EFI_NATIVE_INTERFACE, &I->Proto);
        }
        // Moving the unique_ptr leaves the instance at the address just registered, and the boot
        // state keeps it alive from here on.
        B.DiskInfos.push_back(std::move(I));
      }
    }

    if (Disk.Bus != DiskBus::Nvme) continue;
    // The namespace's controller: the PCI function owning the longest prefix of its path.
    VOID *PathVoid = nullptr;
    if (EFI_ERROR(Bs->HandleProtocol(Handle, &gEfiDevicePathProtocolGuid, &PathVoid))) continue;
    auto *Path = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(PathVoid);
    EFI_HANDLE Controller = nullptr;
    // LocateDevicePath moves Path forward past the part it matched. Path is a local copy of the
    // pointer, so the installed device path is unaffected. A namespace with no PCI controller
    // above it is left out.
    if (EFI_ERROR(Bs->LocateDevicePath(&gEfiPciIoProtocolGuid, &Path, &Controller))) continue;
    NvmeChild C;
    C.Controller = Controller;
    C.Namespace = Handle;
    C.Name = Id != nullptr && !Id->ControllerName.empty() ? Id->ControllerName : FirmwareNvmeName(Disk);
    B.Nvme->Children.push_back(std::move(C));
  }

  // Without a namespace there is no driver image, and NvmeDriverImage returns null. This block
  // follows the disk loop because the child list must be complete before any name can be asked
  // for.
  if (!B.Nvme->Children.empty()) {
    B.NvmeImage = M_.NewImageHandle("EmulatedNvmeDriver");
    if (Desc_.NvmeDriver.ComponentName2) {
      B.Name2 = std::make_unique<ComponentName2Instance>();
      B.Name2->Proto = {Cn2DriverName, Cn2ControllerName, kLanguages2};
      B.Name2->Driver = B.Nvme.get();
      Bs->InstallProtocolInterface(&B.NvmeImage, &gEfiComponentName2ProtocolGuid, EFI_NATIVE_INTERFACE,
                                   &B.Name2->Proto);
    }
    if (Desc_.NvmeDriver.ComponentName) {
      B.Name1 = std::make_unique<ComponentNameInstance>();
      B.Name1->Proto = {Cn1DriverName, Cn1ControllerName, kLanguages1};
      // The driver state is linked before the protocol is installed, so the callbacks never see a
      // null Driver.
      B.Name1->Driver = B.Nvme.get();
      Bs->InstallProtocolInterface(&B.NvmeImage, &gEfiComponentNameProtocolGuid, EFI_NATIVE_INTERFACE,
                                   &B.Name1->Proto);
    }
    // The driver manages each controller once, and each namespace as its child.
    std::vector<EFI_HANDLE> Managed;
    for (const NvmeChild &C : B.Nvme->Children) {
      VOID *Interface = nullptr;
      // Two namespaces on one controller give one BY_DRIVER open and two BY_CHILD_CONTROLLER
      // opens. These records let a caller go from a controller or namespace to the driver image
      // that can name it.
      if (std::find(Managed.begin(), Managed.end(), C.Controller) == Managed.end()) {
        Bs->OpenProtocol(C.Controller, &gEfiPciIoProtocolGuid, &Interface, B.NvmeImage, C.Controller,
                         EFI_OPEN_PROTOCOL_BY_DRIVER);
        Managed.push_back(C.Controller);
      }
      Bs->OpenProtocol(C.Controller, &gEfiPciIoProtocolGuid, &Interface, B.NvmeImage, C.Namespace,
                       EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
    }
  }
}

// The state of a finished boot can still exist, so the booted check keeps its list from being
// handed out.
void *PiPlatform::HobList() { return Boot_ && M_.Booted() ? Boot_->HobList.data() : nullptr; }

// Walks the installed list as a driver would and returns the data of the first HOB with this name.
// The result includes the padding: 2 declared bytes come back as 32 - 24 = 8. An empty result
// means no match or a matching HOB without data.
std::vector<uint8_t> PiPlatform::GuidHobData(const EFI_GUID &Name) {
  if (!Boot_ || !M_.Booted()) return {};
  const uint8_t *List = reinterpret_cast<const uint8_t *>(Boot_->HobList.data());
  const size_t Size = Boot_->HobList.size() * 8;
  for (size_t At = 0; At + sizeof(EFI_HOB_GENERIC_HEADER) <= Size;) {
    EFI_HOB_GENERIC_HEADER H;
    std::memcpy(&H, List + At, sizeof H);
    // A length below the 8-byte header would make the walk stall or step into the middle of a
    // header, so it ends the search like the end HOB does.
    if (H.HobType == EFI_HOB_TYPE_END_OF_HOB_LIST || H.HobLength < 8) break;
    if (H.HobType == EFI_HOB_TYPE_GUID_EXTENSION) {
      EFI_HOB_GUID_TYPE G;
      std::memcpy(&G, List + At, sizeof G);
      if (G.Name == Name) return std::vector<uint8_t>(List + At + sizeof G, List + At + H.HobLength);
    }
    At += H.HobLength;
  }
  return {};
}

PcdDatabase &PiPlatform::Pcd() {
  // Gives callers a valid, empty database before the first Install. Values put there are lost when
  // Install replaces the boot state.
  if (!Boot_) Boot_ = std::make_unique<BootState>();
  return Boot_->Pcd;
}

EFI_HANDLE PiPlatform::NvmeDriverImage() { return Boot_ && M_.Booted() ? Boot_->NvmeImage : nullptr; }

// Needs no running machine, so the count can still be read after the boot has ended; the next
// Install starts it again from 0.
uint64_t PiPlatform::ControllerNameCalls() const { return Boot_ && Boot_->Nvme ? Boot_->Nvme->Calls : 0; }

}  // namespace emu
