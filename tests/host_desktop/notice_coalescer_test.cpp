/*
 * Tests NoticeCoalescer directly, with no threads or bus. Each take() passes a domain, a
 * UserNotice and an explicit time point, and gets back the BusStep list to act on at once. due()
 * and nextDue() release what the three-second window held back. The fixture records one start
 * time, so every step lands at an exact offset from it. The tests cover availability shown once
 * per distinct body and withdrawn on reachable, refusals merged per window, separate notifications
 * for drops, moves and other domains, and repeated refusals kept silent until the state changes.
 */
#include "host/desktop/notice_coalescer.hpp"

#include <gtest/gtest.h>

namespace ostrel::host::desktop {
namespace {

using namespace std::chrono_literals;
using Clock = NoticeCoalescer::Clock;
using Kind = BusStep::Kind;

// Two distinct bodies, so switching from one to the other counts as a new state that must be
// shown.
const std::string notRunning = "Ostrel isn\u2019t running. Open Ostrel to use this folder.";
const std::string signedOut = "Sign in to Ostrel to use this folder.";

class CoalescerTest : public ::testing::Test {
 protected:
  std::vector<BusStep> take(const UserNotice& notice, std::chrono::milliseconds at = 0ms,
                            const std::string& domain = "Ostrel") {
    return coalescer.take(domain, notice, start + at);
  }
  // The window every burst is measured against; start is taken once, so the offsets passed to
  // take() are exact.
  NoticeCoalescer coalescer{3s};
  const Clock::time_point start = Clock::now();
};

TEST_F(CoalescerTest, AnAvailabilityProblemIsShownOncePerStateAndWithdrawnWhenTheAppAnswers) {
  auto first = take(UserNotice::unreachable(notRunning));
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].kind, Kind::show);
  EXPECT_EQ(first[0].topic, Topic::availability);
  EXPECT_EQ(first[0].notice.summary, "Ostrel");
  EXPECT_EQ(first[0].notice.body, notRunning);
  EXPECT_TRUE(first[0].notice.lasting);

  // Every failed check reports it again; the user hears it once.
  EXPECT_TRUE(take(UserNotice::unreachable(notRunning), 10ms).empty());
  auto changed = take(UserNotice::unreachable(signedOut), 20ms);
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].notice.body, signedOut);

  auto back = take(UserNotice::reachable(), 30ms);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].kind, Kind::withdraw);
  EXPECT_EQ(back[0].topic, Topic::availability);
  // Every success reports it; nothing is left to withdraw.
  EXPECT_TRUE(take(UserNotice::reachable(), 40ms).empty());
  // Once withdrawn, the same body as the first notice is shown again, because nothing of it
  // remains on screen.
  EXPECT_EQ(take(UserNotice::unreachable(notRunning), 50ms).size(), 1u);
}

TEST_F(CoalescerTest, ABurstOfRefusalsBecomesOneNotificationUpdatedOncePerWindow) {
  auto first = take(UserNotice::dropRefused("a.txt", "A refused."));
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].topic, Topic::drops);
  EXPECT_EQ(first[0].notice.summary, "\u201Ca.txt\u201D was not added");
  EXPECT_EQ(first[0].notice.body, "A refused.");
  EXPECT_FALSE(first[0].notice.lasting);

  const std::vector<std::pair<std::string, std::string>> more{
      {"b.txt", "B refused."}, {"c.txt", "A refused."}, {"d.txt", "D refused."}, {"e.txt", "E refused."}};
  for (const auto& [name, sentence] : more) EXPECT_TRUE(take(UserNotice::dropRefused(name, sentence), 1s).empty());
  // The window runs from the shown refusal at 0s, so the four refusals taken at 1s fall due at 3s,
  // not at 4s.
  EXPECT_EQ(coalescer.nextDue(), start + 3s);
  // At 2s the window is still open, so nothing is released early.
  EXPECT_TRUE(coalescer.due(start + 2s).empty());

  auto gathered = coalescer.due(start + 3s);
  ASSERT_EQ(gathered.size(), 1u);
  EXPECT_EQ(gathered[0].kind, Kind::show);
  // Five counts every refusal in the burst: a.txt plus the four more.
  EXPECT_EQ(gathered[0].notice.summary, "5 files were not added");
  // Sentences are listed once each, so c.txt's repeat of "A refused." is not shown again. After
  // three of them the fourth distinct one, E's, gives way to an ellipsis.
  EXPECT_EQ(gathered[0].notice.body, "A refused.\nB refused.\nD refused.\n\u2026");

  // A quiet window ends the burst; the next refusal stands alone again.
  EXPECT_TRUE(coalescer.due(start + 6s).empty());
  EXPECT_FALSE(coalescer.nextDue());
  auto later = take(UserNotice::dropRefused("f.txt", "F refused."), 7s);
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].notice.summary, "\u201Cf.txt\u201D was not added");
}

TEST_F(CoalescerTest, MovesAndDomainsHaveNotificationsOfTheirOwn) {
  EXPECT_EQ(take(UserNotice::dropRefused("a.txt", "No.")).size(), 1u);
  auto move = take(UserNotice::moveRefused("a.txt", "No."));
  ASSERT_EQ(move.size(), 1u);
  EXPECT_EQ(move[0].topic, Topic::moves);
  EXPECT_EQ(move[0].notice.summary, "\u201Ca.txt\u201D was not moved");
  // Same file and sentence as the first drop, but under another domain, so it is shown at once
  // instead of being silenced or merged.
  auto other = take(UserNotice::dropRefused("a.txt", "No."), 0ms, "Other");
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(other[0].domain, "Other");
}

TEST_F(CoalescerTest, TheSameRefusalIsToldAgainOnlyAfterTheStateChanged) {
  EXPECT_EQ(take(UserNotice::dropRefused("a.txt", "No.")).size(), 1u);
  // Offered again and refused again for the same reason: nothing new.
  EXPECT_TRUE(take(UserNotice::dropRefused("a.txt", "No."), 5s).empty());
  EXPECT_EQ(take(UserNotice::dropRefused("a.txt", "Other reason."), 10s).size(), 1u);

  // The app going away and coming back counts as a change of state, after which the same refusal
  // at 20s is told again.
  take(UserNotice::unreachable(notRunning), 11s);
  take(UserNotice::reachable(), 12s);
  EXPECT_EQ(take(UserNotice::dropRefused("a.txt", "No."), 20s).size(), 1u);
}

}  // namespace
}  // namespace ostrel::host::desktop
