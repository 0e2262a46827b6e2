/*
 * Answers getattr from the tree's attributes, replying an errno when the tree fails or throws.
 */
#include "host/mount/ops/caught_as_errno.hpp"
#include "host/mount/ops/operations.hpp"

namespace ostrel::host {

void opGetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
  OpsContext& context = contextOf(req);
  auto found = caughtAsErrno([&] { return context.tree->attributes(ino); });
  if (!found) {
    fuse_reply_err(req, found.error);
    return;
  }
  // The kernel may keep these for attrTimeout seconds.
  fuse_reply_attr(req, &*found.value, context.attrTimeout);
}

}  // namespace ostrel::host
