#include "host/mount/ops/dir_handle.hpp"
#include "host/mount/ops/caught_as_errno.hpp"
#include "host/mount/ops/operations.hpp"

namespace ostrel::host {

// Entries come with their attributes, so listing a folder costs no lookups.
void opReaddirplus(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
  const OpsContext& context = contextOf(req);
  const auto& handle = DirHandles::of(fi->fh);
  auto page = caughtAsErrno([&] { return directoryPage(req, context, handle, size, off, true); });
  if (!page) {
    fuse_reply_err(req, page.error);
    return;
  }
  fuse_reply_buf(req, page.value->data(), page.value->size());
}

}  // namespace ostrel::host
