// The keys a machine file may use, declared next to the parser that reads them, one line per key.
// Host only.
//
// Every object of a machine file whose place has declarations is checked before anything is
// parsed: a key that no parser declared there is refused with its JSON path and the keys allowed
// there ("platform.dsks: unknown key; allowed here: boot_mode, csm, disks, ..."), so a misspelt
// key never passes silently. Adding a key to a parser is a one-line edit of its declaration:
//
//   // in emulator/pi_platform.cpp, next to the code that reads them
//   const emu::MachineKeys kPiPlatformKeys("platform", {
//       {"boot_mode", R"("boot_mode": 32)"},
//       {"hobs", R"("hobs": [{"guid": "...", "data": "0102"}])"},
//   });
//
// Several files may declare keys of the same place ("platform" is shared by the device, PI, SMM and
// CSM parsers); the keys allowed there are their union. A place is written as a path pattern:
//   ""                          the top level
//   "platform"                  the object under "platform"
//   "variables[]"               each object of the "variables" list
//   "variables[].load_option"   the "load_option" object of each of them
// Objects at places with no declaration (maps such as "cmos.upper", objects whose parser checks its
// own keys: they call UnknownKeyReason) are not checked here. A "comment" member whose value is a
// text is allowed in every object. The declarations also feed `bootsim --help` (one example each).
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace emu {

struct MachineKey {
  const char *Name;
  const char *Example;  // one short example of the key in use, for --help
};

// Declares keys of one place. Meant for namespace-scope constants of host code: the declaration
// registers itself when the program starts.
class MachineKeys {
 public:
  MachineKeys(const char *Place, std::initializer_list<MachineKey> Keys);
};

struct DeclaredPlace {
  std::string Place;
  std::vector<MachineKey> Keys;  // in declaration order, files in link order
};
// Every place with its keys, places sorted, keys sorted by name.
std::vector<DeclaredPlace> DeclaredMachineKeys();

// The reason given for an unknown key where a parser lists the keys of an object itself:
// "unknown key; allowed here: a, b, c".
std::string UnknownKeyReason(std::initializer_list<const char *> Known);
// A "comment" with a text value is allowed in every object of a machine file (notes for readers).
bool IsCommentMember(const std::string &Key, const nlohmann::json &Value);

// Checks every declared place of the document; false with the JSON path of the first unknown key
// (Where) and the reason with the allowed keys (What).
bool CheckMachineKeys(const nlohmann::json &Document, std::string *Where, std::string *What);

}  // namespace emu
