#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "host/content/content_cache.hpp"
#include "host/vault/inode_table.hpp"
#include "platform/fileprovider/item.hpp"

namespace ostrel::host {

// The bytes of files that just landed, kept in the content cache under the
// version their item creation gave, until a listing names the item. The
// companion app dates a file itself, so the listing's version differs; when
// it first shows the item with the same size, the kept copy becomes that
// version's. So an upload needs no listing of its own, and the copy is
// still found afterwards. A listing that shows another size means the vault
// changed the file: the copy is left to be replaced by a download.
class UploadedContents {
 public:
  explicit UploadedContents(ContentCache& cache) : cache_(cache) {}

  void landed(const platform::fileprovider::ItemPtr& item);
  // Takes the version of every waiting item the inode table now holds from
  // a listing; after each change check, never on a request's thread.
  void settle(const InodeTable& inodes);
  std::size_t waiting() const;
  // Its bytes are in the cache under the version its creation gave.
  bool holds(const std::string& identifier) const;

 private:
  struct Kept {
    std::string contentVersion;
    std::int64_t size = 0;
  };

  ContentCache& cache_;
  // Never held across disk I/O.
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Kept> kept_;  // by identifier; guarded by mutex_
};

}  // namespace ostrel::host
