#pragma once

// The errors the table of mounted domains answers requests with, and the
// guard that keeps a mount's exceptions from ending the host.

#include <string>

#include "platform/fileprovider/domain_manager.hpp"

namespace ostrel::host {

platform::fileprovider::Error refusal(int code, std::string description);
platform::fileprovider::Error notRegistered(const std::string& identifier);
platform::fileprovider::Error notMounted(const platform::fileprovider::Domain& domain,
                                         const platform::fileprovider::Error& why);
// The name of a domain's folder.
std::string folderName(const platform::fileprovider::Domain& domain);

// Errors of a mount must not end the host, whatever it throws.
template <typename Call>
std::optional<platform::fileprovider::Error> caughtAsError(Call call) {
  try {
    return call();
  } catch (const std::exception& e) {
    return platform::fileprovider::Error::fromException(e);
  } catch (...) {
    return refusal(EIO, "the mount failed unexpectedly");
  }
}

}  // namespace ostrel::host
