#include <algorithm>

#include "companion/routes/replies.hpp"
#include "companion/routes/routes.hpp"

namespace ostrel::companion::routes {

void enumerate(Companion& companion, const httplib::Request& req, httplib::Response& res) {
  if (refusedByState(companion.settings.get(), res)) return;
  auto residency = residencyFromSlug(req.get_param_value("residency"));
  if (!residency) {
    replyError(res, 400, "The residency must be device-only, device-and-cloud or cloud-only.");
    return;
  }
  // The kept reply is sent as it is, never copied; holding it keeps it
  // alive even when the vault changes while it goes out.
  auto body = companion.vault.listings().reply(*residency);
  res.status = 200;
  res.set_content_provider(body->size(), "application/json",
                           [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                             constexpr std::size_t piece = 4u << 20;
                             return sink.write(body->data() + offset, std::min(length, piece));
                           });
}

}  // namespace ostrel::companion::routes
