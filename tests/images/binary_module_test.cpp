// The binary modules next to the .efi images: each INF names its driver, a fixed FILE_GUID of its
// own, the image and the dependency-expression file beside it; the compiled expression is well
// formed and asks for the protocols its [Depex] section names.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "emulator/emulator.h"
#include "platform/guids.h"

namespace {

const char *const kDrivers[] = {"Sequencer", "QuickStart", "Rescuer", "Configurator", "Gatekeeper"};

std::string EfiDir() { return std::string(ZQ_BUILD_DIR) + "/../efi/"; }

std::string Trim(const std::string &S) {
  size_t B = S.find_first_not_of(" \t\r"), E = S.find_last_not_of(" \t\r");
  return B == std::string::npos ? std::string() : S.substr(B, E - B + 1);
}

// Section name -> its lines (comments and blank lines dropped).
std::map<std::string, std::vector<std::string>> ParseInf(const std::string &Path) {
  std::map<std::string, std::vector<std::string>> Sections;
  std::ifstream In(Path);
  std::string Line, Section;
  while (std::getline(In, Line)) {
    Line = Trim(Line.substr(0, Line.find('#')));
    if (Line.empty()) continue;
    if (Line.front() == '[' && Line.back() == ']') {
      Section = Line.substr(1, Line.size() - 2);
      Sections[Section];
      continue;
    }
    Sections[Section].push_back(Line);
  }
  return Sections;
}

std::map<std::string, std::string> Defines(const std::vector<std::string> &Lines) {
  std::map<std::string, std::string> D;
  for (const std::string &L : Lines) {
    size_t Eq = L.find('=');
    if (Eq != std::string::npos) D[Trim(L.substr(0, Eq))] = Trim(L.substr(Eq + 1));
  }
  return D;
}

// The GUIDs a compiled expression pushes, in order; empty when it is not PUSH (AND PUSH)* ... END
// with exactly one value left.
std::vector<EFI_GUID> DepexGuids(const std::string &Bytes) {
  std::vector<EFI_GUID> Guids;
  size_t Stack = 0, At = 0;
  while (At < Bytes.size()) {
    uint8_t Op = static_cast<uint8_t>(Bytes[At++]);
    if (Op == 0x02) {  // PUSH
      if (Bytes.size() - At < 16) return {};
      EFI_GUID G;
      memcpy(&G, Bytes.data() + At, 16);
      Guids.push_back(G);
      At += 16;
      ++Stack;
    } else if (Op == 0x03) {  // AND
      if (Stack < 2) return {};
      --Stack;
    } else if (Op == 0x08) {  // END
      return Stack == 1 && At == Bytes.size() ? Guids : std::vector<EFI_GUID>{};
    } else {
      return {};
    }
  }
  return {};
}

TEST(BinaryModule, EachDriverHasItsInfAndDependencyExpression) {
  std::set<std::string> FileGuids;
  for (const char *Name : kDrivers) {
    SCOPED_TRACE(Name);
    const std::string Inf = EfiDir() + Name + ".inf";
    ASSERT_TRUE(std::ifstream(Inf).good()) << Inf << " (build the firmware target first: make efi)";
    auto Sections = ParseInf(Inf);
    std::map<std::string, std::string> D = Defines(Sections["Defines"]);
    EXPECT_EQ(D["BASE_NAME"], Name);
    EXPECT_EQ(D["MODULE_TYPE"], "DXE_DRIVER");
    EXPECT_EQ(D["INF_VERSION"].rfind("0x0001", 0), 0u);
    EFI_GUID G;
    EXPECT_TRUE(D["FILE_GUID"].size() == 36 && emu::ParseGuid(D["FILE_GUID"], &G)) << D["FILE_GUID"];
    EXPECT_TRUE(FileGuids.insert(D["FILE_GUID"]).second) << "FILE_GUID shared with another driver";

    // [Binaries.X64]: TYPE|file|*, both files beside the INF.
    std::map<std::string, std::string> Files;
    for (const std::string &L : Sections["Binaries.X64"]) {
      size_t Bar = L.find('|'), Bar2 = L.find('|', Bar + 1);
      ASSERT_NE(Bar, std::string::npos) << L;
      Files[L.substr(0, Bar)] = L.substr(Bar + 1, Bar2 == std::string::npos ? std::string::npos : Bar2 - Bar - 1);
    }
    EXPECT_EQ(Files["PE32"], std::string(Name) + ".efi");
    EXPECT_EQ(Files["DXE_DEPEX"], std::string(Name) + ".depex");
    EXPECT_TRUE(std::ifstream(EfiDir() + Files["PE32"]).good());

    // The compiled expression: the variable architectural protocols, as [Depex] says.
    ASSERT_EQ(Sections["Depex"].size(), 1u);
    EXPECT_EQ(Sections["Depex"][0], "gEfiVariableArchProtocolGuid AND gEfiVariableWriteArchProtocolGuid");
    std::ifstream In(EfiDir() + Files["DXE_DEPEX"], std::ios::binary);
    std::stringstream S;
    S << In.rdbuf();
    std::vector<EFI_GUID> Pushed = DepexGuids(S.str());
    ASSERT_EQ(Pushed.size(), 2u) << "not a well-formed expression of two GUIDs";
    EXPECT_TRUE(Pushed[0] == gEfiVariableArchProtocolGuid);
    EXPECT_TRUE(Pushed[1] == gEfiVariableWriteArchProtocolGuid);
  }
}

}  // namespace
