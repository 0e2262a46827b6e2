#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>

#include "host/vault/host_status.hpp"

namespace ostrel::host {

// The files being uploaded and how far each has gone. The extension's item
// creation reports no progress, but it reads the staged bytes in this very
// process, so the offset of its descriptor on them says how many it sent.
class UploadProgress {
 public:
  void started(const std::filesystem::path& data);
  void ended(const std::filesystem::path& data);
  // Looks at the process's descriptors with no lock held. What was read
  // stays counted once the extension closed the file to wait for the answer.
  UploadBytes now();

 private:
  struct Upload {
    int count = 0;  // a file is uploaded once at a time, but ends are not ordered with starts
    std::int64_t read = 0;
  };

  std::mutex mutex_;
  std::map<std::filesystem::path, Upload> uploading_;  // by the bytes' real path; guarded by mutex_
};

}  // namespace ostrel::host
