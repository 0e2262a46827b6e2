#include "host/pending/item_stat.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>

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
  st.st_blksize = 4096;
  return st;
}

}  // namespace

struct stat vaultItemStat(Ino ino, const fp::ItemPtr& item, const Owner& owner,
                          std::optional<std::uint64_t> cachedBytes, const std::optional<timespec>& kept) {
  struct stat st = owned(ino, owner);
  if (!asVaultFile(item)) {
    st.st_mode = S_IFDIR | 0755;
    st.st_nlink = 2;
    st.st_mtim = st.st_ctim = st.st_atim = owner.folderTime;
    return st;
  }
  st.st_blksize = preferredIoSize;
  st.st_mode = S_IFREG | 0444;
  st.st_nlink = 1;
  st.st_size = std::max<std::int64_t>(0, item->documentSize().value_or(0));
  if (!onlyInCloud(item)) {
    st.st_blocks = (st.st_size + 511) / 512;
  } else {
    st.st_blocks = static_cast<blkcnt_t>((cachedBytes.value_or(0) + 511) / 512);
  }
  double seconds = vaultModifiedAt(item);
  if (kept) {
    st.st_mtim = *kept;
  } else if (std::isfinite(seconds)) {
    double whole = std::floor(seconds);
    st.st_mtim.tv_sec = static_cast<time_t>(whole);
    st.st_mtim.tv_nsec = static_cast<long>((seconds - whole) * 1e9);
  }
  st.st_ctim = st.st_mtim;
  st.st_atim = st.st_mtim;
  return st;
}

struct stat pendingFileStat(Ino ino, const LocalFileRecord& record, const std::filesystem::path& data,
                            const Owner& owner) {
  struct stat bytes {};
  ::stat(data.c_str(), &bytes);
  struct stat st = owned(ino, owner);
  st.st_blksize = preferredIoSize;
  st.st_mode = S_IFREG | (record.mode & 07777);
  st.st_nlink = 1;
  st.st_size = bytes.st_size;
  st.st_blocks = bytes.st_blocks;
  // The record's time, not only the bytes', is what a restarted host and
  // the upload go by.
  st.st_mtim = record.modified.value_or(bytes.st_mtim);
  st.st_atim = bytes.st_atim;
  st.st_ctim = bytes.st_ctim;
  return st;
}

}  // namespace ostrel::host
