#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include "host/content/content_cache.hpp"
#include "host/content/content_fetcher.hpp"
#include "host/tree/eviction_result.hpp"
#include "host/vault/inode_table.hpp"
#include "host/listing/listing.hpp"
#include "host/writeback/write_back.hpp"

namespace ostrel::host {

// Which copies of the content cache may go. Only a "Cloud only" file's copy
// is the cache's to give up: the device residencies keep their bytes on this
// device, and a file not in the vault yet has no other copy. A copy being
// read or still downloading never goes either. It keeps no state.
class CacheEviction {
 public:
  // Finds a name in a folder of the mount, as the kernel's lookup does.
  using Lookup = std::function<ErrnoOr<struct stat>(Ino parent, const std::string& name)>;

  CacheEviction(const InodeTable& inodes, const WriteBack& writeBack, const ContentFetcher& fetcher,
                ContentCache& cache, Lookup lookup)
      : inodes_(inodes), writeBack_(writeBack), fetcher_(fetcher), cache_(cache), lookup_(std::move(lookup)) {}

  // Whether the identifier's copies may go when the cache is over its limit;
  // not while the item is unknown.
  bool evictable(const std::string& identifier) const;
  // Frees the copy of the file at `inside`, a path relative to the mount.
  EvictionResult evict(const std::filesystem::path& inside) const;

 private:
  const InodeTable& inodes_;
  const WriteBack& writeBack_;
  const ContentFetcher& fetcher_;
  ContentCache& cache_;
  const Lookup lookup_;
};

}  // namespace ostrel::host
