#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>

#include "host/serve/inode_table.hpp"
#include "platform/fileprovider/item.hpp"

namespace ostrel::host {

// Who owns everything in the folder, and the time folders show (they have
// none of their own).
struct Owner {
  uid_t uid = 0;
  gid_t gid = 0;
  timespec folderTime{};
};

// A vault item's attributes as the kernel sees them: files read-only with
// the vault's size and date, folders (and the root, given no item) 0755.
// Blocks count what is on this device, so `du` adds up the local disk: the
// whole size of a file of a device residency; of a "Cloud only" file what
// its cached copy takes (`cachedBytes`), none while it has no copy.
struct stat vaultItemStat(Ino ino, const platform::fileprovider::ItemPtr& item, const Owner& owner,
                          std::optional<std::uint64_t> cachedBytes = std::nullopt);

// A file whose bytes the vault keeps only in the cloud: a copy of it here is
// the content cache's to keep or evict.
bool onlyInCloud(const platform::fileprovider::ItemPtr& item);

// A pending file's: its staged bytes' size and times, the mode it was given.
struct stat pendingFileStat(Ino ino, mode_t mode, const std::filesystem::path& data, const Owner& owner);

// Changes the size and times of a pending file's bytes as setattr asks
// (`toSet`: FUSE_SET_ATTR_* bits); 0 or the errno.
int changePendingFile(const std::filesystem::path& data, const struct stat& wanted, int toSet);

}  // namespace ostrel::host
