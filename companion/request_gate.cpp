/*
 * Counts requests under one mutex. close sets closing so that enter refuses newcomers, then waits
 * until leave brings the count to zero or the bound runs out.
 */
#include "companion/request_gate.hpp"

namespace ostrel::companion {

bool RequestGate::enter() {
  std::lock_guard lock(mutex_);
  if (closing_) return false;
  ++underWay_;
  return true;
}

void RequestGate::leave() {
  std::lock_guard lock(mutex_);
  if (underWay_ > 0 && --underWay_ == 0) idle_.notify_all();
}

std::size_t RequestGate::underWay() const {
  std::lock_guard lock(mutex_);
  return underWay_;
}

bool RequestGate::close(std::chrono::milliseconds bound) {
  std::unique_lock lock(mutex_);
  closing_ = true;
  return idle_.wait_for(lock, bound, [this] { return underWay_ == 0; });
}

}  // namespace ostrel::companion
