// What the user's desktop sees of the real binaries: the folder in the file
// managers' sidebars while it is registered, and notifications on a session
// bus of the test's own when the companion app goes away, refuses a drop
// and comes back.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e_support.hpp"
#include "tests/support/session_bus.hpp"

// `posix_spawn` is handed this process's environment. The companion therefore sees HOME, the XDG
// folders and the private bus address that SetUp set.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace ostrel::testing;
using json = nlohmann::json;

// Compared byte for byte with the notification body. The apostrophe is U+2019, not ASCII.
const std::string notRunning = "Ostrel isn\u2019t running. Open Ostrel to use this folder.";

class DesktopEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/fuse is missing or not usable here";
    dir_ = fs::temp_directory_path() / ("desktop-e2e-" + std::to_string(::getpid()));
    tool_ = isolatedInstall(dir_, OSTREL_FPCTL_PATH, OSTREL_FPHOST_PATH) / "ostrel-fpctl";
    bus_ = std::make_unique<PrivateSessionBus>(dir_ / "bus");
    // An empty address means no bus daemon could be started, so the test is skipped instead of
    // failed.
    if (bus_->address().empty()) GTEST_SKIP() << "dbus-daemon is not installed (scripts/install-deps.sh installs it)";
    service_ = std::make_unique<StandInNotifications>(bus_->address());
    ASSERT_TRUE(service_->ready());
    // The host the tool starts inherits it.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
    // Runs after the bus address is exported, so the companion inherits it as well.
    startCompanion();
  }

  // `dir_` is empty only when SetUp skipped at the /dev/fuse check. After any later skip, teardown
  // runs in full, and resetting a null `service_` is harmless.
  void TearDown() override {
    if (dir_.empty()) return;
    // The host was started by the tool, not by this process. It is found through its socket,
    // signalled, and waited on without reaping.
    if (pid_t host = listenerOf(socket()); host > 0) {
      ::kill(host, SIGTERM);
      eventually([&] { return exited(host); });
    }
    stopCompanion();
    // A lazy unmount clears a mount left behind by a host that died or hung.
    if (mounted(mountPoint())) std::system(("fusermount3 -uz '" + mountPoint().string() + "'").c_str());
    service_.reset();
    bus_.reset();
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    fs::remove_all(dir_);
  }

  // Standard output is truncated into companion.out on each start. Readiness is the "ready port="
  // line appearing there within the default 15 seconds.
  void startCompanion() {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, (dir_ / "companion.out").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string program = OSTREL_COMPANION_PATH;
    // `argv` needs non-const char pointers, so the literals are copied into writable arrays.
    char seed[] = "--seed", demo[] = "demo";
    char* argv[] = {program.data(), seed, demo, nullptr};
    ASSERT_EQ(::posix_spawn(&companion_, argv[0], &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_TRUE(eventually([&] { return readAll(dir_ / "companion.out").find("ready port=") != std::string::npos; }));
  }

  // The companion is this process's child, so the blocking `waitpid` reaps it.
  void stopCompanion() {
    if (companion_ <= 0) return;
    ::kill(companion_, SIGTERM);
    ::waitpid(companion_, nullptr, 0);
    companion_ = -1;
  }

  // The calls received so far that match.
  std::vector<ReceivedCall> calls(const std::string& member, const std::string& body = {}) {
    std::vector<ReceivedCall> found;
    for (const ReceivedCall& call : service_->received()) {
      if (call.member == member && (body.empty() || call.body == body)) found.push_back(call);
    }
    return found;
  }

  fs::path socket() const { return dir_ / "XDG_RUNTIME_DIR" / "ostrel" / "fphost.sock"; }
  fs::path mountPoint() const { return dir_ / "CloudStorage" / "Ostrel"; }
  fs::path gtkBookmarks() const { return dir_ / "XDG_CONFIG_HOME" / "gtk-3.0" / "bookmarks"; }

  fs::path dir_;
  fs::path tool_;
  std::unique_ptr<PrivateSessionBus> bus_;
  std::unique_ptr<StandInNotifications> service_;
  pid_t companion_ = -1;
};

TEST_F(DesktopEndToEnd, TheSidebarAndTheNotificationsFollowTheDomainAndTheCompanionApp) {
  ASSERT_EQ(fpctl(tool_, "register")["ok"], true);
  ASSERT_TRUE(eventually([&] { return mounted(mountPoint()); }));
  // The bookmarks file must hold exactly this one line.
  EXPECT_EQ(readAll(gtkBookmarks()), "file://" + mountPoint().string() + "\n");
  ASSERT_TRUE(fs::exists(mountPoint() / "Device only" / "Welcome.txt"));
  // While the companion is up, no notification has been sent yet.
  EXPECT_TRUE(calls("Notify").empty());

  stopCompanion();
  ASSERT_TRUE(eventually([&] { return !calls("Notify", notRunning).empty(); })) << "no notification came";
  const ReceivedCall shown = calls("Notify", notRunning).front();
  EXPECT_EQ(shown.summary, "Ostrel");
  // A timeout of 0 asks the desktop never to expire the notification.
  EXPECT_EQ(shown.timeout, 0);

  // A drop while it is away is refused, and the notification says it is
  // added by itself later: no advice to add it again, since it need not be.
  const fs::path dropped = mountPoint() / "Device only" / "minutes.txt";
  // The temporary stream writes and closes within this statement.
  std::ofstream(dropped) << "notes\n";
  std::string body;
  // Keeps the body of the last matching call. The loop polls until one arrives.
  ASSERT_TRUE(eventually([&] {
    for (const ReceivedCall& call : calls("Notify")) {
      if (call.summary == "\u201Cminutes.txt\u201D was not added") body = call.body;
    }
    return !body.empty();
  })) << "no notification of the refused drop";
  EXPECT_NE(body.find("added by itself"), std::string::npos) << body;
  EXPECT_EQ(body.find("add it again"), std::string::npos) << body;

  startCompanion();
  // Once the companion is back, the host closes the notification it showed.
  ASSERT_TRUE(eventually([&] { return !calls("CloseNotification").empty(); })) << "the notification stayed";
  char id[256];
  // The id attribute appears once the refused drop has been stored in the vault; this may take up
  // to 60 seconds.
  EXPECT_TRUE(eventually([&] { return ::getxattr(dropped.c_str(), "user.ostrel.id", id, sizeof id) > 0; },
                         std::chrono::seconds(60)))
      << "it did not land";
  EXPECT_EQ(calls("CloseNotification").front().id, 41u);  // the first shown
  // Once per state: the long outage made one availability notification.
  EXPECT_EQ(calls("Notify", notRunning).size(), 1u);

  ASSERT_EQ(fpctl(tool_, "unregister --keep=dirty")["ok"], true);
  // `readAll` also yields an empty string for a file that no longer exists, so a deleted bookmarks
  // file passes too.
  EXPECT_EQ(readAll(gtkBookmarks()), "");
}

}  // namespace
