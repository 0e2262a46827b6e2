#pragma once

#include <cstdint>
#include <optional>

#include "host/desktop/notice_coalescer.hpp"

namespace ostrel::host::desktop {

// Where notifications go: the desktop's notification service, or a fake.
// Only the notifier's own thread calls it.
class NotificationBus {
 public:
  virtual ~NotificationBus() = default;
  // Shows the notice in place of `replaces` (0: a new one); the id the
  // desktop gave it, or nothing when no desktop took it.
  virtual std::optional<std::uint32_t> show(std::uint32_t replaces, const Notice& notice) = 0;
  virtual void withdraw(std::uint32_t id) = 0;
};

}  // namespace ostrel::host::desktop
