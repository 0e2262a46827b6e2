// The adapter against a real bus: a private dbus-daemon and a stand-in
// notification service on it, so the calls are checked as the desktop
// would receive them.

#include "host/desktop/session_bus_notifications.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

extern char** environ;

namespace ostrel::host::desktop {
namespace {

namespace fs = std::filesystem;

struct Received {
  std::string member;
  std::uint32_t id = 0;  // replaced, or closed
  std::string summary{}, body{}, desktopEntry{};
  std::int32_t timeout = 0;
};

// org.freedesktop.Notifications on the given bus, answering from its own
// thread and keeping what it was told.
class StandInService {
 public:
  explicit StandInService(const std::string& address) {
    sd_bus* bus = nullptr;
    if (sd_bus_new(&bus) < 0) return;
    sd_bus_set_address(bus, address.c_str());
    sd_bus_set_bus_client(bus, 1);
    if (sd_bus_start(bus) < 0 ||
        sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                 vtable, this) < 0 ||
        sd_bus_request_name(bus, "org.freedesktop.Notifications", 0) < 0) {
      sd_bus_flush_close_unref(bus);
      return;
    }
    bus_ = bus;
    thread_ = std::thread([this] {
      while (!stop_) {
        if (sd_bus_process(bus_, nullptr) > 0) continue;
        sd_bus_wait(bus_, 50'000);
      }
    });
  }
  ~StandInService() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    sd_bus_flush_close_unref(bus_);
  }
  bool ready() const { return bus_ != nullptr; }
  std::vector<Received> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  static int notify(sd_bus_message* m, void* self, sd_bus_error*) {
    Received r{.member = "Notify"};
    const char *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    sd_bus_message_read(m, "susss", &app, &r.id, &icon, &summary, &body);
    r.summary = summary;
    r.body = body;
    sd_bus_message_skip(m, "as");
    sd_bus_message_enter_container(m, 'a', "{sv}");
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
      const char* key = nullptr;
      sd_bus_message_read(m, "s", &key);
      if (std::string(key) == "desktop-entry") {
        const char* entry = nullptr;
        sd_bus_message_read(m, "v", "s", &entry);
        r.desktopEntry = entry;
      } else {
        sd_bus_message_skip(m, "v");
      }
      sd_bus_message_exit_container(m);
    }
    sd_bus_message_exit_container(m);
    sd_bus_message_read(m, "i", &r.timeout);
    auto* service = static_cast<StandInService*>(self);
    std::uint32_t id = r.id != 0 ? r.id : 41 + static_cast<std::uint32_t>(service->received().size());
    {
      std::lock_guard lock(service->mutex_);
      service->received_.push_back(r);
    }
    return sd_bus_reply_method_return(m, "u", id);
  }
  static int close(sd_bus_message* m, void* self, sd_bus_error*) {
    Received r{.member = "CloseNotification"};
    sd_bus_message_read(m, "u", &r.id);
    auto* service = static_cast<StandInService*>(self);
    {
      std::lock_guard lock(service->mutex_);
      service->received_.push_back(r);
    }
    return sd_bus_reply_method_return(m, "");
  }
  static constexpr sd_bus_vtable vtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", notify, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("CloseNotification", "u", "", close, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_VTABLE_END,
  };

  sd_bus* bus_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Received> received_;  // guarded by mutex_
};

// Points the session bus of this process somewhere for one test.
class SessionAddress {
 public:
  explicit SessionAddress(const std::string& address) {
    if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) previous_ = old;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  }
  ~SessionAddress() {
    if (previous_) {
      ::setenv("DBUS_SESSION_BUS_ADDRESS", previous_->c_str(), 1);
    } else {
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
  }

 private:
  std::optional<std::string> previous_;
};

class SessionBusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("ostrel-bus-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    if (daemon_ > 0) {
      ::kill(daemon_, SIGTERM);
      ::waitpid(daemon_, nullptr, 0);
    }
    fs::remove_all(dir_);
  }
  // A private bus that activates nothing, so whatever notification service
  // the machine has stays out of it; its address, or empty when
  // dbus-daemon is missing.
  std::string startDaemon() {
    std::string socket = (dir_ / "bus").string();
    fs::path config = dir_ / "bus.conf";
    std::ofstream(config) << "<busconfig><type>session</type><listen>unix:path=" << socket
                          << "</listen><policy context=\"default\"><allow send_destination=\"*\"/><allow receive_sender=\"*\"/>"
                             "<allow own=\"*\"/></policy></busconfig>\n";
    std::string option = "--config-file=" + config.string();
    const char* argv[] = {"dbus-daemon", option.c_str(), "--nofork", "--nopidfile", nullptr};
    if (::posix_spawnp(&daemon_, "dbus-daemon", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
      daemon_ = -1;
      return {};
    }
    for (int i = 0; i < 500 && !fs::exists(socket); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return fs::exists(socket) ? "unix:path=" + socket : std::string();
  }

  fs::path dir_;
  pid_t daemon_ = -1;
};

TEST_F(SessionBusTest, ShowsReplacesAndWithdrawsThroughTheNotificationService) {
  std::string address = startDaemon();
  if (address.empty()) GTEST_SKIP() << "dbus-daemon is not installed (scripts/install-deps.sh installs it)";
  StandInService service(address);
  ASSERT_TRUE(service.ready());
  SessionAddress session(address);

  SessionBusNotifications bus;
  auto id = bus.show(0, Notice{.summary = "Ostrel", .body = "Sign in.", .lasting = true});
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, 41u);
  EXPECT_EQ(bus.show(*id, Notice{.summary = "Ostrel", .body = "Not running.", .lasting = false}), id);
  bus.withdraw(*id);

  auto received = service.received();
  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(received[0].member, "Notify");
  EXPECT_EQ(received[0].id, 0u);
  EXPECT_EQ(received[0].summary, "Ostrel");
  EXPECT_EQ(received[0].body, "Sign in.");
  EXPECT_EQ(received[0].desktopEntry, "ostrel-companion");
  EXPECT_EQ(received[0].timeout, 0);  // stays until withdrawn
  EXPECT_EQ(received[1].id, 41u);
  EXPECT_EQ(received[1].timeout, -1);
  EXPECT_EQ(received[2].member, "CloseNotification");
  EXPECT_EQ(received[2].id, 41u);
}

TEST_F(SessionBusTest, NoBusOrNoServiceMeansNoNotificationAndNoError) {
  {
    SessionAddress nowhere("unix:path=" + (dir_ / "no-bus-here").string());
    SessionBusNotifications bus;
    EXPECT_FALSE(bus.show(0, Notice{.summary = "Ostrel", .body = "x", .lasting = false}));
    bus.withdraw(7);
  }
  std::string address = startDaemon();
  if (address.empty()) GTEST_SKIP() << "dbus-daemon is not installed";
  SessionAddress session(address);
  SessionBusNotifications bus;  // a bus, but nobody serving notifications on it
  EXPECT_FALSE(bus.show(0, Notice{.summary = "Ostrel", .body = "x", .lasting = false}));
}

}  // namespace
}  // namespace ostrel::host::desktop
