// A listing that failed or went unanswered says nothing about the
// registration: every command ends with it, and asks the host nothing more.

#include <gtest/gtest.h>

#include <cerrno>

#include "platform/fileprovider/control_socket.hpp"
#include "tests/fpctl/tool_run.hpp"

namespace ostrel::testing {
namespace {

using nlohmann::json;

struct Command {
  std::string name;
  std::function<fpctl::Output(const fpctl::Context&)> run;
};

struct Listing {
  std::string name;
  HostScript script;
  json expected;
  int exit;
};

const fp::Error kBusy{fp::kControlSocketErrorDomain, EBUSY, "the file-provider host is busy"};
const fp::Error kReset{fp::kControlSocketErrorDomain, ECONNRESET, std::nullopt};

void PrintTo(const Command& c, std::ostream* os) { *os << c.name; }
void PrintTo(const Listing& l, std::ostream* os) { *os << l.name; }

const std::vector<Command> kCommands{
    {"Register", fpctl::cmdRegister},
    {"Unregister", [](const fpctl::Context& c) { return fpctl::cmdUnregister(c, false); }},
    {"Status", fpctl::cmdStatus},
    {"Signal", fpctl::cmdSignal},
};

const std::vector<Listing> kListings{
    {"Failed", {.listError = kBusy},
     {{"ok", false}, {"code", "list_failed"}, {"osCode", EBUSY},
      {"error", "the file-provider host is busy"}},
     9},
    {"FailedAtOnceWithoutDescription", {.listTiming = Timing::now, .listError = kReset},
     {{"ok", false}, {"code", "list_failed"}, {"osCode", ECONNRESET},
      {"error", "The operation couldn\u2019t be completed. (com.ostrel.fileprovider.control error " +
                    std::to_string(ECONNRESET) + ".)"}},
     9},
    // The domain is there, but the answer that says so comes too late to count.
    {"NeverAnswered", {{"ostrel"}, Timing::never},
     {{"ok", false}, {"code", "timeout"}, {"error", kTimedOut}}, 3},
    {"AnsweredTooLate", {{"ostrel"}, Timing::late},
     {{"ok", false}, {"code", "timeout"}, {"error", kTimedOut}}, 3},
};

class ListingTest : public ::testing::TestWithParam<std::tuple<Command, Listing>> {};

TEST_P(ListingTest, EndsTheCommandAsAnError) {
  const auto& [command, listing] = GetParam();
  ToolRun run = runTool(listing.script, command.run);
  EXPECT_EQ(run.out, listing.expected);
  EXPECT_EQ(run.exit, listing.exit);
  EXPECT_EQ(run.record.calls, std::vector<std::string>{"list"});
}

INSTANTIATE_TEST_SUITE_P(
    EveryCommand, ListingTest,
    ::testing::Combine(::testing::ValuesIn(kCommands), ::testing::ValuesIn(kListings)),
    [](const auto& test) {
      return std::get<0>(test.param).name + std::get<1>(test.param).name;
    });

}  // namespace
}  // namespace ostrel::testing
