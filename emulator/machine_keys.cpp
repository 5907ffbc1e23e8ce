// Declared machine-file keys and the check of a document against them.
#include "emulator/machine_keys.h"

#include <algorithm>
#include <map>
#include <set>

namespace emu {

namespace {

struct Registry {
  std::map<std::string, std::vector<MachineKey>> Places;
};

// Function-local, so that declarations of any file may register during start-up in any order.
Registry &TheRegistry() {
  static Registry R;
  return R;
}

std::string AllowedText(const std::vector<MachineKey> &Keys) {
  std::set<std::string> Names;
  for (const MachineKey &K : Keys) Names.insert(K.Name);
  std::string S;
  for (const std::string &N : Names) S += (S.empty() ? "" : ", ") + N;
  return S;
}

struct Walk {
  const Registry &R;
  std::string Where, What;

  // Place: the pattern of Value's position; Path: its JSON path as errors print it.
  bool Check(const nlohmann::json &Value, const std::string &Place, const std::string &Path) {
    if (Value.is_array()) {
      for (size_t i = 0; i < Value.size(); ++i)
        if (!Check(Value[i], Place + "[]", Path + "[" + std::to_string(i) + "]")) return false;
      return true;
    }
    if (!Value.is_object()) return true;
    auto Declared = R.Places.find(Place);
    for (auto It = Value.begin(); It != Value.end(); ++It) {
      if (IsCommentMember(It.key(), It.value())) continue;
      const std::string Child = Path.empty() ? It.key() : Path + "." + It.key();
      if (Declared != R.Places.end()) {
        const std::vector<MachineKey> &Keys = Declared->second;
        bool Known = std::any_of(Keys.begin(), Keys.end(), [&](const MachineKey &K) { return It.key() == K.Name; });
        if (!Known) {
          Where = Child;
          What = "unknown key; allowed here: " + AllowedText(Keys);
          return false;
        }
      }
      // Below an undeclared place the keys are data (indexes, GUIDs, file names): the pattern
      // stops growing there, so nothing below it is checked by mistake.
      const std::string ChildPlace = Declared == R.Places.end() ? std::string("?") : (Place.empty() ? It.key() : Place + "." + It.key());
      if (!Check(It.value(), ChildPlace, Child)) return false;
    }
    return true;
  }
};

}  // namespace

std::string UnknownKeyReason(std::initializer_list<const char *> Known) {
  std::vector<MachineKey> Keys;
  for (const char *K : Known) Keys.push_back({K, ""});
  return "unknown key; allowed here: " + AllowedText(Keys);
}

bool IsCommentMember(const std::string &Key, const nlohmann::json &Value) {
  return Key == "comment" && Value.is_string();
}

MachineKeys::MachineKeys(const char *Place, std::initializer_list<MachineKey> Keys) {
  std::vector<MachineKey> &List = TheRegistry().Places[Place];
  List.insert(List.end(), Keys.begin(), Keys.end());
}

std::vector<DeclaredPlace> DeclaredMachineKeys() {
  std::vector<DeclaredPlace> Out;
  for (const auto &[Place, Keys] : TheRegistry().Places) {
    DeclaredPlace P{Place, Keys};
    std::stable_sort(P.Keys.begin(), P.Keys.end(),
                     [](const MachineKey &A, const MachineKey &B) { return std::string(A.Name) < B.Name; });
    Out.push_back(std::move(P));
  }
  return Out;
}

bool CheckMachineKeys(const nlohmann::json &Document, std::string *Where, std::string *What) {
  Walk W{TheRegistry(), {}, {}};
  if (W.Check(Document, "", "")) return true;
  *Where = W.Where;
  *What = W.What;
  return false;
}

}  // namespace emu
