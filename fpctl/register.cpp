/*
 * Registers the Ostrel domain with the host unless it is already listed. The location check runs
 * first, then ownDomains, then addDomain. Each failure ends the command with its own exit status:
 * 2 for location, 3 for timeout, 4 when the add fails, or the listing's own output.
 */
#include <memory>

#include "fpctl/commands.hpp"
#include "fpctl/domains.hpp"

namespace ostrel::fpctl {
using platform::fileprovider::Domain;
using platform::fileprovider::Error;

namespace {

// providerNotFound and applicationExtensionNotFound: the extension is missing
// from where the host looks, which usually means the app lies elsewhere.
bool hintsAtLocation(std::int64_t code) { return code == -2001 || code == -2014; }

}  // namespace

Output cmdRegister(const Context& context) {
  // The location check comes before any host call, so an ineligible install asks the host nothing.
  LocationVerdict verdict = context.location();
  if (!verdict.eligible) {
    return failure("not_in_applications", verdict.reason.value_or(""), 2);
  }

  DomainListing own = ownDomains(context);
  if (own.failed) return std::move(*own.failed);
  // An existing registration counts as success with status 0, so running register a second time
  // does no harm.
  if (!own.domains.empty()) {
    return {{{"ok", true}, {"registered", true}, {"alreadyPresent", true}}, 0};
  }

  Domain domain{std::string(DOMAIN_ID), std::string(DOMAIN_DISPLAY_NAME)};
  auto answer = std::make_shared<Answer<std::optional<Error>>>();
  context.host.addDomain(domain, [answer](std::optional<Error> error) {
    answer->set(std::move(error));
  });
  // The outer optional is empty on timeout, and the inner one holds the host's error, which is
  // empty on success.
  std::optional<std::optional<Error>> result = answer->waitFor(context.timeout);
  if (!result) return failure("timeout", didNotAnswerWithin(context.timeout), 3);

  if (const std::optional<Error>& error = *result) {
    std::string description = platform::fileprovider::describe(*error);
    // The location hint is appended only for codes -2001 and -2014; any other error keeps the
    // host's description alone.
    if (hintsAtLocation(error->code)) {
      description +=
          " Ostrel may not be in your Applications folder, or the extension was not installed "
          "with the app.";
    }
    return {{{"ok", false},
             {"code", "add_failed"},
             {"osCode", error->code},
             {"error", std::move(description)}},
            4};
  }
  return {{{"ok", true}, {"registered", true}, {"alreadyPresent", false}}, 0};
}

}  // namespace ostrel::fpctl
