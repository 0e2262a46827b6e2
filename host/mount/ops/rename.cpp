/*
 * Renames through the tree, passing the rename flags on unchanged, and replies its errno, where 0
 * is success.
 */
#include "host/mount/ops/caught_as_errno.hpp"
#include "host/mount/ops/operations.hpp"

namespace ostrel::host {


void opRename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newparent, const char* newname,
              unsigned int flags) {
  OpsContext& context = contextOf(req);
  // A throw from the tree replies ENOMEM or EIO.
  auto outcome = caughtAsErrno([&] { return ErrnoOnly{context.tree->rename(parent, name, newparent, newname, flags)}; });
  fuse_reply_err(req, outcome.error);
}

}  // namespace ostrel::host
