/*
 * Turns each user notice into bus steps, keeping only what it needs to decide: the sentence shown
 * per unreachable domain, a burst of refusals per domain and topic, and the refusals already told.
 * An unreachable notice shows a lasting availability notification unless its sentence is
 * unchanged; reachable withdraws it. A refusal not told before either starts a burst and shows at
 * once, or is held until due() is called at or after nextDue(), which then shows the whole burst
 * and opens a new window.
 */
#include "host/desktop/notice_coalescer.hpp"

#include <algorithm>

namespace ostrel::host::desktop {

namespace {

// Enough to recognise repeats for a long while; beyond it, forgetting only
// means a repeat may be told once more.
constexpr std::size_t maxSaid = 1024;
// A gathered notification quotes at most this many different sentences.
constexpr std::size_t maxSentences = 3;

std::string quoted(const std::string& name) { return "\u201C" + name + "\u201D"; }

std::string single(Topic topic, const std::string& name) {
  // For a drop of a file named a.txt the summary is the quoted name followed by "was not added".
  return quoted(name) + (topic == Topic::drops ? " was not added" : " was not moved");
}

std::string several(Topic topic, std::size_t count) {
  return std::to_string(count) + (topic == Topic::drops ? " files were not added" : " files were not moved");
}

}  // namespace

std::vector<BusStep> NoticeCoalescer::take(const std::string& domain, const UserNotice& notice,
                                           Clock::time_point now) {
  switch (notice.kind) {
    case UserNotice::Kind::unreachable: {
      auto it = unavailable_.find(domain);
      if (it != unavailable_.end() && it->second == notice.sentence) return {};
      unavailable_[domain] = notice.sentence;
      return {BusStep{.kind = BusStep::Kind::show, .domain = domain, .topic = Topic::availability,
                      .notice = Notice{.summary = domain, .body = notice.sentence, .lasting = true}}};
    }
    case UserNotice::Kind::reachable: {
      if (unavailable_.erase(domain) == 0) return {};
      // A new state: what was refused before may be refused again for a
      // reason worth hearing.
      std::erase_if(said_, [&](const Said& said) { return std::get<0>(said) == domain; });
      return {BusStep{.kind = BusStep::Kind::withdraw, .domain = domain, .topic = Topic::availability, .notice = {}}};
    }
    case UserNotice::Kind::dropRefused: return refused(domain, Topic::drops, notice, now);
    case UserNotice::Kind::moveRefused: return refused(domain, Topic::moves, notice, now);
  }
  return {};
}

std::vector<BusStep> NoticeCoalescer::refused(const std::string& domain, Topic topic, const UserNotice& notice,
                                              Clock::time_point now) {
  // Forgetting everything at the cap keeps the set bounded; the cost is a refusal told twice.
  if (said_.size() >= maxSaid) said_.clear();
  // The key is domain, topic, subject and sentence, so the same file refused for another reason is
  // still told.
  if (!said_.emplace(domain, topic, notice.subject, notice.sentence).second) return {};

  SlotKey slot{domain, topic};
  Burst& burst = bursts_[slot];
  // Only a burst whose window is still open holds the refusal; an empty or expired one starts over
  // below.
  if (!burst.refusals.empty() && now < burst.windowEnds) {
    burst.refusals.push_back({notice.subject, notice.sentence});
    burst.held = true;
    return {};
  }
  // A new window starts with just this refusal, and it is shown at once.
  burst = Burst{.refusals = {{notice.subject, notice.sentence}}, .windowEnds = now + window_, .held = false};
  return {showBurst(slot, burst)};
}

BusStep NoticeCoalescer::showBurst(const SlotKey& slot, const Burst& burst) const {
  const auto& [domain, topic] = slot;
  Notice notice;
  // With one refusal the body is the extension's sentence as it stands.
  if (burst.refusals.size() == 1) {
    notice.summary = single(topic, burst.refusals.front().subject);
    notice.body = burst.refusals.front().sentence;
  } else {
    // Refusals with sentences A, B, A, C, D give "5 files were not added" with body A, B and C on
    // their own lines, then an ellipsis, since four sentences differ.
    notice.summary = several(topic, burst.refusals.size());
    std::vector<std::string> sentences;
    for (const Refusal& refusal : burst.refusals) {
      if (std::find(sentences.begin(), sentences.end(), refusal.sentence) == sentences.end()) {
        sentences.push_back(refusal.sentence);
      }
    }
    for (std::size_t i = 0; i < sentences.size() && i < maxSentences; ++i) {
      notice.body += (i == 0 ? "" : "\n") + sentences[i];
    }
    if (sentences.size() > maxSentences) notice.body += "\n\u2026";
  }
  return BusStep{.kind = BusStep::Kind::show, .domain = domain, .topic = topic, .notice = std::move(notice)};
}

std::vector<BusStep> NoticeCoalescer::due(Clock::time_point now) {
  std::vector<BusStep> steps;
  for (auto it = bursts_.begin(); it != bursts_.end();) {
    Burst& burst = it->second;
    if (now < burst.windowEnds) {
      ++it;
      continue;
    }
    if (!burst.held) {
      // The burst is over; the next refusal starts a notification of its own.
      it = bursts_.erase(it);
      continue;
    }
    // All refusals since the first show go out again; the new window limits updates to one per
    // window.
    steps.push_back(showBurst(it->first, burst));
    burst.held = false;
    burst.windowEnds = now + window_;
    ++it;
  }
  return steps;
}

std::optional<NoticeCoalescer::Clock::time_point> NoticeCoalescer::nextDue() const {
  std::optional<Clock::time_point> next;
  for (const auto& [slot, burst] : bursts_) {
    // Bursts with nothing held count as well, so due() runs to erase them.
    if (!next || burst.windowEnds < *next) next = burst.windowEnds;
  }
  return next;
}

}  // namespace ostrel::host::desktop
