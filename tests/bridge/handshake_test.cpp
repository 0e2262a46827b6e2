/*
 * Tests loadHandshake against the handshake file a HandshakeHome writes. It checks how the
 * signed-in, clearing and stuck fields pick an error, which bad records count as malformed, and
 * that a missing file means the app is not running. It also checks that anything but a regular
 * file fails at once with a description. handshakeSaysSignedOut is checked on its own.
 */
#include "extension/bridge/handshake.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>

#include <gtest/gtest.h>

#include "extension/bridge/bridge_error.hpp"
#include "tests/support/bridge_error_of.hpp"
#include "tests/support/test_companion.hpp"

namespace ostrel {
namespace {

using testing::bridgeErrorOf;
using testing::HandshakeHome;

struct StateCase {
  const char* name;
  const char* json;
  std::optional<BridgeError::Kind> error;  // nothing: the record is returned
};

class HandshakeStates : public ::testing::TestWithParam<StateCase> {
 protected:
  HandshakeHome home;
};

TEST_P(HandshakeStates, Judges) {
  home.writeRaw(GetParam().json);
  if (!GetParam().error) {
    EXPECT_NO_THROW(loadHandshake());
  } else {
    auto error = bridgeErrorOf(loadHandshake);
    EXPECT_EQ(error.kind(), *GetParam().error) << error.errorDescription();
  }
}

using K = BridgeError::Kind;
// Rules as the cases show: an explicit signedIn decides, otherwise a non-empty vaultId means
// signed in. Clearing counts only when signed out, and stuck only with clearing. A null optional
// is treated as absent. A field of the wrong type, text that is not JSON and a cut-off file are
// all malformed.
INSTANTIATE_TEST_SUITE_P(
    Cases, HandshakeStates,
    ::testing::Values(
        StateCase{"signedInWithoutVault", R"({"port":1,"token":"t","signedIn":true})", std::nullopt},
        StateCase{"vaultWithoutSignedIn", R"({"port":1,"token":"t","vaultId":"v"})", std::nullopt},
        StateCase{"emptyVault", R"({"port":1,"token":"t","vaultId":""})", K::notSignedIn},
        StateCase{"nothingSaysSignedIn", R"({"port":1,"token":"t"})", K::notSignedIn},
        StateCase{"signedOutWinsOverVault", R"({"port":1,"token":"t","signedIn":false,"vaultId":"v"})", K::notSignedIn},
        StateCase{"clearingWhileSignedOut", R"({"port":1,"token":"t","signedIn":false,"clearing":true})", K::clearingPrevious},
        StateCase{"clearingStuck", R"({"port":1,"token":"t","signedIn":false,"clearing":true,"stuck":true})", K::clearingStuck},
        StateCase{"stuckAloneHasNoEffect", R"({"port":1,"token":"t","signedIn":true,"clearing":false,"stuck":true})", std::nullopt},
        StateCase{"stuckWithoutClearing", R"({"port":1,"token":"t","signedIn":true,"stuck":true})", std::nullopt},
        StateCase{"nullOptionalsAreAbsent", R"({"port":1,"token":"t","signedIn":true,"clearing":null,"maxFileBytes":null})", std::nullopt},
        StateCase{"portAsString", R"({"port":"1","token":"t","signedIn":true})", K::malformed},
        StateCase{"noToken", R"({"port":1,"signedIn":true})", K::malformed},
        StateCase{"accountIdAsNumber", R"({"port":1,"token":"t","signedIn":true,"accountId":7})", K::malformed},
        StateCase{"notJson", "port=1", K::malformed},
        StateCase{"halfWritten", R"({"port":1,"tok)", K::malformed}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(HandshakeFile, MissingFileOrContainerMeansNotRunning) {
  HandshakeHome home;
  EXPECT_EQ(bridgeErrorOf(loadHandshake).kind(), BridgeError::Kind::appNotRunning);
  // With the container folder gone too, not only the file, the result is the same.
  home.removeContainer();
  EXPECT_EQ(bridgeErrorOf(loadHandshake).kind(), BridgeError::Kind::appNotRunning);
}

TEST(HandshakeFile, DecodeErrorsNameTheirCause) {
  HandshakeHome home;
  // port given as a string is a type error, so the payload must start with the fixed prefix and
  // name the field.
  home.writeRaw(R"({"port":"1","token":"t"})");
  auto error = bridgeErrorOf(loadHandshake);
  EXPECT_EQ(error.kind(), BridgeError::Kind::malformed);
  EXPECT_TRUE(error.payload().starts_with("handshake unparseable: ")) << error.payload();
  EXPECT_NE(error.payload().find("port"), std::string::npos) << error.payload();
}

// Whatever another program puts at the path, the read neither waits nor
// takes in more than a file: anything but a regular file is unreadable.
TEST(HandshakeFile, AnythingButARegularFileIsUnreadableAtOnce) {
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&)> make;
    const char* described;
  };
  const Case cases[] = {
      {"folder", [](const auto& path) { std::filesystem::create_directories(path); }, "a folder"},
      {"FIFO without a writer", [](const auto& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, "a FIFO"},
      {"device", [](const auto& path) { std::filesystem::create_symlink("/dev/zero", path); }, "a character device"},
  };
  for (const auto& c : cases) {
    HandshakeHome home;
    c.make(home.handshakePath());
    // Runs on another thread so that a read that blocks shows as a timeout instead of hanging the
    // test.
    auto read = std::async(std::launch::async, [] { return bridgeErrorOf(loadHandshake); });
    if (read.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // Let the stuck read go before failing, or the test would hang.
      int writer = ::open(home.handshakePath().c_str(), O_WRONLY | O_NONBLOCK);
      if (writer >= 0) ::close(writer);
      ADD_FAILURE() << c.what << ": the read waited";
      read.wait();
      continue;
    }
    BridgeError error = read.get();
    EXPECT_EQ(error.kind(), BridgeError::Kind::malformed) << c.what;
    EXPECT_EQ(error.payload(), std::string("handshake unreadable: it is ") + c.described + ", not a regular file")
        << c.what;
  }
}

TEST(HandshakeFile, ReadsEveryField) {
  HandshakeHome home;
  home.writeRaw(R"({"port":4321,"token":"tok","vaultId":"v","maxFileBytes":10,"streamIngest":true,)"
                R"("signedIn":true,"accountId":"a","clearing":false,"stuck":false,"future":{"x":[1]}})");
  Handshake h = loadHandshake();
  EXPECT_EQ(h.port, 4321);
  EXPECT_EQ(h.token, "tok");
  EXPECT_EQ(h.maxFileBytes, 10);
  EXPECT_EQ(h.streamIngest, true);
  EXPECT_EQ(h.accountId, "a");
}

// Arguments are signedIn then vaultId: an explicit signedIn wins, otherwise only a non-empty
// vaultId means signed in.
TEST(SignedOut, Rules) {
  EXPECT_FALSE(handshakeSaysSignedOut(true, std::nullopt));
  EXPECT_TRUE(handshakeSaysSignedOut(false, std::string("v")));
  EXPECT_TRUE(handshakeSaysSignedOut(std::nullopt, std::string("")));
  EXPECT_TRUE(handshakeSaysSignedOut(std::nullopt, std::nullopt));
  EXPECT_FALSE(handshakeSaysSignedOut(std::nullopt, std::string("v")));
}

}  // namespace
}  // namespace ostrel
