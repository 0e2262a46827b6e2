#pragma once

#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "host/vault/inode_table.hpp"
#include "platform/fileprovider/item.hpp"

namespace ostrel::host {

// A value or the errno that stands instead of it.
template <class T>
struct ErrnoOr {
  std::optional<T> value{};
  int error = 0;

  static ErrnoOr failure(int errnoValue) { return ErrnoOr{.value = std::nullopt, .error = errnoValue}; }
  explicit operator bool() const { return value.has_value(); }
};

struct Child {
  std::string name{};
  Ino ino = 0;
  platform::fileprovider::ItemPtr item{};
};

// One container's children as last listed; never changed once shared. The
// index holds views of the children's names, so children come and go only
// through add(), and a copy indexes its own.
class Listing {
 public:
  Listing() = default;
  Listing(const Listing& other) : children_(other.children_) { reindex(); }
  Listing& operator=(const Listing&) = delete;

  const std::vector<Child>& children() const { return children_; }
  const Child* find(std::string_view name) const {
    auto it = byName_.find(name);
    return it == byName_.end() ? nullptr : &children_[it->second];
  }
  void reserve(std::size_t count) {
    children_.reserve(count);
    byName_.reserve(count);
  }
  // Adds the child unless its name is taken; false, and `child` as it was,
  // when it is.
  bool add(Child&& child) {
    const bool moves = children_.size() == children_.capacity();
    children_.push_back(std::move(child));
    // Short names live inside the strings, which move with the vector.
    if (moves) reindex(children_.size() - 1);
    if (byName_.try_emplace(children_.back().name, children_.size() - 1).second) return true;
    child = std::move(children_.back());
    children_.pop_back();
    return false;
  }

 private:
  void reindex(std::size_t count = std::string::npos) {
    byName_.clear();
    count = std::min(count, children_.size());
    for (std::size_t i = 0; i < count; ++i) byName_.emplace(children_[i].name, i);
  }

  std::vector<Child> children_;
  std::unordered_map<std::string_view, std::size_t> byName_;
};
using ListingPtr = std::shared_ptr<const Listing>;

// Where the host tells the kernel to forget what it cached. Never called
// from a request handler: the kernel would wait for the handler.
class KernelNotifier {
 public:
  virtual ~KernelNotifier() = default;
  virtual void entryChanged(Ino parent, const std::string& name) = 0;
  virtual void inodeChanged(Ino ino) = 0;
};

}  // namespace ostrel::host
