#pragma once

#include <optional>
#include <vector>

#include "fpctl/context.hpp"
#include "fpctl/output.hpp"

namespace ostrel::fpctl {

// The host's answer to a listing. When the listing failed or went unanswered
// nothing is known about the registration, so `failed` holds the output that
// ends the command instead of a state read from an empty list.
struct DomainListing {
  std::vector<platform::fileprovider::Domain> domains{};
  std::optional<Output> failed{};
};

// The host's registered domains.
DomainListing currentDomains(const Context& context);

// The listed domains whose identifier is DOMAIN_ID, in listing order.
DomainListing ownDomains(const Context& context);

}  // namespace ostrel::fpctl
