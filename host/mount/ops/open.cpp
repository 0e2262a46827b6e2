#include <fcntl.h>

#include "host/mount/ops/answer.hpp"
#include "host/mount/ops/file_handles.hpp"
#include "host/mount/ops/operations.hpp"

namespace ostrel::host {

// A vault file not in the content cache opens once its download started,
// which waits on the companion app; everything else opens at once.
void opOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  OpsContext* context = &contextOf(req);
  const int flags = fi->flags;
  answer(
      req, context->tree->opensAtHand(ino, flags),
      [context, ino, flags] { return context->tree->open(ino, flags); },
      [req, context, ino, info = *fi](ErrnoOr<std::unique_ptr<OpenFile>> opened) mutable {
        if (!opened) {
          fuse_reply_err(req, opened.error);
          return;
        }
        const auto writesInto = (*opened.value)->writesInto();
        info.fh = context->files->hand(std::move(*opened.value));
        if (writesInto) {
          // Its bytes are another file's: none may enter the opened file's page cache.
          info.direct_io = 1;
        } else {
          // A changed file is invalidated by the change checker, page cache
          // included; a read never returns less than asked before the file's end.
          info.keep_cache = 1;
        }
        // A reader's close has nothing to note, so it need not wait for a flush.
        info.noflush = (info.flags & O_ACCMODE) == O_RDONLY;
        if (fuse_reply_open(req, &info) != 0) {
          context->files->release(info.fh);
          if ((info.flags & O_ACCMODE) != O_RDONLY) context->tree->writerClosed(writesInto.value_or(ino));
        }
      });
}

}  // namespace ostrel::host
