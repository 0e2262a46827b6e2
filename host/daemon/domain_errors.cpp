/*
 * Builds the errors that the mounted domains answer with, all in the control-socket error domain,
 * each pairing an errno-style code with a sentence that names the domain.
 */
#include "host/daemon/domain_errors.hpp"

#include <cerrno>

#include "platform/fileprovider/control_socket.hpp"

namespace ostrel::host {

using platform::fileprovider::Domain;
using platform::fileprovider::Error;

Error refusal(int code, std::string description) {
  return {platform::fileprovider::kControlSocketErrorDomain, code, std::move(description)};
}

Error notRegistered(const std::string& identifier) {
  return refusal(ENOENT, "no domain \"" + identifier + "\" is registered");
}

Error notMounted(const Domain& domain, const Error& why) {
  return refusal(EAGAIN, "\"" + domain.identifier + "\" is not mounted: " + platform::fileprovider::describe(why));
}

// An empty display name falls back to the identifier, so every domain has a folder name.
std::string folderName(const Domain& domain) {
  return domain.displayName.empty() ? domain.identifier : domain.displayName;
}

}  // namespace ostrel::host
