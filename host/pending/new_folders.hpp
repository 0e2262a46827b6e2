#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "host/listing/listing.hpp"
#include "host/listing/name_index.hpp"
#include "host/pending/pending_store.hpp"

namespace ostrel::host {

// Folders the user made that the vault does not know yet: the companion app
// learns of a folder only through the files later added to it, so until
// then the host keeps it, in the pending area, across restarts. Once the
// vault lists it, the vault's listing is the folder's, and its record goes
// when nothing of the user's still waits inside.
class NewFolders {
 public:
  // A container's listing as last made, or nothing.
  using Cached = std::function<ListingPtr(const std::string& container)>;

  // Loads the folders the pending area holds (none without a store).
  NewFolders(const PendingStore* store, InodeTable& inodes);

  bool contains(const std::string& identifier) const;
  // Whether the vault lists the new folder `identifier` now, by its parent's
  // listing.
  bool listedByVault(const std::string& identifier, const Cached& cached) const;
  // Forgets the new folders the vault lists, but not one that holds
  // something the vault does not have yet (new folders, or pending files by
  // `holdsFiles`): should the vault lose it, that must stay in sight.
  void forgetListed(const Cached& cached, const std::function<bool(const std::string&)>& holdsFiles);
  std::optional<Ino> child(const std::string& container, const std::string& name) const;
  std::vector<Child> children(const std::string& container) const;

  // Records the extension's new folder; 0 or the errno (EEXIST when the
  // name was taken meanwhile).
  int add(const std::string& container, const std::string& name, const platform::fileprovider::ItemPtr& folder);
  int remove(const std::string& container, const std::string& name);
  // `renamed` is the extension's folder at the new place; it keeps the
  // inode number the kernel knows.
  int rename(const std::string& from, const std::string& name, const std::string& to, const std::string& newName,
             const platform::fileprovider::ItemPtr& renamed);

 private:
  struct Folder {
    LocalFolderRecord record{};
    Ino ino = 0;
  };

  const PendingStore* store_;
  InodeTable& inodes_;

  // Never held across disk I/O.
  mutable std::mutex mutex_;
  std::map<std::string, Folder> folders_;  // by identifier; guarded by mutex_
  NameIndex names_;                        // name to identifier; guarded by mutex_
};

}  // namespace ostrel::host
