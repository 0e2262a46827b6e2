#include "companion/listing_cache.hpp"

#include "companion/routes/replies.hpp"

namespace ostrel::companion {

std::string listingJson(const std::vector<FileRecord>& records) {
  // Each record goes through the one place that says what a record looks
  // like; only the frame around them is joined here.
  std::string out = R"({"ok":true,"files":[)";
  out.reserve(out.size() + records.size() * 180 + 2);
  bool first = true;
  for (const auto& record : records) {
    if (!first) out += ',';
    first = false;
    out += recordJson(record).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  out += "]}";
  return out;
}

ListingCache::Body ListingCache::current(std::size_t slot, std::uint64_t change) {
  std::lock_guard lock(mutex_);
  const Entry& entry = entries_[slot];
  return entry.body && entry.change >= change ? entry.body : nullptr;
}

ListingCache::Body ListingCache::reply(Residency residency) {
  auto slot = static_cast<std::size_t>(residency);
  std::uint64_t wanted = index_.change(residency);
  if (Body body = current(slot, wanted)) return body;

  std::lock_guard build(building_[slot]);
  // Whoever held the lock before may have built what we need.
  if (Body body = current(slot, wanted)) return body;
  auto snapshot = index_.snapshot(residency);
  auto body = std::make_shared<const std::string>(listingJson(snapshot.records));
  std::lock_guard lock(mutex_);
  Entry& entry = entries_[slot];
  if (!entry.body || snapshot.change >= entry.change) entry = {snapshot.change, body};
  return body;
}

}  // namespace ostrel::companion
