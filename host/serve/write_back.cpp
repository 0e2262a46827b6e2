/*
 * Keeps files created through the mount in a local pending area and uploads them to the vault in
 * the background. Each LocalFile is found three ways, by key in files_, by container and name in
 * keys_, and by inode in keyByIno_, and the code that adds or drops a file changes these together
 * under mutex_. A change to a record is copied as a RecordSnapshot with a rising revision while
 * locked, then handed to writer_ after the lock is released. A file goes from writing (open
 * writers) to pending (scheduled in queue_) to uploading. The queue calls upload(), which ends in
 * finish(), dropping the file once the vault has it, or fail(), which leaves it excluded, in
 * conflict or pending with a backoff.
 */
#include "host/serve/write_back.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fuse_lowlevel.h>

#include "host/serve/conflict_name.hpp"
#include "host/serve/display_folder.hpp"
#include "host/serve/host_error.hpp"
#include "host/serve/item_stat.hpp"
#include "host/serve/local_item.hpp"
#include "host/serve/local_recovery.hpp"
#include "host/serve/recovery_policy.hpp"
#include "host/serve/safe_name.hpp"
#include "platform/log.hpp"
#include "platform/uuid.hpp"

namespace ostrel::host {

namespace fp = platform::fileprovider;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The queue's callback is upload(), so every key scheduled below ends up there when its time
// comes.
WriteBack::WriteBack(ContentCache& cache, InodeTable& inodes, WriteSettings settings, Upload upload)
    : inodes_(inodes),
      settings_(std::move(settings)),
      upload_(cache, std::move(upload)),
      queue_([this](const std::string& key) { this->upload(key); }, settings_.concurrentUploads) {
  // With no pending folder, store_ and writer_ stay null: create fails with EROFS and load never
  // runs, so files_ stays empty and the methods that use store_ for a known file are never
  // reached.
  if (settings_.pendingFolder.empty()) return;
  store_ = std::make_unique<PendingStore>(settings_.pendingFolder);
  writer_ = std::make_unique<RecordWriter>(*store_);
  load();
}

// Stops the queue, whose callback captures this, before the members it uses are destroyed.
WriteBack::~WriteBack() { stop(); }

void WriteBack::start() { queue_.start(); }
void WriteBack::stop() { queue_.stop(); }

// Rebuilds the tables from records left in the pending area. Only pending records are scheduled,
// and at once rather than after the settle delay.
void WriteBack::load() {
  auto started = pendingFilesAtStart(*store_);
  std::lock_guard lock(mutex_);
  const auto now = Clock::now();
  for (auto& [record, checkVault, changed] : started) {
    // Two files of one name can come back from a crash in the middle of a
    // rename; neither may hide the other.
    if (keys_.contains(record.parent, record.name)) record.name = nameBeside(record.name, record.key);
    Ino ino = inodes_.assign(std::make_shared<LocalItem>(localIdentifier(record.key), record.parent, record.name,
                                                         std::nullopt));
    keys_.add(record.parent, record.name, record.key);
    keyByIno_[ino] = record.key;
    if (record.state == LocalState::pending) queue_.schedule(record.key, now);
    // Copied because record is moved into files_ on the next line.
    std::string key = record.key;
    files_.emplace(key, LocalFile{.record = std::move(record), .ino = ino, .checkVault = checkVault});
  }
  if (!files_.empty()) platform::providerLog().info("{} file(s) waiting in the pending area", files_.size());
}

// --- records and names ---

RecordSnapshot WriteBack::snapshotLocked(LocalFile& file) {
  // Each snapshot takes the next revision, so of two snapshots of one file the later carries the
  // higher number, even though both are written outside the lock.
  return RecordSnapshot{.record = file.record, .revision = ++file.revision, .remove = false};
}

// Drops the file from all three tables and from the queue. The returned snapshot, with remove set,
// must be passed to writer_ once the lock is released.
RecordSnapshot WriteBack::forgetLocked(LocalFile& file) {
  RecordSnapshot gone{.record = file.record, .revision = ++file.revision, .remove = true};
  keys_.erase(file.record.parent, file.record.name);
  queue_.unschedule(file.record.key);
  keyByIno_.erase(file.ino);
  files_.erase(file.record.key);  // `file` is gone from here on
  return gone;
}

// Callers check first that the target name is free. The inode's item is replaced so lookups show
// the new parent and name.
void WriteBack::placeLocked(LocalFile& file, const std::string& container, const std::string& name) {
  keys_.erase(file.record.parent, file.record.name);
  file.record.parent = container;
  file.record.name = name;
  keys_.add(container, name, file.record.key);
  inodes_.update(std::make_shared<LocalItem>(localIdentifier(file.record.key), container, name, std::nullopt));
}

// Goes from inode to key to file. files_.at relies on keyByIno_ and files_ holding the same keys,
// which forgetLocked and the inserting code keep.
WriteBack::LocalFile* WriteBack::fileLocked(Ino ino) {
  auto it = keyByIno_.find(ino);
  return it == keyByIno_.end() ? nullptr : &files_.at(it->second);
}

const WriteBack::LocalFile* WriteBack::fileLocked(Ino ino) const {
  auto it = keyByIno_.find(ino);
  return it == keyByIno_.end() ? nullptr : &files_.at(it->second);
}

// nullopt means no pending file has this name in the container.
std::optional<Ino> WriteBack::child(const std::string& container, const std::string& name) const {
  std::lock_guard lock(mutex_);
  const std::string* key = keys_.find(container, name);
  if (!key) return std::nullopt;
  return files_.at(*key).ino;
}

// Items come from inodes_, so a move made by placeLocked shows here at once.
std::vector<Child> WriteBack::children(const std::string& container) const {
  std::lock_guard lock(mutex_);
  std::vector<Child> found;
  const auto* names = keys_.names(container);
  if (!names) return found;
  for (const auto& [name, key] : *names) {
    Ino ino = files_.at(key).ino;
    found.push_back(Child{.name = name, .ino = ino, .item = inodes_.item(ino)});
  }
  return found;
}

bool WriteBack::hasChildren(const std::string& container) const {
  std::lock_guard lock(mutex_);
  return keys_.names(container) != nullptr;
}

std::optional<WriteBack::FileView> WriteBack::file(Ino ino) const {
  std::lock_guard lock(mutex_);
  const LocalFile* file = fileLocked(ino);
  if (!file) return std::nullopt;
  // store_ exists whenever a file does, since only load and create add files and both need it.
  return FileView{.record = file->record, .data = store_->dataPath(file->record.key)};
}

// Pairs each file's shown path, under displayFolder of its parent, with its bytes in the pending
// area.
std::vector<std::pair<fs::path, fs::path>> WriteBack::everyFile() const {
  std::vector<std::pair<fs::path, fs::path>> found;
  if (!store_) return found;
  std::lock_guard lock(mutex_);
  for (const auto& [key, file] : files_) {
    found.emplace_back(displayFolder(file.record.parent) / file.record.name, store_->dataPath(key));
  }
  return found;
}

// --- writing ---

Result<WriteBack::Created> WriteBack::create(const std::string& container, const std::string& name, mode_t mode,
                                             int flags) {
  using R = Result<Created>;
  if (!store_) return R::failure(EROFS);
  // A create for reading only leaves nothing to write, so the file is pending at once; otherwise
  // it stays writing until its last writer closes.
  const bool writing = (flags & O_ACCMODE) != O_RDONLY;
  LocalFileRecord record{.key = platform::randomUuid(),
                         .parent = container,
                         .name = name,
                         .state = writing ? LocalState::writing : LocalState::pending,
                         .error = "",
                         .mode = static_cast<mode_t>(mode & 07777)};
  const fs::path data = store_->dataPath(record.key);
  // The bytes' file first, and the record before anyone can see the file:
  // a record never names data that is not there.
  int fd = ::open(data.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  // O_EXCL makes an existing data file for this key an error instead of being reused; errno is
  // passed on unchanged.
  if (fd < 0) return R::failure(errno);
  try {
    store_->save(record);
  } catch (const std::system_error& error) {
    ::close(fd);
    ::unlink(data.c_str());
    // A system_error without a positive code becomes EIO, so the caller never gets zero or a
    // negative value as an error.
    return R::failure(error.code().value() > 0 ? error.code().value() : EIO);
  }
  // ino stays 0 when the name turns out to be taken; the check below uses that.
  Ino ino = 0;
  {
    // The name is checked only now, after the data and record are saved, so two creates of one
    // name can both get this far; the later one undoes its work below.
    std::lock_guard lock(mutex_);
    if (!keys_.contains(container, name)) {
      ino = inodes_.assign(std::make_shared<LocalItem>(localIdentifier(record.key), container, name, std::nullopt));
      keys_.add(container, name, record.key);
      keyByIno_[ino] = record.key;
      if (!writing) queue_.schedule(record.key, Clock::now() + settings_.settleDelay);
      // A writing create starts with one writer, matched by the caller's later writerClosed.
      files_.emplace(record.key, LocalFile{.record = record, .ino = ino, .writers = writing ? 1 : 0});
    }
  }
  if (ino == 0) {
    // Another create of the name came first.
    ::close(fd);
    store_->remove(record.key);
    return R::failure(EEXIST);
  }
  // The caller owns fd and must close it.
  return {.value = Created{.ino = ino, .fd = fd}};
}

// nullopt means the inode is not a pending file; a failed Result carries an errno value.
std::optional<Result<int>> WriteBack::open(Ino ino, int flags) {
  using R = Result<int>;
  const bool writing = (flags & O_ACCMODE) != O_RDONLY;
  fs::path data;
  std::optional<RecordSnapshot> changed;
  {
    std::lock_guard lock(mutex_);
    LocalFile* file = fileLocked(ino);
    if (!file) return std::nullopt;
    // An upload reads the bytes it was given; a change now would be lost.
    if (writing && file->record.state == LocalState::uploading) return R::failure(EBUSY);
    data = store_->dataPath(file->record.key);
    if (writing) {
      // Counted first, so no upload starts while the file opens.
      ++file->writers;
      queue_.unschedule(file->record.key);
      // Only a change of state or a recorded closing size needs a new record; a second writer on a
      // file already writing, with nothing flushed, writes nothing.
      if (file->record.state != LocalState::writing || file->record.closedSize) {
        file->record.state = LocalState::writing;
        file->record.closedSize.reset();  // written anew: no close has seen these bytes yet
        changed = snapshotLocked(*file);
      }
    }
  }
  if (changed) writer_->write(*changed);
  int fd = ::open(data.c_str(), (writing ? O_RDWR : O_RDONLY) | O_CLOEXEC);
  int error = fd < 0 ? errno : 0;
  // O_TRUNC is applied with ftruncate because the data file is opened with fixed flags, not the
  // caller's.
  if (fd >= 0 && writing && (flags & O_TRUNC) && ::ftruncate(fd, 0) != 0) {
    error = errno;
    ::close(fd);
  }
  if (error != 0) {
    // Undoes the writer count taken above; if that was the only writer, this also makes the file
    // pending and schedules it.
    if (writing) writerClosed(ino);
    return R::failure(error);
  }
  return R{.value = fd};
}

// closedSize holds the data file's size when a writer last flushed. Flushes that find the same
// size write no record; a failed fstat records nothing.
void WriteBack::writerFlushed(Ino ino, int fd) {
  struct stat data {};
  if (::fstat(fd, &data) != 0) return;
  std::optional<RecordSnapshot> changed;
  {
    std::lock_guard lock(mutex_);
    LocalFile* file = fileLocked(ino);
    // A file no longer writing keeps its record as it is.
    if (!file || file->record.state != LocalState::writing || file->record.closedSize == data.st_size) return;
    file->record.closedSize = data.st_size;
    changed = snapshotLocked(*file);
  }
  writer_->write(*changed);
}

void WriteBack::writerClosed(Ino ino) {
  std::optional<RecordSnapshot> changed;
  {
    std::lock_guard lock(mutex_);
    LocalFile* file = fileLocked(ino);
    // The zero check keeps an unmatched close from wrapping the count.
    if (!file || file->writers == 0) return;
    if (--file->writers == 0 && file->record.state == LocalState::writing) {
      file->record.state = LocalState::pending;
      file->record.error.clear();  // written anew: an earlier refusal or interruption is past
      file->failures = 0;
      // The settle delay gives a reopen right after close the chance to unschedule the file before
      // an upload starts.
      queue_.schedule(file->record.key, Clock::now() + settings_.settleDelay);
      changed = snapshotLocked(*file);
    }
  }
  if (changed) writer_->write(*changed);
}

// nullopt when the inode is not ours; otherwise the result of changePendingFile. A size change is
// refused while uploading because the upload is reading those bytes; a mode change is stored in
// the record before the data file is touched.
std::optional<int> WriteBack::setAttributes(Ino ino, const struct stat& wanted, int toSet) {
  fs::path data;
  std::optional<RecordSnapshot> changed;
  {
    std::lock_guard lock(mutex_);
    LocalFile* file = fileLocked(ino);
    if (!file) return std::nullopt;
    if ((toSet & FUSE_SET_ATTR_SIZE) && file->record.state == LocalState::uploading) return EBUSY;
    data = store_->dataPath(file->record.key);
    if (toSet & FUSE_SET_ATTR_MODE) {
      file->record.mode = wanted.st_mode & 07777;
      changed = snapshotLocked(*file);
    }
  }
  if (changed) writer_->write(*changed);
  return changePendingFile(data, wanted, toSet);
}

// --- removing and moving ---

int WriteBack::remove(const std::string& container, const std::string& name) {
  RecordSnapshot gone;
  {
    std::lock_guard lock(mutex_);
    const std::string* key = keys_.find(container, name);
    if (!key) return ENOENT;
    LocalFile& file = files_.at(*key);
    // Its bytes are on their way; removing them now would not stop that.
    if (file.record.state == LocalState::uploading) return EBUSY;
    gone = forgetLocked(file);
  }
  writer_->write(gone);
  return 0;
}

int WriteBack::rename(const std::string& from, const std::string& name, const std::string& to,
                      const std::string& newName, unsigned flags) {
  std::vector<RecordSnapshot> changes;
  {
    std::lock_guard lock(mutex_);
    const std::string* movingKey = keys_.find(from, name);
    if (!movingKey) return ENOENT;
    // Copied because forgetLocked on a replaced file changes keys_, which movingKey points into.
    const std::string key = *movingKey;
    LocalFile& moving = files_.at(key);
    if (moving.record.state == LocalState::uploading) return EBUSY;
    if (const std::string* existing = keys_.find(to, newName)) {
      if (flags & RENAME_NOREPLACE) return EEXIST;
      LocalFile& replaced = files_.at(*existing);
      // Both uploading checks come before any change, so a refused rename leaves both files as
      // they were.
      if (replaced.record.state == LocalState::uploading) return EBUSY;
      changes.push_back(forgetLocked(replaced));
    }
    // Looked up again since forgetLocked may have erased from files_.
    LocalFile& moved = files_.at(key);
    placeLocked(moved, to, newName);
    // A new name or place may be what the refusal was about, and renaming an
    // interrupted file says it is whole as it is: offer it again. A file in
    // conflict is given its name by the user.
    if (moved.record.state == LocalState::excluded || moved.record.state == LocalState::interrupted ||
        moved.record.state == LocalState::conflict) {
      moved.record.state = LocalState::pending;
      moved.record.wanted.clear();
      moved.record.error.clear();
      moved.failures = 0;
    }
    // A file still writing is not scheduled here; its last writerClosed does that.
    if (moved.record.state == LocalState::pending) queue_.schedule(key, Clock::now() + settings_.settleDelay);
    changes.push_back(snapshotLocked(moved));
  }
  // A replaced file's removal is written before the moved file's new record.
  for (const auto& change : changes) writer_->write(change);
  return 0;
}

// Every pending and every excluded file is scheduled at once.
void WriteBack::retryAll() {
  offerAgain([](const LocalFileRecord&) { return true; });
}

void WriteBack::retryAfterOutage() {
  {
    std::lock_guard lock(mutex_);
    // Counted so an upload under way can tell, in fail(), that an outage ended while it was on its
    // way.
    ++outagesEnded_;
  }
  offerAgain([](const LocalFileRecord& record) { return refusedForAvailability(record.error, record.name); });
}

// Pending files are rescheduled for now with failures reset, skipping any remaining backoff.
// Excluded files become pending only when the predicate accepts their record. Interrupted,
// conflict, writing and uploading files are left alone.
void WriteBack::offerAgain(const std::function<bool(const LocalFileRecord&)>& excludedToOffer) {
  std::vector<RecordSnapshot> changes;
  {
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    for (auto& [key, file] : files_) {
      const bool offered = file.record.state == LocalState::pending ||
                           (file.record.state == LocalState::excluded && excludedToOffer(file.record));
      if (!offered) continue;
      file.record.state = LocalState::pending;
      file.failures = 0;
      queue_.schedule(key, now);
      changes.push_back(snapshotLocked(file));
    }
  }
  for (const auto& change : changes) writer_->write(change);
}

// Lists the files that wait on the user: excluded or interrupted.
std::vector<LocalFileRecord> WriteBack::waiting() const {
  std::vector<LocalFileRecord> found;
  std::lock_guard lock(mutex_);
  for (const auto& [key, file] : files_) {
    if (file.record.state == LocalState::excluded || file.record.state == LocalState::interrupted) {
      found.push_back(file.record);
    }
  }
  return found;
}

// Renames a waiting file to aside without changing its state. It returns false when the key is
// gone, the file no longer waits, it has been renamed since the caller looked, or aside is taken.
bool WriteBack::moveAside(const std::string& key, const std::string& name, const std::string& aside) {
  RecordSnapshot changed;
  {
    std::lock_guard lock(mutex_);
    auto it = files_.find(key);
    if (it == files_.end()) return false;
    LocalFile& file = it->second;
    const bool waits = file.record.state == LocalState::excluded || file.record.state == LocalState::interrupted;
    if (!waits || file.record.name != name || keys_.contains(file.record.parent, aside)) return false;
    placeLocked(file, file.record.parent, aside);
    changed = snapshotLocked(file);
  }
  platform::providerLog().info("\"{}\" is shown as \"{}\" beside the vault file of its name", loggedName(name),
                               loggedName(aside));
  writer_->write(changed);
  return true;
}

// Lists every file not being written or uploaded.
std::vector<LocalFileRecord> WriteBack::placed() const {
  std::vector<LocalFileRecord> found;
  std::lock_guard lock(mutex_);
  for (const auto& [key, file] : files_) {
    if (file.record.state != LocalState::writing && file.record.state != LocalState::uploading) {
      found.push_back(file.record);
    }
  }
  return found;
}

// Moves a pending or conflict file with no writers to aside and holds it in conflict, off the
// queue, until takeWantedName. wanted keeps the first name, so a file moved aside twice still
// wants its original name back.
bool WriteBack::standAside(const std::string& key, const std::string& name, const std::string& aside) {
  RecordSnapshot changed;
  {
    std::lock_guard lock(mutex_);
    auto it = files_.find(key);
    if (it == files_.end()) return false;
    LocalFile& file = it->second;
    const bool free = file.record.state == LocalState::pending || file.record.state == LocalState::conflict;
    if (!free || file.writers > 0 || file.record.name != name || keys_.contains(file.record.parent, aside)) {
      return false;
    }
    if (file.record.wanted.empty()) file.record.wanted = name;
    file.record.state = LocalState::conflict;
    file.record.error = conflictSentence(file.record.wanted, aside);
    queue_.unschedule(key);
    placeLocked(file, file.record.parent, aside);
    changed = snapshotLocked(file);
  }
  platform::providerLog().info("\"{}\" is shown as \"{}\": the vault has a file of its name", loggedName(name),
                               loggedName(aside));
  writer_->write(changed);
  return true;
}

// Moves a conflict file back to its wanted name, or keeps it there if already so named, and
// schedules it at once. It returns false and leaves the file in conflict when the name is taken or
// the file changed.
bool WriteBack::takeWantedName(const std::string& key, const std::string& name) {
  RecordSnapshot changed;
  {
    std::lock_guard lock(mutex_);
    auto it = files_.find(key);
    if (it == files_.end()) return false;
    LocalFile& file = it->second;
    if (file.record.state != LocalState::conflict || file.record.name != name || file.record.wanted.empty()) {
      return false;
    }
    const std::string wanted = file.record.wanted;
    if (wanted != name) {
      if (keys_.contains(file.record.parent, wanted)) return false;
      placeLocked(file, file.record.parent, wanted);
    }
    file.record.wanted.clear();
    file.record.state = LocalState::pending;
    file.record.error.clear();
    file.failures = 0;
    queue_.schedule(key, Clock::now());
    changed = snapshotLocked(file);
  }
  writer_->write(changed);
  return true;
}

// --- uploading ---

void WriteBack::upload(const std::string& key) {
  LocalFileRecord record;
  RecordSnapshot snapshot;
  bool lookFirst = false;
  {
    std::lock_guard lock(mutex_);
    auto it = files_.find(key);
    if (it == files_.end()) return;
    LocalFile& file = it->second;
    // A key whose file was removed, reopened for writing or is already uploading is dropped here.
    if (file.record.state != LocalState::pending || file.writers > 0) return;
    file.record.state = LocalState::uploading;
    // fail() compares this with outagesEnded_ to see whether an outage ended during this upload.
    file.outagesSeen = outagesEnded_;
    record = file.record;
    snapshot = snapshotLocked(file);
    lookFirst = file.checkVault;
  }
  // Written before the upload starts, so a host that dies during it knows.
  writer_->write(snapshot);
  // Runs without the lock; meanwhile other methods refuse to write to, truncate, move or remove an
  // uploading file.
  auto sent = upload_.run(record, store_->dataPath(key), lookFirst);
  if (sent.looked) {
    std::lock_guard lock(mutex_);
    // Once the vault has been looked at for this file, later retries skip that step.
    if (auto it = files_.find(key); it != files_.end()) it->second.checkVault = false;
  }
  if (sent.outcome) {
    finish(key, *sent.outcome.value);
  } else {
    fail(key, *sent.outcome.error);
  }
}

// The bytes are kept and the inode rebound to the vault item before the file leaves the tables,
// and keptNumber from the rebind goes to landed_.
void WriteBack::finish(const std::string& key, const fp::ItemPtr& item) {
  Landed landed;
  {
    std::lock_guard lock(mutex_);
    auto it = files_.find(key);
    if (it == files_.end()) return;
    landed.record = it->second.record;
    landed.ino = it->second.ino;
  }
  platform::providerLog().info("\"{}\" is in the vault as {}", loggedName(landed.record.name),
                               item->itemIdentifier());
  upload_.keepBytes(item, landed.record, store_->dataPath(key));
  landed.item = item;
  landed.keptNumber = inodes_.rebind(landed.ino, item);
  RecordSnapshot gone;
  {
    std::lock_guard lock(mutex_);
    auto it = files_.find(key);
    // Checked again because the lock was released in between.
    if (it == files_.end()) return;
    gone = forgetLocked(it->second);
  }
  writer_->write(gone);
  // landed_ is optional; with none set the landing is only logged.
  if (landed_) landed_(landed);
}

void WriteBack::fail(const std::string& key, const fp::Error& error) {
  const std::string sentence = sentenceOf(error);
  RecordSnapshot changed;
  {
    std::lock_guard lock(mutex_);
    auto it = files_.find(key);
    if (it == files_.end()) return;
    LocalFile& file = it->second;
    file.record.error = sentence;
    // An outage that ended during the upload offered again what it had
    // refused, but not this file, which was on its way: it goes again.
    const bool outageOver = file.outagesSeen != outagesEnded_ && refusedForAvailability(sentence, file.record.name);
    // A conflict file is not scheduled; it waits for takeWantedName.
    if (isNameTaken(error)) {
      // The tree gives it a name of its own beside the vault's file.
      file.record.state = LocalState::conflict;
      file.record.wanted = file.record.name;
    } else if (isExcluded(error) && !outageOver) {
      // Refused for good: it stays, visibly, until the user removes it or the
      // error is resolved.
      file.record.state = LocalState::excluded;
      platform::providerLog().error("\"{}\" was not added: {}", loggedName(file.record.name), loggedName(sentence));
    } else {
      file.record.state = LocalState::pending;
      ++file.failures;
      auto delay = settings_.retryDelay;
      // Doubles once per earlier failure until reaching the cap: with a one-second delay and a
      // 60-second cap, failure 1 waits 1 s, failure 3 waits 4 s, and failure 7 doubles to 64 s,
      // cut to 60 s by the min below.
      for (int i = 1; i < file.failures && delay < settings_.retryCap; ++i) delay *= 2;
      delay = std::min(delay, settings_.retryCap);
      queue_.schedule(key, Clock::now() + delay);
      platform::providerLog().error("\"{}\" will be tried again in {} ms: {}", loggedName(file.record.name),
                                    delay.count(), loggedName(sentence));
    }
    changed = snapshotLocked(file);
  }
  writer_->write(changed);
}

}  // namespace ostrel::host
