/*
 * Decodes one control-socket request line with simdjson, picks its handler from a fixed table by
 * the "op" text, lets that handler act on MountedDomains, and encodes the answer as one compact
 * JSON line with nlohmann. The decoding helpers throw BadRequest for a missing or mistyped field.
 * answerRequest turns that, and any other exception, into an {"error": …} reply, so no handler
 * needs its own catch. Handlers that can only succeed or fail share reply(), which yields an empty
 * object on success.
 */
#include "host/daemon/control_server_requests.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>

#include <nlohmann/json.hpp>
#include <simdjson.h>

#include "platform/fileprovider/control_socket.hpp"

namespace ostrel::host {
namespace {

using Json = nlohmann::ordered_json;
using platform::fileprovider::Domain;
using platform::fileprovider::Error;
using platform::fileprovider::RemovalMode;
using Object = simdjson::dom::object;

// Thrown while decoding; becomes an EINVAL reply.
struct BadRequest {
  std::string what;
};

// Indent -1 gives a single line with no line breaks, as one reply per line needs; invalid UTF-8 in
// a string is replaced rather than making dump throw.
std::string line(const Json& json) { return json.dump(-1, ' ', false, Json::error_handler_t::replace); }

Json errorJson(const Error& error) {
  Json json{{"domain", error.domain}, {"code", error.code}};
  // An error without a localized description is written with only its domain and code.
  if (error.localizedDescription) json["description"] = *error.localizedDescription;
  return json;
}

std::string reply(const std::optional<Error>& error) {
  return error ? line(Json{{"error", errorJson(*error)}}) : "{}";
}

// An absent key and a JSON null are treated alike. A required field throws BadRequest, and an
// optional one yields an empty string, so an explicit "" cannot be told apart from a missing
// field. Any other non-string type throws.
std::string text(Object object, const char* key, bool required) {
  simdjson::dom::element element;
  if (object[key].get(element) != simdjson::SUCCESS || element.is_null()) {
    if (required) throw BadRequest{std::string("\"") + key + "\" is missing"};
    return {};
  }
  std::string_view value;
  if (element.get_string().get(value) != simdjson::SUCCESS) {
    throw BadRequest{std::string("\"") + key + "\" is not a string"};
  }
  return std::string(value);
}

// Unlike text(), a missing key and a wrong type give the same "is not an object" message.
Object object(Object parent, const char* key) {
  Object value;
  if (parent[key].get_object().get(value) != simdjson::SUCCESS) {
    throw BadRequest{std::string("\"") + key + "\" is not an object"};
  }
  return value;
}

// The identifier must be present; the display name defaults to empty.
Domain domainOf(Object request) {
  Object fields = object(request, "domain");
  return {text(fields, "identifier", true), text(fields, "displayName", false)};
}

std::string getDomains(MountedDomains& domains, Object) {
  // Asking is what registering does first: a domain that does not serve is
  // mounted again, and one that still cannot be says why.
  domains.remount(true);
  // Each entry names the domain and, when it is not mounted, carries "mounted": false together
  // with the reason.
  Json list = Json::array();
  for (const auto& [domain, notMounted] : domains.states()) {
    Json entry{{"identifier", domain.identifier}};
    if (!domain.displayName.empty()) entry["displayName"] = domain.displayName;
    entry["mounted"] = !notMounted;
    if (notMounted) entry["error"] = errorJson(*notMounted);
    list.push_back(std::move(entry));
  }
  return line(Json{{"domains", std::move(list)}});
}

std::string addDomain(MountedDomains& domains, Object request) {
  return reply(domains.add(domainOf(request)));
}

std::string removeDomain(MountedDomains& domains, Object request) {
  // The integer is range-checked before the cast to RemovalMode, so only values 0 through 2 reach
  // the cast.
  std::int64_t mode = 0;
  if (request["mode"].get_int64().get(mode) != simdjson::SUCCESS) {
    throw BadRequest{"\"mode\" is not an integer"};
  }
  if (mode < 0 || mode > 2) throw BadRequest{"\"mode\" must be 1 or 2"};
  auto result = domains.remove(domainOf(request), static_cast<RemovalMode>(mode));
  // remove() yields either an Error or where the files were preserved; with no preserved folder
  // the reply still carries "preservedAt": null.
  if (auto* error = std::get_if<Error>(&result)) return reply(*error);
  const auto& at = std::get<std::optional<std::filesystem::path>>(result);
  return line(Json{{"preservedAt", at ? Json(at->string()) : Json(nullptr)}});
}

std::string signalErrorResolved(MountedDomains& domains, Object request) {
  Object fields = object(request, "error");
  std::int64_t code = 0;
  if (fields["code"].get_int64().get(code) != simdjson::SUCCESS) {
    throw BadRequest{"\"error.code\" is not an integer"};
  }
  // An empty or absent description becomes no description, so the rebuilt Error matches one that
  // never had one.
  std::string description = text(fields, "description", false);
  Error resolved{text(fields, "domain", true), code,
                 description.empty() ? std::nullopt : std::optional<std::string>(description)};
  return reply(domains.errorResolved(domainOf(request), resolved));
}

std::string signalEnumerator(MountedDomains& domains, Object request) {
  return reply(domains.signalEnumerator(domainOf(request), text(request, "container", true)));
}

// Each path's outcome, in the order asked; one path's refusal does not stop
// the others.
std::string evict(MountedDomains& domains, Object request) {
  // The first pass checks every element before any eviction, so a non-string or relative path
  // rejects the whole request with nothing evicted.
  simdjson::dom::array paths;
  if (request["paths"].get_array().get(paths) != simdjson::SUCCESS) throw BadRequest{"\"paths\" is not an array"};
  Json results = Json::array();
  for (simdjson::dom::element element : paths) {
    std::string_view text;
    if (element.get_string().get(text) != simdjson::SUCCESS) throw BadRequest{"\"paths\" holds a non-string"};
    std::filesystem::path path(text);
    if (!path.is_absolute()) throw BadRequest{"\"paths\" holds a relative path"};
  }
  for (simdjson::dom::element element : paths) {
    // value() cannot fail here, because the first pass proved each element a string.
    std::string path(element.get_string().value());
    Json entry{{"path", path}};
    std::filesystem::path inside;
    std::optional<Error> error;
    EvictionResult result;
    // mountHolding sets error when no registered folder holds the path or its domain cannot be
    // mounted. An eviction failure then reuses the same slot with the mount's own code and
    // sentence.
    if (auto mount = domains.mountHolding(path, inside, error)) {
      result = mount->evict(inside);
      if (result.error) error = Error{platform::fileprovider::kControlSocketErrorDomain, result.error, result.sentence};
    }
    if (error) {
      entry["outcome"] = "refused";
      entry["error"] = errorJson(*error);
    } else {
      // Without a local copy the path counts as notDownloaded; bytes is reported in both cases.
      entry["outcome"] = result.hadCopy ? "evicted" : "notDownloaded";
      entry["bytes"] = result.bytes;
    }
    results.push_back(std::move(entry));
  }
  return line(Json{{"results", std::move(results)}});
}

// A handler gets the whole request object and reads its own fields from it.
struct Op {
  std::string_view name;
  std::string (*answer)(MountedDomains&, Object);
};

// Every op the control socket answers.
constexpr std::array<Op, 6> ops{{
    {"getDomains",          getDomains},
    {"addDomain",           addDomain},
    {"removeDomain",        removeDomain},
    {"signalErrorResolved", signalErrorResolved},
    {"signalEnumerator",    signalEnumerator},
    {"evict",               evict},
}};

// Every decoding problem is answered as EINVAL in the control-socket error domain, its text
// prefixed so the reader knows the request itself was at fault.
Error invalid(std::string what) {
  return {platform::fileprovider::kControlSocketErrorDomain, EINVAL,
          "the request is not valid: " + std::move(what)};
}

}  // namespace

// Should building the JSON throw, a fixed literal reply is returned instead, so the noexcept
// promise holds.
std::string errorReply(const Error& error) noexcept {
  try {
    return line(Json{{"error", errorJson(error)}});
  } catch (...) {
    return R"({"error":{"domain":"com.ostrel.fileprovider.control","code":12}})";
  }
}

std::string answerRequest(MountedDomains& domains, std::string_view request,
                          const std::function<void()>& stop) noexcept {
  try {
    simdjson::dom::parser parser;
    Object fields;
    // Anything that does not parse, or parses to something other than an object, such as an array
    // or a bare string, gets an EINVAL reply before "op" is looked at.
    if (parser.parse(request.data(), request.size()).get_object().get(fields) != simdjson::SUCCESS) {
      return errorReply(invalid("not a JSON object"));
    }
    std::string op = text(fields, "op", true);
    // Without a stop callback, "stop" matches no table entry and is answered as an unknown op.
    if (op == "stop" && stop) {
      // The reply goes out before the host stops: stopping waits for the
      // connections in progress.
      stop();
      return line(Json{{"stopping", true}, {"pid", ::getpid()}});
    }
    // A linear search over the six ops; an op the table lacks falls through to the unknown-op
    // reply.
    for (const Op& entry : ops) {
      if (entry.name == op) return entry.answer(domains, fields);
    }
    return errorReply(invalid("unknown op \"" + op + "\""));
  } catch (const BadRequest& bad) {
    return errorReply(invalid(bad.what));
  } catch (const std::exception& e) {
    return errorReply(Error::fromException(e));
  } catch (...) {
    return errorReply({platform::fileprovider::kControlSocketErrorDomain, EIO, "the request failed"});
  }
}

}  // namespace ostrel::host
