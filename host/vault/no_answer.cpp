#include "host/vault/no_answer.hpp"

#include <array>
#include <string_view>

#include "extension/bridge/bridge_error.hpp"

namespace ostrel::host {

namespace fp = platform::fileprovider;

namespace {

// The extension hands a bridge error on as thrown: its kind, counted from 1.
constexpr std::int64_t codeOf(BridgeError::Kind kind) { return static_cast<std::int64_t>(kind) + 1; }

bool holds(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace

bool isNoAnswer(const fp::Error& error) {
  if (error.domain != fp::bridgeErrorDomain || !error.localizedDescription) return false;
  const std::string_view sentence = *error.localizedDescription;
  // The bridge's own deadline, or the companion app's 408.
  if (error.code == codeOf(BridgeError::Kind::http)) return holds(sentence, "(408)");
  if (error.code != codeOf(BridgeError::Kind::malformed) || !holds(sentence, "transport: ")) return false;
  // The transfer's own limits: no connection, no bytes for the whole timeout.
  constexpr std::array timedOut{"timed out", "Timeout was reached", "too slow", "no bytes arrived"};
  for (std::string_view words : timedOut) {
    if (holds(sentence, words)) return true;
  }
  return false;
}

}  // namespace ostrel::host
