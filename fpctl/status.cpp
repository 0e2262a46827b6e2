/*
 * Reports, with exit status 0, whether the Ostrel domain is registered and whether the app's
 * location is eligible; only a failed or unanswered listing changes the output.
 */
#include "fpctl/commands.hpp"
#include "fpctl/domains.hpp"

namespace ostrel::fpctl {

Output cmdStatus(const Context& context) {
  // The verdict is only reported here and never ends the command, unlike in register.
  LocationVerdict verdict = context.location();
  DomainListing own = ownDomains(context);
  if (own.failed) return std::move(*own.failed);
  Object identifiers = Object::array();
  for (const auto& domain : own.domains) identifiers.push_back(domain.identifier);
  bool registered = !identifiers.empty();
  return {{{"ok", true},
           {"registered", registered},
           {"domains", std::move(identifiers)},
           {"eligible", verdict.eligible},
           {"reason", verdict.reason ? Object(*verdict.reason) : Object(nullptr)}},
          0};
}

}  // namespace ostrel::fpctl
