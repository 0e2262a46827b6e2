/*
 * Tests the write-back's parts on their own: UploadQueue's concurrency limit, its
 * one-upload-per-key rule and its due times; UploadedContents moving kept bytes from a creation's
 * version to a listing's; and the naming of conflict copies. HeldUploads records each start under
 * one mutex and blocks every upload until release. This lets a test see how many uploads run at
 * once before any of them finishes.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include "host/vault/conflict_name.hpp"
#include "host/content/content_cache.hpp"
#include "host/vault/safe_name.hpp"
#include "host/vault/inode_table.hpp"
#include "host/writeback/upload_queue.hpp"
#include "host/writeback/uploaded_contents.hpp"
#include "tests/host/vault/fake_extension.hpp"

namespace ostrel::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Uploads that hold until the test lets them go, noting how many ran at
// once and whether one key ever ran twice at once.
class HeldUploads {
 public:
  // Runs on queue workers. It counts per-key and overall concurrency, announces the start, then
  // blocks until release; twice_ records a key entered while it was already running.
  void upload(const std::string& key) {
    std::unique_lock lock(mutex_);
    if (++running_[key] > 1) twice_ = true;
    ++now_;
    most_ = std::max(most_, now_);
    started_.push_back(key);
    changed_.notify_all();
    // The predicate re-checks open_, so spurious wakeups and notices meant for await do not let an
    // upload through.
    changed_.wait(lock, [&] { return open_; });
    --now_;
    --running_[key];
    ++done_;
    changed_.notify_all();
  }
  void release() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // True once at least `started` uploads have begun, or false after 20 seconds.
  bool await(std::size_t started) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return started_.size() >= started; });
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, int> running_;
  std::vector<std::string> started_;
  int now_ = 0, most_ = 0, done_ = 0;
  bool open_ = false, twice_ = false;
};

// Several files go at once, up to the setting; a file scheduled again while
// it uploads waits for that upload to end.
TEST(UploadQueueTest, RunsUpToItsConcurrencyAndNeverOneFileTwiceAtOnce) {
  HeldUploads uploads;
  // Concurrency 3 with five keys: three start and two wait.
  host::UploadQueue queue([&](const std::string& key) { uploads.upload(key); }, 3);
  queue.start();
  for (const char* key : {"a", "b", "c", "d", "e"}) queue.schedule(key, Clock::now());
  ASSERT_TRUE(uploads.await(3));
  // "a" is rescheduled while its first upload is blocked. Starts must stay at 3, because every
  // slot is full and "a" may not run beside itself.
  queue.schedule("a", Clock::now());  // changed while on its way
  {
    std::lock_guard lock(uploads.mutex_);
    EXPECT_EQ(uploads.started_.size(), 3u) << "a fourth started beside three";
  }
  uploads.release();
  // After release, the last two keys plus the rerun of "a" make six starts in all.
  ASSERT_TRUE(uploads.await(6));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(uploads.mutex_);
    return uploads.done_ == 6;
  }));
  queue.stop();
  EXPECT_EQ(uploads.most_, 3);
  EXPECT_FALSE(uploads.twice_);
  EXPECT_EQ(std::count(uploads.started_.begin(), uploads.started_.end(), "a"), 2);
}

TEST(UploadQueueTest, AFileIsNotTakenBeforeItIsDue) {
  std::mutex mutex;
  std::optional<Clock::time_point> ran;
  host::UploadQueue queue([&](const std::string&) {
    std::lock_guard lock(mutex);
    ran = Clock::now();
  }, 4);
  queue.start();
  // Due 200 ms ahead; the recorded start time must not be earlier than due.
  const auto due = Clock::now() + std::chrono::milliseconds(200);
  queue.schedule("settling", due);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return ran.has_value();
  }));
  queue.stop();
  EXPECT_GE(*ran, due);
}

// A landed file's bytes, kept under its creation's version, are found under
// the listing's version once a listing names it with the same size.
TEST(UploadedContentsTest, TheListingsVersionTakesOverTheKeptBytesOnlyForTheSameSize) {
  struct Case {
    const char* what;
    std::int64_t listedSize;
    bool relabelled;
  };
  // Created with size 5 at time 1000, then listed at time 2000 with size 5 or 7. The time alone
  // already changes contentVersion, as asserted below, but only the same-size case carries the
  // kept bytes to the new version.
  for (const auto& c : {Case{"same size", 5, true}, Case{"changed in the vault", 7, false}}) {
    // The process id in the path keeps parallel test processes apart; each case removes the folder
    // at its end.
    fs::path root = fs::temp_directory_path() / ("ostrel-uploaded-" + std::to_string(::getpid()));
    host::ContentCache cache(root / "cache");
    host::InodeTable inodes;
    host::UploadedContents uploaded(cache);
    auto created = vaultFile("v1", "a.txt", "device-only", 5, 1000);
    auto listed = vaultFile("v1", "a.txt", "device-only", c.listedSize, 2000);
    const std::string before = created->itemVersion()->contentVersion;
    const std::string after = listed->itemVersion()->contentVersion;
    ASSERT_NE(before, after);
    std::ofstream(root / "staged") << "hello";
    cache.adopt("v1", before, root / "staged");

    uploaded.landed(created);
    inodes.assign(created);
    // With only the created item in the inode table, the entry keeps waiting and the bytes stay
    // under the creation's version.
    uploaded.settle(inodes);
    EXPECT_EQ(uploaded.waiting(), 1u) << c.what << ": not listed yet";
    EXPECT_TRUE(cache.contains("v1", before)) << c.what;

    inodes.assign(listed);
    // Once the listed item is assigned, the entry stops waiting in both cases.
    uploaded.settle(inodes);
    EXPECT_EQ(uploaded.waiting(), 0u) << c.what;
    EXPECT_EQ(cache.contains("v1", after), c.relabelled) << c.what;
    fs::remove_all(root);
  }
}

TEST(ConflictNameTest, KeepsTheExtensionLastAndSkipsNamesTaken) {
  struct Case {
    const char* name;
    unsigned n;
    const char* expected;
  };
  // The counter goes before the last extension, so "a.tar.gz" becomes "a.tar (conflict 1).gz". A
  // leading-dot name, or one without a dot, gets the suffix at its end.
  for (const auto& c : {Case{"report.pdf", 1, "report (conflict 1).pdf"}, Case{"notes", 2, "notes (conflict 2)"},
                        Case{".bashrc", 1, ".bashrc (conflict 1)"}, Case{"a.tar.gz", 1, "a.tar (conflict 1).gz"}}) {
    EXPECT_EQ(host::conflictName(c.name, c.n), c.expected) << c.name;
  }
  // A name near the limit still gives one the kernel takes, cut between characters.
  const std::string longName = std::string(240, 'a') + "\u00E9\u00E9\u00E9.pdf";
  const std::string shortened = host::conflictName(longName, 1);
  EXPECT_LE(shortened.size(), 255u);
  EXPECT_TRUE(shortened.ends_with(" (conflict 1).pdf")) << shortened;
  EXPECT_EQ(host::nameRefusal(shortened), 0) << shortened;

  const std::set<std::string> taken{"report (conflict 1).pdf", "report (conflict 2).pdf"};
  // Taken names are skipped, so with counters 1 and 2 in use the result carries 3.
  EXPECT_EQ(host::freeConflictName("report.pdf", [&](const std::string& name) { return taken.count(name) > 0; }),
            "report (conflict 3).pdf");
}

}  // namespace
}  // namespace ostrel::testing
