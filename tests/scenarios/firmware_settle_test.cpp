// Sequencer beside the platform's own boot manager (machines/firmware-settle.json: a SATA disk
// with an ESP, an NVMe disk, a USB stick and a network card with OVMF's network stack (PXE and
// HTTP over IPv4 and IPv6, a load file on the MAC handle), each with a boot priority, and the
// emulator's firmware boot manager between boots). Sequencer alone runs six boots, each a full
// pass. The platform creates its automatic options after the first pass; the second pass takes
// them as the devices' options (the one boot that writes, see below); from then on:
//  - the set of stored Boot#### stays the same, and every one of them is listed in BootOrder
//    (nothing that the platform or the pass put there is left behind as an orphan);
//  - each device keeps the platform's automatic option exactly as the platform wrote it, so the
//    platform re-creates nothing;
//  - neither the pass nor the platform writes anything.
// The same holds without an inventory.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

constexpr char kGlobalGuid[] = "8BE4DF61-93CA-11D2-AA0D-00E098032B8C";
// The platform's marker as the whole optional data of its automatic options (no trailer).
constexpr char kMarkerHex[] = "4eac0881119f594d850ee21a522c59b2";

json RunBootsim(const json &Machine, int Boots) {
  char Template[] = "/tmp/firmware_settle_XXXXXX";
  const int Fd = mkstemp(Template);
  if (Fd < 0) return json();
  close(Fd);
  std::ofstream(Template) << Machine.dump();
  const std::string Command = std::string("'") + ZQ_BUILD_DIR "/bootsim' run '" + Template + "' --boots " +
                              std::to_string(Boots) + " --drivers Sequencer --json 2>/dev/null";
  std::string Out;
  if (FILE *P = popen(Command.c_str(), "r")) {
    char Buffer[4096];
    size_t N;
    while ((N = fread(Buffer, 1, sizeof(Buffer), P)) > 0) Out.append(Buffer, N);
    pclose(P);
  }
  unlink(Template);
  return json::parse(Out, nullptr, false);
}

struct Store {
  std::vector<std::string> BootOrder;          // 4-digit numbers
  std::map<std::string, std::string> Options;  // number -> data (hex)
};

Store StoreOf(const json &Boot) {
  Store S;
  for (const json &V : Boot["variables"]) {
    if (V["guid"] != kGlobalGuid) continue;
    const std::string Name = V["name"], Data = V["data"];
    if (Name == "BootOrder") {
      for (size_t i = 0; i + 4 <= Data.size(); i += 4) {
        std::string N = Data.substr(i + 2, 2) + Data.substr(i, 2);
        for (char &C : N) C = static_cast<char>(toupper(C));
        S.BootOrder.push_back(N);
      }
    } else if (Name.size() == 8 && Name.rfind("Boot", 0) == 0 && Name != "BootNext" && Name.find_first_not_of("0123456789ABCDEF", 4) == std::string::npos) {
      S.Options[Name.substr(4)] = Data;
    }
  }
  return S;
}

std::string FirmwareOutcome(const json &Boot) {
  std::string Outcome = "(none)";
  for (const json &C : Boot["service_calls"])
    if (C.value("operation", "") == "firmware_boot_manager") Outcome = C.value("status", "");
  return Outcome;
}

// Options whose optional data is exactly the platform's marker: the data ends with it and holds it
// once (a trailer of the library would follow it).
size_t PlatformOptions(const Store &S) {
  size_t N = 0;
  for (const auto &[Number, Data] : S.Options) {
    const std::string Tail = Data.size() >= 32 ? Data.substr(Data.size() - 32) : "";
    if (Tail == kMarkerHex) ++N;
  }
  return N;
}

json Machine(bool WithInventory) {
  std::ifstream In(ZQ_SOURCE_DIR "/machines/firmware-settle.json");
  json M = json::parse(In);
  if (!WithInventory) M["platform"].erase("inventory");
  return M;
}

TEST(FirmwareSettle, StoreStopsChangingBesideThePlatformsBootManager) {
  for (bool WithInventory : {true, false}) {
    SCOPED_TRACE(WithInventory ? "with an inventory" : "without an inventory");
    const json J = RunBootsim(Machine(WithInventory), 6);
    ASSERT_TRUE(J.is_object() && J.contains("boots"));
    ASSERT_EQ(J["boots"].size(), 6u);
    const Store Second = StoreOf(J["boots"][1]);
    std::set<std::string> SecondSet;
    for (const auto &O : Second.Options) SecondSet.insert(O.first);
    // The platform's automatic options as it wrote them: one per disk (three) and one per load
    // file of the card (five: PXEv4 on the MAC handle, PXEv4 2 on IPv4, PXEv6, HTTPv4, HTTPv6).
    EXPECT_EQ(PlatformOptions(Second), 8u);
    for (size_t b = 1; b < 6; ++b) {
      SCOPED_TRACE("boot " + std::to_string(b + 1));
      const json &Boot = J["boots"][b];
      const Store S = StoreOf(Boot);
      std::set<std::string> Set;
      for (const auto &O : S.Options) Set.insert(O.first);
      EXPECT_EQ(Set, SecondSet) << "the stored Boot#### change";
      for (const auto &O : S.Options)
        EXPECT_NE(std::find(S.BootOrder.begin(), S.BootOrder.end(), O.first), S.BootOrder.end())
            << "Boot" << O.first << " is stored but not in BootOrder";
      if (b < 2) continue;
      // From the third boot on the store is what the second left, byte for byte.
      EXPECT_EQ(S.Options, Second.Options);
      EXPECT_EQ(S.BootOrder, Second.BootOrder);
      EXPECT_EQ(FirmwareOutcome(Boot), "unchanged");
      EXPECT_EQ(Boot["counters"]["set_variable"], 0) << "the pass writes in a steady boot";
    }
  }
}

// What the one unsteady boot writes. The first pass runs before the platform's boot manager has
// made its options, so it makes its own for the four devices; the second finds the platform's
// options, takes them as the devices' options and deletes its own duplicates (each after the lists
// no longer name it, or, for one the platform took out of BootOrder, as it stands). It creates and
// rewrites no option.
TEST(FirmwareSettle, TheSecondPassDeletesItsOwnDuplicatesOfThePlatformsOptions) {
  const json Machine2 = Machine(true);
  const json J = RunBootsim(Machine2, 1);
  ASSERT_TRUE(J.is_object() && J.contains("boots"));
  std::set<std::string> Own;  // the first boot's options that are not the platform's
  for (const auto &[Number, Data] : StoreOf(J["boots"][0]).Options)
    if (Data.size() < 32 || Data.substr(Data.size() - 32) != kMarkerHex) Own.insert("Boot" + Number);
  ASSERT_EQ(Own.size(), 4u);

  char Template[] = "/tmp/firmware_settle_XXXXXX";
  const int Fd = mkstemp(Template);
  ASSERT_GE(Fd, 0);
  close(Fd);
  std::ofstream(Template) << Machine2.dump();
  const std::string Command = std::string("'") + ZQ_BUILD_DIR "/bootsim' run '" + Template +
                              "' --boots 2 --drivers Sequencer --trace 2>&1 >/dev/null";
  std::string Trace;
  if (FILE *P = popen(Command.c_str(), "r")) {
    char Buffer[4096];
    size_t N;
    while ((N = fread(Buffer, 1, sizeof(Buffer), P)) > 0) Trace.append(Buffer, N);
    pclose(P);
  }
  unlink(Template);
  std::istringstream In(Trace);
  std::string Line;
  int Boot = 0;
  std::set<std::string> Deleted, Other;
  while (std::getline(In, Line)) {
    if (Line == "BeginBoot") ++Boot;
    if (Boot != 2 || Line.rfind("SetVariable(L\"", 0) != 0) continue;
    const std::string Name = Line.substr(14, Line.find('"', 14) - 14);
    const bool Delete = Line.find(", 0) = ") != std::string::npos;
    if (Name.size() == 8 && Name.rfind("Boot", 0) == 0) {
      EXPECT_TRUE(Delete) << Line;
      Deleted.insert(Name);
    } else {
      Other.insert(Name);
    }
  }
  EXPECT_EQ(Deleted, Own);
  // Besides: BootOrder and ZQ_UefiBootOrder without them and with the card's other platform
  // options (PXE on the MAC handle and IPv6, HTTP), the list's setup text and disk-0 map that
  // follow it, and the unfinished-pass mark.
  EXPECT_EQ(Other, (std::set<std::string>{"BootOrder", "ZQ_UefiBootOrder", "UEFI_STRING_MARSHAL",
                                          "ZQ_Disk0MapForUefiBootOrder", "ZQ_BootOrderPassUnfinished"}));
}

// A card's platform options nest: the HTTPv4 option's path is the IPv4 one followed by Uri(), and
// the pass puts the IPv4 option after it in BootOrder. The inventory's IPv4 card is still served
// by the PXE option on its own path in every boot, and the setup text names that entry, so that
// nothing moves from one boot to the next.
TEST(FirmwareSettle, TheCardIsServedByThePxeOptionOnItsOwnPathInEveryBoot) {
  const json J = RunBootsim(Machine(true), 4);
  ASSERT_TRUE(J.is_object() && J.contains("boots"));
  ASSERT_EQ(J["boots"].size(), 4u);
  // The platform's option on the card's IPv4 path: "UEFI PXEv4 (MAC:525400123456) 2".
  std::string Pxe;
  for (const auto &[Number, Data] : StoreOf(J["boots"][1]).Options)
    if (Data.find("3200000002") != std::string::npos && Data.find("01030c1b00") != std::string::npos &&
        Data.find("03180400") == std::string::npos)
      Pxe = Number;
  ASSERT_FALSE(Pxe.empty());
  for (size_t b = 1; b < 4; ++b) {
    SCOPED_TRACE("boot " + std::to_string(b + 1));
    std::string List, Marshal;
    for (const json &V : J["boots"][b]["variables"]) {
      if (V["name"] == "ZQ_UefiBootOrder") List = V["data"];
      if (V["name"] == "UEFI_STRING_MARSHAL") Marshal = V["data"];
    }
    // The list's entries (16-bit, from byte 27 of the record) and the marshal's lines (UTF-16).
    const size_t Count = std::stoul(List.substr(2, 2) + List.substr(0, 2), nullptr, 16);
    std::vector<std::string> Entries, Lines(1);
    for (size_t i = 0; i < Count; ++i) {
      std::string N = List.substr(54 + 4 * i + 2, 2) + List.substr(54 + 4 * i, 2);
      for (char &C : N) C = static_cast<char>(toupper(C));
      Entries.push_back(N);
    }
    for (size_t i = 0; i + 4 <= Marshal.size(); i += 4) {
      const int C = std::stoi(Marshal.substr(i + 2, 2) + Marshal.substr(i, 2), nullptr, 16);
      if (C == '\n') Lines.emplace_back();
      else if (C != 0) Lines.back().push_back(static_cast<char>(C));
    }
    const auto At = std::find(Entries.begin(), Entries.end(), Pxe);
    ASSERT_NE(At, Entries.end());
    ASSERT_GT(Lines.size(), static_cast<size_t>(At - Entries.begin()));
    EXPECT_EQ(Lines[At - Entries.begin()], "NETWORK IPV4:EMBEDDED:1");
  }

  // The decision lines: the card takes that option in boots 2 to 4.
  char Template[] = "/tmp/firmware_settle_XXXXXX";
  const int Fd = mkstemp(Template);
  ASSERT_GE(Fd, 0);
  close(Fd);
  std::ofstream(Template) << Machine(true).dump();
  const std::string Command = std::string("'") + ZQ_BUILD_DIR "/bootsim' run '" + Template +
                              "' --boots 4 --drivers Sequencer --trace=decisions 2>&1 >/dev/null";
  std::string Trace;
  if (FILE *P = popen(Command.c_str(), "r")) {
    char Buffer[4096];
    size_t N;
    while ((N = fread(Buffer, 1, sizeof(Buffer), P)) > 0) Trace.append(Buffer, N);
    pclose(P);
  }
  unlink(Template);
  std::string Lower = Pxe;
  for (char &C : Lower) C = static_cast<char>(tolower(C));
  std::istringstream In(Trace);
  std::string Line;
  std::vector<std::string> Uses;
  while (std::getline(In, Line))
    if (Line.find("for device 0x4 ") != std::string::npos && Line.find("] use: Boot") != std::string::npos)
      Uses.push_back(Line.substr(Line.find("use: Boot") + 9, 4));
  EXPECT_EQ(Uses, std::vector<std::string>(3, Lower));
}

}  // namespace
