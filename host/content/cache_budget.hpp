#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel::host {

// What the copies of the content cache take on the disk, in the order they
// were last used, and which of them are being read. It only counts; the
// content cache chooses, removes the files and keeps this under its lock.
class CacheBudget {
 public:
  struct Key {
    std::string identifier;
    std::string contentVersion;
    auto operator<=>(const Key&) const = default;
  };
  // Looks a key up without copying its texts (attributes ask for each file
  // of a listing).
  struct KeyOrder {
    using is_transparent = void;
    using View = std::pair<std::string_view, std::string_view>;
    static View view(const Key& key) { return {key.identifier, key.contentVersion}; }
    static const View& view(const View& key) { return key; }
    bool operator()(const auto& a, const auto& b) const { return view(a) < view(b); }
  };
  struct Copy {
    Key key;
    std::uint64_t bytes = 0;
  };

  explicit CacheBudget(std::uint64_t limit) : limit_(limit) {}

  // A copy came in (or was found on the disk): the most recently used now.
  void add(const Key& key, std::uint64_t bytes);
  void used(const Key& key);
  void forget(const Key& key);
  std::optional<std::uint64_t> bytes(const Key& key) const { return bytes(KeyOrder::view(key)); }
  std::optional<std::uint64_t> bytes(const KeyOrder::View& key) const;
  std::vector<Key> versionsOf(const std::string& identifier) const;

  // Readers hold every version of their identifier, the one a download
  // will bring included.
  void opened(const std::string& identifier);
  void closed(const std::string& identifier);
  bool reading(const std::string& identifier) const;

  // Every copy, least recently used first.
  std::vector<Copy> oldestFirst() const { return {order_.begin(), order_.end()}; }
  // Forgets the copy unless it is being read; its bytes when it was forgotten.
  std::optional<std::uint64_t> take(const Key& key);

  std::uint64_t total() const { return total_; }
  std::uint64_t limit() const { return limit_; }
  // Of all copies; only those that may go count against the limit, so
  // within it nothing needs to be asked.
  bool over() const { return total_ > limit_; }

 private:
  std::uint64_t limit_;
  std::uint64_t total_ = 0;
  std::list<Copy> order_;  // least recently used first
  std::map<Key, std::list<Copy>::iterator, KeyOrder> copies_;
  std::map<std::string, unsigned> readers_;  // by identifier
};

}  // namespace ostrel::host
