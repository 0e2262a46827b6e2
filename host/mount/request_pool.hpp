#pragma once

// Threads that answer the kernel's requests whose work may wait on the
// companion app, so that the FUSE session's own threads stay free for what
// is answered from the cache. A request is answered exactly once: by its
// work, or, when the work throws or the pool stops before it runs, by its
// failure with an errno.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace ostrel::host {

class RequestPool {
 public:
  struct Task {
    // Computes and replies; replying is its last step, so a throw means
    // nothing was replied yet.
    std::function<void()> answer;
    // Replies the errno instead; must not throw.
    std::function<void(int error)> fail;
  };

  explicit RequestPool(unsigned threads);
  ~RequestPool();
  RequestPool(const RequestPool&) = delete;
  RequestPool& operator=(const RequestPool&) = delete;

  // Queues the task; once the pool stops, fails it at once with EIO.
  void submit(Task task);
  // Fails what is still queued with EIO, waits for the tasks that run and
  // joins the threads; safe to call more than once.
  void stop();

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;  // with mutex_
  std::deque<Task> queued_;       // guarded by mutex_
  bool stopping_ = false;         // guarded by mutex_
  std::vector<std::thread> threads_;
};

}  // namespace ostrel::host
