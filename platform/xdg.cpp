/*
 * Picks a base folder from its XDG variable, or else from a fixed fallback, reading the
 * environment on each call.
 */
#include "platform/xdg.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/app_group.hpp"

namespace ostrel::platform {

std::filesystem::path xdgFolder(XdgFolder kind) {
  const char* variable = nullptr;
  switch (kind) {
    case XdgFolder::config: variable = "XDG_CONFIG_HOME"; break;
    case XdgFolder::data: variable = "XDG_DATA_HOME"; break;
    case XdgFolder::state: variable = "XDG_STATE_HOME"; break;
    case XdgFolder::cache: variable = "XDG_CACHE_HOME"; break;
    case XdgFolder::runtime: variable = "XDG_RUNTIME_DIR"; break;
  }
  // An empty or relative value fails the '/' test and falls to the fallback, as if unset.
  if (const char* value = std::getenv(variable); value != nullptr && *value == '/') return value;
  switch (kind) {
    case XdgFolder::config: return homeFolder() / ".config";
    case XdgFolder::data: return homeFolder() / ".local" / "share";
    case XdgFolder::state: return homeFolder() / ".local" / "state";
    case XdgFolder::cache: return homeFolder() / ".cache";
    case XdgFolder::runtime: break;
  }
  // Only runtime reaches here; with effective uid 1000 it gives /run/user/1000.
  return "/run/user/" + std::to_string(::geteuid());
}

}  // namespace ostrel::platform
