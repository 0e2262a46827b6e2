// The adapter against a real bus: a private dbus-daemon and a stand-in
// notification service on it.

#include "host/desktop/session_bus_notifications.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/support/session_bus.hpp"

namespace ostrel::host::desktop {
namespace {

namespace fs = std::filesystem;
using testing::PrivateSessionBus;
using testing::SessionAddress;
using testing::StandInNotifications;

class SessionBusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid in the name keeps separate test processes from sharing a folder, and removing it
    // first clears anything left by an earlier run with the same pid.
    dir_ = fs::temp_directory_path() / ("ostrel-bus-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
  }
  void TearDown() override {
    // The bus is stopped before its folder is removed under it.
    bus_.reset();
    fs::remove_all(dir_);
  }
  // The private bus's address; the test is skipped without dbus-daemon.
  std::string startBus() {
    bus_ = std::make_unique<PrivateSessionBus>(dir_);
    return bus_->address();
  }

  fs::path dir_;
  std::unique_ptr<PrivateSessionBus> bus_;
};

TEST_F(SessionBusTest, ShowsReplacesAndWithdrawsThroughTheNotificationService) {
  std::string address = startBus();
  // An empty address from startBus is how the test learns that dbus-daemon is not installed.
  if (address.empty()) GTEST_SKIP() << "dbus-daemon is not installed (scripts/install-deps.sh installs it)";
  StandInNotifications service(address);
  ASSERT_TRUE(service.ready());
  // Created before the adapter below, which is only constructed after it in this scope.
  SessionAddress session(address);

  SessionBusNotifications bus;
  auto id = bus.show(0, Notice{.summary = "Ostrel", .body = "Sign in.", .lasting = true});
  ASSERT_TRUE(id);
  // 41 is the id the test service hands out for a new notification.
  EXPECT_EQ(*id, 41u);
  // Replacing with the returned id must give that same id back.
  EXPECT_EQ(bus.show(*id, Notice{.summary = "Ostrel", .body = "Not running.", .lasting = false}), id);
  bus.withdraw(*id);

  auto received = service.received();
  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(received[0].member, "Notify");
  EXPECT_EQ(received[0].id, 0u);
  EXPECT_EQ(received[0].summary, "Ostrel");
  EXPECT_EQ(received[0].body, "Sign in.");
  EXPECT_EQ(received[0].desktopEntry, "ostrel-companion");
  // lasting = true is sent as timeout 0, and lasting = false as -1, as the next notification
  // shows.
  EXPECT_EQ(received[0].timeout, 0);  // stays until withdrawn
  EXPECT_EQ(received[1].id, 41u);
  EXPECT_EQ(received[1].timeout, -1);
  EXPECT_EQ(received[2].member, "CloseNotification");
  EXPECT_EQ(received[2].id, 41u);
}

TEST_F(SessionBusTest, NoBusOrNoServiceMeansNoNotificationAndNoError) {
  {
    // A socket path inside the test folder, where no bus has been started.
    SessionAddress nowhere("unix:path=" + (dir_ / "no-bus-here").string());
    SessionBusNotifications bus;
    EXPECT_FALSE(bus.show(0, Notice{.summary = "Ostrel", .body = "x", .lasting = false}));
    // With no bus, withdraw must simply return, with no exception and no crash.
    bus.withdraw(7);
  }
  std::string address = startBus();
  if (address.empty()) GTEST_SKIP() << "dbus-daemon is not installed";
  SessionAddress session(address);
  SessionBusNotifications bus;  // a bus, but nobody serving notifications on it
  // A bus with nobody serving notifications gives no id, just as having no bus at all does.
  EXPECT_FALSE(bus.show(0, Notice{.summary = "Ostrel", .body = "x", .lasting = false}));
}

}  // namespace
}  // namespace ostrel::host::desktop
