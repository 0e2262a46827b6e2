#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "host/ops/dir_handle.hpp"
#include "host/serve/content_fetcher.hpp"

namespace ostrel::host {

// The files and folders the kernel holds open, by the handle it was given.
// A session that ends while some are still open never releases them (the
// kernel sends a close after the closing call returned); the mount closes
// what is left once its session is gone.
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
  std::uint64_t handDir(std::unique_ptr<DirHandle> dir) {
    auto handle = reinterpret_cast<std::uint64_t>(dir.get());
    std::lock_guard lock(mutex_);
    dirs_.emplace(handle, std::move(dir));
    return handle;
  }
  void releaseDir(std::uint64_t handle) {
    std::unique_ptr<DirHandle> closing;
    std::lock_guard lock(mutex_);
    if (auto it = dirs_.find(handle); it != dirs_.end()) {
      closing = std::move(it->second);
      dirs_.erase(it);
    }
  }
  void closeAll() {
    std::unordered_map<std::uint64_t, std::unique_ptr<OpenFile>> closing;
    std::unordered_map<std::uint64_t, std::unique_ptr<DirHandle>> closingDirs;
    std::lock_guard lock(mutex_);
    closing.swap(files_);
    closingDirs.swap(dirs_);
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::uint64_t, std::unique_ptr<OpenFile>> files_;   // guarded by mutex_
  std::unordered_map<std::uint64_t, std::unique_ptr<DirHandle>> dirs_;   // guarded by mutex_
};

}  // namespace ostrel::host
