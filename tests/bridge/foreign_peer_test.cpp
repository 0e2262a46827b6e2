// A port that the companion app left free can be taken by any local user.
// The bridge must send such a listener nothing, not even the token.

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

#include "extension/bridge/bridge_error.hpp"
#include "extension/bridge/ostrel_bridge.hpp"
#include "tests/support/bridge_error_of.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/test_companion.hpp"

namespace ostrel {
namespace {

using testing::bridgeErrorOf;
using testing::HandshakeHome;
using testing::LogCapture;
using testing::TempFile;

// A fixed name, so reruns reuse the user that useradd made the first time.
constexpr const char* impostorName = "ostrel-impostor-test";

struct Ids {
  uid_t uid;
  gid_t gid;
};

// A throwaway system user, made when missing. Needs root.
std::optional<Ids> impostorUser() {
  // Without root, neither useradd nor the child's switch of user can work, so the test is skipped.
  if (::geteuid() != 0) return std::nullopt;
  // The command's result is not checked; the lookup below decides whether the user exists.
  if (::getpwnam(impostorName) == nullptr) {
    std::system((std::string("useradd --system --no-create-home --shell /usr/sbin/nologin ") + impostorName +
                 " >/dev/null 2>&1")
                    .c_str());
  }
  const passwd* user = ::getpwnam(impostorName);
  // A uid of 0 would make the listener root rather than another user, so it counts as no user.
  if (user == nullptr || user->pw_uid == 0) return std::nullopt;
  return Ids{user->pw_uid, user->pw_gid};
}

bool readFully(int fd, void* into, std::size_t size) {
  auto* bytes = static_cast<char*>(into);
  while (size > 0) {
    pollfd polled{fd, POLLIN, 0};
    // Each wait is capped at 30 seconds, so a silent child ends the read with false rather than a
    // hang.
    if (::poll(&polled, 1, 30'000) <= 0) return false;
    ssize_t n = ::read(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The child's side: raw system calls only, as after a fork of a threaded
// process. Accepts and reads every connection until the parent closes
// `control`, then reports the bytes it got in all.
[[noreturn]] void listenAs(Ids ids, int portOut, int control, int totalOut) {
  int port = -1;
  int listener = -1;
  // Groups and gid go first: once setuid drops root, setgroups and setgid are no longer allowed.
  if (::setgroups(0, nullptr) == 0 && ::setgid(ids.gid) == 0 && ::setuid(ids.uid) == 0) {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Port 0 is left in the address, so the kernel picks a free port and getsockname reports it.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener >= 0 && ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::listen(listener, 16) == 0 && ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port = ntohs(address.sin_port);
    }
  }
  (void)!::write(portOut, &port, sizeof port);
  if (port < 0) ::_exit(1);

  // The control pipe, the listener and up to 16 connections.
  constexpr int maxFds = 18;
  pollfd fds[maxFds] = {{control, POLLIN, 0}, {listener, POLLIN, 0}};
  int count = 2;
  unsigned long long total = 0;
  char buffer[4096];
  bool stopping = false;
  while (!stopping) {
    // Never outlives a test that forgot it.
    if (::poll(fds, static_cast<nfds_t>(count), 120'000) <= 0) break;
    // Closing the parent's end of the control pipe shows up here as a hangup.
    if (fds[0].revents != 0) stopping = true;
    // With every slot full, further connections wait in the backlog unaccepted.
    if ((fds[1].revents & POLLIN) != 0 && count < maxFds) {
      int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (connection >= 0) fds[count++] = {connection, POLLIN, 0};
    }
    for (int i = 2; i < count; ++i) {
      // Once stopping, every connection is drained even without an event, so bytes sent just
      // before the stop are counted.
      if (fds[i].revents == 0 && !stopping) continue;
      for (;;) {
        ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        if (n > 0) {
          total += static_cast<unsigned long long>(n);
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // On end of stream or a real error, the last slot moves into this one and i steps back so
        // that slot is visited too.
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
          ::close(fds[i].fd);
          fds[i--] = fds[--count];
        }
        break;
      }
    }
  }
  (void)!::write(totalOut, &total, sizeof total);
  ::_exit(0);
}

// A loopback listener run by another user that counts what it receives.
class ForeignListener {
 public:
  explicit ForeignListener(Ids ids) {
    int portPipe[2], controlPipe[2], totalPipe[2];
    if (::pipe2(portPipe, O_CLOEXEC) != 0 || ::pipe2(controlPipe, O_CLOEXEC) != 0 ||
        ::pipe2(totalPipe, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe failed");
    }
    pid_ = ::fork();
    // The child drops its copy of the control write end; otherwise the pipe would never report a
    // hangup to it, since O_CLOEXEC only acts on exec.
    if (pid_ == 0) {
      ::close(controlPipe[1]);
      listenAs(ids, portPipe[1], controlPipe[0], totalPipe[1]);
    }
    ::close(portPipe[1]);
    ::close(controlPipe[0]);
    ::close(totalPipe[1]);
    control_ = controlPipe[1];
    total_ = totalPipe[0];
    // A failed fork or a missing report leaves port -1, which the test's ASSERT_GT rejects.
    if (pid_ < 0 || !readFully(portPipe[0], &port_, sizeof port_)) port_ = -1;
    ::close(portPipe[0]);
  }
  ~ForeignListener() {
    stop();
    ::close(total_);
  }
  ForeignListener(const ForeignListener&) = delete;
  ForeignListener& operator=(const ForeignListener&) = delete;

  int port() const { return port_; }

  // Stops it; the bytes it received in all, nothing when it did not say.
  std::optional<unsigned long long> stop() {
    // pid_ is -1 after a first stop, so the destructor's call does nothing.
    if (pid_ <= 0) return std::nullopt;
    ::close(control_);
    unsigned long long total = 0;
    bool told = readFully(total_, &total, sizeof total);
    // If no total arrives within 30 seconds, the child is killed so waitpid cannot hang.
    if (!told) ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return told ? std::optional(total) : std::nullopt;
  }

 private:
  pid_t pid_ = -1;
  int port_ = -1;
  int control_ = -1;
  int total_ = -1;
};

struct Operation {
  const char* name;
  bool streamIngest;
  std::function<void(const OstrelBridge&, const std::filesystem::path&)> run;
};

TEST(ForeignPeer, GetsNoByteAndCountsAsAnAppThatIsNotRunning) {
  auto ids = impostorUser();
  if (!ids) GTEST_SKIP() << "needs root and a user " << impostorName << " that useradd can make";
  ForeignListener impostor(*ids);
  ASSERT_GT(impostor.port(), 0) << "the listener could not start as uid " << ids->uid;

  HandshakeHome home;
  TempFile secret("payroll.txt", "TOP SECRET payroll 2026");
  const OstrelBridge bridge{BridgeSettings{.requestTimeout = 5, .streamingTimeout = 5, .grace = 1}};
  LogCapture log;
  const Operation operations[] = {
      {"listing", false, [](const OstrelBridge& b, const auto&) { b.enumerate(Residency::deviceOnly); }},
      {"fetch", false, [](const OstrelBridge& b, const auto&) { b.fetch("A-FILE-ID"); }},
      {"move", false, [](const OstrelBridge& b, const auto&) { b.reparent("A-FILE-ID", Residency::cloudOnly); }},
      {"ingest", false, [](const OstrelBridge& b, const auto& file) { b.ingest("payroll.txt", Residency::deviceOnly, file); }},
      {"streamed ingest", true,
       [](const OstrelBridge& b, const auto& file) { b.ingest("payroll.txt", Residency::deviceOnly, file); }},
  };
  for (const auto& operation : operations) {
    // Each pass points the handshake at the impostor's port, with streamIngest set as the case
    // asks, so both ingest paths are tried.
    home.write(impostor.port(), {{"streamIngest", operation.streamIngest}});
    auto error = bridgeErrorOf([&] { operation.run(bridge, secret.path()); });
    // A foreign owner must read like an absent companion app.
    EXPECT_EQ(error.kind(), BridgeError::Kind::appNotRunning) << operation.name << ": " << error.errorDescription();
  }
  // A total of zero means no byte of any request, token included, reached the other user.
  EXPECT_EQ(impostor.stop(), 0ull) << "bytes reached another user's listener";

  const std::string port = "port " + std::to_string(impostor.port());
  const std::string owner = "uid " + std::to_string(ids->uid);
  bool named = false;
  // At least one error-level line must name both the port and the uid that owns it.
  for (const auto& line : log.lines()) {
    named = named || (line.rfind("error|", 0) == 0 && line.find(port) != std::string::npos &&
                      line.find(owner) != std::string::npos);
  }
  EXPECT_TRUE(named) << "no error line names the " << port << " and its owner's " << owner;
}

}  // namespace
}  // namespace ostrel
