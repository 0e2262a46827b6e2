#include "platform/socket_owner.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <sstream>

#include "platform/files.hpp"

namespace ostrel::platform {
namespace {

// An address and port in one form for both tables: IPv4 as IPv4-mapped IPv6.
struct Address {
  std::array<std::uint8_t, 16> bytes{};
  unsigned port = 0;
  bool operator==(const Address&) const = default;
};

std::optional<Address> fromEndpoint(const TcpEndpoint& endpoint) {
  if (endpoint.port < 0 || endpoint.port > 65535) return std::nullopt;
  Address address;
  address.port = static_cast<unsigned>(endpoint.port);
  in_addr v4{};
  if (::inet_pton(AF_INET, endpoint.ip.c_str(), &v4) == 1) {
    address.bytes[10] = address.bytes[11] = 0xff;
    std::memcpy(address.bytes.data() + 12, &v4, 4);
    return address;
  }
  if (::inet_pton(AF_INET6, endpoint.ip.c_str(), address.bytes.data()) == 1) return address;
  return std::nullopt;
}

bool parseHex(std::string_view text, std::uint32_t& value) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  return error == std::errc() && end == text.data() + text.size();
}

// "0100007F:1F90" or 32 hexadecimal digits and a port. The kernel prints
// each 32-bit word of the address as a number in this machine's byte order.
std::optional<Address> fromTable(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  std::uint32_t port = 0;
  if ((host.size() != 8 && host.size() != 32) || !parseHex(text.substr(colon + 1), port) || port > 65535) {
    return std::nullopt;
  }
  Address address;
  address.port = port;
  const std::size_t words = host.size() / 8;
  std::uint8_t* into = address.bytes.data() + (words == 1 ? 12 : 0);
  if (words == 1) address.bytes[10] = address.bytes[11] = 0xff;
  for (std::size_t i = 0; i < words; ++i) {
    std::uint32_t word = 0;
    if (!parseHex(host.substr(i * 8, 8), word)) return std::nullopt;
    std::memcpy(into + i * 4, &word, 4);
  }
  return address;
}

std::string readProcFile(const char* path) {
  // Not a regular file's size: the kernel makes the text as it is read.
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  std::string text;
  if (!fd) return text;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

}  // namespace

std::optional<uid_t> socketOwnerInTable(std::string_view table, const TcpEndpoint& local,
                                        const TcpEndpoint& remote) {
  auto wantLocal = fromEndpoint(local);
  auto wantRemote = fromEndpoint(remote);
  if (!wantLocal || !wantRemote) return std::nullopt;
  std::istringstream lines{std::string(table)};
  std::string line;
  while (std::getline(lines, line)) {
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ...
    std::istringstream fields(line);
    std::string slot, localText, remoteText, state, queues, timer, retransmits, uidText;
    if (!(fields >> slot >> localText >> remoteText >> state >> queues >> timer >> retransmits >> uidText)) continue;
    auto rowLocal = fromTable(localText);
    auto rowRemote = fromTable(remoteText);
    if (!rowLocal || !rowRemote || *rowLocal != *wantLocal || *rowRemote != *wantRemote) continue;
    uid_t uid = 0;
    auto [end, error] = std::from_chars(uidText.data(), uidText.data() + uidText.size(), uid);
    if (error == std::errc() && end == uidText.data() + uidText.size()) return uid;
  }
  return std::nullopt;
}

std::optional<uid_t> peerSocketOwner(const TcpEndpoint& ours, const TcpEndpoint& peer) {
  // A table that changes between two reads of its text may miss a row, so an
  // absent row is looked for once more.
  for (int attempt = 0; attempt < 2; ++attempt) {
    for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
      if (auto owner = socketOwnerInTable(readProcFile(path), peer, ours)) return owner;
    }
  }
  return std::nullopt;
}

}  // namespace ostrel::platform
