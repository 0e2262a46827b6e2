#pragma once

#include <filesystem>

namespace ostrel::platform {

enum class XdgFolder { config, data, state, cache, runtime };

// The user's base folder of that kind: the XDG variable when it holds an
// absolute path (relative values are invalid and ignored), else the
// standard fallback ($HOME/.config, $HOME/.local/share, $HOME/.local/state, $HOME/.cache,
// /run/user/<uid>). Reads the environment on every call.
std::filesystem::path xdgFolder(XdgFolder kind);

}  // namespace ostrel::platform
