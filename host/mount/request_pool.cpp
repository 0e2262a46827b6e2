/*
 * Runs submitted tasks on a fixed set of worker threads that share one mutex-guarded queue. submit
 * wakes one worker per task; stop sets the flag, takes whatever is still queued to fail it with
 * EIO outside the lock, then joins the workers, each finishing only the task it already holds.
 */
#include "host/mount/request_pool.hpp"

#include <cerrno>
#include <new>

namespace ostrel::host {

namespace {

// A bad_alloc from the work replies ENOMEM and any other throw EIO, so no task goes unanswered.
void answer(RequestPool::Task& task) {
  try {
    task.answer();
  } catch (const std::bad_alloc&) {
    task.fail(ENOMEM);
  } catch (...) {
    task.fail(EIO);
  }
}

}  // namespace

RequestPool::RequestPool(unsigned threads) {
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

RequestPool::~RequestPool() { stop(); }

void RequestPool::submit(Task task) {
  {
    std::lock_guard lock(mutex_);
    if (!stopping_) {
      queued_.push_back(std::move(task));
      wake_.notify_one();
      return;
    }
  }
  task.fail(EIO);
}

void RequestPool::stop() {
  std::deque<Task> left;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    left.swap(queued_);
    wake_.notify_all();
  }
  for (auto& task : left) task.fail(EIO);
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

void RequestPool::run() {
  for (;;) {
    Task task;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queued_.empty(); });
      // stop() takes what is queued; a thread only finishes the task it holds.
      if (queued_.empty()) return;
      task = std::move(queued_.front());
      queued_.pop_front();
    }
    answer(task);
  }
}

}  // namespace ostrel::host
