/*
 * Makes a folder in the tree and replies with its entry; the requested mode is ignored, since the
 * tree is given only parent and name.
 */
#include "host/mount/ops/entry.hpp"
#include "host/mount/ops/caught_as_errno.hpp"
#include "host/mount/ops/operations.hpp"

namespace ostrel::host {

void opMkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t) {
  OpsContext& context = contextOf(req);
  auto made = caughtAsErrno([&] { return context.tree->makeFolder(parent, name); });
  if (!made) {
    fuse_reply_err(req, made.error);
    return;
  }
  fuse_entry_param entry = entryOf(context, *made.value);
  fuse_reply_entry(req, &entry);
}

}  // namespace ostrel::host
