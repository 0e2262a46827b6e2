/*
 * Finds two folders: the user's home, taken from HOME or else from the password database, and an
 * app group's shared container under the XDG data folder. The container counts only if it already
 * exists as a directory.
 */
#include "platform/app_group.hpp"
#include "platform/xdg.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>
#include <vector>

namespace ostrel::platform {

std::filesystem::path homeFolder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return home;
  }
  // sysconf gives -1 when the system sets no limit, so the buffer then falls back to 16384 bytes.
  // When neither source gives a home, the root folder stands in.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr && found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return "/";
}

std::optional<std::filesystem::path> groupContainer(std::string_view appGroup) {
  auto container = xdgFolder(XdgFolder::data) / "group-containers" / std::filesystem::path(appGroup);
  std::error_code ec;
  if (!std::filesystem::is_directory(container, ec)) return std::nullopt;
  return container;
}

}  // namespace ostrel::platform
