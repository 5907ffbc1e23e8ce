// Settled in one boot: on every machine of machines/ (and the two machines with short-form
// options on several disks, with and without an inventory), Sequencer alone runs three boots.
// Without QuickStart no boot is a fast one, so each is a full pass; once the first has brought
// options, lists and BootOrder in line, a later full pass finds nothing to change and makes no
// SetVariable call. The boot step of machines that boot (its BootCurrent record) is not part of
// the pass and is not counted.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

struct BootsimRun {
  int ExitCode = -1;
  std::string Out;
  std::string Trace;
};

BootsimRun Bootsim(const std::string &Machine, int Boots, bool Trace) {
  char Template[] = "/tmp/settle_test_XXXXXX";
  const int Fd = mkstemp(Template);
  BootsimRun R;
  if (Fd < 0) return R;
  close(Fd);
  const std::string Command = std::string("'") + ZQ_BUILD_DIR "/bootsim' run '" + Machine + "' --boots " +
                              std::to_string(Boots) + " --drivers Sequencer " + (Trace ? "--trace" : "--json") +
                              " 2>'" + Template + "'";
  FILE *P = popen(Command.c_str(), "r");
  if (P != nullptr) {
    char Buffer[4096];
    size_t N;
    while ((N = fread(Buffer, 1, sizeof(Buffer), P)) > 0) R.Out.append(Buffer, N);
    const int Status = pclose(P);
    R.ExitCode = WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
  }
  std::ifstream E(Template);
  std::stringstream S;
  S << E.rdbuf();
  R.Trace = S.str();
  unlink(Template);
  return R;
}

// The SetVariable lines of the trace, per boot (index 0 is boot 1).
std::vector<std::vector<std::string>> WritesPerBoot(const std::string &Trace) {
  std::vector<std::vector<std::string>> Boots;
  std::istringstream In(Trace);
  std::string Line;
  while (std::getline(In, Line)) {
    if (Line == "BeginBoot") Boots.emplace_back();
    if (Boots.empty() || Line.rfind("SetVariable(", 0) != 0) continue;
    if (Line.rfind("SetVariable(L\"BootCurrent\"", 0) == 0) continue;  // the boot step's record
    Boots.back().push_back(Line);
  }
  return Boots;
}

std::vector<std::string> Machines() {
  std::vector<std::string> Paths;
  for (const auto &E : std::filesystem::recursive_directory_iterator(ZQ_SOURCE_DIR "/machines"))
    if (E.is_regular_file() && E.path().extension() == ".json") Paths.push_back(E.path().string());
  std::sort(Paths.begin(), Paths.end());
  return Paths;
}

}  // namespace

TEST(SettledInOneBoot, EveryFullPassAfterTheFirstMakesNoWrite) {
  const std::vector<std::string> Paths = Machines();
  ASSERT_GE(Paths.size(), 10u);
  for (const std::string &Path : Paths) {
    SCOPED_TRACE(Path);
    const BootsimRun R = Bootsim(Path, 3, true);
    ASSERT_EQ(R.ExitCode, 0) << R.Trace.substr(0, 2000);
    const auto Boots = WritesPerBoot(R.Trace);
    ASSERT_EQ(Boots.size(), 3u);
    // A machine with the platform's own boot manager gets that boot manager's automatic options
    // only after the first pass; the second takes them as the devices' options and drops its own
    // (tests/scenarios/firmware_settle_test.cpp).
    const bool SecondPass = Path.find("firmware-settle") != std::string::npos;
    for (size_t b = SecondPass ? 2 : 1; b < Boots.size(); ++b) {
      std::string Listed;
      for (const std::string &W : Boots[b]) Listed += W + "\n";
      EXPECT_TRUE(Boots[b].empty()) << "boot " << b + 1 << " wrote:\n" << Listed;
    }
  }
}

// The name of the variable a SetVariable trace line writes (empty when the line is no such call).
std::string WrittenName(const std::string &Line) {
  const std::string Prefix = "SetVariable(L\"";
  if (Line.rfind(Prefix, 0) != 0) return "";
  const size_t End = Line.find('"', Prefix.size());
  return End == std::string::npos ? "" : Line.substr(Prefix.size(), End - Prefix.size());
}

bool IsOptionOrBackupName(const std::string &Name) {
  if (Name.rfind("Boot", 0) != 0 || (Name.size() != 8 && Name.size() != 12)) return false;
  return Name.find_first_not_of("0123456789abcdefABCDEF", 4) == std::string::npos;
}

// Write once: in every pass, each Boot#### and each backup "Boot%08x" gets at most one SetVariable
// call, whatever the pass does with it (created, backed up, taken over, tagged, deleted). The
// machines with an inventory are the ones where a device run takes options over and adopts them.
TEST(SettledInOneBoot, EveryOptionAndBackupIsWrittenAtMostOncePerPass) {
  for (const std::string &Path : Machines()) {
    SCOPED_TRACE(Path);
    const BootsimRun R = Bootsim(Path, 2, true);
    ASSERT_EQ(R.ExitCode, 0) << R.Trace.substr(0, 2000);
    const auto Boots = WritesPerBoot(R.Trace);
    for (size_t b = 0; b < Boots.size(); ++b) {
      std::map<std::string, int> Calls;
      for (const std::string &W : Boots[b]) {
        const std::string Name = WrittenName(W);
        if (IsOptionOrBackupName(Name)) ++Calls[Name];
      }
      for (const auto &[Name, Count] : Calls) EXPECT_EQ(Count, 1) << "boot " << b + 1 << ": " << Name;
    }
  }
}

// The first boot that sees a short-form option's disk settles it: no option is created for the
// disk only to be folded into the short-form one later, and each option is written at most a few
// times (its backup and its tag).
TEST(SettledInOneBoot, ShortFormOptionsOnSeveralDisksAreSettledByTheFirstBoot) {
  const BootsimRun R = Bootsim(ZQ_SOURCE_DIR "/machines/short-form-disks.json", 2, false);
  ASSERT_EQ(R.ExitCode, 0);
  const nlohmann::json J = nlohmann::json::parse(R.Out);
  ASSERT_EQ(J["boots"].size(), 2u);
  size_t ShortForm = 0, Backups = 0;
  for (const auto &V : J["boots"][0]["variables"]) {
    const std::string Name = V["name"];
    if (Name.size() == 12 && Name.rfind("Boot", 0) == 0) ++Backups;
    if (Name.size() == 8 && Name.rfind("Boot", 0) == 0 && V["data"].get<std::string>().find("04012a00") != std::string::npos)
      ++ShortForm;
  }
  EXPECT_EQ(ShortForm, 6u) << "the six short-form options stay";
  EXPECT_EQ(Backups, 6u) << "each keeps its disk's record as its backup";
  const uint64_t Writes = J["boots"][0]["counters"]["set_variable"];
  // Per short-form option its backup and its tag; per other new device option (three whole disks
  // with another description, one network device) the option and its BootOrder entry; the lists,
  // the setup text and map, the expansion cache and the pass marker once.
  EXPECT_LE(Writes, 6u * 2 + 4u * 2 + 8u);
  EXPECT_EQ(J["boots"][1]["counters"]["set_variable"], 0u);
}
