/*
 * Tells, from the extension's refusal sentence alone, whether a file was refused because the
 * companion app was unavailable or because the handshake could not be read, by comparing the
 * sentence with fixed texts built around the file's name. offeredAgainOnRecovery joins the two
 * tests, and addedOnRecoverySentence gives the text shown instead.
 */
#include "host/pending/recovery_policy.hpp"

#include <string_view>

namespace ostrel::host {

bool refusedForAvailability(const std::string& sentence, const std::string& name) {
  // The availability sentences show the name between curly quotes, so a match needs the exact name
  // inside them.
  const std::string quoted = "\u201C" + name + "\u201D";
  if (sentence == "Sign in to Ostrel, then add " + quoted + " again.") return true;
  if (sentence == "Ostrel wasn\u2019t open (or was still setting up your account), so " + quoted +
                      " was not added. Open Ostrel, then add it again.") {
    return true;
  }
  // The clearing refusal starts with the companion app's own sentence.
  const std::string clearing = " " + quoted + " was not added; add it again once Finder shows your files.";
  // The size test requires some text before the clearing tail, so a sentence that is nothing but
  // the tail is not a match.
  return sentence.size() > clearing.size() && sentence.ends_with(clearing);
}

bool givenUpForTheHandshake(const std::string& sentence, const std::string& name) {
  // This sentence carries the name unquoted, unlike the availability ones.
  const std::string start = "Could not add " + name + " after ";
  if (!sentence.starts_with(start)) return false;
  const std::string_view attempts = " attempts: ";
  // The search starts past the name, and the attempt count between the two pieces is not checked:
  // "Could not add a.txt after 3 attempts: …" passes whatever the number.
  const auto cause = sentence.find(attempts, start.size());
  if (cause == std::string::npos) return false;
  const std::string_view why = std::string_view(sentence).substr(cause + attempts.size());
  // The bridge's sentence for a handshake it could not read or decode.
  return why.starts_with("Ostrel sent an unexpected response: handshake unreadable: ") ||
         why.starts_with("Ostrel sent an unexpected response: handshake unparseable: ");
}

std::string addedOnRecoverySentence(const std::string& name) {
  return "\u201C" + name + "\u201D stays in the folder and is added by itself once Ostrel can take it.";
}

bool offeredAgainOnRecovery(const std::string& sentence, const std::string& name) {
  return refusedForAvailability(sentence, name) || givenUpForTheHandshake(sentence, name);
}

}  // namespace ostrel::host
