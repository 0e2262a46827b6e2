#include "host/ops/operations.hpp"
#include "host/ops/file_handles.hpp"

namespace ostrel::host {

// Straight from the file's descriptor, spliced when the kernel can. A read
// of bytes a download has not brought yet waits for them.
void opRead(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
  OpenFile& file = FileHandles::of(fi->fh);
  if (int error = file.awaitBytes(off, size)) {
    fuse_reply_err(req, error);
    return;
  }
  fuse_bufvec buffer = FUSE_BUFVEC_INIT(size);
  buffer.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
  buffer.buf[0].fd = file.fd();
  buffer.buf[0].pos = off;
  fuse_reply_data(req, &buffer, FUSE_BUF_SPLICE_MOVE);
}

}  // namespace ostrel::host
