/*
 * Estimates how far the staged files under upload have been read, using this process's own
 * descriptors. started and ended count uploads per real path under the lock. now copies the paths
 * under the lock and scans /proc/self/fd without it, matching each link target to a tracked path
 * and reading that descriptor's offset from fdinfo. It then stores back the highest offset seen,
 * so progress survives the descriptor's close.
 */
#include "host/writeback/upload_progress.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <string>

namespace ostrel::host {

namespace fs = std::filesystem;

namespace {

// The offset of descriptor `fd` of this process; -1 when it is gone.
std::int64_t offsetOf(const std::string& fd) {
  // Each fdinfo entry holds "key: value" lines; tokens are read until the one named "pos:", whose
  // value is the offset.
  std::ifstream info("/proc/self/fdinfo/" + fd);
  std::string key;
  std::int64_t value = -1;
  while (info >> key) {
    if (key == "pos:") {
      info >> value;
      return value;
    }
  }
  return -1;
}

fs::path realPath(const fs::path& data) {
  std::error_code ec;
  auto real = fs::weakly_canonical(data, ec);
  // On failure the given path is kept as is, so started and ended still agree on the key.
  return ec ? data : real;
}

}  // namespace

void UploadProgress::started(const fs::path& data) {
  auto real = realPath(data);
  std::lock_guard lock(mutex_);
  ++uploading_[real].count;
}

void UploadProgress::ended(const fs::path& data) {
  auto real = realPath(data);
  std::lock_guard lock(mutex_);
  auto it = uploading_.find(real);
  // The entry goes only when its last overlapping upload ends.
  if (it != uploading_.end() && --it->second.count <= 0) uploading_.erase(it);
}

UploadBytes UploadProgress::now() {
  std::map<fs::path, std::int64_t> read;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [data, upload] : uploading_) read.emplace(data, upload.read);
  }
  UploadBytes bytes{.files = read.size()};
  if (read.empty()) return bytes;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code linkError;
    auto target = fs::read_symlink(entry.path(), linkError);
    if (linkError) continue;
    // The link targets under /proc/self/fd are absolute resolved paths, which is why the keys were
    // made with realPath.
    auto it = read.find(target);
    if (it != read.end()) it->second = std::max(it->second, offsetOf(entry.path().filename().string()));
  }
  for (auto& [data, offset] : read) {
    struct stat st {};
    if (::stat(data.c_str(), &st) != 0) continue;
    // A descriptor gone between the scan and fdinfo gives -1, clamped to 0; an offset past a
    // shrunk file is capped at its size. A file stat cannot read still counts in files but adds no
    // bytes.
    offset = std::clamp<std::int64_t>(offset, 0, st.st_size);
    bytes.total += st.st_size;
    bytes.done += offset;
  }
  std::lock_guard lock(mutex_);
  for (const auto& [data, offset] : read) {
    // max keeps the offset of a descriptor that has since closed.
    if (auto it = uploading_.find(data); it != uploading_.end()) it->second.read = std::max(it->second.read, offset);
  }
  return bytes;
}

}  // namespace ostrel::host
