/*
 * Applies a setattr through the tree, passing the new attributes with the toSet mask of fields to
 * change, and replies the attributes the tree returns.
 */
#include "host/mount/ops/caught_as_errno.hpp"
#include "host/mount/ops/operations.hpp"

namespace ostrel::host {

void opSetattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int toSet, fuse_file_info*) {
  OpsContext& context = contextOf(req);
  auto changed = caughtAsErrno([&] { return context.tree->setAttributes(ino, *attr, toSet); });
  if (!changed) {
    fuse_reply_err(req, changed.error);
    return;
  }
  fuse_reply_attr(req, &*changed.value, context.attrTimeout);
}

}  // namespace ostrel::host
