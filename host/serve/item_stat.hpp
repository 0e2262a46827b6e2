#pragma once

#include <sys/stat.h>

#include <ctime>
#include <filesystem>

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
struct stat vaultItemStat(Ino ino, const platform::fileprovider::ItemPtr& item, const Owner& owner);

// A pending file's: its staged bytes' size and times, the mode it was given.
struct stat pendingFileStat(Ino ino, mode_t mode, const std::filesystem::path& data, const Owner& owner);

// Changes the size and times of a pending file's bytes as setattr asks
// (`toSet`: FUSE_SET_ATTR_* bits); 0 or the errno.
int changePendingFile(const std::filesystem::path& data, const struct stat& wanted, int toSet);

}  // namespace ostrel::host
