/*
 * Reports readiness and stopping to systemd through sd_notify.
 */
#include "host/desktop/service_manager.hpp"

#include <systemd/sd-daemon.h>

#include <string>

namespace ostrel::host::desktop {

void serviceReady(std::size_t domains, const std::filesystem::path& mountRoot) {
  // With 2 domains under /mnt: "STATUS=Serving 2 domains under /mnt".
  std::string status = "READY=1\nSTATUS=Serving " + std::to_string(domains) +
                       (domains == 1 ? " domain" : " domains") + " under " + mountRoot.string();
  sd_notify(0, status.c_str());
}

void serviceStopping() { sd_notify(0, "STOPPING=1\nSTATUS=Unmounting"); }

}  // namespace ostrel::host::desktop
