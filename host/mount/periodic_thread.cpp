/*
 * Runs a tick callback on one background thread that wakes when its timed wait ends, on poke() or
 * on stop(). Each pass releases the mutex around the tick so poke and stop never wait on it, and
 * measures the CPU time the tick's thread used to set the next pause.
 */
#include "host/mount/periodic_thread.hpp"

#include <time.h>

#include <algorithm>

namespace ostrel::host {

namespace {

// What the calling thread computed so far; waiting costs it nothing.
std::chrono::steady_clock::duration computedSoFar() {
  timespec used{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used);
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::seconds(used.tv_sec) +
                                                                         std::chrono::nanoseconds(used.tv_nsec));
}

}  // namespace

PeriodicThread::PeriodicThread(std::chrono::milliseconds interval, std::function<void()> tick, unsigned stretch)
    : interval_(interval), tick_(std::move(tick)), stretch_(stretch) {}

PeriodicThread::~PeriodicThread() { stop(); }

void PeriodicThread::start() {
  std::lock_guard lock(mutex_);
  if (thread_.joinable() || stopping_) return;
  thread_ = std::thread([this] { run(); });
}

void PeriodicThread::poke() {
  {
    std::lock_guard lock(mutex_);
    poked_ = true;
  }
  wake_.notify_all();
}

void PeriodicThread::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // Called from within a tick, it only sets the flag, since a thread cannot join itself.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void PeriodicThread::run() {
  std::unique_lock lock(mutex_);
  auto pause = std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval_);
  for (;;) {
    wake_.wait_for(lock, pause, [this] { return poked_ || stopping_; });
    if (stopping_) return;
    poked_ = false;
    lock.unlock();
    const auto before = computedSoFar();
    tick_();
    const auto computed = computedSoFar() - before;
    // Example: interval 30 s, stretch 4 and a tick that computed 10 s give a 40 s pause; stretch 0
    // always gives the interval.
    pause = std::max<std::chrono::steady_clock::duration>(interval_, computed * stretch_);
    lock.lock();
  }
}

}  // namespace ostrel::host
