/*
 * Each public call builds an HttpRequest for one companion endpoint and hands it to sendRequest,
 * together with a handshake read afresh from disk. The string-returning overloads wrap the sink
 * overloads in a MemorySink capped at maxReplyBytes, so a larger reply fails instead of growing
 * without bound. Only the sink overload of fetch can pass a RequestControl.
 */
#include "extension/bridge/ostrel_bridge.hpp"

#include <nlohmann/json.hpp>

#include "extension/bridge/bridge_error.hpp"
#include "extension/bridge/handshake.hpp"
#include "extension/bridge/percent_encoding.hpp"
#include "extension/bridge/transport.hpp"

namespace ostrel {

Handshake OstrelBridge::handshake() const { return loadHandshake(); }

void OstrelBridge::request(const HttpRequest& request, ReplySink& sink) const {
  // The handshake is reloaded on every call, so a restarted app's new port and token take effect
  // at the next request.
  sendRequest(handshake(), request, sink, TransportLimits{.grace = settings_.grace});
}

std::string OstrelBridge::request(const HttpRequest& request) const {
  MemorySink sink(settings_.maxReplyBytes);
  // The parameter named request hides the member function, so this-> is needed to reach the sink
  // overload.
  this->request(request, sink);
  return sink.take();
}

std::string OstrelBridge::enumerateReply(Residency residency) const {
  MemorySink sink(settings_.maxReplyBytes);
  enumerateReply(residency, sink);
  return sink.take();
}

void OstrelBridge::enumerateReply(Residency residency, ReplySink& sink) const {
  request(HttpRequest{
              .path = "/vault/finder/enumerate?residency=" + std::string(residency.slug()),
              .method = "GET",
              .timeout = settings_.requestTimeout,
          },
          sink);
}

std::vector<VaultFile> OstrelBridge::enumerate(Residency residency) const {
  auto body = enumerateReply(residency);
  try {
    // Only DecodeError is translated; the decoder's own message is dropped and the caller sees
    // "enumerate" as the malformed part.
    return decodeEnumerateResponse(body).files;
  } catch (const DecodeError&) {
    throw BridgeError::malformed("enumerate");
  }
}

void OstrelBridge::fetch(std::string_view id, ReplySink& sink,
                         std::shared_ptr<platform::fileprovider::RequestControl> control) const {
  // The id goes into a query string, so it is percent-encoded; an id holding '&' or '=' would
  // otherwise break the parameter.
  request(HttpRequest{
              .path = "/vault/finder/content?id=" + percentEncode(id),
              .method = "GET",
              .timeout = settings_.requestTimeout,
              .control = std::move(control),
          },
          sink);
}

std::string OstrelBridge::fetch(std::string_view id) const {
  MemorySink sink(settings_.maxReplyBytes);
  fetch(id, sink);
  return sink.take();
}

void OstrelBridge::reparent(std::string_view id, Residency to) const {
  // nlohmann throws on text that is not UTF-8; that error reaches the caller unchanged.
  nlohmann::json body = {{"id", std::string(id)}, {"to", std::string(to.slug())}};
  // The reply body is discarded, but it still passes through a MemorySink and its size limit.
  request(HttpRequest{
      .path = "/vault/finder/reparent",
      .method = "POST",
      .body = body.dump(),
      .timeout = settings_.requestTimeout,
  });
}

}  // namespace ostrel
