/*
 * Opens a folder by pinning a snapshot of its listing in a directory handle, which later readdir
 * calls page through.
 */
#include "host/mount/ops/answer.hpp"
#include "host/mount/ops/dir_handle.hpp"
#include "host/mount/ops/operations.hpp"

namespace ostrel::host {

// The listing is taken here, made first when the folder was never listed.
void opOpendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  OpsContext* context = &contextOf(req);
  answer(
      req, context->tree->namesAtHand(ino),
      [context, ino]() -> ErrnoOr<ListingPtr> { return context->tree->listing(ino); },
      [req, context, ino, info = *fi](ErrnoOr<ListingPtr> opened) mutable {
        if (!opened) {
          fuse_reply_err(req, opened.error);
          return;
        }
        // The handle's number is the DirHandle's address.
        info.fh = context->dirs->hand(
            std::make_unique<DirHandle>(DirHandle{.listing = std::move(*opened.value), .self = ino}));
        // If the kernel never got the handle, nothing will release it, so it is released here.
        if (fuse_reply_open(req, &info) != 0) context->dirs->release(info.fh);
      });
}

}  // namespace ostrel::host
