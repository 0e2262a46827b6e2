/*
 * Removes every listed Ostrel domain, issuing all removals before waiting. A flag chooses which of
 * two RemovalModes applies. Callbacks fill a shared RemovalResults and leave a Group that the
 * caller waits on. Any reported error turns the whole command into remove_failed with status 5,
 * even when other removals succeeded.
 */
#include <memory>
#include <mutex>

#include "fpctl/commands.hpp"
#include "fpctl/domains.hpp"

namespace ostrel::fpctl {
using platform::fileprovider::Domain;
using platform::fileprovider::Error;
using platform::fileprovider::RemovalMode;

namespace {

// Written by removal callbacks, possibly several at once.
struct RemovalResults {
  std::mutex lock;
  std::optional<Error> error;       // guarded by lock; the last reported
  std::vector<std::string> preservedAt;  // guarded by lock; in callback order
};

}  // namespace

Output cmdUnregister(const Context& context, bool keepDirtyOnly) {
  DomainListing listing = ownDomains(context);
  if (listing.failed) return std::move(*listing.failed);
  const std::vector<Domain>& own = listing.domains;
  if (own.empty()) {
    // Nothing to remove counts as success with status 0; wasPresent false tells this case apart
    // from a real removal.
    return {{{"ok", true}, {"registered", false}, {"wasPresent", false}}, 0};
  }

  // The chosen mode is echoed in the output as kept "dirty" or "downloaded".
  RemovalMode mode =
      keepDirtyOnly ? RemovalMode::preserveDirtyUserData : RemovalMode::preserveDownloadedUserData;
  auto results = std::make_shared<RemovalResults>();
  auto group = std::make_shared<Group>();
  for (const Domain& domain : own) {
    group->enter();
    context.host.removeDomain(
        domain, mode,
        [results, group](std::optional<std::filesystem::path> preservedAt,
                         std::optional<Error> error) {
          {
            std::lock_guard guard(results->lock);
            // A later error overwrites an earlier one, so at most one removal's error reaches the
            // output.
            if (error) results->error = std::move(error);
            if (preservedAt) results->preservedAt.push_back(preservedAt->string());
          }
          group->leave();
        });
  }
  // On timeout, neither the errors nor the preserved paths gathered so far are reported.
  if (!group->waitFor(context.timeout)) {
    return failure("timeout", "removal did not complete", 3);
  }

  // The lock is held while reading, keeping to the rule that results is touched only under it.
  std::lock_guard guard(results->lock);
  if (results->error) {
    return {{{"ok", false},
             {"code", "remove_failed"},
             {"osCode", results->error->code},
             {"error", platform::fileprovider::describe(*results->error)}},
            5};
  }
  return {{{"ok", true},
           {"registered", false},
           {"wasPresent", true},
           {"preservedAt", results->preservedAt},
           {"kept", keepDirtyOnly ? "dirty" : "downloaded"}},
          0};
}

}  // namespace ostrel::fpctl
