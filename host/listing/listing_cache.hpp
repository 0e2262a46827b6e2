#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "host/vault/extension_calls.hpp"
#include "host/listing/listing.hpp"
#include "host/listing/listing_prefetch.hpp"

namespace ostrel::host {

// The vault's listings per container, with the sync anchors they were made
// at. Listings of the two device residencies come from one working-set
// listing; "Cloud only" is listed folder by folder. A listing that fails
// keeps the last good one; while the companion app is unreachable nothing
// asks it from a request handler, and requests that need it fail at once.
//
// Request handlers read it and list a container the first time it is
// needed, one load at a time per container (the device containers share the
// working set's); only refresh() tells the kernel what changed, so no
// request handler ever waits on a kernel notification. The sub-folders of a
// "Cloud only" folder listed for a request are listed ahead of the user.
class ListingCache {
 public:
  ListingCache(ExtensionCalls& calls, InodeTable& inodes, ListingPrefetch::Settings prefetch = {});
  ~ListingCache();

  // The listing as last made, or nothing; a request reads it.
  ListingPtr cached(const std::string& container) const;
  // Whether there is one, without counting as a look.
  bool has(const std::string& container) const;
  // The listing, made first when there is none. A caller that finds the
  // container's load under way waits for it instead of asking again.
  ErrnoOr<ListingPtr> ensure(const std::string& container);
  // The listing ahead of the user is at rest (for tests).
  bool prefetchIdle() const { return prefetch_.idle(); }

  // Asks for changes and lists again what changed or failed; the change
  // checker's one tick.
  void refresh(KernelNotifier& notifier);

  // Shows a vault item in a listing at once, until the next listing says
  // where the companion app keeps it. `adopt` makes a listing for a
  // container that has none yet (a folder the user made gets its first file).
  void place(const std::string& container, const Child& child, bool adopt);
  void drop(const std::string& container, const std::string& name);
  bool isEmpty(const std::string& container) const;

 private:
  struct LoadUnderWay {
    bool finished = false;
    int error = 0;
  };
  enum class Caller { request, ahead, checker };
  using Listings = std::unordered_map<std::string, ListingPtr>;

  // Each lists, installs and returns 0 or the errno. Only the change
  // checker passes a notifier.
  int loadRoot();
  int loadDevice(KernelNotifier* notifier);
  int loadCloud(const std::vector<std::string>& containers, KernelNotifier* notifier);
  int load(const std::string& key, const std::string& container);
  ErrnoOr<ListingPtr> obtain(const std::string& container, Caller caller);
  // Offers the sub-folders of a cloud folder just listed to the prefetch.
  void offerSubFolders(const Listing& listing);

  // Installs what a load made, unless a later load already installed; tells
  // the notifier what changed.
  void install(Listings fresh, const std::vector<std::string>& gone, std::uint64_t load, KernelNotifier* notifier);
  std::uint64_t beginLoad();

  ExtensionCalls& calls_;
  InodeTable& inodes_;

  // Never held across a call into the extension, a kernel notification or
  // the prefetch.
  mutable std::mutex mutex_;
  std::condition_variable loadFinished_;                            // a load under way finished; with mutex_
  std::map<std::string, std::shared_ptr<LoadUnderWay>> underWay_;  // by load key; guarded by mutex_
  Listings listings_;                                               // guarded by mutex_
  std::unordered_map<std::string, std::uint64_t> installedBy_;      // the load of each listing; guarded by mutex_
  std::uint64_t loads_ = 0;                                         // guarded by mutex_
  bool deviceLoaded_ = false;                                       // guarded by mutex_
  std::uint64_t deviceLoad_ = 0;                                    // guarded by mutex_
  std::optional<platform::fileprovider::SyncAnchor> deviceAnchor_;  // guarded by mutex_
  std::set<std::string> cloudListed_;                               // guarded by mutex_
  std::optional<platform::fileprovider::SyncAnchor> cloudAnchor_;   // guarded by mutex_
  std::set<std::string> failedContainers_;                          // guarded by mutex_

  // Last, so its threads stop before the rest goes. Its lock is never held
  // across a call back into the cache.
  mutable ListingPrefetch prefetch_;
};

}  // namespace ostrel::host
