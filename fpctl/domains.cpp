/*
 * Lists the host's file-provider domains synchronously. The asynchronous getDomains callback fills
 * a shared Answer, and the calling thread waits on it for the context's timeout. A timeout becomes
 * exit status 3 and a host error the list_failed output with status 9; either is carried in
 * DomainListing::failed instead of the domains.
 */
#include "fpctl/domains.hpp"

#include <memory>
#include <utility>

#include "fpctl/commands.hpp"

namespace ostrel::fpctl {
using platform::fileprovider::Domain;
using platform::fileprovider::Error;

namespace {

using Answered = std::pair<std::vector<Domain>, std::optional<Error>>;

Output listFailed(const Error& error) {
  return {{{"ok", false},
           {"code", "list_failed"},
           {"osCode", error.code},
           {"error", platform::fileprovider::describe(error)}},
          9};
}

}  // namespace

DomainListing currentDomains(const Context& context) {
  // The Answer is shared so that the callback can still set it after waitFor has given up and this
  // function has returned.
  auto answer = std::make_shared<Answer<Answered>>();
  context.host.getDomains([answer](std::vector<Domain> domains, std::optional<Error> error) {
    answer->set({std::move(domains), std::move(error)});
  });
  std::optional<Answered> answered = answer->waitFor(context.timeout);
  if (!answered) return {{}, failure("timeout", didNotAnswerWithin(context.timeout), 3)};
  if (answered->second) return {{}, listFailed(*answered->second)};
  return {std::move(answered->first), std::nullopt};
}

DomainListing ownDomains(const Context& context) {
  DomainListing listing = currentDomains(context);
  // Filtering leaves a failed listing's output untouched, since its domains are already empty.
  std::erase_if(listing.domains, [](const Domain& domain) { return domain.identifier != DOMAIN_ID; });
  return listing;
}

}  // namespace ostrel::fpctl
