#pragma once

#include <cerrno>
#include <utility>

#include "host/mount/ops/caught_as_errno.hpp"
#include "host/mount/ops/operations.hpp"
#include "host/mount/request_pool.hpp"

namespace ostrel::host {

// Answers a request: `work` computes an ErrnoOr (a value or an errno) and
// `reply`, the only part that speaks libfuse, replies it. Work the tree can do at once
// (`atHand`) runs on the session's thread; work that may wait on the
// companion app goes to the pool, so the session's threads stay free for
// what is cached. Either way the request is replied exactly once: `reply`
// may throw only before it replied (making a handle), and then the errno
// is replied instead. What `work` and `reply` capture must outlive the
// callback: copy the strings and the file info libfuse lends.
template <class Work, class Reply>
void answer(fuse_req_t req, bool atHand, Work work, Reply reply) {
  RequestPool* pool = contextOf(req).pool;
  if (atHand || !pool) {
    try {
      reply(caughtAsErrno(work));
    } catch (const std::bad_alloc&) {
      fuse_reply_err(req, ENOMEM);
    } catch (...) {
      fuse_reply_err(req, EIO);
    }
    return;
  }
  pool->submit(RequestPool::Task{
      .answer =
          [req, work = std::move(work), reply = std::move(reply)]() mutable {
            // Its caller gave up while it waited in the queue.
            if (fuse_req_interrupted(req)) {
              fuse_reply_err(req, EINTR);
              return;
            }
            reply(caughtAsErrno(work));
          },
      .fail = [req](int error) { fuse_reply_err(req, error); },
  });
}

}  // namespace ostrel::host
