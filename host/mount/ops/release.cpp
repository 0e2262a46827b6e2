#include <fcntl.h>

#include "host/mount/ops/file_handles.hpp"
#include "host/mount/ops/operations.hpp"
#include "host/tree/vault_tree.hpp"

namespace ostrel::host {

void opRelease(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  const Ino written = FileHandles::of(fi->fh).writesInto().value_or(ino);
  contextOf(req).files->release(fi->fh);
  // The last writer's close is what hands a new file to the extension.
  if ((fi->flags & O_ACCMODE) != O_RDONLY) contextOf(req).tree->writerClosed(written);
  fuse_reply_err(req, 0);
}

}  // namespace ostrel::host
