#pragma once

#include <sys/stat.h>

#include <ctime>
#include <optional>
#include <string>

#include "host/content/content_cache.hpp"
#include "host/listing/listing_cache.hpp"
#include "host/pending/item_stat.hpp"
#include "host/pending/kept_times.hpp"
#include "host/pending/new_folders.hpp"
#include "host/drops/refusal_sentences.hpp"
#include "host/tree/vault_edits.hpp"
#include "host/vault/inode_table.hpp"
#include "host/writeback/write_back.hpp"

namespace ostrel::host {

// The names in a folder as the kernel sees them, and their attributes: the
// vault's listing merged with the files and folders the user made that the
// vault does not have yet. Every part that resolves a name asks here, so a
// lookup, a new file's place and an eviction agree on what a name is.
class TreeNames {
 public:
  struct Parts {
    InodeTable& inodes;
    ListingCache& listings;
    NewFolders& folders;
    WriteBack& writeBack;
    VaultEdits& edits;
    RefusalSentences& refusals;
    const KeptTimes& keptTimes;
    const ContentCache& cache;
  };
  TreeNames(Parts parts, Owner owner) : parts_(parts), owner_(owner) {}

  // The vault's listing of a container, or the empty one of a folder the
  // user made that the vault does not know yet.
  ErrnoOr<ListingPtr> vaultListing(const std::string& container);
  // The same, or an empty one where a drop is staged without it.
  ErrnoOr<ListingPtr> listingForNames(const std::string& container);
  std::optional<Child> vaultChild(const std::string& container, const std::string& name);
  std::optional<Ino> localChild(const std::string& container, const std::string& name) const;
  bool folderEmpty(const std::string& container);
  // The container a new item named `name` would go into, or why it cannot.
  ErrnoOr<std::string> placeForNew(Ino parent, const std::string& name);

  ErrnoOr<struct stat> lookup(Ino parent, const std::string& name);
  ErrnoOr<struct stat> attributes(Ino ino) const;
  struct stat statOf(Ino ino, const platform::fileprovider::ItemPtr& item) const;
  const Owner& owner() const { return owner_; }

 private:
  Parts parts_;
  const Owner owner_;
};

}  // namespace ostrel::host
