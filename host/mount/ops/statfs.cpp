#include "host/mount/ops/caught_as_errno.hpp"
#include "host/mount/ops/operations.hpp"

namespace ostrel::host {

// Answers with the local disk, where dropped files wait and copies are kept:
// that is what a copy into the folder can fill.
void opStatfs(fuse_req_t req, fuse_ino_t) {
  auto space = caughtAsErrno([&] { return contextOf(req).tree->diskSpace(); });
  if (!space) {
    fuse_reply_err(req, space.error);
    return;
  }
  fuse_reply_statfs(req, &*space.value);
}

}  // namespace ostrel::host
