// Platform moments from a machine file: defaults, per-boot lists, errors, and what each installs.
#include <gtest/gtest.h>

#include "emulator/boot_moments.h"
#include "interfaces/platform_moments.h"
#include "interfaces/platform_query.h"
#include "tests/support/emulator_fixture.h"

// Feeds JSON to ParseBootMoments and checks the moment list picked for a boot, the platform query
// flag and the exact error texts, then runs a list of moments on an emulated machine and checks
// which protocols appear. The machine test depends on order: deferral is set before BeginBoot, and
// the moments run before EndBoot.
TEST(BootMoments, PlansComeFromTheFileWithTheDefaultAndTheLastBootRepeating) {
  emu::BootMomentPlan P;
  std::string Error;
  ASSERT_TRUE(emu::ParseBootMoments(nlohmann::json::parse("{}"), &P, &Error)) << Error;
  EXPECT_EQ(P.ForBoot(0), emu::kDefaultBootMoments);
  EXPECT_TRUE(P.PlatformQueryAnswer);

  ASSERT_TRUE(emu::ParseBootMoments(
      nlohmann::json::parse(R"({"moments": [["boot_status_point", "drivers"], ["drivers"]], "platform_query": false})"),
      &P, &Error))
      << Error;
  EXPECT_EQ(P.ForBoot(0), (std::vector<std::string>{"boot_status_point", "drivers"}));
  // Two lists are given, so boot 5 is past the end and takes the last one, at index 1.
  EXPECT_EQ(P.ForBoot(5), (std::vector<std::string>{"drivers"}));
  EXPECT_FALSE(P.PlatformQueryAnswer);

  // Messages are compared whole, index included. The second entry opens with a nested list, so the
  // bare string at index 1 is refused although it is a valid moment name.
  const std::pair<const char *, const char *> Bad[] = {
      {R"({"moments": ["drivers", "coffee"]})", "moments[1]: unknown moment \"coffee\""},
      {R"({"moments": [["drivers"], "drivers"]})", "moments[1]: expected a list of moment names"},
      {R"({"moments": "drivers"})", "moments: expected a list of moment names"},
      {R"({"platform_query": 1})", "platform_query: expected true or false"},
  };
  for (const auto &[Text, Expected] : Bad) {
    EXPECT_FALSE(emu::ParseBootMoments(nlohmann::json::parse(Text), &P, &Error)) << Text;
    EXPECT_EQ(Error, Expected);
  }
}

TEST(BootMoments, MomentsRunInOrderAndInstallTheirProtocols) {
  emu::Machine M;
  M.SetDeferVariableArch(true);
  M.BeginBoot();
  EXPECT_FALSE(M.HasProtocol(gEfiVariableArchProtocolGuid)) << "deferred to its moment";
  std::vector<std::string> Order;
  // The callback runs for "drivers", listed before "variable_arch", so it must find the protocol
  // still absent. The false is the query answer read back below.
  auto Ran = emu::RunBootMoments(M, {"platform_query", "drivers", "variable_arch", "boot_status_point"}, false, [&] {
    Order.push_back(M.HasProtocol(gEfiVariableArchProtocolGuid) ? "drivers after arch" : "drivers before arch");
  });
  EXPECT_EQ(Ran.size(), 4u);
  EXPECT_EQ(Order, (std::vector<std::string>{"drivers before arch"}));
  EXPECT_TRUE(M.HasProtocol(gEfiVariableArchProtocolGuid));
  EXPECT_TRUE(M.HasProtocol(gEfiVariableWriteArchProtocolGuid));
  EXPECT_TRUE(M.HasProtocol(gBootStatusPointProtocolGuid));
  EXPECT_FALSE(M.HasProtocol(gLegacyPresenceProtocolGuid));
  // LocateProtocolInterface is given no machine, so the library needs this machine's system table
  // first.
  InitializeLibrary(M.NewImageHandle("test"), M.SystemTable());
  auto *Q = LocateProtocolInterface<PLATFORM_QUERY_PROTOCOL>(gPlatformQueryProtocolGuid);
  ASSERT_NE(Q, nullptr);
  EXPECT_FALSE(Q->PlatformQuery(2, nullptr, nullptr)) << "answers the configured value";
  M.EndBoot();
}
