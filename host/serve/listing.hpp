#pragma once

#include <sys/types.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "host/serve/inode_table.hpp"
#include "platform/fileprovider/item.hpp"

namespace ostrel::host {

// A value or the errno that stands instead of it.
template <class T>
struct Result {
  std::optional<T> value{};
  int error = 0;

  static Result failure(int errnoValue) { return Result{.value = std::nullopt, .error = errnoValue}; }
  explicit operator bool() const { return value.has_value(); }
};

struct Child {
  std::string name{};
  Ino ino = 0;
  platform::fileprovider::ItemPtr item{};
};

// One container's children as last listed; never changed once built.
struct Listing {
  std::vector<Child> children{};
  std::unordered_map<std::string, std::size_t> byName{};

  const Child* find(const std::string& name) const {
    auto it = byName.find(name);
    return it == byName.end() ? nullptr : &children[it->second];
  }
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
