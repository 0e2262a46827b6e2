/*
 * Implements the domain manager by encoding each call as one JSON line with nlohmann, passing it
 * to send, and decoding the reply line with simdjson on the worker thread. send starts one thread
 * per request. That thread retries while the host reports busy, may start the host once when
 * nothing listens, and hands the raw reply or transport error to a handler. Each handler runs
 * decodeReply, which folds host errors, malformed replies and transport failures into one Error
 * before the completion is called. The threads stay in threads_ until the destructor joins them
 * all.
 */
#include "platform/fileprovider/control_socket_client.hpp"

#include <algorithm>
#include <cerrno>
#include <thread>

#include <nlohmann/json.hpp>
#include <simdjson.h>

#include "platform/fileprovider/control_socket.hpp"

namespace ostrel::platform::fileprovider {
namespace {

using Json = nlohmann::ordered_json;
using Reply = std::variant<std::string, Error>;

// Thrown while decoding a reply; becomes the completion's error.
struct BadReply {
  std::string what;
};

Error badReply(const std::string& what) {
  return {kControlSocketErrorDomain, EPROTO,
          "the file-provider host sent a reply that is not valid: " + what};
}

// Replaces invalid UTF-8 rather than throwing on the caller's thread.
std::string line(const Json& json) {
  // dump(-1) gives compact one-line output, and JSON escapes newlines inside strings, so the
  // request line holds no newline before its end; the replace handler substitutes invalid UTF-8
  // instead of throwing.
  return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json domainJson(const Domain& domain) {
  Json json{{"identifier", domain.identifier}};
  // An empty display name is left out of the request; decodeDomains reads a missing one back as an
  // empty string.
  if (!domain.displayName.empty()) json["displayName"] = domain.displayName;
  return json;
}

std::string text(simdjson::dom::element element, const char* what) {
  std::string_view value;
  if (element.get_string().get(value) != simdjson::SUCCESS) {
    throw BadReply{std::string(what) + " is not a string"};
  }
  return std::string(value);
}

std::string requiredText(simdjson::dom::object object, const char* key, const char* what) {
  simdjson::dom::element element;
  if (object[key].get(element) != simdjson::SUCCESS) throw BadReply{std::string(what) + " is missing"};
  return text(element, what);
}

std::optional<std::string> optionalText(simdjson::dom::object object, const char* key,
                                        const char* what) {
  simdjson::dom::element element;
  // A null value counts as absent, so the host may send either; a value of any other type still
  // throws through text.
  if (object[key].get(element) != simdjson::SUCCESS || element.is_null()) return std::nullopt;
  return text(element, what);
}

std::optional<Error> hostError(simdjson::dom::object reply) {
  simdjson::dom::element error;
  if (reply["error"].get(error) != simdjson::SUCCESS) return std::nullopt;
  simdjson::dom::object fields;
  std::int64_t code = 0;
  if (error.get_object().get(fields) != simdjson::SUCCESS ||
      fields["code"].get_int64().get(code) != simdjson::SUCCESS) {
    throw BadReply{"\"error\" lacks an integer \"code\""};
  }
  return Error{requiredText(fields, "domain", "\"error.domain\""), code,
                   optionalText(fields, "description", "\"error.localizedDescription\"")};
}

// Decodes a reply line with `decode`; a transport failure, a host error and a
// reply that does not decode all come back as the error. Nothing throws.
template <typename Decode>
auto decodeReply(const Reply& reply, Decode decode)
    -> std::variant<decltype(decode(simdjson::dom::object{})), Error> {
  if (const auto* error = std::get_if<Error>(&reply)) return *error;
  try {
    simdjson::dom::parser parser;
    simdjson::dom::object object;
    // Anything other than a JSON object at the top level, including an empty or truncated line, is
    // rejected before any field is read.
    if (parser.parse(std::get<std::string>(reply)).get_object().get(object) != simdjson::SUCCESS) {
      return badReply("not a JSON object");
    }
    // A host error takes precedence over decoding, so a reply carrying both an error and data
    // reports the error.
    if (auto error = hostError(object)) return *error;
    return decode(object);
  } catch (const BadReply& bad) {
    return badReply(bad.what);
  } catch (const std::exception& e) {
    // Any other standard exception also becomes a bad reply, which keeps the promise that nothing
    // throws.
    return badReply(e.what());
  }
}

// The host answered "busy" without reading the request, so asking again is
// safe.
bool isBusy(const Reply& reply) {
  const auto* text = std::get_if<std::string>(&reply);
  if (text == nullptr) return false;
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  std::string_view domain;
  std::int64_t code = 0;
  // Any parse or field failure means not busy, so an unreadable reply goes on to decodeReply,
  // which reports it.
  return parser.parse(*text).get(root) == simdjson::SUCCESS &&
         root["error"]["domain"].get_string().get(domain) == simdjson::SUCCESS &&
         domain == kControlSocketErrorDomain && root["error"]["code"].get_int64().get(code) == simdjson::SUCCESS &&
         code == EBUSY;
}

// Asks until the host is not busy any more. A busy host is one whose
// connections are all taken, mostly by clients that stall and are dropped
// within seconds: waiting it out gives the caller the host's real answer,
// where the busy reply would pass for one. Gives up with the busy reply a
// little before the deadline, so the caller still hears why.
Reply exchangeWhenFree(const std::filesystem::path& socket, const std::string& request,
                       std::chrono::steady_clock::time_point deadline, std::chrono::nanoseconds margin) {
  auto pause = std::chrono::milliseconds(20);
  for (;;) {
    Reply reply = exchange(socket, request, deadline);
    // Gives up once the next pause would end within margin of the deadline: with a 2 s timeout the
    // margin is 0.5 s, so retries stop about 1.5 s in.
    if (!isBusy(reply) || std::chrono::steady_clock::now() + pause >= deadline - margin) return reply;
    std::this_thread::sleep_for(pause);
    // Pauses double from 20 ms, giving 20, 40, 80, 160 and 320 ms, and then stay at 500 ms.
    pause = std::min(pause * 2, std::chrono::milliseconds(500));
  }
}

struct Nothing {};

void completeWithError(const Reply& reply, const ErrorCompletion& completion) {
  // A reply with no error decodes to Nothing, which the completion receives as success.
  auto result = decodeReply(reply, [](simdjson::dom::object) { return Nothing{}; });
  if (auto* error = std::get_if<Error>(&result)) {
    completion(std::move(*error));
  } else {
    completion(std::nullopt);
  }
}

std::vector<Domain> decodeDomains(simdjson::dom::object object) {
  simdjson::dom::array list;
  if (object["domains"].get_array().get(list) != simdjson::SUCCESS) {
    throw BadReply{"\"domains\" is not an array"};
  }
  std::vector<Domain> domains;
  for (simdjson::dom::element entry : list) {
    simdjson::dom::object fields;
    if (entry.get_object().get(fields) != simdjson::SUCCESS) {
      throw BadReply{"a domain is not an object"};
    }
    domains.push_back({requiredText(fields, "identifier", "\"identifier\""),
                       optionalText(fields, "displayName", "\"displayName\"").value_or("")});
  }
  return domains;
}

// Sends requests for one domain through a client it holds only by reference, so it must not
// outlive that client.
class SocketScopedManager final : public DomainScopedManager {
 public:
  SocketScopedManager(ControlSocketClient& client, Domain domain)
      : client_(client), domain_(std::move(domain)) {}

  void signalErrorResolved(const Error& error, ErrorCompletion completion) override {
    Json json{{"domain", error.domain}, {"code", error.code}};
    if (error.localizedDescription) json["description"] = *error.localizedDescription;
    request({{"op", "signalErrorResolved"}, {"domain", domainJson(domain_)}, {"error", json}},
            std::move(completion));
  }

  void signalEnumerator(const std::string& container, ErrorCompletion completion) override {
    request({{"op", "signalEnumerator"}, {"domain", domainJson(domain_)}, {"container", container}},
            std::move(completion));
  }

 private:
  void request(const Json& json, ErrorCompletion completion) {
    client_.send(line(json), [completion = std::move(completion)](const Reply& reply) {
      completeWithError(reply, completion);
    });
  }

  ControlSocketClient& client_;
  Domain domain_;
};

}  // namespace

ControlSocketClient::ControlSocketClient(std::filesystem::path socket,
                                         std::chrono::duration<double> timeout,
                                         HostStarter startHost)
    : socket_(std::move(socket)), timeout_(timeout), startHost_(std::move(startHost)) {}

ControlSocketClient::~ControlSocketClient() {
  // A completion that calls send from its own thread takes threadsLock_, so joining while holding
  // the lock would wait on that thread forever.
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(threadsLock_);
    threads.swap(threads_);
  }
  for (std::thread& thread : threads) thread.join();
}

void ControlSocketClient::send(std::string request,
                               std::function<void(std::variant<std::string, Error>)> handle) {
  // The deadline is fixed when send is called, so time spent waiting for the lock or for the
  // thread to start counts against the timeout.
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout_);
  std::lock_guard lock(threadsLock_);
  // For a 10 s timeout the margin is 1 s; for 2 s it is 0.5 s.
  auto margin = std::min<std::chrono::nanoseconds>(
      std::chrono::seconds(1), std::chrono::duration_cast<std::chrono::nanoseconds>(timeout_ / 4));
  // The thread gets its own copies of the socket path, the starter and the handler, so it reads
  // none of the client's fields after it starts.
  threads_.emplace_back([socket = socket_, request = std::move(request), deadline, margin,
                         startHost = startHost_, handle = std::move(handle)] {
    try {
      Reply reply = exchangeWhenFree(socket, request, deadline, margin);
      // Only ENOENT and ECONNREFUSED, which mean nothing listens at the socket, lead to starting
      // the host; if the starter returns false, the first error stays the reply.
      if (const auto* error = std::get_if<Error>(&reply);
          error != nullptr && startHost && (error->code == ENOENT || error->code == ECONNREFUSED) &&
          startHost(deadline)) {
        // The second attempt uses the same deadline, so any time the starter took is gone from it.
        reply = exchangeWhenFree(socket, request, deadline, margin);
      }
      handle(std::move(reply));
    } catch (...) {
      // A completion that throws has nobody to tell on this thread.
    }
  });
}

void ControlSocketClient::getDomains(DomainsCompletion completion) {
  send(line(Json{{"op", "getDomains"}}), [completion = std::move(completion)](const Reply& reply) {
    auto result = decodeReply(reply, decodeDomains);
    if (auto* error = std::get_if<Error>(&result)) {
      completion({}, std::move(*error));
    } else {
      completion(std::move(std::get<std::vector<Domain>>(result)), std::nullopt);
    }
  });
}

void ControlSocketClient::addDomain(const Domain& domain, ErrorCompletion completion) {
  send(line(Json{{"op", "addDomain"}, {"domain", domainJson(domain)}}),
       [completion = std::move(completion)](const Reply& reply) {
         completeWithError(reply, completion);
       });
}

void ControlSocketClient::removeDomain(const Domain& domain, RemovalMode mode,
                                       RemovalCompletion completion) {
  Json json{{"op", "removeDomain"}, {"domain", domainJson(domain)}, {"mode", static_cast<int>(mode)}};
  send(line(json), [completion = std::move(completion)](const Reply& reply) {
    auto result = decodeReply(reply, [](simdjson::dom::object object) {
      return optionalText(object, "preservedAt", "\"preservedAt\"");
    });
    if (auto* error = std::get_if<Error>(&result)) {
      completion(std::nullopt, std::move(*error));
    } else if (auto& at = std::get<std::optional<std::string>>(result)) {
      completion(std::filesystem::path(*at), std::nullopt);
    } else {
      completion(std::nullopt, std::nullopt);
    }
  });
}

std::shared_ptr<DomainScopedManager> ControlSocketClient::managerForDomain(const Domain& domain) {
  // An empty identifier yields no manager, rather than one whose requests would name no domain.
  if (domain.identifier.empty()) return nullptr;
  return std::make_shared<SocketScopedManager>(*this, domain);
}

}  // namespace ostrel::platform::fileprovider
