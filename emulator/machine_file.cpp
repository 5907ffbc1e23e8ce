// Machine description files: parsing with path-qualified errors, and applying the initial state.
#include "emulator/machine_file.h"

#include "emulator/firmware_boot_manager.h"

#include <algorithm>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "emulator/boot_moments.h"
#include "emulator/machine_keys.h"
#include "platform/guids.h"

namespace emu {

// The names IsKnownDriver accepts, compared exactly and with case, so "sequencer" in a file's
// "drivers" list is refused.
const std::vector<std::string> kAllDrivers = {"Sequencer", "QuickStart", "Rescuer", "Configurator", "Gatekeeper"};

namespace {

using nlohmann::json;

// Written as the last four bytes of an encoded load option, after the tag, when the trailer is on.
constexpr uint32_t kOptionSignature = 0x5A515349u;
// Upper bound, inclusive, for "boots"; Parse refuses 0 separately, which leaves 1 to 1000.
constexpr unsigned kMaxBoots = 1000;
// Deeper JSON is refused before it is built (no machine description needs more than a dozen).
constexpr size_t kMaxNesting = 64;
// The largest variable a machine file may give (a real store holds far less in one variable).
constexpr size_t kMaxVariableBytes = 1024 * 1024;

// The keys read here (emulator/machine_keys.h); other files declare their own.
const MachineKeys kTopLevelKeys("", {
    {"description", R"("description": "Two SATA disks and a USB stick"  (for readers; not used))"},
    {"variables", R"("variables": [{"name": "BootOrder", "u16": [1, 2]}])"},
    {"cmos", R"("cmos": {"upper": {"EB": "01"}, "lower": {"0E": "A5"}})"},
    {"drivers", R"("drivers": ["Sequencer", "QuickStart"])"},
    {"boots", R"("boots": 2)"},
    {"platform", R"("platform": {"disks": [...], "inventory": {...}})"},
});
const MachineKeys kVariableKeys("variables[]", {
    {"name", R"("name": "Boot0001")"},
    {"guid", R"("guid": "vendor"  (or global, factory, 8-4-4-4-12))"},
    {"attributes", R"("attributes": 7)"},
    {"data", R"("data": "0102ff")"},
    {"u16", R"("u16": [1, 2])"},
    {"load_option", R"("load_option": {"description": "Disk", "file_path_hex": "7fff0400"})"},
});
// "name" here is read by ReadVariable, not by EncodeLoadOptionEntry: it names the variable when
// the entry has no "name" of its own, and it is not part of the encoded bytes.
const MachineKeys kLoadOptionKeys("variables[].load_option", {
    {"name", R"("name": "Boot0001")"},
    {"attributes", R"("attributes": 1)"},
    {"description", R"("description": "Internal Disk")"},
    {"file_path_hex", R"("file_path_hex": "02010c00d041030a00000000 7fff0400")"},
    {"optional_data_hex", R"("optional_data_hex": "4eac0881")"},
    {"trailer", R"("trailer": false)"},
    {"tag", R"("tag": 36883)"},
});
const MachineKeys kCmosKeys("cmos", {
    {"upper", R"("upper": {"EB": "01"}  (ports 0x72/0x73, 256 bytes))"},
    {"lower", R"("lower": {"0E": "A5"}  (ports 0x70/0x71, 128 bytes))"},
});

// Returns -1 for a character that is not a hex digit; ParseHexBytes and ReadHexByte rely on that
// negative value to refuse input.
int HexValue(char C) {
  if (C >= '0' && C <= '9') return C - '0';
  if (C >= 'a' && C <= 'f') return C - 'a' + 10;
  if (C >= 'A' && C <= 'F') return C - 'A' + 10;
  return -1;
}

// A bad value at a JSON path; caught at the top of the parser.
struct BadInput {
  // JSON path of the offending value, such as variables[2].u16[0]. ParseMachineDescription joins
  // it with What as "path: reason".
  std::string Path;
  std::string What;
};

// Leaves the parser by exception, so the readers below need no error returns, and code after a
// failed check can assume the check held. ParseMachineDescription catches BadInput around both the
// guard pass and Parse.
[[noreturn]] void Fail(const std::string &Path, const std::string &What) { throw BadInput{Path, What}; }

// Key and Index build the error paths step by step: Key("", "variables") gives "variables", Index
// of that with 0 gives "variables[0]", and Key with "name" gives "variables[0].name".
std::string Key(const std::string &Path, const std::string &Name) { return Path.empty() ? Name : Path + "." + Name; }
std::string Index(const std::string &Path, size_t I) { return Path + "[" + std::to_string(I) + "]"; }

const char *TypeName(const json &V) { return V.type_name(); }

// Returns an integer from 0 to Max inclusive, so callers can narrow the result to the type Max was
// chosen for. The JSON library stores non-negative literals as unsigned and negative ones as
// signed, and is_number_integer is true for both. A literal with a fraction, such as 7.0, is a
// float and is refused.
uint64_t ReadUnsigned(const json &V, const std::string &Path, uint64_t Max) {
  if (!V.is_number_integer()) Fail(Path, std::string("expected an integer, got ") + TypeName(V));
  if (V.is_number_unsigned()) {
    uint64_t U = V.get<uint64_t>();
    if (U > Max) Fail(Path, "value " + std::to_string(U) + " is above " + std::to_string(Max));
    return U;
  }
  // Reached for a value held as signed. The sign is tested before the cast, since -1 cast to
  // uint64_t would become a huge number and be reported as above Max.
  int64_t S = V.get<int64_t>();
  if (S < 0) Fail(Path, "value " + std::to_string(S) + " is negative");
  if (static_cast<uint64_t>(S) > Max) Fail(Path, "value " + std::to_string(S) + " is above " + std::to_string(Max));
  return static_cast<uint64_t>(S);
}

// The reference points into V, so it is valid only while that JSON value exists and is unchanged.
const std::string &ReadString(const json &V, const std::string &Path) {
  if (!V.is_string()) Fail(Path, std::string("expected a string, got ") + TypeName(V));
  return V.get_ref<const std::string &>();
}

// Turns the Reason from ParseHexBytes into a BadInput at this path. An empty string yields no
// bytes and is not an error here; callers that need content check for it themselves.
std::vector<uint8_t> ReadHex(const json &V, const std::string &Path) {
  std::vector<uint8_t> Bytes;
  std::string Reason;
  if (!ParseHexBytes(ReadString(V, Path), &Bytes, &Reason)) Fail(Path, Reason);
  return Bytes;
}

// UTF-8 text to UCS-2; characters outside the basic plane cannot be stored in a UCS-2 name.
std::u16string ReadUcs2(const json &V, const std::string &Path) {
  const std::string &S = ReadString(V, Path);
  for (size_t i = 0; i < S.size(); ++i) {
    // In UTF-8 a lead byte of the form 11110xxx starts a four-byte sequence, which encodes a code
    // point above U+FFFF. Masking with 0xF8 keeps the five bits that tell it apart.
    if ((static_cast<uint8_t>(S[i]) & 0xF8) == 0xF0) Fail(Path, "character outside UCS-2");
    // A stored name or description ends at its first NUL: one inside would cut it short.
    if (S[i] == 0) Fail(Path, "NUL character at byte " + std::to_string(i));
  }
  return Widen(S);
}

// Accepts three short names or the full text form. The length of 36 is 32 hex digits plus 4
// hyphens; it is tested before ParseGuid so that text of another length is refused whatever
// ParseGuid makes of it.
EFI_GUID ReadGuid(const json &V, const std::string &Path) {
  const std::string &S = ReadString(V, Path);
  if (S == "global") return gEfiGlobalVariableGuid;
  if (S == "vendor") return gVendorVariableGuid;
  if (S == "factory") return gFactoryVariableGuid;
  EFI_GUID G{};
  if (S.size() != 36 || !ParseGuid(S, &G))
    Fail(Path, "\"" + S + "\" is not a GUID (8-4-4-4-12 hex) nor one of global, vendor, factory");
  return G;
}

// A device path must be a sequence of well-formed nodes ending with the end-of-entire-path node
// exactly at the end of the bytes.
void CheckDevicePath(const std::vector<uint8_t> &Path, const std::string &Where) {
  // Walks the nodes by their own lengths. For 02010c00d041030a00000000 7fff0400 the first node has
  // length 0x000C, so Offset becomes 12; the next is 7F FF with length 4, so Offset becomes 16,
  // the size of the path, and the path is accepted.
  if (Path.empty()) Fail(Where, "empty device path (a path ends with the end node 7fff0400)");
  size_t Offset = 0;
  while (true) {
    // Four bytes are the node header: type, subtype and a 16-bit length, low byte first. This must
    // come before the header is read. The subtraction cannot wrap, because a node running past the
    // end is refused below, which keeps Offset within the size.
    if (Path.size() - Offset < 4) Fail(Where, "device path node at byte " + std::to_string(Offset) + " is cut off");
    size_t Length = Path[Offset + 2] | (Path[Offset + 3] << 8);
    // The length counts the header itself. A length of 0 would also leave Offset where it is and
    // the loop would never end.
    if (Length < 4) Fail(Where, "device path node at byte " + std::to_string(Offset) + " has length below 4");
    if (Length > Path.size() - Offset)
      Fail(Where, "device path node at byte " + std::to_string(Offset) + " runs past the end");
    // Read before Offset moves on. Only subtype 0xFF stops the walk; another 0x7F node is stepped
    // over like an ordinary one.
    bool EndEntire = Path[Offset] == 0x7F && Path[Offset + 1] == 0xFF;
    Offset += Length;
    if (EndEntire) break;
  }
  if (Offset != Path.size()) Fail(Where, "bytes after the end-of-path node");
}

// Reads the fields with their defaults (active, empty description, no optional data, trailer on,
// tag 0) and hands them to EncodeLoadOption. Only "file_path_hex" is required.
std::vector<uint8_t> EncodeLoadOptionEntry(const json &Lo, const std::string &Path) {
  if (!Lo.is_object()) Fail(Path, std::string("expected an object, got ") + TypeName(Lo));
  uint32_t Attributes = 1;  // LOAD_OPTION_ACTIVE
  if (Lo.contains("attributes"))
    Attributes = static_cast<uint32_t>(ReadUnsigned(Lo["attributes"], Key(Path, "attributes"), 0xFFFFFFFFu));
  std::u16string Description;
  if (Lo.contains("description")) Description = ReadUcs2(Lo["description"], Key(Path, "description"));
  if (!Lo.contains("file_path_hex")) Fail(Key(Path, "file_path_hex"), "missing");
  std::vector<uint8_t> FilePath = ReadHex(Lo["file_path_hex"], Key(Path, "file_path_hex"));
  CheckDevicePath(FilePath, Key(Path, "file_path_hex"));
  // The encoded option stores the path length in 16 bits, so a longer path would have its length
  // cut: 65536 would be written as 0.
  if (FilePath.size() > 0xFFFF) Fail(Key(Path, "file_path_hex"), "device path longer than 65535 bytes");
  std::vector<uint8_t> Optional;
  if (Lo.contains("optional_data_hex")) Optional = ReadHex(Lo["optional_data_hex"], Key(Path, "optional_data_hex"));
  bool Trailer = true;
  if (Lo.contains("trailer")) {
    if (!Lo["trailer"].is_boolean()) Fail(Key(Path, "trailer"), "expected true or false");
    Trailer = Lo["trailer"].get<bool>();
  }
  uint32_t Tag = 0;
  if (Lo.contains("tag")) {
    // The tag is stored only inside the trailer; without one it would be dropped silently, so the
    // combination is refused. "trailer" therefore has to be read before "tag".
    if (!Trailer) Fail(Key(Path, "tag"), "a tag needs the trailer (\"trailer\": false given)");
    Tag = static_cast<uint32_t>(ReadUnsigned(Lo["tag"], Key(Path, "tag"), 0xFFFFFFFFu));
  }
  return EncodeLoadOption(Attributes, Description, FilePath, Optional, Trailer, Tag);
}

// Builds one variable: name, GUID, attributes, then the content from exactly one of three forms.
// The name and the data it returns are never empty, which ReadVariableStoreLimits relies on for
// its smallest variable size.
StoredVariable ReadVariable(const json &V, const std::string &Path) {
  if (!V.is_object()) Fail(Path, std::string("expected an object, got ") + TypeName(V));
  StoredVariable Out;
  // The variable's own "name" wins over the one inside "load_option". The is_object test allows
  // for a "load_option" of the wrong type; when the name is given outside, EncodeLoadOptionEntry
  // reports that type later.
  if (V.contains("name")) {
    Out.Name = ReadUcs2(V["name"], Key(Path, "name"));
  } else if (V.contains("load_option") && V["load_option"].is_object() && V["load_option"].contains("name")) {
    Out.Name = ReadUcs2(V["load_option"]["name"], Key(Path, "load_option.name"));
  } else {
    Fail(Key(Path, "name"), "missing");
  }
  if (Out.Name.empty()) Fail(Key(Path, "name"), "empty");
  Out.Guid = V.contains("guid") ? ReadGuid(V["guid"], Key(Path, "guid")) : gEfiGlobalVariableGuid;
  // The default 7 contains the bit 0x2 that the check below demands, so only an explicit
  // "attributes" can fail it.
  Out.Attributes = 7;
  if (V.contains("attributes"))
    Out.Attributes = static_cast<uint32_t>(ReadUnsigned(V["attributes"], Key(Path, "attributes"), 0xFFFFFFFFu));
  // A stored variable is always reachable from boot services; runtime access implies it.
  if ((Out.Attributes & 0x2) == 0) Fail(Key(Path, "attributes"), "must include BOOTSERVICE_ACCESS (0x2)");

  // Each contains() adds 0 or 1, so Forms counts the content keys present. Exactly one is allowed,
  // because the if/else chain below would otherwise ignore the others without a word.
  int Forms = V.contains("data") + V.contains("u16") + V.contains("load_option");
  if (Forms == 0) Fail(Path, "no content: give one of \"data\", \"u16\", \"load_option\"");
  if (Forms > 1) Fail(Path, "more than one of \"data\", \"u16\", \"load_option\"");
  const std::string TooLarge = "larger than " + std::to_string(kMaxVariableBytes) + " bytes";
  if (V.contains("data")) {
    // Refuses oversized text before it is decoded. Three characters per byte leave room for two
    // digits and one blank; the exact limit is checked on the decoded bytes. A value that is not a
    // string passes through to ReadHex, which reports its type.
    if (V["data"].is_string() && V["data"].get_ref<const std::string &>().size() > 3 * kMaxVariableBytes)
      Fail(Key(Path, "data"), TooLarge);
    Out.Data = ReadHex(V["data"], Key(Path, "data"));
    if (Out.Data.size() > kMaxVariableBytes) Fail(Key(Path, "data"), TooLarge);
  } else if (V.contains("u16")) {
    const json &A = V["u16"];
    if (!A.is_array()) Fail(Key(Path, "u16"), std::string("expected an array, got ") + TypeName(A));
    // Each element becomes two bytes, hence half the byte limit, tested before memory is reserved.
    if (A.size() > kMaxVariableBytes / 2) Fail(Key(Path, "u16"), TooLarge);
    Out.Data.reserve(A.size() * 2);
    for (size_t i = 0; i < A.size(); ++i) {
      uint16_t N = static_cast<uint16_t>(ReadUnsigned(A[i], Index(Key(Path, "u16"), i), 0xFFFF));
      // Low byte first: [1, 2] becomes 01 00 02 00.
      Out.Data.push_back(static_cast<uint8_t>(N));
      Out.Data.push_back(static_cast<uint8_t>(N >> 8));
    }
  } else {
    Out.Data = EncodeLoadOptionEntry(V["load_option"], Key(Path, "load_option"));
    if (Out.Data.size() > kMaxVariableBytes) Fail(Key(Path, "load_option"), TooLarge);
  }
  if (Out.Data.empty()) Fail(Path, "empty data (a variable holds at least one byte)");
  return Out;
}

// What is "index" or "value" and only words the message. One digit is enough, so "E" reads as 14,
// the same as "0E". The check must precede std::stoul, which throws its own exceptions on bad text
// and also accepts signs and leading blanks.
uint8_t ReadHexByte(const std::string &Text, const std::string &Path, const char *What) {
  if (Text.empty() || Text.size() > 2 || !std::all_of(Text.begin(), Text.end(), [](char C) { return HexValue(C) >= 0; }))
    Fail(Path, std::string(What) + " \"" + Text + "\" is not one or two hex digits");
  return static_cast<uint8_t>(std::stoul(Text, nullptr, 16));
}

// Fills Out with only the bytes the file names. Size is 256 or 128, so "80" (128) is accepted in
// the upper bank and refused in the lower one.
void ReadCmosBank(const json &Bank, const std::string &Path, unsigned Size, std::map<uint8_t, uint8_t> *Out) {
  if (!Bank.is_object()) Fail(Path, std::string("expected an object, got ") + TypeName(Bank));
  for (auto It = Bank.begin(); It != Bank.end(); ++It) {
    std::string P = Key(Path, It.key());
    uint8_t Index = ReadHexByte(It.key(), P, "index");
    if (Index >= Size) Fail(P, "index beyond the bank's " + std::to_string(Size) + " bytes");
    uint8_t Value = ReadHexByte(ReadString(It.value(), P), P, "value");
    // JsonGuard has already refused identical keys, but different spellings of one index, such as
    // "E", "0E" and "0e", reach this point as separate members.
    if (Out->count(Index)) Fail(P, "index given twice");
    (*Out)[Index] = Value;
  }
}

// The keys of "platform" read here (emulator/machine_keys.h).
const MachineKeys kVariableStorePlatformKeys("platform", {
    {"variable_store_bytes", R"("variable_store_bytes": 65536  (the store's capacity))"},
    {"max_variable_bytes", R"("max_variable_bytes": 32768  (the largest variable; default 64 KiB))"},
});

// "platform": "variable_store_bytes" and "max_variable_bytes"; the file's own variables must fit.
void ReadVariableStoreLimits(const json &Platform, MachineDescription *D) {
  // Upper bound for both sizes, 1 GiB; a value this small fits size_t even where that is 32 bits
  // wide.
  constexpr uint64_t kLimit = uint64_t(1) << 30;
  if (Platform.contains("variable_store_bytes"))
    D->VariableStoreBytes =
        static_cast<size_t>(ReadUnsigned(Platform["variable_store_bytes"], "platform.variable_store_bytes", kLimit));
  if (Platform.contains("max_variable_bytes")) {
    D->MaxVariableBytes =
        static_cast<size_t>(ReadUnsigned(Platform["max_variable_bytes"], "platform.max_variable_bytes", kLimit));
    // One name character and one data byte make the smallest variable ReadVariable lets through; a
    // lower limit could not hold any variable.
    if (D->MaxVariableBytes < VariableStore::EntryBytes(1, 1))
      Fail("platform.max_variable_bytes",
           "below " + std::to_string(VariableStore::EntryBytes(1, 1)) + ", the size of the smallest variable");
  }
  // Runs for a file without "platform" too, so the variables are then measured against the limits
  // D already holds. Sizes come from VariableStore::EntryBytes, which takes the name length as
  // well as the data, so a variable can exceed the limit although its data alone is below it.
  size_t Total = 0;
  for (size_t i = 0; i < D->Variables.size(); ++i) {
    const StoredVariable &V = D->Variables[i];
    const size_t Bytes = VariableStore::EntryBytes(V.Name.size(), V.Data.size());
    if (Bytes > D->MaxVariableBytes)
      Fail(Index("variables", i), "takes " + std::to_string(Bytes) + " bytes in the store, above max_variable_bytes " +
                                      std::to_string(D->MaxVariableBytes));
    Total += Bytes;
  }
  // A VariableStoreBytes of 0 turns the total check off; the limit on each single variable still
  // applies.
  if (D->VariableStoreBytes != 0 && Total > D->VariableStoreBytes)
    Fail("platform.variable_store_bytes", "the file's variables take " + std::to_string(Total) +
                                              " bytes in the store, more than its " +
                                              std::to_string(D->VariableStoreBytes));
}

// Reads JSON text once without building it, refusing what nlohmann's parser would take silently
// or build without bound: a key given twice in one object (the parser keeps the last) and nesting
// deeper than kMaxNesting. Linear in the text; syntax errors are left to the parse that follows.
class JsonGuard : public nlohmann::json_sax<json> {
 public:
  // Scalars matter to the guard only as array elements, which Element counts for the error path.
  // Returning true tells the parser to go on.
  bool null() override { return Element(); }
  bool boolean(bool) override { return Element(); }
  bool number_integer(number_integer_t) override { return Element(); }
  bool number_unsigned(number_unsigned_t) override { return Element(); }
  bool number_float(number_float_t, const string_t &) override { return Element(); }
  bool string(string_t &) override { return Element(); }
  bool binary(binary_t &) override { return Element(); }
  bool start_object(std::size_t) override { return Open(false); }
  bool start_array(std::size_t) override { return Open(true); }
  bool end_object() override { return Close(); }
  bool end_array() override { return Close(); }
  bool key(string_t &Name) override {
    // A key event comes only inside an object, so the innermost frame is that object. F.Key is set
    // before the duplicate test so that PathTo names the repeated key: for {"a": [{"x": 1, "x":
    // 2}]} the path is a[0].x.
    Frame &F = Stack_.back();
    F.Key = Name;
    if (!F.Keys.insert(Name).second) Fail(PathTo(Stack_.size()), "key given twice in one object");
    return true;
  }
  // Returning false stops the pass without throwing, since the second parse reports the syntax
  // error.
  bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &) override { return false; }

 private:
  struct Frame {
    bool IsArray = false;
    // Starts at -1 because Element increments it as a value begins, so the first element is 0.
    long Index = -1;  // arrays: the element being read
    std::string Key;  // objects: the member being read
    // Keys seen so far in this one object. The frame is popped at the object's end, so the same
    // key in a sibling object is no duplicate.
    std::set<std::string> Keys;
  };
  // Joins the outermost Frames levels into a path. With no frames, or only empty names, it gives
  // "(top level)".
  std::string PathTo(size_t Frames) const {
    std::string P;
    for (size_t i = 0; i < Frames; ++i)
      P = Stack_[i].IsArray ? Index(P, static_cast<size_t>(Stack_[i].Index)) : Key(P, Stack_[i].Key);
    return P.empty() ? std::string("(top level)") : P;
  }
  // Must run once for each value, containers included; a missed call would shift the indexes in
  // later error paths.
  bool Element() {
    if (!Stack_.empty() && Stack_.back().IsArray) ++Stack_.back().Index;
    return true;
  }
  bool Open(bool IsArray) {
    // Counts the new container in its parent array, so it has to come before the push makes the
    // new frame the innermost one.
    Element();
    // Tested before the push: 64 open containers are accepted and the 65th is refused, with the
    // path of the place where it opens.
    if (Stack_.size() >= kMaxNesting)
      Fail(PathTo(Stack_.size()), "nested deeper than " + std::to_string(kMaxNesting) + " levels");
    Stack_.push_back(Frame{});
    Stack_.back().IsArray = IsArray;
    return true;
  }
  bool Close() {
    Stack_.pop_back();
    return true;
  }
  std::vector<Frame> Stack_;
};

// Throws BadInput for what the guard refuses and json::exception for bad syntax. Both passes must
// take the same options: a guard that did not skip comments would stop at the first one and leave
// repeated keys after it unnoticed.
json ParseGuarded(const std::string &Text) {
  JsonGuard Guard;
  // False on a syntax error: the parse below reports it with the parser's own message.
  (void)json::sax_parse(Text, &Guard, json::input_format_t::json, /*strict=*/true, /*ignore_comments=*/true);
  return json::parse(Text, nullptr, /*allow_exceptions=*/true, /*ignore_comments=*/true);
}

// Fills D section by section and throws BadInput at the first fault. D may be half filled then,
// which is why the caller passes a local object.
void Parse(const json &Doc, MachineDescription *D) {
  if (!Doc.is_object()) Fail("(top level)", std::string("expected an object, got ") + TypeName(Doc));
  {
    // Keys are checked before any section is read, so a key refused here is reported ahead of
    // faults in the values.
    std::string Where, What;
    if (!CheckMachineKeys(Doc, &Where, &What)) Fail(Where, What);
  }
  D->Document = Doc;

  if (Doc.contains("variables")) {
    const json &Vars = Doc["variables"];
    if (!Vars.is_array()) Fail("variables", std::string("expected an array, got ") + TypeName(Vars));
    // Keyed by the decoded GUID, so "global" and the same GUID written out count as equal. One
    // name under two GUIDs is two variables and is allowed. The stored index lets the message
    // point to the first one.
    std::map<std::pair<std::string, std::u16string>, size_t> Seen;  // (guid, name) -> index
    for (size_t i = 0; i < Vars.size(); ++i) {
      StoredVariable V = ReadVariable(Vars[i], Index("variables", i));
      auto [It, New] = Seen.insert({{GuidToString(V.Guid), V.Name}, i});
      if (!New) Fail(Index("variables", i), "same name and guid as variables[" + std::to_string(It->second) + "]");
      D->Variables.push_back(std::move(V));
    }
  }

  if (Doc.contains("cmos")) {
    const json &C = Doc["cmos"];
    if (!C.is_object()) Fail("cmos", std::string("expected an object, got ") + TypeName(C));
    // Needed because the two contains() tests below would pass over a misspelled bank silently.
    for (auto It = C.begin(); It != C.end(); ++It)
      if (It.key() != "upper" && It.key() != "lower") Fail(Key("cmos", It.key()), "unknown bank (upper or lower)");
    if (C.contains("upper")) ReadCmosBank(C["upper"], "cmos.upper", 256, &D->CmosUpper);
    if (C.contains("lower")) ReadCmosBank(C["lower"], "cmos.lower", 128, &D->CmosLower);
  }

  if (Doc.contains("drivers")) {
    const json &A = Doc["drivers"];
    if (!A.is_array()) Fail("drivers", std::string("expected an array, got ") + TypeName(A));
    // A given list replaces the one D starts with instead of adding to it, and an empty array
    // leaves no drivers. The order in the file is kept.
    D->Drivers.clear();
    for (size_t i = 0; i < A.size(); ++i) {
      const std::string &Name = ReadString(A[i], Index("drivers", i));
      if (!IsKnownDriver(Name)) Fail(Index("drivers", i), "unknown driver \"" + Name + "\"");
      if (std::find(D->Drivers.begin(), D->Drivers.end(), Name) != D->Drivers.end())
        Fail(Index("drivers", i), "driver \"" + Name + "\" named twice");
      D->Drivers.push_back(Name);
    }
  }

  if (Doc.contains("boots")) {
    D->Boots = static_cast<unsigned>(ReadUnsigned(Doc["boots"], "boots", kMaxBoots));
    if (D->Boots == 0) Fail("boots", "at least one boot");
  }

  {
    std::string Error;
    // Local to this block: the boot moments are parsed here only to refuse bad ones, while the
    // answers are kept in D.
    BootMomentPlan Moments;
    if (!ParseBootMoments(Doc, &Moments, &Error) || !ParseAnswers(Doc, &D->Answers, &Error)) {
      size_t Colon = Error.find(": ");
      Fail(Error.substr(0, Colon), Error.substr(Colon + 2));
    }
  }

  if (Doc.contains("platform")) {
    if (!Doc["platform"].is_object()) Fail("platform", std::string("expected an object, got ") + TypeName(Doc["platform"]));
    // The section parsers below read this copy, each into its own part of D, and the first failure
    // ends the parse.
    D->Platform = Doc["platform"];
    std::string Where, What;
    if (!ParsePiPlatform(D->Platform, &D->Pi, &Where, &What)) Fail(Where, What);
    if (!ParseSmmPlatform(D->Platform, &D->Smm, &Where, &What)) Fail(Where, What);
    std::string Error;
    if (!ParseHardwareDescription(D->Platform, D->BaseDir, &D->Hardware, &Error)) {
      // This parser returns one string where the others give place and reason apart. It is split
      // at the first ": " so that Fail can join it again; text without that mark is reported under
      // "platform".
      size_t Colon = Error.find(": ");
      Fail(Colon == std::string::npos ? "platform" : Error.substr(0, Colon),
           Colon == std::string::npos ? Error : Error.substr(Colon + 2));
    }
    // Also handed D->Hardware, so it comes after ParseHardwareDescription has filled that.
    if (!ParseCsmDescription(D->Platform, &D->Csm, &D->Hardware, &Where, &What)) Fail(Where, What);
    if (!ParseCredentials(D->Platform, &D->Credentials, &Where, &What)) Fail(Where, What);
    if (!ParseAuthPlatform(D->Platform, &D->Auth, &Where, &What)) Fail(Where, What);
    if (!ParseSetupSecurity(D->Platform, &D->SetupSecurity, &Where, &What)) Fail(Where, What);
    if (!ParseBootComponents(D->Platform, &D->BootComponents, &Where, &What)) Fail(Where, What);
    if (!ParseSetupComponents(D->Platform, &D->SetupComponents, &Where, &What)) Fail(Where, What);
    if (!ParseSmbiosTable(D->Platform, &D->Smbios, &Where, &What)) Fail(Where, What);
    if (!ParseFirmwareBootManager(D->Platform, &D->FirmwareBootManager, &Where, &What)) Fail(Where, What);
  }
  // Last because it measures D->Variables against limits from D->Platform, and both must have been
  // read.
  ReadVariableStoreLimits(D->Platform, D);
}

}  // namespace

bool IsKnownDriver(const std::string &Name) {
  return std::find(kAllDrivers.begin(), kAllDrivers.end(), Name) != kAllDrivers.end();
}

// High holds the first digit of a pair, or -1 between bytes. "01 02ff" gives 01 02 FF, "0 1" fails
// at position 1 because the blank splits a byte, and "012" fails for its odd digit. Empty text
// succeeds with no bytes. After a failure Bytes may hold the bytes decoded so far.
bool ParseHexBytes(const std::string &Text, std::vector<uint8_t> *Bytes, std::string *Reason) {
  Bytes->clear();
  int High = -1;
  for (size_t i = 0; i < Text.size(); ++i) {
    char C = Text[i];
    if (C == ' ' || C == '\t' || C == '\n') {
      if (High >= 0) {
        *Reason = "hex byte split by a space at position " + std::to_string(i);
        return false;
      }
      continue;
    }
    int V = HexValue(C);
    if (V < 0) {
      *Reason = std::string("'") + C + "' at position " + std::to_string(i) + " is not a hex digit";
      return false;
    }
    if (High < 0) {
      High = V;
    } else {
      // For "7f", High is 7 and V is 15, so 7 << 4 | 15 gives 0x7F.
      Bytes->push_back(static_cast<uint8_t>(High << 4 | V));
      High = -1;
    }
  }
  if (High >= 0) {
    *Reason = "odd number of hex digits";
    return false;
  }
  return true;
}

// Two lowercase digits per byte with no separators, a form ParseHexBytes reads back to the same
// bytes.
std::string HexLower(const uint8_t *Data, size_t Size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string S;
  S.reserve(Size * 2);
  for (size_t i = 0; i < Size; ++i) {
    S.push_back(kDigits[Data[i] >> 4]);
    S.push_back(kDigits[Data[i] & 0xF]);
  }
  return S;
}

// Lays out attributes, path length, description with a 16-bit NUL, path, optional data and the
// optional trailer, numbers low byte first. Attributes 1, description "A", path 7fff0400 and no
// trailer give 01000000 0400 4100 0000 7fff0400, 14 bytes; the trailer would add 8. Nothing is
// checked here: the caller must keep the path within 65535 bytes and the description free of NUL.
std::vector<uint8_t> EncodeLoadOption(uint32_t Attributes, const std::u16string &Description,
                                      const std::vector<uint8_t> &FilePath, const std::vector<uint8_t> &OptionalData,
                                      bool Trailer, uint32_t Tag) {
  std::vector<uint8_t> Out;
  auto Put32 = [&Out](uint32_t V) {
    for (int i = 0; i < 4; ++i) Out.push_back(static_cast<uint8_t>(V >> (8 * i)));
  };
  Put32(Attributes);
  Out.push_back(static_cast<uint8_t>(FilePath.size()));
  Out.push_back(static_cast<uint8_t>(FilePath.size() >> 8));
  for (char16_t C : Description) {
    Out.push_back(static_cast<uint8_t>(C));
    Out.push_back(static_cast<uint8_t>(C >> 8));
  }
  // Terminates the description and is written even when that is empty, since the path begins right
  // after it.
  Out.push_back(0);
  Out.push_back(0);
  Out.insert(Out.end(), FilePath.begin(), FilePath.end());
  Out.insert(Out.end(), OptionalData.begin(), OptionalData.end());
  if (Trailer) {
    Put32(Tag);
    Put32(kOptionSignature);
  }
  return Out;
}

// For text that comes without a file: the base directory is left empty.
bool ParseMachineDescription(const std::string &Text, MachineDescription *Out, std::string *Error) {
  return ParseMachineDescription(Text, std::string(), Out, Error);
}

bool ParseMachineDescription(const std::string &Text, const std::string &BaseDir, MachineDescription *Out,
                             std::string *Error) {
  // Checked before parsing, for callers that did not come through LoadMachineFile and its own size
  // limit.
  if (Text.size() > kMaxMachineFileBytes) {
    *Error = "(top level): larger than " + std::to_string(kMaxMachineFileBytes) + " bytes";
    return false;
  }
  json Doc;
  try {
    Doc = ParseGuarded(Text);
  } catch (const BadInput &B) {
    *Error = B.Path + ": " + B.What;
    return false;
  } catch (const json::exception &E) {
    *Error = "(top level): not valid JSON: " + std::string(E.what());
    return false;
  }
  // Built apart from Out and moved there only after the whole parse has succeeded, so a failure
  // leaves the caller's description as it was.
  MachineDescription D;
  D.BaseDir = BaseDir;
  try {
    Parse(Doc, &D);
  } catch (const BadInput &B) {
    *Error = B.Path + ": " + B.What;
    return false;
  }
  *Out = std::move(D);
  return true;
}

// Reads the file, then parses it with the file's directory as base. Errors get the file path in
// front, as in "dir/m.json: boots: at least one boot".
bool LoadMachineFile(const std::string &Path, MachineDescription *Out, std::string *Error) {
  std::string Text, Reason;
  if (!ReadRegularFile(Path, kMaxMachineFileBytes, &Text, &Reason)) {
    *Error = Path + ": " + Reason;
    return false;
  }
  size_t Slash = Path.find_last_of('/');
  // "dir/m.json" gives "dir" and "m.json" gives ".". For "/m.json" the slash is at 0 and one
  // character is kept, giving "/" rather than an empty string.
  std::string BaseDir = Slash == std::string::npos ? std::string(".") : Path.substr(0, Slash == 0 ? 1 : Slash);
  if (!ParseMachineDescription(Text, BaseDir, Out, Error)) {
    *Error = Path + ": " + *Error;
    return false;
  }
  return true;
}

// Copies the description into the machine and reports no errors; the limits on variables and CMOS
// indexes were enforced during parsing, so a description built by hand has to keep them itself.
void ApplyMachineDescription(const MachineDescription &D, Machine &M) {
  M.Variables().PutAll(D.Variables);
  M.Variables().SetCapacity(D.VariableStoreBytes);
  M.Variables().SetMaxVariableBytes(D.MaxVariableBytes);
  // Writes only the listed bytes; the rest of each bank keeps its contents.
  for (const auto &[Index, Value] : D.CmosUpper) M.CmosBanks().Upper[Index] = Value;
  for (const auto &[Index, Value] : D.CmosLower) M.CmosBanks().Lower[Index] = Value;
  M.Pi().SetDescription(D.Pi);
  M.Smm().SetDescription(D.Smm);
  M.Devices().SetDescription(D.Hardware);
  M.Csm().SetDescription(D.Csm);
  M.BootComponents().SetDescription(D.BootComponents);
  M.SetAnswerPlan(D.Answers);
  // Unlike the other parts, credentials are applied only if the description marks them as
  // described; otherwise this step leaves the machine alone.
  if (D.Credentials.Described) ApplyCredentials(D.Credentials, M);
  SetAuthPlatform(M, D.Auth);
  SetSetupSecurity(M, D.SetupSecurity);
  SetSmbiosTable(M, D.Smbios);
  M.FirmwareBootManager() = D.FirmwareBootManager;
  SetSetupComponents(M, D.SetupComponents);
}

// Reads a whole file of at most Limit bytes. On failure Reason is set without the path, which the
// caller adds, and Bytes may hold part of the content.
bool ReadRegularFile(const std::string &Path, size_t Limit, std::string *Bytes, std::string *Reason) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below anyway.
  int Fd = open(Path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (Fd < 0) {
    *Reason = "cannot read";
    return false;
  }
  struct stat St {};
  // Examines the open descriptor rather than the path, so the file checked is the one read below
  // even if the path is replaced meanwhile.
  bool Ok = fstat(Fd, &St) == 0;
  if (!Ok || !S_ISREG(St.st_mode)) {
    close(Fd);
    *Reason = Ok ? "not a regular file" : "cannot read";
    return false;
  }
  if (static_cast<uint64_t>(St.st_size) > Limit) {
    close(Fd);
    *Reason = "larger than " + std::to_string(Limit) + " bytes";
    return false;
  }
  Bytes->clear();
  // The reported size only reserves memory. The loop reads until end of file, so a file that
  // shrinks or grows within Limit meanwhile is still taken as read.
  Bytes->reserve(static_cast<size_t>(St.st_size));
  char Buffer[65536];
  while (true) {
    ssize_t N = read(Fd, Buffer, sizeof Buffer);
    if (N < 0) {
      close(Fd);
      *Reason = "cannot read";
      return false;
    }
    if (N == 0) break;
    if (Bytes->size() + static_cast<size_t>(N) > Limit) {  // grew while being read
      close(Fd);
      *Reason = "larger than " + std::to_string(Limit) + " bytes";
      return false;
    }
    Bytes->append(Buffer, static_cast<size_t>(N));
  }
  close(Fd);
  return true;
}

}  // namespace emu
