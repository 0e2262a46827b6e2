#pragma once

// Names for the cases of parameterised tests, so a test line reads
// "Suite.Test/dir_device_only_a_b" rather than an index and a byte dump.

#include <cctype>
#include <cstddef>
#include <string>
#include <string_view>

namespace ostrel::testing {

// Letters and digits of `text`, other runs as one underscore, at most 40
// characters, with the case's index so that two cases never share a name.
inline std::string caseName(std::string_view text, std::size_t index) {
  std::string name;
  for (unsigned char c : text) {
    if (name.size() >= 40) break;
    if (std::isalnum(c)) {
      name.push_back(static_cast<char>(c));
    } else if (!name.empty() && name.back() != '_') {
      name.push_back('_');
    }
  }
  while (!name.empty() && name.back() == '_') name.pop_back();
  return (name.empty() ? std::string("empty") : name) + "_" + std::to_string(index);
}

}  // namespace ostrel::testing
