#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>

#include "host/vault/inode_table.hpp"
#include "host/pending/pending_store.hpp"
#include "host/vault/vault_items.hpp"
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
// 0755. Blocks count what is on this device, so `du` adds up the local disk:
// the whole size of a file of a device residency; of a "Cloud only" file
// what its cached copy takes (`cachedBytes`), none while it has no copy.
struct stat vaultItemStat(Ino ino, const platform::fileprovider::ItemPtr& item, const Owner& owner,
                          std::optional<std::uint64_t> cachedBytes = std::nullopt,
                          const std::optional<timespec>& kept = std::nullopt);

// A pending file's: its staged bytes' size and times, the mode it was given,
// and the modification time the user gave it when there is one.
struct stat pendingFileStat(Ino ino, const LocalFileRecord& record, const std::filesystem::path& data,
                            const Owner& owner);

}  // namespace ostrel::host
