#pragma once

#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "host/listing/listing.hpp"

namespace ostrel::host {

// Names in containers and what each stands for (a key or an identifier).
// Not thread-safe: its owner's lock guards it. Its owner keeps the entries
// by what the names stand for, each with the inode number it is known by.
class NameIndex {
 public:
  using Names = std::map<std::string, std::string>;

  const std::string* find(const std::string& container, const std::string& name) const {
    auto names = byContainer_.find(container);
    if (names == byContainer_.end()) return nullptr;
    auto it = names->second.find(name);
    return it == names->second.end() ? nullptr : &it->second;
  }
  // Nothing when the container has no names.
  const Names* names(const std::string& container) const {
    auto it = byContainer_.find(container);
    return it == byContainer_.end() ? nullptr : &it->second;
  }
  bool contains(const std::string& container, const std::string& name) const { return find(container, name); }
  // The entry of `entries` the name stands for, or null.
  template <class Entries>
  auto* entry(Entries& entries, const std::string& container, const std::string& name) const {
    const std::string* value = find(container, name);
    return value ? &entries.at(*value) : nullptr;
  }
  // A container's entries as a listing shows them.
  template <class Entries>
  std::vector<Child> children(const Entries& entries, const std::string& container, const InodeTable& inodes) const {
    std::vector<Child> found;
    if (const Names* named = names(container)) {
      for (const auto& [name, value] : *named) {
        Ino ino = entries.at(value).ino;
        found.push_back(Child{.name = name, .ino = ino, .item = inodes.item(ino)});
      }
    }
    return found;
  }
  void add(const std::string& container, const std::string& name, std::string value) {
    byContainer_[container][name] = std::move(value);
  }
  void erase(const std::string& container, const std::string& name) {
    auto names = byContainer_.find(container);
    if (names == byContainer_.end()) return;
    names->second.erase(name);
    if (names->second.empty()) byContainer_.erase(names);
  }

 private:
  std::unordered_map<std::string, Names> byContainer_;
};

}  // namespace ostrel::host
