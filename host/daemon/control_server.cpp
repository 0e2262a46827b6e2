/*
 * Serves the control socket: listen makes the socket's folder private, takes an exclusive lock
 * beside the socket, binds it and starts a thread running acceptLoop. That thread polls the
 * listener, an eventfd that stop writes to, and the clients it turned away. A connection from the
 * allowed user, while fewer than maxConnections are running, gets its own thread that reads one
 * request line, passes it to the Answer and replies before closing. Past that count the accepting
 * thread answers "busy" itself and reads what the client still sends until it closes or
 * readDeadline passes. stop, run once, joins the acceptor, then every connection thread, and
 * removes the socket.
 */
#include "host/daemon/control_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "host/daemon/control_server_requests.hpp"
#include "platform/fileprovider/control_socket.hpp"
#include "platform/log.hpp"

namespace ostrel::host {
namespace fs = std::filesystem;
using platform::UniqueFd;
using platform::fileprovider::Error;
using Clock = std::chrono::steady_clock;

namespace {

// The text ends with the errno's message in parentheses, e.g. ENOENT adds "(No such file or
// directory)".
Error failure(int code, std::string description) {
  return {platform::fileprovider::kControlSocketErrorDomain, code,
          std::move(description) + " (" + std::error_code(code, std::generic_category()).message() + ")"};
}

// The socket's folder exists, is ours and only ours.
std::optional<Error> ownFolder(const fs::path& folder) {
  // A missing runtime folder (no session manager made it) is made private too.
  if (::mkdir(folder.parent_path().c_str(), 0700) != 0 && errno != EEXIST) {
    return failure(errno, "cannot create " + folder.parent_path().string());
  }
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return failure(errno, "cannot create " + folder.string());
  }
  struct stat info {};
  // lstat, so a symlink at the path is not followed and fails the S_ISDIR test below.
  if (::lstat(folder.c_str(), &info) != 0) return failure(errno, "cannot inspect " + folder.string());
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
    return failure(EACCES, "refusing " + folder.string() + ": not a folder owned by this user");
  }
  // chmod only when the mode differs, e.g. 0755 is narrowed to 0700.
  if ((info.st_mode & 0777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) {
    return failure(errno, "cannot restrict " + folder.string());
  }
  return std::nullopt;
}

// The connection is non-blocking, so EAGAIN waits in poll until the deadline; MSG_NOSIGNAL turns a
// closed peer into a failed send rather than SIGPIPE. False on timeout or error.
bool sendAll(int fd, std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return false;
    // Rounded up, so 0.4 ms left polls for 1 ms instead of returning at once and spinning.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, static_cast<int>(left));
  }
  return true;
}

enum class ReadResult { line, closed, timedOut, tooLong };

// On `line`, out holds the line without its '\n' and a trailing '\r'; bytes after the newline in
// the same recv are dropped.
ReadResult readLine(int fd, std::string& out, std::size_t limit, Clock::time_point deadline) {
  char buffer[1 << 16];
  bool tooLong = false;
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return tooLong ? ReadResult::tooLong : ReadResult::timedOut;
    pollfd p{fd, POLLIN, 0};
    // The timeout is capped at 2^30 ms so it fits poll's int.
    int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
    if (ready < 0 && errno != EINTR) return ReadResult::closed;
    // A timeout or EINTR loops; the deadline check above ends it.
    if (ready <= 0) continue;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return ReadResult::closed;
    }
    // A client that closes after an overlong line still gets the EMSGSIZE reply.
    if (n == 0) return tooLong ? ReadResult::tooLong : ReadResult::closed;
    if (tooLong) {
      // Past the limit the rest of the line is read and dropped, so the
      // reply is not lost to a connection reset while the client still sends.
      if (std::memchr(buffer, '\n', static_cast<std::size_t>(n)) != nullptr) return ReadResult::tooLong;
      continue;
    }
    out.append(buffer, static_cast<std::size_t>(n));
    if (auto end = out.find('\n'); end != std::string::npos) {
      // The newline came, but beyond the limit.
      if (end > limit) return ReadResult::tooLong;
      out.resize(end);
      if (!out.empty() && out.back() == '\r') out.pop_back();
      return ReadResult::line;
    }
    // No newline yet and over the limit: drop what was kept and only look for the newline from now
    // on.
    if (out.size() > limit) {
      tooLong = true;
      out.clear();
    }
  }
}

// Replies and closes without a reset: the client's request is read (and
// dropped) first, and what it sends after the reply is read until it
// closes, each for at most `patience`.
void replyAndClose(int fd, const std::string& reply, std::chrono::milliseconds patience) {
  // A failed send is not checked; the shutdown still tells the client the reply has ended.
  sendAll(fd, reply + "\n", Clock::now() + patience);
  ::shutdown(fd, SHUT_WR);
  auto deadline = Clock::now() + patience;
  char buffer[4096];
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return;
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno != EINTR) return;
    if (ready <= 0) continue;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // Ends when the client closes (0) or on a real error.
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return;
  }
}

}  // namespace

std::variant<std::unique_ptr<ControlServer>, Error> ControlServer::listen(ControlServerSettings settings,
                                                                          Answer answer) {
  // -1 stands for the server's own user.
  if (settings.allowedUid == static_cast<uid_t>(-1)) settings.allowedUid = ::geteuid();
  const fs::path& socket = settings.socket;
  if (auto error = ownFolder(socket.parent_path())) return *error;

  // A lock beside the socket, not a probe of the socket, decides who serves:
  // two servers starting together cannot both win.
  fs::path lockPath = socket;
  lockPath += ".lock";
  // O_NOFOLLOW makes the open fail on a symlink at the lock path.
  UniqueFd lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) return failure(errno, "cannot open " + lockPath.string());
  // The lock lasts as long as lock_ holds the descriptor; a holder elsewhere gives EWOULDBLOCK,
  // told as EADDRINUSE.
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      return failure(EADDRINUSE, "another ostrel-fphost serve is already listening at " + socket.string());
    }
    return failure(errno, "cannot lock " + lockPath.string());
  }

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path needs room for the terminating NUL, which the memcpy below copies as its last byte.
  if (socket.native().size() >= sizeof(address.sun_path)) {
    return failure(ENAMETOOLONG, "the control socket path is too long: " + socket.string());
  }
  std::memcpy(address.sun_path, socket.c_str(), socket.native().size() + 1);

  // Holding the lock, whatever lies at the path is stale.
  if (::unlink(socket.c_str()) != 0 && errno != ENOENT) {
    return failure(errno, "cannot remove the stale socket " + socket.string());
  }
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) return failure(errno, "cannot create a socket");
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return failure(errno, "cannot bind " + socket.string());
  }
  // On failure the path just bound is removed again.
  if (::chmod(socket.c_str(), 0600) != 0 || ::listen(listener.get(), 64) != 0) {
    int code = errno;
    ::unlink(socket.c_str());
    return failure(code, "cannot listen at " + socket.string());
  }
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) {
    int code = errno;
    ::unlink(socket.c_str());
    return failure(code, "cannot create an eventfd");
  }
  // The constructor is private, hence new rather than make_unique.
  return std::unique_ptr<ControlServer>(new ControlServer(std::move(settings), std::move(answer),
                                                          std::move(lock), std::move(listener),
                                                          std::move(wake)));
}

ControlServer::ControlServer(ControlServerSettings settings, Answer answer, UniqueFd lock,
                             UniqueFd listener, UniqueFd wake)
    : settings_(std::move(settings)),
      answer_(std::move(answer)),
      lock_(std::move(lock)),
      listener_(std::move(listener)),
      wake_(std::move(wake)) {
  // Started in the body, so every member, including those declared after acceptor_, already exists
  // when acceptLoop runs.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

ControlServer::~ControlServer() { stop(); }

void ControlServer::stop() {
  // The destructor calls stop too; only the first call runs this.
  std::call_once(stopped_, [this] {
    std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
    if (acceptor_.joinable()) acceptor_.join();
    // Cleared only after the join, since turnedAway_ belongs to the accepting thread.
    turnedAway_.clear();
    std::list<Connection> connections;
    {
      std::lock_guard lock(connectionsLock_);
      // With the acceptor joined no connection is added any more; the threads are joined outside
      // the lock.
      connections.swap(connections_);
    }
    for (Connection& connection : connections) connection.thread.join();
    ::unlink(settings_.socket.c_str());
    listener_ = UniqueFd();
  });
}

// done is a thread's last act, so these joins return promptly. Returns how many are still running.
std::size_t ControlServer::reapFinished() {
  std::lock_guard lock(connectionsLock_);
  for (auto it = connections_.begin(); it != connections_.end();) {
    if (it->done.load()) {
      it->thread.join();
      it = connections_.erase(it);
    } else {
      ++it;
    }
  }
  return connections_.size();
}

void ControlServer::acceptLoop() {
  std::vector<pollfd> polled;
  for (;;) {
    // Rebuilt each round: index 0 the listener, 1 the eventfd, then turnedAway_ in order, which
    // drainTurnedAway relies on.
    polled.assign({{listener_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}});
    for (const TurnedAway& away : turnedAway_) polled.push_back({away.fd.get(), POLLIN, 0});
    // Short enough to drop a turned-away client that stays silent in time.
    int ready = ::poll(polled.data(), polled.size(), turnedAway_.empty() ? 1000 : 100);
    if (ready < 0 && errno != EINTR) {
      platform::providerLog().error("the control socket failed: {}", std::strerror(errno));
      return;
    }
    if (polled[1].revents != 0) return;
    // Drained before accept, whose turnAway appends, so polled's entries still line up with
    // turnedAway_.
    drainTurnedAway(polled);
    if (ready > 0 && (polled[0].revents & POLLIN) != 0) accept();
  }
}

void ControlServer::accept() {
  // Non-blocking: sendAll, readLine and the drains wait in poll, never in recv or send.
  UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
  if (!connection) {
    // Out of descriptors: the connection waits in the backlog meanwhile.
    if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return;
  }

  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(connection.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
      peer.uid != settings_.allowedUid) {
    platform::providerLog().warn("refused a control connection from user {}", peer.uid);
    return;  // closed without a reply
  }

  // Finished threads are reaped first so they do not count against the limit.
  if (reapFinished() >= settings_.maxConnections) {
    turnAway(std::move(connection));
    return;
  }
  std::lock_guard lock(connectionsLock_);
  // A std::list, so slot stays valid while other entries are added or erased; the thread writes
  // slot.done.
  Connection& slot = connections_.emplace_back();
  // The descriptor is released into the thread, which owns and closes it.
  slot.thread = std::thread([this, &slot, fd = connection.release()]() mutable {
    serve(UniqueFd(fd));
    slot.done.store(true);
  });
}

void ControlServer::turnAway(UniqueFd connection) {
  const std::string busy =
      errorReply({platform::fileprovider::kControlSocketErrorDomain, EBUSY,
                  "the file-provider host is busy with " + std::to_string(settings_.maxConnections) +
                      " other requests; try again"}) +
      "\n";
  // A fresh connection's buffer takes the line whole, so this never waits.
  if (::send(connection.get(), busy.data(), busy.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(busy.size())) return;
  ::shutdown(connection.get(), SHUT_WR);
  // Beyond maxTurnedAway the connection closes right after the reply.
  if (turnedAway_.size() >= settings_.maxTurnedAway) return;
  turnedAway_.push_back({std::move(connection), Clock::now() + settings_.readDeadline});
}

// Compacts in place, keeping order, dropping entries past their deadline or whose recv returned 0
// or an error. E.g. [A, B, C] with B closed: A stays, C moves to index 1, size 2.
void ControlServer::drainTurnedAway(const std::vector<pollfd>& polled) {
  const auto now = Clock::now();
  char buffer[4096];
  std::size_t kept = 0;
  for (std::size_t i = 0; i < turnedAway_.size(); ++i) {
    bool open = now < turnedAway_[i].until;
    if (open && polled.size() > i + 2 && polled[i + 2].revents != 0) {
      ssize_t n = ::recv(turnedAway_[i].fd.get(), buffer, sizeof buffer, 0);
      // Data received is discarded; only whether the client is still there matters.
      open = n > 0 || (n < 0 && (errno == EINTR || errno == EAGAIN));
    }
    if (open) {
      if (kept != i) turnedAway_[kept] = std::move(turnedAway_[i]);
      ++kept;
    }
  }
  turnedAway_.resize(kept);
}

void ControlServer::serve(UniqueFd connection) {
  std::string request;
  // One deadline for the whole request line, however many reads it takes.
  auto deadline = Clock::now() + settings_.readDeadline;
  std::string reply;
  switch (readLine(connection.get(), request, settings_.maxRequestBytes, deadline)) {
    case ReadResult::line:
      try {
        reply = answer_(request);
      } catch (const std::exception& e) {
        // An exception from the Answer still yields an error reply.
        reply = errorReply(Error::fromException(e));
      }
      break;
    case ReadResult::tooLong:
      reply = errorReply({platform::fileprovider::kControlSocketErrorDomain, EMSGSIZE,
                          "the request exceeds " + std::to_string(settings_.maxRequestBytes) + " bytes"});
      break;
    case ReadResult::timedOut:
      reply = errorReply({platform::fileprovider::kControlSocketErrorDomain, ETIMEDOUT,
                          "no complete request line arrived in time"});
      break;
    case ReadResult::closed:
      // The client left: nothing is sent and the descriptor is closed.
      return;
  }
  // readDeadline is also the patience for sending the reply and draining afterwards.
  replyAndClose(connection.get(), reply, settings_.readDeadline);
}

}  // namespace ostrel::host
