#pragma once

// Requests of the control socket, decoded and answered
// (docs/control-socket.md): one line in, one line out.

#include <functional>
#include <string>
#include <string_view>

#include "host/daemon/mounted_domains.hpp"

namespace ostrel::host {

// The reply line, without its line feed. Never throws: a malformed request,
// an unknown op and any failure on the way become {"error": …}. `stop` is
// what the op "stop" sets going (the serving host's own stop, as on
// SIGTERM); without one that op is unknown.
std::string answerRequest(MountedDomains& domains, std::string_view line,
                          const std::function<void()>& stop = nullptr) noexcept;

// The reply to a request that could not be read at all.
std::string errorReply(const platform::fileprovider::Error& error) noexcept;

}  // namespace ostrel::host
