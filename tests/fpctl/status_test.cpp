/*
 * Tests the status command. Each case lists once and exits 0. It reports whether "ostrel" is
 * registered, the matching domains and the location verdict, and it never adds or removes
 * anything.
 */
#include <gtest/gtest.h>

#include "tests/fpctl/tool_run.hpp"

namespace ostrel::testing {
namespace {

using nlohmann::json;

// No exit or calls field is needed, since the test fixes both for every case.
struct StatusCase {
  std::string name;
  HostScript script;
  fpctl::LocationVerdict verdict;
  json expected;
};

void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class StatusTest : public ::testing::TestWithParam<StatusCase> {};

// Only "list" may be asked, even when the location is not eligible, so reporting changes nothing
// on the host.
TEST_P(StatusTest, ReportsWithoutChangingAnything) {
  const StatusCase& c = GetParam();
  ToolRun run = runTool(c.script, fpctl::cmdStatus, c.verdict);
  EXPECT_EQ(run.out, c.expected);
  EXPECT_EQ(run.exit, 0);
  EXPECT_EQ(run.record.calls, std::vector<std::string>{"list"});
}

// "domains" keeps only the matching names, so a listing of just "other" gives an empty array.
// "reason" is null when eligible and is the verdict's reason text otherwise.
INSTANTIATE_TEST_SUITE_P(
    Outputs, StatusTest,
    ::testing::Values(
        StatusCase{"UnregisteredOutsideApplications", {{"other"}}, kDownloads,
                   {{"ok", true}, {"registered", false}, {"domains", json::array()},
                    {"eligible", false}, {"reason", *kDownloads.reason}}},
        StatusCase{"RegisteredInApplications", {{"other", "ostrel"}}, kEligible,
                   {{"ok", true}, {"registered", true}, {"domains", {"ostrel"}},
                    {"eligible", true}, {"reason", nullptr}}}),
    [](const auto& test) { return test.param.name; });

}  // namespace
}  // namespace ostrel::testing
