#pragma once

// A session bus of the test's own and a stand-in notification service on
// it, so what the host tells the desktop can be checked as the desktop
// receives it.

#include <sys/types.h>
#include <systemd/sd-bus.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ostrel::testing {

// dbus-daemon on a socket in `dir`, activating nothing (so the machine's
// own notification service stays out); stopped by the destructor.
class PrivateSessionBus {
 public:
  explicit PrivateSessionBus(const std::filesystem::path& dir);
  ~PrivateSessionBus();
  PrivateSessionBus(const PrivateSessionBus&) = delete;
  PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

  // Empty when dbus-daemon is not installed or did not start.
  const std::string& address() const { return address_; }

 private:
  pid_t daemon_ = -1;
  std::string address_;
};

struct ReceivedCall {
  std::string member{};   // "Notify" or "CloseNotification"
  std::uint32_t id = 0;   // replaced (Notify) or closed
  std::string summary{};
  std::string body{};
  std::string desktopEntry{};
  std::int32_t timeout = 0;
};

// org.freedesktop.Notifications on the bus at `address`, answering from a
// thread of its own; ids are handed out from 41.
class StandInNotifications {
 public:
  explicit StandInNotifications(const std::string& address);
  ~StandInNotifications();
  StandInNotifications(const StandInNotifications&) = delete;
  StandInNotifications& operator=(const StandInNotifications&) = delete;

  bool ready() const { return bus_ != nullptr; }
  std::vector<ReceivedCall> received();

 private:
  static int notify(sd_bus_message* m, void* self, sd_bus_error* error);
  static int close(sd_bus_message* m, void* self, sd_bus_error* error);
  void record(ReceivedCall call);

  sd_bus* bus_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<ReceivedCall> received_;  // guarded by mutex_
  std::uint32_t nextId_ = 41;           // guarded by mutex_
};

// Points this process's session bus somewhere (empty: nowhere) until destroyed.
class SessionAddress {
 public:
  explicit SessionAddress(const std::string& address);
  ~SessionAddress();
  SessionAddress(const SessionAddress&) = delete;
  SessionAddress& operator=(const SessionAddress&) = delete;

 private:
  std::optional<std::string> previous_;
};

}  // namespace ostrel::testing
