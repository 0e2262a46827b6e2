/*
 * Makes a file in the tree and replies with its entry and an open handle in one answer.
 */
#include "host/mount/ops/entry.hpp"
#include "host/mount/ops/file_handles.hpp"
#include "host/mount/ops/caught_as_errno.hpp"
#include "host/mount/ops/operations.hpp"

namespace ostrel::host {

void opCreate(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* fi) {
  OpsContext& context = contextOf(req);
  auto created = caughtAsErrno([&] { return context.tree->create(parent, name, mode, fi->flags); });
  if (!created) {
    fuse_reply_err(req, created.error);
    return;
  }
  fuse_entry_param entry = entryOf(context, created.value->attributes);
  fi->fh = context.files->hand(std::move(created.value->file));
  // A failed reply means no release will ever come for this handle, so it is dropped here and the
  // writer closed.
  if (fuse_reply_create(req, &entry, fi) != 0) {
    context.files->release(fi->fh);
    context.tree->writerClosed(entry.ino);
  }
}

}  // namespace ostrel::host
