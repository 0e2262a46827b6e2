/*
 * Stages the files the user creates in the pending area and moves each through its states as
 * filesystem calls arrive, scheduling pending ones on the upload queue. Every method changes a
 * file only inside an edit of pending_ and schedules or unschedules it there, so queue and state
 * agree. It takes a snapshot of any changed record and writes that snapshot with writer_ only
 * after the edit has ended. create, open, writerFlushed, writeFailed, writerClosed, setAttributes,
 * remove and rename come from filesystem requests. retryAll, retryAfterOutage, moveAside,
 * standAside and takeWantedName come from the host's view of the vault.
 */
#include "host/writeback/write_back.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <system_error>

#include <fuse_lowlevel.h>

#include "host/pending/attribute_changes.hpp"
#include "host/vault/conflict_name.hpp"
#include "host/pending/local_recovery.hpp"
#include "host/pending/recovery_policy.hpp"
#include "host/vault/safe_name.hpp"
#include "platform/log.hpp"
#include "platform/uuid.hpp"

namespace ostrel::host {

namespace fp = platform::fileprovider;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

WriteBack::WriteBack(InodeTable& inodes, WriteSettings settings, Upload upload)
    : settings_(std::move(settings)),
      upload_(std::move(upload)),
      pending_(inodes),
      queue_([this](const std::string& key) { this->upload(key); }, settings_.concurrentUploads) {
  // Without a pending folder store_ and writer_ stay null and create answers EROFS.
  if (settings_.pendingFolder.empty()) return;
  store_ = std::make_unique<PendingStore>(settings_.pendingFolder);
  writer_ = std::make_unique<RecordWriter>(*store_);
  pending_.attach(*store_);
  // Every key load returns is due at once, as the header promises for pending files.
  for (const auto& key : pending_.load()) queue_.schedule(key, Clock::now());
}

WriteBack::~WriteBack() { stop(); }

void WriteBack::start() { queue_.start(); }
void WriteBack::stop() { queue_.stop(); }

// --- writing ---

ErrnoOr<WriteBack::Created> WriteBack::create(const std::string& container, const std::string& name, mode_t mode,
                                             int flags, const std::string& wanted) {
  using R = ErrnoOr<Created>;
  if (!store_) return R::failure(EROFS);
  // Any write access counts as writing; a read-only create makes an empty file that goes straight
  // to pending, because no writer's close will schedule it.
  const bool writing = (flags & O_ACCMODE) != O_RDONLY;
  LocalFileRecord record{.key = platform::randomUuid(),
                         .parent = container,
                         .name = name,
                         .state = writing ? LocalState::writing : LocalState::pending,
                         .error = "",
                         .mode = static_cast<mode_t>(mode & 07777),
                         .wanted = wanted};
  const fs::path data = store_->dataPath(record.key);
  // The bytes' file first, and the record before anyone can see the file:
  // a record never names data that is not there.
  int fd = ::open(data.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return R::failure(errno);
  try {
    store_->save(record);
  } catch (const std::system_error& error) {
    ::close(fd);
    ::unlink(data.c_str());
    // A non-positive error code becomes EIO, so the caller always gets a real errno.
    return R::failure(error.code().value() > 0 ? error.code().value() : EIO);
  }
  Ino ino = 0;
  {
    auto edit = pending_.edit();
    if (!edit.contains(container, name)) {
      // Scheduled inside the edit so that queue and state never disagree.
      if (!writing) queue_.schedule(record.key, Clock::now() + settings_.settleDelay);
      // The creating writer counts as one; its close through writerClosed brings the count back to
      // zero.
      ino = edit.add(PendingFile{.record = record, .writers = writing ? 1 : 0}).ino;
    }
  }
  if (ino == 0) {
    // Another create of the name came first.
    ::close(fd);
    // The record saved above is removed again for its key, so nothing is left for the losing
    // create.
    store_->remove(record.key);
    return R::failure(EEXIST);
  }
  return {.value = Created{.ino = ino, .fd = fd}};
}

std::optional<ErrnoOr<int>> WriteBack::open(Ino ino, int flags) {
  using R = ErrnoOr<int>;
  const bool writing = (flags & O_ACCMODE) != O_RDONLY;
  fs::path data;
  std::optional<RecordSnapshot> changed;
  {
    auto edit = pending_.edit();
    PendingFile* file = edit.file(ino);
    // nullopt tells the caller the inode is not a pending file.
    if (!file) return std::nullopt;
    // An upload reads the bytes it was given; a change now would be lost.
    if (writing && file->record.state == LocalState::uploading) return R::failure(EBUSY);
    data = store_->dataPath(file->record.key);
    if (writing) {
      // Written anew by a first writer: a failed write of earlier ones is past.
      if (file->writers == 0) file->writeError = 0;
      // Counted first, so no upload starts while the file opens.
      ++file->writers;
      // A pending file reopened for writing must not upload while it is written; writerClosed
      // schedules it again.
      queue_.unschedule(file->record.key);
      // A record is written only when it changes, so reopening a file already in writing with
      // nothing kept saves nothing.
      if (file->record.state != LocalState::writing || file->record.closedSize || file->record.modified) {
        file->record.state = LocalState::writing;
        file->record.closedSize.reset();  // written anew: no close has seen these bytes yet
        file->record.modified.reset();    // nor is a time set before them the bytes' own
        changed = edit.snapshot(*file);
      }
    }
  }
  if (changed) writer_->write(*changed);
  int fd = ::open(data.c_str(), (writing ? O_RDWR : O_RDONLY) | O_CLOEXEC);
  int error = fd < 0 ? errno : 0;
  // Truncation happens here, since the data file is opened without O_TRUNC; when it fails, the
  // descriptor is closed and the error returned.
  if (fd >= 0 && writing && (flags & O_TRUNC) && ::ftruncate(fd, 0) != 0) {
    error = errno;
    ::close(fd);
  }
  if (error != 0) {
    // Undoes the writer counted above; with no writers left, writerClosed moves the file on as a
    // normal close would.
    if (writing) writerClosed(ino);
    return R::failure(error);
  }
  return R{.value = fd};
}

void WriteBack::writerFlushed(Ino ino, int fd) {
  struct stat data {};
  // When fstat fails, nothing is noted.
  if (::fstat(fd, &data) != 0) return;
  std::optional<RecordSnapshot> changed;
  {
    auto edit = pending_.edit();
    PendingFile* file = edit.file(ino);
    // A copy cut short by a failed write is never taken as whole.
    if (!file || file->record.state != LocalState::writing || file->writeError != 0) return;
    const bool written = noteWritten(file->record, data.st_mtim);
    // Two flushes with no write between them and the same size, for example 4096 bytes, leave the
    // record unchanged.
    if (!written && file->record.closedSize == data.st_size) return;
    file->record.closedSize = data.st_size;
    changed = edit.snapshot(*file);
  }
  writer_->write(*changed);
}

void WriteBack::writeFailed(Ino ino, int error) {
  std::optional<RecordSnapshot> changed;
  {
    auto edit = pending_.edit();
    PendingFile* file = edit.file(ino);
    if (!file || file->record.state != LocalState::writing) return;
    // The error stays until a first writer opens the file again, when open resets it.
    file->writeError = error;
    // An earlier close's size no longer tells a host that stops that it is whole.
    if (file->record.closedSize) {
      file->record.closedSize.reset();
      changed = edit.snapshot(*file);
    }
  }
  if (changed) writer_->write(*changed);
}

void WriteBack::writerClosed(Ino ino) {
  std::optional<RecordSnapshot> changed;
  {
    auto edit = pending_.edit();
    PendingFile* file = edit.file(ino);
    // A close that has no counted writer is ignored.
    if (!file || file->writers == 0) return;
    if (--file->writers == 0 && file->record.state == LocalState::writing) {
      // Resetting failures lets the first upload of the new bytes start without backoff.
      file->failures = 0;
      if (file->writeError != 0) {
        file->record.state = LocalState::interrupted;
        file->record.error = failedWriteSentence(file->record.name, file->writeError);
      } else if (file->record.wanted.empty()) {
        file->record.state = LocalState::pending;
        file->record.error.clear();  // written anew: an earlier refusal or interruption is past
        queue_.schedule(file->record.key, Clock::now() + settings_.settleDelay);
      } else {
        // Its name is still the vault's: it waits beside that file, never
        // sent under the name it stands as.
        file->record.state = LocalState::conflict;
        file->record.error = conflictSentence(file->record.wanted, file->record.name);
      }
      changed = edit.snapshot(*file);
    }
  }
  if (changed) writer_->write(*changed);
}

std::optional<int> WriteBack::setAttributes(Ino ino, const struct stat& wanted, int toSet) {
  fs::path data;
  {
    auto edit = pending_.edit();
    PendingFile* file = edit.file(ino);
    if (!file) return std::nullopt;
    // Only size changes are refused during an upload; other attributes may still change.
    if ((toSet & FUSE_SET_ATTR_SIZE) && file->record.state == LocalState::uploading) return EBUSY;
    data = store_->dataPath(file->record.key);
  }
  timespec modified{};
  // The bytes change outside the edit, since this is disk I/O; the file is looked up again
  // afterwards because it may have gone meanwhile.
  if (int error = changePendingBytes(data, wanted, toSet, modified)) return error;
  std::optional<RecordSnapshot> changed;
  {
    auto edit = pending_.edit();
    PendingFile* file = edit.file(ino);
    // A file removed in between just gets no record change.
    if (file && noteAttributes(file->record, wanted, toSet, modified)) changed = edit.snapshot(*file);
  }
  if (changed) writer_->write(*changed);
  return 0;
}

// --- removing and moving ---

int WriteBack::remove(const std::string& container, const std::string& name) {
  RecordSnapshot gone;
  {
    auto edit = pending_.edit();
    PendingFile* found = edit.named(container, name);
    if (!found) return ENOENT;
    PendingFile& file = *found;
    // Its bytes are on their way; removing them now would not stop that.
    if (file.record.state == LocalState::uploading) return EBUSY;
    queue_.unschedule(file.record.key);
    // The forgotten record's snapshot is written after the edit, like any other change.
    gone = edit.forget(file);
  }
  writer_->write(gone);
  return 0;
}

int WriteBack::rename(const std::string& from, const std::string& name, const std::string& to,
                      const std::string& newName, unsigned flags) {
  std::vector<RecordSnapshot> changes;
  {
    auto edit = pending_.edit();
    PendingFile* found = edit.named(from, name);
    if (!found) return ENOENT;
    // The key is copied so the moving file can be found again after the forget below.
    const std::string key = found->record.key;
    PendingFile& moving = *found;
    if (moving.record.state == LocalState::uploading) return EBUSY;
    if (PendingFile* replaced = edit.named(to, newName)) {
      // Only a pending file at the target is checked here.
      if (flags & RENAME_NOREPLACE) return EEXIST;
      if (replaced->record.state == LocalState::uploading) return EBUSY;
      queue_.unschedule(replaced->record.key);
      changes.push_back(edit.forget(*replaced));
    }
    // Looked up again by key, since forgetting the replaced file may leave the reference above
    // dangling.
    PendingFile& moved = *edit.file(key);
    edit.place(moved, to, newName);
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
    // Files in writing or any other state are not scheduled; a pending one waits settleDelay, as
    // after a close.
    if (moved.record.state == LocalState::pending) queue_.schedule(key, Clock::now() + settings_.settleDelay);
    changes.push_back(edit.snapshot(moved));
  }
  for (const auto& change : changes) writer_->write(change);
  return 0;
}

void WriteBack::retryAll() {
  offerAgain([](const LocalFileRecord&) { return true; });
}

void WriteBack::retryAfterOutage() {
  // Counted before files are offered again, so an upload that started before and fails afterwards
  // sees the count changed.
  ++outagesEnded_;
  offerAgain([](const LocalFileRecord& record) { return offeredAgainOnRecovery(record.error, record.name); });
}

void WriteBack::offerAgain(const std::function<bool(const LocalFileRecord&)>& excludedToOffer) {
  std::vector<RecordSnapshot> changes;
  {
    auto edit = pending_.edit();
    const auto now = Clock::now();
    edit.forEach([&](PendingFile& file) {
      // Pending files are retried now with no backoff; excluded ones only when the predicate
      // accepts them. Files that are writing, uploading, interrupted or in conflict are left as
      // they are.
      const bool offered = file.record.state == LocalState::pending ||
                           (file.record.state == LocalState::excluded && excludedToOffer(file.record));
      if (!offered) return;
      file.record.state = LocalState::pending;
      file.failures = 0;
      queue_.schedule(file.record.key, now);
      changes.push_back(edit.snapshot(file));
    });
  }
  for (const auto& change : changes) writer_->write(change);
}

bool WriteBack::moveAside(const std::string& key, const std::string& name, const std::string& aside) {
  return moveByHost(key, name, aside, [](PendingFile& file) {
    // Only the name changes; the file keeps its excluded or interrupted state and stays
    // unscheduled.
    return file.record.state == LocalState::excluded || file.record.state == LocalState::interrupted;
  });
}

bool WriteBack::standAside(const std::string& key, const std::string& name, const std::string& aside) {
  return moveByHost(key, name, aside, [&](PendingFile& file) {
    const auto state = file.record.state;
    // A file still held by a writer, or in any other state, is left alone.
    if ((state != LocalState::pending && state != LocalState::conflict) || file.writers > 0) return false;
    // A file already in conflict keeps the name it first wanted.
    if (file.record.wanted.empty()) file.record.wanted = name;
    file.record.state = LocalState::conflict;
    file.record.error = conflictSentence(file.record.wanted, aside);
    return true;
  });
}

bool WriteBack::takeWantedName(const std::string& key, const std::string& name) {
  return moveByHost(key, name, std::nullopt, [&](PendingFile& file) {
    if (file.record.state != LocalState::conflict || file.record.wanted.empty()) return false;
    // std::exchange also clears wanted, so the file is no longer in conflict.
    file.record.name = std::exchange(file.record.wanted, std::string());  // placed under it by moveByHost
    file.record.state = LocalState::pending;
    file.record.error.clear();
    file.failures = 0;
    return true;
  });
}

bool WriteBack::moveByHost(const std::string& key, const std::string& name, std::optional<std::string> to,
                           const std::function<bool(PendingFile&)>& change) {
  RecordSnapshot changed;
  {
    auto edit = pending_.edit();
    PendingFile* file = edit.file(key);
    // False when the file was renamed after the host decided on its old name.
    if (!file || file->record.name != name) return false;
    // The copy restores the file when the target name is taken.
    PendingFile before = *file;
    if (!change(*file)) return false;
    // Without `to`, the target is the name the change set, as in takeWantedName.
    const std::string target = to.value_or(file->record.name);
    if (target != name && edit.contains(file->record.parent, target)) {
      *file = std::move(before);
      return false;
    }
    // The name is set back so that place finds the index entry under the old name before moving it
    // to target.
    file->record.name = name;  // the index still knows it by its old name
    edit.place(*file, file->record.parent, target);
    // A pending file is due at once; any other state takes it off the queue.
    if (file->record.state == LocalState::pending) {
      queue_.schedule(key, Clock::now());
    } else {
      queue_.unschedule(key);
    }
    changed = edit.snapshot(*file);
  }
  // Logged only when the shown name differs from the one it had.
  if (name != changed.record.name) {
    platform::providerLog().info("\"{}\" is shown as \"{}\"", loggedName(name), loggedName(changed.record.name));
  }
  writer_->write(changed);
  return true;
}

}  // namespace ostrel::host
