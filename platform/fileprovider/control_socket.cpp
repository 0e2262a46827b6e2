/*
 * Runs one request-and-reply exchange with the file-provider host over a Unix stream socket in the
 * user's runtime folder. exchange connects through connectTo, which refuses anything that is not a
 * socket owned by the effective user and checks the peer's credentials. It then sends the request
 * as one newline-terminated line and reads up to the first newline. Every step uses non-blocking
 * I/O waited on with poll against one shared deadline, so the whole exchange ends by it. Failures
 * come back as Error values of kControlSocketErrorDomain with an errno code, not as exceptions.
 */
#include "platform/fileprovider/control_socket.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "platform/files.hpp"
#include "platform/xdg.hpp"

namespace ostrel::platform::fileprovider {
namespace {

using Clock = std::chrono::steady_clock;
// Cap on an unterminated reply: reading stops with EMSGSIZE once more than 1 MiB has arrived
// without a newline.
constexpr std::size_t kMaxReplyBytes = 1 << 20;

std::string osText(int code) { return std::error_code(code, std::generic_category()).message(); }

Error failure(int code, std::string description) {
  return {kControlSocketErrorDomain, code, std::move(description)};
}

Error noHost(const std::filesystem::path& socket, int code) {
  return failure(code, "no file-provider host is listening at " + socket.string() + " (" +
                           osText(code) + "); start it with \u201Costrel-fphost serve\u201D");
}

// The host closed or reset the connection before a whole reply came.
Error closedEarly(int code) {
  return failure(code, "the file-provider host closed the connection before it answered (" + osText(code) + ")");
}

Error timedOut(const std::filesystem::path& socket) {
  return failure(ETIMEDOUT, "the file-provider host at " + socket.string() + " did not answer in time");
}

// Milliseconds left until the deadline, 0 once it passed.
int remainingMs(Clock::time_point deadline) {
  // Rounding up keeps a deadline 0.3 ms away from reading as 0, which callers take as already
  // passed; the cap at 2^30 keeps the value within poll's int timeout.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(std::min<long long>(left, 1 << 30)) : 0;
}

// False once the deadline passed without the descriptor becoming ready.
bool awaitReady(int fd, short events, Clock::time_point deadline) {
  // A timeout or a signal loops back to recompute the time left, so a poll that returned 0 ends
  // here on the next pass with a remaining time of 0.
  for (;;) {
    int ms = remainingMs(deadline);
    if (ms == 0) return false;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, ms);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;  // let the next call report it
  }
}

std::variant<UniqueFd, Error> connectTo(const std::filesystem::path& socket,
                                             Clock::time_point deadline) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = socket.native();
  // sun_path must also hold the terminating NUL, so a path of exactly sizeof(sun_path) bytes is
  // already too long.
  if (text.size() >= sizeof(address.sun_path)) {
    return failure(ENAMETOOLONG, "the control socket path is too long: " + text);
  }
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);

  // Talk only to a socket of our own user, never to whatever else sits there.
  struct stat info {};
  // lstat does not follow a symbolic link, so a link placed at the path fails the socket check
  // instead of leading elsewhere.
  if (::lstat(text.c_str(), &info) != 0) return noHost(socket, errno);
  if (!S_ISSOCK(info.st_mode) || info.st_uid != ::geteuid()) {
    return failure(EACCES, "refusing " + text + ": not a socket owned by this user");
  }

  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return failure(errno, std::string("cannot create a socket: ") + osText(errno));
  for (;;) {
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
      break;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {  // the host's backlog is full: it is busy, not absent
      if (remainingMs(deadline) == 0) return timedOut(socket);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    // On a non-blocking socket connect finishes later: readiness for writing marks its end, and
    // SO_ERROR holds its result, 0 on success.
    if (errno == EINPROGRESS) {
      if (!awaitReady(fd.get(), POLLOUT, deadline)) return timedOut(socket);
      int error = 0;
      socklen_t length = sizeof(error);
      ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length);
      if (error != 0) return noHost(socket, error);
      break;
    }
    // Any other connect error, such as ECONNREFUSED from a socket file nobody listens on, is
    // reported as noHost with that code.
    return noHost(socket, errno);
  }

  // The socket file's owner and the listening process can differ, so the peer's user is checked as
  // well.
  ucred peer{};
  socklen_t length = sizeof(peer);
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
      peer.uid != ::geteuid()) {
    return failure(EACCES, "refusing " + text + ": the listening process belongs to another user");
  }
  return fd;
}

std::optional<Error> sendAll(int fd, std::string_view bytes, const std::filesystem::path& socket,
                                 Clock::time_point deadline) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE, which
    // by default ends the process.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      if (!awaitReady(fd, POLLOUT, deadline)) return timedOut(socket);
      continue;
    }
    return closedEarly(errno);
  }
  return std::nullopt;
}

}  // namespace

std::filesystem::path controlSocketPath() {
  return xdgFolder(XdgFolder::runtime) / "ostrel" / "fphost.sock";
}

std::variant<std::string, Error> exchange(const std::filesystem::path& socket,
                                              const std::string& request,
                                              Clock::time_point deadline) {
  auto connected = connectTo(socket, deadline);
  if (auto* error = std::get_if<Error>(&connected)) return *error;
  UniqueFd fd = std::move(std::get<UniqueFd>(connected));

  // A host that answers before it reads (busy) may have closed its end by
  // the time the request goes out: its reply is still there to read.
  std::optional<Error> unsent = sendAll(fd.get(), request + "\n", socket, deadline);
  // Only a timeout ends the exchange here; any other send failure is kept and reported only if no
  // reply can be read.
  if (unsent && unsent->code == ETIMEDOUT) return *unsent;

  std::string reply;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::recv(fd.get(), buffer, sizeof(buffer), 0);
    if (n > 0) {
      reply.append(buffer, static_cast<size_t>(n));
      // Only the text before the first newline is the reply; anything after it is dropped.
      if (auto end = reply.find('\n'); end != std::string::npos) {
        reply.resize(end);
        return reply;
      }
      // The check runs after appending, so the buffer can grow to kMaxReplyBytes plus one
      // 4096-byte chunk before the exchange gives up.
      if (reply.size() > kMaxReplyBytes) {
        return failure(EMSGSIZE, "the file-provider host sent a reply over 1 MiB");
      }
      continue;
    }
    if (n == 0) {
      // If the peer closed without sending anything after the request failed to go out, the send
      // error says more than a missing reply.
      if (unsent) return *unsent;
      return failure(EPROTO, "the file-provider host closed the connection without a full reply");
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      if (!awaitReady(fd.get(), POLLIN, deadline)) return timedOut(socket);
      continue;
    }
    return closedEarly(errno);
  }
}

}  // namespace ostrel::platform::fileprovider
