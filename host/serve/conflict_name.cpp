/*
 * Builds the name a file takes beside a vault file of its name, picks the first such name still
 * free, and words the sentence the user is shown about it.
 */
#include "host/serve/conflict_name.hpp"

namespace ostrel::host {

std::string conflictName(const std::string& name, unsigned n) {
  const std::string mark = " (conflict " + std::to_string(n) + ")";
  const auto dot = name.rfind('.');
  // The mark goes before the last dot: "a.tar.gz" with n=1 gives "a.tar (conflict 1).gz", while
  // ".bashrc" or "notes" get it at the end.
  if (dot == std::string::npos || dot == 0) return name + mark;
  return name.substr(0, dot) + mark + name.substr(dot);
}

std::string freeConflictName(const std::string& name, const std::function<bool(const std::string&)>& taken) {
  // Tries 1, 2, 3, … and stops only when `taken` says no.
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
