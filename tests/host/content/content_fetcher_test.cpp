#include "host/content/content_fetcher.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <fstream>
#include <future>
#include <thread>

#include "platform/uuid.hpp"
#include "tests/host/vault/fake_extension.hpp"

namespace ostrel::testing {
namespace {

namespace fs = std::filesystem;
using host::ContentFetcher;

// The bytes of one fake download, handed out by the test piece by piece:
// the fetch writes each piece into the file of the folder it was given,
// and ends as the test says, or when the host cancels it.
class Stream {
 public:
  void push(std::string piece) { change([&] { pieces_.push_back(std::move(piece)); }); }
  void finish(fp::ItemPtr item) { change([&] { item_ = std::move(item); }); }
  void fail(fp::Error error) { change([&] { error_ = std::move(error); }); }
  bool cancelled() const {
    std::lock_guard lock(mutex_);
    return sawCancel_;
  }

  void run(const fp::Request& request, const fp::FetchContentsCompletion& done) {
    fs::path file = request.temporaryDirectory.value_or(fs::temp_directory_path()) / platform::randomUuid();
    int fd = -1;
    // Wakes the wait below when the host cancels or allows more.
    auto token = request.control->subscribe([this] {
      std::lock_guard lock(mutex_);
      changed_.notify_all();
    });
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] {
        return !pieces_.empty() || item_ || error_ || request.control->cancelled();
      });
      if (request.control->cancelled()) {
        sawCancel_ = true;
        break;
      }
      if (!pieces_.empty()) {
        if (fd < 0) fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        auto piece = std::move(pieces_.front());
        pieces_.pop_front();
        EXPECT_EQ(::write(fd, piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
        continue;
      }
      break;
    }
    auto item = item_;
    auto error = error_;
    bool cancelled = sawCancel_;
    lock.unlock();
    request.control->unsubscribe(token);
    if (fd >= 0) ::close(fd);
    if (item && !cancelled) {
      done(file, item, std::nullopt);
      return;
    }
    ::unlink(file.c_str());
    if (cancelled) error = fp::Error{std::string(fp::systemErrorDomain), ECANCELED, "cancelled"};
    done(std::nullopt, nullptr, error);
  }

 private:
  template <class F>
  void change(F f) {
    {
      std::lock_guard lock(mutex_);
      f();
    }
    changed_.notify_all();
  }
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> pieces_;
  fp::ItemPtr item_;
  std::optional<fp::Error> error_;
  bool sawCancel_ = false;
};

std::string bytesAt(int fd, off_t offset, std::size_t size) {
  std::string out(size, '\0');
  ssize_t got = ::pread(fd, out.data(), size, offset);
  out.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  return out;
}

class ContentFetcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "ostrel-fetcher-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root = pattern;
    extension->fetch = [this](const std::string&, const fp::Request& request, fp::FetchContentsCompletion done) {
      stream.run(request, done);
    };
  }
  void TearDown() override {
    fetcher.reset();
    fs::remove_all(root);
  }
  void makeFetcher(std::chrono::milliseconds grace = std::chrono::hours(1)) {
    cache = std::make_unique<host::ContentCache>(root / "cache");
    fetcher = std::make_unique<ContentFetcher>(
        calls, *cache, host::FetchSettings{.downloadsFolder = root / "downloads", .readAhead = 1000, .grace = grace});
  }
  bool downloadsEmpty() const { return fs::is_empty(root / "downloads"); }

  fs::path root;
  Stream stream;
  std::shared_ptr<FakeExtension> extension = std::make_shared<FakeExtension>();
  host::ExtensionCalls calls{extension};
  std::unique_ptr<host::ContentCache> cache;
  std::unique_ptr<ContentFetcher> fetcher;
  fp::ItemPtr item = vaultFile("f1", "a.bin", "cloud-only", 11, 1);
};

TEST_F(ContentFetcherTest, AnOpenReturnsOnceBytesFlowAndReadsWaitForTheirs) {
  makeFetcher();
  stream.push("hello");
  auto opened = fetcher->open(item);
  ASSERT_TRUE(opened);
  auto& file = *opened.value;
  ASSERT_EQ(file->awaitBytes(0, 5), 0);
  EXPECT_EQ(bytesAt(file->fd(), 0, 5), "hello");
  EXPECT_TRUE(fetcher->progress("f1"));

  std::thread reader([&] {
    EXPECT_EQ(file->awaitBytes(5, 6), 0);
    EXPECT_EQ(bytesAt(file->fd(), 5, 6), " world");
  });
  stream.push(" world");
  reader.join();
  stream.finish(item);
  ASSERT_TRUE(eventually([&] { return !fetcher->progress("f1"); }));
  EXPECT_TRUE(fetcher->cached(item));
  EXPECT_TRUE(downloadsEmpty());
  // A read past the end of a finished download returns what there is.
  EXPECT_EQ(file->awaitBytes(0, 100), 0);
}

TEST_F(ContentFetcherTest, ConcurrentOpensShareOneDownload) {
  makeFetcher();
  stream.push("hello world");
  auto first = fetcher->open(item);
  auto second = fetcher->open(item);
  ASSERT_TRUE(first && second);
  stream.finish(item);
  ASSERT_EQ((*second.value)->awaitBytes(0, 11), 0);
  EXPECT_EQ(bytesAt((*second.value)->fd(), 0, 11), "hello world");
  EXPECT_EQ(extension->fetches.load(), 1);
}

TEST_F(ContentFetcherTest, TheTransferMayRunOnlyABoundAheadOfTheFurthestRead) {
  makeFetcher();
  std::mutex mutex;
  std::shared_ptr<fp::RequestControl> control;
  extension->fetch = [&](const std::string&, const fp::Request& request, fp::FetchContentsCompletion done) {
    {
      std::lock_guard lock(mutex);
      control = request.control;
    }
    stream.run(request, done);
  };
  stream.push("x");
  auto big = vaultFile("f2", "b.bin", "cloud-only", 1 << 20, 1);
  auto opened = fetcher->open(big);
  ASSERT_TRUE(opened);
  std::lock_guard lock(mutex);
  ASSERT_TRUE(control);
  EXPECT_EQ(control->allowance(), 1000u);
  stream.push(std::string(10, 'y'));
  ASSERT_EQ((*opened.value)->awaitBytes(0, 11), 0);
  EXPECT_EQ(control->allowance(), 1011u);
  // A reader that read far may have the transfer as far ahead again.
  stream.push(std::string(4989, 'z'));
  ASSERT_EQ((*opened.value)->awaitBytes(0, 5000), 0);
  EXPECT_EQ(control->allowance(), 10000u);
  stream.finish(big);
}

TEST_F(ContentFetcherTest, AReadMovesTheTransferOnWithNoLockOfTheDownloadHeld) {
  auto download = std::make_shared<host::Download>(vaultFile("f2", "b.bin", "cloud-only", 1 << 20, 1), root, 1000);
  download->ended(0);  // the read below returns once it let the transfer on
  std::mutex mutex;
  std::vector<std::thread> askers;  // guarded by mutex
  int listened = 0;                 // guarded by mutex
  int answered = 0;                 // guarded by mutex
  // The extension's listener asks the download from another thread, as a
  // transfer's thread would; were its lock held, the question would wait
  // for this listener, here until the deadline.
  auto token = download->control()->subscribe([&] {
    auto answer = std::make_shared<std::promise<void>>();
    std::future<void> heard = answer->get_future();
    std::lock_guard lock(mutex);
    ++listened;
    askers.emplace_back([download, answer] {
      (void)download->done();
      answer->set_value();
    });
    if (heard.wait_for(std::chrono::seconds(20)) == std::future_status::ready) ++answered;
  });
  EXPECT_EQ(download->awaitBytes(0, 5000), 0);
  download->control()->unsubscribe(token);
  std::lock_guard lock(mutex);
  for (auto& asker : askers) asker.join();
  EXPECT_EQ(listened, 1);
  EXPECT_EQ(answered, listened);
  EXPECT_EQ(download->control()->allowance(), 10000u);
}

TEST_F(ContentFetcherTest, TheLastReaderLeavingCancelsAfterTheGraceAndCachesNothing) {
  makeFetcher(std::chrono::milliseconds(0));
  stream.push("hel");
  auto opened = fetcher->open(item);
  ASSERT_TRUE(opened);
  opened.value->reset();
  ASSERT_TRUE(eventually([&] { return stream.cancelled() && !fetcher->progress("f1"); }));
  EXPECT_FALSE(fetcher->cached(item));
  EXPECT_TRUE(downloadsEmpty());
  EXPECT_FALSE(calls.sentence("f1")) << "giving up is no failure to show";
}

TEST_F(ContentFetcherTest, AReaderThatStaysKeepsTheDownload) {
  makeFetcher(std::chrono::milliseconds(0));
  stream.push("hello");
  auto first = fetcher->open(item);
  auto second = fetcher->open(item);
  ASSERT_TRUE(first && second);
  first.value->reset();
  stream.push(" world");
  stream.finish(item);
  ASSERT_EQ((*second.value)->awaitBytes(0, 11), 0);
  EXPECT_FALSE(stream.cancelled());
  ASSERT_TRUE(eventually([&] { return fetcher->cached(item); }));
}

TEST_F(ContentFetcherTest, AFailureMidDownloadFailsWaitingReadsAndCachesNothing) {
  makeFetcher();
  stream.push("hello");
  auto opened = fetcher->open(item);
  ASSERT_TRUE(opened);
  auto& file = *opened.value;
  std::thread reader([&] { EXPECT_EQ(file->awaitBytes(5, 6), EIO); });
  stream.fail(fp::Error{"com.ostrel.fileprovider.bridge", 1, "The vault has lost the contents of that file."});
  reader.join();
  // Bytes that came before the failure are still the file's.
  EXPECT_EQ(file->awaitBytes(0, 5), 0);
  EXPECT_FALSE(fetcher->cached(item));
  ASSERT_TRUE(eventually([&] { return downloadsEmpty(); }));
  EXPECT_EQ(calls.sentence("f1"), "The vault has lost the contents of that file.");
}

// How a download that fails ends: its bytes kept when every one came and
// only the record after them was cut off by the companion app's stop, else
// nothing kept, and the reads that wait told the cause when it is a full
// disk (as the open is).
TEST_F(ContentFetcherTest, AFailedDownloadKeepsItsBytesOnlyWhenAllCameBeforeTheAppStopped) {
  struct Case {
    const char* what;
    std::string bytes;
    fp::Error error;
    bool kept;
    int lateRead;
  };
  const fp::Error diskFull{std::string(fp::systemErrorDomain), ENOSPC, "No space left on device"};
  const fp::Error lost{"com.ostrel.fileprovider.bridge", 1, "The vault has lost the contents of that file."};
  const Case cases[] = {
      {"every byte, then the app stopped", "hello world", unreachableError(), true, 0},
      {"part of the bytes, then the app stopped", "hello", unreachableError(), false, EIO},
      {"every byte, then another failure", "hello world", lost, false, 0},
      {"the disk filled", "hello", diskFull, false, ENOSPC},
  };
  makeFetcher();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    calls.resolve();  // the app is back for the next open
    Stream one;
    extension->fetch = [&](const std::string&, const fp::Request& request, fp::FetchContentsCompletion done) {
      one.run(request, done);
    };
    auto file = vaultFile("k" + std::to_string(++n), "k.bin", "device-only", 11, 1);
    one.push(c.bytes);
    auto opened = fetcher->open(file);
    ASSERT_TRUE(opened);
    ASSERT_EQ((*opened.value)->awaitBytes(0, c.bytes.size()), 0);
    one.fail(c.error);
    EXPECT_EQ((*opened.value)->awaitBytes(0, 11), c.lateRead);
    ASSERT_TRUE(eventually([&] { return !fetcher->progress(file->itemIdentifier()); }));
    EXPECT_EQ(fetcher->cached(file), c.kept);
    if (c.kept) {
      EXPECT_EQ(bytesAt((*opened.value)->fd(), 0, 11), "hello world");
    }
  }
  EXPECT_TRUE(eventually([&] { return downloadsEmpty(); }));
}

// What the descriptors of the process hold in the downloads folder.
std::vector<std::string> openDownloads(const fs::path& downloads) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = fs::read_symlink(entry.path(), ec).string();
    if (!ec && target.starts_with(downloads.string())) found.push_back(target);
  }
  return found;
}

// A failed download's file is gone from the disk once its last reader
// closed it, not when the next open comes by.
TEST_F(ContentFetcherTest, AFailedDownloadLetsItsSpaceGoWhenItsLastReaderCloses) {
  makeFetcher();
  stream.push("hello");
  auto opened = fetcher->open(item);
  ASSERT_TRUE(opened);
  stream.fail(fp::Error{std::string(fp::systemErrorDomain), ENOSPC, "No space left on device"});
  ASSERT_TRUE(eventually([&] { return !fetcher->progress("f1"); }));
  // Bytes that came still read while the reader stays.
  EXPECT_EQ(bytesAt((*opened.value)->fd(), 0, 5), "hello");
  opened.value->reset();
  EXPECT_EQ(openDownloads(root / "downloads"), std::vector<std::string>{});
}

// A transfer that fills the disk is tried again once copies that may go
// made room; the reader that had the first bytes reads on into the new file.
TEST_F(ContentFetcherTest, ATransferThatFillsTheDiskIsTriedAgainAfterCopiesMadeRoom) {
  makeFetcher();
  const fs::path old = root / "old-copy";
  std::ofstream(old) << "an old copy";
  cache->adopt("old", "v1", old);
  std::atomic<bool> mayGo{false};
  cache->decideEvictable([&](const std::string&) { return mayGo.load(); });
  std::atomic<bool> readerHasRead{false};
  std::atomic<int> attempts{0};
  extension->fetch = [&](const std::string&, const fp::Request& request, fp::FetchContentsCompletion done) {
    const fs::path file = *request.temporaryDirectory / platform::randomUuid();
    if (++attempts == 1) {
      std::ofstream(file) << "hel";
      eventually([&] { return readerHasRead.load(); });
      fs::remove(file);
      mayGo = true;
      done(std::nullopt, nullptr, fp::Error{std::string(fp::systemErrorDomain), ENOSPC, "No space left on device"});
      return;
    }
    std::ofstream(file) << "hello world";
    done(file, item, std::nullopt);
  };
  // Larger than any disk: room is made by every copy that may go.
  auto huge = vaultFile("f1", "a.bin", "cloud-only", std::int64_t{1} << 60, 1);
  auto opened = fetcher->open(huge);
  ASSERT_TRUE(opened);
  ASSERT_EQ((*opened.value)->awaitBytes(0, 3), 0);
  EXPECT_EQ(bytesAt((*opened.value)->fd(), 0, 3), "hel");
  readerHasRead = true;
  ASSERT_EQ((*opened.value)->awaitBytes(0, 11), 0);
  EXPECT_EQ(bytesAt((*opened.value)->fd(), 0, 11), "hello world");
  ASSERT_TRUE(eventually([&] { return !fetcher->progress("f1"); }));
  EXPECT_EQ(attempts.load(), 2);
  EXPECT_TRUE(fetcher->cached(huge));
  EXPECT_FALSE(cache->contains("old", "v1"));
}

// The extension takes the bytes first and the record after: a file changed
// in between comes with the new record and the old bytes.
TEST_F(ContentFetcherTest, BytesAreKeptUnderTheVersionAskedForNotTheRecordThatCameAfter) {
  makeFetcher();
  std::mutex mutex;
  fp::ItemPtr got;
  fetcher->observeFetched([&](const fp::ItemPtr&, const fp::ItemPtr& g) {
    std::lock_guard lock(mutex);
    got = g;
  });
  auto newer = vaultFile("f1", "a.bin", "cloud-only", 12, 2);
  stream.push("old bytes!!");
  stream.finish(newer);
  auto opened = fetcher->open(item);
  ASSERT_TRUE(opened);
  ASSERT_TRUE(eventually([&] { return !fetcher->progress("f1"); }));
  EXPECT_TRUE(fetcher->cached(item));
  EXPECT_FALSE(fetcher->cached(newer));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return got != nullptr;
  }));
  std::lock_guard lock(mutex);
  EXPECT_EQ(got, newer);
}

TEST_F(ContentFetcherTest, WhatAKilledHostLeftInTheDownloadsFolderIsRemovedAtStart) {
  fs::create_directories(root / "downloads" / "left");
  std::ofstream(root / "downloads" / "left" / "partial") << "half a file";
  makeFetcher();
  EXPECT_TRUE(downloadsEmpty());
}

TEST_F(ContentFetcherTest, AnUnreachableCompanionFailsAnUncachedOpenAtOnce) {
  makeFetcher();
  extension->list = [](const std::string&) -> FakeExtension::Listed { return unreachableError(); };
  calls.enumerate("device-only", false);
  ASSERT_TRUE(calls.unreachable());
  EXPECT_EQ(fetcher->open(item).error, EHOSTDOWN);
  EXPECT_EQ(extension->fetches.load(), 0);
}

}  // namespace
}  // namespace ostrel::testing
