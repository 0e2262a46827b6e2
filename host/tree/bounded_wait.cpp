/*
 * Runs each call on a thread of its own and waits for it only up to bound_. A Pending shared by
 * the waiter and the thread decides whether the answer goes back to run or, once run has given up,
 * to late. reap joins finished threads at the start of each run; the destructor joins the rest.
 */
#include "host/tree/bounded_wait.hpp"

#include <algorithm>
#include <exception>
#include <iterator>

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
  std::list<Running> all;
  {
    std::lock_guard lock(mutex_);
    all.swap(running_);
  }
  for (auto& one : all) one.thread.join();
}

void BoundedWait::ask(Pending& pending, const Call& call, const Late& late) {
  Answer answer;
  try {
    answer = call();
  } catch (const std::exception& failure) {
    answer = Answer::failure(fp::Error::fromException(failure));
  }
  // This lock settles the race with run, which sets abandoned under it after a timed-out wait, so
  // exactly one of the waiter and late gets the answer.
  std::unique_lock held(pending.mutex);
  if (!pending.abandoned) {
    pending.answer = std::move(answer);
    pending.done = true;
    held.unlock();
    pending.answered.notify_all();
    return;
  }
  // late runs unlocked so overdue and reap are not held up. done is set only afterwards, so
  // overdue keeps reporting the request until late returns.
  held.unlock();
  late(answer);
  held.lock();
  pending.done = true;
}

std::optional<BoundedWait::Answer> BoundedWait::run(Call call, Late late) {
  reap();
  auto pending = std::make_shared<Pending>();
  {
    std::lock_guard lock(mutex_);
    running_.push_back(Running{.pending = pending,
                               .thread = std::thread([pending, call = std::move(call), late = std::move(late)] {
                                 ask(*pending, call, late);
                               })});
  }
  std::unique_lock lock(pending->mutex);
  // The predicate form returns its last test, so an answer stored just as the bound passes is
  // still returned.
  if (pending->answered.wait_for(lock, bound_, [&] { return pending->answer.has_value(); })) {
    return std::move(pending->answer);
  }
  // Still under the Pending's lock, so ask sees this before storing. With a 200 ms bound and a 500
  // ms call, run returns nothing at 200 ms and late gets the answer at 500 ms.
  pending->abandoned = true;
  return std::nullopt;
}

bool BoundedWait::overdue() const {
  std::lock_guard lock(mutex_);
  return std::any_of(running_.begin(), running_.end(), [](const Running& one) {
    std::lock_guard held(one.pending->mutex);
    return one.pending->abandoned && !one.pending->done;
  });
}

void BoundedWait::reap() {
  std::list<Running> finished;
  {
    std::lock_guard lock(mutex_);
    for (auto it = running_.begin(); it != running_.end();) {
      auto next = std::next(it);
      std::lock_guard held(it->pending->mutex);
      if (it->pending->done) finished.splice(finished.end(), running_, it);
      it = next;
    }
  }
  // Each has set `done` as its last step: these joins are immediate.
  for (auto& one : finished) one.thread.join();
}

}  // namespace ostrel::host
