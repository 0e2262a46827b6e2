#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace ostrel::host {

// Lists "Cloud only" folders ahead of the user, so a walk does not pay each
// folder's listing in turn. Only sub-folders of a folder just listed are
// taken, in the order a depth-first walk reaches them; at most `inFlight`
// are listed at once (one per thread), and it stops when nobody looks:
// once `unreadLimit` folders it listed wait unread, or when the user's walk
// goes where it was not looking.
class ListingPrefetch {
 public:
  struct Settings {
    std::size_t inFlight = 2;
    std::size_t unreadLimit = 8;
  };
  // Lists one container; true when it asked for a listing the user has yet
  // to read (false when one was there or under way already, or it failed).
  // Called on the prefetch's own threads, never with its lock held.
  using Load = std::function<bool(const std::string& container)>;

  ListingPrefetch(Load load, Settings settings);
  ~ListingPrefetch();
  ListingPrefetch(const ListingPrefetch&) = delete;
  ListingPrefetch& operator=(const ListingPrefetch&) = delete;

  // A folder was listed, by the user or ahead of them: its sub-folders are
  // worth listing next.
  void listed(const std::vector<std::string>& subFolders);
  // The user read a container's listing.
  void looked(const std::string& container);
  // The user needs a container that has no listing yet. One the prefetch
  // did not see coming means the walk went elsewhere: what it queued or
  // listed unread is forgotten.
  void missed(const std::string& container);
  // Nothing under way and nothing may start: the walk ahead has stopped
  // (or never began).
  bool idle() const;
  // No more listing ahead; waits for the listings under way.
  void stop();

 private:
  void run();
  bool mayStartLocked() const;
  void countLocked();

  const Load load_;
  const Settings settings_;

  // Never held across a load.
  mutable std::mutex mutex_;
  std::condition_variable wake_;                // with mutex_
  std::deque<std::string> queue_;               // next first; guarded by mutex_
  std::set<std::string> underWay_;              // guarded by mutex_
  std::set<std::string> unread_;                // listed ahead, not yet read; guarded by mutex_
  std::set<std::string> readEarly_;             // read while under way; guarded by mutex_
  bool stopping_ = false;                       // guarded by mutex_
  std::vector<std::thread> threads_;            // started with the first folder offered; guarded by mutex_
  // How many listings it waits to see read or land; written with mutex_, so
  // the reads of every lookup need not take it while there are none.
  std::atomic<std::size_t> watched_{0};
};

}  // namespace ostrel::host
