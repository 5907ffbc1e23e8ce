// The recovery launch under failed allocations and over repeated boots, through bootsim on the
// recovery machines: a launch that lost an attempt to a failed allocation says so in its status,
// a failed read never takes an option out of BootOrder, and launching again in every boot does
// not store one more copy of the launch's options each time.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

namespace {

nlohmann::json Bootsim(const std::string &Machine, const std::string &Extra) {
  const std::string File = std::string(ZQ_SOURCE_DIR) + "/machines/recovery/" + Machine;
  std::string Out;
  FILE *P = popen(("'" ZQ_BUILD_DIR "/bootsim' run '" + File + "' --json " + Extra + " 2>/dev/null").c_str(), "r");
  if (P == nullptr) return nlohmann::json();
  char Buffer[4096];
  size_t N;
  while ((N = fread(Buffer, 1, sizeof(Buffer), P)) > 0) Out.append(Buffer, N);
  const int Status = pclose(P);
  if (!WIFEXITED(Status) || WEXITSTATUS(Status) != 0) return nlohmann::json();
  return nlohmann::json::parse(Out, nullptr, false);
}

std::string LaunchStatus(const nlohmann::json &Boot) {
  for (const nlohmann::json &C : Boot["service_calls"])
    if (C["operation"] == "launch_recovery") return C["status"];
  return "";
}

const nlohmann::json *Variable(const nlohmann::json &Boot, const std::string &Name) {
  for (const nlohmann::json &V : Boot["variables"])
    if (V["name"] == Name) return &V;
  return nullptr;
}

// Each allocation of the launch's boot failing once: the launch either makes every boot attempt
// the fault-free launch makes, or returns another status than the fault-free one; BootOrder stays.
TEST(RecoveryFaults, AFailedAllocationNeverSkipsAnAttemptSilentlyNorDropsBootOrder) {
  for (const char *Machine : {"gpt-recovery.json", "mbr-ntfs.json"}) {
    SCOPED_TRACE(Machine);
    const nlohmann::json Free = Bootsim(Machine, "--boots 1");
    ASSERT_TRUE(Free.is_object());
    const nlohmann::json &Ref = Free["boots"][0];
    const int Allocations = Ref["counters"]["allocations"].get<int>();
    ASSERT_GT(Allocations, 10);
    const nlohmann::json *Order = Variable(Ref, "BootOrder");
    for (int K = 1; K <= Allocations; ++K) {
      SCOPED_TRACE("allocation " + std::to_string(K) + " fails");
      const nlohmann::json Run = Bootsim(Machine, "--boots 1 --fail-allocation " + std::to_string(K));
      ASSERT_TRUE(Run.is_object()) << "bootsim ran to its end";
      const nlohmann::json &B = Run["boots"][0];
      if (B["boot_attempts"].size() < Ref["boot_attempts"].size())
        EXPECT_NE(LaunchStatus(B), LaunchStatus(Ref)) << "an attempt was skipped without a status";
      if (Order != nullptr) {
        const nlohmann::json *Kept = Variable(B, "BootOrder");
        ASSERT_NE(Kept, nullptr) << "BootOrder lost";
        EXPECT_EQ((*Kept)["data"], (*Order)["data"]);
      }
    }
  }
}

TEST(RecoveryFaults, LaunchingInEveryBootStoresItsOptionsOnce) {
  const nlohmann::json Run = Bootsim("gpt-recovery.json", "--boots 3");
  ASSERT_TRUE(Run.is_object());
  std::map<std::string, std::string> First, Last;
  // The non-volatile ones: the handle variables of the launch hold this boot's handle values.
  for (const nlohmann::json &V : Run["boots"][0]["variables"])
    if (V["attributes"].get<int>() & 1) First[V["name"]] = V["data"];
  for (const nlohmann::json &V : Run["boots"][2]["variables"])
    if (V["attributes"].get<int>() & 1) Last[V["name"]] = V["data"];
  ASSERT_EQ(Run["boots"][2]["boot_attempts"].size(), Run["boots"][0]["boot_attempts"].size());
  EXPECT_EQ(Last, First) << "the third launch found the options the first one stored";
}

}  // namespace
