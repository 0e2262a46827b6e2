/*
 * A process-wide memo of at most capacity anchors, newest first, behind one mutex; lookups scan
 * the entries linearly for an exact key.
 */
#include "extension/items/anchor_memo.hpp"

#include <algorithm>

namespace ostrel {

AnchorMemo& AnchorMemo::shared() {
  static AnchorMemo memo;
  return memo;
}

std::optional<platform::fileprovider::SyncAnchor> AnchorMemo::find(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& entry) { return entry.first == key; });
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void AnchorMemo::store(std::string key, platform::fileprovider::SyncAnchor anchor) {
  std::lock_guard lock(mutex_);
  // Dropping any earlier entry first keeps keys unique, so storing a known key again moves it to
  // the front.
  std::erase_if(entries_, [&](const auto& entry) { return entry.first == key; });
  entries_.emplace_front(std::move(key), std::move(anchor));
  if (entries_.size() > capacity) entries_.pop_back();
}

}  // namespace ostrel
