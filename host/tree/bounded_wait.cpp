#include "host/tree/bounded_wait.hpp"

#include <exception>

namespace ostrel::host {

namespace fp = platform::fileprovider;

struct BoundedWait::Pending {
  std::mutex mutex;
  std::condition_variable answered;
  std::optional<Answer> answer;  // guarded by mutex
  bool abandoned = false;        // guarded by mutex
  bool done = false;             // guarded by mutex
};

BoundedWait::~BoundedWait() {
  std::list<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    threads.swap(threads_);
  }
  for (auto& thread : threads) thread.join();
}

std::optional<BoundedWait::Answer> BoundedWait::run(Call call, Late late) {
  reap();
  auto pending = std::make_shared<Pending>();
  {
    std::lock_guard lock(mutex_);
    calls_.push_back(pending);
    threads_.emplace_back([pending, call = std::move(call), late = std::move(late)] {
      Answer answer;
      try {
        answer = call();
      } catch (const std::exception& failure) {
        answer = Answer::failure(fp::Error::fromException(failure));
      }
      std::unique_lock held(pending->mutex);
      if (!pending->abandoned) {
        pending->answer = std::move(answer);
        pending->done = true;
        held.unlock();
        pending->answered.notify_all();
        return;
      }
      held.unlock();
      late(answer);
      held.lock();
      pending->done = true;
    });
  }
  std::unique_lock lock(pending->mutex);
  if (pending->answered.wait_for(lock, bound_, [&] { return pending->answer.has_value(); })) {
    return std::move(pending->answer);
  }
  pending->abandoned = true;
  return std::nullopt;
}

bool BoundedWait::overdue() const {
  std::lock_guard lock(mutex_);
  for (const auto& pending : calls_) {
    std::lock_guard one(pending->mutex);
    if (pending->abandoned && !pending->done) return true;
  }
  return false;
}

void BoundedWait::reap() {
  std::list<std::thread> finished;
  {
    std::lock_guard lock(mutex_);
    auto thread = threads_.begin();
    for (auto call = calls_.begin(); call != calls_.end();) {
      bool done = false;
      {
        std::lock_guard one((*call)->mutex);
        done = (*call)->done;
      }
      if (done) {
        finished.splice(finished.end(), threads_, thread++);
        call = calls_.erase(call);
      } else {
        ++thread;
        ++call;
      }
    }
  }
  // Each has set `done` as its last step: these joins are immediate.
  for (auto& one : finished) one.join();
}

}  // namespace ostrel::host
