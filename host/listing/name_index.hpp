#pragma once

#include <map>
#include <string>
#include <unordered_map>

namespace ostrel::host {

// Names in containers and what each stands for (a key or an identifier).
// Not thread-safe: its owner's lock guards it.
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
