#pragma once

#include <sys/types.h>

#include <filesystem>
#include <variant>

#include "platform/files.hpp"

namespace ostrel::companion {

// One serving companion app per vault folder: an exclusive lock on a file
// inside it, held while the process lives and released by the kernel
// however it ends. `add` does not take it: it may store a file while a
// server runs.
class VaultLock {
 public:
  // The lock, or the pid of the process that holds it (0 when it wrote
  // none yet). Throws std::system_error when the folder cannot be used.
  static std::variant<VaultLock, pid_t> acquire(const std::filesystem::path& folder);

 private:
  explicit VaultLock(platform::UniqueFd fd) : fd_(std::move(fd)) {}
  platform::UniqueFd fd_;
};

}  // namespace ostrel::companion
