// The real binaries together: the reference companion app with its demo
// vault, the host started by the tool, and the tool's every command.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e_support.hpp"

// Declared so the companion app inherits the test's environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace ostrel::testing;
using json = nlohmann::json;

// Each test gets its own folder holding a private install of ostrel-fpctl and ostrel-fphost, plus
// a companion app seeded with the demo vault. TearDown stops whatever host listens on the socket,
// then the companion app.
class ServeEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping returns before dir_ is set, and TearDown uses the empty dir_ to do nothing.
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/fuse is missing or not usable here";
    dir_ = fs::temp_directory_path() / ("serve-e2e-" + std::to_string(::getpid()));
    tool_ = isolatedInstall(dir_, OSTREL_FPCTL_PATH, OSTREL_FPHOST_PATH) / "ostrel-fpctl";

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The companion app's stdout goes to a file, so the wait below can look for its "ready port="
    // line.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, (dir_ / "companion.out").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string program = OSTREL_COMPANION_PATH;
    char seed[] = "--seed", demo[] = "demo";
    // posix_spawn takes non-const char pointers, so the words are copied into writable arrays.
    char* argv[] = {program.data(), seed, demo, nullptr};
    ASSERT_EQ(::posix_spawn(&companion_, argv[0], &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_TRUE(eventually([&] {
      std::ifstream out(dir_ / "companion.out");
      std::stringstream text;
      text << out.rdbuf();
      return text.str().find("ready port=") != std::string::npos;
    }));
  }

  void TearDown() override {
    if (dir_.empty()) return;
    // The host is stopped before the companion app. A mount still left is detached lazily with
    // fusermount3 -uz before remove_all walks the folder.
    stopAndWait(listenerOf(socket()));
    stopAndWait(companion_);
    if (mounted(mountPoint())) std::system(("fusermount3 -uz '" + mountPoint().string() + "'").c_str());
    fs::remove_all(dir_);
  }

  fs::path socket() const { return dir_ / "XDG_RUNTIME_DIR" / "ostrel" / "fphost.sock"; }
  fs::path mountPoint() const { return dir_ / "CloudStorage" / "Ostrel"; }

  fs::path dir_;
  fs::path tool_;
  pid_t companion_ = -1;
};

TEST_F(ServeEndToEnd, RegisterShowsTheVaultAndUnregisterKeepsWhatWasDownloaded) {
  json registered = fpctl(tool_, "register");
  ASSERT_EQ(registered["ok"], true) << registered;
  ASSERT_TRUE(eventually([&] { return mounted(mountPoint()); }));

  fs::path welcome = mountPoint() / "Device only" / "Welcome.txt";
  std::string first;
  {
    std::ifstream file(welcome);
    std::getline(file, first);
  }
  EXPECT_EQ(first, "Welcome to your Ostrel vault.");
  // Kept once the extension has described the file anew, which may come
  // after its last byte was read.
  EXPECT_TRUE(eventually([&] {
    // Sixty-four bytes hold "downloaded". A larger value or a missing one makes getxattr return
    // -1, which counts as not yet.
    char value[64];
    ssize_t n = ::getxattr(welcome.c_str(), "user.ostrel.status", value, sizeof value);
    return n > 0 && std::string(value, static_cast<std::size_t>(n)) == "downloaded";
  }));

  json status = fpctl(tool_, "status");
  EXPECT_EQ(status["registered"], true) << status;
  EXPECT_EQ(status["domains"], json::array({"ostrel"}));
  json signalled = fpctl(tool_, "signal");
  EXPECT_EQ(signalled["ok"], true) << signalled;
  // An empty failed map means no domain failed the signal.
  EXPECT_EQ(signalled["failed"], json::object());

  json removed = fpctl(tool_, "unregister");
  ASSERT_EQ(removed["ok"], true) << removed;
  // Exactly one preserved copy is expected, and it must still hold the Welcome.txt that was read
  // above.
  ASSERT_EQ(removed["preservedAt"].size(), 1u) << removed;
  fs::path kept = removed["preservedAt"][0].get<std::string>();
  EXPECT_TRUE(fs::exists(kept / "Device only" / "Welcome.txt")) << kept;
  EXPECT_FALSE(mounted(mountPoint()));
  EXPECT_EQ(fpctl(tool_, "status")["registered"], false);
}

TEST_F(ServeEndToEnd, ARestartedHostMountsTheRegisteredDomainAgain) {
  ASSERT_EQ(fpctl(tool_, "register")["ok"], true);
  ASSERT_TRUE(eventually([&] { return mounted(mountPoint()); }));
  pid_t host = listenerOf(socket());
  ASSERT_GT(host, 0);
  ::kill(host, SIGTERM);
  // The host has gone once its mount is detached and its socket file removed.
  ASSERT_TRUE(eventually([&] { return !mounted(mountPoint()) && !fs::exists(fs::symlink_status(socket())); }));
  // The old host keeps its single-server lock until it has exited.
  ASSERT_TRUE(eventually([&] { return exited(host); }));

  // Any command starts the host again, and it remounts what it kept.
  EXPECT_EQ(fpctl(tool_, "status")["registered"], true);
  // The status call above started a new host, which must mount the domain that is still
  // registered.
  EXPECT_TRUE(eventually([&] { return mounted(mountPoint()); }));
}

}  // namespace
