// bootsim on the described power-on sign-in machine (machines/power-on-sign-in.json): boot 1 signs
// in with the power-on password, boot 2 ends locked after three wrong passwords.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

namespace {

std::string RunBootsim(const std::string &Arguments) {
  const std::string Command = std::string(ZQ_BUILD_DIR) + "/bootsim " + Arguments + " 2>&1";
  FILE *P = popen(Command.c_str(), "r");
  if (P == nullptr) return "";
  std::string Out;
  char Buffer[4096];
  size_t N;
  while ((N = fread(Buffer, 1, sizeof(Buffer), P)) > 0) Out.append(Buffer, N);
  pclose(P);
  return Out;
}

TEST(BootsimSignIn, SignsInThenLocksAfterThreeWrongPasswords) {
  const std::string Out = RunBootsim("run " + std::string(ZQ_SOURCE_DIR) + "/machines/power-on-sign-in.json --json");
  nlohmann::json J = nlohmann::json::parse(Out, nullptr, false);
  ASSERT_FALSE(J.is_discarded()) << Out;
  ASSERT_EQ(J["boots"].size(), 2u);
  const auto &B1 = J["boots"][0];
  EXPECT_EQ(B1["service_calls"][0]["operation"], "authenticate_user");
  EXPECT_EQ(B1["service_calls"][0]["status"], "Success");
  ASSERT_EQ(B1["screens"].size(), 2u);
  EXPECT_EQ(B1["screens"][0]["title"], "Power-On Authentication");
  EXPECT_EQ(B1["screens"][1]["title"], "POST Power-On Password");
  EXPECT_FALSE(B1["ended_by_halt"].get<bool>());
  const auto &B2 = J["boots"][1];
  EXPECT_EQ(B2["service_calls"][0]["status"], "Halted");
  EXPECT_TRUE(B2["ended_by_halt"].get<bool>());
  ASSERT_EQ(B2["screens"].size(), 5u);
  EXPECT_EQ(B2["screens"][4]["title"], "Authentication Failed");
  for (const auto &B : J["boots"]) EXPECT_EQ(B["counters"]["passwords_in_freed_pool"], 0);
}

TEST(BootsimSignIn, FingerprintSwipeSignsInAfterAnUnknownFinger) {
  const std::string Out =
      RunBootsim("run " + std::string(ZQ_SOURCE_DIR) + "/machines/fingerprint-sign-in.json --json");
  nlohmann::json J = nlohmann::json::parse(Out, nullptr, false);
  ASSERT_FALSE(J.is_discarded()) << Out;
  const auto &B = J["boots"][0];
  const auto &Calls = B["service_calls"];
  ASSERT_EQ(Calls.size(), 3u);
  EXPECT_EQ(Calls[0]["operation"], "fingerprint_capture");
  EXPECT_EQ(Calls[2]["operation"], "authenticate_user");
  EXPECT_EQ(Calls[2]["status"], "Success");
  // The unknown finger is refused, the enrolled one verified; no password prompt.
  const auto &S = B["screens"];
  ASSERT_EQ(S.size(), 5u);
  for (const auto &Screen : S) EXPECT_EQ(Screen["component"], "user_list_dialog");
  EXPECT_EQ(S[2]["lines"][2], "Fingerprint not recognized.");
  EXPECT_EQ(S[4]["lines"][2], "Your fingerprint was verified.");
  EXPECT_EQ(B["counters"]["passwords_in_freed_pool"], 0);
}

// Every allocation of the sign-in failing in turn: the boot still runs to its end (the account
// list's clean-up once read past a name array that was never allocated), and the sign-in either
// succeeds after the password was asked for or returns an error, never success without a prompt.
TEST(BootsimSignIn, AnyFailedAllocationEndsTheSignInWithoutSuccessOrCrash) {
  const std::string Machine = std::string(ZQ_SOURCE_DIR) + "/machines/power-on-sign-in.json";
  nlohmann::json Free = nlohmann::json::parse(RunBootsim("run " + Machine + " --json --boots 1"), nullptr, false);
  ASSERT_FALSE(Free.is_discarded());
  const int Allocations = Free["boots"][0]["counters"]["allocations"].get<int>();
  ASSERT_GT(Allocations, 5);
  int Refused = 0;
  for (int K = 1; K <= Allocations; ++K) {
    SCOPED_TRACE("allocation " + std::to_string(K) + " fails");
    const std::string Out = RunBootsim("run " + Machine + " --json --boots 1 --fail-allocation " + std::to_string(K));
    nlohmann::json J = nlohmann::json::parse(Out, nullptr, false);
    ASSERT_FALSE(J.is_discarded()) << Out.substr(0, 400);
    const auto &B = J["boots"][0];
    ASSERT_FALSE(B["service_calls"].empty());
    const std::string Status = B["service_calls"][0]["status"];
    if (Status == "Success") {
      // The account screen and the password prompt after it (whose title may be lost to the
      // failed allocation) were shown.
      EXPECT_GE(B["screens"].size(), 2u) << "signed in without the password prompt";
    } else {
      ++Refused;
    }
  }
  EXPECT_GT(Refused, 0) << "some failures come before the prompt and end the sign-in with an error";
}

}  // namespace
