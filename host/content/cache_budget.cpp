/*
 * Keeps the byte count of each cached copy in a list ordered by last use, plus a map from key to
 * list node, so lookup, touch and removal need no scan. A separate per-identifier count of open
 * readers lets take refuse copies being read.
 */
#include "host/content/cache_budget.hpp"

namespace ostrel::host {

void CacheBudget::add(const Key& key, std::uint64_t bytes) {
  // Forgetting first makes a repeated add replace the old size instead of counting it twice.
  forget(key);
  order_.push_back(Copy{.key = key, .bytes = bytes});
  copies_.emplace(key, std::prev(order_.end()));
  total_ += bytes;
}

void CacheBudget::used(const Key& key) {
  // splice moves the node to the most recent end without invalidating list iterators, so the map
  // entry stays correct.
  if (auto it = copies_.find(key); it != copies_.end()) order_.splice(order_.end(), order_, it->second);
}

void CacheBudget::forget(const Key& key) {
  auto it = copies_.find(key);
  if (it == copies_.end()) return;
  total_ -= it->second->bytes;
  order_.erase(it->second);
  copies_.erase(it);
}

std::optional<std::uint64_t> CacheBudget::bytes(const KeyOrder::View& key) const {
  auto it = copies_.find(key);
  if (it == copies_.end()) return std::nullopt;
  return it->second->bytes;
}

std::vector<CacheBudget::Key> CacheBudget::versionsOf(const std::string& identifier) const {
  std::vector<Key> found;
  // Keys sort by identifier then version, and the empty version sorts first, so this starts at the
  // identifier's first key.
  for (auto it = copies_.lower_bound(KeyOrder::View{identifier, ""});
       it != copies_.end() && it->first.identifier == identifier;
       ++it) {
    found.push_back(it->first);
  }
  return found;
}

void CacheBudget::opened(const std::string& identifier) { ++readers_[identifier]; }

void CacheBudget::closed(const std::string& identifier) {
  auto it = readers_.find(identifier);
  if (it != readers_.end() && --it->second == 0) readers_.erase(it);
}

bool CacheBudget::reading(const std::string& identifier) const { return readers_.count(identifier) != 0; }

std::optional<std::uint64_t> CacheBudget::take(const Key& key) {
  if (reading(key.identifier)) return std::nullopt;
  auto size = bytes(key);
  if (size) forget(key);
  return size;
}

}  // namespace ostrel::host
