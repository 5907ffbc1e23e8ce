// Hostile machine files: each is refused with the JSON path of the bad part and a reason, never
// a crash, a hang or unbounded growth. One table of cases.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "emulator/machine_file.h"

namespace {

// One row of the table. Prefix pins the JSON path and the start of the reason; Contains is for
// text whose place in the message is not fixed, such as one name in a list of allowed keys.
struct Hostile {
  std::string Name;
  std::string Text;       // the machine file
  std::string Prefix;     // the message starts with this
  std::string Contains;   // and holds this (may be empty)
};

std::string Repeat(const std::string &S, size_t N) {
  std::string R;
  R.reserve(S.size() * N);
  for (size_t i = 0; i < N; ++i) R += S;
  return R;
}

// Path is pasted into the JSON unescaped, so it must hold no quote or backslash. The doubled
// backslash in the key is JSON's escape for one, and the expected error paths show it single.
std::string Disk(const std::string &Path) {
  return R"({"platform": {"usb": [{"id": "stick", "port": 2, "scheme": "mbr", "partitions": [{"type": 12, "size_mib": 1,
           "files": {"\\A.BIN": {"path": ")" + Path + R"("}}}]}]}})";
}

// Entry is raw JSON and becomes the whole inventory value. The USB stick is declared alongside so
// that entries naming the device "stick" have something to refer to.
std::string Inventory(const std::string &Entry) {
  return R"({"platform": {"usb": [{"id": "stick", "port": 2, "size_mib": 1}], "inventory": )" + Entry + "}}";
}

class HostileMachineFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char Template[] = "/tmp/hostile_machine_XXXXXX";
    ASSERT_NE(mkdtemp(Template), nullptr);
    Dir_ = Template;
    Fifo_ = Dir_ + "/fifo";
    // Opening a FIFO for reading blocks while it has no writer, so code that opened it plainly
    // before checking its type would hang the test.
    ASSERT_EQ(mkfifo(Fifo_.c_str(), 0600), 0);
    Large_ = Dir_ + "/large.json";
    std::ofstream(Large_) << " ";
    ASSERT_EQ(truncate(Large_.c_str(), static_cast<off_t>(emu::kMaxMachineFileBytes) + 1), 0);  // sparse
    Huge_ = Dir_ + "/huge.bin";
    std::ofstream(Huge_) << " ";
    // One byte above the limit for host files. Extending with truncate leaves a hole, so the size
    // costs next to no disk space or time.
    ASSERT_EQ(truncate(Huge_.c_str(), static_cast<off_t>(emu::kMaxHostFileBytes) + 1), 0);
  }
  // The files go first, since rmdir removes only an empty directory.
  void TearDown() override {
    unlink(Fifo_.c_str());
    unlink(Large_.c_str());
    unlink(Huge_.c_str());
    rmdir(Dir_.c_str());
  }
  std::string Dir_, Fifo_, Large_, Huge_;
};

TEST_F(HostileMachineFile, IsRefusedWithItsPathAndAReason) {
  std::string ManyVariables = R"({"variables": [)";
  // Gives V0 to V49999 at indexes 0 to 49999; the entry added after the loop repeats V0 at index
  // 50000. Comparing each pair would take about 1.25 billion steps, so a slow duplicate check is
  // felt here.
  for (int i = 0; i < 50000; ++i) ManyVariables += R"({"name": "V)" + std::to_string(i) + R"(", "data": "00"},)";
  ManyVariables += R"({"name": "V0", "data": "01"}]})";
  // 600001 values of two bytes make 1200002 bytes, above the limit of 1048576. Repeat leaves a
  // comma at the end, so a last value has to follow.
  std::string HugeOrder = R"({"variables": [{"name": "BootOrder", "u16": [)" + Repeat("1,", 600000) + "1]}]}";

  const std::vector<Hostile> Cases = {
      {"nesting 10000 deep", R"({"platform": {"hobs": )" + Repeat("[", 10000) + Repeat("]", 10000) + "}}",
       "platform.hobs", "nested deeper than 64 levels"},
      {"nesting 65 deep", Repeat("[", 65) + Repeat("]", 65), "[0]", "nested deeper than 64 levels"},
      {"duplicate top-level key", R"({"boots": 1, "boots": 2})", "boots: key given twice in one object", ""},
      {"duplicate nested key", R"({"variables": [{"name": "A", "data": "00"}, {"name": "B", "data": "00", "data": "01"}]})",
       "variables[1].data: key given twice in one object", ""},
      {"NUL in a variable name", R"({"variables": [{"name": "Boot\u00000001", "data": "00"}]})",
       "variables[0].name: NUL character at byte 4", ""},
      {"NUL in a description", R"({"variables": [{"name": "Boot0001", "load_option": {"description": "a\u0000b",
                                   "file_path_hex": "7fff0400"}}]})",
       "variables[0].load_option.description: NUL character at byte 1", ""},
      {"unknown top-level key", R"({"boot": 2})", "boot: unknown key; allowed here: ", "boots"},
      {"unknown platform key", R"({"platform": {"dsks": []}})", "platform.dsks: unknown key; allowed here: ", "disks"},
      {"unknown variable key", R"({"variables": [{"name": "A", "dta": "00"}]})",
       "variables[0].dta: unknown key; allowed here: attributes, data, guid, load_option, name, u16", ""},
      {"unknown load-option key", R"({"variables": [{"name": "Boot0001", "load_option": {"file_path_hex": "7fff0400", "desc": "x"}}]})",
       "variables[0].load_option.desc: unknown key; allowed here: attributes, description, file_path_hex, name, "
       "optional_data_hex, tag, trailer",
       ""},
      {"unknown key of a device", R"({"platform": {"usb": [{"id": "s", "port": 2, "size_mib": 1, "colour": 1}]}})",
       "platform.usb[0].colour: unknown key; allowed here: ", "size_mib"},
      {"a 1.2 MB BootOrder", HugeOrder, "variables[0].u16: larger than 1048576 bytes", ""},
      {"50000 variables, the last a duplicate", ManyVariables, "variables[50000]: same name and guid as variables[0]", ""},
      {"inventory name of 64 characters", Inventory(R"({"uefi": [{"key": 1, "device": "stick", "name": ")" + std::string(64, 'n') + "\"}]}"),
       "platform.inventory.uefi[0].name: longer than the inventory's 63 characters", ""},
      {"inventory category of 40 characters",
       Inventory(R"({"uefi": [{"key": 1, "device": "stick", "category": ")" + std::string(40, 'c') + "\"}]}"),
       "platform.inventory.uefi[0].category: longer than the inventory's 39 characters", ""},
      {"17 protected descriptions", Inventory(R"({"protected": [)" + Repeat("\"p\",", 16) + "\"p\"]}"),
       "platform.inventory.protected: more than the inventory's 16 descriptions", ""},
      {"long protected description", Inventory(R"({"protected": [")" + std::string(100, 'p') + "\"]}"),
       "platform.inventory.protected[0]: longer than the inventory's 63 characters", ""},
      {"inventory path over 512 bytes",
       Inventory(R"({"uefi": [{"key": 1, "device_path_hex": ")" + Repeat("01", 520) + "\"}]}"),
       "platform.inventory.uefi[0].device_path_hex: longer than the inventory's 512 bytes", ""},
      {"file content from /dev/zero", Disk("/dev/zero"), "platform.usb[0].partitions[0].files.\\A.BIN.path: not a regular file", ""},
      {"file content from a FIFO", Disk(Fifo_), "platform.usb[0].partitions[0].files.\\A.BIN.path: not a regular file", ""},
      {"file content from a directory", Disk(Dir_), "platform.usb[0].partitions[0].files.\\A.BIN.path: not a regular file", ""},
      {"file content too large", Disk(Huge_), "platform.usb[0].partitions[0].files.\\A.BIN.path: larger than", ""},
  };
  for (const Hostile &C : Cases) {
    SCOPED_TRACE(C.Name);
    emu::MachineDescription D;
    std::string Error;
    EXPECT_FALSE(emu::ParseMachineDescription(C.Text, "/", &D, &Error));
    // Searching backwards from position 0 can match only at the start, so this is a "starts with"
    // check. The printed message is cut at 400 characters because an error could quote a very
    // large input.
    EXPECT_EQ(Error.rfind(C.Prefix, 0), 0u) << Error.substr(0, 400);
    if (!C.Contains.empty()) EXPECT_NE(Error.find(C.Contains), std::string::npos) << Error.substr(0, 400);
  }

  // The machine file itself must be a regular file of bounded size.
  const std::pair<std::string, std::string> Files[] = {
      {"/dev/zero", "/dev/zero: not a regular file"},
      {Fifo_, Fifo_ + ": not a regular file"},
      {Dir_, Dir_ + ": not a regular file"},
      {Large_, Large_ + ": larger than 67108864 bytes"},
  };
  for (const auto &[Path, Message] : Files) {
    emu::MachineDescription D;
    std::string Error;
    EXPECT_FALSE(emu::LoadMachineFile(Path, &D, &Error)) << Path;
    // The whole message is compared, with the byte limit written out as a number. A change to
    // kMaxMachineFileBytes therefore needs the expected text above changed too.
    EXPECT_EQ(Error, Message);
  }
}

// The limits are limits, not a refusal of what a machine may hold: the largest values pass.
TEST_F(HostileMachineFile, ValuesAtTheLimitsAreAccepted) {
  // 524287 repeats and the final value make 524288 entries of two bytes, exactly the 1048576 bytes
  // allowed.
  std::string Text = R"({"variables": [{"name": "Big", "guid": "vendor", "u16": [)" + Repeat("1,", 524287) + "1]}],";
  // The other limits are met exactly as well: a name of 63 characters, a category of 39, and 15 +
  // 1 protected descriptions, the last of them 63 characters long.
  Text += R"("platform": {"max_variable_bytes": 2097152, "usb": [{"id": "stick", "port": 2, "size_mib": 1}], "inventory": {"uefi": [{"key": 1,
           "device": "stick", "name": ")" + std::string(63, 'n') + R"(", "category": ")" + std::string(39, 'c') +
          R"("}], "protected": [)" + Repeat("\"p\",", 15) + "\"" + std::string(63, 'p') + "\"]}}, ";
  Text += R"("moments": ["drivers"]})";
  emu::MachineDescription D;
  std::string Error;
  ASSERT_TRUE(emu::ParseMachineDescription(Text, &D, &Error)) << Error.substr(0, 400);
  ASSERT_EQ(D.Variables.size(), 1u);
  EXPECT_EQ(D.Variables[0].Data.size(), 1048576u);
}

}  // namespace
