#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/fileprovider/enumerator.hpp"

namespace ostrel {

// The working set's anchor depends on nothing but its residencies' records,
// and the replies they were decoded from (ReplyMemo's generations) name
// them. The host takes an anchor before every listing, so the same records
// are fingerprinted again and again; this remembers the last few anchors,
// which spares sorting and digesting them. Shared by the process;
// thread-safe.
class AnchorMemo {
 public:
  static constexpr std::size_t capacity = 8;

  static AnchorMemo& shared();

  // `key`: the residencies with their replies' generations, in order.
  std::optional<platform::fileprovider::SyncAnchor> find(const std::string& key) const;
  void store(std::string key, platform::fileprovider::SyncAnchor anchor);

 private:
  mutable std::mutex mutex_;  // guards entries_
  std::deque<std::pair<std::string, platform::fileprovider::SyncAnchor>> entries_;  // newest first
};

}  // namespace ostrel
