#pragma once

#include <filesystem>
#include <string_view>
#include <sys/types.h>

namespace ostrel::platform {

struct AtomicWrite {
  mode_t mode = 0600;
  // Sync the bytes and the folder, so the new text survives a power cut too.
  bool durable = false;
};

// Replaces `target` with `bytes` by way of a private temporary file beside
// it, renamed over it: a reader, or a crash at any moment, sees either the
// old text or the new one. Writers of one target may run at once; the last
// rename wins. Throws std::system_error naming the path.
void writeFileAtomically(const std::filesystem::path& target, std::string_view bytes, AtomicWrite how = {});

}  // namespace ostrel::platform
