#pragma once

// Who owns the far end of a TCP connection on this machine, read from the
// kernel's socket tables (/proc/net/tcp and /proc/net/tcp6).

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace ostrel::platform {

struct TcpEndpoint {
  std::string ip;  // numeric IPv4 or IPv6 text, as "127.0.0.1" or "::1"
  int port = 0;
};

// The uid column of the row of a socket table (the text of /proc/net/tcp or
// /proc/net/tcp6) whose local address is `local` and whose remote address is
// `remote`; nothing when no row matches. An IPv4 endpoint also matches its
// IPv4-mapped IPv6 form, as a dual-stack socket lists it.
std::optional<uid_t> socketOwnerInTable(std::string_view table, const TcpEndpoint& local,
                                        const TcpEndpoint& remote);

// The owner of the socket at the other end of our connection from `ours` to
// `peer`: for a listener's accepted connection, the listener's owner. Nothing
// when this machine has no such socket.
std::optional<uid_t> peerSocketOwner(const TcpEndpoint& ours, const TcpEndpoint& peer);

}  // namespace ostrel::platform
