/*
 * Asks the serving host over the control socket to stop, then polls the pid it answers with until
 * that process is gone or the patience runs out. One deadline bounds both the exchange and the
 * wait. A missing socket or a refused connection means nothing is running, and that counts as
 * success.
 */
#include "host/commands/stop_command.hpp"

#include <signal.h>

#include <cerrno>
#include <fstream>
#include <thread>
#include <variant>

#include <nlohmann/json.hpp>

#include "host/exit_status.hpp"
#include "platform/fileprovider/control_socket.hpp"

namespace ostrel::host {

namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

std::string line(const Json& json) { return json.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Gone, or left for its parent to reap: either way it serves nothing.
bool running(pid_t pid) {
  // kill with signal 0 only probes the process. EPERM means it exists but cannot be signalled, so
  // it counts as running.
  if (::kill(pid, 0) != 0) return errno == EPERM;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  auto close = text.rfind(')');
  // The state letter follows the parenthesised command name, which is found by the last ')' since
  // the name may itself contain one. For "1234 (fphost) Z", close+2 lands on Z, and Z or X means
  // the process no longer serves. An unreadable or short stat counts as running.
  return close == std::string::npos || close + 2 >= text.size() || (text[close + 2] != 'Z' && text[close + 2] != 'X');
}

}  // namespace

int runStop(std::span<const std::string> words, std::ostream& out, std::ostream& err,
            std::chrono::milliseconds patience) {
  if (!words.empty()) {
    err << "ostrel-fphost stop: takes no arguments\nusage:\n" << stopSynopsis;
    return exitUsage;
  }
  const auto socket = platform::fileprovider::controlSocketPath();
  const auto deadline = Clock::now() + patience;
  auto reply = platform::fileprovider::exchange(socket, line(Json{{"op", "stop"}}), deadline);
  if (auto* failure = std::get_if<platform::fileprovider::Error>(&reply)) {
    // ENOENT and ECONNREFUSED mean no host is listening, reported as stopped false and running
    // false with status 0.
    if (failure->code == ENOENT || failure->code == ECONNREFUSED) {
      out << line(Json{{"stopped", false}, {"running", false}}) << "\n";
      return exitOk;
    }
    err << "ostrel-fphost stop: " << failure->localizedDescription.value_or("no answer") << "\n";
    return exitCallFailed;
  }
  Json answer = Json::parse(std::get<std::string>(reply), nullptr, false);
  // A reply without an integer pid is a failure, carrying the host's error description when it
  // sent one.
  if (!answer.is_object() || !answer.contains("pid") || !answer["pid"].is_number_integer()) {
    std::string why = answer.is_object() && answer.contains("error") && answer["error"].is_object()
                          ? answer["error"].value("description", answer["error"].dump())
                          : "the host's reply is not understood";
    err << "ostrel-fphost stop: " << why << "\n";
    return exitCallFailed;
  }
  const auto pid = answer["pid"].get<pid_t>();
  // Its domains are unmounted once it is gone.
  while (pid > 0 && running(pid)) {
    if (Clock::now() >= deadline) {
      err << "ostrel-fphost stop: the host (pid " << pid << ") is still stopping after "
          << std::chrono::duration_cast<std::chrono::seconds>(patience).count() << " s\n";
      return exitCallFailed;
    }
    // The poll interval means the timeout message can come up to about 50 ms after the deadline.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  out << line(Json{{"stopped", true}, {"pid", pid}}) << "\n";
  return exitOk;
}

}  // namespace ostrel::host
