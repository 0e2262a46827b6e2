/*
 * Tests DesktopNotifier by giving it a FakeBus that logs each show and withdraw into a vector it
 * shares with the test, which reads the log after flush(). Each notifier has a one-hour window and
 * receives UserNotice values through the callable that sinkFor returns. The tests check three
 * things: availability notices replace one another and are withdrawn once the app is reachable;
 * refusals from four threads at once end in a single show; a bus that hands out no ids gets no
 * withdraw and survives the notifier's destruction.
 */
#include "host/desktop/desktop_notifier.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

namespace ostrel::host::desktop {
namespace {

using namespace std::chrono_literals;

struct Call {
  std::string what;  // "show" or "withdraw"
  std::uint32_t id = 0;  // replaced or withdrawn
  // Stays empty for withdraw calls, since withdraw carries no notice.
  std::string body{};
};

// Records every call; hands out ids from 1, or none while `absent`.
class FakeBus final : public NotificationBus {
 public:
  explicit FakeBus(std::shared_ptr<std::vector<Call>> calls, bool absent = false)
      : calls_(std::move(calls)), absent_(absent) {}
  std::optional<std::uint32_t> show(std::uint32_t replaces, const Notice& notice) override {
    calls_->push_back({"show", replaces, notice.body});
    // The call is logged before returning nothing, so the test still sees that a show was
    // attempted even though the notifier gets no id to withdraw later.
    if (absent_) return std::nullopt;
    // Replacing keeps the caller's id, and a fresh show gets last_ + 1, so the first notification
    // is 1 and the second is 2.
    return replaces != 0 ? replaces : ++last_;
  }
  void withdraw(std::uint32_t id) override { calls_->push_back({"withdraw", id, {}}); }

 private:
  std::shared_ptr<std::vector<Call>> calls_;  // read by the test after flush()
  bool absent_;
  std::uint32_t last_ = 0;
};

TEST(DesktopNotifierTest, ReplacesItsOwnNotificationAndWithdrawsItWhenTheAppIsBack) {
  auto calls = std::make_shared<std::vector<Call>>();
  // One hour is far longer than the test runs, so any later update for a refusal burst cannot fall
  // due while it runs.
  DesktopNotifier notifier(std::make_unique<FakeBus>(calls), 1h);
  auto sink = notifier.sinkFor("Ostrel");
  sink(UserNotice::unreachable("Not running."));
  sink(UserNotice::dropRefused("a.txt", "Refused."));
  sink(UserNotice::unreachable("Signed out."));
  sink(UserNotice::reachable());
  notifier.flush();

  // Trace: "Not running." shows with replaces 0 and gets id 1. The drop gets id 2. "Signed out."
  // replaces 1, and reachable withdraws 1. The drop's id 2 is left alone.
  ASSERT_EQ(calls->size(), 4u);
  EXPECT_EQ((*calls)[0].what, "show");
  EXPECT_EQ((*calls)[0].id, 0u);
  EXPECT_EQ((*calls)[1].what, "show");  // the drop: a notification of its own
  EXPECT_EQ((*calls)[1].id, 0u);
  EXPECT_EQ((*calls)[2].what, "show");  // the new state replaces the first
  EXPECT_EQ((*calls)[2].id, 1u);
  EXPECT_EQ((*calls)[2].body, "Signed out.");
  EXPECT_EQ((*calls)[3].what, "withdraw");
  EXPECT_EQ((*calls)[3].id, 1u);
}

TEST(DesktopNotifierTest, ManyThreadsRefusingAtOnceMakeOneNotification) {
  auto calls = std::make_shared<std::vector<Call>>();
  DesktopNotifier notifier(std::make_unique<FakeBus>(calls), 1h);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      auto sink = notifier.sinkFor("Ostrel");
      for (int i = 0; i < 100; ++i) sink(UserNotice::dropRefused(std::to_string(t) + "-" + std::to_string(i), "No."));
    });
  }
  for (auto& thread : threads) thread.join();
  notifier.flush();
  // 400 refusals, one log entry: the burst's first refusal is shown, and the rest stay held within
  // the hour-long window, flush() included.
  EXPECT_EQ(calls->size(), 1u);
}

TEST(DesktopNotifierTest, WithoutADesktopNothingIsWithdrawnAndNothingBreaks) {
  auto calls = std::make_shared<std::vector<Call>>();
  {
    // The second argument makes every show return no id, so the reachable notice has nothing to
    // withdraw.
    DesktopNotifier notifier(std::make_unique<FakeBus>(calls, true), 1h);
    auto sink = notifier.sinkFor("Ostrel");
    sink(UserNotice::unreachable("Not running."));
    sink(UserNotice::reachable());
    // Posted while it stops: delivered or dropped, never a crash.
    sink(UserNotice::unreachable("Not running."));
  }
  // The first show is always logged, but the third notice may race the notifier's destruction. So
  // only a lower bound is checked, together with the absence of any withdraw.
  ASSERT_GE(calls->size(), 1u);
  for (const Call& call : *calls) EXPECT_EQ(call.what, "show");
}

}  // namespace
}  // namespace ostrel::host::desktop
