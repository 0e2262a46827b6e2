/*
 * Maps item identifiers to inode numbers that only grow. A deque of entries is indexed by ino - 1,
 * and a hash map from views of those identifiers points back to the number. The constructor puts
 * the root at number 1. Readers take the shared lock and writers take the unique one, and no entry
 * is ever removed.
 */
#include "host/vault/inode_table.hpp"

#include <algorithm>
#include <mutex>

namespace ostrel::host {

namespace fp = platform::fileprovider;

InodeTable::InodeTable() {
  // The root entry sits at index 0, so rootIno maps to it; its item stays null until assign or
  // update gives it one.
  entries_.push_back(Entry{.identifier = std::string(fp::rootContainer), .item = nullptr});
  // The key views the string inside the deque element; push_back never moves existing elements, so
  // the view stays valid.
  byId_.emplace(entries_.back().identifier, rootIno);
}

Ino InodeTable::assign(const fp::ItemPtr& item) { return assign(item, item->itemIdentifier()); }

Ino InodeTable::assign(const fp::ItemPtr& item, std::string identifier) {
  std::unique_lock lock(mutex_);
  if (auto it = byId_.find(identifier); it != byId_.end()) {
    // A known identifier keeps its number and only its item is refreshed.
    entries_[it->second - 1].item = item;
    return it->second;
  }
  entries_.push_back(Entry{.identifier = std::move(identifier), .item = item});
  // The number is the new size: after the root alone, the first item gets 2.
  Ino ino = entries_.size();
  byId_.emplace(entries_.back().identifier, ino);
  return ino;
}

void InodeTable::reserve(std::size_t more) {
  std::unique_lock lock(mutex_);
  const std::size_t wanted = byId_.size() + more;
  // Growing by what each listing needs would rehash the whole table for
  // every folder of a big working set.
  if (wanted > byId_.max_load_factor() * static_cast<float>(byId_.bucket_count())) {
    // With 1000 identifiers, growing past capacity by 10 reserves room for 2000, not 1010.
    byId_.reserve(std::max(wanted, 2 * byId_.size()));
  }
}

Ino InodeTable::end() const {
  std::shared_lock lock(mutex_);
  // Numbering starts at 1, so with only the root, end is 2.
  return entries_.size() + 1;
}

bool InodeTable::rebind(Ino ino, const fp::ItemPtr& item) {
  // The identifier is asked before locking, so the item's code never runs under mutex_.
  std::string id = item->itemIdentifier();
  std::unique_lock lock(mutex_);
  // This refuses 0, numbers not yet given, and identifiers that already have a number.
  if (ino == 0 || ino > entries_.size() || byId_.count(id)) return false;
  Entry& entry = entries_[ino - 1];
  // The key is a view of the entry's identifier: out before it changes.
  byId_.erase(entry.identifier);
  entry.identifier = std::move(id);
  entry.item = item;
  // The old identifier loses its number, so find on it now answers nothing.
  byId_.emplace(entry.identifier, ino);
  return true;
}

void InodeTable::update(const fp::ItemPtr& item) {
  std::string id = item->itemIdentifier();
  std::unique_lock lock(mutex_);
  // An identifier without a number is ignored; no number is made here.
  if (auto it = byId_.find(id); it != byId_.end()) entries_[it->second - 1].item = item;
}

std::optional<Ino> InodeTable::find(const std::string& identifier) const {
  std::shared_lock lock(mutex_);
  auto it = byId_.find(identifier);
  if (it == byId_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> InodeTable::identifier(Ino ino) const {
  std::shared_lock lock(mutex_);
  if (ino == 0 || ino > entries_.size()) return std::nullopt;
  return entries_[ino - 1].identifier;
}

fp::ItemPtr InodeTable::item(Ino ino) const {
  std::shared_lock lock(mutex_);
  if (ino == 0 || ino > entries_.size()) return nullptr;
  return entries_[ino - 1].item;
}

}  // namespace ostrel::host
