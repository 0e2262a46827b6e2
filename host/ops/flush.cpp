#include <fcntl.h>

#include "host/ops/operations.hpp"
#include "host/serve/vault_tree.hpp"

namespace ostrel::host {

// close() waits for this, not for the release that follows: what a writer
// had written when its close returned is noted here, so a host that dies
// before the release still knows the copy was whole.
void opFlush(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  const int fd = static_cast<int>(fi->fh);
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_ACCMODE) != O_RDONLY) contextOf(req).tree->writerFlushed(ino, fd);
  fuse_reply_err(req, 0);
}

}  // namespace ostrel::host
