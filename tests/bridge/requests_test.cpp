/*
 * Drives the bridge's enumerate, fetch and reparent calls against a scripted test companion. For
 * each call it checks what the bridge returns and the exact request the companion received. The
 * fixture writes the companion's port into the handshake home before each test, and the bridge
 * finds the companion through that handshake. Each test scripts one reply for one path, calls a
 * bridge method, then inspects companion.requests() for method, target, headers and body.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "extension/bridge/bridge_error.hpp"
#include "extension/bridge/ostrel_bridge.hpp"
#include "tests/support/bridge_error_of.hpp"
#include "tests/support/test_companion.hpp"
#include "tests/support/case_name.hpp"

namespace ostrel {
namespace {

using testing::bridgeErrorOf;
using testing::HandshakeHome;
using testing::ScriptedReply;
using testing::TestCompanion;

class Requests : public ::testing::Test {
 protected:
  // SetUp runs after all three members are built, so the companion is already listening when its
  // port goes into the handshake.
  void SetUp() override { home.write(companion.port()); }
  TestCompanion companion;
  HandshakeHome home;
  OstrelBridge bridge{BridgeSettings{.requestTimeout = 5, .grace = 1}};
};

TEST_F(Requests, EnumerateReturnsRecordsInOrderWhateverOkSays) {
  // The reply says ok:false, yet both records must come back in their listed order. The first
  // record carries a folder and the second has none, so the folder field is optional.
  companion.script("/vault/finder/enumerate", ScriptedReply{.body = R"({"ok":false,"files":[
      {"id":"b","filename":"B.txt","size":2,"modifiedAt":2,"residency":"cloud-only","materialized":false,"folder":"x"},
      {"id":"a","filename":"A.txt","size":1,"modifiedAt":1,"residency":"cloud-only","materialized":true}]})"});
  // Residency::cloudOnly must reach the companion as the query value cloud-only, as the target
  // check at the end shows.
  auto files = bridge.enumerate(Residency::cloudOnly);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].id, "b");
  EXPECT_EQ(files[0].folder, "x");
  EXPECT_EQ(files[1].id, "a");
  EXPECT_EQ(companion.requests()[0].target, "/vault/finder/enumerate?residency=cloud-only");
}

TEST_F(Requests, UndecodableListingIsMalformedEnumerate) {
  // Each of three bodies must fail: one is not JSON, one has a record without a filename, and one
  // is JSON cut off right after the array opens.
  for (const char* body : {"<html>", R"({"ok":true,"files":[{"id":"a","size":1,"modifiedAt":1,"residency":"r","materialized":true}]})",
                           R"({"ok":true,"files":[)"}) {
    companion.script("/vault/finder/enumerate", ScriptedReply{.body = body});
    // The same bridge is reused for every body, so each malformed reply must leave it able to send
    // the next request.
    EXPECT_EQ(bridgeErrorOf([&] { bridge.enumerate(Residency::deviceOnly); }), BridgeError::malformed("enumerate")) << body;
  }
}

struct EncodingCase {
  const char* id;
  const char* target;
};

class FetchEncoding : public Requests, public ::testing::WithParamInterface<EncodingCase> {};

// Only A–Z, a–z and 0–9 pass through unchanged. Every other byte becomes %XX in upper-case hex,
// including -, . and _ and each UTF-8 byte of é. An empty id gives an empty value.
TEST_P(FetchEncoding, PercentEncodesAllButLettersAndDigits) {
  companion.script("/vault/finder/content", ScriptedReply{.body = "bytes"});
  EXPECT_EQ(bridge.fetch(GetParam().id), "bytes");
  EXPECT_EQ(companion.requests().at(0).target, GetParam().target);
}

INSTANTIATE_TEST_SUITE_P(Cases, FetchEncoding,
                         ::testing::Values(EncodingCase{"a b/c", "/vault/finder/content?id=a%20b%2Fc"},
                                           EncodingCase{"x-y.z_w", "/vault/finder/content?id=x%2Dy%2Ez%5Fw"},
                                           EncodingCase{"\u00e9", "/vault/finder/content?id=%C3%A9"},
                                           EncodingCase{"AZaz09", "/vault/finder/content?id=AZaz09"},
                                           EncodingCase{"", "/vault/finder/content?id="}),
    [](const auto& test) { return ::ostrel::testing::caseName(test.param.id, test.index); });

TEST_F(Requests, FetchStreamsIntoAFile) {
  // 3 << 20 is 3 MiB. The i * 7 pattern makes each byte depend on its offset, so a lost or
  // reordered chunk would show in the comparison below.
  std::string bytes(3 << 20, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  companion.script("/vault/finder/content", ScriptedReply{.body = bytes, .contentType = "application/octet-stream"});
  testing::TempFile target("download", "");
  // The temp file starts empty and is opened write-only with truncation. FileSink writes through
  // this descriptor, and the test closes the descriptor itself once fetch returns.
  int fd = ::open(target.path().c_str(), O_WRONLY | O_TRUNC);
  FileSink sink(fd);
  bridge.fetch("big", sink);
  ::close(fd);
  std::ifstream in(target.path(), std::ios::binary);
  std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The sink's own count and the bytes read back from disk must both equal the full 3 MiB.
  EXPECT_EQ(sink.written(), bytes.size());
  EXPECT_TRUE(written == bytes);
}

TEST_F(Requests, ReparentPostsIdAndSlugAndIgnoresTheReply) {
  // The reply is plain text rather than JSON, yet reparent must not fail, because it does not read
  // the reply of a successful request.
  companion.script("/vault/finder/reparent", ScriptedReply{.body = "not json at all", .contentType = "text/plain"});
  bridge.reparent("file \"1\"", Residency::deviceAndCloud);
  auto request = companion.requests().at(0);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.header("content-type"), "application/json");
  // Comparing parsed JSON ignores key order and spacing, while the id's embedded quotes must
  // survive escaping intact.
  EXPECT_EQ(nlohmann::json::parse(request.body),
            (nlohmann::json{{"id", "file \"1\""}, {"to", "device-and-cloud"}}));
}

TEST_F(Requests, ReparentErrorsAreClassified) {
  // A 409 carrying an error sentence and a refusal field must map to refused with that sentence.
  companion.script("/vault/finder/reparent",
                   ScriptedReply{.status = 409, .body = R"({"error":"Not now","refusal":"final"})"});
  EXPECT_EQ(bridgeErrorOf([&] { bridge.reparent("f", Residency::cloudOnly); }), BridgeError::refused("Not now"));
}

}  // namespace
}  // namespace ostrel
