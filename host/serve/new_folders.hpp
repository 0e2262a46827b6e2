#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "host/serve/listing.hpp"
#include "host/serve/name_index.hpp"
#include "host/serve/pending_store.hpp"

namespace ostrel::host {

// Folders the user made that the vault does not know yet: the companion app
// learns of a folder only through the files later added to it, so until
// then the host keeps it, in the pending area, across restarts.
class NewFolders {
 public:
  // Loads the folders the pending area holds (none without a store).
  NewFolders(const PendingStore* store, InodeTable& inodes);

  bool contains(const std::string& identifier) const;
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
