/*
 * Tests socketOwnerInTable, which finds the uid owning one exact TCP connection in the text of a
 * kernel socket table, and peerSocketOwner, which does the same for a live connection. tableText
 * and row build lines in that table's format, and each case names a local and a remote endpoint
 * and the expected owner or nullopt. A row matches only when both addresses and both ports agree,
 * so the listener row, another client port, another address, garbled rows and endpoints that are
 * not numeric addresses all find nothing. The last test opens a real loopback connection inside
 * this process and expects its effective uid.
 */
#include "platform/socket_owner.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/files.hpp"
#include "tests/support/case_name.hpp"

namespace ostrel::platform {
namespace {

// An address as the kernel's tables print it: each 32-bit word of it as a
// number in this machine's byte order, then the port.
std::string tableText(const std::string& ip, int port) {
  // Sixteen bytes hold an IPv6 address; an IPv4 address fills only the first four.
  std::uint8_t bytes[16] = {};
  std::size_t length = 4;
  if (::inet_pton(AF_INET, ip.c_str(), bytes) != 1) {
    EXPECT_EQ(::inet_pton(AF_INET6, ip.c_str(), bytes), 1) << ip;
    length = 16;
  }
  std::string text;
  for (std::size_t i = 0; i < length; i += 4) {
    std::uint32_t word = 0;
    std::memcpy(&word, bytes + i, 4);
    char hex[9];
    // Eight hex digits plus the terminating NUL fill hex exactly.
    std::snprintf(hex, sizeof hex, "%08X", word);
    text += hex;
  }
  char portHex[6];
  // The port is printed as four hex digits after a colon, so 8080 becomes ":1F90"; portHex holds
  // those five characters and the NUL.
  std::snprintf(portHex, sizeof portHex, ":%04X", static_cast<unsigned>(port));
  return text + portHex;
}

// The uid is taken as text so that a garbled uid such as "10x1" can be written into a row; the
// other columns are fixed filler.
std::string row(int slot, const std::string& local, const std::string& remote, const char* state,
                const std::string& uid) {
  return "  " + std::to_string(slot) + ": " + local + " " + remote + " " + state +
         " 00000000:00000000 00:00000000 00000000  " + uid + "        0 4242 1 0000000000000000 20 4 30 10 -1\n";
}

std::string row(int slot, const std::string& local, const std::string& remote, const char* state, int uid) {
  return row(slot, local, remote, state, std::to_string(uid));
}

const std::string header =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

struct Case {
  const char* name;
  std::string table;
  TcpEndpoint local;
  TcpEndpoint remote;
  // nullopt where no row matches the pair of endpoints.
  std::optional<uid_t> owner;
};

class SocketTable : public ::testing::TestWithParam<Case> {};

TEST_P(SocketTable, GivesTheOwnerOfTheExactConnection) {
  const Case& c = GetParam();
  EXPECT_EQ(socketOwnerInTable(c.table, c.local, c.remote), c.owner);
}

// app is the listening side and us the client; their order in a case decides which of a row's
// addresses must equal which endpoint.
const TcpEndpoint app{"127.0.0.1", 8080};
const TcpEndpoint us{"127.0.0.1", 50000};

// The listener, our own end and the accepted end of one connection, as the
// IPv4 table lists them.
const std::string ipv4Table = header +
                              row(0, tableText("127.0.0.1", 8080), tableText("0.0.0.0", 0), "0A", 1001) +
                              row(1, tableText("127.0.0.1", 50000), tableText("127.0.0.1", 8080), "01", 0) +
                              row(2, tableText("127.0.0.1", 8080), tableText("127.0.0.1", 50000), "01", 1001);

// The first two cases read the same table from each end: app to us matches the accepted row owned
// by 1001, and us to app matches the client row owned by 0. "not yet accepted" shows that a row in
// another state still gives its owner. The cut-off case mixes a row missing its columns, a non-hex
// address and a non-numeric uid, and none of them may match.
const std::vector<Case> cases{
    {"another user's accepted end", ipv4Table, app, us, 1001},
    {"our own end", ipv4Table, us, app, 0},
    {"our user's accepted end", header + row(0, tableText("127.0.0.1", 8080), tableText("127.0.0.1", 50000), "01", 1000),
     app, us, 1000},
    {"not yet accepted", header + row(0, tableText("127.0.0.1", 8080), tableText("127.0.0.1", 50000), "03", 1001),
     app, us, 1001},
    {"IPv6", header + row(0, tableText("::1", 8080), tableText("::1", 50000), "01", 1002),
     {"::1", 8080}, {"::1", 50000}, 1002},
    {"IPv4 on a dual-stack listener",
     header + row(0, tableText("::ffff:127.0.0.1", 8080), tableText("::ffff:127.0.0.1", 50000), "01", 1003), app, us,
     1003},
    {"another client of the same port", header + row(0, tableText("127.0.0.1", 8080), tableText("127.0.0.1", 50001), "01", 1001),
     app, us, std::nullopt},
    {"the same ports on another address",
     header + row(0, tableText("127.0.0.2", 8080), tableText("127.0.0.1", 50000), "01", 1001), app, us, std::nullopt},
    {"only the listener", header + row(0, tableText("127.0.0.1", 8080), tableText("0.0.0.0", 0), "0A", 1001), app, us,
     std::nullopt},
    {"empty table", "", app, us, std::nullopt},
    {"cut-off and garbled rows",
     header + "   0: " + tableText("127.0.0.1", 8080) + " " + tableText("127.0.0.1", 50000) + " 01\n" +
         row(1, "XYZ:1F90", tableText("127.0.0.1", 50000), "01", 7) +
         row(2, tableText("127.0.0.1", 8080), tableText("127.0.0.1", 50000), "01", "10x1"),
     app, us, std::nullopt},
    {"an endpoint that is no address", ipv4Table, {"localhost", 8080}, us, std::nullopt},
};

INSTANTIATE_TEST_SUITE_P(Rows, SocketTable, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<Case>& param) {
                           return ostrel::testing::caseName(param.param.name, param.index);
                         });

TEST(PeerSocketOwner, FindsThisProcessBehindALiveLoopbackConnection) {
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM, 0));
  // The address starts zeroed, so port 0 lets the system pick a free port, which getsockname then
  // reads back.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener.get(), 1), 0);
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int appPort = ntohs(address.sin_port);

  UniqueFd connection(::socket(AF_INET, SOCK_STREAM, 0));
  // connect completes against the listen backlog before any accept, which the first owner check
  // relies on.
  ASSERT_EQ(::connect(connection.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  sockaddr_in ours{};
  length = sizeof ours;
  ASSERT_EQ(::getsockname(connection.get(), reinterpret_cast<sockaddr*>(&ours), &length), 0);
  // The client's port is known only once it is connected, so getsockname on the connection
  // supplies it.
  const TcpEndpoint client{"127.0.0.1", ntohs(ours.sin_port)};

  // Before and after the listener accepts it.
  EXPECT_EQ(peerSocketOwner(client, {"127.0.0.1", appPort}), ::geteuid());
  // Both ends belong to this process, so the owner is its effective uid both before and after the
  // accept.
  UniqueFd accepted(::accept(listener.get(), nullptr, nullptr));
  ASSERT_TRUE(accepted);
  EXPECT_EQ(peerSocketOwner(client, {"127.0.0.1", appPort}), ::geteuid());
  // One port off must find nothing; 65535 wraps to 1 so the port stays in range.
  EXPECT_EQ(peerSocketOwner(client, {"127.0.0.1", appPort == 65535 ? 1 : appPort + 1}), std::nullopt);
}

}  // namespace
}  // namespace ostrel::platform
