#pragma once

#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <optional>

#include "host/serve/inode_table.hpp"
#include "host/serve/pending_store.hpp"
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
// the vault's size and date, or the time the user gave the file while the
// vault has not changed it (`kept`); folders (and the root, given no item)
// 0755.
struct stat vaultItemStat(Ino ino, const platform::fileprovider::ItemPtr& item, const Owner& owner,
                          const std::optional<timespec>& kept = std::nullopt);

// The vault's own modification time of a file, in seconds since 1970.
double vaultModifiedAt(const platform::fileprovider::ItemPtr& item);

// A pending file's: its staged bytes' size and times, the mode it was given,
// and the modification time the user gave it when there is one.
struct stat pendingFileStat(Ino ino, const LocalFileRecord& record, const std::filesystem::path& data,
                            const Owner& owner);

}  // namespace ostrel::host
