/*
 * Stores each cached copy as one file in the folder, named by the hex of its identifier and
 * version, and mirrors sizes and use order in a CacheBudget guarded by mutex_. Downloads enter by
 * rename, or by a copy into a private file and then a rename when they sit on another file system.
 * Eviction (evict, trim, makeRoom) snapshots the budget under the lock, asks the owner's evictable
 * callback and touches the disk outside it, taking each copy out of the budget under the lock
 * before its file goes. Modification times carry the use order across restarts, and a Reader
 * releasing its pin may trigger trim.
 */
#include "host/content/content_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <optional>
#include <system_error>
#include <tuple>
#include <utility>

#include "platform/files.hpp"
#include "platform/log.hpp"
#include "platform/uuid.hpp"

namespace ostrel::host {

namespace fs = std::filesystem;

namespace {

constexpr char hexDigits[] = "0123456789abcdef";

// Each byte becomes two lowercase digits, e.g. 0x3A becomes "3a". A name therefore holds only
// [0-9a-f] around its single dash.
std::string hex(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(hexDigits[c >> 4]);
    out.push_back(hexDigits[c & 0xF]);
  }
  return out;
}

// Inverse of hex. It rejects odd lengths and any character hex never writes (uppercase included),
// so entries skips files it did not name.
std::optional<std::string> unhex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int high = digit(text[i]), low = digit(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high << 4 | low));
  }
  return out;
}

[[noreturn]] void throwErrno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Copies across file systems into a private file beside the target, so the
// final step is still a rename.
void copyInto(const fs::path& from, const fs::path& target) {
  fs::path part = target;
  // The random suffix keeps concurrent copies apart. The ".part-" marker is what the constructor
  // deletes after a crash.
  part += ".part-" + platform::randomUuid();
  // The download lies where other programs may write; never wait on what
  // stands there.
  int in = platform::openRegularFile(from).release();
  // O_EXCL fails rather than reuse a file already standing at that name.
  int out = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) {
    int saved = errno;
    ::close(in);
    errno = saved;
    throwErrno("create " + part.string());
  }
  char buffer[1 << 16];
  bool ok = true;
  for (;;) {
    ssize_t got = ::read(in, buffer, sizeof buffer);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    // Loops over partial writes; a write of zero bytes counts as a failure so the loop cannot
    // spin.
    for (ssize_t done = 0; done < got;) {
      ssize_t put = ::write(out, buffer + done, static_cast<std::size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) { ok = false; break; }
      done += put;
    }
    if (!ok) break;
  }
  // errno is saved before close can change it. A failing close of the copy replaces it only when
  // the copy had otherwise succeeded, so the first error is the one reported.
  int saved = errno;
  ::close(in);
  if (::close(out) != 0 && ok) { ok = false; saved = errno; }
  // The rename happens only after the whole copy was written and closed.
  if (ok && ::rename(part.c_str(), target.c_str()) != 0) { ok = false; saved = errno; }
  if (!ok) {
    ::unlink(part.c_str());
    errno = saved;
    throwErrno("copy into the content cache");
  }
}

}  // namespace

// E.g. a 500 GiB disk gives 50 GiB, clamped to 20 GiB; a 4 GiB disk gives 0.4 GiB, raised to 1
// GiB.
std::uint64_t defaultCacheLimit(std::uint64_t diskBytes) {
  constexpr std::uint64_t gib = std::uint64_t{1} << 30;
  return std::clamp<std::uint64_t>(diskBytes / 10, gib, 20 * gib);
}

std::uint64_t defaultCacheLimit(const fs::path& folder) {
  // Walks up to the nearest ancestor statvfs accepts, stopping at a path with no relative part
  // (such as "/").
  fs::path at = folder;
  struct statvfs space {};
  while (::statvfs(at.c_str(), &space) != 0 && at.has_relative_path()) at = at.parent_path();
  return defaultCacheLimit(static_cast<std::uint64_t>(space.f_blocks) * space.f_frsize);
}

ContentCache::ContentCache(fs::path folder, std::uint64_t limit) : folder_(std::move(folder)), budget_(limit) {
  fs::create_directories(folder_);
  // Replaces the folder's permissions with 0700, whatever they were.
  fs::permissions(folder_, fs::perms::owner_all);
  struct Found {
    CacheBudget::Key key;
    std::uint64_t bytes = 0;
    timespec usedAt{};
  };
  std::vector<Found> found;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(folder_, ignored)) {
    // A copy a killed host was moving in across file systems.
    if (entry.path().filename().string().find(".part-") != std::string::npos) fs::remove(entry.path(), ignored);
  }
  // Only hex-named files come back from entries, so the ".part-" leftovers removed above and
  // foreign files are never counted.
  for (const Entry& entry : entries()) {
    struct stat st {};
    if (::stat(entry.path.c_str(), &st) != 0) continue;
    // Sizes are allocated blocks times 512, the space actually taken; e.g. 3 blocks count as 1536
    // bytes.
    found.push_back(Found{.key = {entry.identifier, entry.contentVersion},
                          .bytes = static_cast<std::uint64_t>(st.st_blocks) * 512,
                          .usedAt = st.st_mtim});
  }
  // Oldest modification time first, so adding in this order leaves the most recently used copy at
  // the end of the budget's list.
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    return std::tie(a.usedAt.tv_sec, a.usedAt.tv_nsec) < std::tie(b.usedAt.tv_sec, b.usedAt.tv_nsec);
  });
  for (const Found& each : found) budget_.add(each.key, each.bytes);
}

fs::path ContentCache::pathFor(const std::string& identifier, const std::string& contentVersion) const {
  return folder_ / (hex(identifier) + "-" + hex(contentVersion));
}

int ContentCache::open(const std::string& identifier, const std::string& contentVersion) {
  int fd = ::open(pathFor(identifier, contentVersion).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fd;
  {
    std::lock_guard lock(mutex_);
    // The budget's order changes only once the open succeeded. Below, UTIME_OMIT keeps the access
    // time while UTIME_NOW stamps the modification time the constructor sorts by.
    budget_.used({identifier, contentVersion});
  }
  // The order of use outlives the host in the copy's modification time.
  const timespec times[2] = {{.tv_sec = 0, .tv_nsec = UTIME_OMIT}, {.tv_sec = 0, .tv_nsec = UTIME_NOW}};
  ::futimens(fd, times);
  return fd;
}

bool ContentCache::contains(const std::string& identifier, const std::string& contentVersion) const {
  struct stat st {};
  return ::stat(pathFor(identifier, contentVersion).c_str(), &st) == 0;
}

std::optional<std::uint64_t> ContentCache::bytesOnDisk(const std::string& identifier,
                                                       const std::string& contentVersion) const {
  std::lock_guard lock(mutex_);
  return budget_.bytes(CacheBudget::KeyOrder::View{identifier, contentVersion});
}

fs::path ContentCache::adopt(const std::string& identifier, const std::string& contentVersion,
                             const fs::path& downloaded) {
  fs::path target = pathFor(identifier, contentVersion);
  ::chmod(downloaded.c_str(), 0600);
  // rename fails with EXDEV when the download sits on another file system; only then is the file
  // copied.
  if (::rename(downloaded.c_str(), target.c_str()) != 0) {
    if (errno != EXDEV) {
      int saved = errno;
      ::unlink(downloaded.c_str());
      errno = saved;
      throwErrno("move into the content cache");
    }
    try {
      copyInto(downloaded, target);
    } catch (...) {
      ::unlink(downloaded.c_str());
      throw;
    }
    ::unlink(downloaded.c_str());
  }
  // The size recorded is the allocated space of the file now in the cache.
  struct stat st {};
  ::stat(target.c_str(), &st);
  // The budget knows every copy on disk (it read the folder at start), so
  // the older versions of this one are its to name.
  std::vector<CacheBudget::Key> older;
  {
    std::lock_guard lock(mutex_);
    // versionsOf may include this very version when it was cached before. Forgetting all of them
    // and adding once keeps the total right, and only the other versions' files are deleted,
    // outside the lock.
    for (const auto& version : budget_.versionsOf(identifier)) {
      budget_.forget(version);
      if (version.contentVersion != contentVersion) older.push_back(version);
    }
    budget_.add({identifier, contentVersion}, static_cast<std::uint64_t>(st.st_blocks) * 512);
  }
  std::error_code ignored;
  for (const auto& version : older) fs::remove(pathFor(version.identifier, version.contentVersion), ignored);
  // Runs after the lock is released because trim takes the lock itself and calls the owner.
  trim();
  return target;
}

void ContentCache::remove(const CacheBudget::Key& key) {
  std::error_code ignored;
  fs::remove(pathFor(key.identifier, key.contentVersion), ignored);
  // Every caller reaches this without mutex_ held, so the observer may call back into the cache.
  if (evicted_) evicted_(key.identifier);
}

ContentCache::Freed ContentCache::evict(const std::string& identifier) {
  Freed freed;
  std::vector<CacheBudget::Key> taken;
  {
    std::lock_guard lock(mutex_);
    // Checked before any take, so a read identifier keeps all its versions and reports reading
    // rather than notCached.
    if (budget_.reading(identifier)) return Freed{.outcome = Eviction::reading};
    for (const auto& key : budget_.versionsOf(identifier)) {
      if (auto bytes = budget_.take(key)) {
        freed.bytes += *bytes;
        taken.push_back(key);
      }
    }
  }
  // With no version in the budget the outcome stays notCached with zero bytes.
  if (taken.empty()) return freed;
  freed.outcome = Eviction::evicted;
  for (const auto& key : taken) remove(key);
  platform::providerLog().info("evicted the copy of {} on request ({} bytes)", identifier, freed.bytes);
  return freed;
}

void ContentCache::trim() {
  if (!evictable_) return;
  std::vector<CacheBudget::Copy> copies;
  std::uint64_t limit = 0;
  {
    std::lock_guard lock(mutex_);
    // over() counts every copy and is only a cheap pre-check; the loop below counts just the
    // copies that may go.
    if (!budget_.over()) return;
    copies = budget_.oldestFirst();
    limit = budget_.limit();
  }
  // The limit bounds what may go; copies that stay on the device for good
  // would otherwise leave no room for any other.
  std::vector<bool> mayGo(copies.size());
  // E.g. limit 10 GiB, oldest first A 4 (may go), B 8 (stays), C 7 (may go): counted is 11, A
  // goes, 7 remains within the limit, and B is never counted.
  std::uint64_t counted = 0;
  for (std::size_t i = 0; i < copies.size(); ++i) {
    mayGo[i] = evictable_(copies[i].key.identifier);
    if (mayGo[i]) counted += copies[i].bytes;
  }
  for (std::size_t i = 0; i < copies.size() && counted > limit; ++i) {
    const auto& copy = copies[i];
    if (!mayGo[i]) continue;
    {
      // One being read stays, and still counts.
      std::lock_guard lock(mutex_);
      // take refuses a copy a reader opened meanwhile, or one already taken or replaced since the
      // snapshot; counted is then left unchanged.
      if (!budget_.take(copy.key)) continue;
    }
    counted -= copy.bytes;
    remove(copy.key);
    platform::providerLog().info("evicted the copy of {} ({} bytes): the content cache is over its limit",
                                 copy.key.identifier, copy.bytes);
  }
}

namespace {

std::uint64_t freeBytes(const fs::path& folder) {
  struct statvfs space {};
  // Unknown free space reads as unlimited, so makeRoom then evicts nothing.
  if (::statvfs(folder.c_str(), &space) != 0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(space.f_bavail) * space.f_frsize;
}

}  // namespace

bool ContentCache::makeRoom(std::uint64_t bytes) {
  if (!evictable_ || freeBytes(folder_) >= bytes) return false;
  std::vector<CacheBudget::Copy> copies;
  {
    std::lock_guard lock(mutex_);
    copies = budget_.oldestFirst();
  }
  bool evicted = false;
  for (const auto& copy : copies) {
    // Free space is measured again after each removal, since only the file system knows what a
    // removal really freed.
    if (freeBytes(folder_) >= bytes) break;
    if (!evictable_(copy.key.identifier)) continue;
    {
      // One being read stays.
      std::lock_guard lock(mutex_);
      if (!budget_.take(copy.key)) continue;
    }
    remove(copy.key);
    evicted = true;
    platform::providerLog().info("evicted the copy of {} ({} bytes): its disk is full", copy.key.identifier,
                                 copy.bytes);
  }
  return evicted;
}

std::uint64_t ContentCache::total() const {
  std::lock_guard lock(mutex_);
  return budget_.total();
}

std::uint64_t ContentCache::limit() const {
  std::lock_guard lock(mutex_);
  return budget_.limit();
}

ContentCache::Reader::Reader(ContentCache& cache, std::string identifier)
    : cache_(&cache), identifier_(std::move(identifier)) {
  std::lock_guard lock(cache_->mutex_);
  cache_->budget_.opened(identifier_);
}

ContentCache::Reader::Reader(Reader&& other) noexcept
    : cache_(std::exchange(other.cache_, nullptr)), identifier_(std::move(other.identifier_)) {}

ContentCache::Reader& ContentCache::Reader::operator=(Reader&& other) noexcept {
  if (this != &other) {
    release();
    cache_ = std::exchange(other.cache_, nullptr);
    identifier_ = std::move(other.identifier_);
  }
  return *this;
}

ContentCache::Reader::~Reader() { release(); }

void ContentCache::Reader::release() {
  // A default-constructed or moved-from Reader holds no cache and releases nothing.
  if (!cache_) return;
  bool over = false;
  {
    std::lock_guard lock(cache_->mutex_);
    cache_->budget_.closed(identifier_);
    // over is read under the same lock as the close; trim runs outside it because it locks and
    // calls the owner.
    over = cache_->budget_.over();
  }
  // What was held back while it was read may go now.
  if (over) cache_->trim();
  cache_ = nullptr;
}

bool ContentCache::relabel(const std::string& identifier, const std::string& from, const std::string& to) {
  // A failed rename leaves the budget untouched. add forgets any entry already under `to`, so a
  // replaced copy is not counted twice.
  if (::rename(pathFor(identifier, from).c_str(), pathFor(identifier, to).c_str()) != 0) return false;
  std::lock_guard lock(mutex_);
  if (auto bytes = budget_.bytes(CacheBudget::Key{identifier, from})) {
    budget_.forget({identifier, from});
    budget_.add({identifier, to}, *bytes);
  }
  return true;
}

std::vector<ContentCache::Entry> ContentCache::entries() const {
  std::vector<Entry> found;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(folder_, ignored)) {
    std::string name = entry.path().filename().string();
    // Hex names contain no dash, so the first dash is the separator; a ".part-" name fails unhex
    // on its dot and is skipped.
    auto dash = name.find('-');
    if (dash == std::string::npos) continue;
    auto id = unhex(std::string_view(name).substr(0, dash));
    auto version = unhex(std::string_view(name).substr(dash + 1));
    if (!id || !version) continue;
    found.push_back(Entry{.identifier = *id, .contentVersion = *version, .path = entry.path()});
  }
  return found;
}

}  // namespace ostrel::host
