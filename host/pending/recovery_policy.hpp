#pragma once

#include <string>

namespace ostrel::host {

// Whether a file was refused because the companion app could not take it
// at the time (not open or not ready, signed out, clearing an account)
// rather than for the file itself. Such a file is offered again, unasked,
// once the companion app answers; a refusal of the file itself (a hidden
// name, the app's own refusal, too many failed attempts) waits for the
// user. The extension says which only in its sentence, so the sentence of
// the file named `name` is matched.
bool refusedForAvailability(const std::string& sentence, const std::string& name);

// Whether the extension gave up on the file named `name` (its third failure
// in a row) because the companion app's handshake could not be read: that
// says nothing of the file, so it is offered again once the companion app
// answers.
bool givenUpForTheHandshake(const std::string& sentence, const std::string& name);

// Either of the above: a refusal that recovery offers again by itself.
bool offeredAgainOnRecovery(const std::string& sentence, const std::string& name);

// What the user is told of a file refused for the companion app's absence,
// instead of the extension's advice to add it again.
std::string addedOnRecoverySentence(const std::string& name);

}  // namespace ostrel::host
