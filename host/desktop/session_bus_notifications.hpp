#pragma once

// The desktop's notification service (org.freedesktop.Notifications) on the
// user's session bus, through sd-bus. Without a session bus, or without a
// service on it, notifications go nowhere and nothing else changes.

#include <chrono>
#include <memory>

#include "host/desktop/notification_bus.hpp"

struct sd_bus;

namespace ostrel::host::desktop {

class SessionBusNotifications final : public NotificationBus {
 public:
  SessionBusNotifications();
  ~SessionBusNotifications() override;
  SessionBusNotifications(const SessionBusNotifications&) = delete;
  SessionBusNotifications& operator=(const SessionBusNotifications&) = delete;

  std::optional<std::uint32_t> show(std::uint32_t replaces, const Notice& notice) override;
  void withdraw(std::uint32_t id) override;

 private:
  sd_bus* connected();
  void failed(const char* what, int code, const char* message);

  sd_bus* bus_ = nullptr;
  // A session may gain a bus later (a host started before the desktop), so
  // connecting is tried again, though not for every notice.
  std::chrono::steady_clock::time_point retryAfter_{};
  bool quiet_ = false;  // the last failure was logged; say nothing until one works
};

}  // namespace ostrel::host::desktop
