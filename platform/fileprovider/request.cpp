/*
 * Keeps a transfer's cancel flag and byte allowance in atomics, which cancelled() and allowance()
 * read without the lock. Every change and the listener map go under mutex_, and listeners run with
 * that lock held.
 */
#include "platform/fileprovider/request.hpp"

namespace ostrel::platform::fileprovider {

void RequestControl::cancel() {
  std::lock_guard lock(mutex_);
  cancelled_.store(true, std::memory_order_release);
  notifyLocked();
}

void RequestControl::allow(std::optional<std::uint64_t> bytes) {
  std::lock_guard lock(mutex_);
  std::uint64_t value = bytes.value_or(unbounded);
  // Listeners wake only when the value differs, so allow(100) twice notifies once; nullopt stores
  // UINT64_MAX.
  if (allowance_.exchange(value, std::memory_order_acq_rel) != value) notifyLocked();
}

std::optional<std::uint64_t> RequestControl::allowance() const {
  std::uint64_t value = allowance_.load(std::memory_order_acquire);
  if (value == unbounded) return std::nullopt;
  return value;
}

std::uint64_t RequestControl::subscribe(std::function<void()> changed) {
  std::lock_guard lock(mutex_);
  std::uint64_t token = nextToken_++;
  listeners_.emplace(token, std::move(changed));
  return token;
}

void RequestControl::unsubscribe(std::uint64_t token) {
  std::lock_guard lock(mutex_);
  listeners_.erase(token);
}

void RequestControl::notifyLocked() {
  for (auto& [token, listener] : listeners_) listener();
}

}  // namespace ostrel::platform::fileprovider
