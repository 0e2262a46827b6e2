#include "tests/support/session_bus.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

extern char** environ;

namespace ostrel::testing {

namespace fs = std::filesystem;

PrivateSessionBus::PrivateSessionBus(const fs::path& dir) {
  fs::create_directories(dir);
  const std::string socket = (dir / "bus").string();
  const fs::path config = dir / "bus.conf";
  std::ofstream(config) << "<busconfig><type>session</type><listen>unix:path=" << socket
                        << "</listen><policy context=\"default\"><allow send_destination=\"*\"/>"
                           "<allow receive_sender=\"*\"/><allow own=\"*\"/></policy></busconfig>\n";
  std::string option = "--config-file=" + config.string();
  const char* argv[] = {"dbus-daemon", option.c_str(), "--nofork", "--nopidfile", nullptr};
  // On spawn failure, daemon_ stays -1 so the destructor kills nothing, and address_ stays empty.
  if (::posix_spawnp(&daemon_, "dbus-daemon", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
    daemon_ = -1;
    return;
  }
  // Polls up to 500 times at 10 ms, about 5 s, for the daemon to create its socket. If it never
  // appears, address_ stays empty.
  for (int i = 0; i < 500 && !fs::exists(socket); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (fs::exists(socket)) address_ = "unix:path=" + socket;
}

PrivateSessionBus::~PrivateSessionBus() {
  // Returns early when no daemon was spawned. Otherwise it waits for the daemon after SIGTERM, so
  // it does not linger as a zombie.
  if (daemon_ <= 0) return;
  ::kill(daemon_, SIGTERM);
  ::waitpid(daemon_, nullptr, 0);
}

namespace {

const sd_bus_vtable* notificationsVtable(sd_bus_message_handler_t notify, sd_bus_message_handler_t close) {
  // Static so it outlives the object registration that refers to it. It is built once, from the
  // handlers passed on the first call.
  static const sd_bus_vtable vtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", notify, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("CloseNotification", "u", "", close, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_VTABLE_END,
  };
  return vtable;
}

}  // namespace

StandInNotifications::StandInNotifications(const std::string& address) {
  if (address.empty()) return;
  sd_bus* bus = nullptr;
  if (sd_bus_new(&bus) < 0) return;
  sd_bus_set_address(bus, address.c_str());
  // Marks the connection as a bus client, so sd_bus_start registers with the daemon and the name
  // request below is possible.
  sd_bus_set_bus_client(bus, 1);
  if (sd_bus_start(bus) < 0 ||
      sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                               notificationsVtable(notify, close), this) < 0 ||
      sd_bus_request_name(bus, "org.freedesktop.Notifications", 0) < 0) {
    // Any failed step releases the connection and leaves bus_ null, so ready() reports false and
    // no thread is started.
    sd_bus_flush_close_unref(bus);
    return;
  }
  bus_ = bus;
  thread_ = std::thread([this] {
    while (!stop_) {
      // Keeps processing while messages are handled, and only blocks in sd_bus_wait, for at most
      // 50 ms, once the queue is empty. That lets stop_ be noticed within roughly that delay.
      if (sd_bus_process(bus_, nullptr) > 0) continue;
      sd_bus_wait(bus_, 50'000);
    }
  });
}

StandInNotifications::~StandInNotifications() {
  stop_ = true;
  // Joins before releasing the bus, so the thread is never inside sd_bus_process on a freed
  // connection.
  if (thread_.joinable()) thread_.join();
  sd_bus_flush_close_unref(bus_);
}

std::vector<ReceivedCall> StandInNotifications::received() {
  std::lock_guard lock(mutex_);
  return received_;
}

void StandInNotifications::record(ReceivedCall call) {
  std::lock_guard lock(mutex_);
  received_.push_back(std::move(call));
}

int StandInNotifications::notify(sd_bus_message* m, void* self, sd_bus_error*) {
  ReceivedCall call{.member = "Notify"};
  const char *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
  // Reads app name, replaces id, icon, summary and body. Only the id and texts are kept; the
  // action list is skipped next.
  sd_bus_message_read(m, "susss", &app, &call.id, &icon, &summary, &body);
  call.summary = summary ? summary : "";
  call.body = body ? body : "";
  sd_bus_message_skip(m, "as");
  sd_bus_message_enter_container(m, 'a', "{sv}");
  // Walks the hints dictionary entry by entry, keeping only desktop-entry as a string and skipping
  // every other variant.
  while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
    const char* key = nullptr;
    sd_bus_message_read(m, "s", &key);
    if (key && std::string(key) == "desktop-entry") {
      const char* entry = nullptr;
      sd_bus_message_read(m, "v", "s", &entry);
      call.desktopEntry = entry ? entry : "";
    } else {
      sd_bus_message_skip(m, "v");
    }
    sd_bus_message_exit_container(m);
  }
  sd_bus_message_exit_container(m);
  sd_bus_message_read(m, "i", &call.timeout);

  auto* service = static_cast<StandInNotifications*>(self);
  std::uint32_t id = call.id;
  {
    std::lock_guard lock(service->mutex_);
    // A replaces id of 0 asks for a new notification and takes the next counter value, for example
    // 41 and then 42. A non-zero id is returned unchanged as a replacement. The recorded call
    // keeps the id as sent.
    if (id == 0) id = service->nextId_++;
  }
  service->record(std::move(call));
  return sd_bus_reply_method_return(m, "u", id);
}

int StandInNotifications::close(sd_bus_message* m, void* self, sd_bus_error*) {
  ReceivedCall call{.member = "CloseNotification"};
  // Records only the id asked to close and replies with no values.
  sd_bus_message_read(m, "u", &call.id);
  static_cast<StandInNotifications*>(self)->record(std::move(call));
  return sd_bus_reply_method_return(m, "");
}

SessionAddress::SessionAddress(const std::string& address) {
  // Saves any earlier value so the destructor can put it back, or remove the variable if none was
  // set.
  if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) previous_ = old;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
}

SessionAddress::~SessionAddress() {
  if (previous_) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", previous_->c_str(), 1);
  } else {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
}

}  // namespace ostrel::testing
