/*
 * Lists folders ahead of the user on worker threads that listed() starts on first use. listed()
 * puts sub-folders at the front of a shared queue. run() takes the front while fewer than
 * unreadLimit listings are under way or unread. looked() and missed() record the user's reads,
 * freeing room or dropping the walk. Everything shares mutex_, and watched_ mirrors the under-way
 * plus unread count.
 */
#include "host/listing/listing_prefetch.hpp"

#include <algorithm>

#include "platform/log.hpp"

namespace ostrel::host {

ListingPrefetch::ListingPrefetch(Load load, Settings settings) : load_(std::move(load)), settings_(settings) {}

ListingPrefetch::~ListingPrefetch() { stop(); }

void ListingPrefetch::listed(const std::vector<std::string>& subFolders) {
  // With inFlight zero no thread would ever take the queue, so nothing is queued.
  if (subFolders.empty() || settings_.inFlight == 0) return;
  std::lock_guard lock(mutex_);
  if (stopping_) return;
  // A depth-first walk reaches these before anything queued earlier.
  for (auto it = subFolders.rbegin(); it != subFolders.rend(); ++it) {
    if (underWay_.count(*it) || unread_.count(*it)) continue;
    // A folder already queued moves to the front instead of appearing twice.
    if (auto queued = std::find(queue_.begin(), queue_.end(), *it); queued != queue_.end()) queue_.erase(queued);
    queue_.push_front(*it);
  }
  // Threads start once; later offers only wake them.
  if (threads_.empty()) {
    for (std::size_t i = 0; i < settings_.inFlight; ++i) threads_.emplace_back([this] { run(); });
  }
  wake_.notify_all();
}

void ListingPrefetch::countLocked() { watched_.store(underWay_.size() + unread_.size(), std::memory_order_release); }

void ListingPrefetch::looked(const std::string& container) {
  // Lets every lookup skip the lock while nothing is under way or unread.
  if (watched_.load(std::memory_order_acquire) == 0) return;
  std::lock_guard lock(mutex_);
  if (unread_.erase(container)) {
    countLocked();
    wake_.notify_all();
  } else if (underWay_.count(container)) {
    readEarly_.insert(container);
  }
}

void ListingPrefetch::missed(const std::string& container) {
  std::lock_guard lock(mutex_);
  // It may have landed since the user looked.
  if (unread_.erase(container)) {
    countLocked();
    wake_.notify_all();
    return;
  }
  if (underWay_.count(container)) {
    readEarly_.insert(container);
    return;
  }
  if (auto queued = std::find(queue_.begin(), queue_.end(), container); queued != queue_.end()) {
    // The user got there first and lists it; the walk is still the one
    // expected.
    queue_.erase(queued);
    return;
  }
  // Only listings under way survive; clearing unread_ frees the whole limit for the next walk.
  queue_.clear();
  unread_.clear();
  countLocked();
}

bool ListingPrefetch::mayStartLocked() const {
  // With unreadLimit 8, two under way and six unread block any start until one is read.
  return !queue_.empty() && underWay_.size() + unread_.size() < settings_.unreadLimit;
}

bool ListingPrefetch::idle() const {
  std::lock_guard lock(mutex_);
  return underWay_.empty() && (stopping_ || !mayStartLocked());
}

void ListingPrefetch::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || mayStartLocked(); });
    if (stopping_) return;
    std::string next = std::move(queue_.front());
    queue_.pop_front();
    underWay_.insert(next);
    countLocked();
    lock.unlock();
    bool listed = false;
    // A throwing load counts as not listed, and the thread keeps serving.
    try {
      listed = load_(next);
    } catch (const std::exception& error) {
      platform::providerLog().error("listing {} ahead failed: {}", next, error.what());
    }
    lock.lock();
    underWay_.erase(next);
    // A listing read while under way never holds a place under the limit.
    if (listed && !readEarly_.count(next)) unread_.insert(next);
    readEarly_.erase(next);
    countLocked();
    wake_.notify_all();
  }
}

void ListingPrefetch::stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    queue_.clear();
    // Joined outside the lock, since each worker needs mutex_ to see stopping_.
    threads.swap(threads_);
  }
  wake_.notify_all();
  for (auto& thread : threads) thread.join();
}

}  // namespace ostrel::host
