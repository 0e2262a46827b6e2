#include "host/vault/host_status.hpp"

#include <unistd.h>

#include <ctime>
#include <fstream>
#include <sstream>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/atomic_file.hpp"
#include "platform/files.hpp"
#include "platform/log.hpp"

namespace ostrel::host {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t maxStatusBytes = 1 << 20;

fs::path statusFile(const fs::path& stateFolder) { return stateFolder / "host-status.json"; }

std::string utcText(std::chrono::system_clock::time_point at) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// The state and start time of a process, from /proc; nothing when it is gone.
std::optional<std::pair<char, std::string>> processState(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (pid <= 0 || !std::getline(in, line)) return std::nullopt;
  // The name in parentheses may hold spaces; the fields after it do not.
  auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(close + 1));
  char state = '?';
  std::string field;
  fields >> state;
  // The start time is the 22nd field, the 20th after the state.
  for (int i = 0; i < 19 && fields >> field; ++i) {
  }
  return std::make_pair(state, field);
}

// A host that stopped, even one not reaped yet, or another process under
// its number, serves nothing.
bool serving(const nlohmann::json& written) {
  if (!written.contains("pid") || !written["pid"].is_number_integer()) return false;
  auto process = processState(written["pid"].get<pid_t>());
  return process && process->first != 'Z' && process->first != 'X' &&
         written.value("started", std::string()) == process->second;
}

// This process as a status names it: its number and its start time.
nlohmann::json thisHost() {
  static const std::string started = processState(::getpid()).value_or(std::make_pair('?', std::string())).second;
  return {{"pid", ::getpid()}, {"started", started}};
}

// What a host wrote; an empty object when nothing readable is there.
nlohmann::json readStatus(const fs::path& stateFolder) {
  std::error_code ec;
  if (!fs::is_regular_file(statusFile(stateFolder), ec)) return nlohmann::json::object();
  try {
    auto written = nlohmann::json::parse(platform::readWholeFile(statusFile(stateFolder), maxStatusBytes));
    return written.is_object() ? written : nlohmann::json::object();
  } catch (const std::exception&) {
    return nlohmann::json::object();
  }
}

nlohmann::json uploadingJson(const UploadBytes& bytes) {
  return {{"files", bytes.files}, {"bytesDone", bytes.done}, {"bytesTotal", bytes.total}};
}

}  // namespace

HostStatusFile::HostStatusFile(fs::path stateFolder) : file_(statusFile(stateFolder)) {}

void HostStatusFile::publish(const HostStatus& status) {
  nlohmann::json json = thisHost();
  json["reachable"] = status.reachable;
  json["uploading"] = uploadingJson(status.uploading);
  if (status.lastError) {
    json["lastError"] = {{"name", status.lastError->name},
                         {"error", status.lastError->sentence},
                         {"at", utcText(status.lastError->at)}};
  }
  std::string text = json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (text == written_) return;
  try {
    platform::writeFileAtomically(file_, text);
    written_ = std::move(text);
  } catch (const std::exception& error) {
    platform::providerLog().error("cannot write the status to {}: {}", file_.string(), error.what());
  }
}

void publishNotMounted(const fs::path& stateFolder, const std::string& why) {
  std::error_code ec;
  if (!fs::is_directory(stateFolder, ec)) return;  // never mounted: nothing of its own to keep
  const nlohmann::json written = readStatus(stateFolder);
  nlohmann::json json = thisHost();
  json["notMounted"] = why;
  if (written.contains("lastError")) json["lastError"] = written["lastError"];
  if (json == written) return;  // tried again every few seconds; said once
  try {
    platform::writeFileAtomically(statusFile(stateFolder),
                                  json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  } catch (const std::exception& error) {
    platform::providerLog().error("cannot write the status to {}: {}", statusFile(stateFolder).string(), error.what());
  }
}

void addHostStatus(const fs::path& stateFolder, nlohmann::json& domain) {
  // Unreadable is said as unknown below; the pending area still counts.
  const nlohmann::json written = readStatus(stateFolder);
  const bool notMounted = serving(written) && written.contains("notMounted") && written["notMounted"].is_string();
  const bool serves = serving(written) && !notMounted;
  domain["serving"] = serves;
  domain["reachable"] = serves && written.contains("reachable") && written["reachable"].is_boolean()
                            ? written["reachable"]
                            : nlohmann::json(nullptr);
  domain["lastError"] = written.contains("lastError") && written["lastError"].is_object() ? written["lastError"]
                                                                                           : nlohmann::json(nullptr);
  domain["uploading"] = serves && written.contains("uploading") && written["uploading"].is_object()
                            ? written["uploading"]
                            : uploadingJson(UploadBytes{});
  if (notMounted) domain["notMounted"] = written["notMounted"];
}

}  // namespace ostrel::host
