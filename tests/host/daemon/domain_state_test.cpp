/*
 * Tests the layer beneath the control server directly. saveDomains and loadDomains round-trip the
 * domain list file, and MountedDomains is driven with the fake mount factory. The tests cover
 * restart after failed mounts, remounting lost or failed mounts, requests made while a removal is
 * copying files, and naming of preservation folders. SetUp only clears each test's folder; the
 * code under test creates the state, cache and mount folders itself.
 */
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <variant>

#include <gtest/gtest.h>

#include "host/daemon/domain_state.hpp"
#include "tests/host/daemon/fake_mount.hpp"

namespace ostrel::host {
namespace {

namespace fs = std::filesystem;
using platform::fileprovider::Domain;

class DomainStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("serve-state-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path file() const { return dir_ / "state" / "domains.json"; }
  ServeSettings settings() const {
    return {.mountRoot = dir_ / "mnt", .stateFolder = dir_ / "state", .cacheFolder = dir_ / "cache"};
  }
  fs::path dir_;
};

TEST_F(DomainStateTest, RoundTripsInOrderAndLeavesNoTemporaryFile) {
  EXPECT_TRUE(loadDomains(file()).empty());
  // The list mixes non-ASCII text and an empty display name, and is deliberately out of order, to
  // show that order and content round-trip.
  std::vector<Domain> domains{{"z", "Zed \u00e9t\u00e9"}, {"a", "Ostrel"}, {"m", ""}};
  saveDomains(file(), domains);
  // Saving twice overwrites the file. A directory holding one entry afterwards shows no temporary
  // file was left.
  saveDomains(file(), domains);
  EXPECT_EQ(loadDomains(file()), domains);
  EXPECT_EQ(std::distance(fs::directory_iterator(file().parent_path()), fs::directory_iterator()), 1);
}

TEST_F(DomainStateTest, ADamagedFileIsAnErrorNotAnEmptyList) {
  // Empty text, a truncated object, a wrong shape and a non-string identifier must each throw
  // rather than read as no domains.
  for (const char* text : {"", "{", R"({"domains":{}})", R"({"domains":[{"identifier":1}]})"}) {
    SCOPED_TRACE(text);
    fs::create_directories(file().parent_path());
    std::ofstream(file()) << text;
    EXPECT_THROW(loadDomains(file()), std::runtime_error);
  }
}

TEST_F(DomainStateTest, ARestartMountsWhatWasRegisteredAndKeepsWhatFailed) {
  auto log = std::make_shared<testing::FakeMountLog>();
  {
    MountedDomains first(settings(), testing::fakeFactory(log));
    ASSERT_EQ(first.add({"ostrel", "Ostrel"}), std::nullopt);
    ASSERT_EQ(first.add({"b", "B"}), std::nullopt);
  }
  // Destroying the first MountedDomains stops both mounts in the order they were added.
  EXPECT_EQ(log->snapshot(), (std::vector<std::string>{"ostrel start", "b start", "ostrel stop", "b stop"}));

  log->calls.clear();
  log->startError = platform::fileprovider::Error::fileProvider(-1004);
  MountedDomains second(settings(), testing::fakeFactory(log));
  // Both mounts fail to start, so restore reports two failures, yet both domains remain
  // registered.
  auto failures = second.restore();
  EXPECT_EQ(failures.size(), 2u);
  // Still registered: a passing cause must not cost the registration.
  EXPECT_EQ(second.domains(), (std::vector<Domain>{{"ostrel", "Ostrel"}, {"b", "B"}}));

  // Not mounted, with the reason, to every question, and tried again on each.
  auto states = second.states();
  ASSERT_EQ(states.size(), 2u);
  ASSERT_TRUE(states[0].notMounted.has_value());
  // An empty display name is enough, because the identifier alone names the domain. A domain that
  // is not mounted is refused with EAGAIN and its reason.
  auto refused = second.signalEnumerator({"b", ""}, "x");
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->code, EAGAIN);
  EXPECT_NE(refused->localizedDescription.value_or("").find("is not mounted: "), std::string::npos)
      << refused->localizedDescription.value_or("");

  // Once the cause has passed, adding again and signalling mount it.
  log->startError.reset();
  // With the cause gone, adding an already-registered domain mounts it, and signalling mounts b.
  EXPECT_EQ(second.add({"ostrel", "Ostrel"}), std::nullopt);
  EXPECT_EQ(second.signalEnumerator({"ostrel", ""}, "x"), std::nullopt);
  EXPECT_EQ(second.signalEnumerator({"b", ""}, "x"), std::nullopt);
  for (const auto& state : second.states()) EXPECT_FALSE(state.notMounted.has_value()) << state.domain.identifier;
}

TEST_F(DomainStateTest, AMountLostFromOutsideIsMountedAgainAndAFailedOneLater) {
  auto log = std::make_shared<testing::FakeMountLog>();
  MountedDomains domains(settings(), testing::fakeFactory(log));
  ASSERT_EQ(domains.add({"ostrel", "Ostrel"}), std::nullopt);
  // A mount that is still serving is left alone: the log gains nothing.
  domains.remount();
  EXPECT_EQ(log->snapshot(), std::vector<std::string>{"ostrel start"}) << "a serving mount is left alone";

  // Lost, and the new mount fails too: reported, never healthy.
  log->lostError = platform::fileprovider::Error::fileProvider(-1004);
  log->startError = platform::fileprovider::Error::fileProvider(-1004);
  ASSERT_TRUE(domains.states()[0].notMounted.has_value());
  domains.remount();
  EXPECT_EQ(log->snapshot(), (std::vector<std::string>{"ostrel start", "ostrel stop", "ostrel start", "ostrel stop"}));
  ASSERT_TRUE(domains.states()[0].notMounted.has_value());

  // A failed mount waits for its retry time unless asked to try at once.
  log->lostError.reset();
  log->startError.reset();
  // Without the argument, the failed mount is not retried yet, so the log stays at four calls.
  // remount(true) retries it at once.
  domains.remount();
  EXPECT_EQ(log->snapshot().size(), 4u);
  domains.remount(true);
  EXPECT_EQ(log->snapshot().back(), "ostrel start");
  EXPECT_FALSE(domains.states()[0].notMounted.has_value());
}

TEST_F(DomainStateTest, ARemovalsCopyHoldsUpNoOtherRequest) {
  auto log = std::make_shared<testing::FakeMountLog>();
  std::promise<void> gate;
  // The fake's preservation blocks until the gate opens, and it fulfils preserving when the copy
  // begins.
  log->preserveGate = gate.get_future().share();
  MountedDomains domains(settings(), testing::fakeFactory(log));
  ASSERT_EQ(domains.add({"a", "A"}), std::nullopt);
  ASSERT_EQ(domains.add({"b", "B"}), std::nullopt);
  auto removal = std::async(std::launch::async, [&] {
    return domains.remove({"a", ""}, platform::fileprovider::RemovalMode::preserveDownloadedUserData);
  });
  // Waits until the copy is under way, so every request below runs during it.
  log->preserving.get_future().wait();

  // Asked from another thread, so a request stuck behind the copy fails
  // the test at the deadline instead of hanging it.
  struct Answers {
    std::vector<MountedDomains::State> states;
    std::optional<platform::fileprovider::Error> signalOther, signalRemoved, addNew, removeAgain;
    std::shared_ptr<DomainMount> holding;
  };
  auto asked = std::async(std::launch::async, [&] {
    Answers answers;
    answers.states = domains.states();
    answers.signalOther = domains.signalEnumerator({"b", ""}, "x");
    answers.signalRemoved = domains.signalEnumerator({"a", ""}, "x");
    answers.addNew = domains.add({"c", "C"});
    fs::path inside;
    std::optional<platform::fileprovider::Error> error;
    answers.holding = domains.mountHolding(dir_ / "mnt" / "B" / "f.txt", inside, error);
    auto again = domains.remove({"a", ""}, platform::fileprovider::RemovalMode::removeAll);
    if (auto* refused = std::get_if<platform::fileprovider::Error>(&again)) answers.removeAgain = *refused;
    return answers;
  });
  // The gate opens whatever the outcome, so the removal can finish and the test can end even if
  // the requests hung.
  const bool answered = asked.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  gate.set_value();
  EXPECT_TRUE(answered) << "a request waited for the removal's copy";
  Answers answers = asked.get();

  ASSERT_EQ(answers.states.size(), 2u);
  for (const auto& state : answers.states) EXPECT_FALSE(state.notMounted.has_value()) << state.domain.identifier;
  EXPECT_EQ(answers.signalOther, std::nullopt);
  EXPECT_EQ(answers.addNew, std::nullopt);
  // mountHolding finds b's mount for a path inside its folder while a's copy runs.
  EXPECT_NE(answers.holding, nullptr);
  // The domain being removed is answered at once, and clearly.
  for (const auto& refused : {answers.signalRemoved, answers.removeAgain}) {
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->code, EAGAIN);
    EXPECT_NE(refused->localizedDescription.value_or("").find("is being removed"), std::string::npos);
  }

  auto removed = removal.get();
  ASSERT_TRUE(std::holds_alternative<std::optional<fs::path>>(removed));
  // The state file has what was added meanwhile and not what was removed.
  const std::vector<Domain> rest{{"b", "B"}, {"c", "C"}};
  EXPECT_EQ(domains.domains(), rest);
  EXPECT_EQ(loadDomains(file()), rest);
}

TEST_F(DomainStateTest, PreservationFoldersNeverReuseAPath) {
  auto now = std::chrono::system_clock::now();
  // The same time is used twice, and the first folder already exists. The second call must choose
  // another path beside the mount point, and no name may contain ':'.
  fs::path first = preservationFolder(dir_ / "mnt" / "Ostrel", now);
  fs::create_directories(first);
  fs::path second = preservationFolder(dir_ / "mnt" / "Ostrel", now);
  EXPECT_NE(first, second);
  EXPECT_EQ(second.parent_path(), dir_ / "mnt");
  EXPECT_EQ(first.filename().string().find(':'), std::string::npos);
}

}  // namespace
}  // namespace ostrel::host
