#include <fcntl.h>

#include "host/ops/file_handles.hpp"
#include "host/ops/guarded.hpp"
#include "host/ops/operations.hpp"

namespace ostrel::host {

void opOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  OpsContext& context = contextOf(req);
  auto opened = guarded([&] { return context.tree->open(ino, fi->flags); });
  if (!opened) {
    fuse_reply_err(req, opened.error);
    return;
  }
  const auto writesInto = (*opened.value)->writesInto();
  fi->fh = context.files->hand(std::move(*opened.value));
  if (writesInto) {
    // Its bytes are another file's: none may enter the opened file's page cache.
    fi->direct_io = 1;
  } else {
    // A changed file is invalidated by the change checker, page cache
    // included; a read never returns less than asked before the file's end.
    fi->keep_cache = 1;
  }
  // A reader's close has nothing to note, so it need not wait for a flush.
  fi->noflush = (fi->flags & O_ACCMODE) == O_RDONLY;
  if (fuse_reply_open(req, fi) != 0) {
    context.files->release(fi->fh);
    if ((fi->flags & O_ACCMODE) != O_RDONLY) context.tree->writerClosed(writesInto.value_or(ino));
  }
}

}  // namespace ostrel::host
