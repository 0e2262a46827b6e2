#pragma once

#include <chrono>
#include <string>

#include "host/pending/pending_store.hpp"
#include "platform/fileprovider/error.hpp"

namespace ostrel::host {

// What a failed upload makes of its file: in conflict when the vault has
// its name, excluded when refused for good, else pending for a retry after
// a backoff that doubles with each failure up to the cap.
struct AfterFailure {
  LocalState state = LocalState::pending;
  std::chrono::milliseconds retryIn{0};  // when pending
};

// `failures` counts this one. A refusal for the companion app's absence is
// retried instead when an outage ended while the file was on its way: that
// outage's end offered again what it had refused, but not this file.
AfterFailure afterFailure(const platform::fileprovider::Error& error, const std::string& name, int failures,
                          bool outageEndedMeanwhile, std::chrono::milliseconds retryDelay,
                          std::chrono::milliseconds retryCap);

}  // namespace ostrel::host
