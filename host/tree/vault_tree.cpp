#include "host/tree/vault_tree.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>

#include <fuse_lowlevel.h>

#include "extension/items/vault_file_item.hpp"
#include "host/pending/attribute_changes.hpp"
#include "host/vault/container_kind.hpp"
#include "host/vault/host_error.hpp"
#include "host/pending/item_stat.hpp"
#include "host/vault/local_item.hpp"
#include "host/tree/preservation.hpp"
#include "host/vault/safe_name.hpp"
#include "host/vault/vault_items.hpp"

namespace ostrel::host {

namespace fp = platform::fileprovider;
namespace fs = std::filesystem;

namespace {


}  // namespace

VaultTree::VaultTree(std::shared_ptr<fp::ReplicatedExtension> extension, ContentCache& cache, WriteSettings writes,
                     FetchSettings fetches)
    : uid_(::getuid()),
      gid_(::getgid()),
      mountedAt_([] {
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        return now;
      }()),
      calls_(std::move(extension)),
      listings_(calls_, inodes_),
      cache_(cache),
      fetcher_(calls_, cache_, std::move(fetches)),
      writeBack_(inodes_, std::move(writes), [this](const UploadJob& job) { return upload_.run(job); }),
      eviction_(inodes_, writeBack_, fetcher_, cache_,
                [this](Ino parent, const std::string& name) { return lookup(parent, name); }),
      keptTimes_(writeBack_.writable() ? keptTimesFile(writeBack_.store()->folder().parent_path()) : fs::path()),
      folders_(writeBack_.store(), inodes_),
      edits_(calls_, listings_, inodes_, refusals_),
      route_(calls_, listings_, inodes_, cache_, folders_, writeBack_, vaultChanged_, userNotice_),
      upload_({.calls = calls_, .listings = listings_, .inodes = inodes_, .cache = cache_, .folders = folders_,
               .files = writeBack_.files(), .uploadedContents = route_.uploadedContents(), .progress = uploads_,
               .refusals = refusals_, .keptTimes = keptTimes_},
              [this](const std::string& container) { return vaultListing(container); }, vaultChanged_),
      replacements_(inodes_, writeBack_,
                    [this](Ino parent, const std::string& name) { return placeForNew(parent, name); }, vaultChanged_),
      attributes_(inodes_, writeBack_.files(), fetcher_, calls_, refusals_) {
  fetcher_.observeFetched([this](const fp::ItemPtr& asked, const fp::ItemPtr& got) { fetched(asked, got); });
  cache_.decideEvictable([this](const std::string& identifier) { return eviction_.evictable(identifier); });
  cache_.observeEvicted([this](const std::string& identifier) {
    // Its blocks are gone; the kernel learns so at the next change check.
    if (auto ino = inodes_.find(identifier)) {
      std::lock_guard lock(mutex_);
      staleInodes_.push_back(*ino);
    }
  });
}

VaultTree::~VaultTree() {
  stop();
  // The cache outlives the tree.
  cache_.decideEvictable(nullptr);
  cache_.observeEvicted(nullptr);
}

void VaultTree::onUserNotice(UserNoticeSink notice) {
  userNotice_ = std::move(notice);
  calls_.observeReachability([this](const std::optional<std::string>& unreachable) {
    userNotice_(unreachable ? UserNotice::unreachable(*unreachable) : UserNotice::reachable());
  });
}

void VaultTree::start(KernelNotifier& notifier) {
  notifier_ = &notifier;
  route_.start(notifier);
  upload_.start(notifier);
  writeBack_.start();
}

void VaultTree::stop() {
  writeBack_.stop();
  fetcher_.stop();
}

// --- reading ---

Result<ListingPtr> VaultTree::vaultListing(const std::string& container) {
  if (auto listing = listings_.cached(container)) return {.value = listing};
  // A new folder the vault lists by now is the vault's to list.
  auto cached = [this](const std::string& parent) { return listings_.cached(parent); };
  if (folders_.contains(container) && !folders_.listedByVault(container, cached)) {
    return {.value = std::make_shared<const Listing>()};
  }
  return listings_.ensure(container);
}

Result<ListingPtr> VaultTree::listingForNames(const std::string& container) {
  auto listing = vaultListing(container);
  if (listing || !residencyOf(container)) return listing;
  // A drop below a residency folder is taken while the vault cannot be
  // listed (the companion app away, the folder never listed); its name is
  // checked against the vault's once the listing arrives.
  return {.value = std::make_shared<const Listing>()};
}

std::optional<Child> VaultTree::vaultChild(const std::string& container, const std::string& name) {
  auto listing = listings_.cached(container);
  const Child* child = listing ? listing->find(name) : nullptr;
  if (!child) return std::nullopt;
  Child found = *child;
  if (auto newest = inodes_.item(child->ino)) found.item = newest;
  return found;
}

std::optional<Ino> VaultTree::localChild(const std::string& container, const std::string& name) const {
  if (auto ino = writeBack_.files().child(container, name)) return ino;
  return folders_.child(container, name);
}

bool VaultTree::folderEmpty(const std::string& container) {
  if (writeBack_.files().hasChildren(container) || !folders_.children(container).empty()) return false;
  vaultListing(container);  // listed, so its vault children count
  return listings_.isEmpty(container);
}

struct stat VaultTree::statOf(Ino ino, const fp::ItemPtr& item) const {
  const Owner owner{.uid = uid_, .gid = gid_, .folderTime = mountedAt_};
  // Asked for every entry of every listing: only pending files need a lock.
  if (dynamic_cast<const LocalItem*>(item.get())) {
    if (auto local = writeBack_.files().file(ino)) return pendingFileStat(ino, local->record, local->data, owner);
  }
  if (!asVaultFile(item)) return vaultItemStat(ino, item, owner);
  auto kept = keptTimes_.shown(item->itemIdentifier(), vaultModifiedAt(item));
  if (!onlyInCloud(item)) return vaultItemStat(ino, item, owner, std::nullopt, kept);
  auto version = item->itemVersion();
  return vaultItemStat(ino, item, owner,
                       cache_.bytesOnDisk(item->itemIdentifier(), version ? version->contentVersion : std::string()),
                       kept);
}

Result<struct statvfs> VaultTree::diskSpace() const {
  const PendingStore* store = writeBack_.store();
  struct statvfs space {};
  if (::statvfs((store ? store->folder() : cache_.folder()).c_str(), &space) != 0) {
    return Result<struct statvfs>::failure(errno);
  }
  return {.value = space};
}

Result<struct stat> VaultTree::lookup(Ino parent, const std::string& name) {
  auto container = inodes_.identifier(parent);
  if (!container) return Result<struct stat>::failure(ENOENT);
  // cp looks a name up before it creates it: a name the host does not know
  // is absent (an error reply, so the kernel keeps no negative entry).
  auto listing = listingForNames(*container);
  if (!listing) return Result<struct stat>::failure(listing.error);
  // A file on its way up may be listed by the vault a moment before its
  // upload returns: it stays the pending file until its bytes are kept.
  if (auto pending = writeBack_.files().child(*container, name)) {
    auto local = writeBack_.files().file(*pending);
    if (local && local->record.state == LocalState::uploading) return {.value = statOf(*pending, inodes_.item(*pending))};
  }
  if (const Child* child = (*listing.value)->find(name)) {
    auto item = inodes_.item(child->ino);
    return {.value = statOf(child->ino, item ? item : child->item)};
  }
  auto ino = localChild(*container, name);
  if (!ino) return Result<struct stat>::failure(ENOENT);
  return {.value = statOf(*ino, inodes_.item(*ino))};
}

Result<struct stat> VaultTree::attributes(Ino ino) {
  if (ino == InodeTable::rootIno) return {.value = statOf(ino, nullptr)};
  auto item = inodes_.item(ino);
  if (!item) return Result<struct stat>::failure(ENOENT);
  return {.value = statOf(ino, item)};
}

Result<ListingPtr> VaultTree::listing(Ino ino) {
  auto container = inodes_.identifier(ino);
  if (!container) return Result<ListingPtr>::failure(ENOENT);
  auto item = inodes_.item(ino);
  if (ino != InodeTable::rootIno && (asVaultFile(item) || writeBack_.files().file(ino))) return Result<ListingPtr>::failure(ENOTDIR);
  auto vault = vaultListing(*container);
  if (!vault) return vault;
  auto local = writeBack_.files().children(*container);
  auto folders = folders_.children(*container);
  local.insert(local.end(), folders.begin(), folders.end());
  if (local.empty()) return vault;
  auto merged = std::make_shared<Listing>(**vault.value);
  // A file that just became a vault item may show under both for a moment.
  for (auto& child : local) merged->add(std::move(child));
  return {.value = std::move(merged)};
}

Result<std::unique_ptr<OpenFile>> VaultTree::open(Ino ino, int flags) {
  using R = Result<std::unique_ptr<OpenFile>>;
  if (auto local = writeBack_.open(ino, flags)) {
    if (!*local) return R::failure(local->error);
    return {.value = std::make_unique<OpenFile>(platform::UniqueFd(*local->value))};
  }
  auto item = inodes_.item(ino);
  if (ino == InodeTable::rootIno || (item && !asVaultFile(item))) return R::failure(EISDIR);
  if (!item) return R::failure(ENOENT);
  // Vault files do not allow writing; replacing one whole is a new drop.
  const bool writing = (flags & O_ACCMODE) != O_RDONLY;
  if (writing && (flags & O_TRUNC)) return replacements_.open(ino, item, flags);
  if (writing || (flags & O_TRUNC)) {
    return R::failure(
        refusals_.refuse(EACCES, item->itemIdentifier(), item->filename(), Refusal::changingVaultFile));
  }
  return fetcher_.open(item);
}

bool VaultTree::namesAtHand(Ino ino) const {
  auto container = inodes_.identifier(ino);
  if (!container) return true;
  if (ino != InodeTable::rootIno && (asVaultFile(inodes_.item(ino)) || writeBack_.files().file(ino))) return true;
  return listings_.has(*container) || folders_.contains(*container);
}

bool VaultTree::opensAtHand(Ino ino, int flags) const {
  // Writing goes to the pending area; only reading a vault file fetches.
  if ((flags & O_ACCMODE) != O_RDONLY || (flags & O_TRUNC) || writeBack_.files().file(ino)) return true;
  auto item = inodes_.item(ino);
  return !item || !asVaultFile(item) || fetcher_.cached(item);
}

void VaultTree::fetched(const fp::ItemPtr& asked, const fp::ItemPtr& got) {
  if (sameAttributes(asked, got)) return;
  inodes_.update(got);
  if (auto ino = inodes_.find(got->itemIdentifier())) {
    std::lock_guard lock(mutex_);
    staleInodes_.push_back(*ino);
  }
}

Result<std::vector<std::string>> VaultTree::xattrNames(Ino ino) { return attributes_.names(ino); }

Result<std::string> VaultTree::xattr(Ino ino, const std::string& name) { return attributes_.value(ino, name); }

void VaultTree::refresh() {
  std::vector<Ino> stale;
  {
    std::lock_guard lock(mutex_);
    stale.swap(staleInodes_);
  }
  for (Ino ino : stale) notifier_->inodeChanged(ino);
  listings_.refresh(*notifier_);
  replacements_.announce(*notifier_);
  // Copies held back while their items were unknown or read may go now.
  cache_.trim();
  route_.afterRefresh();
}

void VaultTree::resolveErrors() {
  calls_.resolve();
  writeBack_.retryAll();
}

// --- what the user changes ---

Result<std::string> VaultTree::placeForNew(Ino parent, const std::string& name) {
  using R = Result<std::string>;
  if (!writeBack_.writable()) return R::failure(EROFS);
  auto container = inodes_.identifier(parent);
  if (!container) return R::failure(ENOENT);
  if (int refused = nameRefusal(name)) {
    return R::failure(refusals_.refuse(refused, *container, name, Refusal::badName));
  }
  if (int refused = edits_.refuseUnlessAdding(parent)) {
    return R::failure(refused == EACCES ? refusals_.refuse(refused, *container, name, Refusal::topLevel) : refused);
  }
  auto listing = listingForNames(*container);
  if (!listing) return R::failure(listing.error);
  if ((*listing.value)->find(name) || localChild(*container, name)) return R::failure(EEXIST);
  return {.value = *container};
}

Result<VaultTree::Created> VaultTree::create(Ino parent, const std::string& name, mode_t mode, int flags) {
  using R = Result<Created>;
  auto container = placeForNew(parent, name);
  if (!container) return R::failure(container.error);
  auto created = writeBack_.create(*container.value, name, mode, flags);
  if (!created) return R::failure(created.error);
  return {.value = Created{.attributes = statOf(created.value->ino, inodes_.item(created.value->ino)),
                           .file = std::make_unique<OpenFile>(platform::UniqueFd(created.value->fd))}};
}

Result<struct stat> VaultTree::makeFolder(Ino parent, const std::string& name) {
  using R = Result<struct stat>;
  auto place = placeForNew(parent, name);
  if (!place) return R::failure(place.error);
  const std::string& container = *place.value;
  fp::ItemPtr folder;
  if (int refused = edits_.createFolder(container, name, folder)) return R::failure(refused);
  if (writeBack_.files().child(container, name)) return R::failure(EEXIST);
  if (int error = folders_.add(container, name, folder)) return R::failure(error);
  Ino ino = *inodes_.find(folder->itemIdentifier());
  return {.value = statOf(ino, folder)};
}

int VaultTree::remove(Ino parent, const std::string& name, bool folder) {
  auto container = inodes_.identifier(parent);
  if (!container) return ENOENT;
  auto listing = listingForNames(*container);
  if (!listing) return listing.error;
  if (auto child = vaultChild(*container, name)) {
    const bool isFolder = !asVaultFile(child->item);
    if (folder != isFolder) return folder ? ENOTDIR : EISDIR;
    if (isFolder && !folderEmpty(child->item->itemIdentifier())) return ENOTEMPTY;
    int error = edits_.remove(*container, *child);
    if (error == 0 && vaultChanged_) vaultChanged_();
    return error;
  }
  if (writeBack_.files().child(*container, name)) return folder ? ENOTDIR : writeBack_.remove(*container, name);
  auto local = folders_.child(*container, name);
  if (!local) return ENOENT;
  if (!folder) return EISDIR;
  if (!folderEmpty(*inodes_.identifier(*local))) return ENOTEMPTY;
  return folders_.remove(*container, name);
}

int VaultTree::rename(Ino parent, const std::string& name, Ino newParent, const std::string& newName,
                      unsigned flags) {
  if (!writeBack_.writable()) return EROFS;
  if (flags & RENAME_EXCHANGE) return EINVAL;
  auto from = inodes_.identifier(parent);
  auto to = inodes_.identifier(newParent);
  if (!from || !to) return ENOENT;
  if (int refused = nameRefusal(newName)) return refusals_.refuse(refused, *to, newName, Refusal::badName);
  auto source = listingForNames(*from);
  if (!source) return source.error;
  auto target = listingForNames(*to);
  if (!target) return target.error;
  if (parent == newParent && name == newName) return 0;
  const int addingRefused = parent != newParent ? edits_.refuseUnlessAdding(newParent) : 0;
  // A vault item in the target's place is never replaced: that would delete it.
  if ((*target.value)->find(newName)) return EEXIST;

  if (auto child = vaultChild(*from, name)) {
    auto capabilities = child->item->capabilities().value_or(fp::ItemCapabilities{});
    // A move under a new name is a rename too: the companion app would keep
    // the old name, so it is refused as a rename in place is.
    const bool allowed =
        (name == newName || capabilities.contains(fp::ItemCapability::allowsRenaming)) &&
        (parent == newParent || capabilities.contains(fp::ItemCapability::allowsReparenting));
    const std::string& moving = child->item->itemIdentifier();
    if (!allowed) {
      const Refusal why = asVaultFile(child->item) ? Refusal::renamingVaultItem : Refusal::movingVaultFolder;
      return refusals_.refuse(EPERM, moving, name, why);
    }
    if (addingRefused == EACCES) return refusals_.refuse(addingRefused, moving, name, Refusal::topLevel);
    if (addingRefused) return addingRefused;
    if (localChild(*to, newName)) return EEXIST;
    auto moved = edits_.move(*from, *child, *to, newName);
    if ((moved.error == 0 || moved.unsettled) && vaultChanged_) vaultChanged_();
    if (moved.error != 0 && !moved.unsettled && userNotice_) {
      if (auto sentence = calls_.sentence(child->item->itemIdentifier())) {
        userNotice_(UserNotice::moveRefused(name, *sentence));
      }
    }
    return moved.error;
  }
  if (addingRefused) return addingRefused;
  if (writeBack_.files().child(*from, name)) {
    if (folders_.child(*to, newName)) return EEXIST;
    return writeBack_.rename(*from, name, *to, newName, flags);
  }
  auto local = folders_.child(*from, name);
  if (!local) return ENOENT;
  // A new folder with something inside is moved by copying (EXDEV makes mv
  // and file managers do that), so no pending file loses its place.
  if (!folderEmpty(*inodes_.identifier(*local))) return EXDEV;
  if (localChild(*to, newName)) return EEXIST;
  // A new folder at its new place is the extension's to make, as for mkdir.
  fp::ItemPtr renamed;
  if (int refused = edits_.createFolder(*to, newName, renamed)) return refused;
  return folders_.rename(*from, name, *to, newName, renamed);
}

Result<struct stat> VaultTree::setAttributes(Ino ino, const struct stat& wanted, int toSet) {
  using R = Result<struct stat>;
  if ((toSet & FUSE_SET_ATTR_UID && wanted.st_uid != uid_) || (toSet & FUSE_SET_ATTR_GID && wanted.st_gid != gid_)) {
    auto item = inodes_.item(ino);
    if (!item) return R::failure(EPERM);
    return R::failure(refusals_.refuse(EPERM, item->itemIdentifier(), item->filename(), Refusal::changingOwner));
  }
  if (auto changed = writeBack_.setAttributes(ino, wanted, toSet)) {
    if (*changed != 0) return R::failure(*changed);
    return attributes(ino);
  }
  if (auto replacement = replacements_.written(ino)) {
    auto changed = writeBack_.setAttributes(*replacement, wanted, toSet);
    return changed && *changed != 0 ? R::failure(*changed) : attributes(ino);
  }
  auto current = attributes(ino);
  if (!current) return current;
  if (S_ISDIR(current.value->st_mode)) {
    if (toSet & FUSE_SET_ATTR_SIZE) return R::failure(EISDIR);
    // Folders have no mode or times of their own to keep; accepting the
    // change lets copy tools that restore them finish.
    return current;
  }
  // An inode whose pending file landed under another number is stale.
  auto item = inodes_.item(ino);
  if (!item || dynamic_cast<const LocalItem*>(item.get())) return R::failure(ENOENT);
  if (int error = changeVaultFile(keptTimes_, item->itemIdentifier(), vaultModifiedAt(item), wanted, toSet)) {
    return R::failure(refusals_.refuse(error, item->itemIdentifier(), item->filename(), Refusal::changingVaultFile));
  }
  return attributes(ino);
}

HostStatus VaultTree::status() {
  return HostStatus{.reachable = !calls_.unreachable(), .lastError = refusals_.last(), .uploading = uploads_.now()};
}

void VaultTree::writerFlushed(Ino ino, int fd) { writeBack_.writerFlushed(ino, fd); }
void VaultTree::writeFailed(Ino ino, int error) { writeBack_.writeFailed(ino, error); }
void VaultTree::writerClosed(Ino ino) { writeBack_.writerClosed(ino); }

std::optional<fs::path> VaultTree::preserve(fp::RemovalMode mode, const fs::path& destination) {
  // What the user made and the vault does not have yet is kept in every mode.
  std::size_t copied = copyOut(writeBack_.files().everyFile(), destination, true);
  if (mode == fp::RemovalMode::preserveDownloadedUserData) {
    copied += preserveDownloads(cache_, inodes_, listings_, destination);
  }
  if (copied == 0) return std::nullopt;
  return destination;
}

}  // namespace ostrel::host
