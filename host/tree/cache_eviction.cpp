/*
 * Decides whether a file's cached copy may go and frees it. evict resolves the path name by name
 * from the root through the lookup callback. It then refuses folders, files the write-back still
 * holds, files not Cloud only, downloads in progress and copies being read before the cache drops
 * the copy.
 */
#include "host/tree/cache_eviction.hpp"

#include <cerrno>
#include <cstring>

#include "extension/items/vault_file_item.hpp"
#include "extension/model/residency.hpp"
#include "host/pending/item_stat.hpp"

namespace ostrel::host {

namespace {

EvictionResult refused(int error, std::string sentence) {
  return EvictionResult{.error = error, .sentence = std::move(sentence)};
}

}  // namespace

bool CacheEviction::evictable(const std::string& identifier) const {
  auto ino = inodes_.find(identifier);
  return ino && onlyInCloud(inodes_.item(*ino));
}

EvictionResult CacheEviction::evict(const std::filesystem::path& inside) const {
  Ino ino = InodeTable::rootIno;
  struct stat found {};
  // The walk starts as a folder, so an empty path, or one of only ".", names the root and is
  // refused as a folder.
  found.st_mode = S_IFDIR;
  for (const auto& part : inside.lexically_normal()) {
    const std::string name = part.string();
    if (name.empty() || name == ".") continue;
    // A ".." left after normalisation, as from "a/../../x" giving "../x", would climb out of the
    // mount.
    if (name == "..") return refused(ENOENT, "it is not inside the folder");
    auto child = lookup_(ino, name);
    if (!child) return refused(child.error, std::strerror(child.error));
    found = *child.value;
    ino = found.st_ino;
  }
  if (S_ISDIR(found.st_mode)) return refused(EISDIR, "it is a folder; name the files whose copies should go");
  if (writeBack_.files().file(ino)) return refused(EPERM, "it is not in the vault yet, so this is its only copy");
  auto item = inodes_.item(ino);
  if (!item) return refused(ENOENT, std::strerror(ENOENT));
  if (!onlyInCloud(item)) {
    const auto* file = asVaultFile(item);
    auto residency = file ? Residency::fromSlug(file->file().residency) : std::nullopt;
    return refused(EPERM, "files in “" + std::string(residency ? residency->rawValue() : "Device only") +
                              "” stay on this device; only copies of “Cloud only” files are freed");
  }
  const std::string identifier = item->itemIdentifier();
  if (fetcher_.progress(identifier)) return refused(EBUSY, "it is still downloading");
  auto freed = cache_.evict(identifier);
  switch (freed.outcome) {
    case ContentCache::Eviction::reading:
      return refused(EBUSY, "it is open for reading");
    // No copy is not a refusal: error stays 0 and hadCopy false.
    case ContentCache::Eviction::notCached:
      return EvictionResult{};
    case ContentCache::Eviction::evicted:
      break;
  }
  return EvictionResult{.hadCopy = true, .bytes = freed.bytes};
}

}  // namespace ostrel::host
