/*
 * Builds the attributes the kernel is given for vault items and pending files, all owned by the
 * one Owner. Vault files are read-only with the vault's size and time, and anything else is a 0755
 * folder; a pending file mirrors its staged data file. changePendingFile applies a setattr's size
 * and time changes to that data file.
 */
#include "host/serve/item_stat.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include <fuse_lowlevel.h>

#include "extension/items/vault_file_item.hpp"
#include "extension/model/residency.hpp"

namespace ostrel::host {

namespace fp = platform::fileprovider;

namespace {

// What files report as their preferred I/O size: copy tools size their
// buffers by it, and each write through the mount is one request.
constexpr long preferredIoSize = 128 << 10;

struct stat owned(Ino ino, const Owner& owner) {
  struct stat st {};
  st.st_ino = ino;
  st.st_uid = owner.uid;
  st.st_gid = owner.gid;
  // 4096 is the default block size here; both file kinds raise it to preferredIoSize.
  st.st_blksize = 4096;
  return st;
}

}  // namespace

bool onlyInCloud(const fp::ItemPtr& item) {
  const auto* file = dynamic_cast<const VaultFileItem*>(item.get());
  // Residency is compared by its slug text.
  return file && file->file().residency == Residency(Residency::cloudOnly).slug();
}

struct stat vaultItemStat(Ino ino, const fp::ItemPtr& item, const Owner& owner,
                          std::optional<std::uint64_t> cachedBytes) {
  struct stat st = owned(ino, owner);
  // Anything that is not a VaultFileItem, a null item included, is shown as a folder.
  if (!dynamic_cast<const VaultFileItem*>(item.get())) {
    st.st_mode = S_IFDIR | 0755;
    st.st_nlink = 2;
    st.st_mtim = st.st_ctim = st.st_atim = owner.folderTime;
    return st;
  }
  st.st_blksize = preferredIoSize;
  st.st_mode = S_IFREG | 0444;
  st.st_nlink = 1;
  // A missing or negative size shows as 0.
  st.st_size = std::max<std::int64_t>(0, item->documentSize().value_or(0));
  // Blocks are rounded up: 1000 bytes give (1000+511)/512 = 2. A cloud-only file counts only its
  // cached bytes, 0 when none, so du shows what is held locally.
  if (!onlyInCloud(item)) {
    st.st_blocks = (st.st_size + 511) / 512;
  } else {
    st.st_blocks = static_cast<blkcnt_t>((cachedBytes.value_or(0) + 511) / 512);
  }
  double seconds = item->contentModificationDate().value_or(fp::Date{}).secondsSince1970;
  // A non-finite time leaves the times at zero; 12.25 seconds gives tv_sec 12 and tv_nsec
  // 250000000.
  if (std::isfinite(seconds)) {
    double whole = std::floor(seconds);
    st.st_mtim.tv_sec = static_cast<time_t>(whole);
    st.st_mtim.tv_nsec = static_cast<long>((seconds - whole) * 1e9);
  }
  st.st_ctim = st.st_mtim;
  st.st_atim = st.st_mtim;
  return st;
}

struct stat pendingFileStat(Ino ino, mode_t mode, const std::filesystem::path& data, const Owner& owner) {
  struct stat bytes {};
  ::stat(data.c_str(), &bytes);
  struct stat st = owned(ino, owner);
  st.st_blksize = preferredIoSize;
  // Only permission bits come from the mode; the type is always a regular file.
  st.st_mode = S_IFREG | (mode & 07777);
  st.st_nlink = 1;
  st.st_size = bytes.st_size;
  st.st_blocks = bytes.st_blocks;
  st.st_mtim = bytes.st_mtim;
  st.st_atim = bytes.st_atim;
  st.st_ctim = bytes.st_ctim;
  return st;
}

int changePendingFile(const std::filesystem::path& data, const struct stat& wanted, int toSet) {
  // Truncation comes first, and a failure returns its errno before any time is touched.
  if ((toSet & FUSE_SET_ATTR_SIZE) && ::truncate(data.c_str(), wanted.st_size) != 0) return errno;
  if (toSet & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME)) {
    // UTIME_OMIT leaves a time as it is; the _NOW flags then replace the given time with the
    // current one.
    timespec times[2] = {{.tv_sec = 0, .tv_nsec = UTIME_OMIT}, {.tv_sec = 0, .tv_nsec = UTIME_OMIT}};
    if (toSet & FUSE_SET_ATTR_ATIME) times[0] = wanted.st_atim;
    if (toSet & FUSE_SET_ATTR_ATIME_NOW) times[0].tv_nsec = UTIME_NOW;
    if (toSet & FUSE_SET_ATTR_MTIME) times[1] = wanted.st_mtim;
    if (toSet & FUSE_SET_ATTR_MTIME_NOW) times[1].tv_nsec = UTIME_NOW;
    // Returns errno on failure and 0 once every requested change is made.
    if (::utimensat(AT_FDCWD, data.c_str(), times, 0) != 0) return errno;
  }
  return 0;
}

}  // namespace ostrel::host
