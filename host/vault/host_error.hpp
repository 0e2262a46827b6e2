#pragma once

// The host's own errors, and the one table from an error to the errno a file
// manager sees (docs/host-errno.md lists it).

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/fileprovider/error.hpp"

namespace ostrel::host {

inline constexpr std::string_view hostErrorDomain = "com.ostrel.fphost";

enum class HostErrorCode : std::int64_t {
  contractBroken = 1,    // the extension answered outside its contract
  mountFailed = 2,       // a domain could not be mounted
  downloadCancelled = 3,  // every reader left before the download finished
  nameTaken = 4,          // a vault file has the name a dropped file was to take
};

platform::fileprovider::Error hostError(HostErrorCode code, std::string sentence);

// What a failure answers: reading (lookups, listings, opens) or a change the
// user asked for (move, removal). A change the extension did not accept is
// a refusal of that change, never a sign-in problem.
enum class Asked { reading, changing };

int errnoFor(const platform::fileprovider::Error& error, Asked asked = Asked::reading);

// The companion app cannot serve right now: the extension's temporary error.
bool isServerUnreachable(const platform::fileprovider::Error& error);
bool isExcluded(const platform::fileprovider::Error& error);
bool isAnchorExpired(const platform::fileprovider::Error& error);
bool isCancelled(const platform::fileprovider::Error& error);
bool isNameTaken(const platform::fileprovider::Error& error);

// The user's sentence, or a plain one naming the error.
std::string sentenceOf(const platform::fileprovider::Error& error);

}  // namespace ostrel::host
