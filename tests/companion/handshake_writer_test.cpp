// The handshake file: published whole with mode 0600, removed only by its
// writer, and what each account state tells the extension; the lock that
// keeps a vault to one companion app.

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <sstream>

#include "companion/handshake_writer.hpp"
#include "companion/vault_lock.hpp"
#include "tests/support/test_companion.hpp"

namespace ostrel::companion {
namespace {

TEST(HandshakeWriter, PublishesAPrivateFileWholeAndNothingOnceRetired) {
  // The marker file serves only to get a scratch folder through its parent; the handshake itself
  // goes one level deeper, under "group".
  testing::TempFile dir("marker", "");
  auto file = dir.path().parent_path() / "group" / "handshake.json";  // the folder is created
  HandshakeWriter writer(file);
  // Two writes in a row: only the second's content may remain, with owner-only permissions, and
  // nothing else may sit in the folder. Whatever the writer uses to publish the file whole must
  // therefore be gone once write returns.
  writer.write({{"port", 1}});
  writer.write({{"port", 2}});
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(nlohmann::json::parse(text.str())["port"], 2);
  EXPECT_EQ(std::filesystem::status(file).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // Counting the folder's entries: 1 means no temporary or leftover file survived beside
  // handshake.json after the two writes.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file.parent_path()), {}), 1);
  writer.retire();
  writer.write({{"port", 3}});  // a late state change
  // After retire, the file is removed, and the write that follows must not bring it back.
  EXPECT_FALSE(std::filesystem::exists(file));
}

// Two writers share one path. The second replaces the file with its own token, so the first
// writer's retire must see that the file is no longer the one it wrote, return false and leave it
// as it is.
TEST(HandshakeWriter, LeavesAFileAnotherCompanionWroteSinceInPlace) {
  testing::TempFile dir("marker", "");
  auto file = dir.path().parent_path() / "handshake.json";
  HandshakeWriter writer(file);
  writer.write({{"port", 1}, {"token", "mine"}});
  // A temporary writer stands for another companion. It is never retired, so the file it wrote
  // stays for the checks below.
  HandshakeWriter(file).write({{"port", 2}, {"token", "theirs"}});
  EXPECT_FALSE(writer.retire());
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(nlohmann::json::parse(text.str())["token"], "theirs");
  // No writer removes this file in the test, so it is deleted by hand to leave the scratch folder
  // as it was.
  std::filesystem::remove(file);
}

// acquire returns a variant: the lock itself, or the pid of the process holding it. Both acquires
// run in this one process, so the holder reported must be this process's own pid. A second acquire
// by the same process is refused as well.
TEST(VaultLock, OneHolderAtATimeAndFreeOnceReleased) {
  testing::TempFile dir("marker", "");
  auto folder = dir.path().parent_path() / "vault";
  {
    auto first = VaultLock::acquire(folder);
    ASSERT_TRUE(std::holds_alternative<VaultLock>(first));
    auto second = VaultLock::acquire(folder);
    ASSERT_TRUE(std::holds_alternative<pid_t>(second));
    EXPECT_EQ(std::get<pid_t>(second), ::getpid());
  }
  // first and second went out of scope at the closing brace, so the folder must be free to lock
  // again.
  EXPECT_TRUE(std::holds_alternative<VaultLock>(VaultLock::acquire(folder)));
  std::filesystem::remove_all(folder);
}

// One row per account state. The flags give the expected signedIn value, whether vaultId is
// present, and the clearing and stuck values in the handshake JSON. accountId is expected exactly
// when signedIn is true.
struct StateCase {
  AccountState state;
  bool signedIn;
  bool hasVault;
  bool clearing;
  bool stuck;
};

class HandshakeStates : public ::testing::TestWithParam<StateCase> {};

TEST_P(HandshakeStates, CarryTheAccountAsTheExtensionReadsIt) {
  const auto& c = GetParam();
  // Only the state varies between rows; the connection fields, streamIngest and maxFileBytes must
  // pass through unchanged whatever the state.
  auto json = handshakeJson({.port = 7, .token = "t", .vaultId = "V", .accountId = "A"},
                            {.state = c.state, .streamIngest = true, .maxFileBytes = 9});
  EXPECT_EQ(json["signedIn"], c.signedIn);
  EXPECT_EQ(json.contains("vaultId"), c.hasVault);
  EXPECT_EQ(json.contains("accountId"), c.signedIn);
  EXPECT_EQ(json["clearing"], c.clearing);
  EXPECT_EQ(json["stuck"], c.stuck);
  EXPECT_EQ(json["streamIngest"], true);
  EXPECT_EQ(json["maxFileBytes"], 9);
}

// The rows make the states' links explicit: notReady is signed in but has no vaultId, and stuck
// also reports clearing.
INSTANTIATE_TEST_SUITE_P(Cases, HandshakeStates,
                         ::testing::Values(StateCase{AccountState::ready, true, true, false, false},
                                           StateCase{AccountState::signedOut, false, false, false, false},
                                           StateCase{AccountState::notReady, true, false, false, false},
                                           StateCase{AccountState::clearing, true, true, true, false},
                                           StateCase{AccountState::stuck, true, true, true, true}),
                         [](const ::testing::TestParamInfo<StateCase>& param) {
                           // Dashes are dropped from the state's name before it is used as a test
                           // name; a name such as "not-ready" would become "notready".
                           std::string out;
                           for (char c : name(param.param.state)) {
                             if (c != '-') out.push_back(c);
                           }
                           return out;
                         });

}  // namespace
}  // namespace ostrel::companion
