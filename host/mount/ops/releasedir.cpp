/*
 * Drops the DirHandle opendir made for the folder and replies success.
 */
#include "host/mount/ops/dir_handle.hpp"
#include "host/mount/ops/operations.hpp"

namespace ostrel::host {

void opReleasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  contextOf(req).dirs->release(fi->fh);
  fuse_reply_err(req, 0);
}

}  // namespace ostrel::host
