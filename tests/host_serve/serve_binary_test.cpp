// The built `ostrel-fphost serve` as a process: one per user, gone cleanly
// on SIGTERM. No domain is registered, so nothing is mounted.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "host/daemon/serve_loop.hpp"
#include "host/commands/stop_command.hpp"

// Declared so each spawned process inherits the environment as SetUp rewrote it, with its own XDG
// folders and HOME.
extern char** environ;

namespace {

namespace host = ostrel::host;

namespace fs = std::filesystem;

// Starts the built binary with "serve" and the extra words without waiting for it. argv points
// into the strings of args, which stay alive until posix_spawn has returned. A failed spawn is
// recorded by EXPECT_EQ and leaves pid at -1.
pid_t spawnServe(const std::vector<std::string>& extra = {}) {
  std::vector<std::string> args{OSTREL_FPHOST_PATH, "serve"};
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  EXPECT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  return pid;
}

// Polls every 20 ms with WNOHANG until the child is reaped. Once patience runs out it sends
// SIGKILL, reaps the child and returns -1. A child killed by a signal also gives -1, so only a
// normal exit yields its status.
int waitExit(pid_t pid, std::chrono::seconds patience = std::chrono::seconds(10)) {
  auto until = std::chrono::steady_clock::now() + patience;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class ServeBinary : public ::testing::Test {
 protected:
  // Each test gets a folder named by its pid. XDG_RUNTIME_DIR, the state, cache and config homes
  // and HOME all point inside it, and the D-Bus session address is dropped. A spawned host
  // therefore puts its socket and state there, where socket() looks.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("serve-bin-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    for (const char* var : {"XDG_RUNTIME_DIR", "XDG_STATE_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "HOME"}) {
      ::setenv(var, (dir_ / var).c_str(), 1);
    }
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path socket() const { return dir_ / "XDG_RUNTIME_DIR" / "ostrel" / "fphost.sock"; }

  // Waits up to 250 × 20 ms, about 5 s. symlink_status reports the socket entry itself without
  // following anything.
  bool awaitSocket() {
    for (int i = 0; i < 250 && !fs::exists(fs::symlink_status(socket())); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return fs::exists(fs::symlink_status(socket()));
  }
  fs::path dir_;
};

TEST_F(ServeBinary, ASecondServeIsRefusedAndSigtermStopsTheFirstCleanly) {
  pid_t first = spawnServe({"--mount-root", (dir_ / "mnt").string()});
  ASSERT_TRUE(awaitSocket());
  // The second serve shares the environment and so the same socket, and it must exit with 75
  // (EX_TEMPFAIL in sysexits terms). Only afterwards does SIGTERM ask the first to end with 0 and
  // remove its socket.
  EXPECT_EQ(waitExit(spawnServe()), 75);
  ASSERT_EQ(::kill(first, SIGTERM), 0);
  EXPECT_EQ(waitExit(first), 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket())));
}

// However it was started (here by hand, as ostrel-fpctl does), the host
// stops at a request, so an uninstall leaves nothing running.
TEST_F(ServeBinary, StopEndsTheServeAndWaitsForIt) {
  pid_t serve = spawnServe({"--mount-root", (dir_ / "mnt").string()});
  ASSERT_TRUE(awaitSocket());
  std::ostringstream out, err;
  // runStop finds the serve through the socket, waits up to 60 s for it to go, and prints JSON
  // naming the pid it stopped.
  EXPECT_EQ(host::runStop({}, out, err, std::chrono::seconds(60)), 0) << err.str();
  EXPECT_EQ(out.str(), "{\"stopped\":true,\"pid\":" + std::to_string(serve) + "}\n");
  EXPECT_EQ(waitExit(serve), 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket())));

  std::ostringstream again;
  // With no host left, a second stop still returns 0 and reports that nothing was running, so
  // repeating it is harmless.
  EXPECT_EQ(host::runStop({}, again, err), 0);
  EXPECT_EQ(again.str(), "{\"stopped\":false,\"running\":false}\n");
}

TEST_F(ServeBinary, BadOptionsAreAUsageError) {
  // 64 is EX_USAGE; a zero change interval is refused like an unknown option.
  EXPECT_EQ(waitExit(spawnServe({"--change-interval", "0"})), 64);
  EXPECT_EQ(waitExit(spawnServe({"--bogus"})), 64);
}

TEST_F(ServeBinary, EvictNeedsAPathAndSaysWhenNoHostAnswers) {
  auto evict = [](std::vector<std::string> words) {
    words.insert(words.begin(), {OSTREL_FPHOST_PATH, "evict"});
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    EXPECT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    return waitExit(pid);
  };
  EXPECT_EQ(evict({}), 64);
  EXPECT_EQ(evict({"--all"}), 64);
  // Without a path, or with --all alone, the result is a usage error. A path with no serve running
  // gives 69, EX_UNAVAILABLE.
  EXPECT_EQ(evict({(dir_ / "file").string()}), 69);
}

// Suffixes K, G and t scale by 1024, 1024³ and 1024⁴ in either case. 99999999T would be about
// 1.1e20, past the 64-bit range of about 1.8e19, so it is refused, as are fractions, a sign, a
// trailing B, unknown units and a bare unit.
TEST(ServeOptions, TheCacheLimitIsBytesOrABinaryUnit) {
  struct Case {
    std::vector<std::string> words;
    std::optional<std::uint64_t> limit;  // none: a usage error
  };
  const Case cases[] = {
      {{"--cache-limit", "0"}, 0},
      {{"--cache-limit", "4096"}, 4096},
      {{"--cache-limit", "512K"}, std::uint64_t{512} << 10},
      {{"--cache-limit=2G"}, std::uint64_t{2} << 30},
      {{"--cache-limit", "1t"}, std::uint64_t{1} << 40},
      {{"--cache-limit"}, std::nullopt},
      {{"--cache-limit", "-1"}, std::nullopt},
      {{"--cache-limit", "1.5G"}, std::nullopt},
      {{"--cache-limit", "5MB"}, std::nullopt},
      {{"--cache-limit", "10X"}, std::nullopt},
      {{"--cache-limit", "M"}, std::nullopt},
      {{"--cache-limit", "99999999T"}, std::nullopt},
  };
  for (const Case& tested : cases) {
    auto parsed = host::parseServeOptions(tested.words);
    auto* options = std::get_if<host::ServeOptions>(&parsed);
    // A usage error leaves parseServeOptions's variant without ServeOptions; the last word labels
    // the failing case.
    ASSERT_EQ(options != nullptr, tested.limit.has_value()) << tested.words.back();
    if (options) {
      EXPECT_EQ(options->cacheLimit, tested.limit) << tested.words.back();
    }
  }
  // With no words at all, no cache limit is set.
  auto defaults = host::parseServeOptions({});
  EXPECT_EQ(std::get<host::ServeOptions>(defaults).cacheLimit, std::nullopt);
}

}  // namespace
