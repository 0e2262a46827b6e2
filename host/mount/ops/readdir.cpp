/*
 * Builds readdir pages from the listing a DirHandle pinned at opendir, numbering entries by offset
 * so each reply resumes where the last one stopped.
 */
#include "host/mount/ops/dir_handle.hpp"
#include "host/mount/ops/caught_as_errno.hpp"
#include "host/mount/ops/operations.hpp"

namespace ostrel::host {

ErrnoOr<std::string> directoryPage(fuse_req_t req, const OpsContext& context, const DirHandle& handle, size_t size,
                                  off_t offset, bool plus) {
  std::string page(size, '\0');
  std::size_t used = 0;
  const auto& children = handle.listing->children();
  // With three children, offsets 0 and 1 are . and .., 2 to 4 the children, and end is 5; a
  // negative offset starts at 0.
  const off_t end = firstChildOffset + static_cast<off_t>(children.size());
  for (off_t index = std::max<off_t>(offset, 0); index < end; ++index) {
    std::string name;
    fuse_entry_param entry{};
    if (index < firstChildOffset) {
      // The kernel makes no entry for these; only the type is needed.
      name = index == 0 ? "." : "..";
      entry.attr.st_ino = handle.self;
      entry.attr.st_mode = S_IFDIR;
    } else {
      const Child& child = children[static_cast<std::size_t>(index - firstChildOffset)];
      name = child.name;
      // A child the tree gives no attributes for is still listed, with attributes statOf makes
      // from its listed item.
      auto attributes = context.tree->attributes(child.ino);
      entry.attr = attributes ? *attributes.value : context.tree->statOf(child.ino, child.item);
      if (plus) {
        entry.ino = child.ino;
        entry.attr_timeout = context.attrTimeout;
        entry.entry_timeout = context.entryTimeout;
      }
    }
    char* at = page.data() + used;
    std::size_t room = size - used;
    // Each entry records index + 1, the offset a next call resumes from.
    std::size_t need = plus ? fuse_add_direntry_plus(req, at, room, name.c_str(), &entry, index + 1)
                            : fuse_add_direntry(req, at, room, name.c_str(), &entry.attr, index + 1);
    // An entry that does not fit ends the page; the next call, given its index as offset, starts
    // with it.
    if (need > room) break;
    used += need;
  }
  page.resize(used);
  return {.value = std::move(page)};
}

void opReaddir(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
  const OpsContext& context = contextOf(req);
  const auto& handle = DirHandles::of(fi->fh);
  auto page = caughtAsErrno([&] { return directoryPage(req, context, handle, size, off, false); });
  if (!page) {
    fuse_reply_err(req, page.error);
    return;
  }
  fuse_reply_buf(req, page.value->data(), page.value->size());
}

}  // namespace ostrel::host
