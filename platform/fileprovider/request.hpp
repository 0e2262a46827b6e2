#pragma once

// The host's context for one call into the extension: where a download may
// write, and a control through which the host cancels a transfer or holds it
// back while nobody reads what it brings.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace ostrel::platform::fileprovider {

// Shared by the host, which changes it from any thread, and the transfer,
// which reads it. Every change wakes the transfer through its listeners.
class RequestControl {
 public:
  void cancel();
  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }

  // How many bytes of its reply the transfer may take in before it waits;
  // nothing lifts the bound. Time spent waiting is the host's choice and
  // never counts as the companion app being slow.
  void allow(std::optional<std::uint64_t> bytes);
  std::optional<std::uint64_t> allowance() const;

  // `changed` runs on the thread that cancels or allows, with the control's
  // lock held, so it must only wake something. Unsubscribing waits for a
  // call in progress, so the listener may go right after.
  std::uint64_t subscribe(std::function<void()> changed);
  void unsubscribe(std::uint64_t token);

 private:
  void notifyLocked();

  static constexpr std::uint64_t unbounded = UINT64_MAX;
  std::atomic<bool> cancelled_{false};
  std::atomic<std::uint64_t> allowance_{unbounded};
  mutable std::mutex mutex_;
  std::uint64_t nextToken_ = 1;                               // guarded by mutex_
  std::map<std::uint64_t, std::function<void()>> listeners_;  // guarded by mutex_
};

struct Request {
  // None: the call cannot be cancelled or held.
  std::shared_ptr<RequestControl> control{};
  // Where a content fetch writes its file; none: the temporary directory.
  std::optional<std::filesystem::path> temporaryDirectory{};
};

}  // namespace ostrel::platform::fileprovider
