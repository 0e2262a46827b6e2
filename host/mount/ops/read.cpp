#include "host/mount/ops/answer.hpp"
#include "host/mount/ops/file_handles.hpp"
#include "host/mount/ops/operations.hpp"

namespace ostrel::host {

// Straight from the file's descriptor, spliced when the kernel can. A read
// of a file still downloading may wait for its bytes, so it is answered off
// the session's threads.
void opRead(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
  OpenFile* file = &FileHandles::of(fi->fh);
  answer(
      req, !file->downloading(), [file, size, off] { return ErrnoOnly{file->awaitBytes(off, size)}; },
      [req, file, size, off](ErrnoOnly waited) {
        if (waited.error != 0) {
          fuse_reply_err(req, waited.error);
          return;
        }
        fuse_bufvec buffer = FUSE_BUFVEC_INIT(size);
        buffer.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
        buffer.buf[0].fd = file->fd();
        buffer.buf[0].pos = off;
        fuse_reply_data(req, &buffer, FUSE_BUF_SPLICE_MOVE);
      });
}

}  // namespace ostrel::host
