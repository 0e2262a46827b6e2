#include "companion/handshake_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>

#include "platform/app_group.hpp"
#include "platform/atomic_file.hpp"
#include "platform/files.hpp"
#include "platform/xdg.hpp"

namespace ostrel::companion {

nlohmann::json handshakeJson(const Endpoint& endpoint, const Settings& settings) {
  bool clearing = settings.state == AccountState::clearing || settings.state == AccountState::stuck;
  nlohmann::json out = {
      {"port", endpoint.port},
      {"token", endpoint.token},
      {"maxFileBytes", settings.maxFileBytes},
      {"streamIngest", settings.streamIngest},
      {"signedIn", settings.state != AccountState::signedOut},
      {"clearing", clearing},
      {"stuck", settings.state == AccountState::stuck},
  };
  if (settings.state != AccountState::signedOut) out["accountId"] = endpoint.accountId;
  if (settings.state == AccountState::ready || clearing) out["vaultId"] = endpoint.vaultId;
  return out;
}

std::filesystem::path defaultHandshakePath() {
  return platform::xdgFolder(platform::XdgFolder::data) / "group-containers" / appGroup / handshakeName;
}

void HandshakeWriter::write(const nlohmann::json& handshake) {
  std::lock_guard lock(mutex_);
  if (retired_) return;
  std::filesystem::create_directories(file_.parent_path());
  std::string text = handshake.dump() + "\n";
  platform::writeFileAtomically(file_, text, {.mode = 0600, .durable = true});
  written_ = std::move(text);
}

bool HandshakeWriter::retire() {
  std::lock_guard lock(mutex_);
  retired_ = true;
  // Each run's token is new, so the text tells whose file it is. Another
  // companion app could publish between this read and the unlink; that
  // window is as short as it can be without a lock the extension would
  // have to know about.
  std::string current;
  {
    platform::UniqueFd fd(::open(file_.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return errno == ENOENT;
    char buffer[4096];
    ssize_t n = 0;
    while (current.size() <= written_.size() && (n = ::read(fd.get(), buffer, sizeof buffer)) > 0) {
      current.append(buffer, static_cast<std::size_t>(n));
    }
  }
  if (written_.empty() || current != written_) return false;
  ::unlink(file_.c_str());
  return true;
}

}  // namespace ostrel::companion
