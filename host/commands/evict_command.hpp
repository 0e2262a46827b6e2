#pragma once

// `ostrel-fphost evict PATH…`: asks the running host to free the cached
// copies of files in its folders, and prints what it did with each.

#include <ostream>
#include <span>
#include <string>

namespace ostrel::host {

inline constexpr const char* evictSynopsis = "  ostrel-fphost evict [--] PATH...\n";

// Exit status: 0 when every path was freed or had nothing to free, 1 when
// one was refused, 64 for usage, 69 when no host answers.
int runEvict(std::span<const std::string> words, std::ostream& out, std::ostream& err);

}  // namespace ostrel::host
