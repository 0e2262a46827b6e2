/*
 * Checks how ExtensionCalls decides that the companion app is unreachable and then fails calls at
 * once. isNoAnswer is tested on a table of bridge errors and one system error. The FailFast
 * fixture wires a FakeExtension whose non-root listings and fetches answer with a passed deadline
 * while `hung` is set, and it records every reachability notice in `told`. Its tests trace the
 * mark's whole life: one timeout sets it, later fetches and uploads fail with EHOSTDOWN without
 * reaching the extension, and an answered change check clears it. A last test checks that a
 * completion called wrongly, or never called, yields a contractBroken host error.
 */
#include "host/vault/extension_calls.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "extension/bridge/bridge_error.hpp"
#include "extension/provider/error_mapping.hpp"
#include "host/vault/host_error.hpp"
#include "host/vault/no_answer.hpp"
#include "tests/host/vault/fake_extension.hpp"

namespace ostrel::host {
namespace {

namespace fp = platform::fileprovider;
using testing::FakeExtension;
using testing::eventually;
using testing::vaultFile;

// What the extension hands on when the bridge's deadline passed.
fp::Error deadlinePassed() { return fileProviderError(BridgeError::http(408, "Ostrel did not respond within 65s")); }

// Each row pairs an error with whether isNoAnswer must take it as a timeout; name labels the
// generated test.
struct NoAnswerCase {
  const char* name;
  fp::Error error;
  bool noAnswer;
};

// gtest prints a parameter through PrintTo, so a failure shows only the case's name instead of the
// whole fp::Error.
void PrintTo(const NoAnswerCase& c, std::ostream* out) { *out << c.name; }

class NoAnswer : public ::testing::TestWithParam<NoAnswerCase> {};

TEST_P(NoAnswer, TellsATimeoutFromAnAnswer) {
  EXPECT_EQ(isNoAnswer(GetParam().error), GetParam().noAnswer);
}

// Only the deadline and the three transport messages about stalls or connect timeouts count as no
// answer. An HTTP 500, a said error that mentions a timeout, an app that is not running and a
// system ETIMEDOUT do not, so the match is narrower than any text about timing out.
INSTANTIATE_TEST_SUITE_P(
    Errors, NoAnswer,
    ::testing::Values(
        NoAnswerCase{"Deadline", deadlinePassed(), true},
        NoAnswerCase{"StalledRequest",
                     fileProviderError(BridgeError::malformed(
                         "transport: Operation too slow. Less than 1 bytes/sec transferred the last 60 seconds")),
                     true},
        NoAnswerCase{"ConnectTimeout",
                     fileProviderError(BridgeError::malformed("transport: Connection timed out after 60001 ms")), true},
        NoAnswerCase{"StalledDownload",
                     fileProviderError(BridgeError::malformed("transport: no bytes arrived for 60 seconds")), true},
        NoAnswerCase{"ServerError", fileProviderError(BridgeError::http(500, "boom")), false},
        NoAnswerCase{"EmptyBody", fileProviderError(BridgeError::malformed("empty body")), false},
        NoAnswerCase{"Said", fileProviderError(BridgeError::said("the request timed out upstream")), false},
        NoAnswerCase{"NotRunning", fileProviderError(BridgeError::appNotRunning()), false},
        NoAnswerCase{"SystemError", fp::Error{std::string(fp::systemErrorDomain), ETIMEDOUT, "timed out"}, false}),
    [](const auto& tested) { return std::string(tested.param.name); });

struct FailFast : ::testing::Test {
  FailFast() {
    // While hung, every container but the root answers with the deadline. The root always lists
    // F1, which lets the first test show that a root listing says nothing about the app.
    extension->list = [this](const std::string& container) -> FakeExtension::Listed {
      // The extension lists the root without the companion app.
      if (hung && container != fp::rootContainer) return deadlinePassed();
      return std::vector<fp::ItemPtr>{vaultFile("F1", "a.txt", "cloud-only")};
    };
    extension->fetch = [this](const std::string&, const fp::Request&, fp::FetchContentsCompletion done) {
      // Once hung is cleared, fetch answers at once with unreachableError; the third test relies
      // on this.
      done(std::nullopt, nullptr, hung ? std::optional(deadlinePassed()) : std::optional(testing::unreachableError()));
    };
    extension->create = [this](const fp::Item&, fp::ItemChangeCompletion done) {
      // Counts creates so a test can prove that an upload failed fast and never reached the
      // extension. Create answers with the deadline whatever hung says.
      ++creates;
      done(nullptr, {}, false, deadlinePassed());
    };
    // Notices are appended under the mutex so that one sent from another thread cannot race the
    // test's reads of told.
    calls.observeReachability([this](const std::optional<std::string>& now) {
      std::lock_guard lock(mutex);
      told.push_back(now);
    });
  }

  std::shared_ptr<FakeExtension> extension = std::make_shared<FakeExtension>();
  ExtensionCalls calls{extension};
  // Starts true so the first call times out; tests clear it to let the extension answer.
  std::atomic<bool> hung{true};
  std::atomic<int> creates{0};
  std::mutex mutex;
  std::vector<std::optional<std::string>> told;  // guarded by mutex
};

TEST_F(FailFast, OneTimeoutMakesTheCallsThatNeedTheAppFailAtOnceUntilAChangeCheckIsAnswered) {
  auto first = calls.fetch("F1", std::nullopt, fp::Request{});
  ASSERT_TRUE(first.error);
  // The unreachable sentence is the deadline error's own localized description, and exactly one
  // notice carries it.
  ASSERT_EQ(calls.unreachable(), deadlinePassed().localizedDescription);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0], calls.unreachable());

  // Nothing is asked of the extension while it is unreachable: each fails
  // at once with its sentence, as EHOSTDOWN.
  auto fetched = calls.fetch("F2", std::nullopt, fp::Request{});
  // The path does not exist, yet the call fails on reachability first: creates stays 0 below, so
  // the extension was never asked.
  auto uploaded = calls.create(*vaultFile("", "new.txt", "device-only"), std::filesystem::path("/nonexistent"));
  for (const auto& error : {fetched.error, uploaded.error}) {
    ASSERT_TRUE(error);
    EXPECT_TRUE(isServerUnreachable(*error));
    EXPECT_EQ(errnoFor(*error), EHOSTDOWN);
    EXPECT_EQ(error->localizedDescription, calls.unreachable());
  }
  // Only the first fetch reached the extension.
  EXPECT_EQ(extension->fetches.load(), 1);
  EXPECT_EQ(creates.load(), 0);
  // The extension lists the root itself: that says nothing of the app.
  EXPECT_TRUE(calls.enumerate(std::string(fp::rootContainer), false));
  EXPECT_TRUE(calls.unreachable());

  // The change checker's question still goes out; while it times out too,
  // nothing changes.
  EXPECT_FALSE(calls.changes(std::string(fp::workingSetContainer), std::nullopt));
  EXPECT_TRUE(calls.unreachable());
  hung = false;
  // With hung cleared the check is answered, which clears the mark and sends a second notice
  // holding nullopt. After that, a non-root enumerate succeeds again.
  EXPECT_TRUE(calls.changes(std::string(fp::workingSetContainer), std::nullopt));
  EXPECT_FALSE(calls.unreachable());
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(told[1], std::nullopt);
  EXPECT_TRUE(calls.enumerate("cloud-only", false));
}

TEST_F(FailFast, AnUploadThatTimesOutMarksTheAppUnreachable) {
  hung = false;
  // Create always times out, even with hung cleared, so an upload alone can mark the app
  // unreachable.
  auto uploaded = calls.create(*vaultFile("", "new.txt", "device-only"), std::filesystem::path("/nonexistent"));
  ASSERT_TRUE(uploaded.error);
  EXPECT_EQ(calls.unreachable(), deadlinePassed().localizedDescription);
  // The next upload does not wait as long again.
  auto next = calls.create(*vaultFile("", "next.txt", "device-only"), std::filesystem::path("/nonexistent"));
  ASSERT_TRUE(next.error);
  EXPECT_TRUE(isServerUnreachable(*next.error));
  // The second upload failed fast: the extension saw a single create.
  EXPECT_EQ(creates.load(), 1);
}

TEST_F(FailFast, AnAppThatIsNotRunningStillHearsUploads) {
  // Its absence is answered at once, and the extension's refusal of the
  // upload carries a sentence of its own.
  hung = false;
  // The fetch is answered at once with unreachableError and the mark is set. Create still reaches
  // the extension (creates is 1), so an app known not to be running does not block uploads the way
  // a timeout does.
  ASSERT_FALSE(calls.fetch("F1", std::nullopt, fp::Request{}));
  ASSERT_TRUE(calls.unreachable());
  EXPECT_FALSE(calls.create(*vaultFile("", "new.txt", "device-only"), std::filesystem::path("/nonexistent")));
  EXPECT_EQ(creates.load(), 1);
}

TEST_F(FailFast, ATimeoutWhileAnotherCallWasAnsweredLeavesTheAppReachable) {
  // A slow download that outlives answers to other calls says only that
  // it was slow.
  std::promise<void> answeredMeanwhile;
  auto meanwhile = answeredMeanwhile.get_future();
  // This fetch blocks until the promise is set and then reports the deadline, so its timeout
  // arrives after another call was answered.
  extension->fetch = [&](const std::string&, const fp::Request&, fp::FetchContentsCompletion done) {
    meanwhile.wait();
    done(std::nullopt, nullptr, deadlinePassed());
  };
  hung = false;
  std::thread download([&] { EXPECT_FALSE(calls.fetch("F1", std::nullopt, fp::Request{})); });
  // Waits until the download thread is inside the extension's fetch before answering an enumerate
  // meanwhile.
  ASSERT_TRUE(eventually([&] { return extension->fetches.load() == 1; }));
  EXPECT_TRUE(calls.enumerate("cloud-only", false));
  answeredMeanwhile.set_value();
  download.join();
  // The enumerate answered meanwhile outweighs the fetch's late timeout: no mark is set and no
  // notice is sent.
  EXPECT_FALSE(calls.unreachable());
  EXPECT_TRUE(told.empty());
}

// An extension that breaks its contract (a completion never called, or
// called with neither a value nor an error) is an error of the host's own,
// never a success with nothing in it.
TEST(CompletionCheck, ABrokenCompletionIsAnErrorThatSaysSo) {
  // Each case breaks one extension method, makes the matching call and names the exact sentence
  // the host error must carry.
  struct Case {
    const char* name;
    std::function<void(FakeExtension&)> breakIt;
    std::function<std::optional<fp::Error>(ExtensionCalls&)> call;
    const char* said;
  };
  const auto template_ = vaultFile("", "new.txt", "device-only");
  const Case cases[] = {
      {"fetch never completes", [](FakeExtension& e) { e.fetch = [](auto&&...) {}; },
       [](ExtensionCalls& c) { return c.fetch("F1", std::nullopt, fp::Request{}).error; },
       "fetchContents returned without completing"},
      {"fetch completes empty",
       [](FakeExtension& e) {
         // Completes with no contents and no error, which must not be read as a success.
         e.fetch = [](const std::string&, const fp::Request&, fp::FetchContentsCompletion done) {
           done(std::nullopt, nullptr, std::nullopt);
         };
       },
       [](ExtensionCalls& c) { return c.fetch("F1", std::nullopt, fp::Request{}).error; },
       "fetchContents completed without a file or an item"},
      {"create never completes", [](FakeExtension& e) { e.create = [](auto&&...) {}; },
       [&](ExtensionCalls& c) { return c.create(*template_, std::nullopt).error; },
       "createItem returned without completing"},
      {"create completes empty",
       [](FakeExtension& e) {
         e.create = [](const fp::Item&, fp::ItemChangeCompletion done) { done(nullptr, {}, false, std::nullopt); };
       },
       [&](ExtensionCalls& c) { return c.create(*template_, std::nullopt).error; },
       "createItem completed without an item or an error"},
      {"modify never completes", [](FakeExtension& e) { e.modify = [](auto&&...) {}; },
       [&](ExtensionCalls& c) { return c.modify(*template_, fp::ItemVersion{}, fp::ItemField::filename).error; },
       "modifyItem returned without completing"},
  };
  // Each case gets a fresh extension and ExtensionCalls, so one broken method cannot leak into the
  // next case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto extension = std::make_shared<FakeExtension>();
    c.breakIt(*extension);
    ExtensionCalls calls{extension};
    auto error = c.call(calls);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, hostErrorDomain);
    // Domain and code together identify a broken contract. The unreachable check below shows such
    // an error is not counted as a timeout.
    EXPECT_EQ(error->code, static_cast<std::int64_t>(HostErrorCode::contractBroken));
    EXPECT_EQ(error->localizedDescription, c.said);
    EXPECT_FALSE(calls.unreachable()) << "a broken contract says nothing of the companion app";
  }
}

}  // namespace
}  // namespace ostrel::host
