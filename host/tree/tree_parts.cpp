/*
 * Builds one mount's parts, wires them together, and later starts and stops the ones that run
 * threads. Later parts are handed to earlier ones as callbacks (uploads, name lookups), so those
 * callbacks are stored during construction and only called once it has finished. Fetches that see
 * an item change, and copies the cache evicts, both add the item's inode to the stale set. The
 * next change check takes that set.
 */
#include "host/tree/tree_parts.hpp"

#include <unistd.h>

#include <ctime>

#include "host/vault/vault_items.hpp"

namespace ostrel::host {

namespace fp = platform::fileprovider;
namespace fs = std::filesystem;

void StaleInodes::add(Ino ino) {
  std::lock_guard lock(mutex_);
  inodes_.push_back(ino);
}

// The list is emptied in the same locked step that hands it over, so a number added meanwhile goes
// into the next take and is not lost.
std::vector<Ino> StaleInodes::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(inodes_, {});
}

namespace {

Owner currentOwner() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // Folders have no time of their own: they show the mount's.
  return Owner{.uid = ::getuid(), .gid = ::getgid(), .folderTime = now};
}

}  // namespace

// The lambdas capture this and reach members built further down, such as upload and names. They
// are only stored here, not called. keptTimes gets an empty path when write-back is not writable,
// so store() is dereferenced only when writing is set up.
TreeParts::TreeParts(std::shared_ptr<fp::ReplicatedExtension> extension, ContentCache& contentCache,
                     WriteSettings writes, FetchSettings fetches)
    : calls(std::move(extension)),
      listings(calls, inodes),
      cache(contentCache),
      fetcher(calls, cache, std::move(fetches)),
      writeBack(inodes, std::move(writes), [this](const UploadJob& job) { return upload.run(job); }),
      keptTimes(writeBack.writable() ? keptTimesFile(writeBack.store()->folder().parent_path()) : fs::path()),
      folders(writeBack.store(), inodes),
      edits(calls, listings, inodes, refusals),
      names({.inodes = inodes,
             .listings = listings,
             .folders = folders,
             .writeBack = writeBack,
             .edits = edits,
             .refusals = refusals,
             .keptTimes = keptTimes,
             .cache = cache},
            currentOwner()),
      eviction(inodes, writeBack, fetcher, cache,
               [this](Ino parent, const std::string& name) { return names.lookup(parent, name); }),
      route(calls, listings, inodes, cache, folders, writeBack, vaultChanged, userNotice),
      upload(
          {.calls = calls,
           .listings = listings,
           .inodes = inodes,
           .cache = cache,
           .folders = folders,
           .files = writeBack.files(),
           .uploadedContents = route.uploadedContents(),
           .progress = uploads,
           .refusals = refusals,
           .keptTimes = keptTimes},
          [this](const std::string& container) { return names.vaultListing(container); }, vaultChanged),
      replacements(
          inodes, writeBack, [this](Ino parent, const std::string& name) { return names.placeForNew(parent, name); },
          vaultChanged),
      attributes(inodes, writeBack.files(), fetcher, calls, refusals, route.uploadedContents()) {
  // A fetched item whose attributes differ from the one asked for replaces it in the inode table.
  // Its number is marked stale so the kernel drops the attributes it holds.
  fetcher.observeFetched([this](const fp::ItemPtr& asked, const fp::ItemPtr& got) {
    if (sameAttributes(asked, got)) return;
    inodes.update(got);
    if (auto ino = inodes.find(got->itemIdentifier())) stale.add(*ino);
  });
  cache.decideEvictable([this](const std::string& identifier) { return eviction.evictable(identifier); });
  cache.observeEvicted([this](const std::string& identifier) {
    // Its blocks are gone; the kernel learns so at the next change check.
    if (auto ino = inodes.find(identifier)) stale.add(*ino);
  });
}

// Stopping first lets the write-back and fetch threads end before the cache hooks that capture
// this are cleared.
TreeParts::~TreeParts() {
  stop();
  // The cache outlives the tree.
  cache.decideEvictable(nullptr);
  cache.observeEvicted(nullptr);
}

void TreeParts::onUserNotice(UserNoticeSink notice) {
  userNotice = std::move(notice);
  // userNotice is set just above because this callback calls it without checking it.
  calls.observeReachability([this](const std::optional<std::string>& unreachable) {
    userNotice(unreachable ? UserNotice::unreachable(*unreachable) : UserNotice::reachable());
  });
}

// notifier is set before route and upload start, since their threads may tell the kernel through
// it.
void TreeParts::start(KernelNotifier& kernel) {
  notifier = &kernel;
  route.start(kernel);
  upload.start(kernel);
  writeBack.start();
}

void TreeParts::stop() {
  writeBack.stop();
  fetcher.stop();
}

}  // namespace ostrel::host
