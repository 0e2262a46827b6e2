/*
 * Runs a fixed pool of threads that take due keys from a time-ordered set and call the given
 * upload with the lock released. due_ orders entries by time, and dueOf_ maps each key to its
 * single entry so that rescheduling replaces it. uploading_ keeps a key from running on two
 * threads, and every change notifies changed_ so that waiting workers look again.
 */
#include "host/writeback/upload_queue.hpp"

#include "platform/log.hpp"

namespace ostrel::host {

UploadQueue::UploadQueue(Upload upload, unsigned concurrency)
    : upload_(std::move(upload)), concurrency_(concurrency == 0 ? 1 : concurrency) {}

UploadQueue::~UploadQueue() { stop(); }

void UploadQueue::start() {
  std::lock_guard lock(mutex_);
  // Calling start again, or after stop, creates no more workers.
  if (started_ || stopping_) return;
  started_ = true;
  for (unsigned i = 0; i < concurrency_; ++i) workers_.emplace_back([this] { run(); });
}

void UploadQueue::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (auto& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
}

void UploadQueue::schedule(const std::string& key, Clock::time_point when) {
  {
    std::lock_guard lock(mutex_);
    // Erasing from due_ needs the old time, which dueOf_ keeps, so each key has at most one entry.
    if (auto it = dueOf_.find(key); it != dueOf_.end()) due_.erase({it->second, key});
    dueOf_[key] = when;
    due_.emplace(when, key);
  }
  changed_.notify_all();
}

void UploadQueue::unschedule(const std::string& key) {
  std::lock_guard lock(mutex_);
  if (auto it = dueOf_.find(key); it != dueOf_.end()) {
    due_.erase({it->second, key});
    dueOf_.erase(it);
  }
}

void UploadQueue::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (stopping_) return;
    // The earliest file that is not uploading already.
    auto next = due_.begin();
    while (next != due_.end() && uploading_.count(next->second)) ++next;
    if (next == due_.end()) {
      changed_.wait(lock);
      continue;
    }
    if (next->first > Clock::now()) {
      // A copy: the entry may go while this thread waits.
      const auto when = next->first;
      // Wakes on the due time or on any change; the loop then looks again, since the earliest
      // entry may differ by then.
      changed_.wait_until(lock, when);
      continue;
    }
    std::string key = next->second;
    // Taken off the queue before the upload, so a schedule made during it adds a fresh entry that
    // waits for this run to end.
    dueOf_.erase(key);
    due_.erase(next);
    uploading_.insert(key);
    lock.unlock();
    try {
      upload_(key);
    } catch (const std::exception& error) {
      // The failure is logged and the worker goes on to the next key.
      platform::providerLog().error("uploading failed: {}", error.what());
    }
    lock.lock();
    uploading_.erase(key);
    // Wakes workers that skipped this key while it was uploading.
    changed_.notify_all();
  }
}

}  // namespace ostrel::host
