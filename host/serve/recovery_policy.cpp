/*
 * Decides whether a refusal sentence means the companion app could not take the file at that
 * moment, by matching two fixed sentences exactly and a third by its ending.
 */
#include "host/serve/recovery_policy.hpp"

namespace ostrel::host {

bool refusedForAvailability(const std::string& sentence, const std::string& name) {
  const std::string quoted = "\u201C" + name + "\u201D";
  if (sentence == "Sign in to Ostrel, then add " + quoted + " again.") return true;
  if (sentence == "Ostrel wasn\u2019t open (or was still setting up your account), so " + quoted +
                      " was not added. Open Ostrel, then add it again.") {
    return true;
  }
  // The clearing refusal starts with the companion app's own sentence.
  const std::string clearing = " " + quoted + " was not added; add it again once Finder shows your files.";
  // The size check requires some text before the shared ending, so the ending on its own does not
  // match.
  return sentence.size() > clearing.size() && sentence.ends_with(clearing);
}

}  // namespace ostrel::host
