#pragma once

// Whether a failure means the companion app gave no answer in time (the
// bridge's deadline passed, or the transfer timed out or stalled), as
// opposed to an answer of its own. One such failure is enough to treat it
// as unreachable: every later request would wait just as long.

#include "platform/fileprovider/error.hpp"

namespace ostrel::host {

bool isNoAnswer(const platform::fileprovider::Error& error);

}  // namespace ostrel::host
