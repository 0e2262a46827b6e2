#include "host/listing/listing_cache.hpp"

#include "extension/items/vault_file_item.hpp"
#include "extension/model/residency.hpp"
#include "host/vault/container_kind.hpp"
#include "host/vault/host_error.hpp"
#include "host/listing/listing_build.hpp"
#include "host/vault/vault_items.hpp"

namespace ostrel::host {

namespace fp = platform::fileprovider;

namespace {

const std::string rootId(fp::rootContainer);
const std::string workingSetId(fp::workingSetContainer);
const std::string cloudOnlySlug(Residency(Residency::cloudOnly).slug());



}  // namespace

ListingCache::ListingCache(ExtensionCalls& calls, InodeTable& inodes, ListingPrefetch::Settings prefetch)
    : calls_(calls),
      inodes_(inodes),
      prefetch_([this](const std::string& container) { return !!obtain(container, Caller::ahead); }, prefetch) {}

ListingCache::~ListingCache() { prefetch_.stop(); }

ListingPtr ListingCache::cached(const std::string& container) const {
  ListingPtr listing;
  {
    std::lock_guard lock(mutex_);
    auto it = listings_.find(container);
    if (it == listings_.end()) return nullptr;
    listing = it->second;
  }
  prefetch_.looked(container);
  return listing;
}

bool ListingCache::has(const std::string& container) const {
  std::lock_guard lock(mutex_);
  return listings_.count(container) > 0;
}

bool ListingCache::isEmpty(const std::string& container) const {
  std::lock_guard lock(mutex_);
  auto it = listings_.find(container);
  return it == listings_.end() || it->second->children().empty();
}

std::uint64_t ListingCache::beginLoad() {
  std::lock_guard lock(mutex_);
  return ++loads_;
}

ErrnoOr<ListingPtr> ListingCache::ensure(const std::string& container) { return obtain(container, Caller::request); }

ErrnoOr<ListingPtr> ListingCache::obtain(const std::string& container, Caller caller) {
  const ContainerKind kind = kindOf(container);
  if (kind == ContainerKind::unknown) return ErrnoOr<ListingPtr>::failure(ENOENT);
  const std::string key = kind == ContainerKind::device ? workingSetId : container;
  const bool reachable = !calls_.unreachable();

  if (caller == Caller::request && kind == ContainerKind::cloud) {
    if (auto listing = cached(container)) return {.value = std::move(listing)};
    prefetch_.missed(container);
  }
  std::shared_ptr<LoadUnderWay> underWay;
  {
    std::unique_lock lock(mutex_);
    if (auto it = listings_.find(container); it != listings_.end()) {
      // Listed already: nothing for the prefetch to wait for.
      if (caller == Caller::ahead) return ErrnoOr<ListingPtr>::failure(EEXIST);
      return {.value = it->second};
    }
    // The working set named every device folder there is.
    if (deviceLoaded_ && kind == ContainerKind::device) return ErrnoOr<ListingPtr>::failure(ENOENT);
    if (!reachable && kind != ContainerKind::root) return ErrnoOr<ListingPtr>::failure(EHOSTDOWN);
    if (auto it = underWay_.find(key); it != underWay_.end()) {
      // The user is listing it; the prefetch moves on.
      if (caller == Caller::ahead) return ErrnoOr<ListingPtr>::failure(EALREADY);
      auto joined = it->second;
      loadFinished_.wait(lock, [&] { return joined->finished; });
      if (auto found = listings_.find(container); found != listings_.end()) return {.value = found->second};
      return ErrnoOr<ListingPtr>::failure(joined->error != 0 ? joined->error : ENOENT);
    }
    underWay = std::make_shared<LoadUnderWay>();
    underWay_.emplace(key, underWay);
  }
  int error = 0;
  try {
    error = load(key, container);
  } catch (...) {
    error = EIO;
  }
  ListingPtr listing;
  {
    std::lock_guard lock(mutex_);
    underWay->finished = true;
    underWay->error = error;
    underWay_.erase(key);
    loadFinished_.notify_all();
    if (auto it = listings_.find(container); it != listings_.end()) listing = it->second;
  }
  if (!listing) return ErrnoOr<ListingPtr>::failure(error != 0 ? error : ENOENT);
  if (kind == ContainerKind::cloud && caller != Caller::checker) offerSubFolders(*listing);
  return {.value = std::move(listing)};
}

void ListingCache::offerSubFolders(const Listing& listing) {
  std::vector<std::string> folders;
  for (const auto& child : listing.children()) {
    if (asVaultFile(child.item)) continue;
    auto identifier = child.item->itemIdentifier();
    if (kindOf(identifier) == ContainerKind::cloud) folders.push_back(std::move(identifier));
  }
  prefetch_.listed(folders);
}

int ListingCache::load(const std::string& key, const std::string& container) {
  if (key == workingSetId) return loadDevice(nullptr);
  if (key == rootId) return loadRoot();
  return loadCloud({container}, nullptr);
}

void ListingCache::install(Listings fresh, const std::vector<std::string>& gone, std::uint64_t load,
                           KernelNotifier* notifier) {
  std::vector<std::pair<std::string, ListingPtr>> replaced;
  {
    std::lock_guard lock(mutex_);
    for (auto& [container, listing] : fresh) {
      auto& by = installedBy_[container];
      // An older listing never replaces a newer one.
      if (by > load) continue;
      by = load;
      auto& slot = listings_[container];
      replaced.emplace_back(container, slot);
      slot = listing;
      failedContainers_.erase(container);
    }
    for (const auto& container : gone) {
      if (installedBy_[container] > load) continue;
      listings_.erase(container);
      installedBy_.erase(container);
    }
  }
  if (!notifier) return;

  for (const auto& [container, old] : replaced) {
    if (!old) continue;
    const Listing& now = *fresh.at(container);
    auto parent = inodes_.find(container);
    if (!parent) continue;
    bool changed = old->children().size() != now.children().size();
    for (const auto& child : old->children()) {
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

int ListingCache::loadRoot() {
  const auto load = beginLoad();
  auto outcome = calls_.enumerate(rootId, false);
  if (!outcome) return errnoFor(*outcome.error);
  install({{rootId, buildListing(outcome.value->items, inodes_)}}, {}, load, nullptr);
  return 0;
}

int ListingCache::loadDevice(KernelNotifier* notifier) {
  const auto load = beginLoad();
  auto outcome = calls_.enumerate(workingSetId, true);
  if (!outcome) {
    std::lock_guard lock(mutex_);
    failedContainers_.insert(workingSetId);
    return errnoFor(*outcome.error);
  }
  // The working set holds every file and folder of both device residencies,
  // so one listing gives every device container its children.
  auto byParent = byDeviceParent(outcome.value->items);
  Listings fresh;
  for (const auto& [container, items] : byParent) fresh.emplace(container, buildListing(items, inodes_));

  std::vector<std::string> gone;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [container, listing] : listings_) {
      if (kindOf(container) == ContainerKind::device && !fresh.count(container)) gone.push_back(container);
    }
    deviceLoaded_ = true;
    if (load > deviceLoad_) {
      deviceLoad_ = load;
      deviceAnchor_ = outcome.value->anchor;
    }
    failedContainers_.erase(workingSetId);
  }
  install(std::move(fresh), gone, load, notifier);
  return 0;
}

int ListingCache::loadCloud(const std::vector<std::string>& containers, KernelNotifier* notifier) {
  const auto load = beginLoad();
  // Every cloud folder's anchor covers the whole residency, so the
  // residency folder's anchor stands for all of them. A folder listed on
  // request keeps the anchor of the first one listed (below), so only that
  // one asks for it: an anchor costs a listing of the whole residency.
  bool wantAnchor = notifier != nullptr;
  if (!wantAnchor) {
    std::lock_guard lock(mutex_);
    wantAnchor = !cloudAnchor_;
  }
  std::optional<fp::SyncAnchor> anchor;
  if (wantAnchor) anchor = calls_.anchor(cloudOnlySlug);
  Listings fresh;
  int code = 0;
  for (const auto& container : containers) {
    auto outcome = calls_.enumerate(container, false);
    if (!outcome) {
      {
        std::lock_guard lock(mutex_);
        failedContainers_.insert(container);
      }
      code = errnoFor(*outcome.error);
      // A partial refresh would leave folders of two moments side by side.
      if (notifier) return code;
      continue;
    }
    fresh.emplace(container, buildListing(outcome.value->items, inodes_));
  }
  if (fresh.empty()) return code != 0 ? code : EIO;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [container, listing] : fresh) cloudListed_.insert(container);
    // A refresh lists every cloud folder again and takes the new anchor. A
    // folder listed on request keeps the anchor of the first one listed: if
    // the residency changed since, the next refresh sees it and lists them
    // all again.
    if (notifier || (!cloudAnchor_ && wantAnchor)) cloudAnchor_ = anchor;
  }
  install(std::move(fresh), {}, load, notifier);
  return 0;
}

void ListingCache::refresh(KernelNotifier& notifier) {
  bool device = false, cloud = false;
  std::optional<fp::SyncAnchor> deviceAnchor, cloudAnchor;
  std::set<std::string> failedBefore;
  {
    std::lock_guard lock(mutex_);
    device = deviceLoaded_;
    cloud = !cloudListed_.empty();
    deviceAnchor = deviceAnchor_;
    cloudAnchor = cloudAnchor_;
    failedBefore = failedContainers_;
  }
  const bool wasUnreachable = calls_.unreachable().has_value();
  auto expired = [&](const std::string& container, const std::optional<fp::SyncAnchor>& anchor) {
    // A listing made without its anchor is made again with one.
    if (!anchor) return true;
    auto changed = calls_.changes(container, anchor);
    return changed && *changed.value == ChangeState::expired;
  };
  if (device && expired(workingSetId, deviceAnchor)) loadDevice(&notifier);
  if (cloud && expired(cloudOnlySlug, cloudAnchor)) {
    std::vector<std::string> containers;
    {
      std::lock_guard lock(mutex_);
      containers.assign(cloudListed_.begin(), cloudListed_.end());
    }
    loadCloud(containers, &notifier);
  }
  // Nothing else asked the companion app; ask it whether it is back.
  if (!device && !cloud && wasUnreachable) calls_.changes(workingSetId, std::nullopt);
  if (calls_.unreachable()) return;

  // Listings that failed are tried again once the companion app answers;
  // the kernel forgets what it was told about them.
  for (const auto& container : failedBefore) {
    if (container == workingSetId) {
      if (!device) loadDevice(&notifier);
      continue;
    }
    if (!obtain(container, Caller::checker)) continue;
    if (auto ino = inodes_.find(container)) notifier.inodeChanged(*ino);
  }
}

void ListingCache::place(const std::string& container, const Child& child, bool adopt) {
  std::lock_guard lock(mutex_);
  auto it = listings_.find(container);
  if (it == listings_.end()) {
    if (!adopt) return;
    it = listings_.emplace(container, std::make_shared<const Listing>()).first;
    // Cloud folders are listed one by one; this one is kept current from now on.
    if (kindOf(container) == ContainerKind::cloud) cloudListed_.insert(container);
  }
  if (it->second->find(child.name)) return;
  auto copy = std::make_shared<Listing>(*it->second);
  copy->add(Child(child));
  it->second = std::move(copy);
}

void ListingCache::drop(const std::string& container, const std::string& name) {
  std::lock_guard lock(mutex_);
  auto it = listings_.find(container);
  if (it == listings_.end() || !it->second->find(name)) return;
  auto copy = std::make_shared<Listing>();
  copy->reserve(it->second->children().size());
  for (const auto& child : it->second->children()) {
    if (child.name != name) copy->add(Child(child));
  }
  it->second = std::move(copy);
}

}  // namespace ostrel::host
