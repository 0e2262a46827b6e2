/*
 * Serves the vault, as the file provider extension enumerates it, as a read-mostly file system:
 * enumerations become immutable per-container listings, inodes get stat attributes, files open
 * from the content cache or are fetched, and extended attributes show identifiers, residency,
 * status and errors. Listings are cached under mutex_, while loading_ serializes the slow loads so
 * that concurrent requests for one container enumerate it once. The device residencies load
 * together from the working set and cloud folders one at a time; refresh compares sync anchors,
 * reloads what changed and tells the kernel what to forget. Failures are recorded per identifier,
 * and an unreachable companion app is tracked so that requests fail fast with EHOSTDOWN until it
 * answers again. Files and folders the user made that the vault lacks are merged in from the
 * pending area.
 */
#include "host/serve/vault_tree.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <ctime>
#include <unordered_set>

#include "extension/items/vault_file_item.hpp"
#include "extension/model/finder_folders.hpp"
#include "extension/model/residency.hpp"
#include "host/serve/errno_mapping.hpp"
#include "host/serve/vault_tree_support.hpp"
#include "platform/fileprovider/content_type.hpp"
#include "platform/log.hpp"

namespace ostrel::host {

namespace fp = platform::fileprovider;
namespace fs = std::filesystem;

using namespace tree;

namespace {

const std::string rootId(fp::rootContainer);
const std::string workingSetId(fp::workingSetContainer);
// The cloud-only residency's identifier; its sync anchor stands for every cloud folder.
const std::string cloudOnlySlug(Residency(Residency::cloudOnly).slug());

// A listing that never names a next page is complete; the bound only stops
// an enumerator that never ends.
constexpr int maxPages = 10000;

// Gathers one page of an enumeration. The caller checks finished_ afterwards, since an enumerator
// that returns without calling either finish method broke its contract; null items are dropped.
class Collector final : public fp::EnumerationObserver {
 public:
  void didEnumerateItems(std::vector<fp::ItemPtr> items) override {
    for (auto& item : items) {
      if (item) items_.push_back(std::move(item));
    }
  }
  void finishEnumeratingUpToPage(std::optional<fp::Page> nextPage) override {
    finished_ = true;
    next_ = std::move(nextPage);
  }
  void finishEnumeratingWithError(fp::Error error) override {
    finished_ = true;
    error_ = std::move(error);
  }

  bool finished_ = false;
  std::optional<fp::Page> next_;
  std::optional<fp::Error> error_;
  std::vector<fp::ItemPtr> items_;
};

// Keeps only whether the change enumeration finished and with which error; the changed items
// themselves are not read.
class ChangeOutcome final : public fp::ChangeObserver {
 public:
  void finishEnumeratingChangesUpToSyncAnchor(fp::SyncAnchor, bool) override { done_ = true; }
  void finishEnumeratingWithError(fp::Error error) override {
    done_ = true;
    error_ = std::move(error);
  }
  bool done_ = false;
  std::optional<fp::Error> error_;
};

// Both items must be non-null; a difference in version, size or modification date means the
// kernel's cached attributes are out of date.
bool sameAttributes(const fp::ItemPtr& a, const fp::ItemPtr& b) {
  return a->itemVersion() == b->itemVersion() && a->documentSize() == b->documentSize() &&
         a->contentModificationDate() == b->contentModificationDate();
}

}  // namespace

// Every entry is shown as owned by the host process's user and group; folders take the mount time
// as all their times.
VaultTree::VaultTree(std::shared_ptr<fp::ReplicatedExtension> extension, ContentCache& cache,
                     WriteSettings writes)
    : extension_(std::move(extension)),
      cache_(cache),
      uid_(::getuid()),
      gid_(::getgid()),
      mountedAt_([] {
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        return now;
      }()),
      writes_(std::move(writes)) {
  // With no pending folder, no store is made and nothing is loaded from the pending area.
  if (!writes_.pendingFolder.empty()) {
    store_ = std::make_unique<PendingStore>(writes_.pendingFolder);
    loadPendingArea();
  }
}

// An identifier FinderFolders can parse carries its residency; any other identifier is tried as a
// residency slug itself. Cloud-only gives cloud, any other known residency device, anything else
// unknown.
VaultTree::Kind VaultTree::kindOf(const std::string& container) {
  if (container == rootId) return Kind::root;
  std::optional<Residency> residency;
  if (auto folder = FinderFolders::parse(container)) {
    residency = Residency::fromSlug(folder->residency);
  } else {
    residency = Residency::fromSlug(container);
  }
  if (!residency) return Kind::unknown;
  return *residency == Residency::cloudOnly ? Kind::cloud : Kind::device;
}

// Enumerators are cached per container. The extension is asked outside enumeratorMutex_, so two
// callers may each make one; emplace keeps whichever was stored first and the other is dropped.
std::shared_ptr<fp::Enumerator> VaultTree::enumerator(const std::string& container,
                                                      std::optional<fp::Error>& error) {
  {
    std::lock_guard lock(enumeratorMutex_);
    if (auto it = enumerators_.find(container); it != enumerators_.end()) return it->second;
  }
  std::shared_ptr<fp::Enumerator> made = extension_->enumerator(container, fp::Request{}, error);
  if (!made) {
    // Ensures that error is always set when nullptr is returned, so callers may dereference it.
    if (!error) error = contractBroken("the extension gave no enumerator and no error");
    return nullptr;
  }
  std::lock_guard lock(enumeratorMutex_);
  return enumerators_.emplace(container, std::move(made)).first->second;
}

// Pages from the default page onward, with a fresh Collector per page. The anchor is asked for
// before any page is read, and the callback writes it straight into the result.
std::variant<VaultTree::Enumerated, fp::Error> VaultTree::enumerate(const std::string& container, bool withAnchor) {
  std::optional<fp::Error> error;
  auto source = enumerator(container, error);
  if (!source) return *error;

  Enumerated result;
  if (withAnchor) {
    source->currentSyncAnchor([&result](std::optional<fp::SyncAnchor> anchor) { result.anchor = std::move(anchor); });
  }

  fp::Page page;
  for (int pages = 0; pages < maxPages; ++pages) {
    Collector collector;
    source->enumerateItems(collector, page);
    if (!collector.finished_) return contractBroken("the enumerator returned without finishing");
    // An error on any page fails the whole listing, and the items already gathered are discarded.
    if (collector.error_) return *collector.error_;
    for (auto& item : collector.items_) result.items.push_back(std::move(item));
    if (!collector.next_) return result;
    page = *collector.next_;
  }
  return contractBroken("the enumerator never reached its last page");
}

// Asks only whether anything changed since anchor. With no anchor, a finished enumeration counts
// as expired and forces a reload; with one, a finish without error counts as unchanged. An expired
// anchor is still an answer, so it clears the unreachable state.
VaultTree::ChangeState VaultTree::changes(const std::string& container,
                                          const std::optional<fp::SyncAnchor>& anchor) {
  std::optional<fp::Error> error;
  auto source = enumerator(container, error);
  if (!source) {
    failed(container, *error);
    return ChangeState::failed;
  }
  ChangeOutcome outcome;
  source->enumerateChanges(outcome, anchor.value_or(fp::SyncAnchor()));
  if (!outcome.done_) {
    failed(container, contractBroken("the enumerator returned without finishing the changes"));
    return ChangeState::failed;
  }
  if (!outcome.error_) {
    succeeded(container);
    return anchor ? ChangeState::unchanged : ChangeState::expired;
  }
  if (outcome.error_->domain == fp::errorDomain && outcome.error_->code == fp::errorCode::syncAnchorExpired) {
    succeeded(container);
    return ChangeState::expired;
  }
  failed(container, *outcome.error_);
  return ChangeState::failed;
}

// Stores the sentence under the identifier for the error attribute and returns the errno to answer
// with. Unreachability is logged once, when it begins, while other errors are logged every time;
// the user notice is sent on every unreachable error.
int VaultTree::failed(const std::string& identifier, const fp::Error& error) {
  std::string sentence = sentenceOf(error);
  bool newlyUnreachable = false;
  {
    std::lock_guard lock(mutex_);
    errors_[identifier] = sentence;
    if (isServerUnreachable(error)) {
      newlyUnreachable = !unreachable_;
      unreachable_ = sentence;
    }
  }
  if (newlyUnreachable) {
    platform::providerLog().error("companion app unreachable: {}", sentence);
  } else if (!isServerUnreachable(error)) {
    platform::providerLog().error("{} failed: {}", identifier, sentence);
  }
  if (userNotice_ && isServerUnreachable(error)) userNotice_(UserNotice::unreachable(sentence));
  return errnoFor(error);
}

// Clears this identifier's error and the unreachable state, since any answer shows the companion
// app is there. The reachable notice is sent on every success, not only after an outage.
void VaultTree::succeeded(const std::string& identifier) {
  bool wasUnreachable = false;
  {
    std::lock_guard lock(mutex_);
    errors_.erase(identifier);
    wasUnreachable = unreachable_.has_value();
    unreachable_.reset();
  }
  if (wasUnreachable) platform::providerLog().info("companion app reachable again");
  if (userNotice_) userNotice_(UserNotice::reachable());
}

// Each identifier is kept once, in the enumeration's order. Two items both named a.txt with
// identifiers X and Y become a.txt and "a.txt (X)" style names: the first keeps a.txt, the second
// becomes "a.txt (Y)"; if that name is taken too, or is unusable because Y holds a slash, the
// second is skipped.
ListingPtr VaultTree::buildListing(const std::vector<fp::ItemPtr>& items) {
  auto listing = std::make_shared<Listing>();
  listing->children.reserve(items.size());
  std::unordered_set<std::string> seen;
  for (const auto& item : items) {
    // The same item listed twice is one entry.
    if (!seen.insert(item->itemIdentifier()).second) continue;
    std::string name = item->filename();
    if (!usableName(name)) {
      platform::providerLog().error("skipping {}: its name cannot be shown", item->itemIdentifier());
      continue;
    }
    // Two vault files may share a name; neither may hide the other.
    if (listing->byName.count(name)) {
      name += " (" + item->itemIdentifier() + ")";
      if (!usableName(name) || listing->byName.count(name)) continue;
    }
    // Assigning the inode also lets inodes_ answer later lookups by number for this item.
    Ino ino = inodes_.assign(item);
    listing->byName.emplace(name, listing->children.size());
    listing->children.push_back(Child{.name = std::move(name), .ino = ino, .item = item});
  }
  return listing;
}

// Swaps the new listings in under mutex_, then sends kernel notices once the lock is released.
// Containers in gone are dropped without any notice.
void VaultTree::install(Listings fresh, const std::vector<std::string>& gone, KernelNotifier* notifier) {
  std::vector<std::pair<std::string, ListingPtr>> replaced;
  {
    std::lock_guard lock(mutex_);
    for (auto& [container, listing] : fresh) {
      // operator[] leaves an empty slot for a container never listed before, so its old listing is
      // null and no notice is sent for it.
      auto& slot = listings_[container];
      replaced.emplace_back(container, slot);
      slot = listing;
      failedContainers_.erase(container);
    }
    for (const auto& container : gone) listings_.erase(container);
  }
  if (!notifier) return;

  for (const auto& [container, old] : replaced) {
    if (!old) continue;
    const Listing& now = *fresh.at(container);
    auto parent = inodes_.find(container);
    if (!parent) continue;
    // A vanished name, or one that now maps to another inode, is invalidated by name; an entry
    // that kept its inode but changed version, size or date gets an inode notice. A name that is
    // only added shows up through the child count, and any change tells the parent.
    bool changed = old->children.size() != now.children.size();
    for (const auto& child : old->children) {
      const Child* match = now.find(child.name);
      if (!match || match->ino != child.ino) {
        notifier->entryChanged(*parent, child.name);
        changed = true;
      } else if (!sameAttributes(match->item, child.item)) {
        notifier->inodeChanged(child.ino);
        changed = true;
      }
    }
    if (changed) notifier->inodeChanged(*parent);
  }
}

int VaultTree::loadDevice(KernelNotifier* notifier) {
  auto outcome = enumerate(workingSetId, true);
  if (auto* error = std::get_if<fp::Error>(&outcome)) {
    {
      std::lock_guard lock(mutex_);
      // Marked so that refresh tries the working set again once the companion app answers.
      failedContainers_.insert(workingSetId);
    }
    return failed(workingSetId, *error);
  }
  auto& enumerated = std::get<Enumerated>(outcome);

  // The working set holds every file and folder of both device residencies,
  // so one listing gives every device container its children.
  std::unordered_map<std::string, std::vector<fp::ItemPtr>> byParent;
  // Parsing an identifier is not cheap, and a hundred thousand files share
  // a few thousand parents.
  std::unordered_map<std::string, bool> deviceParent;
  // Both device residency roots get a listing even when they hold nothing, so ensure can answer
  // for them.
  for (auto residency : {Residency(Residency::deviceOnly), Residency(Residency::deviceAndCloud)}) {
    byParent[std::string(residency.slug())];
  }
  for (const auto& item : enumerated.items) {
    std::string parent = item->parentItemIdentifier();
    auto known = deviceParent.find(parent);
    // kindOf is computed once per distinct parent and reused for all its siblings.
    if (known == deviceParent.end()) known = deviceParent.emplace(parent, kindOf(parent) == Kind::device).first;
    if (known->second) byParent[parent].push_back(item);
    // Every folder gets its own listing, so an empty folder lists as empty rather than failing
    // with ENOENT in ensure.
    if (!asFile(item)) byParent[item->itemIdentifier()];  // a folder, even without files of its own
  }
  Listings fresh;
  for (const auto& [container, items] : byParent) fresh.emplace(container, buildListing(items));

  std::vector<std::string> gone;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [container, listing] : listings_) {
      // Device containers missing from the new working set are dropped; ensure then answers ENOENT
      // for them, since deviceLoaded_ is set.
      if (kindOf(container) == Kind::device && !fresh.count(container)) gone.push_back(container);
    }
    deviceLoaded_ = true;
    deviceAnchor_ = enumerated.anchor;
    failedContainers_.erase(workingSetId);
  }
  install(std::move(fresh), gone, notifier);
  succeeded(workingSetId);
  return 0;
}

int VaultTree::loadCloud(const std::vector<std::string>& containers, KernelNotifier* notifier) {
  // Every cloud folder's anchor covers the whole residency, so the
  // residency folder's anchor stands for all of them.
  std::optional<fp::SyncAnchor> anchor;
  {
    std::optional<fp::Error> error;
    // Without an enumerator the anchor stays empty, so the next refresh lists these folders again.
    if (auto source = enumerator(cloudOnlySlug, error)) {
      source->currentSyncAnchor([&anchor](std::optional<fp::SyncAnchor> value) { anchor = std::move(value); });
    }
  }
  Listings fresh;
  int code = 0;
  for (const auto& container : containers) {
    auto outcome = enumerate(container, false);
    if (auto* error = std::get_if<fp::Error>(&outcome)) {
      {
        std::lock_guard lock(mutex_);
        failedContainers_.insert(container);
      }
      code = failed(container, *error);
      // A partial refresh would leave folders of two moments side by side.
      if (notifier) return code;
      continue;
    }
    fresh.emplace(container, buildListing(std::get<Enumerated>(outcome).items));
    succeeded(container);
  }
  // Nothing loaded gives the last failure's errno, or EIO when containers was empty.
  if (fresh.empty()) return code != 0 ? code : EIO;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [container, listing] : fresh) cloudListed_.insert(container);
    // A refresh lists every cloud folder again and takes the new anchor. A
    // folder listed on request keeps the anchor of the first one listed: if
    // the residency changed since, the next refresh sees it and lists them
    // all again.
    if (notifier || !cloudAnchor_) cloudAnchor_ = anchor;
  }
  install(std::move(fresh), {}, notifier);
  return 0;
}

// Answers from the cache when it can; on a miss it takes loading_ and looks again, since another
// thread may have loaded the container while this one waited. A device container loads the whole
// working set, a cloud one loads alone, and the root is listed directly.
Result<ListingPtr> VaultTree::ensure(const std::string& container) {
  {
    std::lock_guard lock(mutex_);
    if (auto it = listings_.find(container); it != listings_.end()) return {.value = it->second};
    // A folder the user made has no files in the vault yet.
    if (localFolders_.count(container)) return {.value = std::make_shared<const Listing>()};
    // The working set named every device folder there is.
    if (deviceLoaded_ && kindOf(container) == Kind::device) return Result<ListingPtr>::failure(ENOENT);
    // While unreachable, only the root is still tried, so other requests fail at once instead of
    // waiting on the companion app.
    if (unreachable_ && kindOf(container) != Kind::root) return Result<ListingPtr>::failure(EHOSTDOWN);
  }
  std::lock_guard loading(loading_);
  {
    std::lock_guard lock(mutex_);
    if (auto it = listings_.find(container); it != listings_.end()) return {.value = it->second};
  }
  int code = 0;
  switch (kindOf(container)) {
    case Kind::root: {
      auto outcome = enumerate(rootId, false);
      if (auto* error = std::get_if<fp::Error>(&outcome)) return Result<ListingPtr>::failure(failed(rootId, *error));
      install({{rootId, buildListing(std::get<Enumerated>(outcome).items)}}, {}, nullptr);
      break;
    }
    case Kind::device: code = loadDevice(nullptr); break;
    case Kind::cloud: code = loadCloud({container}, nullptr); break;
    case Kind::unknown: return Result<ListingPtr>::failure(ENOENT);
  }
  if (code != 0) return Result<ListingPtr>::failure(code);
  std::lock_guard lock(mutex_);
  // Even after a successful load the container may be missing, for example a device folder that
  // the working set no longer names.
  if (auto it = listings_.find(container); it != listings_.end()) return {.value = it->second};
  return Result<ListingPtr>::failure(ENOENT);
}

// A null item, or one that is not a vault file, shows as a 0755 folder with the mount time. A file
// is 0444; for example, a size of 1000 gives 2 blocks of 512, and a date of 12.25 seconds gives
// tv_sec 12 and tv_nsec 250000000. A negative size shows as 0, and a date that is not finite
// leaves the times at zero.
struct stat VaultTree::statOf(Ino ino, const fp::ItemPtr& item) const {
  struct stat st {};
  st.st_ino = ino;
  st.st_uid = uid_;
  st.st_gid = gid_;
  st.st_blksize = 4096;
  const VaultFileItem* file = item ? asFile(item) : nullptr;
  if (file) st.st_blksize = preferredIoSize;
  if (!file) {
    st.st_mode = S_IFDIR | 0755;
    st.st_nlink = 2;
    st.st_mtim = st.st_ctim = st.st_atim = mountedAt_;
    return st;
  }
  st.st_mode = S_IFREG | 0444;
  st.st_nlink = 1;
  st.st_size = std::max<std::int64_t>(0, item->documentSize().value_or(0));
  st.st_blocks = (st.st_size + 511) / 512;
  double seconds = item->contentModificationDate().value_or(fp::Date{}).secondsSince1970;
  if (std::isfinite(seconds)) {
    double whole = std::floor(seconds);
    st.st_mtim.tv_sec = static_cast<time_t>(whole);
    st.st_mtim.tv_nsec = static_cast<long>((seconds - whole) * 1e9);
  }
  st.st_ctim = st.st_mtim;
  st.st_atim = st.st_mtim;
  return st;
}

// A vault entry takes precedence over a local one of the same name; local children are consulted
// only when the vault listing has no such name. The inode table's item is preferred to the
// listing's because open may have stored a newer fetched one.
Result<struct stat> VaultTree::lookup(Ino parent, const std::string& name) {
  auto container = inodes_.identifier(parent);
  if (!container) return Result<struct stat>::failure(ENOENT);
  auto listing = ensure(*container);
  if (!listing) return Result<struct stat>::failure(listing.error);
  const Child* child = (*listing.value)->find(name);
  if (!child) {
    std::lock_guard lock(mutex_);
    const LocalName* local = localChild(*container, name);
    if (!local) return Result<struct stat>::failure(ENOENT);
    if (local->folder) {
      const LocalFolder& folder = localFolders_.at(local->key);
      return {.value = statOf(folder.ino, inodes_.item(folder.ino))};
    }
    return {.value = localStat(localFiles_.at(local->key))};
  }
  auto item = inodes_.item(child->ino);
  return {.value = statOf(child->ino, item ? item : child->item)};
}

Result<struct stat> VaultTree::attributes(Ino ino) {
  if (ino == InodeTable::rootIno) return {.value = statOf(ino, nullptr)};
  auto item = inodes_.item(ino);
  if (!item) return Result<struct stat>::failure(ENOENT);
  // Asked for every entry of every listing: only pending files need the lock.
  if (isPendingFile(item)) {
    std::lock_guard lock(mutex_);
    if (const LocalFile* file = localFile(ino)) return {.value = localStat(*file)};
    // It became a vault item meanwhile.
    item = inodes_.item(ino);
  }
  return {.value = statOf(ino, item)};
}

Result<ListingPtr> VaultTree::listing(Ino ino) {
  auto container = inodes_.identifier(ino);
  if (!container) return Result<ListingPtr>::failure(ENOENT);
  // Vault files and local files alike answer ENOTDIR; a folder's vault listing is then merged with
  // its local children under mutex_.
  if (ino != InodeTable::rootIno && asFile(inodes_.item(ino))) return Result<ListingPtr>::failure(ENOTDIR);
  {
    std::lock_guard lock(mutex_);
    if (localFile(ino)) return Result<ListingPtr>::failure(ENOTDIR);
  }
  auto vault = ensure(*container);
  if (!vault) return vault;
  std::lock_guard lock(mutex_);
  return {.value = withLocalChildren(*container, *vault.value)};
}

Result<int> VaultTree::open(Ino ino, int flags) {
  {
    std::lock_guard lock(mutex_);
    if (LocalFile* file = localFile(ino)) {
      const bool writing = (flags & O_ACCMODE) != O_RDONLY;
      // An upload reads the bytes it was given; a change now would be lost.
      if (writing && file->record.state == LocalState::uploading) return Result<int>::failure(EBUSY);
      // A local file is opened on its bytes in the pending store, with read and write access when
      // any write was asked for.
      int fd = ::open(store_->dataPath(file->record.key).c_str(), (writing ? O_RDWR : O_RDONLY) | O_CLOEXEC);
      if (fd < 0) return Result<int>::failure(errno);
      if (writing && (flags & O_TRUNC) && ::ftruncate(fd, 0) != 0) {
        int error = errno;
        ::close(fd);
        return Result<int>::failure(error);
      }
      if (writing) {
        ++file->writers;
        // The record is saved only when it changes: either the state is not yet writing, or a size
        // from an earlier close remains. Every writing open raises writers.
        if (file->record.state != LocalState::writing || file->record.closedSize) {
          file->record.state = LocalState::writing;
          file->record.closedSize.reset();  // written anew: no close has seen these bytes yet
          saveLocked(*file);
        }
      }
      return {.value = fd};
    }
  }
  auto item = inodes_.item(ino);
  // The root and folders give EISDIR even for read-only opens.
  if (ino == InodeTable::rootIno || (item && !asFile(item))) return Result<int>::failure(EISDIR);
  if (!item) return Result<int>::failure(ENOENT);
  // Vault files are read-only until the write path exists.
  if ((flags & O_ACCMODE) != O_RDONLY || (flags & O_TRUNC)) return Result<int>::failure(EACCES);

  const std::string id = item->itemIdentifier();
  const std::string version = contentVersion(item);
  // A cached copy of this exact version opens without asking the extension, even while the
  // companion app is unreachable.
  if (int fd = cache_.open(id, version); fd >= 0) return {.value = fd};
  {
    std::lock_guard lock(mutex_);
    if (unreachable_) return Result<int>::failure(EHOSTDOWN);
  }

  std::optional<fs::path> url;
  fp::ItemPtr fetched;
  std::optional<fp::Error> error;
  bool called = false;
  // fetchContents is expected to complete before it returns; the completion only fills the locals
  // it captures by reference.
  extension_->fetchContents(id, item->itemVersion(), fp::Request{},
                            [&](std::optional<fs::path> u, fp::ItemPtr i, std::optional<fp::Error> e) {
                              called = true;
                              url = std::move(u);
                              fetched = std::move(i);
                              error = std::move(e);
                            });
  if (!called) error = contractBroken("fetchContents returned without completing");
  if (!error && (!url || !fetched)) error = contractBroken("fetchContents completed without a file or an item");
  if (error) return Result<int>::failure(failed(id, *error));

  fs::path cached;
  try {
    // The cache is keyed by the fetched item's version, which may be newer than the listed one.
    cached = cache_.adopt(id, contentVersion(fetched), *url);
  } catch (const std::exception& thrown) {
    return Result<int>::failure(failed(id, fp::Error::fromException(thrown)));
  }
  succeeded(id);
  // When the fetched item differs, the inode table takes it, and the next refresh tells the kernel
  // to drop this inode's attributes.
  if (!sameAttributes(fetched, item)) {
    inodes_.update(fetched);
    std::lock_guard lock(mutex_);
    staleInodes_.push_back(ino);
  }
  int fd = ::open(cached.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Result<int>::failure(errno);
  return {.value = fd};
}

// Only attributes that have a value are listed; each of the four is looked up through xattr, and
// an error there leaves the name out.
Result<std::vector<std::string>> VaultTree::xattrNames(Ino ino) {
  std::vector<std::string> names;
  auto item = inodes_.item(ino);
  if (ino != InodeTable::rootIno && !item) return Result<std::vector<std::string>>::failure(ENOENT);
  for (const char* name : {idAttribute, residencyAttribute, statusAttribute, errorAttribute}) {
    if (xattr(ino, name)) names.emplace_back(name);
  }
  return {.value = std::move(names)};
}

Result<std::string> VaultTree::xattr(Ino ino, const std::string& name) {
  auto identifier = inodes_.identifier(ino);
  auto item = inodes_.item(ino);
  if (!identifier || (ino != InodeTable::rootIno && !item)) return Result<std::string>::failure(ENOENT);
  const VaultFileItem* file = item ? asFile(item) : nullptr;

  // Other namespaces are not supported at all; file managers remember that
  // per file system instead of asking for every file.
  if (!name.starts_with("user.")) return Result<std::string>::failure(EOPNOTSUPP);
  // A pending file answers status, error and residency from its record and never an identifier.
  if (isPendingFile(item)) {
    std::lock_guard lock(mutex_);
    if (const LocalFile* local = localFile(ino)) {
      // Not a vault item yet, so no identifier; the residency is the one it
      // was dropped into.
      if (name == statusAttribute) return {.value = stateName(local->record.state)};
      if (name == errorAttribute && !local->record.error.empty()) return {.value = local->record.error};
      if (name == residencyAttribute) {
        const std::string& parent = local->record.parent;
        if (auto folder = FinderFolders::parse(parent)) return {.value = folder->residency};
        if (Residency::fromSlug(parent)) return {.value = parent};
      }
      return Result<std::string>::failure(ENODATA);
    }
    // It became a vault item under another inode number, which the kernel is
    // told about; this one never names the host's own key as an identifier.
    if (isPendingFile(inodes_.item(ino))) return Result<std::string>::failure(ENODATA);
  }
  if (name == idAttribute) return {.value = *identifier};
  if (name == residencyAttribute) {
    if (file) return {.value = file->file().residency};
    if (auto folder = FinderFolders::parse(*identifier)) return {.value = folder->residency};
    if (Residency::fromSlug(*identifier)) return {.value = *identifier};
    return Result<std::string>::failure(ENODATA);
  }
  if (name == statusAttribute) {
    if (!file) return Result<std::string>::failure(ENODATA);
    // A file is downloaded when the cache holds its current content version, and cloud otherwise;
    // folders have no status.
    return {.value = cache_.contains(*identifier, contentVersion(item)) ? "downloaded" : "cloud"};
  }
  // The identifier's own last failure comes first, then the unreachable sentence, so that every
  // entry shows an outage.
  if (name == errorAttribute) {
    std::lock_guard lock(mutex_);
    if (auto it = errors_.find(*identifier); it != errors_.end()) return {.value = it->second};
    if (unreachable_) return {.value = *unreachable_};
    return Result<std::string>::failure(ENODATA);
  }
  return Result<std::string>::failure(ENODATA);
}

// Sends kernel notices, so it must run away from request handlers. It snapshots the state under
// mutex_, flushes the inodes open marked stale, reloads each side whose anchor is missing or
// expired, and once the companion app is reachable, retries the containers that had failed and
// tells the kernel about them.
void VaultTree::refresh(KernelNotifier& notifier) {
  std::vector<Ino> stale;
  bool device = false, cloud = false, wasUnreachable = false;
  std::optional<fp::SyncAnchor> deviceAnchor, cloudAnchor;
  std::set<std::string> failedBefore;
  {
    std::lock_guard lock(mutex_);
    stale.swap(staleInodes_);
    device = deviceLoaded_;
    cloud = !cloudListed_.empty();
    deviceAnchor = deviceAnchor_;
    cloudAnchor = cloudAnchor_;
    wasUnreachable = unreachable_.has_value();
    failedBefore = failedContainers_;
  }
  for (Ino ino : stale) notifier.inodeChanged(ino);

  // A listing made without its anchor is made again with one.
  if (device && (!deviceAnchor || changes(workingSetId, deviceAnchor) == ChangeState::expired)) {
    std::lock_guard loading(loading_);
    loadDevice(&notifier);
  }
  if (cloud && (!cloudAnchor || changes(cloudOnlySlug, cloudAnchor) == ChangeState::expired)) {
    std::lock_guard loading(loading_);
    std::vector<std::string> containers;
    {
      std::lock_guard lock(mutex_);
      containers.assign(cloudListed_.begin(), cloudListed_.end());
    }
    loadCloud(containers, &notifier);
  }
  // Nothing else asked the companion app; ask it whether it is back.
  if (!device && !cloud && wasUnreachable) changes(workingSetId, std::nullopt);

  bool reachable;
  {
    std::lock_guard lock(mutex_);
    reachable = !unreachable_;
  }
  if (!reachable) return;
  // Listings that failed are tried again once the companion app answers;
  // the kernel forgets what it was told about them.
  for (const auto& container : failedBefore) {
    if (container == workingSetId) {
      std::lock_guard loading(loading_);
      // A working set that was loaded before is already covered by the anchor check above, so only
      // one that never loaded is tried here.
      if (!device) loadDevice(&notifier);
      continue;
    }
    // ensure returns a listing that survived the failure or loads one afresh; when it fails, the
    // kernel is not told.
    if (!ensure(container)) continue;
    if (auto ino = inodes_.find(container)) notifier.inodeChanged(*ino);
  }
}

// Drops the cached enumerators and the unreachable state, so the next request asks the extension
// anew instead of failing with EHOSTDOWN; per-identifier errors are kept.
void VaultTree::resolveErrors() {
  forgetEnumerators();
  std::lock_guard lock(mutex_);
  unreachable_.reset();
}

void VaultTree::forgetEnumerators() {
  std::lock_guard lock(enumeratorMutex_);
  enumerators_.clear();
}

// Follows parents through the inode table up to the root, at most 4096 levels deep; a.txt inside
// Docs under the root gives Docs/a.txt. An ancestor the table does not know, or one whose name is
// unusable, gives nothing.
std::optional<std::string> VaultTree::relativePath(const std::string& identifier) const {
  std::vector<std::string> parts;
  std::string current = identifier;
  for (int depth = 0; depth < 4096 && current != rootId; ++depth) {
    auto ino = inodes_.find(current);
    if (!ino) return std::nullopt;
    auto item = inodes_.item(*ino);
    if (!item || !usableName(item->filename())) return std::nullopt;
    parts.push_back(item->filename());
    current = item->parentItemIdentifier();
  }
  if (current != rootId) return std::nullopt;
  std::string path;
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) path += (path.empty() ? "" : "/") + *it;
  return path;
}

std::optional<fs::path> VaultTree::preserve(fp::RemovalMode mode, const fs::path& destination) {
  // What the user made and the vault does not have yet is kept in every mode.
  std::size_t copied = preserveLocalFiles(destination);
  // Only preserveDownloadedUserData also copies cached vault content; every other mode returns the
  // destination only when at least one local file was copied.
  if (mode != fp::RemovalMode::preserveDownloadedUserData) {
    if (copied == 0) return std::nullopt;
    return destination;
  }
  auto entries = cache_.entries();
  bool unnamed = false;
  for (const auto& entry : entries) unnamed = unnamed || !relativePath(entry.identifier);
  // Files cached by an earlier run have no names yet; the working set names
  // the device residencies in one listing.
  if (unnamed) {
    // Load failures are ignored here; entries that are still unnamed afterwards fall back to their
    // identifiers.
    ensure(rootId);
    ensure(std::string(Residency(Residency::deviceOnly).slug()));
  }

  for (const auto& entry : entries) {
    auto path = relativePath(entry.identifier);
    if (!path) {
      // Kept under its identifier rather than lost.
      std::string name = entry.identifier;
      // Slashes become underscores, so a/b is kept as a_b.
      for (char& c : name) c = c == '/' ? '_' : c;
      if (!usableName(name)) continue;
      path = name;
    }
    std::error_code error;
    fs::path target = destination / *path;
    fs::create_directories(target.parent_path(), error);
    // An existing target is overwritten, so when two entries share a path, the one copied later
    // stays.
    if (!error) fs::copy_file(entry.path, target, fs::copy_options::overwrite_existing, error);
    if (error) {
      platform::providerLog().error("preserve {} failed: {}", *path, error.message());
      continue;
    }
    ++copied;
  }
  // The destination is returned only when at least one file was copied there, local or cached.
  if (copied == 0) return std::nullopt;
  return destination;
}

}  // namespace ostrel::host
