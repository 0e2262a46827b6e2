#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace ostrel::host {

// What the kernel holds open, by the handle it was given. A session that
// ends while handles are still open never releases them; the mount closes
// what is left once its session is gone.
template <typename Open>
class HandleTable {
 public:
  std::uint64_t hand(std::unique_ptr<Open> open) {
    auto handle = reinterpret_cast<std::uint64_t>(open.get());
    std::lock_guard lock(mutex_);
    open_.emplace(handle, std::move(open));
    return handle;
  }
  static Open& of(std::uint64_t handle) { return *reinterpret_cast<Open*>(handle); }
  // What is closed is destroyed after the lock is let go: closing a file
  // may wait on its download.
  void release(std::uint64_t handle) {
    std::unique_ptr<Open> closing;
    {
      std::lock_guard lock(mutex_);
      auto it = open_.find(handle);
      if (it == open_.end()) return;
      closing = std::move(it->second);
      open_.erase(it);
    }
  }
  void closeAll() {
    std::unordered_map<std::uint64_t, std::unique_ptr<Open>> closing;
    std::lock_guard lock(mutex_);
    closing.swap(open_);
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::uint64_t, std::unique_ptr<Open>> open_;  // guarded by mutex_
};

}  // namespace ostrel::host
