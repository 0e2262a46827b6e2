#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ostrel::host {

// Files waiting to be uploaded, ordered by the time each is due, and the
// threads that upload them: each sleeps until the earliest due time (or a
// change of the queue), takes that file and uploads it without the lock. A
// file is never uploaded twice at once; one scheduled while it uploads
// waits for that upload to end. The upload itself is given, so tests use a
// stand-in.
class UploadQueue {
 public:
  using Clock = std::chrono::steady_clock;
  using Upload = std::function<void(const std::string& key)>;

  UploadQueue(Upload upload, unsigned concurrency = 1);
  ~UploadQueue();
  UploadQueue(const UploadQueue&) = delete;
  UploadQueue& operator=(const UploadQueue&) = delete;

  void start();
  // Waits for the uploads under way; safe to call more than once.
  void stop();

  // Due at `when`, replacing an earlier time of the same key.
  void schedule(const std::string& key, Clock::time_point when);
  void unschedule(const std::string& key);

 private:
  void run();

  const Upload upload_;
  const unsigned concurrency_;

  // Never held across an upload, and nothing is called with it held:
  // taken last, after the write-back's PendingFiles::mutex_.
  std::mutex mutex_;
  std::condition_variable changed_;                           // with mutex_
  std::set<std::pair<Clock::time_point, std::string>> due_;   // guarded by mutex_
  std::map<std::string, Clock::time_point> dueOf_;            // guarded by mutex_
  std::set<std::string> uploading_;                           // guarded by mutex_
  bool started_ = false;                                      // guarded by mutex_
  bool stopping_ = false;                                     // guarded by mutex_
  std::vector<std::thread> workers_;
};

}  // namespace ostrel::host
