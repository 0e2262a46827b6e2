/*
 * Serves opens of item contents: from the cache when a copy is there, otherwise by sharing a
 * running download of the same version or by starting one on its own thread. Each download thread
 * calls the extension's fetch into a fresh folder under downloadsFolder. An inotify watch on that
 * folder lets the watcher thread tell the Download when its file appears and grows; the same
 * thread abandons downloads whose readers stayed gone past the grace. A finished download moves
 * its file into the cache and unregisters; its thread is joined by a later open or by stop. mutex_
 * guards running_, watched_, threads_ and stopping_.
 */
#include "host/content/content_fetcher.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "host/vault/host_error.hpp"
#include "platform/log.hpp"
#include "platform/uuid.hpp"

namespace ostrel::host {

namespace fp = platform::fileprovider;
namespace fs = std::filesystem;

namespace {

// An item without a version maps to the empty string, which is then part of the cache key.
std::string contentVersion(const fp::ItemPtr& item) {
  auto version = item->itemVersion();
  return version ? version->contentVersion : std::string();
}

}  // namespace

OpenFile::OpenFile(std::shared_ptr<Download> download, std::chrono::milliseconds grace, ContentCache::Reader reader)
    : reader_(std::move(reader)), download_(std::move(download)), grace_(grace) {
  // The Download counts its readers; the destructor hands over the grace, so closing does not
  // cancel at once.
  download_->readerOpened();
}

OpenFile::~OpenFile() {
  if (download_) download_->readerClosed(grace_);
}

ContentFetcher::ContentFetcher(ExtensionCalls& calls, ContentCache& cache, FetchSettings settings)
    : calls_(calls), cache_(cache), settings_(std::move(settings)) {
  std::error_code ignored;
  // What a killed host left is of no use: nobody knows how far it got.
  fs::remove_all(settings_.downloadsFolder, ignored);
  // The downloads folder is recreated empty with owner-only rights.
  fs::create_directories(settings_.downloadsFolder);
  fs::permissions(settings_.downloadsFolder, fs::perms::owner_all);
  inotify_ = platform::UniqueFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  wakeup_ = platform::UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  // errno still comes from whichever of the two calls failed.
  if (!inotify_ || !wakeup_) throw std::system_error(errno, std::generic_category(), "cannot watch downloads");
  watcher_ = std::thread([this] { watch(); });
}

void ContentFetcher::stop() {
  std::vector<std::shared_ptr<Download>> all;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    // Taking the list out lets the joins happen without the lock, which each download thread needs
    // at its end.
    all.swap(threads_);
  }
  // Cancelling all before joining any lets the downloads wind down together.
  for (auto& download : all) download->control()->cancel();
  for (auto& download : all) {
    if (download->thread.joinable()) download->thread.join();
  }
  // The watcher may be asleep in poll; the eventfd wakes it to see stopping_.
  wake();
  if (watcher_.joinable()) watcher_.join();
}

bool ContentFetcher::cached(const fp::ItemPtr& item) const {
  return cache_.contains(item->itemIdentifier(), contentVersion(item));
}

std::optional<ContentFetcher::Progress> ContentFetcher::progress(const std::string& identifier) const {
  std::shared_ptr<Download> download;
  {
    std::lock_guard lock(mutex_);
    auto it = running_.find(identifier);
    if (it == running_.end()) return std::nullopt;
    download = it->second;
  }
  // Read outside the lock; the shared_ptr keeps the download alive even if it ends meanwhile.
  return Progress{.done = download->done(), .total = download->item()->documentSize()};
}

ErrnoOr<std::unique_ptr<OpenFile>> ContentFetcher::open(const fp::ItemPtr& item) {
  using R = ErrnoOr<std::unique_ptr<OpenFile>>;
  const std::string id = item->itemIdentifier();
  const std::string version = contentVersion(item);
  // Held from before the copy is opened, so it cannot be evicted under the reader.
  ContentCache::Reader pin = cache_.reading(id);
  // The pin is taken before the cached copy is opened.
  if (platform::UniqueFd fd(cache_.open(id, version)); fd) {
    return {.value = std::make_unique<OpenFile>(std::move(fd), std::move(pin))};
  }

  std::vector<std::shared_ptr<Download>> finished;
  {
    std::lock_guard lock(mutex_);
    // Finished threads are removed from threads_ under the lock and joined outside it.
    finished = reapLocked();
  }
  for (auto& done : finished) done->thread.join();

  // A download of the same version under way is shared; one of another
  // version is left to finish, and this one replaces it as the identifier's.
  auto share = [&]() -> std::unique_ptr<OpenFile> {
    // Only called with mutex_ held.
    auto it = running_.find(id);
    if (it == running_.end() || contentVersion(it->second->item()) != version) return nullptr;
    // Given up already, though not ended yet: a reader back too late starts anew.
    if (it->second->control()->cancelled()) return nullptr;
    return std::make_unique<OpenFile>(it->second, settings_.grace, std::move(pin));
  };
  std::unique_ptr<OpenFile> reader;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return R::failure(EIO);
    reader = share();
  }
  if (!reader) {
    // Fails at once, before any folder or watch is made.
    if (calls_.unreachable()) return R::failure(EHOSTDOWN);
    // The folder and its watch are made before the lock is taken: no disk
    // I/O under it.
    fs::path folder = settings_.downloadsFolder / platform::randomUuid();
    // create_directory returns false without an error when the folder already exists, hence
    // EEXIST.
    std::error_code error;
    if (!fs::create_directory(folder, error)) return R::failure(error ? error.value() : EEXIST);
    // IN_CREATE reports the name of the file the extension creates, IN_MODIFY its growth, and
    // IN_ONLYDIR refuses anything but a directory.
    int watch = ::inotify_add_watch(inotify_.get(), folder.c_str(), IN_CREATE | IN_MODIFY | IN_ONLYDIR);
    if (watch < 0) {
      int saved = errno;
      fs::remove_all(folder, error);
      return R::failure(saved);
    }
    auto download = std::make_shared<Download>(item, folder, settings_.readAhead);
    bool started = false;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return R::failure(EIO);
      // Asked again under this lock: another open may have registered the same version since the
      // first check.
      reader = share();
      if (!reader) {
        watched_[watch] = download;
        running_[id] = download;
        threads_.push_back(download);
        reader = std::make_unique<OpenFile>(download, settings_.grace, std::move(pin));
        // The download is registered in threads_ before its thread starts, so stop always finds
        // and joins it.
        download->thread = std::thread([this, download] { fetch(download); });
        started = true;
      }
    }
    if (!started) {
      // Another open started the same download meanwhile.
      ::inotify_rm_watch(inotify_.get(), watch);
      fs::remove_all(folder, error);
    }
  }
  // Waits until the download has started or failed; a nonzero result is an errno value.
  if (int error = reader->awaitStart()) return R::failure(error);
  return {.value = std::move(reader)};
}
void ContentFetcher::fetch(const std::shared_ptr<Download>& download) {
  const fp::ItemPtr& asked = download->item();
  const std::string id = asked->itemIdentifier();
  // A missing or negative size counts as 0; makeRoom(0) then frees nothing.
  const std::uint64_t size = static_cast<std::uint64_t>(std::max<std::int64_t>(asked->documentSize().value_or(0), 0));
  // A cache limit larger than its disk would never free the room a download needs.
  cache_.makeRoom(size);
  auto fetchOnce = [&] {
    return calls_.fetch(id, asked->itemVersion(),
                        fp::Request{.control = download->control(), .temporaryDirectory = download->folder()});
  };
  auto outcome = fetchOnce();
  // Tried again only once, and only when makeRoom actually evicted something; restart resets the
  // download before the second fetch.
  if (!outcome && isFullDisk(errnoFor(*outcome.error)) && cache_.makeRoom(size)) {
    platform::providerLog().info("the disk was full while {} downloaded; trying again after freeing copies", id);
    download->restart();
    outcome = fetchOnce();
  }
  int error = 0;
  auto keep = [&](const fs::path& file) {
    try {
      // The bytes belong to the version asked for; the record came after them.
      cache_.adopt(id, contentVersion(asked), file);
    } catch (const std::system_error& failure) {
      platform::providerLog().error("cannot keep the contents of {}: {}", id, failure.what());
      // Codes of the generic category are errno values and pass through; any other becomes EIO.
      error = failure.code().category() == std::generic_category() ? failure.code().value() : EIO;
    } catch (const std::exception& failure) {
      platform::providerLog().error("cannot keep the contents of {}: {}", id, failure.what());
      error = EIO;
    }
  };
  if (outcome) {
    download->appeared(outcome.value->file);
    keep(outcome.value->file);
  } else if (auto whole = download->whole(); whole && isServerUnreachable(*outcome.error)) {
    // Every byte came before the companion app stopped: only the record
    // that follows the bytes is missing, and the host has the one it asked with.
    platform::providerLog().info("kept the contents of {}: all {} bytes came before Ostrel stopped", id, size);
    // Only when the fetch failed as unreachable yet every byte was already written.
    download->appeared(*whole);
    keep(*whole);
  } else {
    error = errnoFor(*outcome.error);
    if (isCancelled(*outcome.error)) platform::providerLog().info("download of {} given up: nobody reads it", id);
  }
  // Readers learn the outcome before the download folder is removed.
  download->ended(error);

  std::error_code ignored;
  fs::remove_all(download->folder(), ignored);
  {
    std::lock_guard lock(mutex_);
    // watched_ is keyed by watch descriptor, so the download is found by value.
    for (auto it = watched_.begin(); it != watched_.end(); ++it) {
      if (it->second == download) {
        ::inotify_rm_watch(inotify_.get(), it->first);
        watched_.erase(it);
        break;
      }
    }
    // A newer version's download may have replaced this one under the identifier; only this
    // download's own entry is erased.
    if (auto it = running_.find(id); it != running_.end() && it->second == download) running_.erase(it);
  }
  // Called without the lock, after the contents are in the cache.
  if (outcome && fetched_) fetched_(asked, outcome.value->item);
  // Set last so reapLocked takes the thread only when everything above is done.
  download->threadDone = true;
}

std::vector<std::shared_ptr<Download>> ContentFetcher::reapLocked() {
  std::vector<std::shared_ptr<Download>> finished;
  auto done = [](const std::shared_ptr<Download>& download) { return download->threadDone.load(); };
  std::copy_if(threads_.begin(), threads_.end(), std::back_inserter(finished), done);
  std::erase_if(threads_, done);
  return finished;
}

void ContentFetcher::wake() {
  std::uint64_t one = 1;
  // An eventfd write adds to its counter; a failed write changes nothing the loop needs.
  [[maybe_unused]] auto written = ::write(wakeup_.get(), &one, sizeof one);
}

void ContentFetcher::watch() {
  alignas(inotify_event) char buffer[64 * 1024];
  for (;;) {
    std::vector<std::shared_ptr<Download>> all;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      for (auto& [watch, download] : watched_) all.push_back(download);
    }
    // Sleeps until the next grace runs out, or a second at most, so a
    // reader that closed is noticed without polling faster than that.
    auto now = Download::Clock::now();
    // E.g. a grace ending in 250.4 ms truncates to 250, plus 1 gives 251, so poll wakes just past
    // it. The clamp keeps the smallest wait across downloads, between 1 and 1000 ms.
    int timeout = 1000;
    for (auto& download : all) {
      download->abandonIfDue(now);
      if (auto at = download->abandonAt()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*at - now).count() + 1;
        timeout = static_cast<int>(std::clamp<long long>(left, 1, timeout));
      }
    }
    pollfd fds[2] = {{.fd = inotify_.get(), .events = POLLIN, .revents = 0},
                     {.fd = wakeup_.get(), .events = POLLIN, .revents = 0}};
    // Any poll error other than EINTR ends the watcher thread.
    if (::poll(fds, 2, timeout) < 0 && errno != EINTR) return;
    if (fds[1].revents & POLLIN) {
      std::uint64_t count = 0;
      // Reading resets the eventfd counter so the next poll can block again.
      [[maybe_unused]] auto got = ::read(wakeup_.get(), &count, sizeof count);
    }
    if (!(fds[0].revents & POLLIN)) continue;
    for (;;) {
      ssize_t got = ::read(inotify_.get(), buffer, sizeof buffer);
      // The descriptor is nonblocking, so reading stops when the queue is empty.
      if (got <= 0) break;
      for (char* at = buffer; at < buffer + got;) {
        auto* event = reinterpret_cast<inotify_event*>(at);
        // Advanced before the checks below so a skipped event still moves on.
        at += sizeof(inotify_event) + event->len;
        std::shared_ptr<Download> download;
        {
          std::lock_guard lock(mutex_);
          // An overflow means events were lost, so every watched download is told it grew.
          if (event->mask & IN_Q_OVERFLOW) {
            for (auto& [watch, each] : watched_) each->grew();
            continue;
          }
          auto it = watched_.find(event->wd);
          if (it == watched_.end()) continue;
          download = it->second;
        }
        // A newly created name is reported unless isKeptName accepts it.
        if ((event->mask & IN_CREATE) && event->len > 0 && !Download::isKeptName(event->name)) {
          download->appeared(download->folder() / event->name);
        }
        download->grew();
      }
    }
  }
}

}  // namespace ostrel::host
