/*
 * Applies setattr to a pending file's staged bytes and notes the mode and modification time in its
 * record, and passes a vault file's time to KeptTimes. changePendingBytes runs first and reports
 * the bytes' resulting time, which noteAttributes and, after a writer closes, noteWritten compare
 * with the record's.
 */
#include "host/pending/attribute_changes.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fuse_lowlevel.h>

namespace ostrel::host {

int changePendingBytes(const std::filesystem::path& data, const struct stat& wanted, int toSet, timespec& modified) {
  if ((toSet & FUSE_SET_ATTR_SIZE) && ::truncate(data.c_str(), wanted.st_size) != 0) return errno;
  if (toSet & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME)) {
    // UTIME_OMIT leaves a time untouched, so setting only the modification time does not move the
    // access time.
    timespec times[2] = {{.tv_sec = 0, .tv_nsec = UTIME_OMIT}, {.tv_sec = 0, .tv_nsec = UTIME_OMIT}};
    if (toSet & FUSE_SET_ATTR_ATIME) times[0] = wanted.st_atim;
    if (toSet & FUSE_SET_ATTR_ATIME_NOW) times[0].tv_nsec = UTIME_NOW;
    if (toSet & FUSE_SET_ATTR_MTIME) times[1] = wanted.st_mtim;
    if (toSet & FUSE_SET_ATTR_MTIME_NOW) times[1].tv_nsec = UTIME_NOW;
    if (::utimensat(AT_FDCWD, data.c_str(), times, 0) != 0) return errno;
  }
  struct stat now {};
  // Read back after the change, so modified holds the time as the file system stored it, also when
  // only the size changed.
  if (::stat(data.c_str(), &now) != 0) return errno;
  modified = now.st_mtim;
  return 0;
}

bool noteAttributes(LocalFileRecord& record, const struct stat& wanted, int toSet, const timespec& modified) {
  bool changed = false;
  if ((toSet & FUSE_SET_ATTR_MODE) && record.mode != (wanted.st_mode & 07777)) {
    record.mode = wanted.st_mode & 07777;
    changed = true;
  }
  // What the bytes now carry, as the file system stored it, so a later
  // close can tell whether a write came after.
  const bool given = (toSet & FUSE_SET_ATTR_MTIME) && !(toSet & FUSE_SET_ATTR_MTIME_NOW);
  const bool bytesTouched = (toSet & (FUSE_SET_ATTR_SIZE | FUSE_SET_ATTR_MTIME)) != 0;
  // A given time that the record already holds changes nothing; otherwise it replaces the
  // record's.
  if (given && !(record.modified && sameTime(*record.modified, modified))) {
    record.modified = modified;
    changed = true;
  } else if (!given && bytesTouched && record.modified && !sameTime(*record.modified, modified)) {
    // A truncate or a "now" that moved the bytes' time off the recorded one drops it, so the
    // bytes' own time shows again.
    record.modified.reset();
    changed = true;
  }
  return changed;
}

bool noteWritten(LocalFileRecord& record, const timespec& modified) {
  // No recorded time, or the bytes still carry it: nothing was written since, and the record stays
  // as it was.
  if (!record.modified || sameTime(*record.modified, modified)) return false;
  record.modified.reset();
  return true;
}

int changeVaultFile(KeptTimes& kept, const std::string& identifier, double vaultModifiedAt, const struct stat& wanted,
                    int toSet) {
  // Vault files never open for writing, whatever their mode says.
  if (toSet & FUSE_SET_ATTR_SIZE) return EACCES;
  if (toSet & FUSE_SET_ATTR_MTIME) {
    timespec time = wanted.st_mtim;
    // "Now" is read from the wall clock here, since a vault file has no bytes of its own to stamp.
    if (toSet & FUSE_SET_ATTR_MTIME_NOW) ::clock_gettime(CLOCK_REALTIME, &time);
    kept.keep(identifier, time, vaultModifiedAt);
  }
  return 0;
}

}  // namespace ostrel::host
