#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "host/content/content_fetcher.hpp"

namespace ostrel::host {

// What the kernel holds open (files, folders), by the handle it was given.
// A session that ends while some are still open never releases them; the
// mount closes what is left once its session is gone.
template <class Open>
class Handles {
 public:
  std::uint64_t hand(std::unique_ptr<Open> file) {
    auto handle = reinterpret_cast<std::uint64_t>(file.get());
    std::lock_guard lock(mutex_);
    files_.emplace(handle, std::move(file));
    return handle;
  }
  static Open& of(std::uint64_t handle) { return *reinterpret_cast<Open*>(handle); }
  void release(std::uint64_t handle) {
    std::unique_ptr<Open> closing;
    {
      std::lock_guard lock(mutex_);
      auto it = files_.find(handle);
      if (it == files_.end()) return;
      closing = std::move(it->second);
      files_.erase(it);
    }
  }
  void closeAll() {
    std::unordered_map<std::uint64_t, std::unique_ptr<Open>> closing;
    std::lock_guard lock(mutex_);
    closing.swap(files_);
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::uint64_t, std::unique_ptr<Open>> files_;  // guarded by mutex_
};

using FileHandles = Handles<OpenFile>;

}  // namespace ostrel::host
