#pragma once

#include <cstdint>
#include <string>

namespace ostrel::host {

// What a request to free a file's cached copy did: the bytes it freed (none
// when there was no copy), or why it freed nothing (an errno and a sentence).
struct EvictionResult {
  int error = 0;
  std::string sentence{};
  bool hadCopy = false;
  std::uint64_t bytes = 0;
};

}  // namespace ostrel::host
