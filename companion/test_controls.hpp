#pragma once

#include <httplib.h>

#include "companion/companion.hpp"
#include "companion/fault_plan.hpp"
#include "companion/request_gate.hpp"

namespace ostrel::companion {

// Endpoints under /test/ through which tests change the companion while it
// runs (its account state and handshake settings, injected faults, the files
// of the vault) and see how many of the extension's requests `gate` counts
// under way. Only registered with --test-controls; the token protects them
// like every other endpoint.
void registerTestControls(httplib::Server& server, Companion& companion, FaultPlan& faults,
                          const RequestGate& gate);

}  // namespace ostrel::companion
