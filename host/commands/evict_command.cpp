#include "host/commands/evict_command.hpp"

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <variant>
#include <vector>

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
// Paths go in requests well below the socket's 1 MiB, so that neither a
// request nor its reply (a sentence per path) outgrows it.
constexpr std::size_t batchBytes = 128 << 10;

std::string line(const Json& json) { return json.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The results of one batch, or the sentence that says why there are none.
std::variant<Json, std::string> ask(const Json& paths, bool& noHost) {
  const auto socket = platform::fileprovider::controlSocketPath();
  auto reply = platform::fileprovider::exchange(socket, line(Json{{"op", "evict"}, {"paths", paths}}),
                                                std::chrono::steady_clock::now() + patience);
  if (auto* failure = std::get_if<platform::fileprovider::Error>(&reply)) {
    noHost = failure->code == ENOENT || failure->code == ECONNREFUSED;
    std::string why = failure->localizedDescription.value_or("error " + std::to_string(failure->code));
    if (noHost) return "no host answers on " + socket.string() + " (" + why + "); copies are freed by a running ostrel-fphost serve";
    return why;
  }
  Json answer = Json::parse(std::get<std::string>(reply), nullptr, false);
  if (answer.is_object() && answer.contains("results") && answer["results"].is_array()) return answer["results"];
  if (answer.is_object() && answer.contains("error") && answer["error"].is_object()) {
    return answer["error"].value("description", answer["error"].dump());
  }
  return std::string("the host's reply is not understood");
}

}  // namespace

int runEvict(std::span<const std::string> words, std::ostream& out, std::ostream& err) {
  // "--" ends the options there are none of, for a file whose name starts with "-".
  if (!words.empty() && words.front() == "--") words = words.subspan(1);
  else if (!words.empty() && words.front().starts_with("-")) words = {};
  if (words.empty()) {
    err << "ostrel-fphost evict: name the files, as paths\nusage:\n" << evictSynopsis;
    return exitUsage;
  }
  std::vector<Json> batches{Json::array()};
  std::size_t bytes = 0;
  for (const std::string& word : words) {
    // The host knows its folders by their real path, not by a link to one.
    std::error_code ignored;
    fs::path absolute = fs::absolute(word, ignored);
    fs::path real = fs::weakly_canonical(absolute, ignored);
    std::string path = (real.empty() ? absolute : real).string();
    if (bytes + path.size() > batchBytes && !batches.back().empty()) {
      batches.emplace_back(Json::array());
      bytes = 0;
    }
    bytes += path.size();
    batches.back().push_back(std::move(path));
  }
  Json results = Json::array();
  for (const Json& paths : batches) {
    bool noHost = false;
    auto answered = ask(paths, noHost);
    if (auto* why = std::get_if<std::string>(&answered)) {
      // What earlier batches did happened; say so before giving up.
      if (!results.empty()) out << line(Json{{"results", results}}) << "\n";
      err << "ostrel-fphost evict: " << *why << "\n";
      return noHost ? exitUnavailable : exitCallFailed;
    }
    for (auto& result : std::get<Json>(answered)) results.push_back(std::move(result));
  }
  out << line(Json{{"results", results}}) << "\n";
  int status = exitOk;
  for (const auto& result : results) {
    if (result.value("outcome", "") == "refused") {
      status = exitCallFailed;
      const auto& error = result.value("error", Json::object());
      err << "ostrel-fphost evict: " << result.value("path", "") << ": " << error.value("description", "refused") << "\n";
    }
  }
  return status;
}

}  // namespace ostrel::host
