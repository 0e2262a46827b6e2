/*
 * Tests ReplyMemo, which asks the bridge for a residency's listing on every call but decodes a
 * reply only when its text differs from the last one; otherwise it hands back the same shared
 * ResidencyReply. A TestCompanion answers the enumerate path with scripted replies, and the
 * fixture writes its port into the handshake home before each test so the bridge can reach it. The
 * tests cover reuse, replies that change in any position, failures from malformed replies, the
 * anchor digest and several threads listing at once.
 */
#include "extension/items/reply_memo.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <thread>
#include <vector>

#include "extension/bridge/bridge_error.hpp"
#include "extension/items/listing_fingerprint.hpp"
#include "tests/support/test_companion.hpp"

namespace ostrel {
namespace {

using testing::HandshakeHome;
using testing::ScriptedReply;
using testing::TestCompanion;
constexpr const char* enumeratePath = "/vault/finder/enumerate";

// Serializes a reply with one cloud-only record per id, all in one folder, so two calls with the
// same ids give identical bytes.
std::string listing(const std::vector<std::string>& ids, const std::string& folder = "f") {
  nlohmann::json files = nlohmann::json::array();
  for (const auto& id : ids) {
    files.push_back({{"id", id}, {"filename", id + ".txt"}, {"size", 1}, {"modifiedAt", 2},
                     {"residency", "cloud-only"}, {"materialized", false}, {"folder", folder}});
  }
  return nlohmann::json{{"ok", true}, {"files", files}}.dump();
}

std::vector<std::string> ids(const ResidencyReply& reply) {
  std::vector<std::string> out;
  for (const auto& file : reply.records().files()) out.push_back(file.id.str());
  return out;
}

class ReplyMemoTest : public ::testing::Test {
 protected:
  // The handshake must name the companion's port before any list call, or the bridge has nothing
  // to connect to.
  void SetUp() override { home.write(companion.port()); }
  void reply(std::string body) {
    companion.script(enumeratePath, ScriptedReply{.status = 200, .body = std::move(body)});
  }
  std::shared_ptr<const ResidencyReply> list() { return memo.list(bridge, Residency::cloudOnly); }

  TestCompanion companion;
  HandshakeHome home;
  OstrelBridge bridge{BridgeSettings{.requestTimeout = 5, .streamingTimeout = 5, .grace = 1}};
  ReplyMemo memo;
};

TEST_F(ReplyMemoTest, TheSameReplyIsAskedEveryTimeAndDecodedOnce) {
  reply(listing({"a", "b"}));
  auto first = list();
  auto second = list();
  EXPECT_EQ(first, second);
  EXPECT_EQ(ids(*second), (std::vector<std::string>{"a", "b"}));
  // Two requests reached the companion: the memo saves the decoding, never the request itself.
  EXPECT_EQ(companion.requestCount(), 2u);
}

// Replies that differ from the last one early, late, by length or by a
// single byte are each decoded for what they are.
TEST_F(ReplyMemoTest, AReplyThatDiffersAnywhereIsDecodedAnew) {
  // {"a","c"} returns at the sixth step, but it differs from {"z"} just before it, which is what
  // the memo compares against, so a new reply object is still expected.
  const std::vector<std::vector<std::string>> replies = {
      {"a", "b"}, {"a", "c"}, {"a", "c", "d"}, {"a"}, {"z"}, {"a", "c"}, {}};
  std::shared_ptr<const ResidencyReply> last;
  for (const auto& expected : replies) {
    reply(listing(expected));
    auto now = list();
    EXPECT_NE(now, last);
    EXPECT_EQ(ids(*now), expected);
    // The raw reply text is kept alongside the decoded records.
    EXPECT_EQ(now->reply(), listing(expected));
    last = now;
  }
}

TEST_F(ReplyMemoTest, AMalformedReplyFailsAndTheNextGoodOneIsDecoded) {
  reply(listing({"a"}));
  list();
  // Strict as ever: one bad record fails the whole reply.
  reply(R"({"ok":true,"files":[{"id":"a","filename":"a.txt","size":"1","modifiedAt":2,)"
        R"("residency":"cloud-only","materialized":false}]})");
  // A record with its size written as a string is enough to make the whole list call throw a
  // BridgeError.
  EXPECT_THROW(list(), BridgeError);
  // This text matches the reply before the failure; it must still come back with its records.
  reply(listing({"a"}));
  EXPECT_EQ(ids(*list()), std::vector<std::string>{"a"});
  // The first 20 bytes of a valid reply are not complete JSON, so the cut reply fails too.
  reply(listing({"a"}).substr(0, 20));
  EXPECT_THROW(list(), BridgeError);
}

TEST_F(ReplyMemoTest, AnchorIsTheListingsDigest) {
  reply(listing({"b", "a"}));
  auto listed = list();
  ListingText text;
  // The anchor must equal a ListingText digest built from the same residency and the decoded
  // records.
  text.add(Residency::cloudOnly, listed->records().files());
  EXPECT_EQ(listed->anchor(), text.digest());
}

TEST_F(ReplyMemoTest, ListingsAtOnceAgreeOnTheChangedReply) {
  reply(listing({"a"}));
  list();
  reply(listing({"a", "b", "c"}, "g"));
  // The reply changes before the threads start, so each of the four racing calls must see the new
  // three-record listing and never the memo of the old one.
  std::vector<std::shared_ptr<const ResidencyReply>> got(4);
  std::vector<std::thread> threads;
  for (auto& slot : got) threads.emplace_back([&] { slot = list(); });
  for (auto& thread : threads) thread.join();
  for (const auto& one : got) EXPECT_EQ(ids(*one), (std::vector<std::string>{"a", "b", "c"}));
}

}  // namespace
}  // namespace ostrel
