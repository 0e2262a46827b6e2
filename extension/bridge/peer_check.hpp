#pragma once

// Whether the companion app's end of a new loopback connection belongs to
// this user. Any local user can listen on a loopback port that the companion
// app left free, so a port in the handshake proves nothing by itself.

#include <sys/types.h>

#include <optional>

#include "extension/bridge/bridge_error.hpp"
#include "platform/socket_owner.hpp"

namespace ostrel {

// A peer that is not this user's: its owner, or nothing when the kernel's
// tables do not show the socket.
struct ForeignPeer {
  int port = 0;
  std::optional<uid_t> owner;
};

// Nothing when the socket at `peer`, connected to `ours`, belongs to this
// process's effective user.
std::optional<ForeignPeer> checkPeer(const platform::TcpEndpoint& ours, const platform::TcpEndpoint& peer);

// Logs the refusal and returns the error the caller sees: a foreign peer is
// no companion app, as if nothing listened there.
BridgeError foreignPeerError(const ForeignPeer& peer);

}  // namespace ostrel
