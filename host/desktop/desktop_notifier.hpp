#pragma once

// Turns the notices of every mounted domain into desktop notifications. The
// notices arrive on request threads; the bus is spoken to from one thread
// of the notifier's own, so no request ever waits on the desktop.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "host/desktop/notice_coalescer.hpp"
#include "host/desktop/notification_bus.hpp"

namespace ostrel::host::desktop {

class DesktopNotifier {
 public:
  explicit DesktopNotifier(std::unique_ptr<NotificationBus> bus,
                           std::chrono::milliseconds window = std::chrono::seconds(3));
  // Delivers what is queued, then stops the thread.
  ~DesktopNotifier();
  DesktopNotifier(const DesktopNotifier&) = delete;
  DesktopNotifier& operator=(const DesktopNotifier&) = delete;

  // The sink of one domain; the name is what its notifications are titled.
  UserNoticeSink sinkFor(std::string domainName);
  // Returns once every notice posted so far has been decided on and what
  // it made due has been delivered; a refusal held for its window waits.
  void flush();

 private:
  struct Posted {
    std::string domain;
    UserNotice notice;
  };

  void post(std::string domain, const UserNotice& notice);
  void run();
  void deliver(const BusStep& step);

  std::unique_ptr<NotificationBus> bus_;  // the thread's alone
  NoticeCoalescer coalescer_;             // the thread's alone
  std::map<std::pair<std::string, Topic>, std::uint32_t> shown_;  // the thread's alone

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<Posted> queue_;  // guarded by mutex_
  // Domains last heard to be unavailable. Every success reports the
  // companion app reachable; only these few wake the thread.
  std::set<std::string> unavailable_;  // guarded by mutex_
  bool busy_ = false;         // guarded by mutex_; the thread is delivering
  bool stopping_ = false;     // guarded by mutex_
  std::thread thread_;
};

}  // namespace ostrel::host::desktop
