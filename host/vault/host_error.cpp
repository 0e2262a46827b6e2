/*
 * Maps file provider errors and the host's own errors to the errno a file manager gets, sorts them
 * into kinds, and turns them into text. A fixed table pairs each known domain and code with one
 * errno for reading and one for changing. errnoFor scans that table first, then passes
 * system-domain codes through, and answers EIO for anything else. The predicates compare domain
 * and code directly, and sentenceOf prefers the error's own description.
 */
#include "host/vault/host_error.hpp"

#include <array>
#include <cerrno>

namespace ostrel::host {

namespace fp = platform::fileprovider;

namespace {

// One table row; errnoFor picks `reading` or `changing` by Asked, so notAuthenticated gives EACCES
// to a lookup but EPERM to a move.
struct Row {
  std::string_view domain;
  std::int64_t code;
  int reading;
  int changing;
};

// clang-format off
constexpr std::array table{
  Row{fp::errorDomain,   fp::errorCode::serverUnreachable, EHOSTDOWN, EHOSTDOWN},
  Row{fp::errorDomain,   fp::errorCode::noSuchItem,        ENOENT,    ENOENT},
  Row{fp::errorDomain,   fp::errorCode::notAuthenticated,  EACCES,    EPERM},
  Row{fp::errorDomain,   fp::errorCode::excludedFromSync,  EPERM,     EPERM},
  Row{fp::errorDomain,   fp::errorCode::syncAnchorExpired, EAGAIN,    EAGAIN},
  Row{hostErrorDomain,   static_cast<std::int64_t>(HostErrorCode::contractBroken),    EIO,       EIO},
  Row{hostErrorDomain,   static_cast<std::int64_t>(HostErrorCode::mountFailed),       EIO,       EIO},
  Row{hostErrorDomain,   static_cast<std::int64_t>(HostErrorCode::downloadCancelled), ECANCELED, ECANCELED},
};
// clang-format on

bool is(const fp::Error& error, std::string_view domain, std::int64_t code) {
  return error.domain == domain && error.code == code;
}

}  // namespace

fp::Error hostError(HostErrorCode code, std::string sentence) {
  return fp::Error{.domain = std::string(hostErrorDomain), .code = static_cast<std::int64_t>(code),
                   .localizedDescription = std::move(sentence)};
}

int errnoFor(const fp::Error& error, Asked asked) {
  for (const Row& row : table) {
    // Rows are checked in order and the first matching domain and code wins; nameTaken has no row,
    // so it ends as EIO.
    if (is(error, row.domain, row.code)) return asked == Asked::reading ? row.reading : row.changing;
  }
  // An OS failure keeps its own errno; ENOMEM and ECANCELED included.
  if (error.domain == fp::systemErrorDomain && error.code > 0 && error.code < 4096) {
    // A system code of 2 comes back as 2; a code of 0, a negative code or one of 4096 or more
    // falls to EIO.
    return static_cast<int>(error.code);
  }
  return EIO;
}

bool isServerUnreachable(const fp::Error& error) {
  return is(error, fp::errorDomain, fp::errorCode::serverUnreachable);
}
bool isExcluded(const fp::Error& error) { return is(error, fp::errorDomain, fp::errorCode::excludedFromSync); }
bool isAnchorExpired(const fp::Error& error) { return is(error, fp::errorDomain, fp::errorCode::syncAnchorExpired); }
bool isCancelled(const fp::Error& error) {
  // A cancelled download counts whether the host or the system reported it.
  return is(error, hostErrorDomain, static_cast<std::int64_t>(HostErrorCode::downloadCancelled)) ||
         (error.domain == fp::systemErrorDomain && error.code == ECANCELED);
}

bool isNameTaken(const fp::Error& error) {
  return is(error, hostErrorDomain, static_cast<std::int64_t>(HostErrorCode::nameTaken));
}

std::string sentenceOf(const fp::Error& error) {
  if (error.localizedDescription && !error.localizedDescription->empty()) return *error.localizedDescription;
  // With no description, or an empty one, code 2 reads "<domain> error 2".
  return error.domain + " error " + std::to_string(error.code);
}

}  // namespace ostrel::host
