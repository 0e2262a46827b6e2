/*
 * Holds the pending files in memory under one mutex, indexed three ways: files_ by key, keyByIno_
 * by inode number and keys_ by container and name. landed_ holds files whose upload finished; they
 * are kept out of those indexes until a listing shows their item. The public readers lock and
 * return copies. The Locked helpers run while an Edit holds the lock and keep the three indexes in
 * step: addLocked enters a file in all three, while forgetLocked and landLocked remove it from all
 * three. load builds the whole state from the store at start.
 */
#include "host/pending/pending_files.hpp"

#include "host/listing/display_folder.hpp"
#include "host/vault/local_item.hpp"
#include "host/pending/local_recovery.hpp"
#include "platform/log.hpp"

namespace ostrel::host {

namespace fs = std::filesystem;
namespace fp = platform::fileprovider;

std::optional<Ino> PendingFiles::child(const std::string& container, const std::string& name) const {
  std::lock_guard lock(mutex_);
  const PendingFile* file = keys_.entry(files_, container, name);
  if (!file) return std::nullopt;
  return file->ino;
}

std::vector<Child> PendingFiles::children(const std::string& container) const {
  std::lock_guard lock(mutex_);
  return keys_.children(files_, container, inodes_);
}

// True when the name index has any entry under container. Landed files are not counted.
bool PendingFiles::hasChildren(const std::string& container) const {
  std::lock_guard lock(mutex_);
  return keys_.names(container) != nullptr;
}

// Gives a copy of the record and the path of its bytes; nullopt for an inode that is not a pending
// file. A landed file has no inode here.
std::optional<PendingFileView> PendingFiles::file(Ino ino) const {
  std::lock_guard lock(mutex_);
  const PendingFile* file = fileLocked(ino);
  if (!file) return std::nullopt;
  return PendingFileView{.record = file->record, .data = store_->dataPath(file->record.key)};
}

// Pairs each file's path below the mount point (the parent's display folder, then its name) with
// the path of its bytes in the store. This needs a store attached.
std::vector<std::pair<fs::path, fs::path>> PendingFiles::everyFile() const {
  std::vector<std::pair<fs::path, fs::path>> found;
  std::lock_guard lock(mutex_);
  for (const auto& [key, file] : files_) {
    found.emplace_back(displayFolder(file.record.parent) / file.record.name, store_->dataPath(key));
  }
  return found;
}

// Only excluded and interrupted files qualify; pending, writing, uploading and conflict ones are
// left out.
std::vector<LocalFileRecord> PendingFiles::waiting() const {
  std::vector<LocalFileRecord> found;
  std::lock_guard lock(mutex_);
  for (const auto& [key, file] : files_) {
    if (file.record.state == LocalState::excluded || file.record.state == LocalState::interrupted) {
      found.push_back(file.record);
    }
  }
  return found;
}

// Leaves out files being written or uploaded and any still marked checkVault. The rest, in every
// other state, are returned.
std::vector<LocalFileRecord> PendingFiles::placed() const {
  std::vector<LocalFileRecord> found;
  std::lock_guard lock(mutex_);
  for (const auto& [key, file] : files_) {
    if (file.record.state != LocalState::writing && file.record.state != LocalState::uploading && !file.checkVault) {
      found.push_back(file.record);
    }
  }
  return found;
}

// The item is null for entries loaded at start, because load has no upload answer to give them.
std::vector<LandedFileView> PendingFiles::landed() const {
  std::vector<LandedFileView> found;
  std::lock_guard lock(mutex_);
  for (const auto& [key, one] : landed_) found.push_back(LandedFileView{.record = one.file.record, .item = one.item});
  return found;
}

// The files come already judged by pendingFilesAtStart. Only files in the pending state are
// returned as due. Landed records are loaded after them with no item and no inode, so they never
// collide in the name index.
std::vector<std::string> PendingFiles::load() {
  auto started = pendingFilesAtStart(*store_);
  std::vector<std::string> due;
  std::lock_guard lock(mutex_);
  for (auto& [record, checkVault, changed] : started) {
    // Two files of one name can come back from a crash in the middle of a
    // rename; neither may hide the other.
    if (keys_.contains(record.parent, record.name)) record.name = nameBeside(record.name, record.key);
    if (record.state == LocalState::pending) due.push_back(record.key);
    addLocked(PendingFile{.record = std::move(record), .checkVault = checkVault});
  }
  if (!started.empty()) platform::providerLog().info("{} file(s) waiting in the pending area", started.size());
  for (auto& record : store_->landed()) {
    std::string key = record.key;
    landed_.emplace(std::move(key), Landed{.file = PendingFile{.record = std::move(record)}, .item = nullptr});
  }
  return due;
}

// Any inode the file carried is replaced by a new one for a LocalItem named after its key. load
// and unlandLocked move a file beside a taken name before calling this.
PendingFile& PendingFiles::addLocked(PendingFile file) {
  const LocalFileRecord& record = file.record;
  file.ino = inodes_.assign(
      std::make_shared<LocalItem>(localIdentifier(record.key), record.parent, record.name, std::nullopt));
  keys_.add(record.parent, record.name, record.key);
  keyByIno_[file.ino] = record.key;
  // The key is copied because file is moved into the map in the same call.
  std::string key = record.key;
  return files_.emplace(std::move(key), std::move(file)).first->second;
}

// The at call relies on keyByIno_ and files_ holding the same keys.
PendingFile* PendingFiles::fileLocked(Ino ino) {
  auto it = keyByIno_.find(ino);
  return it == keyByIno_.end() ? nullptr : &files_.at(it->second);
}

const PendingFile* PendingFiles::fileLocked(Ino ino) const {
  auto it = keyByIno_.find(ino);
  return it == keyByIno_.end() ? nullptr : &files_.at(it->second);
}

PendingFile* PendingFiles::fileLocked(const std::string& key) {
  auto it = files_.find(key);
  return it == files_.end() ? nullptr : &it->second;
}

PendingFile* PendingFiles::namedLocked(const std::string& container, const std::string& name) {
  return keys_.entry(files_, container, name);
}

// Each snapshot carries a revision one above the last one given for this file, so two snapshots of
// the same file can be ordered.
RecordSnapshot PendingFiles::snapshotLocked(PendingFile& file) {
  return RecordSnapshot{.record = file.record, .revision = ++file.revision, .remove = false};
}

// The snapshot is taken before the erase, because erasing from files_ destroys the object file
// refers to.
RecordSnapshot PendingFiles::forgetLocked(PendingFile& file) {
  RecordSnapshot gone{.record = file.record, .revision = ++file.revision, .remove = true};
  keys_.erase(file.record.parent, file.record.name);
  keyByIno_.erase(file.ino);
  files_.erase(file.record.key);  // `file` is gone from here on
  return gone;
}

// The file is moved out first, because erasing it from files_ destroys the referenced object.
// Setting landedAs makes the store save the record as kind landed, with an item field.
// insert_or_assign replaces an earlier landed entry with the same key.
RecordSnapshot PendingFiles::landLocked(PendingFile& file, const fp::ItemPtr& item) {
  PendingFile kept = std::move(file);
  keys_.erase(kept.record.parent, kept.record.name);
  keyByIno_.erase(kept.ino);
  files_.erase(kept.record.key);  // `file` is gone from here on
  kept.ino = 0;                   // the number went with the item
  kept.record.landedAs = item->itemIdentifier();
  RecordSnapshot snapshot{.record = kept.record, .revision = ++kept.revision, .remove = false};
  std::string key = kept.record.key;
  landed_.insert_or_assign(std::move(key), Landed{.file = std::move(kept), .item = item});
  return snapshot;
}

// Undoes a landing: the file becomes pending again with its error, failure count, checkVault and
// landedAs cleared, so it is saved as kind file once more. It goes back into files_ with a new
// inode, beside its old name if that name is now taken. Nothing is written here.
PendingFile* PendingFiles::unlandLocked(const std::string& key) {
  auto it = landed_.find(key);
  if (it == landed_.end()) return nullptr;
  PendingFile file = std::move(it->second.file);
  landed_.erase(it);
  file.record.landedAs.clear();
  file.record.state = LocalState::pending;
  file.record.error.clear();
  file.failures = 0;
  file.checkVault = false;
  if (keys_.contains(file.record.parent, file.record.name)) {
    file.record.name = nameBeside(file.record.name, file.record.key);
  }
  return &addLocked(std::move(file));
}

// Returns nullopt when key is not landed. The revision is bumped before the entry is erased.
std::optional<RecordSnapshot> PendingFiles::forgetLandedLocked(const std::string& key) {
  auto it = landed_.find(key);
  if (it == landed_.end()) return std::nullopt;
  RecordSnapshot gone{.record = it->second.file.record, .revision = ++it->second.file.revision, .remove = true};
  landed_.erase(it);
  return gone;
}

// Moves the file's name-index entry and replaces the inode table's item with one at the new place
// under the same identifier. The record changes only in memory; nothing is written here.
void PendingFiles::placeLocked(PendingFile& file, const std::string& container, const std::string& name) {
  keys_.erase(file.record.parent, file.record.name);
  file.record.parent = container;
  file.record.name = name;
  keys_.add(container, name, file.record.key);
  inodes_.update(std::make_shared<LocalItem>(localIdentifier(file.record.key), container, name, std::nullopt));
}

}  // namespace ostrel::host
