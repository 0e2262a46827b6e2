#pragma once

// `ostrel-fphost stop`: asks the running host, however it was started, to
// stop as it does on SIGTERM (every domain unmounted, the socket removed),
// and waits until it is gone.

#include <chrono>
#include <ostream>
#include <span>
#include <string>

namespace ostrel::host {

inline constexpr const char* stopSynopsis = "  ostrel-fphost stop\n";

// Exit status: 0 when the host stopped or none was running, 1 when it did
// not stop within `patience`, 64 for usage.
int runStop(std::span<const std::string> words, std::ostream& out, std::ostream& err,
            std::chrono::milliseconds patience = std::chrono::seconds(30));

}  // namespace ostrel::host
