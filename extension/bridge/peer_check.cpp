/*
 * Compares the kernel's record of who owns the companion app's socket with this process's
 * effective uid. Any mismatch becomes a ForeignPeer, which foreignPeerError logs and reports as
 * the app not running.
 */
#include "extension/bridge/peer_check.hpp"

#include <unistd.h>

#include "platform/log.hpp"

namespace ostrel {

std::optional<ForeignPeer> checkPeer(const platform::TcpEndpoint& ours, const platform::TcpEndpoint& peer) {
  auto owner = platform::peerSocketOwner(ours, peer);
  // An owner that cannot be found counts as foreign, not as ours.
  if (owner && *owner == ::geteuid()) return std::nullopt;
  return ForeignPeer{.port = peer.port, .owner = owner};
}

BridgeError foreignPeerError(const ForeignPeer& peer) {
  if (peer.owner) {
    platform::providerLog().error(
        "the companion app's port {} is held by uid {}, not by this user (uid {}); nothing was sent to it",
        peer.port, *peer.owner, ::geteuid());
  } else {
    platform::providerLog().error(
        "the owner of the companion app's port {} cannot be found in the kernel's socket tables; nothing was "
        "sent to it",
        peer.port);
  }
  return BridgeError::appNotRunning();
}

}  // namespace ostrel
