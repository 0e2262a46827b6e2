/*
 * Opens a folder for listing: the tree's listing of the inode is taken once and held in a handle,
 * which is dropped again when the reply to the kernel fails.
 */
#include "host/ops/file_handles.hpp"
#include "host/ops/guarded.hpp"
#include "host/ops/operations.hpp"

namespace ostrel::host {

void opOpendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  OpsContext& context = contextOf(req);
  auto opened = guarded([&]() -> Result<ListingPtr> { return context.tree->listing(ino); });
  if (!opened) {
    fuse_reply_err(req, opened.error);
    return;
  }
  auto dir = std::make_unique<DirHandle>(DirHandle{.listing = std::move(*opened.value), .self = ino});
  fi->fh = context.files->handDir(std::move(dir));
  if (fuse_reply_open(req, fi) != 0) context.files->releaseDir(fi->fh);
}

}  // namespace ostrel::host
