#pragma once

// What a removal of the domain keeps: files copied out of the host's folders
// to where the user finds them.

#include <cstddef>
#include <filesystem>
#include <utility>
#include <vector>

#include "host/content/content_cache.hpp"
#include "host/vault/inode_table.hpp"
#include "host/listing/listing_cache.hpp"

namespace ostrel::host {

// Copies each (path below `destination`, file) pair. With `mustKeep` a copy
// that fails throws, so the caller stops the removal and loses nothing;
// without, it is logged and skipped. The number copied.
std::size_t copyOut(const std::vector<std::pair<std::filesystem::path, std::filesystem::path>>& files,
                    const std::filesystem::path& destination, bool mustKeep);

// Copies every downloaded file to its path below the mount point (under its
// identifier when it has no name the host knows). Files cached by an earlier
// run are named from a listing of the top level and the working set.
std::size_t preserveDownloads(const ContentCache& cache, const InodeTable& inodes, ListingCache& listings,
                              const std::filesystem::path& destination);

}  // namespace ostrel::host
