#pragma once

#include <functional>
#include <string>

namespace ostrel::host {

// The n-th name a dropped file takes when the vault has a file of its name:
// "report (conflict 1).pdf", the extension kept last so the file still
// opens with the same program; a name starting with its only dot has none.
std::string conflictName(const std::string& name, unsigned n);

// The first conflict name that `taken` does not hold.
std::string freeConflictName(const std::string& name, const std::function<bool(const std::string&)>& taken);

// What the user reads on a file standing under its conflict name.
std::string conflictSentence(const std::string& wanted, const std::string& shownAs);

}  // namespace ostrel::host
