/*
 * Keeps the user's new folders in memory, keyed by identifier in folders_ with names_ mapping each
 * container and name to an identifier, and mirrors each change into the pending store so they
 * survive a restart. The constructor loads the stored records and gives each an inode; add, remove
 * and rename change the store and the maps; forgetListed drops a record once the vault's cached
 * listing shows that folder. The mutex is released around every store write or removal, so add and
 * rename check the maps again afterwards and undo or refuse when something changed in between.
 */
#include "host/pending/new_folders.hpp"

#include <cerrno>
#include <system_error>

#include "extension/items/folder_item.hpp"
#include "extension/model/finder_folders.hpp"
#include "extension/model/residency.hpp"
#include "platform/log.hpp"
#include "platform/uuid.hpp"

namespace ostrel::host {

namespace {

// Turns a failed save into the errno to return: a positive code is passed through as it is, and a
// zero or negative one becomes EIO, so a failed save is never answered with 0.
int errnoOf(const std::system_error& error) { return error.code().value() > 0 ? error.code().value() : EIO; }

}  // namespace

// Without a store nothing is loaded. A record whose identifier does not parse, or whose residency
// slug is unknown, is logged and skipped, and its record file is not touched.
NewFolders::NewFolders(const PendingStore* store, InodeTable& inodes) : store_(store), inodes_(inodes) {
  if (!store_) return;
  for (auto& record : store_->folders()) {
    auto parsed = FinderFolders::parse(record.identifier);
    if (!parsed || !Residency::fromSlug(parsed->residency)) {
      platform::providerLog().error("pending folder {} has an unknown identifier; it stays on disk",
                                    record.identifier);
      continue;
    }
    // Each loaded folder gets a new FolderItem built from the parsed residency and path, and a
    // fresh inode number from the table.
    Ino ino = inodes_.assign(std::make_shared<FolderItem>(parsed->residency, parsed->path));
    names_.add(record.parent, record.name, record.identifier);
    // The key is copied because record is moved into the Folder in the same call; the moved-from
    // record.identifier would otherwise be the key.
    std::string identifier = record.identifier;
    folders_.emplace(identifier, Folder{.record = std::move(record), .ino = ino});
  }
}

bool NewFolders::contains(const std::string& identifier) const {
  std::lock_guard lock(mutex_);
  return folders_.count(identifier) != 0;
}

namespace {

// Holds only when the parent listing exists, has a child of that name, and that child's item has
// this record's identifier; a vault item of the same name with another identifier does not count.
bool listedIn(const ListingPtr& parent, const LocalFolderRecord& record) {
  const Child* shown = parent ? parent->find(record.name) : nullptr;
  return shown && shown->item && shown->item->itemIdentifier() == record.identifier;
}

}  // namespace

// The record is copied under the lock and the cached callback runs after it is released, so the
// listing is never fetched with mutex_ held. An unknown identifier gives false.
bool NewFolders::listedByVault(const std::string& identifier, const Cached& cached) const {
  LocalFolderRecord record;
  {
    std::lock_guard lock(mutex_);
    auto it = folders_.find(identifier);
    if (it == folders_.end()) return false;
    record = it->second.record;
  }
  return listedIn(cached(record.parent), record);
}

// A first pass copies every record under the lock; the listing and holdsFiles checks then run
// without it.
void NewFolders::forgetListed(const Cached& cached, const std::function<bool(const std::string&)>& holdsFiles) {
  std::vector<LocalFolderRecord> records;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [identifier, folder] : folders_) records.push_back(folder.record);
  }
  for (const auto& record : records) {
    if (!listedIn(cached(record.parent), record) || holdsFiles(record.identifier)) continue;
    {
      std::lock_guard lock(mutex_);
      auto it = folders_.find(record.identifier);
      // Rechecked under the lock because the checks above ran without it: the folder may have been
      // removed, or re-added under a new key, and a new folder may now sit inside it (names_ has
      // entries under its identifier).
      if (it == folders_.end() || it->second.record.key != record.key || names_.names(record.identifier)) continue;
      folders_.erase(it);
      names_.erase(record.parent, record.name);
    }
    // Removed from the store only after the lock is released. Folder records have no data file, so
    // only the record's own unlink matters.
    store_->remove(record.key);
    platform::providerLog().info("folder {} is in the vault", record.identifier);
  }
}

std::optional<Ino> NewFolders::child(const std::string& container, const std::string& name) const {
  std::lock_guard lock(mutex_);
  const Folder* folder = names_.entry(folders_, container, name);
  if (!folder) return std::nullopt;
  return folder->ino;
}

std::vector<Child> NewFolders::children(const std::string& container) const {
  std::lock_guard lock(mutex_);
  return names_.children(folders_, container, inodes_);
}

// Without a store this returns EROFS. The record is saved before the maps change. If the name or
// the identifier was taken while the lock was free, the record just saved is removed again and
// EEXIST is returned. A random key keeps each saved record in its own file.
int NewFolders::add(const std::string& container, const std::string& name,
                    const platform::fileprovider::ItemPtr& folder) {
  if (!store_) return EROFS;
  LocalFolderRecord record{.key = platform::randomUuid(), .identifier = folder->itemIdentifier(),
                           .parent = container, .name = name};
  try {
    store_->save(record);
  } catch (const std::system_error& error) {
    return errnoOf(error);
  }
  {
    std::lock_guard lock(mutex_);
    if (!names_.contains(container, name) && !folders_.count(record.identifier)) {
      Ino ino = inodes_.assign(folder);
      names_.add(container, name, record.identifier);
      std::string identifier = record.identifier;
      folders_.emplace(identifier, Folder{.record = std::move(record), .ino = ino});
      return 0;
    }
  }
  store_->remove(record.key);
  return EEXIST;
}

// Returns ENOENT when no new folder has that name. The at call relies on names_ and folders_
// listing the same identifiers. The maps change under the lock; the store record goes after it.
int NewFolders::remove(const std::string& container, const std::string& name) {
  std::string key;
  {
    std::lock_guard lock(mutex_);
    const std::string* found = names_.find(container, name);
    if (!found) return ENOENT;
    const std::string identifier = *found;
    key = folders_.at(identifier).record.key;
    folders_.erase(identifier);
    names_.erase(container, name);
  }
  store_->remove(key);
  return 0;
}

// The first pass refuses a missing source (ENOENT), a taken target (EEXIST) and a new identifier
// that already has an inode (EXDEV). The new record keeps the old key, so saving it overwrites the
// same record file.
int NewFolders::rename(const std::string& from, const std::string& name, const std::string& to,
                       const std::string& newName, const platform::fileprovider::ItemPtr& renamed) {
  LocalFolderRecord record;
  {
    std::lock_guard lock(mutex_);
    const std::string* found = names_.find(from, name);
    if (!found) return ENOENT;
    if (names_.contains(to, newName)) return EEXIST;
    // The kernel knows the folder by its number, which must go with it.
    if (inodes_.find(renamed->itemIdentifier())) return EXDEV;
    const Folder& old = folders_.at(*found);
    record = LocalFolderRecord{.key = old.record.key, .identifier = renamed->itemIdentifier(), .parent = to,
                               .name = newName};
  }
  // The record first: a folder the host forgets on restart would strand the
  // files the user puts in it.
  try {
    store_->save(record);
  } catch (const std::system_error& error) {
    return errnoOf(error);
  }
  // The lock is taken again and the source is looked up anew, because another call may have
  // removed or renamed it while the record was being written.
  std::lock_guard lock(mutex_);
  const std::string* found = names_.find(from, name);
  if (!found) return ENOENT;
  const std::string identifier = *found;
  Ino ino = folders_.at(identifier).ino;
  if (!inodes_.rebind(ino, renamed)) return EXDEV;
  folders_.erase(identifier);
  names_.erase(from, name);
  names_.add(to, newName, record.identifier);
  std::string renamedId = record.identifier;
  // The old entry is erased and the folder is entered again under its new identifier, with the
  // inode number rebound above.
  folders_.emplace(renamedId, Folder{.record = std::move(record), .ino = ino});
  return 0;
}

}  // namespace ostrel::host
