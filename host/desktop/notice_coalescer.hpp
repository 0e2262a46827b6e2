#pragma once

// Decides which desktop notifications to show, replace and withdraw, so that
// the user hears of each change of state once and a burst of refusals
// becomes one notification. Pure: time comes in as an argument, the bus
// steps go out as values.

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "host/desktop/user_notice.hpp"

namespace ostrel::host::desktop {

// Each domain has one notification per topic at most; a new one replaces it.
enum class Topic { availability, drops, moves };

struct Notice {
  std::string summary{};
  std::string body{};
  bool lasting = false;  // stays until withdrawn
};

struct BusStep {
  enum class Kind { show, withdraw };
  Kind kind = Kind::show;
  std::string domain{};
  Topic topic = Topic::availability;
  Notice notice{};  // for show
};

class NoticeCoalescer {
 public:
  using Clock = std::chrono::steady_clock;

  // Refusals that follow one another within `window` are gathered into one
  // notification, updated at most once per window.
  explicit NoticeCoalescer(std::chrono::milliseconds window = std::chrono::seconds(3)) : window_(window) {}

  std::vector<BusStep> take(const std::string& domain, const UserNotice& notice, Clock::time_point now);
  // The gathered refusals whose window has ended.
  std::vector<BusStep> due(Clock::time_point now);
  std::optional<Clock::time_point> nextDue() const;

 private:
  struct Refusal {
    std::string subject;
    std::string sentence;
  };
  struct Burst {
    std::vector<Refusal> refusals{};  // since the notification was first shown
    Clock::time_point windowEnds{};
    bool held = false;  // refusals came that the notification does not show yet
  };
  using SlotKey = std::pair<std::string, Topic>;
  // What was said already, so the same refusal is not told twice.
  using Said = std::tuple<std::string, Topic, std::string, std::string>;

  std::vector<BusStep> refused(const std::string& domain, Topic topic, const UserNotice& notice,
                               Clock::time_point now);
  BusStep showBurst(const SlotKey& slot, const Burst& burst) const;

  const std::chrono::milliseconds window_;
  std::map<std::string, std::string> unavailable_;  // domain: the sentence shown
  std::map<SlotKey, Burst> bursts_;
  std::set<Said> said_;
};

}  // namespace ostrel::host::desktop
