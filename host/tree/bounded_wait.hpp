#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "host/vault/extension_calls.hpp"

namespace ostrel::host {

// A change asked of the companion app that a FUSE thread waits for only so
// long: the kernel keeps the folders of a move or a new folder locked until
// it is answered, so every lookup or copy there would wait with it. The
// request goes on on a thread of its own; an answer that comes after the
// bound goes to the caller's `late` instead. Joined at destruction, so at
// most the extension's own deadline.
class BoundedWait {
 public:
  using Answer = ErrorOr<platform::fileprovider::ItemPtr>;
  using Call = std::function<Answer()>;
  using Late = std::function<void(const Answer&)>;

  explicit BoundedWait(std::chrono::milliseconds bound) : bound_(bound) {}
  ~BoundedWait();
  BoundedWait(const BoundedWait&) = delete;
  BoundedWait& operator=(const BoundedWait&) = delete;

  // The answer, or nothing when the bound passed first; then `late` gets it.
  std::optional<Answer> run(Call call, Late late);
  // A request is past its bound and still unanswered: asking another would
  // only queue behind it in the companion app.
  bool overdue() const;

 private:
  struct Pending;
  struct Running {
    std::shared_ptr<Pending> pending;
    std::thread thread;
  };
  // On the request's own thread: the answer to the waiting caller, or to
  // `late` once the caller stopped waiting.
  static void ask(Pending& pending, const Call& call, const Late& late);
  void reap();

  const std::chrono::milliseconds bound_;
  // Lock order: mutex_, then a Pending's own.
  mutable std::mutex mutex_;
  std::list<Running> running_;  // guarded by mutex_
};

}  // namespace ostrel::host
