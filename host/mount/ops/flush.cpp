#include <fcntl.h>

#include "host/mount/ops/file_handles.hpp"
#include "host/mount/ops/caught_as_errno.hpp"
#include "host/mount/ops/operations.hpp"

namespace ostrel::host {

// close() waits for this, not for the release that follows: what a writer
// had written when its close returned is noted here, so a host that dies
// before the release still knows the copy was whole.
void opFlush(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  // The kernel gives no open flags with a flush; the descriptor knows them.
  const OpenFile& file = FileHandles::of(fi->fh);
  const int fd = file.fd();
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_ACCMODE) != O_RDONLY) {
    // The bytes are written whatever becomes of the note: the close succeeds.
    caughtAsErrno([&] {
      contextOf(req).tree->writerFlushed(file.writesInto().value_or(ino), fd);
      return ErrnoOnly{};
    });
  }
  fuse_reply_err(req, 0);
}

}  // namespace ostrel::host
