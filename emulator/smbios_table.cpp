// The emulated SMBIOS table (emulator/smbios_table.h).
#include "emulator/smbios_table.h"

#include <cstdio>
#include <cstring>
#include <set>

#include "emulator/machine_file.h"
#include "emulator/machine_keys.h"
#include "platform/uefi_smbios.h"

namespace emu {

namespace {

// Turns JSON record descriptions into SMBIOS structure bytes and shows them to the drivers of a
// booted machine. ParseSmbiosTable encodes the list record by record, SetSmbiosTable keeps a copy
// and passes the processor values and the clock to the machine, and InstallSmbiosTable joins the
// records into one block that GetNext walks. The description and the current table are
// function-local statics shared by the whole process, so SetSmbiosTable has to run before the
// install. Bad input travels as a thrown BadSmbios to the public parse functions, which turn it
// into false with a path and a reason.
struct BadSmbios {
  std::string Where, What;
};
[[noreturn]] void Fail(const std::string &Where, const std::string &What) { throw BadSmbios{Where, What}; }

// The kind decides both the JSON type accepted and the bytes written. A String takes one byte in
// the formatted area, the number of a text stored behind it.
enum class Kind { String, Byte, Word, Dword, Qword, Uuid };
struct FieldSpec {
  const char *Name;
  uint8_t Offset;
  Kind K;
};
// Each field must end within Length, because Encode allocates exactly that many bytes before the
// strings and Put checks no bounds. The last Type 16 field, a Word at 0x0D, ends at 0x0F, the
// whole length.
struct TypeSpec {
  uint8_t Type;
  uint8_t Length;  // formatted area, header included
  std::vector<FieldSpec> Fields;
};

// The record types the drivers read, with the fields a description may set.
const std::vector<TypeSpec> &Types() {
  static const std::vector<TypeSpec> T = {
      {0, 0x18, {{"vendor", 0x04, Kind::String}, {"version", 0x05, Kind::String}, {"release_date", 0x08, Kind::String}}},
      {1, 0x1B, {{"manufacturer", 0x04, Kind::String}, {"product_name", 0x05, Kind::String},
                 {"version", 0x06, Kind::String}, {"serial_number", 0x07, Kind::String}, {"uuid", 0x08, Kind::Uuid},
                 {"wake_up_type", 0x18, Kind::Byte}, {"sku_number", 0x19, Kind::String}, {"family", 0x1A, Kind::String}}},
      {2, 0x0F, {{"manufacturer", 0x04, Kind::String}, {"product_name", 0x05, Kind::String},
                 {"version", 0x06, Kind::String}, {"serial_number", 0x07, Kind::String}, {"asset_tag", 0x08, Kind::String}}},
      {3, 0x15, {{"manufacturer", 0x04, Kind::String}, {"chassis_type", 0x05, Kind::Byte}, {"version", 0x06, Kind::String},
                 {"serial_number", 0x07, Kind::String}, {"asset_tag", 0x08, Kind::String}}},
      {4, 0x2A, {{"socket_designation", 0x04, Kind::String}, {"family", 0x06, Kind::Byte},
                 {"manufacturer", 0x07, Kind::String}, {"id", 0x08, Kind::Qword}, {"version", 0x10, Kind::String},
                 {"max_speed", 0x14, Kind::Word}, {"current_speed", 0x16, Kind::Word},
                 {"l1_cache_handle", 0x1A, Kind::Word}, {"l2_cache_handle", 0x1C, Kind::Word},
                 {"l3_cache_handle", 0x1E, Kind::Word}, {"serial_number", 0x20, Kind::String},
                 {"core_count", 0x23, Kind::Byte}, {"core_enabled", 0x24, Kind::Byte}, {"thread_count", 0x25, Kind::Byte}}},
      {7, 0x13, {{"socket_designation", 0x04, Kind::String}, {"configuration", 0x05, Kind::Word},
                 {"maximum_size", 0x07, Kind::Word}, {"installed_size", 0x09, Kind::Word},
                 {"system_type", 0x11, Kind::Byte}, {"associativity", 0x12, Kind::Byte}}},
      {16, 0x0F, {{"location", 0x04, Kind::Byte}, {"use", 0x05, Kind::Byte}, {"error_correction_type", 0x06, Kind::Byte},
                  {"maximum_capacity", 0x07, Kind::Dword}, {"number_of_devices", 0x0D, Kind::Word}}},
      {17, 0x28, {{"array_handle", 0x04, Kind::Word}, {"total_width", 0x08, Kind::Word}, {"data_width", 0x0A, Kind::Word},
                  {"size", 0x0C, Kind::Word}, {"form_factor", 0x0E, Kind::Byte}, {"locator", 0x10, Kind::String},
                  {"bank_locator", 0x11, Kind::String}, {"memory_type", 0x12, Kind::Byte}, {"speed", 0x15, Kind::Word},
                  {"manufacturer", 0x17, Kind::String}, {"serial_number", 0x18, Kind::String},
                  {"asset_tag", 0x19, Kind::String}, {"part_number", 0x1A, Kind::String},
                  {"extended_size", 0x1C, Kind::Dword}, {"configured_memory_speed", 0x20, Kind::Word}}},
      {19, 0x0F, {{"starting_address", 0x04, Kind::Dword}, {"ending_address", 0x08, Kind::Dword},
                  {"physical_array_handle", 0x0C, Kind::Word}, {"partition_width", 0x0E, Kind::Byte}}},
      {22, 0x1A, {{"location", 0x04, Kind::String}, {"manufacturer", 0x05, Kind::String},
                  {"manufacture_date", 0x06, Kind::String}, {"serial_number", 0x07, Kind::String},
                  {"name", 0x08, Kind::String}, {"sbds_serial_number", 0x10, Kind::Word},
                  {"sbds_manufacture_date", 0x12, Kind::Word}}},
  };
  return T;
}

// Max is the largest value the target can hold, so callers may narrow the result: 300 for a Byte
// field is refused, not stored as 44. Negative numbers and fractions fail the type test.
uint64_t ReadNumber(const nlohmann::json &V, const std::string &Where, uint64_t Max) {
  if (!V.is_number_unsigned()) Fail(Where, "expected a non-negative integer");
  const uint64_t U = V.get<uint64_t>();
  if (U > Max) Fail(Where, "value " + std::to_string(U) + " is above " + std::to_string(Max));
  return U;
}

// Stores the lowest byte first: 0x1234 in two bytes at offset 8 gives B[8] = 0x34 and B[9] = 0x12.
// At + Bytes must not exceed the size of B.
void Put(std::vector<uint8_t> &B, size_t At, uint64_t V, size_t Bytes) {
  for (size_t I = 0; I < Bytes; ++I) B[At + I] = static_cast<uint8_t>(V >> (8 * I));
}

// Builds one record either from hex, taken over as it stands, or from named fields placed by the
// TypeSpec. P is the start of the path in an error. The hex way fills Out before its last checks,
// so Out counts only after a normal return.
void Encode(const nlohmann::json &R, uint16_t DefaultHandle, const std::string &P, std::vector<uint8_t> *Out) {
  if (!R.is_object()) Fail(P, "expected an object");
  if (!R.contains("type")) Fail(P, "a record needs \"type\"");
  const uint8_t Type = static_cast<uint8_t>(ReadNumber(R["type"], P + ".type", 255));
  if (R.contains("hex")) {
    for (auto It = R.begin(); It != R.end(); ++It)
      if (It.key() != "type" && It.key() != "hex") Fail(P + "." + It.key(), "a record given as hex takes no other field");
    if (!R["hex"].is_string()) Fail(P + ".hex", "expected hex digits");
    std::string Reason;
    if (!ParseHexBytes(R["hex"].get<std::string>(), Out, &Reason)) Fail(P + ".hex", Reason);
    if (Out->size() < 4) Fail(P + ".hex", "shorter than the 4-byte header");
    if ((*Out)[0] != Type) Fail(P + ".hex", "the header's type is not " + std::to_string(Type));
    return;
  }
  const TypeSpec *Spec = nullptr;
  for (const TypeSpec &T : Types())
    if (T.Type == Type) Spec = &T;
  if (Spec == nullptr) Fail(P + ".type", "no fields known for type " + std::to_string(Type) + " (give it as \"hex\")");
  std::vector<uint8_t> B(Spec->Length, 0);
  B[0] = Type;
  B[1] = Spec->Length;
  // The limit keeps a given handle clear of SMBIOS_HANDLE_PI_RESERVED (0xFFFE), which GetNext
  // takes as the request to start from the first record.
  Put(B, 2, R.contains("handle") ? ReadNumber(R["handle"], P + ".handle", 0xFEFF) : DefaultHandle, 2);
  std::vector<std::string> Strings;
  // nlohmann::json iterates an object in key order, not as written, and strings are numbered that
  // way: with "serial_number" and "family" given, the family becomes string 1 and the serial
  // number string 2.
  for (auto It = R.begin(); It != R.end(); ++It) {
    const std::string &K = It.key();
    if (K == "type" || K == "handle") continue;
    const FieldSpec *F = nullptr;
    for (const FieldSpec &S : Spec->Fields)
      if (K == S.Name) F = &S;
    const std::string W = P + "." + K;
    if (F == nullptr) Fail(W, "unknown field of type " + std::to_string(Type));
    switch (F->K) {
      case Kind::String: {
        if (!It->is_string()) Fail(W, "expected a string");
        const std::string S = It->get<std::string>();
        if (S.find('\0') != std::string::npos) Fail(W, "a string holds no NUL");
        // An empty text in the set would be a lone NUL, which a reader takes for the end of the
        // strings.
        if (S.empty()) break;  // string number 0
        if (Strings.size() == 255) Fail(W, "more than 255 strings");
        Strings.push_back(S);
        B[F->Offset] = static_cast<uint8_t>(Strings.size());
        break;
      }
      case Kind::Byte: Put(B, F->Offset, ReadNumber(*It, W, 0xFF), 1); break;
      case Kind::Word: Put(B, F->Offset, ReadNumber(*It, W, 0xFFFF), 2); break;
      case Kind::Dword: Put(B, F->Offset, ReadNumber(*It, W, 0xFFFFFFFFull), 4); break;
      case Kind::Qword: Put(B, F->Offset, ReadNumber(*It, W, ~0ull), 8); break;
      case Kind::Uuid: {
        EFI_GUID G;
        if (!It->is_string() || !ParseGuid(It->get<std::string>(), &G)) Fail(W, "expected a UUID 8-4-4-4-12");
        std::memcpy(B.data() + F->Offset, &G, 16);  // the first three fields little-endian, as stored
        break;
      }
    }
  }
  for (const std::string &S : Strings) {
    B.insert(B.end(), S.begin(), S.end());
    B.push_back(0);
  }
  // A string set ends with an extra NUL, and a record without strings still needs two. "AB" alone
  // is stored as 41 42 00 00, no strings as 00 00.
  if (Strings.empty()) B.push_back(0);
  B.push_back(0);
  *Out = std::move(B);
}

SmbiosDescription &Described() {
  static SmbiosDescription D;
  return D;
}

// The entry point holds the address of Table and GetNext hands out pointers into it, so Table must
// not grow or move between installs.
struct SmbiosBoot {
  std::vector<uint8_t> Table;
  std::vector<size_t> Offsets;  // where each record starts
  uint8_t EntryPoint[24] = {};
};
SmbiosBoot &Boot() {
  static SmbiosBoot B;
  return B;
}

// A caller starts with the reserved handle and passes back the handle it got to reach the next
// record; a null Type matches any type. With records 0 (Type 17), 1 (Type 1) and 2 (Type 17),
// handle 0 and Type 17 give record 2. At the end *Handle is reserved again, so a further call
// starts over.
EFI_STATUS EFIAPI GetNext(EFI_SMBIOS_PROTOCOL *, EFI_SMBIOS_HANDLE *Handle, EFI_SMBIOS_TYPE *Type,
                          EFI_SMBIOS_TABLE_HEADER **Record, EFI_HANDLE *Producer) {
  if (Handle == nullptr || Record == nullptr) return EFI_INVALID_PARAMETER;
  SmbiosBoot &B = Boot();
  // The search goes on after the record with *Handle (from the start for the reserved handle).
  size_t From = 0;
  if (*Handle != SMBIOS_HANDLE_PI_RESERVED) {
    // Stays in force when no record has this handle: the call then ends in EFI_NOT_FOUND instead
    // of starting again.
    From = B.Offsets.size();
    for (size_t I = 0; I < B.Offsets.size(); ++I)
      if ((B.Table[B.Offsets[I] + 2] | B.Table[B.Offsets[I] + 3] << 8) == *Handle) {
        From = I + 1;
        break;
      }
  }
  for (size_t I = From; I < B.Offsets.size(); ++I) {
    auto *H = reinterpret_cast<EFI_SMBIOS_TABLE_HEADER *>(&B.Table[B.Offsets[I]]);
    if (Type != nullptr && H->Type != *Type) continue;
    *Handle = H->Handle;
    *Record = H;
    if (Producer != nullptr) *Producer = nullptr;
    return EFI_SUCCESS;
  }
  *Handle = SMBIOS_HANDLE_PI_RESERVED;
  return EFI_NOT_FOUND;
}
// The version 3.2 is repeated in bytes 7 and 8 of the entry point; change both together.
EFI_SMBIOS_PROTOCOL gProtocol = {nullptr, nullptr, nullptr, GetNext, 3, 2};

}  // namespace

// The keys of "platform" read here (emulator/machine_keys.h); "smbios" itself is declared with
// Gatekeeper's components, which read its object form.
const MachineKeys kSmbiosTableKeys("platform", {
    {"msrs", R"("msrs": {"8B": "F000000000"})"},
    {"cpuid", R"("cpuid": {"1": [526249, 0, 0, 0]})"},
    {"clock", R"("clock": "2026-03-04T10:20:30")"},
});

bool EncodeSmbiosRecord(const nlohmann::json &Record, uint16_t DefaultHandle, std::vector<uint8_t> *Out,
                        std::string *Where, std::string *What) {
  try {
    Encode(Record, DefaultHandle, "record", Out);
  } catch (const BadSmbios &B) {
    if (Where != nullptr) *Where = B.Where;
    if (What != nullptr) *What = B.What;
    return false;
  }
  return true;
}

// Reads hex without a prefix, for keys and values alike: "8B" is 139. The digits are checked first
// because std::stoull would take a sign or "0x" and stop quietly at the first other character.
// Sixteen digits fit 64 bits, so it cannot overflow.
static uint64_t HexKey(const std::string &Text, const std::string &Where, uint64_t Max) {
  if (Text.empty() || Text.size() > 16 || Text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
    Fail(Where, "expected hex digits");
  const uint64_t V = std::stoull(Text, nullptr, 16);
  if (V > Max) Fail(Where, "value above " + std::to_string(Max));
  return V;
}

static void ParseProcessorAndClock(const nlohmann::json &Platform, SmbiosDescription &D) {
  if (Platform.contains("msrs")) {
    const nlohmann::json &J = Platform["msrs"];
    if (!J.is_object()) Fail("platform.msrs", "expected an object from MSR index to value");
    for (auto It = J.begin(); It != J.end(); ++It) {
      const std::string W = "platform.msrs." + It.key();
      if (!It->is_string()) Fail(W, "expected a hex value");
      D.Msrs.emplace_back(static_cast<uint32_t>(HexKey(It.key(), W, 0xFFFFFFFFu)), HexKey(It->get<std::string>(), W, ~0ull));
    }
  }
  if (Platform.contains("cpuid")) {
    const nlohmann::json &J = Platform["cpuid"];
    if (!J.is_object()) Fail("platform.cpuid", "expected an object from leaf to four registers");
    for (auto It = J.begin(); It != J.end(); ++It) {
      const std::string W = "platform.cpuid." + It.key();
      // Exactly four, since SetSmbiosTable indexes R[0] to R[3] without a check. The leaf is hex
      // text but the registers are JSON integers, so 526249 means 0x807A9.
      if (!It->is_array() || It->size() != 4) Fail(W, "expected [EAX, EBX, ECX, EDX]");
      std::vector<uint32_t> R;
      for (size_t I = 0; I < 4; ++I)
        R.push_back(static_cast<uint32_t>(ReadNumber((*It)[I], W + "[" + std::to_string(I) + "]", 0xFFFFFFFFu)));
      D.CpuIds.emplace_back(static_cast<uint32_t>(HexKey(It.key(), W, 0xFFFFFFFFu)), R);
    }
  }
  if (Platform.contains("clock")) {
    const nlohmann::json &J = Platform["clock"];
    unsigned Y, Mo, Da, H, Mi, S;
    char Tail;
    // %c matches only when something follows the seconds, which makes the count 7. The count is
    // tested first, so the ranges are looked at only when six numbers were read.
    if (!J.is_string() || std::sscanf(J.get<std::string>().c_str(), "%4u-%2u-%2uT%2u:%2u:%2u%c", &Y, &Mo, &Da, &H, &Mi,
                                      &S, &Tail) != 6 ||
        Y < 1900 || Y > 9999 || Mo < 1 || Mo > 12 || Da < 1 || Da > 31 || H > 23 || Mi > 59 || S > 59)
      Fail("platform.clock", "expected a time YYYY-MM-DDTHH:MM:SS");
    D.HasClock = true;
    D.Clock.Year = static_cast<UINT16>(Y);
    D.Clock.Month = static_cast<UINT8>(Mo);
    D.Clock.Day = static_cast<UINT8>(Da);
    D.Clock.Hour = static_cast<UINT8>(H);
    D.Clock.Minute = static_cast<UINT8>(Mi);
    D.Clock.Second = static_cast<UINT8>(S);
    D.Clock.TimeZone = 0x7FF;  // unspecified
  }
}

// Works on a local description and moves it to Out at the end, so a failure leaves Out as it was.
bool ParseSmbiosTable(const nlohmann::json &Platform, SmbiosDescription *Out, std::string *Where, std::string *What) {
  if (!Platform.is_object()) return true;
  SmbiosDescription D;
  try {
    ParseProcessorAndClock(Platform, D);
    const nlohmann::json L = Platform.contains("smbios") && Platform["smbios"].is_array() ? Platform["smbios"]
                                                                                           : nlohmann::json::array();
    // An empty list counts as present too: the boot then gets the protocol and an entry point with
    // table size 0.
    D.Present = Platform.contains("smbios") && Platform["smbios"].is_array();
    // Handles are unique: those given are kept, the others take the next free number in order.
    std::set<uint16_t> Used;
    // Collects the given handles before a number is assigned, since a record further down may
    // claim one. Three records with no handle, handle 0 and no handle end up as 1, 0 and 2.
    for (size_t I = 0; I < L.size(); ++I)
      if (L[I].is_object() && L[I].contains("handle") && L[I]["handle"].is_number_unsigned() && !L[I].contains("hex"))
        if (!Used.insert(static_cast<uint16_t>(L[I]["handle"].get<uint64_t>())).second)
          Fail("platform.smbios[" + std::to_string(I) + "].handle", "a handle given twice");
    uint16_t Next = 0;
    for (size_t I = 0; I < L.size(); ++I) {
      const std::string P = "platform.smbios[" + std::to_string(I) + "]";
      const bool Given = L[I].is_object() && L[I].contains("handle");
      while (!Given && Used.count(Next) != 0) ++Next;
      std::vector<uint8_t> R;
      Encode(L[I], Next, P, &R);
      const uint16_t Handle = static_cast<uint16_t>(R[2] | R[3] << 8);
      if (!Given) {
        // Hex handles are not reserved beforehand: one equal to a number already assigned to an
        // earlier record is an error, and the earlier record is not renumbered.
        if (L[I].contains("hex") && !Used.insert(Handle).second) Fail(P + ".hex", "a handle given twice");
        Used.insert(Handle);
      }
      D.Records.push_back(std::move(R));
    }
  } catch (const BadSmbios &B) {
    if (Where != nullptr) *Where = B.Where;
    if (What != nullptr) *What = B.What;
    return false;
  }
  *Out = std::move(D);
  return true;
}

// The processor values and the clock are set here and not by InstallSmbiosTable, so an install
// alone does not put the clock back.
void SetSmbiosTable(Machine &M, const SmbiosDescription &D) {
  Described() = D;
  for (const auto &[Index, Value] : D.Msrs) M.SetMsr(Index, Value);
  for (const auto &[Leaf, R] : D.CpuIds) M.SetCpuId(Leaf, R[0], R[1], R[2], R[3]);
  if (D.HasClock) M.SetTime(D.Clock);
}

const std::vector<uint8_t> &SmbiosTableBytes() { return Boot().Table; }

void InstallSmbiosTable(Machine &M) {
  SmbiosBoot &B = Boot();
  // Cleared before the Present test, so that a boot without a table does not show the previous
  // boot's records.
  B = SmbiosBoot{};
  const SmbiosDescription &D = Described();
  if (!D.Present) return;
  for (const std::vector<uint8_t> &R : D.Records) {
    B.Offsets.push_back(B.Table.size());
    B.Table.insert(B.Table.end(), R.begin(), R.end());
  }
  // SMBIOS 3.0 entry point: anchor, checksum, length, version 3.2, table maximum size and address.
  uint8_t *E = B.EntryPoint;
  std::memcpy(E, "_SM3_", 5);
  E[6] = 0x18;
  E[7] = 3;
  E[8] = 2;
  E[10] = 1;
  const uint32_t Size = static_cast<uint32_t>(B.Table.size());
  // Taken after the loop, because appending a record can move the vector's memory.
  const uint64_t Address = reinterpret_cast<uint64_t>(B.Table.data());
  std::memcpy(E + 0x0C, &Size, 4);
  std::memcpy(E + 0x10, &Address, 8);
  uint8_t Sum = 0;
  // The 24 bytes must add up to 0 modulo 256, so this runs after the other bytes are set and while
  // E[5] is still 0. A sum of 0xC3 gives the checksum 0x3D.
  for (uint8_t X : B.EntryPoint) Sum = static_cast<uint8_t>(Sum + X);
  E[5] = static_cast<uint8_t>(0x100 - Sum);
  M.InstallProtocol(gEfiSmbiosProtocolGuid, &gProtocol);
  static constexpr EFI_GUID kSmbios3Table = {0xF2FD1544, 0x9794, 0x4A2C, {0x99, 0x2E, 0xE5, 0xBB, 0xCF, 0x20, 0xE3, 0x94}};
  M.BootServices()->InstallConfigurationTable(&kSmbios3Table, B.EntryPoint);
}

}  // namespace emu
