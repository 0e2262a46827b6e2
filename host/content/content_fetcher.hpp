#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/content/content_cache.hpp"
#include "host/content/download.hpp"
#include "host/vault/extension_calls.hpp"
#include "host/listing/listing.hpp"
#include "platform/files.hpp"

namespace ostrel::host {

struct FetchSettings {
  // Where downloads are written, one fresh folder per fetch: on the content
  // cache's file system, so that keeping one is a rename. Emptied at start,
  // since what is there was left by a host that was killed.
  std::filesystem::path downloadsFolder{};
  // How far a transfer may run ahead of the furthest read.
  std::uint64_t readAhead = std::uint64_t{4} << 20;
  // How long a download with no reader left is kept for a reader that
  // opens the file again (players and editors do).
  std::chrono::milliseconds grace{2000};
};

// An open file: a whole file's descriptor, or a reader of a download. One
// of a vault file holds its cached copies while it is open.
class OpenFile {
 public:
  explicit OpenFile(platform::UniqueFd fd, ContentCache::Reader reader = {})
      : reader_(std::move(reader)), fd_(std::move(fd)) {}
  OpenFile(std::shared_ptr<Download> download, std::chrono::milliseconds grace, ContentCache::Reader reader);
  ~OpenFile();
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  int fd() const { return download_ ? download_->fd() : fd_.get(); }
  // Waits until the download's file appeared; 0 or the errno of its failure.
  int awaitStart() { return download_ ? download_->awaitStart() : 0; }
  // 0 once [offset, offset + size) can be read (or the file ends before),
  // else the errno of the download that failed.
  int awaitBytes(off_t offset, std::size_t size) { return download_ ? download_->awaitBytes(offset, size) : 0; }
  // A read may wait: the file is a download still under way.
  bool downloading() const { return download_ && download_->running(); }
  // The pending file a writer writes into when it is not the file that was
  // opened: a vault file replaced by a drop that stands beside it.
  std::optional<Ino> writesInto() const { return writesInto_; }
  void writeInto(Ino pending) { writesInto_ = pending; }

 private:
  ContentCache::Reader reader_;  // first, so it is let go after the download's reader
  platform::UniqueFd fd_;
  std::shared_ptr<Download> download_;
  std::chrono::milliseconds grace_{0};
  std::optional<Ino> writesInto_{};
};

// The contents of vault files: the content cache, and downloads into it.
// Concurrent opens of one file share one download; an open returns as soon
// as the download's file appeared. A finished download is kept under the
// version the host knew when it asked: the extension takes the bytes before
// the record, so the record may already name a newer version than the bytes.
class ContentFetcher {
 public:
  // Called on the download's thread once the extension described the file
  // anew with its bytes: the item asked for, and the one it returned.
  using FetchedObserver =
      std::function<void(const platform::fileprovider::ItemPtr& asked, const platform::fileprovider::ItemPtr& fetched)>;

  ContentFetcher(ExtensionCalls& calls, ContentCache& cache, FetchSettings settings);
  ~ContentFetcher() { stop(); }
  // Cancels every download and waits for their threads; opens fail after.
  void stop();
  ContentFetcher(const ContentFetcher&) = delete;
  ContentFetcher& operator=(const ContentFetcher&) = delete;

  void observeFetched(FetchedObserver observer) { fetched_ = std::move(observer); }

  ErrnoOr<std::unique_ptr<OpenFile>> open(const platform::fileprovider::ItemPtr& item);

  struct Progress {
    std::uint64_t done = 0;
    std::optional<std::int64_t> total{};
  };
  // While the identifier's download runs.
  std::optional<Progress> progress(const std::string& identifier) const;
  bool cached(const platform::fileprovider::ItemPtr& item) const;

 private:
  void fetch(const std::shared_ptr<Download>& download);
  // The inotify thread: tells downloads that their file appeared or grew,
  // and gives up those whose grace ran out.
  void watch();
  void wake();
  // Takes the downloads whose threads ended, to be joined outside the lock.
  std::vector<std::shared_ptr<Download>> reapLocked();

  ExtensionCalls& calls_;
  ContentCache& cache_;
  const FetchSettings settings_;
  FetchedObserver fetched_;  // set before the first open

  platform::UniqueFd inotify_;
  platform::UniqueFd wakeup_;  // an eventfd that ends the watcher's poll

  // Lock order: mutex_ before a Download's own. Never held across a call
  // into the extension or disk I/O.
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Download>> running_;  // by identifier; guarded by mutex_
  std::map<int, std::shared_ptr<Download>> watched_;          // by inotify watch; guarded by mutex_
  std::vector<std::shared_ptr<Download>> threads_;            // not joined yet; guarded by mutex_
  bool stopping_ = false;                                     // guarded by mutex_
  std::thread watcher_;
};

}  // namespace ostrel::host
