#pragma once

// Tells systemd how the service is doing when the host runs as a user
// service (Type=notify); does nothing anywhere else.

#include <cstddef>
#include <filesystem>

namespace ostrel::host::desktop {

void serviceReady(std::size_t domains, const std::filesystem::path& mountRoot);
void serviceStopping();

}  // namespace ostrel::host::desktop
