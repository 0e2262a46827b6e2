#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "host/serve/content_fetcher.hpp"

namespace ostrel::host {

// The files the kernel holds open, by the handle it was given. A session
// that ends while files are still open never releases them; the mount
// closes what is left once its session is gone.
class FileHandles {
 public:
  std::uint64_t hand(std::unique_ptr<OpenFile> file) {
    auto handle = reinterpret_cast<std::uint64_t>(file.get());
    std::lock_guard lock(mutex_);
    files_.emplace(handle, std::move(file));
    return handle;
  }
  static OpenFile& of(std::uint64_t handle) { return *reinterpret_cast<OpenFile*>(handle); }
  void release(std::uint64_t handle) {
    std::unique_ptr<OpenFile> closing;
    {
      std::lock_guard lock(mutex_);
      auto it = files_.find(handle);
      if (it == files_.end()) return;
      closing = std::move(it->second);
      files_.erase(it);
    }
  }
  void closeAll() {
    std::unordered_map<std::uint64_t, std::unique_ptr<OpenFile>> closing;
    std::lock_guard lock(mutex_);
    closing.swap(files_);
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::uint64_t, std::unique_ptr<OpenFile>> files_;  // guarded by mutex_
};

}  // namespace ostrel::host
