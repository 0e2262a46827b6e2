#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/fileprovider/item.hpp"

namespace ostrel::host {

using Ino = std::uint64_t;

// Item identifiers and the inode numbers the kernel knows them by. An
// identifier keeps its number for the life of the mount, and numbers are
// never reused, so a number the kernel still holds can never name another
// item. Each entry also holds the newest item seen for the identifier.
class InodeTable {
 public:
  static constexpr Ino rootIno = 1;

  InodeTable();

  // The number of the item's identifier (made on first sight); the item
  // becomes the entry's newest.
  Ino assign(const platform::fileprovider::ItemPtr& item);
  // The same, with the identifier the caller already asked the item for.
  Ino assign(const platform::fileprovider::ItemPtr& item, std::string identifier);
  // Room for `more` new identifiers, so a big listing numbers its items
  // without growing the table as it goes.
  void reserve(std::size_t more);
  // One past the highest number given so far.
  Ino end() const;
  // Replaces the newest item of an identifier that already has a number.
  void update(const platform::fileprovider::ItemPtr& item);
  // Gives `ino` to the item's identifier, which had no number yet, so a
  // file the kernel knows keeps its number when it becomes a vault item.
  // False, and nothing changes, when the identifier already has one.
  bool rebind(Ino ino, const platform::fileprovider::ItemPtr& item);

  std::optional<Ino> find(const std::string& identifier) const;
  std::optional<std::string> identifier(Ino ino) const;
  // Nothing for an unknown number, or one not yet given an item.
  platform::fileprovider::ItemPtr item(Ino ino) const;

 private:
  struct Entry {
    std::string identifier;
    platform::fileprovider::ItemPtr item;
  };

  // A leaf: nothing is called with it held, so any part may take it under
  // its own lock (the pending files do).
  mutable std::shared_mutex mutex_;
  // Index ino - 1. A deque never moves its entries, so the keys of byId_
  // can be views of their identifiers. Guarded by mutex_.
  std::deque<Entry> entries_;
  std::unordered_map<std::string_view, Ino> byId_;  // guarded by mutex_
};

}  // namespace ostrel::host
