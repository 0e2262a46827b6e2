#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/fileprovider/enumerator.hpp"

namespace ostrel {

// A listing's anchor depends on nothing but the bytes of the replies it was
// computed from. The host takes an anchor before every listing, so a walk
// through many folders of one residency fingerprints the same bytes again
// and again; this remembers the last few anchors by a SHA-256 of those
// bytes, which costs a fraction of decoding, sorting and digesting them.
// Shared by the process; thread-safe.
class AnchorMemo {
 public:
  static constexpr std::size_t capacity = 8;

  static AnchorMemo& shared();

  // `key`: the digests of the replies, with their residencies, in order.
  std::optional<platform::fileprovider::SyncAnchor> find(const std::string& key) const;
  void store(std::string key, platform::fileprovider::SyncAnchor anchor);

 private:
  mutable std::mutex mutex_;  // guards entries_
  std::deque<std::pair<std::string, platform::fileprovider::SyncAnchor>> entries_;  // newest first
};

}  // namespace ostrel
