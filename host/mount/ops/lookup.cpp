#include <string>

#include "host/mount/ops/answer.hpp"
#include "host/mount/ops/entry.hpp"
#include "host/mount/ops/operations.hpp"

namespace ostrel::host {

// A folder not listed yet is listed first, which may wait on the companion app.
void opLookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  OpsContext* context = &contextOf(req);
  answer(
      req, context->tree->namesAtHand(parent),
      [context, parent, name = std::string(name)] { return context->tree->lookup(parent, name); },
      [req, context](const ErrnoOr<struct stat>& found) {
        if (!found) {
          fuse_reply_err(req, found.error);
          return;
        }
        fuse_entry_param entry = entryOf(*context, *found.value);
        fuse_reply_entry(req, &entry);
      });
}

}  // namespace ostrel::host
