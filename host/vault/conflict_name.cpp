#include "host/vault/conflict_name.hpp"

namespace ostrel::host {

namespace {

// What the kernel takes as one path component.
constexpr std::size_t maxNameBytes = 255;

}  // namespace

std::string conflictName(const std::string& name, unsigned n) {
  const std::string mark = " (conflict " + std::to_string(n) + ")";
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) dot = name.size();
  std::string stem = name.substr(0, dot);
  const std::string extension = name.substr(dot);
  // A long name gives up the end of its stem, never a character's half, so
  // that the file can still be reached by its new name.
  while (!stem.empty() && stem.size() + mark.size() + extension.size() > maxNameBytes) {
    stem.pop_back();
    while (!stem.empty() && (static_cast<unsigned char>(stem.back()) & 0xC0) == 0x80) stem.pop_back();
    if (!stem.empty() && static_cast<unsigned char>(stem.back()) >= 0xC0) stem.pop_back();
  }
  return stem + mark + extension;
}

std::string freeConflictName(const std::string& name, const std::function<bool(const std::string&)>& taken) {
  for (unsigned n = 1;; ++n) {
    std::string candidate = conflictName(name, n);
    if (!taken(candidate)) return candidate;
  }
}

std::string conflictSentence(const std::string& wanted, const std::string& shownAs) {
  return "The vault already has a file named \u201C" + wanted + "\u201D, so yours is shown as \u201C" + shownAs +
         "\u201D. It is added as \u201C" + wanted + "\u201D once that file is gone; rename it to add it now.";
}

}  // namespace ostrel::host
