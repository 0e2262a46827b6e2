#pragma once

// The one way the bridge talks to the companion app: one HTTP request on the
// loopback interface, bounded by a deadline, over reused connections.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "extension/bridge/handshake.hpp"
#include "extension/bridge/reply_sink.hpp"
#include "platform/fileprovider/request.hpp"

namespace ostrel {

struct HttpRequest {
  std::string path;    // path and query, beginning with "/"
  std::string method;  // "GET" or "POST"
  std::optional<std::string> body{};
  std::optional<std::filesystem::path> uploadFrom{};  // body streamed from this file
  std::vector<std::pair<std::string, std::string>> headers{};  // applied last
  double timeout = 60;  // seconds without progress before the transfer fails
  // Lets the caller cancel the transfer or hold the reply back; time held
  // is not counted against `timeout` or the deadline.
  std::shared_ptr<platform::fileprovider::RequestControl> control{};
};

struct TransportLimits {
  double grace = 5;  // the deadline is timeout + grace after the start
  std::size_t maxErrorBodyBytes = 1u << 20;
};

// Sends the request to the companion app that `handshake` describes. A 2xx
// reply's body goes to `sink`; every other outcome throws BridgeError (or
// whatever `sink` threw). A cancelled transfer throws std::system_error with
// ECANCELED.
void sendRequest(const Handshake& handshake, const HttpRequest& request, ReplySink& sink,
                 const TransportLimits& limits);

}  // namespace ostrel
