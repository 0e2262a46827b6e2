#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace ostrel::companion {

// Counts the requests under way, from the moment one is read to the moment
// its reply is written, so that a stop can let them finish.
class RequestGate {
 public:
  // False once closing: the request came after the stop began.
  bool enter();
  void leave();
  std::size_t underWay() const;
  // Lets no new request in and waits until none is under way or `bound`
  // has passed; false when some were still under way.
  bool close(std::chrono::milliseconds bound);

 private:
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t underWay_ = 0;  // guarded by mutex_
  bool closing_ = false;      // guarded by mutex_
};

}  // namespace ostrel::companion
