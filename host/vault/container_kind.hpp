#pragma once

#include <optional>
#include <string>

#include "extension/model/residency.hpp"

namespace ostrel::host {

// What a container identifier names, by its residency: the top level, a
// folder kept on the device (listed from the working set), a "Cloud only"
// folder (listed one by one), or nothing the host knows.
enum class ContainerKind { root, device, cloud, unknown };

// The residency of a residency folder's or a sub-folder's identifier.
std::optional<Residency> residencyOf(const std::string& container);
ContainerKind kindOf(const std::string& container);

}  // namespace ostrel::host
