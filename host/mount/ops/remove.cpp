/*
 * Removes a file (unlink) or folder (rmdir) through one tree call that returns an errno, replying
 * it directly; 0 replies success.
 */
#include "host/mount/ops/caught_as_errno.hpp"
#include "host/mount/ops/operations.hpp"

namespace ostrel::host {

namespace {

void removeEntry(fuse_req_t req, fuse_ino_t parent, const char* name, bool folder) {
  OpsContext& context = contextOf(req);
  auto outcome = caughtAsErrno([&] { return ErrnoOnly{context.tree->remove(parent, name, folder)}; });
  fuse_reply_err(req, outcome.error);
}

}  // namespace

// Unlink and rmdir differ only in the folder flag.
void opUnlink(fuse_req_t req, fuse_ino_t parent, const char* name) { removeEntry(req, parent, name, false); }
void opRmdir(fuse_req_t req, fuse_ino_t parent, const char* name) { removeEntry(req, parent, name, true); }

}  // namespace ostrel::host
