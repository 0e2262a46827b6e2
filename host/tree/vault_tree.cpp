/*
 * Answers the kernel's requests for one mount by sending each to the part in parts_ that holds it.
 * A folder's listing merges the vault's listing with pending files and new folders. An open goes
 * to write-back, a replacement drop or the fetcher. A change first asks the names part where a new
 * item may go and the edits part for the extension's answer; only then does write-back or the
 * new-folders part record it locally. refresh() drains stale numbers, refreshes listings,
 * announces replacements and trims the cache, so start() must have set the notifier first.
 */
#include "host/tree/vault_tree.hpp"

#include <fcntl.h>
#include <fuse_lowlevel.h>

#include <cerrno>

#include "host/pending/attribute_changes.hpp"
#include "host/tree/preservation.hpp"
#include "host/vault/local_item.hpp"
#include "host/vault/safe_name.hpp"
#include "host/vault/vault_items.hpp"

namespace ostrel::host {

namespace fp = platform::fileprovider;
namespace fs = std::filesystem;

VaultTree::VaultTree(std::shared_ptr<fp::ReplicatedExtension> extension, ContentCache& cache, WriteSettings writes,
                     FetchSettings fetches)
    : parts_(std::move(extension), cache, std::move(writes), std::move(fetches)) {}

void VaultTree::start(KernelNotifier& notifier) { parts_.start(notifier); }

void VaultTree::stop() { parts_.stop(); }

// --- reading ---

ErrnoOr<struct statvfs> VaultTree::diskSpace() const {
  const PendingStore* store = parts_.writeBack.store();
  struct statvfs space {};
  // The space shown is that of the pending store's folder when writing is set up, else that of the
  // content cache's folder. A failed statvfs returns its errno.
  if (::statvfs((store ? store->folder() : parts_.cache.folder()).c_str(), &space) != 0) {
    return ErrnoOr<struct statvfs>::failure(errno);
  }
  return {.value = space};
}

ErrnoOr<ListingPtr> VaultTree::listing(Ino ino) {
  auto container = parts_.inodes.identifier(ino);
  if (!container) return ErrnoOr<ListingPtr>::failure(ENOENT);
  auto item = parts_.inodes.item(ino);
  // The root is a folder even though it has no item. A vault file or a pending file under this
  // number cannot be listed.
  if (ino != InodeTable::rootIno && (asVaultFile(item) || parts_.writeBack.files().file(ino)))
    return ErrnoOr<ListingPtr>::failure(ENOTDIR);
  auto vault = parts_.names.vaultListing(*container);
  if (!vault) return vault;
  auto local = parts_.writeBack.files().children(*container);
  auto folders = parts_.folders.children(*container);
  local.insert(local.end(), folders.begin(), folders.end());
  // With nothing local, the vault's shared listing is returned without a copy.
  if (local.empty()) return vault;
  // Copied, so the local children are added to this answer and never to the cached listing.
  auto merged = std::make_shared<Listing>(**vault.value);
  // A file that just became a vault item may show under both for a moment.
  for (auto& child : local) merged->add(std::move(child));
  return {.value = std::move(merged)};
}

ErrnoOr<std::unique_ptr<OpenFile>> VaultTree::open(Ino ino, int flags) {
  using R = ErrnoOr<std::unique_ptr<OpenFile>>;
  // Write-back answers only for numbers it holds as pending files. An empty optional sends the
  // open on to the vault.
  if (auto local = parts_.writeBack.open(ino, flags)) {
    if (!*local) return R::failure(local->error);
    return {.value = std::make_unique<OpenFile>(platform::UniqueFd(*local->value))};
  }
  auto item = parts_.inodes.item(ino);
  // Checked before the missing-item case, so the root, which has no item, gets EISDIR rather than
  // ENOENT.
  if (ino == InodeTable::rootIno || (item && !asVaultFile(item))) return R::failure(EISDIR);
  if (!item) return R::failure(ENOENT);
  // Vault files do not allow writing; replacing one whole is a new drop.
  const bool writing = (flags & O_ACCMODE) != O_RDONLY;
  // O_WRONLY|O_TRUNC starts a replacement. O_RDWR alone, or O_RDONLY|O_TRUNC, is refused with
  // EACCES and a sentence kept for the item.
  if (writing && (flags & O_TRUNC)) return parts_.replacements.open(ino, item, flags);
  if (writing || (flags & O_TRUNC)) {
    return R::failure(
        parts_.refusals.refuse(EACCES, item->itemIdentifier(), item->filename(), Refusal::changingVaultFile));
  }
  return parts_.fetcher.open(item);
}

// True when listing this number needs no call to the extension. Unknown numbers and non-folders
// fail at once; a folder needs its listing cached or must be a new folder.
bool VaultTree::namesAtHand(Ino ino) const {
  auto container = parts_.inodes.identifier(ino);
  if (!container) return true;
  if (ino != InodeTable::rootIno && (asVaultFile(parts_.inodes.item(ino)) || parts_.writeBack.files().file(ino)))
    return true;
  return parts_.listings.has(*container) || parts_.folders.contains(*container);
}

bool VaultTree::opensAtHand(Ino ino, int flags) const {
  // Writing goes to the pending area; only reading a vault file fetches.
  if ((flags & O_ACCMODE) != O_RDONLY || (flags & O_TRUNC) || parts_.writeBack.files().file(ino)) return true;
  auto item = parts_.inodes.item(ino);
  // Unknown items and folders fail without a fetch. A vault file is at hand only when its content
  // is already cached.
  return !item || !asVaultFile(item) || parts_.fetcher.cached(item);
}

ErrnoOr<std::vector<std::string>> VaultTree::xattrNames(Ino ino) { return parts_.attributes.names(ino); }

ErrnoOr<std::string> VaultTree::xattr(Ino ino, const std::string& name) { return parts_.attributes.value(ino, name); }

void VaultTree::refresh() {
  KernelNotifier& notifier = *parts_.notifier;
  // take() empties the stale set, so each number added is told to the kernel once.
  for (Ino ino : parts_.stale.take()) notifier.inodeChanged(ino);
  parts_.listings.refresh(notifier);
  parts_.replacements.announce(notifier);
  // Copies held back while their items were unknown or read may go now.
  parts_.cache.trim();
  parts_.route.afterRefresh();
}

void VaultTree::resolveErrors() {
  parts_.calls.resolve();
  parts_.writeBack.retryAll();
}

// --- what the user changes ---

ErrnoOr<VaultTree::Created> VaultTree::create(Ino parent, const std::string& name, mode_t mode, int flags) {
  using R = ErrnoOr<Created>;
  // placeForNew refuses a read-only mount, a bad name, a parent that takes no new items and a
  // taken name, all before write-back makes the pending file.
  auto container = parts_.names.placeForNew(parent, name);
  if (!container) return R::failure(container.error);
  auto created = parts_.writeBack.create(*container.value, name, mode, flags);
  if (!created) return R::failure(created.error);
  // The new descriptor is owned by the OpenFile from here. The attributes are those of the item
  // the inode table now holds for the new number.
  return {.value =
              Created{.attributes = parts_.names.statOf(created.value->ino, parts_.inodes.item(created.value->ino)),
                      .file = std::make_unique<OpenFile>(platform::UniqueFd(created.value->fd))}};
}

ErrnoOr<struct stat> VaultTree::makeFolder(Ino parent, const std::string& name) {
  using R = ErrnoOr<struct stat>;
  auto place = parts_.names.placeForNew(parent, name);
  if (!place) return R::failure(place.error);
  const std::string& container = *place.value;
  fp::ItemPtr folder;
  // The extension makes the folder first. A refusal therefore leaves nothing recorded locally.
  if (int refused = parts_.edits.createFolder(container, name, folder)) return R::failure(refused);
  // Checked again after the extension answers, since a pending file of this name may have appeared
  // while it was asked.
  if (parts_.writeBack.files().child(container, name)) return R::failure(EEXIST);
  if (int error = parts_.folders.add(container, name, folder)) return R::failure(error);
  Ino ino = *parts_.inodes.find(folder->itemIdentifier());
  return {.value = parts_.names.statOf(ino, folder)};
}

// The name is resolved in order, as a vault child, then a pending file, then a new folder; the
// first that has it decides.
int VaultTree::remove(Ino parent, const std::string& name, bool folder) {
  auto container = parts_.inodes.identifier(parent);
  if (!container) return ENOENT;
  // The listing is loaded first because vaultChild reads only cached listings. A listing error
  // fails the removal.
  auto listing = parts_.names.listingForNames(*container);
  if (!listing) return listing.error;
  if (auto child = parts_.names.vaultChild(*container, name)) {
    const bool isFolder = !asVaultFile(child->item);
    // Wrong kind: rmdir on a vault file gives ENOTDIR, and unlink on a vault folder gives EISDIR.
    if (folder != isFolder) return folder ? ENOTDIR : EISDIR;
    if (isFolder && !parts_.names.folderEmpty(child->item->itemIdentifier())) return ENOTEMPTY;
    int error = parts_.edits.remove(*container, *child);
    if (error == 0 && parts_.vaultChanged) parts_.vaultChanged();
    return error;
  }
  // rmdir of a pending file is ENOTDIR; unlink of it goes to write-back.
  if (parts_.writeBack.files().child(*container, name))
    return folder ? ENOTDIR : parts_.writeBack.remove(*container, name);
  auto local = parts_.folders.child(*container, name);
  if (!local) return ENOENT;
  if (!folder) return EISDIR;
  if (!parts_.names.folderEmpty(*parts_.inodes.identifier(*local))) return ENOTEMPTY;
  return parts_.folders.remove(*container, name);
}

int VaultTree::rename(Ino parent, const std::string& name, Ino newParent, const std::string& newName, unsigned flags) {
  if (!parts_.writeBack.writable()) return EROFS;
  if (flags & RENAME_EXCHANGE) return EINVAL;
  auto from = parts_.inodes.identifier(parent);
  auto to = parts_.inodes.identifier(newParent);
  if (!from || !to) return ENOENT;
  if (int refused = nameRefusal(newName)) return parts_.refusals.refuse(refused, *to, newName, Refusal::badName);
  auto source = parts_.names.listingForNames(*from);
  if (!source) return source.error;
  auto target = parts_.names.listingForNames(*to);
  if (!target) return target.error;
  // Both listings load before this no-op case, so a folder that cannot be listed still reports its
  // error.
  if (parent == newParent && name == newName) return 0;
  // Adding rights are asked only for a move into another folder. Their refusal is applied below,
  // after a vault item's own capabilities are checked.
  const int addingRefused = parent != newParent ? parts_.edits.refuseUnlessAdding(newParent) : 0;
  // A vault item in the target's place is never replaced: that would delete it.
  if ((*target.value)->find(newName)) return EEXIST;

  if (auto child = parts_.names.vaultChild(*from, name)) {
    auto capabilities = child->item->capabilities().value_or(fp::ItemCapabilities{});
    // A move under a new name is a rename too: the companion app would keep
    // the old name, so it is refused as a rename in place is.
    const bool allowed = (name == newName || capabilities.contains(fp::ItemCapability::allowsRenaming)) &&
                         (parent == newParent || capabilities.contains(fp::ItemCapability::allowsReparenting));
    const std::string& moving = child->item->itemIdentifier();
    if (!allowed) {
      const Refusal why = asVaultFile(child->item) ? Refusal::renamingVaultItem : Refusal::movingVaultFolder;
      return parts_.refusals.refuse(EPERM, moving, name, why);
    }
    // EACCES gets a top-level sentence kept for the moving item. ENOTDIR is returned as it is.
    if (addingRefused == EACCES) return parts_.refusals.refuse(addingRefused, moving, name, Refusal::topLevel);
    if (addingRefused) return addingRefused;
    // A pending file or new folder under the new name also blocks the move.
    if (parts_.names.localChild(*to, newName)) return EEXIST;
    auto moved = parts_.edits.move(*from, *child, *to, newName);
    // An unsettled move still signals a vault change, since the companion app may have carried it
    // out.
    if ((moved.error == 0 || moved.unsettled) && parts_.vaultChanged) parts_.vaultChanged();
    // Only a definite refusal reaches the user, and only when the calls part holds a sentence for
    // the item.
    if (moved.error != 0 && !moved.unsettled && parts_.userNotice) {
      if (auto sentence = parts_.calls.sentence(child->item->itemIdentifier())) {
        parts_.userNotice(UserNotice::moveRefused(name, *sentence));
      }
    }
    return moved.error;
  }
  if (addingRefused) return addingRefused;
  // The vault's names were checked above, so only a new folder of the target name blocks the
  // rename of a pending file here.
  if (parts_.writeBack.files().child(*from, name)) {
    if (parts_.folders.child(*to, newName)) return EEXIST;
    return parts_.writeBack.rename(*from, name, *to, newName, flags);
  }
  auto local = parts_.folders.child(*from, name);
  if (!local) return ENOENT;
  // A new folder with something inside is moved by copying (EXDEV makes mv
  // and file managers do that), so no pending file loses its place.
  if (!parts_.names.folderEmpty(*parts_.inodes.identifier(*local))) return EXDEV;
  if (parts_.names.localChild(*to, newName)) return EEXIST;
  // A new folder at its new place is the extension's to make, as for mkdir.
  fp::ItemPtr renamed;
  // If the extension refuses the folder at its new place, the new folder stays where it was.
  if (int refused = parts_.edits.createFolder(*to, newName, renamed)) return refused;
  return parts_.folders.rename(*from, name, *to, newName, renamed);
}

ErrnoOr<struct stat> VaultTree::setAttributes(Ino ino, const struct stat& wanted, int toSet) {
  using R = ErrnoOr<struct stat>;
  // Owner or group may only be set to the mount's own. Anything else is EPERM, with a sentence
  // kept only for a known item.
  if ((toSet & FUSE_SET_ATTR_UID && wanted.st_uid != parts_.names.owner().uid) ||
      (toSet & FUSE_SET_ATTR_GID && wanted.st_gid != parts_.names.owner().gid)) {
    auto item = parts_.inodes.item(ino);
    if (!item) return R::failure(EPERM);
    return R::failure(parts_.refusals.refuse(EPERM, item->itemIdentifier(), item->filename(), Refusal::changingOwner));
  }
  // A set result means write-back held the file. A result of 0 means the change was applied, and
  // the attributes are read afresh.
  if (auto changed = parts_.writeBack.setAttributes(ino, wanted, toSet)) {
    if (*changed != 0) return R::failure(*changed);
    return parts_.names.attributes(ino);
  }
  // A vault file being replaced takes the change on its replacement's pending file, while the
  // reply still describes this number.
  if (auto replacement = parts_.replacements.written(ino)) {
    auto changed = parts_.writeBack.setAttributes(*replacement, wanted, toSet);
    return changed && *changed != 0 ? R::failure(*changed) : parts_.names.attributes(ino);
  }
  auto current = parts_.names.attributes(ino);
  if (!current) return current;
  if (S_ISDIR(current.value->st_mode)) {
    if (toSet & FUSE_SET_ATTR_SIZE) return R::failure(EISDIR);
    // Folders have no mode or times of their own to keep; accepting the
    // change lets copy tools that restore them finish.
    return current;
  }
  // An inode whose pending file landed under another number is stale.
  auto item = parts_.inodes.item(ino);
  if (!item || dynamic_cast<const LocalItem*>(item.get())) return R::failure(ENOENT);
  // changeVaultFile applies the wanted change against the item's vault modification time and keeps
  // it in keptTimes. Any change it rejects is refused as changing a vault file.
  if (int error = changeVaultFile(parts_.keptTimes, item->itemIdentifier(), vaultModifiedAt(item), wanted, toSet)) {
    return R::failure(
        parts_.refusals.refuse(error, item->itemIdentifier(), item->filename(), Refusal::changingVaultFile));
  }
  return parts_.names.attributes(ino);
}

HostStatus VaultTree::status() {
  return HostStatus{
      .reachable = !parts_.calls.unreachable(), .lastError = parts_.refusals.last(), .uploading = parts_.uploads.now()};
}

void VaultTree::writerFlushed(Ino ino, int fd) { parts_.writeBack.writerFlushed(ino, fd); }
void VaultTree::writeFailed(Ino ino, int error) { parts_.writeBack.writeFailed(ino, error); }
void VaultTree::writerClosed(Ino ino) { parts_.writeBack.writerClosed(ino); }

std::optional<fs::path> VaultTree::preserve(fp::RemovalMode mode, const fs::path& destination) {
  // What the user made and the vault does not have yet is kept in every mode.
  std::size_t copied = copyOut(parts_.writeBack.files().everyFile(), destination, true);
  // Only this mode also copies out the downloaded copies in the cache.
  if (mode == fp::RemovalMode::preserveDownloadedUserData) {
    copied += preserveDownloads(parts_.cache, parts_.inodes, parts_.listings, destination);
  }
  // When nothing was copied, no path is returned.
  if (copied == 0) return std::nullopt;
  return destination;
}

}  // namespace ostrel::host
