/*
 * Tests the control server end to end. Each test gets a MountedDomains over its own temporary
 * folder, with a fake mount factory that records every call in a shared log. A ControlServer
 * listens on a Unix socket and passes each request line to answerRequest over those domains. Tests
 * send JSON lines through exchange, the real client, the fpctl commands or raw sockets. They then
 * check the replies, the fake's log, the saved domains.json and the folders on disk. The handler
 * reads domains_ whenever a request arrives, so the server must start after domains_ exists and
 * stop before domains_ is destroyed.
 */
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fpctl/commands.hpp"
#include "host/daemon/control_server.hpp"
#include "host/daemon/control_server_requests.hpp"
#include "host/daemon/domain_state.hpp"
#include "host/commands/status_report.hpp"
#include "platform/fileprovider/control_socket.hpp"
#include "platform/fileprovider/control_socket_client.hpp"
#include "tests/host/daemon/fake_mount.hpp"

namespace ostrel::host {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using platform::UniqueFd;
using platform::fileprovider::ControlSocketClient;
using platform::fileprovider::Domain;
using platform::fileprovider::Error;
using platform::fileprovider::exchange;
using platform::fileprovider::kControlSocketErrorDomain;

class ControlServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder name holds the pid and the test name, so concurrent runs and separate tests never
    // share a socket or state. The remove_all clears whatever an aborted earlier run left behind.
    dir_ = fs::temp_directory_path() / ("serve-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    log_ = std::make_shared<testing::FakeMountLog>();
    // The mount point comes from mountRoot and the display name, while the cache and state folders
    // come from the identifier. AddMountsListsAndPersistsTheDomain checks all three paths.
    domains_ = std::make_unique<MountedDomains>(
        ServeSettings{.mountRoot = dir_ / "CloudStorage", .stateFolder = dir_ / "state",
                      .cacheFolder = dir_ / "cache"},
        testing::fakeFactory(log_));
    startServer();
  }
  void TearDown() override {
    // The server goes first because its handler dereferences domains_. Resetting domains_ first
    // could let a request still being answered use a destroyed MountedDomains.
    server_.reset();
    domains_.reset();
    fs::remove_all(dir_);
  }

  ControlServerSettings settings() const {
    // The 300 ms read deadline keeps the silent-client test short. The socket sits in its own run
    // folder so that folder's permissions can be checked.
    return {.socket = dir_ / "run" / "fphost.sock", .readDeadline = std::chrono::milliseconds(300)};
  }

  void startServer(ControlServerSettings chosen = {}) {
    // An empty socket path marks the default argument. Tests that change limits pass a copy of
    // settings(), which always has the socket set.
    if (chosen.socket.empty()) chosen = settings();
    // The lambda captures this, not the object, so a test that replaces domains_ must stop the
    // server first, as NoMountCoversAFolderThatHoldsFiles does.
    auto made = ControlServer::listen(chosen, [this](std::string_view line) {
      return answerRequest(*domains_, line);
    });
    // listen yields either the server or an Error, and the error's description is printed on
    // failure.
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<ControlServer>>(made))
        << std::get<Error>(made).localizedDescription.value_or("");
    server_ = std::move(std::get<std::unique_ptr<ControlServer>>(made));
  }

  // One request line, the reply as JSON; a transport failure fails the test.
  json ask(const json& request) { return askRaw(request.dump()); }
  json askRaw(const std::string& line) {
    // Each call opens a fresh connection with a 5 second deadline, always to the default socket
    // path. Tests that restart with other limits keep that same path.
    auto reply = exchange(settings().socket, line, std::chrono::steady_clock::now() + std::chrono::seconds(5));
    if (auto* error = std::get_if<Error>(&reply)) {
      ADD_FAILURE() << "no reply: " << error->localizedDescription.value_or("");
      // An empty object lets the test go on, and its comparisons then fail with a readable
      // message.
      return json::object();
    }
    // If the server sends text that is not JSON, parse throws and gtest reports that as a test
    // failure.
    return json::parse(std::get<std::string>(reply));
  }

  // Builds the domain object the requests carry. The identifier names the cache and state folders,
  // and the display name names the mount folder.
  static json domain(const std::string& id = "ostrel", const std::string& name = "Ostrel") {
    return {{"identifier", id}, {"displayName", name}};
  }
  // A successful addDomain replies with an empty object.
  json add(const json& d = domain()) { return ask({{"op", "addDomain"}, {"domain", d}}); }
  // A domain as getDomains lists it while it is mounted.
  static json listed(const std::string& id = "ostrel", const std::string& name = "Ostrel") {
    json d = domain(id, name);
    d["mounted"] = true;
    return d;
  }

  fs::path dir_;
  std::shared_ptr<testing::FakeMountLog> log_;
  std::unique_ptr<MountedDomains> domains_;
  std::unique_ptr<ControlServer> server_;
};

// Three adds of two distinct domains. Exactly two starts in the log show that the repeated add
// mounted nothing new.
TEST_F(ControlServerTest, AddMountsListsAndPersistsTheDomain) {
  EXPECT_EQ(add(), json::object());
  EXPECT_EQ(add(domain("second", "Second")), json::object());
  // Adding again is not an error and mounts nothing twice.
  EXPECT_EQ(add(), json::object());

  EXPECT_EQ(ask({{"op", "getDomains"}}),
            json({{"domains", {listed(), listed("second", "Second")}}}));
  // The log holds one start per domain, in add order.
  EXPECT_EQ(log_->snapshot(), (std::vector<std::string>{"ostrel start", "second start"}));
  ASSERT_EQ(log_->settings.size(), 2u);
  EXPECT_EQ(log_->settings[0].mountPoint, dir_ / "CloudStorage" / "Ostrel");
  EXPECT_EQ(log_->settings[0].cacheFolder, dir_ / "cache" / "ostrel");
  EXPECT_EQ(log_->settings[0].stateFolder, dir_ / "state" / "ostrel");
  EXPECT_TRUE(fs::is_directory(dir_ / "CloudStorage" / "Ostrel"));
  // The state file keeps the domains in the order they were added.
  EXPECT_EQ(loadDomains(dir_ / "state" / "domains.json"),
            (std::vector<Domain>{{"ostrel", "Ostrel"}, {"second", "Second"}}));
}

TEST_F(ControlServerTest, AMountThatFailsToStartLeavesNothingRegistered) {
  // The fake's start fails with this code. The reply carries it unchanged under
  // NSFileProviderErrorDomain.
  log_->startError = Error::fileProvider(-1004, "unreachable");
  json reply = add();
  EXPECT_EQ(reply["error"]["code"], -1004);
  EXPECT_EQ(reply["error"]["domain"], "NSFileProviderErrorDomain");
  EXPECT_EQ(ask({{"op", "getDomains"}}), json({{"domains", json::array()}}));
  // A failed add never writes the state file.
  EXPECT_FALSE(fs::exists(dir_ / "state" / "domains.json"));
}

// A mount over a folder with files in it would hide them: the domain stays
// unmounted, says which folder, and the files stay where they are.
TEST_F(ControlServerTest, NoMountCoversAFolderThatHoldsFiles) {
  const fs::path point = dir_ / "CloudStorage" / "Ostrel";
  fs::create_directories(point);
  std::ofstream(point / "notes.txt") << "mine";
  // The refusal is EIO, its description names the folder, and the fake is never asked to start.
  json refused = add();
  EXPECT_EQ(refused["error"]["code"], EIO) << refused;
  EXPECT_NE(refused["error"]["description"].get<std::string>().find(point.string()), std::string::npos) << refused;
  EXPECT_TRUE(log_->snapshot().empty());

  // Registered while empty, then filled while no host ran.
  fs::remove(point / "notes.txt");
  ASSERT_EQ(add(), json::object());
  // Adds the domain's state folder, a folder a mount leaves after it has run.
  fs::create_directories(dir_ / "state" / "ostrel");  // as a mount that served leaves it
  // Simulates a restart: everything stops in TearDown's order, the folder is filled while nothing
  // runs, then a new MountedDomains loads the saved list.
  server_.reset();
  domains_.reset();
  std::ofstream(point / "notes.txt") << "mine";
  domains_ = std::make_unique<MountedDomains>(
      ServeSettings{.mountRoot = dir_ / "CloudStorage", .stateFolder = dir_ / "state", .cacheFolder = dir_ / "cache"},
      testing::fakeFactory(log_));
  // load reads the registered domains. Because the folder is no longer empty, start is not called
  // again, so the log keeps a single start.
  domains_->load();
  startServer();
  json listed = ask({{"op", "getDomains"}});
  ASSERT_EQ(listed["domains"].size(), 1u) << listed;
  EXPECT_EQ(listed["domains"][0]["mounted"], false);
  EXPECT_NE(listed["domains"][0]["error"]["description"].get<std::string>().find(point.string() + " is not empty"),
            std::string::npos) << listed;
  auto calls = log_->snapshot();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "ostrel start"), 1);  // only the first, empty, time
  EXPECT_TRUE(fs::exists(point / "notes.txt"));
  // ostrel-fphost status says so too.
  json status = json::parse(statusReport(dir_ / "state"))["domains"][0];
  EXPECT_EQ(status["serving"], false) << status;
  EXPECT_NE(status.value("notMounted", "").find(point.string() + " is not empty"), std::string::npos) << status;
}

TEST_F(ControlServerTest, RemovalPreservesByModeBesideTheMountPoint) {
  // Each mode runs a full add and remove cycle. The second cycle begins only after the first has
  // removed the domain entirely.
  for (int mode : {1, 2}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(add(), json::object());
    // The cache folder exists before removal so the test can see that removal deletes it.
    fs::create_directories(dir_ / "cache" / "ostrel");
    json reply = ask({{"op", "removeDomain"}, {"domain", domain()}, {"mode", mode}});
    ASSERT_TRUE(reply["preservedAt"].is_string()) << reply;
    fs::path kept = reply["preservedAt"].get<std::string>();
    EXPECT_EQ(kept.parent_path(), dir_ / "CloudStorage");
    EXPECT_TRUE(kept.filename().string().starts_with("Ostrel (Preserved ")) << kept;
    EXPECT_TRUE(fs::is_directory(kept));
    // The fake logs the preservation with its mode before the stop, so files are preserved while
    // the mount still runs.
    EXPECT_EQ(log_->snapshot().at(log_->snapshot().size() - 2), "ostrel preserve " + std::to_string(mode));
    EXPECT_EQ(log_->snapshot().back(), "ostrel stop");
    EXPECT_FALSE(fs::exists(dir_ / "cache" / "ostrel"));
    EXPECT_TRUE(loadDomains(dir_ / "state" / "domains.json").empty());
  }
}

TEST_F(ControlServerTest, RemovalWithNothingKeptReportsNull) {
  // With preserveNothing the fake reports no folder. The reply then carries a null preservedAt,
  // and the domain is removed anyway.
  log_->preserveNothing = true;
  ASSERT_EQ(add(), json::object());
  EXPECT_EQ(ask({{"op", "removeDomain"}, {"domain", domain()}, {"mode", 1}}), json({{"preservedAt", nullptr}}));
  EXPECT_EQ(ask({{"op", "getDomains"}}), json({{"domains", json::array()}}));
}

TEST_F(ControlServerTest, AFailedPreservationKeepsTheDomainAndItsFiles) {
  ASSERT_EQ(add(), json::object());
  // With preserveThrows the fake fails with "disk full". That text reaches the reply, no stop is
  // logged, and the domain stays registered.
  log_->preserveThrows = true;
  json reply = ask({{"op", "removeDomain"}, {"domain", domain()}, {"mode", 2}});
  ASSERT_TRUE(reply.contains("error")) << reply;
  EXPECT_EQ(reply["error"]["description"], "disk full");
  EXPECT_EQ(log_->snapshot().back(), "ostrel preserve 2");  // never stopped
  EXPECT_EQ(ask({{"op", "getDomains"}})["domains"].size(), 1u);
}

TEST_F(ControlServerTest, SignalsReachTheMountOfTheirDomain) {
  ASSERT_EQ(add(), json::object());
  EXPECT_EQ(ask({{"op", "signalEnumerator"}, {"domain", domain()}, {"container", "cloud-only"}}), json::object());
  // Only the identifier is needed to name a domain here. The display name is left out.
  EXPECT_EQ(ask({{"op", "signalErrorResolved"},
                 {"domain", {{"identifier", "ostrel"}}},
                 {"error", {{"domain", "NSFileProviderErrorDomain"}, {"code", -1004}}}}),
            json::object());
  EXPECT_EQ(log_->snapshot(), (std::vector<std::string>{"ostrel start", "ostrel signal cloud-only",
                                                        "ostrel resolved NSFileProviderErrorDomain -1004"}));
}

TEST_F(ControlServerTest, EvictionGoesToTheMountHoldingEachPathAndReportsEveryPath) {
  ASSERT_EQ(add(), json::object());
  fs::path point = dir_ / "CloudStorage" / "Ostrel";
  // Three paths: one inside the mount, one outside the mount root, and one whose text starts
  // inside the mount but uses ".." to reach a sibling folder. The last two are refused with
  // ENOENT, and the fake reports 4096 bytes for the first.
  json reply = ask({{"op", "evict"},
                    {"paths", {(point / "Cloud only" / "a.txt").string(), (dir_ / "elsewhere.txt").string(),
                               (point / "Cloud only" / ".." / ".." / "Ostrel2" / "b").string()}}});
  ASSERT_EQ(reply["results"].size(), 3u) << reply;
  EXPECT_EQ(reply["results"][0]["outcome"], "evicted");
  EXPECT_EQ(reply["results"][0]["bytes"], 4096);
  for (int outside : {1, 2}) {
    EXPECT_EQ(reply["results"][outside]["outcome"], "refused");
    EXPECT_EQ(reply["results"][outside]["error"]["code"], ENOENT);
  }
  // Only the first path reaches the fake, given relative to the mount point.
  EXPECT_EQ(log_->snapshot(), (std::vector<std::string>{"ostrel start", "ostrel evict Cloud only/a.txt"}));
}

TEST_F(ControlServerTest, TheRealClientDecodesEveryReply) {
  // Each callback fulfils a promise, and get() blocks until it runs. This keeps the four calls
  // strictly in sequence over the real client and its 5 second wait.
  ControlSocketClient client(settings().socket, std::chrono::duration<double>(5));
  std::promise<std::optional<Error>> added;
  client.addDomain({"ostrel", "Ostrel"}, [&](std::optional<Error> e) { added.set_value(e); });
  EXPECT_EQ(added.get_future().get(), std::nullopt);

  std::promise<std::vector<Domain>> listed;
  client.getDomains([&](std::vector<Domain> d, std::optional<Error>) { listed.set_value(d); });
  EXPECT_EQ(listed.get_future().get(), (std::vector<Domain>{{"ostrel", "Ostrel"}}));

  std::promise<std::optional<Error>> signalled;
  // A container name unknown to the fake is still accepted without error.
  client.managerForDomain({"ostrel", "Ostrel"})->signalEnumerator("nowhere", [&](std::optional<Error> e) {
    signalled.set_value(e);
  });
  EXPECT_EQ(signalled.get_future().get(), std::nullopt);

  std::promise<std::optional<fs::path>> removed;
  client.removeDomain({"ostrel", "Ostrel"}, platform::fileprovider::RemovalMode::preserveDownloadedUserData,
                      [&](std::optional<fs::path> at, std::optional<Error>) { removed.set_value(at); });
  auto at = removed.get_future().get();
  ASSERT_TRUE(at);
  EXPECT_TRUE(fs::is_directory(*at));
}

// One malformed request: a case name, which gtest also uses as the test name, the raw line sent,
// and the errno expected in the reply.
struct BadRequestCase {
  std::string name;
  std::string line;
  int code;
};

// Lets gtest print a failing case by its name rather than by its bytes.
void PrintTo(const BadRequestCase& tested, std::ostream* out) { *out << tested.name; }

class BadRequests : public ControlServerTest, public ::testing::WithParamInterface<BadRequestCase> {};

TEST_P(BadRequests, AreAnsweredWithAnError) {
  // Registering ostrel first lets requests that target it reach checks on their other fields. It
  // also gives SameFolderAsAnother a folder to collide with.
  ASSERT_EQ(add(), json::object());
  json reply = askRaw(GetParam().line);
  ASSERT_TRUE(reply.contains("error")) << reply;
  EXPECT_EQ(reply["error"]["domain"], kControlSocketErrorDomain);
  EXPECT_EQ(reply["error"]["code"], GetParam().code);
  // Refused requests change nothing.
  EXPECT_EQ(ask({{"op", "getDomains"}}), json({{"domains", {listed()}}}));
}

// Each case's name becomes the name of its test instance, so names must be unique and valid gtest
// identifiers.
INSTANTIATE_TEST_SUITE_P(
    ControlServer, BadRequests,
    ::testing::Values(
        BadRequestCase{"NotJson", "hello", EINVAL},
        BadRequestCase{"NotAnObject", "[1,2]", EINVAL},
        BadRequestCase{"NoOp", "{}", EINVAL},
        BadRequestCase{"UnknownOp", R"({"op":"format"})", EINVAL},
        BadRequestCase{"NoDomain", R"({"op":"addDomain"})", EINVAL},
        BadRequestCase{"IdentifierNotText", R"({"op":"addDomain","domain":{"identifier":7}})", EINVAL},
        BadRequestCase{"IdentifierClimbsOut", R"({"op":"addDomain","domain":{"identifier":"../x"}})", EINVAL},
        BadRequestCase{"NameClimbsOut", R"({"op":"addDomain","domain":{"identifier":"x","displayName":".."}})", EINVAL},
        BadRequestCase{"NameWithSlash", R"({"op":"addDomain","domain":{"identifier":"x","displayName":"a/b"}})", EINVAL},
        BadRequestCase{"IdentifierWithNewline", R"({"op":"addDomain","domain":{"identifier":"x\ny"}})", EINVAL},
        BadRequestCase{"NameWithTab", R"({"op":"addDomain","domain":{"identifier":"x","displayName":"a\tb"}})", EINVAL},
        BadRequestCase{"NameWithEscape", R"({"op":"addDomain","domain":{"identifier":"x","displayName":"a\u001bb"}})", EINVAL},
        BadRequestCase{"NameWithC1Control", R"({"op":"addDomain","domain":{"identifier":"x","displayName":"a\u0085b"}})", EINVAL},
        BadRequestCase{"NameWithBidiOverride", R"({"op":"addDomain","domain":{"identifier":"x","displayName":"a\u202eb"}})", EINVAL},
        BadRequestCase{"SameFolderAsAnother", R"({"op":"addDomain","domain":{"identifier":"x","displayName":"Ostrel"}})", EEXIST},
        BadRequestCase{"ModeNotANumber", R"({"op":"removeDomain","domain":{"identifier":"ostrel"},"mode":"1"})", EINVAL},
        BadRequestCase{"ModeOutOfRange", R"({"op":"removeDomain","domain":{"identifier":"ostrel"},"mode":3})", EINVAL},
        BadRequestCase{"RemoveUnknown", R"({"op":"removeDomain","domain":{"identifier":"other"},"mode":1})", ENOENT},
        BadRequestCase{"SignalUnknown", R"({"op":"signalEnumerator","domain":{"identifier":"other"},"container":"x"})", ENOENT},
        BadRequestCase{"SignalWithoutContainer", R"({"op":"signalEnumerator","domain":{"identifier":"ostrel"}})", EINVAL},
        BadRequestCase{"EvictWithoutPaths", R"({"op":"evict"})", EINVAL},
        BadRequestCase{"EvictARelativePath", R"({"op":"evict","paths":["/a","b"]})", EINVAL},
        BadRequestCase{"EvictANumber", R"({"op":"evict","paths":[7]})", EINVAL},
        BadRequestCase{"ResolvedWithoutCode", R"({"op":"signalErrorResolved","domain":{"identifier":"ostrel"},"error":{"domain":"d"}})", EINVAL}),
    [](const ::testing::TestParamInfo<BadRequestCase>& tested) { return tested.param.name; });

// Opens a connection that sends nothing, so the server holds a slot for it. EXPECT is used rather
// than ASSERT because the function returns a value.
UniqueFd connectRaw(const fs::path& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  return fd;
}

// Reads until the peer closes or an error occurs, so it blocks until the server ends the
// connection.
std::string readAll(int fd) {
  std::string out;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
  return out;
}

// The silent client sends only part of a request. The other request is still answered, and after
// the 300 ms deadline the silent one gets an ETIMEDOUT reply.
TEST_F(ControlServerTest, ASilentClientHoldsNobodyElseAndIsDroppedAtTheDeadline) {
  UniqueFd silent = connectRaw(settings().socket);
  ::send(silent.get(), "{\"op\":", 6, MSG_NOSIGNAL);
  // Answered while the silent one still waits.
  EXPECT_EQ(ask({{"op", "getDomains"}}), json({{"domains", json::array()}}));
  json reply = json::parse(readAll(silent.get()));
  EXPECT_EQ(reply["error"]["code"], ETIMEDOUT);
}

// Refusals reach the client: the server reads the whole request before it
// answers, so the client neither hits EPIPE nor a reset.
TEST_F(ControlServerTest, AnOversizedRequestIsRefusedWithAReply) {
  server_.reset();
  ControlServerSettings patient = settings();
  // A 20 second deadline ensures the refusal comes from the size limit, not from a slow read.
  patient.readDeadline = std::chrono::seconds(20);  // the size is the point, not the speed
  startServer(patient);
  // Far more than the socket's buffers hold, so the client still sends
  // when the limit is passed.
  std::string line = R"({"op":"getDomains","pad":")" + std::string(4 << 20, 'x') + "\"}";
  auto reply = exchange(settings().socket, line, std::chrono::steady_clock::now() + std::chrono::seconds(20));
  ASSERT_TRUE(std::holds_alternative<std::string>(reply))
      << std::get<Error>(reply).localizedDescription.value_or("");
  // The refusal arrives as a reply, not as a transport error, with EMSGSIZE.
  EXPECT_EQ(json::parse(std::get<std::string>(reply))["error"]["code"], EMSGSIZE);
}

TEST_F(ControlServerTest, EveryConnectionBeyondTheLimitIsAnsweredBusyNoneReset) {
  server_.reset();
  ControlServerSettings few = settings();
  few.maxConnections = 2;
  // The long deadline keeps the two idle connections holding both slots throughout.
  few.readDeadline = std::chrono::seconds(20);
  startServer(few);
  std::vector<UniqueFd> idle;
  for (std::size_t i = 0; i < few.maxConnections; ++i) idle.push_back(connectRaw(few.socket));
  // Held beyond the limit, and beyond twice it; the first takes its time to
  // send its request.
  std::vector<UniqueFd> late;
  // 2 * 2 + 3 = 7 late connections, each of which must get its own busy reply.
  for (std::size_t i = 0; i < 2 * few.maxConnections + 3; ++i) late.push_back(connectRaw(few.socket));
  // The first late connection sends half a request. The poll only adds up to 500 ms of delay and
  // its result is ignored; the rest is sent after it.
  ASSERT_EQ(::send(late[0].get(), "{\"op\":", 6, MSG_NOSIGNAL), 6);
  pollfd early{late[0].get(), POLLIN, 0};
  ::poll(&early, 1, 500);
  const std::string rest = "\"getDomains\"}\n";
  ASSERT_EQ(::send(late[0].get(), rest.data(), rest.size(), MSG_NOSIGNAL), static_cast<ssize_t>(rest.size()))
      << std::strerror(errno);
  // Every send must succeed in full, which shows no late connection was reset before it finished
  // its request.
  for (std::size_t i = 1; i < late.size(); ++i) {
    const std::string request = "{\"op\":\"getDomains\"}\n";
    ASSERT_EQ(::send(late[i].get(), request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size())) << "connection " << i << ": " << std::strerror(errno);
  }
  for (std::size_t i = 0; i < late.size(); ++i) {
    // allow_exceptions is false, so an empty or cut-off reply becomes a discarded value and fails
    // the EXPECT instead of throwing.
    json reply = json::parse(readAll(late[i].get()), nullptr, false);
    EXPECT_EQ(reply["error"]["code"], EBUSY) << "connection " << i << ": " << reply;
  }
  // Closing the idle connections lets the server stop without waiting out their 20 second
  // deadline.
  idle.clear();  // so stopping does not wait for their deadline
}

// The tool over the real client and server: a host whose connections are
// all held by stalled clients is waited for, and its real answer reported.
TEST_F(ControlServerTest, TheToolWaitsOutABusyHostInsteadOfReportingAState) {
  ASSERT_EQ(add(), json::object());
  server_.reset();
  ControlServerSettings few = settings();
  few.maxConnections = 2;
  // With a 500 ms deadline the held connections are dropped soon. The client, waiting up to 20
  // seconds, then gets through.
  few.readDeadline = std::chrono::milliseconds(500);
  startServer(few);
  ControlSocketClient client(few.socket, std::chrono::duration<double>(20));
  fpctl::Context context{.host = client, .timeout = fpctl::Seconds(20),
                         .location = [] { return fpctl::LocationVerdict{.eligible = true}; }};
  // Fills every slot with connections that never send, so each other connection is answered busy
  // until the deadline drops them.
  auto holdAll = [&] {
    std::vector<UniqueFd> idle;
    for (std::size_t i = 0; i < few.maxConnections; ++i) idle.push_back(connectRaw(few.socket));
    return idle;
  };

  auto idle = holdAll();
  fpctl::Output status = fpctl::cmdStatus(context);
  // Despite starting against a full host, the status reports the real registration.
  EXPECT_EQ(status.object["registered"], true) << status.object;
  EXPECT_EQ(status.exit, 0);

  // The slots are freed and filled again, so the unregister also begins against a full host.
  idle.clear();
  idle = holdAll();
  fpctl::Output removed = fpctl::cmdUnregister(context, false);
  EXPECT_EQ(removed.object["wasPresent"], true) << removed.object;
  EXPECT_EQ(removed.exit, 0);
  // Confirms that the unregister really removed the domain on the server.
  EXPECT_EQ(ask({{"op", "getDomains"}}), json({{"domains", json::array()}}));
}

// A host that stays busy past the client's wait is an error that says so.
TEST_F(ControlServerTest, AHostBusyThroughoutIsAnErrorOfTheCall) {
  server_.reset();
  ControlServerSettings one = settings();
  one.maxConnections = 1;
  // One slot, held for 20 seconds, against a client that waits 1 second, so the host stays busy
  // for the whole call.
  one.readDeadline = std::chrono::seconds(20);
  startServer(one);
  UniqueFd idle = connectRaw(one.socket);
  ControlSocketClient client(one.socket, std::chrono::duration<double>(1));
  std::promise<std::optional<Error>> added;
  client.addDomain({"ostrel", "Ostrel"}, [&](std::optional<Error> e) { added.set_value(e); });
  auto error = added.get_future().get();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, EBUSY);
  EXPECT_NE(error->localizedDescription.value_or("").find("busy"), std::string::npos);
  fpctl::Output status = fpctl::cmdStatus({.host = client, .timeout = fpctl::Seconds(20)});
  // The status fails with the tool's error code and the OS code EBUSY, rather than reporting the
  // domain as unregistered.
  EXPECT_EQ(status.exit, 9) << status.object;  // the tool's error, never "registered": false
  EXPECT_EQ(status.object["osCode"], EBUSY) << status.object;
  // Closing the held connection before teardown keeps stopping from waiting out its deadline.
  idle = UniqueFd();
}

TEST_F(ControlServerTest, TheSocketIsOursAloneAndGoneAtStop) {
  struct stat info {};
  // lstat is used so a symlink at the path would show as a link, not as its target. The socket
  // must be mode 0600 and its folder 0700.
  ASSERT_EQ(::lstat(settings().socket.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::lstat(settings().socket.parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  server_->stop();
  // symlink_status checks the path itself, so even a dangling link left behind would count as
  // present.
  EXPECT_FALSE(fs::exists(fs::symlink_status(settings().socket)));
}

TEST_F(ControlServerTest, ASecondServerIsRefusedAndAStaleSocketReplaced) {
  // A second listen on the same path fails with EADDRINUSE, and its handler is never reached.
  auto second = ControlServer::listen(settings(), [](std::string_view) { return std::string("{}"); });
  ASSERT_TRUE(std::holds_alternative<Error>(second));
  EXPECT_EQ(std::get<Error>(second).code, EADDRINUSE);
  // The refused one left the first one's socket alone.
  EXPECT_EQ(ask({{"op", "getDomains"}}), json({{"domains", json::array()}}));

  server_.reset();
  // After the stop, a regular file is put where the socket was. startServer must replace it and
  // serve again.
  std::ofstream(settings().socket) << "stale";
  startServer();
  EXPECT_EQ(ask({{"op", "getDomains"}}), json({{"domains", json::array()}}));
}

TEST_F(ControlServerTest, AnotherUsersConnectionIsClosedWithoutAReply) {
  server_.reset();
  ControlServerSettings strict = settings();
  // Only a different uid is allowed, so this process's own connection fails the peer check.
  strict.allowedUid = ::geteuid() + 1;
  startServer(strict);
  auto reply = exchange(settings().socket, R"({"op":"getDomains"})",
                        std::chrono::steady_clock::now() + std::chrono::seconds(5));
  ASSERT_TRUE(std::holds_alternative<Error>(reply));
  // Closed before reading the request: a reset or an end without a line.
  EXPECT_TRUE(std::get<Error>(reply).code == EPROTO || std::get<Error>(reply).code == ECONNRESET)
      << std::get<Error>(reply).code;
}

}  // namespace
}  // namespace ostrel::host
