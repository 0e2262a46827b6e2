/*
 * Tests the control-socket client against a fake listener on a Unix socket in a per-test temporary
 * folder. `FakeHostSocket` serves on its own thread: for each connection it reads one
 * newline-ended JSON request, records it, and either writes the scripted reply line and closes, or
 * keeps the connection silent. Each test builds a client on that path with a timeout, starts a
 * request whose completion fills an `Answer`, and waits up to `kPatience`. The cases cover a
 * missing socket, a file that is not a socket, a host that never replies, the exact request sent
 * for each operation, malformed replies, the fpctl commands run through the client, and how the
 * socket path is chosen.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "fpctl/commands.hpp"
#include "fpctl/wait.hpp"
#include "platform/fileprovider/control_socket.hpp"
#include "platform/fileprovider/control_socket_client.hpp"
#include "tests/support/case_name.hpp"

namespace ostrel::platform::fileprovider {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using fpctl::Answer;
using fpctl::Seconds;

// Generous: only a hung client would reach it.
constexpr Seconds kPatience{10};

// A stand-in for the host's end of the socket. `reply` maps a request line to
// the reply line; nothing keeps the connection open without a word.
class FakeHostSocket {
 public:
  using Replier = std::function<std::optional<std::string>(const json& request)>;

  // `strncpy` stops one byte short of `sun_path`, so the zeroed address keeps its terminator.
  // `bind` creates the socket file, and it is restricted to mode 0600 before `listen`. A failure
  // is recorded as a test failure, but the serving thread still starts.
  FakeHostSocket(fs::path path, Replier reply) : path_(std::move(path)), reply_(std::move(reply)) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof(address.sun_path) - 1);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::chmod(path_.c_str(), 0600) != 0 || ::listen(listener_, 16) != 0) {
      ADD_FAILURE() << "cannot listen at " << path_ << ": " << std::strerror(errno);
    }
    thread_ = std::thread([this] { serve(); });
  }

  // Sets the stop flag and joins first. `serve` polls with a 20 ms timeout, so it sees the flag
  // within about that long. Only after the join does it close the held connections, because the
  // serving thread appends to `held_` without a lock.
  ~FakeHostSocket() {
    stop_ = true;
    thread_.join();
    for (int fd : held_) ::close(fd);
    ::close(listener_);
    fs::remove(path_);
  }

  // Returns a copy under the lock, so callers never see the vector while the serving thread
  // appends to it.
  std::vector<json> requests() {
    std::lock_guard guard(lock_);
    return requests_;
  }

 private:
  // Serves one request per connection, one connection at a time, so requests are recorded in
  // arrival order.
  void serve() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      // The short poll timeout lets the loop notice `stop_` without a connection arriving.
      if (::poll(&p, 1, 20) <= 0) continue;
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::string line;
      char ch;
      while (::recv(fd, &ch, 1, 0) == 1 && ch != '\n') line += ch;
      // Garbage is recorded as a discarded value rather than throwing on this thread.
      json request = json::parse(line, nullptr, false);
      {
        std::lock_guard guard(lock_);
        requests_.push_back(request);
      }
      if (auto answer = reply_(request)) {
        *answer += "\n";
        ::send(fd, answer->data(), answer->size(), MSG_NOSIGNAL);
        ::close(fd);
      } else {
        // Kept open without a reply, so the client sees silence until its own timeout.
        held_.push_back(fd);
      }
    }
  }

  fs::path path_;
  Replier reply_;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<int> held_;  // touched by the serving thread, then the destructor
  std::mutex lock_;
  std::vector<json> requests_;  // guarded by lock_
};

class ControlSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    // Named by process id and test name, so parallel processes and separate tests never share a
    // socket file.
    dir_ = fs::temp_directory_path() /
           ("fpctl-sock-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path socket() const { return dir_ / "fphost.sock"; }

  fs::path dir_;
};

std::optional<Error> addAndWait(ControlSocketClient& client) {
  // Shared so that the completion still has a live target if the client calls it after this
  // function returned. `waitFor` yields an empty optional when the wait runs out, and `value_or`
  // then turns that into "no error", after the failed expectation has been recorded.
  auto answer = std::make_shared<Answer<std::optional<Error>>>();
  client.addDomain({"ostrel", "Ostrel"}, [answer](std::optional<Error> e) { answer->set(e); });
  auto result = answer->waitFor(kPatience);
  EXPECT_TRUE(result.has_value()) << "the client never called back";
  return result.value_or(std::nullopt);
}

TEST_F(ControlSocket, WithoutAHostFailsAtOnceNamingTheSocket) {
  // The client's 25-second timeout is not what ends this call. With no socket file it fails with
  // ENOENT, and the description includes the path.
  ControlSocketClient client(socket(), Seconds(25));
  std::optional<Error> error = addAndWait(client);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain, kControlSocketErrorDomain);
  EXPECT_EQ(error->code, ENOENT);
  EXPECT_NE(error->localizedDescription->find(socket().string()), std::string::npos);
}

TEST_F(ControlSocket, RefusesWhatIsNotASocket) {
  // A regular file at the socket path is refused with EACCES.
  std::ofstream(socket()) << "x";
  ControlSocketClient client(socket(), Seconds(25));
  std::optional<Error> error = addAndWait(client);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, EACCES);
}

TEST_F(ControlSocket, GivesUpOnASilentHostAtItsTimeout) {
  FakeHostSocket host(socket(), [](const json&) { return std::nullopt; });
  // With a 0.2-second timeout and a host that never replies, the call ends with ETIMEDOUT.
  ControlSocketClient client(socket(), Seconds(0.2));
  std::optional<Error> error = addAndWait(client);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, ETIMEDOUT);
}

TEST_F(ControlSocket, CarriesEachRequestAndItsAnswer) {
  // Replies are keyed by `op`. Any other op gets "{}", which the client takes as success. A listed
  // domain without `displayName` comes back with an empty one.
  FakeHostSocket host(socket(), [](const json& request) -> std::optional<std::string> {
    std::string op = request.value("op", "");
    if (op == "getDomains") {
      return R"({"domains":[{"identifier":"ostrel","displayName":"Ostrel"},{"identifier":"x"}]})";
    }
    if (op == "removeDomain") return R"j({"preservedAt":"/home/u/Ostrel (Removed)"})j";
    if (op == "signalEnumerator" && request["container"] == "cloud-only") {
      return R"({"error":{"domain":"NSFileProviderErrorDomain","code":-1005,"description":"gone"}})";
    }
    return "{}";
  });
  ControlSocketClient client(socket(), Seconds(5));

  auto listed = std::make_shared<Answer<std::vector<Domain>>>();
  client.getDomains([listed](std::vector<Domain> d, std::optional<Error>) { listed->set(d); });
  EXPECT_EQ(listed->waitFor(kPatience),
            (std::vector<Domain>{{"ostrel", "Ostrel"}, {"x", ""}}));

  EXPECT_EQ(addAndWait(client), std::nullopt);

  auto removed = std::make_shared<Answer<std::optional<fs::path>>>();
  // The domain is given with an empty display name, and the recorded request carries only its
  // identifier and `mode` 1.
  client.removeDomain({"ostrel", ""}, RemovalMode::preserveDirtyUserData,
                      [removed](std::optional<fs::path> at, std::optional<Error>) {
                        removed->set(at);
                      });
  EXPECT_EQ(removed->waitFor(kPatience), std::optional<fs::path>("/home/u/Ostrel (Removed)"));

  auto manager = client.managerForDomain({"ostrel", "Ostrel"});
  ASSERT_TRUE(manager);
  auto resolved = std::make_shared<Answer<std::optional<Error>>>();
  // The recorded request shows this error as code -1004 in `NSFileProviderErrorDomain`.
  manager->signalErrorResolved(Error::fileProvider(errorCode::serverUnreachable),
                               [resolved](std::optional<Error> e) { resolved->set(e); });
  // The outer optional means the completion ran; the inner one empty means it reported no error.
  EXPECT_EQ(resolved->waitFor(kPatience),
            std::optional<std::optional<Error>>(std::in_place, std::nullopt));
  auto signalled = std::make_shared<Answer<std::optional<Error>>>();
  manager->signalEnumerator("cloud-only",
                            [signalled](std::optional<Error> e) { signalled->set(e); });
  // An `error` object in the reply becomes an Error with the same domain, code and description.
  EXPECT_EQ(signalled->waitFor(kPatience),
            std::optional<std::optional<Error>>(
                Error{"NSFileProviderErrorDomain", -1005, "gone"}));

  std::vector<json> requests = host.requests();
  std::vector<json> expected{
      {{"op", "getDomains"}},
      {{"op", "addDomain"}, {"domain", {{"identifier", "ostrel"}, {"displayName", "Ostrel"}}}},
      {{"op", "removeDomain"}, {"domain", {{"identifier", "ostrel"}}}, {"mode", 1}},
      {{"op", "signalErrorResolved"},
       {"domain", {{"identifier", "ostrel"}, {"displayName", "Ostrel"}}},
       {"error", {{"domain", "NSFileProviderErrorDomain"}, {"code", -1004}}}},
      {{"op", "signalEnumerator"},
       {"domain", {{"identifier", "ostrel"}, {"displayName", "Ostrel"}}},
       {"container", "cloud-only"}}};
  // Compares the full list, so the order of the operations and every key of every request are
  // checked.
  EXPECT_EQ(requests, expected);
}

// Reuses the per-test folder of `ControlSocket` and takes the reply text as its parameter.
class MalformedReply : public ControlSocket, public ::testing::WithParamInterface<std::string> {};

// Any malformed reply must produce EPROTO in the control-socket domain and no domains.
TEST_P(MalformedReply, IsAProtocolError) {
  std::string reply = GetParam();
  FakeHostSocket host(socket(), [reply](const json&) { return reply; });
  ControlSocketClient client(socket(), Seconds(5));
  auto answer = std::make_shared<Answer<std::optional<Error>>>();
  client.getDomains([answer](std::vector<Domain> domains, std::optional<Error> error) {
    EXPECT_TRUE(domains.empty());
    answer->set(error);
  });
  auto error = answer->waitFor(kPatience).value_or(std::nullopt);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain, kControlSocketErrorDomain);
  EXPECT_EQ(error->code, EPROTO);
}

// The cases are: text that is not JSON, a JSON array, `domains` that is not an array, a numeric
// identifier, a missing identifier, a string error code, and an error with only a code. `caseName`
// builds each test name from the reply and its index.
INSTANTIATE_TEST_SUITE_P(Replies, MalformedReply,
                         ::testing::Values("not json", "[]", R"({"domains":5})",
                                           R"({"domains":[{"identifier":1}]})",
                                           R"({"domains":[{}]})", R"({"error":{"code":"x"}})",
                                           R"({"error":{"code":1}})"),
    [](const auto& test) { return ::ostrel::testing::caseName(std::string(test.param), test.index); });

TEST_F(ControlSocket, TheToolWorksThroughIt) {
  FakeHostSocket host(socket(), [](const json& request) -> std::optional<std::string> {
    if (request["op"] == "getDomains") return R"({"domains":[{"identifier":"ostrel"}]})";
    return "{}";
  });
  ControlSocketClient client(socket(), Seconds(5));
  // The location check always approves here, so only the socket path is exercised.
  fpctl::Context context{client, Seconds(5), [] { return fpctl::LocationVerdict{true, {}}; }};

  fpctl::Output status = fpctl::cmdStatus(context);
  EXPECT_EQ(status.object["registered"], true);

  fpctl::Output signal = fpctl::cmdSignal(context);
  EXPECT_EQ(signal.exit, 0);
  // `cmdSignal` is expected to signal four containers and to resolve an error named
  // serverUnreachable.
  EXPECT_EQ(signal.object["signalled"].size(), 4u);
  EXPECT_EQ(signal.object["errorResolved"], "serverUnreachable");
}

TEST(ControlSocketPath, LiesInTheUsersRuntimeFolder) {
  // Saves the variable so it can be restored at the end, so later tests in the process see the
  // original value.
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  std::optional<std::string> restore = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("XDG_RUNTIME_DIR", "/run/user/1234", 1);
  // An absolute XDG_RUNTIME_DIR is used as given. A relative one is ignored in favour of
  // `/run/user/<effective uid>`.
  EXPECT_EQ(controlSocketPath(), fs::path("/run/user/1234/ostrel/fphost.sock"));
  ::setenv("XDG_RUNTIME_DIR", "relative", 1);
  EXPECT_EQ(controlSocketPath(),
            fs::path("/run/user/" + std::to_string(::geteuid()) + "/ostrel/fphost.sock"));
  if (restore) {
    ::setenv("XDG_RUNTIME_DIR", restore->c_str(), 1);
  } else {
    ::unsetenv("XDG_RUNTIME_DIR");
  }
}

}  // namespace
}  // namespace ostrel::platform::fileprovider
