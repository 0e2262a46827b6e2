#pragma once

// What chmod, chown, truncate and utimes do to the files of the folder. A
// pending file takes them: its staged bytes change, and its record keeps
// the mode and the modification time the user gave it. A vault file's
// bytes and mode are the vault's: a size is refused, a mode is accepted
// without effect (copy tools restore modes on files they did not copy), and
// a modification time is kept by the host as the file's own.

#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <string>

#include "host/pending/kept_times.hpp"
#include "host/pending/pending_store.hpp"

namespace ostrel::host {

inline bool sameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// Changes the size and times of a pending file's bytes as setattr asks
// (`toSet`: FUSE_SET_ATTR_* bits); 0 or the errno. `modified` is the bytes'
// modification time afterwards.
int changePendingBytes(const std::filesystem::path& data, const struct stat& wanted, int toSet, timespec& modified);

// The record after setattr changed the bytes as above; false when it stays
// as it was. A time set explicitly is kept; "now" is no time of the user's.
bool noteAttributes(LocalFileRecord& record, const struct stat& wanted, int toSet, const timespec& modified);

// A writer closed the file and its bytes were last modified at `modified`:
// a write after the time the user set makes that time stale. False when the
// record stays as it was.
bool noteWritten(LocalFileRecord& record, const timespec& modified);

// setattr of the vault file `identifier` whose vault time is
// `vaultModifiedAt`; 0 or the errno.
int changeVaultFile(KeptTimes& kept, const std::string& identifier, double vaultModifiedAt, const struct stat& wanted,
                    int toSet);

}  // namespace ostrel::host
