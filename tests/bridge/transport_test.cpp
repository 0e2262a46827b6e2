/*
 * Tests the HTTP transport beneath the bridge: headers and token, connection reuse, status
 * classification, deadlines, size limits, cancellation and flow control. Most tests use the
 * Transport fixture, whose SetUp points the handshake at a scripted companion and gives the
 * listing path an empty reply. Other tests stand alone with a raw reply server, or with no server
 * at all. The bridge reads the handshake again on every call, so rewriting it mid-test redirects
 * or breaks the next request. Failures arrive as BridgeError and are checked through
 * bridgeErrorOf, except cancellation, which arrives as std::system_error.
 */
#include "extension/bridge/transport.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

#include "extension/bridge/bridge_error.hpp"
#include "extension/bridge/ostrel_bridge.hpp"
#include "tests/support/bridge_error_of.hpp"
#include "tests/support/test_companion.hpp"
#include "tests/support/case_name.hpp"

namespace ostrel {
namespace {

using testing::bridgeErrorOf;
using testing::HandshakeHome;
using testing::RawReplyServer;
using testing::ScriptedReply;
using testing::TestCompanion;

constexpr const char* listing = "/vault/finder/enumerate";
constexpr const char* content = "/vault/finder/content";

// Short limits so that deadline cases take about a second.
const BridgeSettings quick{.requestTimeout = 0.5, .streamingTimeout = 0.5, .grace = 0.5};

// Binds a loopback socket to port 0 so the kernel picks a free port, reads back the port assigned,
// then closes the socket so that nothing listens there.
int unusedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  // getsockname fills sin_port in network byte order, so ntohs turns it back into a host number.
  return ntohs(address.sin_port);
}

class Transport : public ::testing::Test {
 protected:
  void SetUp() override {
    home.write(companion.port());
    // An empty scripted reply for the listing lets enumerate calls succeed when a test needs no
    // particular body.
    companion.script(listing, {});
  }
  TestCompanion companion;
  HandshakeHome home;
  OstrelBridge bridge{BridgeSettings{.requestTimeout = 5, .grace = 1}};
};

TEST_F(Transport, SendsTokenAndJsonContentTypeWithoutBody) {
  bridge.enumerate(Residency::deviceOnly);
  auto requests = companion.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/vault/finder/enumerate?residency=device-only");
  // The token from the handshake travels in x-ostrel-sync-token. A GET still declares
  // application/json, but its body must be zero bytes.
  EXPECT_EQ(requests[0].header("x-ostrel-sync-token"), HandshakeHome::token);
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  EXPECT_EQ(requests[0].bodySize, 0u);
}

TEST_F(Transport, ReadsTheHandshakeAfreshForEveryRequest) {
  bridge.enumerate(Residency::deviceOnly);
  // A second companion on another port, plus a handshake with a new token: the next request must
  // go there with that token, so nothing from the first handshake is kept.
  TestCompanion moved;
  moved.script(listing, {});
  home.write(moved.port(), {{"token", "rotated"}});
  bridge.enumerate(Residency::deviceOnly);
  ASSERT_EQ(moved.requestCount(), 1u);
  EXPECT_EQ(moved.requests()[0].header("x-ostrel-sync-token"), "rotated");
  // With signedIn false the bridge fails before connecting, so the moved companion's count stays
  // at one.
  home.write(moved.port(), {{"signedIn", false}});
  EXPECT_EQ(bridgeErrorOf([&] { bridge.enumerate(Residency::deviceOnly); }).kind(), BridgeError::Kind::notSignedIn);
  EXPECT_EQ(moved.requestCount(), 1u) << "a failed handshake sends nothing";
}

TEST_F(Transport, ReusesOneConnectionForSequentialRequests) {
  companion.script(listing, {});
  // Fifty sequential calls arriving on a single connection show that the bridge keeps its
  // connection open between requests.
  for (int i = 0; i < 50; ++i) bridge.enumerate(Residency::cloudOnly);
  EXPECT_EQ(companion.requestCount(), 50u);
  EXPECT_EQ(companion.connectionCount(), 1u);
}

TEST_F(Transport, EmptyBodyIsZeroBytes) {
  companion.script(content, ScriptedReply{.body = "", .contentType = "application/octet-stream"});
  EXPECT_EQ(bridge.fetch("x"), "");
}

TEST_F(Transport, StatusesOutsideSuccessAreClassified) {
  // 300 counts as failure too, so only 2xx is success. Each status yields kind http carrying that
  // status and the raw body.
  for (int status : {300, 404, 500}) {
    companion.script(content, ScriptedReply{.status = status, .body = "nope", .contentType = "text/plain"});
    auto error = bridgeErrorOf([&] { bridge.fetch("x"); });
    EXPECT_EQ(error.kind(), BridgeError::Kind::http) << status;
    EXPECT_EQ(error.status(), status);
    EXPECT_EQ(error.payload(), "nope") << status;
  }
  // A 502 whose JSON names cloud-unreachable under retry maps to unreachable with the error
  // sentence, not to plain http.
  companion.script(content, ScriptedReply{.status = 502, .body = R"({"error":"Cloud gone","retry":"cloud-unreachable"})"});
  EXPECT_EQ(bridgeErrorOf([&] { bridge.fetch("x"); }), BridgeError::unreachable("Cloud gone"));
}

TEST_F(Transport, DeadlineEndsATricklingReplyWith408) {
  // A piece arrives every 50 ms for 4 s, so no read stays idle long enough to time out. Only the
  // overall deadline can end this reply.
  companion.script(content, ScriptedReply{.ending = ScriptedReply::Ending::trickle,
                                          .trickleEvery = std::chrono::milliseconds(50),
                                          .trickleFor = std::chrono::milliseconds(4000)});
  auto started = std::chrono::steady_clock::now();
  auto error = bridgeErrorOf([&] { OstrelBridge(quick).fetch("x"); });
  auto elapsed = std::chrono::steady_clock::now() - started;
  // The message names 1s, matching the request timeout of 0.5 plus the grace of 0.5 in the quick
  // settings.
  EXPECT_EQ(error, BridgeError::http(408, "Ostrel did not respond within 1s"));
  EXPECT_LT(elapsed, std::chrono::seconds(3)) << "the deadline must end the wait";
}

TEST_F(Transport, SilentServiceEndsWithTheTransfersOwnTimeout) {
  // A grace of 3 s keeps the bridge's own deadline past the 2.5 s silence. The transfer's 0.5 s
  // timeout therefore ends the wait first, and it is reported as malformed with a transport:
  // prefix.
  OstrelBridge patient(BridgeSettings{.requestTimeout = 0.5, .grace = 3});
  companion.script(content, ScriptedReply{.delay = std::chrono::milliseconds(2500)});
  auto error = bridgeErrorOf([&] { patient.fetch("x"); });
  EXPECT_EQ(error.kind(), BridgeError::Kind::malformed);
  EXPECT_TRUE(error.payload().starts_with("transport: ")) << error.payload();
}

TEST_F(Transport, DroppedConnectionMidBodyMeansNotRunning) {
  // A connection closed partway through 100 000 bytes must be read as the companion no longer
  // running.
  companion.script(content, ScriptedReply{.body = std::string(100000, 'z'), .ending = ScriptedReply::Ending::dropMidBody});
  EXPECT_EQ(bridgeErrorOf([&] { bridge.fetch("x"); }).kind(), BridgeError::Kind::appNotRunning);
}

TEST_F(Transport, RepliesAboveTheMemoryLimitAreRefused) {
  // maxReplyBytes of 1024 refuses the 10 000-byte body as malformed, yet the same bridge must then
  // serve a 4-byte reply normally.
  OstrelBridge small(BridgeSettings{.requestTimeout = 5, .grace = 1, .maxReplyBytes = 1024});
  companion.script(content, ScriptedReply{.body = std::string(10000, 'z')});
  auto error = bridgeErrorOf([&] { small.fetch("x"); });
  EXPECT_EQ(error.kind(), BridgeError::Kind::malformed);
  EXPECT_NE(error.payload().find("larger than 1024"), std::string::npos) << error.payload();
  companion.script(content, ScriptedReply{.body = "fine"});
  EXPECT_EQ(small.fetch("x"), "fine") << "the next request works again";
}

TEST_F(Transport, HugeErrorBodyIsCutToItsFirstCharacters) {
  // The 10 MiB error body must be cut so the error keeps only its first 200 characters.
  companion.script(content, ScriptedReply{.status = 500, .body = std::string(10u << 20, 'e'), .contentType = "text/plain"});
  EXPECT_EQ(bridgeErrorOf([&] { bridge.fetch("x"); }), BridgeError::http(500, std::string(200, 'e')));
}

TEST(BridgeDefaults, ProductionLimits) {
  BridgeSettings production;
  EXPECT_EQ(production.requestTimeout, 60);
  EXPECT_EQ(production.streamingTimeout, 300);
  EXPECT_EQ(production.grace, 5);
}

TEST_F(Transport, ExtraHeadersComeLastAndReplaceDefaults) {
  companion.script("/echo", {});
  MemorySink sink(1 << 20);
  // Calls the transport directly, bypassing the bridge. The caller's headers are sent after the
  // defaults, so its text/plain replaces application/json. X-Ostrel-Extra is then found under its
  // lowercase name.
  sendRequest(loadHandshake(),
              HttpRequest{.path = "/echo", .method = "GET",
                          .headers = {{"content-type", "text/plain"}, {"X-Ostrel-Extra", "1"}},
                          .timeout = 1},
              sink, TransportLimits{});
  auto request = companion.requests().at(0);
  EXPECT_EQ(request.header("content-type"), "text/plain");
  EXPECT_EQ(request.header("x-ostrel-extra"), "1");
}

TEST_F(Transport, HeaderValuesWithLineBreaksAreNeverSent) {
  // A token containing CR LF would add a forged header line. The bridge must refuse it as
  // malformed before any request reaches the companion.
  home.write(companion.port(), {{"token", "t\r\nX-Forged: 1"}});
  auto error = bridgeErrorOf([&] { bridge.enumerate(Residency::deviceOnly); });
  EXPECT_EQ(error.kind(), BridgeError::Kind::malformed);
  EXPECT_EQ(companion.requestCount(), 0u);
}

TEST_F(Transport, ConcurrentRequestsEachGetTheirReply) {
  // Each reply is held for 50 ms so that the eight fetches overlap in time.
  companion.script(content, ScriptedReply{.body = "bytes", .delay = std::chrono::milliseconds(50)});
  OstrelBridge patient(BridgeSettings{.requestTimeout = 10, .grace = 1});  // a loaded machine connects slowly
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      try {
        if (patient.fetch("x") == "bytes") ++good;
      } catch (const BridgeError& e) {
        // Errors are recorded inside the thread, because an exception escaping a std::thread
        // function calls std::terminate.
        ADD_FAILURE() << e.errorDescription();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 8);
}

class UnusablePort : public ::testing::TestWithParam<std::int64_t> {};

TEST_P(UnusablePort, IsMalformedWithoutARequest) {
  HandshakeHome home;
  // Writes port 0 and then overrides the port field with the parameter. Each value lies outside 1
  // to 65535, and the error payload must quote it.
  home.write(0, {{"port", GetParam()}});
  auto error = bridgeErrorOf([] { OstrelBridge(quick).enumerate(Residency::deviceOnly); });
  EXPECT_EQ(error.kind(), BridgeError::Kind::malformed);
  EXPECT_NE(error.payload().find(std::to_string(GetParam())), std::string::npos) << error.payload();
}

INSTANTIATE_TEST_SUITE_P(Cases, UnusablePort, ::testing::Values(-1, 0, 65536, INT64_MAX, INT64_MIN),
    [](const auto& test) { return ::ostrel::testing::caseName(std::to_string(test.param), test.index); });

struct RawCase {
  const char* name;
  std::string reply;  // empty: the connection closes without a word
  BridgeError expected;
};

class RawReplies : public ::testing::TestWithParam<RawCase> {};

TEST_P(RawReplies, EndInABridgeError) {
  // The server answers with the given bytes, which reaches framing cases the scripted companion
  // does not produce.
  RawReplyServer server(GetParam().reply);
  HandshakeHome home;
  home.write(server.port());
  EXPECT_EQ(bridgeErrorOf([] { OstrelBridge(quick).fetch("x"); }), GetParam().expected);
}

// A silent close, and a body shorter than its Content-Length, both mean not running. A 200 with no
// body is malformed. Error statuses without a body, including 304, keep an empty payload.
INSTANTIATE_TEST_SUITE_P(
    Cases, RawReplies,
    ::testing::Values(
        RawCase{"closedWithoutReply", "", BridgeError::appNotRunning()},
        RawCase{"successWithNoBodyAtAll", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", BridgeError::malformed("empty body")},
        RawCase{"truncatedBody", "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\nshort", BridgeError::appNotRunning()},
        // The announced length is only a hint: never memory set aside for it.
        RawCase{"announcesAnEnormousBody", "HTTP/1.1 200 OK\r\nContent-Length: 9000000000000000000\r\n\r\nshort",
                BridgeError::appNotRunning()},
        RawCase{"errorWithNoBody", "HTTP/1.1 409 Conflict\r\nConnection: close\r\n\r\n", BridgeError::http(409, "")},
        RawCase{"notModified", "HTTP/1.1 304 Not Modified\r\n\r\n", BridgeError::http(304, "")}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(TransportGarbage, NonHttpReplyIsATransportError) {
  // An SSH-style greeting is not an HTTP status line, and the parse failure must surface as
  // malformed with the transport: prefix.
  RawReplyServer server("SSH-2.0-hello\r\n\r\n");
  HandshakeHome home;
  home.write(server.port());
  auto error = bridgeErrorOf([] { OstrelBridge(quick).fetch("x"); });
  EXPECT_EQ(error.kind(), BridgeError::Kind::malformed);
  EXPECT_TRUE(error.payload().starts_with("transport: ")) << error.payload();
}

TEST(TransportRefused, NothingListeningMeansNotRunning) {
  HandshakeHome home;
  // Nothing listens on the freed port, so the connection is refused. The bridge treats that as the
  // companion not running and gives its user-facing sentence.
  home.write(unusedPort());
  auto error = bridgeErrorOf([] { OstrelBridge(quick).enumerate(Residency::deviceOnly); });
  EXPECT_EQ(error, BridgeError::appNotRunning());
  EXPECT_EQ(error.errorDescription(), "Ostrel isn\u2019t running. Open Ostrel to use this folder.");
}

}  // namespace
}  // namespace ostrel

namespace ostrel {
namespace {

// Counts what arrives and calls `onBytes` after each piece.
class CountingSink final : public ReplySink {
 public:
  std::function<void(std::size_t total)> onBytes = [](std::size_t) {};
  // Adds each piece to total first, then passes the new running sum to onBytes.
  void write(std::string_view bytes) override { onBytes(total += bytes.size()); }
  std::atomic<std::size_t> total{0};
};

TEST_F(Transport, ACancelledTransferStopsWithECANCELED) {
  companion.script(content, ScriptedReply{.ending = ScriptedReply::Ending::trickle,
                                          .trickleEvery = std::chrono::milliseconds(20),
                                          .trickleFor = std::chrono::milliseconds(60000)});
  // The control is shared between the running transfer and whichever thread calls cancel or allow
  // on it.
  auto control = std::make_shared<platform::fileprovider::RequestControl>();
  CountingSink sink;
  std::thread canceller;
  // The first piece to arrive starts a single cancelling thread. The joinable check keeps later
  // pieces from starting another.
  sink.onBytes = [&](std::size_t) {
    if (!canceller.joinable()) canceller = std::thread([control] { control->cancel(); });
  };
  try {
    bridge.fetch("x", sink, control);
    ADD_FAILURE() << "the transfer ran to its end";
  } catch (const std::system_error& error) {
    // Cancellation must come out as a std::system_error with ECANCELED rather than as a
    // BridgeError.
    EXPECT_EQ(error.code().value(), ECANCELED);
  }
  // The thread must be joined before it is destroyed, or std::terminate would run.
  canceller.join();
}

// Held back at its allowance, the reply takes in nothing more, and the time
// held does not run into the deadline; lifted, it completes.
TEST_F(Transport, AnAllowanceHoldsTheReplyBackWithoutRunningIntoTheDeadline) {
  // A 4 MiB body against a 256 KiB allowance leaves most of the reply waiting behind the hold.
  const std::string body(std::size_t{4} << 20, 'x');
  companion.script(content, ScriptedReply{.body = body, .contentType = "application/octet-stream"});
  auto control = std::make_shared<platform::fileprovider::RequestControl>();
  constexpr std::size_t allowed = 256 << 10;
  // The allowance is set before the fetch starts, so the limit applies from the very first byte.
  // allow(std::nullopt) below lifts it.
  control->allow(allowed);
  CountingSink sink;
  std::atomic<std::size_t> beyond{0};
  std::mutex mutex;
  std::condition_variable changed;
  bool lifted = false;
  sink.onBytes = [&](std::size_t total) {
    std::lock_guard lock(mutex);
    // The check runs under the same mutex that guards lifted, so only totals seen before the lift
    // count as going past the allowance.
    if (!lifted && total > allowed) beyond = total;
    changed.notify_all();
  };
  std::thread lifter([&] {
    std::unique_lock lock(mutex);
    // Waits for the first bytes, so the 1.5 s hold begins only once the transfer is running.
    changed.wait(lock, [&] { return sink.total > 0; });
    lock.unlock();
    // Longer than the whole deadline of the quick bridge.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    lock.lock();
    lifted = true;
    lock.unlock();
    // lifted is set before the allowance goes, so pieces arriving after the lift are not taken for
    // overruns.
    control->allow(std::nullopt);
  });
  // The quick bridge's limits add up to about 1 s, less than the 1.5 s hold. A complete fetch
  // therefore shows that the time held does not count toward the deadline.
  OstrelBridge(quick).fetch("x", sink, control);
  lifter.join();
  EXPECT_EQ(beyond.load(), 0u) << "bytes went past the allowance";
  EXPECT_EQ(sink.total, body.size());
}

}  // namespace
}  // namespace ostrel
