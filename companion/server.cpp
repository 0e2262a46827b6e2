/*
 * Builds the loopback HTTP service on cpp-httplib: a pool of 32 worker threads, long keep-alive,
 * 60-second I/O timeouts and TCP_NODELAY. Each route handler is wrapped so that a thrown exception
 * becomes a 500 reply that closes the connection, and so that any held reply is spent after the
 * handler. Before routing, guard rejects a request without the right token and, when a fault plan
 * is given, applies an injected fault to /vault/finder/ requests. The thread_local heldReply
 * carries a fault's hold from guard to the wrapper on the same worker thread. The error and
 * exception handlers fill in replies that no handler wrote.
 */
#include "companion/server.hpp"

#include <openssl/crypto.h>

#include <chrono>
#include <memory>
#include <utility>
#include <thread>

#include "companion/log.hpp"
#include "companion/routes/replies.hpp"
#include "companion/routes/routes.hpp"
#include "companion/test_controls.hpp"
#include "companion/vault_error.hpp"

namespace ostrel::companion {
namespace {

using Handler = void (*)(Companion&, const httplib::Request&, httplib::Response&);
using StreamHandler = void (*)(Companion&, const httplib::Request&, httplib::Response&, const httplib::ContentReader&);

// Caps the number of requests served at once; every further connection waits in the pool's queue.
constexpr std::size_t workerThreads = 32;   // the extension keeps several connections open
constexpr std::size_t keepAliveRequests = 1'000'000;
constexpr time_t ioTimeoutSeconds = 60;

// The hold of the request this worker thread serves: set before routing,
// spent once its handler is done, on the same thread.
thread_local std::chrono::milliseconds heldReply{0};

void holdReply() {
  // std::exchange zeroes the hold as it sleeps, so a second call for the same request does not
  // wait again.
  if (heldReply.count() > 0) std::this_thread::sleep_for(std::exchange(heldReply, std::chrono::milliseconds(0)));
}

bool hasBody(const httplib::Request& req) {
  // A Content-Length other than "0", or any Transfer-Encoding (chunked), counts as a body.
  return (req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0") ||
         req.has_header("Transfer-Encoding");
}

bool sameToken(const std::string& given, const std::string& token) {
  // The length check comes first; CRYPTO_memcmp then compares every byte, taking the same time
  // wherever a mismatch lies.
  return given.size() == token.size() && CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

void replyVaultError(const std::exception& error, httplib::Response& res) {
  companionLog().error("request failed: {}", error.what());
  replyError(res, 500, "Ostrel could not use its vault: " + std::string(error.what()));
  // The connection is closed after a failed vault request instead of being kept alive.
  closeAfterReply(res);
}

}  // namespace

CompanionServer::CompanionServer(Companion& companion, std::string token, FaultPlan* faults, int keepAliveSeconds)
    : companion_(companion), token_(std::move(token)), faults_(faults) {
  // Each worker takes one request at a time, so a fault delay or hold occupies one of the 32
  // workers while it sleeps.
  server_.new_task_queue = [] { return new httplib::ThreadPool(workerThreads); };
  // Allows up to a million requests on one kept-alive connection before the server closes it.
  server_.set_keep_alive_max_count(keepAliveRequests);
  server_.set_keep_alive_timeout(keepAliveSeconds);
  server_.set_read_timeout(ioTimeoutSeconds, 0);
  server_.set_write_timeout(ioTimeoutSeconds, 0);
  // A reply is written as a header and then its body. With Nagle's algorithm
  // the body of a small reply waits for the acknowledgement of the header,
  // which the client delays by some 40 ms. Accepted sockets inherit the
  // listener's setting.
  server_.set_tcp_nodelay(true);

  // Both wrappers catch only std::exception; anything else reaches the exception handler
  // registered below.
  auto plain = [this](Handler handler) {
    return [this, handler](const httplib::Request& req, httplib::Response& res) {
      try {
        handler(companion_, req, res);
      } catch (const std::exception& error) {
        replyVaultError(error, res);
      }
      holdReply();
    };
  };
  auto streamed = [this](StreamHandler handler) {
    return [this, handler](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
      try {
        handler(companion_, req, res, reader);
      } catch (const std::exception& error) {
        replyVaultError(error, res);
      }
      holdReply();
    };
  };

  server_.Get ("/vault/finder/enumerate",     plain(routes::enumerate));
  server_.Get ("/vault/finder/content",       plain(routes::content));
  server_.Post("/vault/finder/reparent",      plain(routes::reparent));
  server_.Post("/vault/finder/ingest",        plain(routes::ingest));
  server_.Post("/vault/finder/ingest-stream", streamed(routes::ingestStream));
  // The test endpoints exist only when a fault plan was given; guard still demands the token on
  // them.
  if (faults_ != nullptr) registerTestControls(server_, companion_, *faults_);

  server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    return guard(req, res);
  });

  server_.set_error_handler([](const httplib::Request& req, httplib::Response& res) {
    // A body already set, for example by a handler's replyError, is left as it is.
    if (!res.body.empty()) return;
    if (res.status == 404) replyError(res, 404, "There is no endpoint " + req.method + " " + req.path + ".");
    else replyError(res, res.status, "The request could not be served.");
  });
  server_.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr thrown) {
    try {
      if (thrown) std::rethrow_exception(thrown);
    } catch (const std::exception& error) {
      replyVaultError(error, res);
      return;
    } catch (...) {
    }
    // Reached for a null exception pointer or one holding a non-std::exception.
    replyError(res, 500, "The request could not be served.");
    closeAfterReply(res);
  });
}

httplib::Server::HandlerResponse CompanionServer::guard(const httplib::Request& req, httplib::Response& res) {
  using Handled = httplib::Server::HandlerResponse;
  if (!sameToken(req.get_header_value("X-Ostrel-Sync-Token"), token_)) {
    replyError(res, 401, "The X-Ostrel-Sync-Token header is missing or wrong.");
    // A refused request's body is never read, so the connection is closed; otherwise the unread
    // bytes would be taken for the next request on it.
    if (hasBody(req)) closeAfterReply(res);
    return Handled::Handled;
  }
  // rfind with position 0 is a prefix test; faults apply only to the /vault/finder/ routes, never
  // to /test/ ones.
  if (faults_ == nullptr || req.path.rfind("/vault/finder/", 0) != 0) return Handled::Unhandled;
  // Cleared before the lookup, because every early return below leaves the request with no hold.
  heldReply = std::chrono::milliseconds(0);
  auto fault = faults_->take(req.path);
  if (!fault) return Handled::Unhandled;
  // The delay runs here, before routing, so it adds to the time any real handler takes.
  if (fault->delay.count() > 0) std::this_thread::sleep_for(fault->delay);
  // Spent by holdReply after the handler has built its reply, which delays sending that reply.
  heldReply = fault->holdReply;
  if (fault->drop) {
    // Announces a body and cuts the connection before any of it.
    res.status = 200;
    // The provider refuses to produce a single byte, so the client gets headers promising 1024
    // bytes and then a cut connection.
    res.set_content_provider(1024, "application/octet-stream",
                             [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
    return Handled::Handled;
  }
  // A fault with no status only delays or holds; the real handler still answers.
  if (!fault->status) return Handled::Unhandled;
  res.status = *fault->status;
  // accept checks the body without throwing; a body that does not parse as JSON is sent as plain
  // text.
  bool json = nlohmann::json::accept(fault->body);
  res.set_content(fault->body, json ? "application/json" : "text/plain");
  if (hasBody(req)) closeAfterReply(res);
  return Handled::Handled;
}

// The kernel picks a free port on 127.0.0.1.
int CompanionServer::bind() { return server_.bind_to_any_port("127.0.0.1"); }

// Blocks on the serving thread until the server is stopped.
bool CompanionServer::serve() { return server_.listen_after_bind(); }

void CompanionServer::stop() { server_.stop(); }

}  // namespace ostrel::companion
