/*
 * Runs the evict command: each named path is made absolute with links resolved, all are sent in
 * one JSON request to the running host over its control socket, and the host's per-path results
 * are printed. The exit status tells usage errors, no host answering, an unreadable reply, and
 * refused paths apart.
 */
#include "host/serve/evict_command.hpp"

#include <chrono>
#include <filesystem>
#include <variant>

#include <nlohmann/json.hpp>

#include "host/exit_status.hpp"
#include "platform/fileprovider/control_socket.hpp"

namespace ostrel::host {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// Each path looks its way down the folder, which may list folders the host
// has not seen yet.
constexpr auto patience = std::chrono::seconds(60);

}  // namespace

int runEvict(std::span<const std::string> words, std::ostream& out, std::ostream& err) {
  // Any first word starting with '-' is taken as an option and refused, so a file named "-x" has
  // to be given as "./-x".
  if (words.empty() || words.front().starts_with("-")) {
    err << "ostrel-fphost evict: " << (words.empty() ? "name at least one file" : "takes no options")
        << "\nusage:\n" << evictSynopsis;
    return exitUsage;
  }
  Json paths = Json::array();
  for (const std::string& word : words) {
    // The host knows its folders by their real path, not by a link to one.
    std::error_code ignored;
    // Errors are ignored: when weakly_canonical yields nothing, the absolute path is sent as it
    // is.
    fs::path absolute = fs::absolute(word, ignored);
    fs::path real = fs::weakly_canonical(absolute, ignored);
    paths.push_back((real.empty() ? absolute : real).string());
  }
  // The replace handler turns bytes that are not UTF-8 in a path into replacement characters
  // instead of throwing.
  const std::string request = Json{{"op", "evict"}, {"paths", paths}}.dump(-1, ' ', false, Json::error_handler_t::replace);
  auto reply = platform::fileprovider::exchange(platform::fileprovider::controlSocketPath(), request,
                                                std::chrono::steady_clock::now() + patience);
  if (auto* failure = std::get_if<platform::fileprovider::Error>(&reply)) {
    err << "ostrel-fphost evict: no host answers on " << platform::fileprovider::controlSocketPath().string() << " ("
        << failure->localizedDescription.value_or("error " + std::to_string(failure->code))
        << "); copies are only freed by a running ostrel-fphost serve\n";
    return exitUnavailable;
  }
  // Parsed without exceptions: bad JSON becomes a discarded value, not an object, and falls into
  // the branch below.
  Json answer = Json::parse(std::get<std::string>(reply), nullptr, false);
  if (!answer.is_object() || !answer.contains("results")) {
    // Uses the host's error description when there is one, else the error object as JSON text.
    std::string why = answer.is_object() && answer.contains("error")
                          ? answer["error"].value("description", answer["error"].dump())
                          : std::string("the host's reply is not understood");
    err << "ostrel-fphost evict: " << why << "\n";
    return exitCallFailed;
  }
  out << Json{{"results", answer["results"]}}.dump(-1, ' ', false, Json::error_handler_t::replace) << "\n";
  int status = exitOk;
  // Every refused path is reported on err, and one refusal is enough to make the status
  // exitCallFailed.
  for (const auto& result : answer["results"]) {
    if (result.value("outcome", "") == "refused") {
      status = exitCallFailed;
      const auto& error = result.value("error", Json::object());
      err << "ostrel-fphost evict: " << result.value("path", "") << ": " << error.value("description", "refused") << "\n";
    }
  }
  return status;
}

}  // namespace ostrel::host
