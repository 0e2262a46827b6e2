/*
 * Drops the folder's handle and its listing, then replies success to the kernel.
 */
#include "host/ops/file_handles.hpp"
#include "host/ops/operations.hpp"

namespace ostrel::host {

void opReleasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  contextOf(req).files->releaseDir(fi->fh);
  fuse_reply_err(req, 0);
}

}  // namespace ostrel::host
