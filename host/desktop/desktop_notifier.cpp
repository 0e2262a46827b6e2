/*
 * Notices are queued from any thread under one mutex and handed to a single worker thread, which
 * asks the coalescer what to show or withdraw and calls the bus with the lock released. post drops
 * notices once stopping has begun, and it lets a reachable notice through only for a domain last
 * marked unavailable. run wakes on a post, on stop, or when the coalescer's next deadline passes.
 * shown_ maps each domain and topic to the bus id shown for it, so later steps replace or withdraw
 * that same notification.
 */
#include "host/desktop/desktop_notifier.hpp"

#include <signal.h>

#include "platform/log.hpp"

namespace ostrel::host::desktop {

namespace {

// The serving host takes its stop signals on one descriptor; a thread that
// did not block them could be picked to die of one.
std::thread withSignalsBlocked(std::function<void()> body) {
  // Blocking every signal before the thread is created makes the new thread inherit the full mask;
  // the caller's own mask is restored straight after.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  std::thread thread(std::move(body));
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return thread;
}

}  // namespace

DesktopNotifier::DesktopNotifier(std::unique_ptr<NotificationBus> bus, std::chrono::milliseconds window)
    : bus_(std::move(bus)), coalescer_(window) {
  thread_ = withSignalsBlocked([this] { run(); });
}

DesktopNotifier::~DesktopNotifier() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

UserNoticeSink DesktopNotifier::sinkFor(std::string domainName) {
  return [this, domain = std::move(domainName)](const UserNotice& notice) { post(domain, notice); };
}

void DesktopNotifier::post(std::string domain, const UserNotice& notice) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    // Example: an unreachable notice for "A" inserts it; the next reachable erases it and is
    // queued; a second reachable finds nothing to erase and is dropped.
    if (notice.kind == UserNotice::Kind::reachable && unavailable_.erase(domain) == 0) return;
    if (notice.kind == UserNotice::Kind::unreachable) unavailable_.insert(domain);
    queue_.push_back(Posted{std::move(domain), notice});
  }
  wake_.notify_one();
}

void DesktopNotifier::flush() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return queue_.empty() && !busy_; });
}

void DesktopNotifier::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    auto next = coalescer_.nextDue();
    auto ready = [this] { return stopping_ || !queue_.empty(); };
    if (next) {
      wake_.wait_until(lock, *next, ready);
    } else {
      wake_.wait(lock, ready);
    }
    std::deque<Posted> posted;
    posted.swap(queue_);
    // Read under the lock, so a stop that arrives during this batch is acted on only after a later
    // pass has drained what was queued before it.
    const bool stopping = stopping_;
    busy_ = true;
    lock.unlock();

    const auto now = NoticeCoalescer::Clock::now();
    // Steps that fell due on their own go first (held notices whose window ended), then those that
    // each newly posted notice makes.
    std::vector<BusStep> steps = coalescer_.due(now);
    for (const Posted& item : posted) {
      for (BusStep& step : coalescer_.take(item.domain, item.notice, now)) steps.push_back(std::move(step));
    }
    for (const BusStep& step : steps) deliver(step);

    lock.lock();
    busy_ = false;
    idle_.notify_all();
    if (stopping && queue_.empty()) return;
  }
}

void DesktopNotifier::deliver(const BusStep& step) {
  const auto slot = std::make_pair(step.domain, step.topic);
  auto it = shown_.find(slot);
  try {
    if (step.kind == BusStep::Kind::withdraw) {
      if (it == shown_.end()) return;
      bus_->withdraw(it->second);
      shown_.erase(it);
      return;
    }
    // Passing the id already shown for this slot (0 when none) lets the bus replace it; a show
    // that returns no id forgets the slot.
    auto id = bus_->show(it == shown_.end() ? 0 : it->second, step.notice);
    if (id) {
      shown_[slot] = *id;
    } else if (it != shown_.end()) {
      shown_.erase(it);
    }
  } catch (const std::exception& error) {
    // Logged rather than thrown, so one failed delivery does not end the thread.
    platform::providerLog().error("desktop notification failed: {}", error.what());
  }
}

}  // namespace ostrel::host::desktop
