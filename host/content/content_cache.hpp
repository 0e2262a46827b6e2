#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/content/cache_budget.hpp"

namespace ostrel::host {

// Downloaded file contents of one domain, one file per identifier and
// content version, named so that any identifier is a safe file name. A file
// enters only by an atomic rename, so a reader never sees half of one.
//
// The cache keeps to a limit: when the copies that may go take more, the
// least recently used of them are removed until they fit. Which may go is
// asked of the owner (the residency of the item a copy belongs to); the
// others neither go nor count. A copy whose identifier is open for reading
// never goes, but counts.
class ContentCache {
 public:
  struct Entry {
    std::string identifier;
    std::string contentVersion;
    std::filesystem::path path;
  };
  // Asked without the cache's lock held.
  using Evictable = std::function<bool(const std::string& identifier)>;
  using Evicted = std::function<void(const std::string& identifier)>;
  static constexpr std::uint64_t unlimited = std::numeric_limits<std::uint64_t>::max();

  // Creates the folder (0700) when it is missing and counts what it holds,
  // the copies used last (by their modification time) counting as the most
  // recent; throws when it cannot.
  explicit ContentCache(std::filesystem::path folder, std::uint64_t limit = unlimited);

  // Both set before the first adopt; without `evictable` nothing is evicted.
  void decideEvictable(Evictable evictable) { evictable_ = std::move(evictable); }
  void observeEvicted(Evicted evicted) { evicted_ = std::move(evicted); }

  // A read-only descriptor of the cached copy, or -1 when there is none.
  // The copy becomes the most recently used.
  int open(const std::string& identifier, const std::string& contentVersion);
  bool contains(const std::string& identifier, const std::string& contentVersion) const;
  // What the copy takes on the disk, when there is one.
  std::optional<std::uint64_t> bytesOnDisk(const std::string& identifier, const std::string& contentVersion) const;

  // Takes the downloaded file over (it is gone afterwards, whatever
  // happens), drops older versions of the identifier and evicts what no
  // longer fits. Throws std::system_error when the file cannot be moved in.
  std::filesystem::path adopt(const std::string& identifier, const std::string& contentVersion,
                              const std::filesystem::path& downloaded);

  // Holds every copy of one identifier while a reader has it open.
  class Reader {
   public:
    Reader() = default;
    Reader(ContentCache& cache, std::string identifier);
    Reader(Reader&& other) noexcept;
    Reader& operator=(Reader&& other) noexcept;
    ~Reader();

   private:
    void release();
    ContentCache* cache_ = nullptr;
    std::string identifier_;
  };
  Reader reading(const std::string& identifier) { return Reader(*this, identifier); }

  enum class Eviction { evicted, notCached, reading };
  struct Freed {
    Eviction outcome = Eviction::notCached;
    std::uint64_t bytes = 0;
  };
  // Removes every copy of the identifier now, whatever the limit, unless it
  // is being read. The owner decides beforehand whether it may go.
  Freed evict(const std::string& identifier);
  // Evicts the least recently used copies that may go until they fit.
  void trim();
  // Evicts the least recently used copies that may go until the cache's
  // disk has `bytes` free, whatever the limit (a disk smaller than the
  // limit fills first); true when it evicted any.
  bool makeRoom(std::uint64_t bytes);

  std::uint64_t total() const;
  std::uint64_t limit() const;
  // The copy kept under `from` is the one of `to`: the same bytes under a
  // version learnt later. False when there is no such copy.
  bool relabel(const std::string& identifier, const std::string& from, const std::string& to);

  std::vector<Entry> entries() const;
  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path pathFor(const std::string& identifier, const std::string& contentVersion) const;
  void remove(const CacheBudget::Key& key);

  std::filesystem::path folder_;
  Evictable evictable_;
  Evicted evicted_;
  // Never held across disk I/O or a call to the owner.
  mutable std::mutex mutex_;
  CacheBudget budget_;  // guarded by mutex_
};

// Copies of "Cloud only" files are a convenience: the vault can always send
// them again. A tenth of the disk holds what a user reopens (documents, a few
// videos) and never crowds out the disk; at least 1 GiB so a small disk
// still keeps a large file that is opened twice, at most 20 GiB since a
// bigger cache mostly keeps files nobody opens again.
std::uint64_t defaultCacheLimit(std::uint64_t diskBytes);
// Of the disk that holds `folder` (or would: its nearest existing ancestor).
std::uint64_t defaultCacheLimit(const std::filesystem::path& folder);

}  // namespace ostrel::host
