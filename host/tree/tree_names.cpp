#include "host/tree/tree_names.hpp"

#include <cerrno>

#include "host/vault/container_kind.hpp"
#include "host/vault/local_item.hpp"
#include "host/vault/safe_name.hpp"
#include "host/vault/vault_items.hpp"

namespace ostrel::host {

namespace fp = platform::fileprovider;

ErrnoOr<ListingPtr> TreeNames::vaultListing(const std::string& container) {
  auto& listings = parts_.listings;
  if (auto listing = listings.cached(container)) return {.value = listing};
  // A new folder the vault lists by now is the vault's to list.
  auto cached = [&listings](const std::string& parent) { return listings.cached(parent); };
  if (parts_.folders.contains(container) && !parts_.folders.listedByVault(container, cached)) {
    return {.value = std::make_shared<const Listing>()};
  }
  return listings.ensure(container);
}

ErrnoOr<ListingPtr> TreeNames::listingForNames(const std::string& container) {
  auto listing = vaultListing(container);
  if (listing || !residencyOf(container)) return listing;
  // A drop below a residency folder is taken while the vault cannot be
  // listed (the companion app away, the folder never listed); its name is
  // checked against the vault's once the listing arrives.
  return {.value = std::make_shared<const Listing>()};
}

std::optional<Child> TreeNames::vaultChild(const std::string& container, const std::string& name) {
  auto listing = parts_.listings.cached(container);
  const Child* child = listing ? listing->find(name) : nullptr;
  if (!child) return std::nullopt;
  Child found = *child;
  if (auto newest = parts_.inodes.item(child->ino)) found.item = newest;
  return found;
}

std::optional<Ino> TreeNames::localChild(const std::string& container, const std::string& name) const {
  if (auto ino = parts_.writeBack.files().child(container, name)) return ino;
  return parts_.folders.child(container, name);
}

bool TreeNames::folderEmpty(const std::string& container) {
  if (parts_.writeBack.files().hasChildren(container) || !parts_.folders.children(container).empty()) return false;
  vaultListing(container);  // listed, so its vault children count
  return parts_.listings.isEmpty(container);
}

ErrnoOr<std::string> TreeNames::placeForNew(Ino parent, const std::string& name) {
  using R = ErrnoOr<std::string>;
  if (!parts_.writeBack.writable()) return R::failure(EROFS);
  auto container = parts_.inodes.identifier(parent);
  if (!container) return R::failure(ENOENT);
  if (int refused = nameRefusal(name)) {
    return R::failure(parts_.refusals.refuse(refused, *container, name, Refusal::badName));
  }
  if (int refused = parts_.edits.refuseUnlessAdding(parent)) {
    return R::failure(refused == EACCES ? parts_.refusals.refuse(refused, *container, name, Refusal::topLevel)
                                        : refused);
  }
  auto listing = listingForNames(*container);
  if (!listing) return R::failure(listing.error);
  if ((*listing.value)->find(name) || localChild(*container, name)) return R::failure(EEXIST);
  return {.value = *container};
}

struct stat TreeNames::statOf(Ino ino, const fp::ItemPtr& item) const {
  // Asked for every entry of every listing: only pending files need a lock.
  if (dynamic_cast<const LocalItem*>(item.get())) {
    if (auto local = parts_.writeBack.files().file(ino)) {
      return pendingFileStat(ino, local->record, local->data, owner_);
    }
  }
  if (!asVaultFile(item)) return vaultItemStat(ino, item, owner_);
  auto kept = parts_.keptTimes.shown(item->itemIdentifier(), vaultModifiedAt(item));
  if (!onlyInCloud(item)) return vaultItemStat(ino, item, owner_, std::nullopt, kept);
  auto version = item->itemVersion();
  return vaultItemStat(
      ino, item, owner_,
      parts_.cache.bytesOnDisk(item->itemIdentifier(), version ? version->contentVersion : std::string()), kept);
}

ErrnoOr<struct stat> TreeNames::lookup(Ino parent, const std::string& name) {
  auto container = parts_.inodes.identifier(parent);
  if (!container) return ErrnoOr<struct stat>::failure(ENOENT);
  // cp looks a name up before it creates it: a name the host does not know
  // is absent (an error reply, so the kernel keeps no negative entry).
  auto listing = listingForNames(*container);
  if (!listing) return ErrnoOr<struct stat>::failure(listing.error);
  const auto& files = parts_.writeBack.files();
  // A file on its way up may be listed by the vault a moment before its
  // upload returns: it stays the pending file until its bytes are kept.
  if (auto pending = files.child(*container, name)) {
    auto local = files.file(*pending);
    if (local && local->record.state == LocalState::uploading) {
      return {.value = statOf(*pending, parts_.inodes.item(*pending))};
    }
  }
  if (const Child* child = (*listing.value)->find(name)) {
    auto item = parts_.inodes.item(child->ino);
    return {.value = statOf(child->ino, item ? item : child->item)};
  }
  auto ino = localChild(*container, name);
  if (!ino) return ErrnoOr<struct stat>::failure(ENOENT);
  return {.value = statOf(*ino, parts_.inodes.item(*ino))};
}

ErrnoOr<struct stat> TreeNames::attributes(Ino ino) const {
  if (ino == InodeTable::rootIno) return {.value = statOf(ino, nullptr)};
  auto item = parts_.inodes.item(ino);
  if (!item) return ErrnoOr<struct stat>::failure(ENOENT);
  return {.value = statOf(ino, item)};
}

}  // namespace ostrel::host
