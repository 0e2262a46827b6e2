// What the user changes in the folder: files staged in the pending area and
// uploaded when their writer closes them, new folders, moves and removals.
// Nothing the user made is dropped: a pending file leaves the pending area
// only once the extension returned its vault item, or when the user
// removes it.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <fuse_lowlevel.h>

#include "extension/items/folder_item.hpp"
#include "extension/model/finder_folders.hpp"
#include "extension/model/residency.hpp"
#include "host/serve/display_folder.hpp"
#include "host/serve/errno_mapping.hpp"
#include "host/serve/local_item.hpp"
#include "host/serve/local_recovery.hpp"
#include "host/serve/safe_name.hpp"
#include "host/serve/vault_tree.hpp"
#include "host/serve/vault_tree_support.hpp"
#include "platform/fileprovider/content_type.hpp"
#include "platform/log.hpp"
#include "platform/uuid.hpp"

namespace ostrel::host {

namespace fp = platform::fileprovider;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace tree;

namespace {

const std::string rootId(fp::rootContainer);

constexpr fp::ItemCapabilities localFileCapabilities =
    fp::ItemCapability::allowsReading | fp::ItemCapability::allowsWriting | fp::ItemCapability::allowsReparenting |
    fp::ItemCapability::allowsRenaming | fp::ItemCapability::allowsDeleting;

// The part after the last dot picks the type, and anything unusual falls back to the generic data
// type. For example "report.pdf" looks up "pdf", while "README" (no dot), ".bashrc" (leading dot)
// and "notes." (trailing dot) all get the data type. Each path returns a string, so the optional
// is never empty here.
std::optional<std::string> contentTypeFor(const std::string& name) {
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return std::string(fp::contentType::data);
  return fp::MimeDatabase::shared().typeForExtension(std::string_view(name).substr(dot + 1))
      .value_or(std::string(fp::contentType::data));
}

// The one error this file treats as a lasting refusal. failUpload marks the file excluded instead
// of retrying it, createFolder answers EPERM, and uploadDue tells the user.
bool isExcluded(const fp::Error& error) {
  return error.domain == fp::errorDomain && error.code == fp::errorCode::excludedFromSync;
}

// What a refused move or removal tells the caller. "Not accepted"
// (notAuthenticated) is a refusal of the change, not a sign-in problem.
int refusalErrno(const fp::Error& error) {
  if (error.domain == fp::errorDomain && error.code == fp::errorCode::notAuthenticated) return EPERM;
  return errnoFor(error);
}

// True only for a file item whose residency slug is the cloud-only one. Folders and non-file items
// give false. finishUpload uses it to skip adopting the staged bytes into the cache.
bool isCloudOnly(const fp::ItemPtr& item) {
  const VaultFileItem* file = asFile(item);
  return file && file->file().residency == Residency(Residency::cloudOnly).slug();
}

}  // namespace

// --- the pending area in memory ---

void VaultTree::loadPendingArea() {
  // The whole rebuild holds mutex_. Folders are restored before files, and every map filled here
  // (localChildren_, localFolders_, localFiles_, localByIno_) is kept in step by the code below.
  std::lock_guard lock(mutex_);
  for (auto& record : store_->folders()) {
    auto parsed = FinderFolders::parse(record.identifier);
    // An identifier that does not parse, or names an unknown residency, cannot become a
    // FolderItem. The record is skipped here but never removed from the store.
    if (!parsed || !Residency::fromSlug(parsed->residency)) {
      platform::providerLog().error("pending folder {} has an unknown identifier; it stays on disk",
                                    record.identifier);
      continue;
    }
    auto item = std::make_shared<FolderItem>(parsed->residency, parsed->path);
    Ino ino = inodes_.assign(item);
    localChildren_[record.parent][record.name] = LocalName{.folder = true, .key = record.identifier};
    // Copied first because the record is moved into the value. Reading record.identifier in the
    // same call as the move would depend on argument evaluation order.
    std::string identifier = record.identifier;
    localFolders_.emplace(identifier, LocalFolder{.record = std::move(record), .ino = ino});
  }
  // One time for all restored files, so each one is due at once with no settle delay. uploadDue
  // then takes them in key order.
  const auto now = Clock::now();
  for (auto& stored : store_->files()) {
    struct stat data {};
    const bool hasData = ::stat(store_->dataPath(stored.key).c_str(), &data) == 0;
    // The staged size, or -1 when the data file is missing, goes to recordAtStart. It returns the
    // record to use, whether it differs from the stored one, and whether the vault must be checked
    // before sending again.
    StartedRecord started = recordAtStart(std::move(stored), hasData ? data.st_size : -1);
    LocalFileRecord& record = started.record;
    if (started.changed) {
      try {
        store_->save(record);
      } catch (const std::exception& error) {
        platform::providerLog().error("cannot record the state of {}: {}", loggedName(record.name), error.what());
      }
    }
    // A crash between creating a record and its data leaves no bytes to
    // lose; an empty file stands for them.
    if (::access(store_->dataPath(record.key).c_str(), F_OK) != 0) {
      // Made empty with mode 0600. A failure to create it is ignored here.
      int made = ::open(store_->dataPath(record.key).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      if (made >= 0) ::close(made);
    }
    Ino ino = inodes_.assign(std::make_shared<LocalItem>(localIdentifier(record.key), record.parent, record.name,
                                                         std::nullopt));
    // Two files of one name can come back from a crash in the middle of a
    // rename; neither may hide the other.
    auto& siblings = localChildren_[record.parent];
    // The later of two same-named files gets the key appended in memory. For example "a.txt" with
    // key "k1" becomes "a.txt (k1)". The store sees the new name at the file's next save.
    if (siblings.count(record.name)) record.name += " (" + record.key + ")";
    siblings[record.name] = LocalName{.folder = false, .key = record.key};
    localByIno_[ino] = record.key;
    std::string key = record.key;
    // No descriptor survives a restart, so writers starts at zero.
    LocalFile file{.record = std::move(record), .ino = ino, .writers = 0, .failures = 0, .due = now,
                   .checkVault = started.checkVault};
    localFiles_.emplace(key, std::move(file));
  }
  if (!localFiles_.empty()) {
    platform::providerLog().info("{} file(s) waiting in the pending area", localFiles_.size());
  }
}

// Null when the container has no host-made children or lacks this name. The pointer points into
// localChildren_, so it is valid only while mutex_ stays held and that map is not changed.
const VaultTree::LocalName* VaultTree::localChild(const std::string& container, const std::string& name) const {
  auto children = localChildren_.find(container);
  if (children == localChildren_.end()) return nullptr;
  auto it = children->second.find(name);
  return it == children->second.end() ? nullptr : &it->second;
}

// Counts only what has been listed. A container with no listing in listings_ counts as empty of
// vault children, which is why remove lists a folder before asking.
bool VaultTree::folderEmpty(const std::string& container) const {
  auto children = localChildren_.find(container);
  if (children != localChildren_.end() && !children->second.empty()) return false;
  auto listed = listings_.find(container);
  return listed == listings_.end() || listed->second->children.empty();
}

VaultTree::LocalFile* VaultTree::localFile(Ino ino) {
  auto it = localByIno_.find(ino);
  // Null for any inode that is not a pending file, such as vault items and host-made folders. at()
  // relies on localByIno_ and localFiles_ staying in step; forgetLocal erases from both.
  return it == localByIno_.end() ? nullptr : &localFiles_.at(it->second);
}

const VaultTree::LocalFile* VaultTree::localFile(Ino ino) const {
  auto it = localByIno_.find(ino);
  return it == localByIno_.end() ? nullptr : &localFiles_.at(it->second);
}

void VaultTree::saveLocked(const LocalFile& file) {
  try {
    // Caller holds mutex_. A failed save is only logged, so the in-memory state can run ahead of
    // the stored one until the next successful save.
    store_->save(file.record);
  } catch (const std::exception& error) {
    // The bytes are still there; only the state beside them is older.
    platform::providerLog().error("cannot record the state of {}: {}", loggedName(file.record.name), error.what());
  }
}

// Drops the file from all three maps and removes an emptied child map, so localChild and
// folderEmpty stop seeing it. The record and data stay in the store. Callers copy the key first,
// because `file` dangles after the last erase.
void VaultTree::forgetLocal(const LocalFile& file) {
  auto children = localChildren_.find(file.record.parent);
  if (children != localChildren_.end()) {
    children->second.erase(file.record.name);
    if (children->second.empty()) localChildren_.erase(children);
  }
  localByIno_.erase(file.ino);
  localFiles_.erase(file.record.key);
}

// Caller holds mutex_, has checked that the target name is free, and saves the record afterwards.
// The inode table gets a new LocalItem so the inode's identifier follows the new place.
void VaultTree::placeLocal(const std::string& key, const std::string& container, const std::string& name) {
  LocalFile& file = localFiles_.at(key);
  auto children = localChildren_.find(file.record.parent);
  if (children != localChildren_.end()) {
    children->second.erase(file.record.name);
    if (children->second.empty()) localChildren_.erase(children);
  }
  file.record.parent = container;
  file.record.name = name;
  localChildren_[container][name] = LocalName{.folder = false, .key = key};
  inodes_.update(std::make_shared<LocalItem>(localIdentifier(key), container, name, std::nullopt));
}

// Size, blocks and times come from the staged data file, while the mode comes from the record. If
// that stat fails, `data` stays zeroed and the file shows as empty.
struct stat VaultTree::localStat(const LocalFile& file) const {
  struct stat data {};
  ::stat(store_->dataPath(file.record.key).c_str(), &data);
  struct stat st {};
  st.st_ino = file.ino;
  st.st_uid = uid_;
  st.st_gid = gid_;
  st.st_blksize = preferredIoSize;
  st.st_mode = S_IFREG | (file.record.mode & 07777);
  st.st_nlink = 1;
  st.st_size = data.st_size;
  st.st_blocks = data.st_blocks;
  st.st_mtim = data.st_mtim;
  st.st_atim = data.st_atim;
  st.st_ctim = data.st_ctim;
  return st;
}

// Callers hold mutex_. With no host-made children the vault listing is returned as is. Otherwise a
// copy gets those names appended after the vault's, so the shared, immutable vault listing is
// never touched.
ListingPtr VaultTree::withLocalChildren(const std::string& container, ListingPtr vault) const {
  auto children = localChildren_.find(container);
  if (children == localChildren_.end() || children->second.empty()) return vault;
  auto merged = std::make_shared<Listing>(*vault);
  for (const auto& [name, local] : children->second) {
    // A file that just became a vault item may show under both for a moment.
    if (merged->byName.count(name)) continue;
    Ino ino = local.folder ? localFolders_.at(local.key).ino : localFiles_.at(local.key).ino;
    merged->byName.emplace(name, merged->children.size());
    merged->children.push_back(Child{.name = name, .ino = ino, .item = inodes_.item(ino)});
  }
  return merged;
}

// --- capabilities ---

fp::ItemCapabilities VaultTree::capabilitiesOf(Ino ino) {
  {
    // Pending files answer from the constant above. The root's capabilities are cached after the
    // first successful answer.
    std::lock_guard lock(mutex_);
    if (localFile(ino)) return localFileCapabilities;
    if (ino == InodeTable::rootIno && rootCapabilities_) return *rootCapabilities_;
  }
  // Any other inode reports its item's own capabilities. It reports none when the item is unknown
  // or says nothing, which makes refuseUnlessAdding answer EACCES.
  if (ino != InodeTable::rootIno) {
    auto item = inodes_.item(ino);
    return item ? item->capabilities().value_or(fp::ItemCapabilities{}) : fp::ItemCapabilities{};
  }
  // The root is no listed item; the extension describes it.
  fp::ItemCapabilities found{};
  bool answered = false;
  // The completion writes into locals captured by reference. When no item comes, or an error does,
  // the root reports no capabilities and nothing is cached, so the next call asks again.
  extension_->item(rootId, fp::Request{}, [&](fp::ItemPtr item, std::optional<fp::Error> error) {
    if (item && !error) {
      found = item->capabilities().value_or(fp::ItemCapabilities{});
      answered = true;
    }
  });
  if (answered) {
    std::lock_guard lock(mutex_);
    rootCapabilities_ = found;
  }
  return found;
}

int VaultTree::refuseUnlessAdding(Ino parent) {
  auto item = inodes_.item(parent);
  // ENOTDIR only for a non-root parent that is a file item. Otherwise adding needs allowsWriting
  // on the parent, or the answer is EACCES.
  if (parent != InodeTable::rootIno && item && asFile(item)) return ENOTDIR;
  return capabilitiesOf(parent).contains(fp::ItemCapability::allowsWriting) ? 0 : EACCES;
}

// --- creating ---

Result<VaultTree::Created> VaultTree::create(Ino parent, const std::string& name, mode_t mode, int flags) {
  // Checks run cheapest first: writable folder, known parent, allowed name, parent accepts
  // additions, then the parent's listing. ensure may list the container, so it runs before mutex_
  // is taken.
  if (!store_) return Result<Created>::failure(EROFS);
  auto container = inodes_.identifier(parent);
  if (!container) return Result<Created>::failure(ENOENT);
  if (int refused = nameRefusal(name)) return Result<Created>::failure(refused);
  if (int refused = refuseUnlessAdding(parent)) return Result<Created>::failure(refused);
  auto listing = ensure(*container);
  if (!listing) return Result<Created>::failure(listing.error);
  if ((*listing.value)->find(name)) return Result<Created>::failure(EEXIST);

  std::lock_guard lock(mutex_);
  // Repeated under mutex_ for host-made names, since those can change between the vault check
  // above and here.
  if (localChild(*container, name)) return Result<Created>::failure(EEXIST);
  // The key is a fresh random UUID. Only the permission bits of the mode are kept, so 0100644 is
  // stored as 0644.
  LocalFileRecord record{.key = platform::randomUuid(),
                         .parent = *container,
                         .name = name,
                         .state = LocalState::writing,
                         .error = "",
                         .mode = static_cast<mode_t>(mode & 07777)};
  // The bytes' file first: a record never names data that is not there.
  int fd = ::open(store_->dataPath(record.key).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Result<Created>::failure(errno);
  try {
    store_->save(record);
  } catch (const std::system_error& error) {
    ::close(fd);
    ::unlink(store_->dataPath(record.key).c_str());
    // The system_error's code is used when positive, EIO otherwise. The data file just made is
    // removed so no bytes lack a record.
    return Result<Created>::failure(error.code().value() > 0 ? error.code().value() : EIO);
  }
  Ino ino = inodes_.assign(std::make_shared<LocalItem>(localIdentifier(record.key), *container, name, std::nullopt));
  // A create opened for writing counts as one writer, and writerClosed turns it pending after the
  // last release. A read-only create is pending at once and due after the settle delay.
  const bool writing = (flags & O_ACCMODE) != O_RDONLY;
  std::string key = record.key;
  LocalFile file{.record = std::move(record), .ino = ino, .writers = writing ? 1 : 0, .failures = 0,
                 .due = Clock::now() + writes_.settleDelay};
  if (!writing) file.record.state = LocalState::pending;
  localChildren_[*container][name] = LocalName{.folder = false, .key = key};
  localByIno_[ino] = key;
  auto& placed = localFiles_.emplace(key, std::move(file)).first->second;
  // Only the read-only case saves again: the writing state was already stored by the save above.
  if (!writing) saveLocked(placed);
  // The descriptor belongs to the caller from here on.
  return {.value = Created{.attributes = localStat(placed), .fd = fd}};
}

std::optional<fp::Error> VaultTree::callCreate(const fp::Item& itemTemplate,
                                               const std::optional<fs::path>& contents, fp::ItemPtr& created) {
  // Filename and parent are always sent, and contents only when a path is given, as for uploads
  // but not for new folders. The completion must run before createItem returns, so a null result
  // always comes with a non-null `created`.
  std::optional<fp::Error> error;
  bool called = false;
  fp::ItemFields fields = fp::ItemField::filename | fp::ItemField::parentItemIdentifier;
  if (contents) fields |= fp::ItemField::contents;
  extension_->createItem(itemTemplate, fields, contents, fp::CreateItemOptions{}, fp::Request{},
                         [&](fp::ItemPtr item, fp::ItemFields, bool, std::optional<fp::Error> e) {
                           called = true;
                           created = std::move(item);
                           error = std::move(e);
                         });
  if (!called) return contractBroken("createItem returned without completing");
  if (!error && !created) return contractBroken("createItem completed without an item or an error");
  return error;
}

Result<struct stat> VaultTree::makeFolder(Ino parent, const std::string& name) {
  if (!store_) return Result<struct stat>::failure(EROFS);
  auto container = inodes_.identifier(parent);
  if (!container) return Result<struct stat>::failure(ENOENT);
  if (int refused = nameRefusal(name)) return Result<struct stat>::failure(refused);
  if (int refused = refuseUnlessAdding(parent)) return Result<struct stat>::failure(refused);
  auto listing = ensure(*container);
  if (!listing) return Result<struct stat>::failure(listing.error);
  {
    std::lock_guard lock(mutex_);
    // Checked before asking the extension and checked again after. mutex_ is not held across the
    // call, so another request may take the name meanwhile.
    if ((*listing.value)->find(name) || localChild(*container, name)) return Result<struct stat>::failure(EEXIST);
  }

  fp::ItemPtr folder;
  if (int refused = createFolder(*container, name, folder)) return Result<struct stat>::failure(refused);

  std::lock_guard lock(mutex_);
  if (localChild(*container, name)) return Result<struct stat>::failure(EEXIST);
  // The host's own random key identifies the record in the store. The extension's identifier keys
  // localFolders_ and the folder's entry in localChildren_.
  LocalFolderRecord record{.key = platform::randomUuid(), .identifier = folder->itemIdentifier(),
                           .parent = *container, .name = name};
  try {
    store_->save(record);
  } catch (const std::system_error& error) {
    // Same errno rule as for a file record: the code when positive, EIO otherwise.
    return Result<struct stat>::failure(error.code().value() > 0 ? error.code().value() : EIO);
  }
  Ino ino = inodes_.assign(folder);
  localChildren_[*container][name] = LocalName{.folder = true, .key = record.identifier};
  std::string identifier = record.identifier;
  localFolders_.emplace(identifier, LocalFolder{.record = std::move(record), .ino = ino});
  return {.value = statOf(ino, folder)};
}

int VaultTree::createFolder(const std::string& container, const std::string& name, fp::ItemPtr& folder) {
  // An empty identifier and the folder content type make the request a new folder under
  // `container`. noteError takes mutex_, so callers must not hold it.
  LocalItem request("", container, name, std::string(fp::contentType::folder));
  auto error = callCreate(request, std::nullopt, folder);
  if (!error) return 0;
  std::string sentence = sentenceOf(*error);
  platform::providerLog().error("new folder \"{}\" refused: {}", loggedName(name), loggedName(sentence));
  noteError(container, sentence);
  // A lasting refusal becomes EPERM; any other error goes through errnoFor.
  return isExcluded(*error) ? EPERM : errnoFor(*error);
}

void VaultTree::noteError(const std::string& identifier, const std::string& sentence) {
  std::lock_guard lock(mutex_);
  // Only the latest sentence per identifier is kept; a later note overwrites it.
  errors_[identifier] = sentence;
}

// --- writing, closing, uploading ---

void VaultTree::writerClosed(Ino ino) {
  // Every write-release lowers the count, and only the last one of a file still being written
  // makes it pending. For example, with two writers the first close leaves one and changes
  // nothing; the second makes it pending, due 200 ms later by default.
  bool due = false;
  {
    std::lock_guard lock(mutex_);
    LocalFile* file = localFile(ino);
    // Unknown inodes and files with no writers left are ignored, so an extra release cannot make
    // the count negative.
    if (!file || file->writers == 0) return;
    if (--file->writers == 0 && file->record.state == LocalState::writing) {
      file->record.state = LocalState::pending;
      file->record.error.clear();  // written anew: an earlier refusal or interruption is past
      file->failures = 0;
      file->due = Clock::now() + writes_.settleDelay;
      saveLocked(*file);
      due = true;
    }
  }
  // The upload thread is woken outside mutex_.
  if (due && uploadDueNow_) uploadDueNow_();
}

void VaultTree::moveAsideHiddenLocked() {
  // Only excluded and interrupted files are looked at. Pending ones are still to be uploaded, and
  // the vault name they share appears once they become vault items.
  for (auto& [key, file] : localFiles_) {
    if (file.record.state != LocalState::excluded && file.record.state != LocalState::interrupted) continue;
    auto listed = listings_.find(file.record.parent);
    if (listed == listings_.end() || !listed->second->find(file.record.name)) continue;
    // A vault file of its name would hide it, and nothing would let the
    // user remove it: it moves aside, in sight.
    const std::string aside = nameBeside(file.record.name, key);
    // The aside name must be free among host-made and vault names. If it is taken the file stays
    // hidden for now and is looked at again on the next tick.
    if (localChild(file.record.parent, aside) || listed->second->find(aside)) continue;
    platform::providerLog().info("\"{}\" is shown as \"{}\" beside the vault file of its name",
                                 loggedName(file.record.name), loggedName(aside));
    // `file` stays valid across placeLocal, which changes the same map entry in place.
    placeLocal(key, file.record.parent, aside);
    saveLocked(file);
  }
}

int VaultTree::findStoredBeforeStop(const LocalFileRecord& record, fp::ItemPtr& stored) {
  struct stat data {};
  // With no data file there is nothing to compare, so nothing counts as stored and 0 is returned.
  if (::stat(store_->dataPath(record.key).c_str(), &data) != 0) return 0;
  auto folder = ensure(record.parent);
  if (!folder) return folder.error;
  // storedBeforeStop receives the folder's listing, the name and the staged size, and chooses the
  // vault item, or none, from those.
  stored = storedBeforeStop(**folder.value, record.name, data.st_size);
  return 0;
}

void VaultTree::writerFlushed(Ino ino, int fd) {
  struct stat data {};
  // fstat runs before mutex_ is taken. A failed fstat records nothing.
  if (::fstat(fd, &data) != 0) return;
  std::lock_guard lock(mutex_);
  LocalFile* file = localFile(ino);
  // Only files still being written are recorded, and only when the size changed, so repeated
  // flushes at the same size do not each save.
  if (!file || file->record.state != LocalState::writing || file->record.closedSize == data.st_size) return;
  file->record.closedSize = data.st_size;
  saveLocked(*file);
}

void VaultTree::uploadDue(KernelNotifier& notifier) {
  // A read-only folder has nothing to upload.
  if (!store_) return;
  LocalFileRecord record;
  bool checkVault = false;
  {
    std::lock_guard lock(mutex_);
    // Runs first so a file moved aside this tick is shown under its new name before any upload is
    // picked.
    moveAsideHiddenLocked();
    const auto now = Clock::now();
    LocalFile* next = nullptr;
    for (auto& [key, file] : localFiles_) {
      // The first due file in key order whose writers have all closed is taken; the rest wait for
      // later ticks.
      if (file.record.state == LocalState::pending && file.writers == 0 && file.due <= now) {
        next = &file;
        break;
      }
    }
    if (!next) return;
    // Saved as uploading before the lock is released, so remove, rename and truncate answer EBUSY
    // while the bytes are in flight. The record is copied so the upload can run without the lock.
    next->record.state = LocalState::uploading;
    saveLocked(*next);
    record = next->record;
    checkVault = next->checkVault;
  }

  if (checkVault) {
    // The companion app may have stored it before the host that sent it
    // stopped: then the vault file takes its place instead of a second copy.
    fp::ItemPtr stored;
    // A listing failure becomes an error in the host's domain carrying that errno. failUpload
    // treats it as a retryable failure with backoff.
    if (int code = findStoredBeforeStop(record, stored)) {
      failUpload(record.key, fp::Error{.domain = "com.ostrel.fphost", .code = code,
                                       .localizedDescription = "The folder cannot be listed to look for \u201C" +
                                                               record.name + "\u201D in the vault."});
      return;
    }
    {
      std::lock_guard lock(mutex_);
      // Cleared once looked at, so later attempts send the file; the file may have been removed
      // meanwhile.
      if (auto it = localFiles_.find(record.key); it != localFiles_.end()) it->second.checkVault = false;
    }
    if (stored) {
      platform::providerLog().info("\"{}\" was stored before the host stopped", loggedName(record.name));
      finishUpload(record.key, stored, notifier);
      if (uploadDueNow_) uploadDueNow_();
      return;
    }
  }

  // The template carries the host's local identifier, target container, name and a content type,
  // and the staged data path is the contents.
  LocalItem itemTemplate(localIdentifier(record.key), record.parent, record.name, contentTypeFor(record.name));
  fp::ItemPtr created;
  auto error = callCreate(itemTemplate, store_->dataPath(record.key), created);
  if (error) {
    failUpload(record.key, *error);
    // Only lasting refusals reach the user. Other failures are retried with backoff and only
    // logged.
    if (userNotice_ && isExcluded(*error)) userNotice_(UserNotice::dropRefused(record.name, sentenceOf(*error)));
  } else {
    finishUpload(record.key, created, notifier);
  }
  // One file per tick, so a stopping mount waits for one upload at most;
  // the next tick comes at once.
  if (uploadDueNow_) uploadDueNow_();
}

void VaultTree::finishUpload(const std::string& key, const fp::ItemPtr& created, KernelNotifier& notifier) {
  // The companion app dates the file itself, and the version follows the
  // date: the item as listed is the one whose contents the cache must hold.
  fp::ItemPtr item = created;
  // Keeps the created item when re-reading fails. The completion is expected before item()
  // returns.
  extension_->item(created->itemIdentifier(), fp::Request{}, [&](fp::ItemPtr listed, std::optional<fp::Error> error) {
    if (listed && !error) item = std::move(listed);
  });
  LocalFileRecord record;
  Ino ino = 0;
  {
    std::lock_guard lock(mutex_);
    auto it = localFiles_.find(key);
    // The user removed the file while it uploaded. Its record and data are already gone, so
    // nothing more is done here.
    if (it == localFiles_.end()) return;
    record = it->second.record;
    ino = it->second.ino;
  }
  platform::providerLog().info("\"{}\" is in the vault as {}", loggedName(record.name), item->itemIdentifier());

  // The staged bytes are the new item's contents; a file kept only in the
  // cloud leaves nothing behind.
  const fs::path data = store_->dataPath(key);
  // The staged bytes go to the cache under the item's identifier and content version. A failure to
  // adopt them is logged and the upload still completes.
  if (asFile(item) && !isCloudOnly(item)) {
    try {
      cache_.adopt(item->itemIdentifier(), contentVersion(item), data);
    } catch (const std::exception& failure) {
      platform::providerLog().error("cannot keep the contents of {}: {}", loggedName(record.name), failure.what());
    }
  }

  // Keeping the same inode number lets descriptors the kernel already holds refer to the vault
  // item. Otherwise the item gets a new number and the parent's entry is invalidated instead, but
  // only when the parent has an inode.
  bool sameNumber = inodes_.rebind(ino, item);
  Ino vaultIno = sameNumber ? ino : inodes_.assign(item);
  {
    std::lock_guard lock(mutex_);
    auto it = localFiles_.find(key);
    if (it != localFiles_.end()) forgetLocal(it->second);
    // Record and map entries leave together under one lock, so no request sees one without the
    // other.
    store_->remove(key);
  }
  // Shown at once under its name, so a lookup before the next refresh finds the vault item.
  placeInListing(record.parent, record.name, vaultIno, item);

  // Outside every lock, from the upload thread: the kernel asks again for
  // what it holds (now read-only, with the vault's size and date).
  if (sameNumber) {
    notifier.inodeChanged(ino);
  } else if (auto parent = inodes_.find(record.parent)) {
    notifier.entryChanged(*parent, record.name);
  }
  if (vaultChanged_) vaultChanged_();
}

void VaultTree::failUpload(const std::string& key, const fp::Error& error) {
  // The sentence is built before the lock is taken.
  std::string sentence = sentenceOf(error);
  std::lock_guard lock(mutex_);
  auto it = localFiles_.find(key);
  if (it == localFiles_.end()) return;
  LocalFile& file = it->second;
  file.record.error = sentence;
  if (isExcluded(error)) {
    // Refused for good: it stays, visibly, until the user removes it or the
    // error is resolved.
    file.record.state = LocalState::excluded;
    platform::providerLog().error("\"{}\" was not added: {}", loggedName(file.record.name), loggedName(sentence));
  } else {
    file.record.state = LocalState::pending;
    ++file.failures;
    auto delay = writes_.retryDelay;
    // The delay doubles once per failure after the first and stops doubling at the cap, so a long
    // run of failures cannot overflow it. With 1000 ms and a 60000 ms cap: 1 failure waits 1000, 3
    // wait 4000, 7 reach 64000, which is cut to 60000.
    for (int i = 1; i < file.failures && delay < writes_.retryCap; ++i) delay *= 2;
    delay = std::min(delay, writes_.retryCap);
    file.due = Clock::now() + delay;
    platform::providerLog().error("\"{}\" will be tried again in {} ms: {}", loggedName(file.record.name),
                                  delay.count(), loggedName(sentence));
  }
  saveLocked(file);
}

void VaultTree::retryLocalFiles() {
  bool any = false;
  {
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    for (auto& [key, file] : localFiles_) {
      // Pending and excluded files become due now with their failure count reset. Files being
      // written, uploading or interrupted keep their state, and the error sentence is not cleared
      // here.
      if (file.record.state != LocalState::pending && file.record.state != LocalState::excluded) continue;
      file.record.state = LocalState::pending;
      file.failures = 0;
      file.due = now;
      saveLocked(file);
      any = true;
    }
  }
  if (any && uploadDueNow_) uploadDueNow_();
}

void VaultTree::placeInListing(const std::string& container, const std::string& name, Ino ino,
                               const fp::ItemPtr& item) {
  std::lock_guard lock(mutex_);
  auto it = listings_.find(container);
  // An unlisted container gets a listing only when it is a folder the host made. For any other
  // container the item simply appears in its next listing.
  if (it == listings_.end()) {
    // A folder the user made gets its first vault file; the working set
    // names it from the next listing on.
    if (!localFolders_.count(container)) return;
    it = listings_.emplace(container, std::make_shared<const Listing>()).first;
    // Cloud folders are listed one by one; this one is kept current from now on.
    if (kindOf(container) == Kind::cloud) cloudListed_.insert(container);
  }
  // A name already listed keeps its entry. Otherwise a copy replaces the listing, so readers
  // holding the old ListingPtr keep a consistent view.
  if (it->second->find(name)) return;
  auto copy = std::make_shared<Listing>(*it->second);
  copy->byName.emplace(name, copy->children.size());
  copy->children.push_back(Child{.name = name, .ino = ino, .item = item});
  it->second = std::move(copy);
}

void VaultTree::dropFromListing(const std::string& container, const std::string& name) {
  std::lock_guard lock(mutex_);
  auto it = listings_.find(container);
  if (it == listings_.end() || !it->second->find(name)) return;
  // Rebuilt rather than erased so byName indices stay right. Dropping "b" from [a, b, c] gives [a,
  // c], with c now at index 1.
  auto copy = std::make_shared<Listing>();
  for (const auto& child : it->second->children) {
    if (child.name == name) continue;
    copy->byName.emplace(child.name, copy->children.size());
    copy->children.push_back(child);
  }
  it->second = std::move(copy);
}

// --- removing ---

int VaultTree::remove(Ino parent, const std::string& name, bool folder) {
  auto container = inodes_.identifier(parent);
  if (!container) return ENOENT;
  auto listing = ensure(*container);
  if (!listing) return listing.error;

  // A vault item of the name takes precedence over a host-made one.
  if (const Child* child = (*listing.value)->find(name)) {
    auto item = inodes_.item(child->ino);
    // Falls back to the listing's own item when the inode table no longer has one.
    if (!item) item = child->item;
    const bool isFolder = !asFile(item);
    if (folder && !isFolder) return ENOTDIR;
    if (!folder && isFolder) return EISDIR;
    if (isFolder) {
      // Its result is not checked: a folder that cannot be listed counts only its host-made
      // children.
      ensure(item->itemIdentifier());  // listed, so its vault children count
      std::lock_guard lock(mutex_);
      if (!folderEmpty(item->itemIdentifier())) return ENOTEMPTY;
    }
    // The extension has the last word; it keeps every vault item.
    std::optional<fp::Error> error;
    bool called = false;
    // The item's version, or an empty one, goes with the request. Every refusal is logged and
    // answered with EPERM.
    extension_->deleteItem(item->itemIdentifier(), item->itemVersion().value_or(fp::ItemVersion{}),
                           fp::DeleteItemOptions{}, fp::Request{}, [&](std::optional<fp::Error> e) {
                             called = true;
                             error = std::move(e);
                           });
    if (!called) error = contractBroken("deleteItem returned without completing");
    if (error) {
      platform::providerLog().info("\"{}\" was not removed: {}", loggedName(name), loggedName(sentenceOf(*error)));
      return EPERM;
    }
    // Dropped from the listing at once; vaultChanged_ makes the next listing come soon.
    dropFromListing(*container, name);
    if (vaultChanged_) vaultChanged_();
    return 0;
  }

  std::lock_guard lock(mutex_);
  const LocalName* local = localChild(*container, name);
  if (!local) return ENOENT;
  if (!local->folder) {
    if (folder) return ENOTDIR;
    LocalFile& file = localFiles_.at(local->key);
    // Its bytes are on their way; removing them now would not stop that.
    if (file.record.state == LocalState::uploading) return EBUSY;
    // The key is copied because forgetLocal erases the entry `file` refers to.
    std::string key = file.record.key;
    forgetLocal(file);
    store_->remove(key);
    return 0;
  }
  if (!folder) return EISDIR;
  std::string identifier = local->key;
  // Only the host's record of an empty folder is removed here, and no call goes to the extension.
  if (!folderEmpty(identifier)) return ENOTEMPTY;
  store_->remove(localFolders_.at(identifier).record.key);
  localFolders_.erase(identifier);
  auto children = localChildren_.find(*container);
  children->second.erase(name);
  if (children->second.empty()) localChildren_.erase(children);
  return 0;
}

// --- renaming and moving ---

int VaultTree::rename(Ino parent, const std::string& name, Ino newParent, const std::string& newName,
                      unsigned flags) {
  if (!store_) return EROFS;
  // Swapping two names is not offered.
  if (flags & RENAME_EXCHANGE) return EINVAL;
  auto from = inodes_.identifier(parent);
  auto to = inodes_.identifier(newParent);
  if (!from || !to) return ENOENT;
  if (int refused = nameRefusal(newName)) return refused;
  auto source = ensure(*from);
  if (!source) return source.error;
  auto target = ensure(*to);
  if (!target) return target.error;
  // Renaming onto itself succeeds, but only after both containers are known and listed.
  if (parent == newParent && name == newName) return 0;
  // Adding is asked of the target only when the container changes. Vault items check it after
  // their own capabilities; host-made names check it before the lock.
  const int addingRefused = parent != newParent ? refuseUnlessAdding(newParent) : 0;

  // A vault item in the target's place is never replaced: that would
  // delete it.
  if ((*target.value)->find(newName)) return EEXIST;

  if (const Child* child = (*source.value)->find(name)) {
    auto item = inodes_.item(child->ino);
    if (!item) item = child->item;
    auto capabilities = item->capabilities().value_or(fp::ItemCapabilities{});
    if (parent == newParent) {
      // A change of name alone needs allowsRenaming. Any change of container needs
      // allowsReparenting, even when the name changes too.
      if (!capabilities.contains(fp::ItemCapability::allowsRenaming)) return EPERM;
    } else {
      if (!capabilities.contains(fp::ItemCapability::allowsReparenting)) return EPERM;
      if (addingRefused) return addingRefused;
    }
    {
      std::lock_guard lock(mutex_);
      // A host-made name at the target also blocks moving a vault item there.
      if (localChild(*to, newName)) return EEXIST;
    }
    fp::ItemFields changed{};
    if (parent != newParent) changed |= fp::ItemField::parentItemIdentifier;
    if (name != newName) changed |= fp::ItemField::filename;
    // The proposal keeps the item's identifier and content type, with the target container and new
    // name. `changed` tells the extension which of the two to apply.
    LocalItem proposed(item->itemIdentifier(), *to, newName, item->contentType());
    std::optional<fp::Error> error;
    bool called = false;
    extension_->modifyItem(proposed, item->itemVersion().value_or(fp::ItemVersion{}), changed, std::nullopt,
                           fp::ModifyItemOptions{}, fp::Request{},
                           [&](fp::ItemPtr, fp::ItemFields, bool, std::optional<fp::Error> e) {
                             called = true;
                             error = std::move(e);
                           });
    if (!called) error = contractBroken("modifyItem returned without completing");
    if (error) {
      std::string sentence = sentenceOf(*error);
      platform::providerLog().info("\"{}\" was not moved: {}", loggedName(name), loggedName(sentence));
      noteError(item->itemIdentifier(), sentence);
      // The user is told only when the refusal carries a localized description.
      if (userNotice_ && error->localizedDescription) userNotice_(UserNotice::moveRefused(name, sentence));
      return refusalErrno(*error);
    }
    platform::providerLog().info("moved \"{}\" to {}", loggedName(name), loggedName(*to));
    // Shown where the user put it until the next listing shows where the
    // companion app keeps it.
    dropFromListing(*from, name);
    // `child` still points into the source listing held by `source`, so its inode stays valid
    // after dropFromListing replaces that listing.
    placeInListing(*to, newName, child->ino, item);
    // Without this a cached enumerator fingerprint could hide the move from the next refresh.
    forgetEnumerators();
    if (vaultChanged_) vaultChanged_();
    return 0;
  }

  if (addingRefused) return addingRefused;
  bool folderMoving = false;
  {
    std::lock_guard lock(mutex_);
    const LocalName* local = localChild(*from, name);
    if (!local) return ENOENT;
    folderMoving = local->folder;
    // A new folder with something inside is moved by copying (EXDEV makes
    // mv and file managers do that), so no pending file loses its place.
    if (folderMoving && !folderEmpty(local->key)) return EXDEV;
  }
  // A new folder at its new place is the extension's to make, as for mkdir;
  // asked before the lock is taken, which is never held across a call.
  fp::ItemPtr renamed;
  if (folderMoving) {
    if (int refused = createFolder(*to, newName, renamed)) return refused;
  }

  std::lock_guard lock(mutex_);
  const LocalName* local = localChild(*from, name);
  // Looked up again because the lock was released for the folder creation; a different kind of
  // entry under the name also counts as gone.
  if (!local || local->folder != folderMoving) return ENOENT;  // changed meanwhile
  LocalName moving = *local;
  if (!moving.folder) {
    LocalFile& file = localFiles_.at(moving.key);
    if (file.record.state == LocalState::uploading) return EBUSY;
    // A pending file at the target is replaced, with its record and data removed, unless the
    // target is a folder or the caller asked not to replace. A vault item there was refused
    // earlier.
    if (const LocalName* existing = localChild(*to, newName)) {
      if (existing->folder || (flags & RENAME_NOREPLACE)) return EEXIST;
      LocalFile& replaced = localFiles_.at(existing->key);
      if (replaced.record.state == LocalState::uploading) return EBUSY;
      std::string key = replaced.record.key;
      forgetLocal(replaced);
      store_->remove(key);
    }
    LocalFile& moved = localFiles_.at(moving.key);
    placeLocal(moving.key, *to, newName);
    // A new name or place may be what the refusal was about, and renaming an
    // interrupted file says it is whole as it is: offer it again.
    if (moved.record.state == LocalState::excluded || moved.record.state == LocalState::interrupted) {
      moved.record.state = LocalState::pending;
      moved.record.error.clear();
      moved.failures = 0;
    }
    // A pending file waits the settle delay from now. A file still being written keeps its state
    // and is uploaded under its new name after its last writer closes.
    if (moved.record.state == LocalState::pending) moved.due = Clock::now() + writes_.settleDelay;
    saveLocked(moved);
    if (moved.record.state == LocalState::pending && uploadDueNow_) uploadDueNow_();
    return 0;
  }
  if (localChild(*to, newName)) return EEXIST;
  // Rechecked because something may have been added to the folder while the lock was released.
  if (!folderEmpty(moving.key)) return EXDEV;
  LocalFolder& old = localFolders_.at(moving.key);
  // The old inode number is moved to the newly created vault folder. When that cannot be done,
  // EXDEV makes the caller copy instead.
  if (!inodes_.rebind(old.ino, renamed)) return EXDEV;
  // The host's record keeps its key and takes the new identifier, parent and name.
  LocalFolderRecord record{.key = old.record.key, .identifier = renamed->itemIdentifier(), .parent = *to,
                           .name = newName};
  try {
    store_->save(record);
  } catch (const std::system_error& error) {
    return error.code().value() > 0 ? error.code().value() : EIO;
  }
  // Copied before the entry that `old` refers to is erased.
  Ino ino = old.ino;
  localFolders_.erase(moving.key);
  auto children = localChildren_.find(*from);
  children->second.erase(name);
  if (children->second.empty()) localChildren_.erase(children);
  localChildren_[*to][newName] = LocalName{.folder = true, .key = record.identifier};
  std::string identifier = record.identifier;
  localFolders_.emplace(identifier, LocalFolder{.record = std::move(record), .ino = ino});
  return 0;
}

// --- attributes ---

Result<struct stat> VaultTree::setAttributes(Ino ino, const struct stat& wanted, int toSet) {
  // Ownership can only be "changed" to the mounting user's own ids, which changes nothing. Any
  // other owner or group gives EPERM.
  if ((toSet & FUSE_SET_ATTR_UID && wanted.st_uid != uid_) || (toSet & FUSE_SET_ATTR_GID && wanted.st_gid != gid_)) {
    return Result<struct stat>::failure(EPERM);
  }
  {
    std::lock_guard lock(mutex_);
    if (LocalFile* file = localFile(ino)) {
      const fs::path data = store_->dataPath(file->record.key);
      if (toSet & FUSE_SET_ATTR_SIZE) {
        if (file->record.state == LocalState::uploading) return Result<struct stat>::failure(EBUSY);
        // The staged bytes are truncated directly, but not while they are being uploaded.
        if (::truncate(data.c_str(), wanted.st_size) != 0) return Result<struct stat>::failure(errno);
      }
      if (toSet & FUSE_SET_ATTR_MODE) {
        file->record.mode = wanted.st_mode & 07777;
        saveLocked(*file);
      }
      if (toSet & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME)) {
        // UTIME_OMIT leaves a time as it is. The _NOW flags then replace a given time with the
        // current one.
        timespec times[2] = {{.tv_sec = 0, .tv_nsec = UTIME_OMIT}, {.tv_sec = 0, .tv_nsec = UTIME_OMIT}};
        if (toSet & FUSE_SET_ATTR_ATIME) times[0] = wanted.st_atim;
        if (toSet & FUSE_SET_ATTR_ATIME_NOW) times[0].tv_nsec = UTIME_NOW;
        if (toSet & FUSE_SET_ATTR_MTIME) times[1] = wanted.st_mtim;
        if (toSet & FUSE_SET_ATTR_MTIME_NOW) times[1].tv_nsec = UTIME_NOW;
        if (::utimensat(AT_FDCWD, data.c_str(), times, 0) != 0) return Result<struct stat>::failure(errno);
      }
      // Re-read from the data file, so the answer shows what was actually applied.
      return {.value = localStat(*file)};
    }
  }
  auto current = attributes(ino);
  if (!current) return current;
  if (S_ISDIR(current.value->st_mode)) {
    // Folders cannot take a size, so a size change gives EISDIR.
    if (toSet & FUSE_SET_ATTR_SIZE) return Result<struct stat>::failure(EISDIR);
    // Folders have no mode or times of their own to keep; accepting the
    // change lets copy tools that restore them finish.
    return current;
  }
  // Vault files are read-only.
  return Result<struct stat>::failure((toSet & FUSE_SET_ATTR_SIZE) ? EACCES : EPERM);
}

// --- keeping what would be lost ---

std::size_t VaultTree::preserveLocalFiles(const fs::path& destination) {
  // Every pending file's staged bytes are copied to the destination under its display folder path,
  // overwriting what is there. The paths are gathered under mutex_ and copied outside it.
  if (!store_) return 0;
  std::vector<std::pair<fs::path, fs::path>> files;  // where it goes, its data
  {
    std::lock_guard lock(mutex_);
    for (const auto& [key, file] : localFiles_) {
      files.emplace_back(displayFolder(file.record.parent) / file.record.name, store_->dataPath(key));
    }
  }
  std::size_t copied = 0;
  for (const auto& [relative, data] : files) {
    fs::path target = destination / relative;
    std::error_code error;
    fs::create_directories(target.parent_path(), error);
    if (!error) fs::copy_file(data, target, fs::copy_options::overwrite_existing, error);
    // The first failed copy throws. Files copied before it stay at the destination.
    if (error) {
      // The caller stops the removal: the pending area stays as it is.
      throw std::system_error(error, "cannot keep " + target.string());
    }
    ++copied;
  }
  return copied;
}

}  // namespace ostrel::host
