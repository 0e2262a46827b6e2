/*
 * Sends notices to the desktop's notification service over sd-bus, opening the user bus only when
 * a call needs it and reopening one that closed. A failed open blocks further attempts for 30
 * seconds. Every failure goes through failed(), which logs once until a show succeeds; Error and
 * Reply free their sd-bus values on scope exit.
 */
#include "host/desktop/session_bus_notifications.hpp"

#include <systemd/sd-bus.h>

#include <cstring>

#include "platform/log.hpp"

namespace ostrel::host::desktop {

namespace {

constexpr const char* service = "org.freedesktop.Notifications";
constexpr const char* objectPath = "/org/freedesktop/Notifications";
constexpr const char* appName = "Ostrel";
constexpr const char* appIcon = "dialog-warning";
// The companion app's desktop entry: notification services group by it.
constexpr const char* desktopEntry = "ostrel-companion";
// Five seconds, in microseconds as sd-bus takes it.
constexpr std::uint64_t callTimeoutUsec = 5'000'000;
constexpr std::chrono::seconds reconnectPause{30};

struct Error {
  sd_bus_error value = SD_BUS_ERROR_NULL;
  ~Error() { sd_bus_error_free(&value); }
};

struct Reply {
  sd_bus_message* value = nullptr;
  ~Reply() { sd_bus_message_unref(value); }
};

}  // namespace

SessionBusNotifications::SessionBusNotifications() = default;

SessionBusNotifications::~SessionBusNotifications() { sd_bus_flush_close_unref(bus_); }

sd_bus* SessionBusNotifications::connected() {
  if (bus_ && sd_bus_is_open(bus_) > 0) return bus_;
  // Releases a closed bus; sd_bus_flush_close_unref returns null, so bus_ is cleared even when no
  // retry follows.
  bus_ = sd_bus_flush_close_unref(bus_);
  const auto now = std::chrono::steady_clock::now();
  if (now < retryAfter_) return nullptr;
  sd_bus* bus = nullptr;
  // sd-bus returns a negative errno, hence -r for strerror.
  if (int r = sd_bus_open_user(&bus); r < 0) {
    retryAfter_ = now + reconnectPause;
    failed("no session bus", -r, nullptr);
    return nullptr;
  }
  sd_bus_set_method_call_timeout(bus, callTimeoutUsec);
  bus_ = bus;
  return bus_;
}

void SessionBusNotifications::failed(const char* what, int code, const char* message) {
  if (quiet_) return;
  // Logs only the first failure of a run.
  quiet_ = true;
  platform::providerLog().info("desktop notifications are off for now: {}: {}", what,
                               message ? message : std::strerror(code));
}

std::optional<std::uint32_t> SessionBusNotifications::show(std::uint32_t replaces, const Notice& notice) {
  sd_bus* bus = connected();
  if (!bus) return std::nullopt;
  Error error;
  Reply reply;
  // Urgency normal; a lasting notice never expires (0), the others take
  // the service's own time (-1).
  int r = sd_bus_call_method(bus, service, objectPath, service, "Notify", &error.value, &reply.value,
                             "susssasa{sv}i", appName, replaces, appIcon, notice.summary.c_str(),
                             notice.body.c_str(), 0, 2, "urgency", "y", 1, "desktop-entry", "s", desktopEntry,
                             notice.lasting ? 0 : -1);
  std::uint32_t id = 0;
  // The reply carries the id the service gave the notification, which a later show can replace.
  if (r >= 0) r = sd_bus_message_read(reply.value, "u", &id);
  if (r < 0) {
    failed("Notify", -r, sd_bus_error_is_set(&error.value) ? error.value.message : nullptr);
    return std::nullopt;
  }
  // Only a successful show ends the quiet; withdraw never does.
  quiet_ = false;
  return id;
}

void SessionBusNotifications::withdraw(std::uint32_t id) {
  sd_bus* bus = connected();
  if (!bus) return;
  Error error;
  int r = sd_bus_call_method(bus, service, objectPath, service, "CloseNotification", &error.value, nullptr, "u", id);
  // The service's own error message is preferred over the errno text.
  if (r < 0) failed("CloseNotification", -r, sd_bus_error_is_set(&error.value) ? error.value.message : nullptr);
}

}  // namespace ostrel::host::desktop
