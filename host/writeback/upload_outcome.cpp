/*
 * Turns a failed upload's error into its file's next state and, when it stays pending, how long it
 * waits before the next try.
 */
#include "host/writeback/upload_outcome.hpp"

#include <algorithm>

#include "host/vault/host_error.hpp"
#include "host/pending/recovery_policy.hpp"

namespace ostrel::host {

AfterFailure afterFailure(const platform::fileprovider::Error& error, const std::string& name, int failures,
                          bool outageEndedMeanwhile, std::chrono::milliseconds retryDelay,
                          std::chrono::milliseconds retryCap) {
  // Checked first, so a taken name means conflict even when the error would also count as
  // excluded.
  if (isNameTaken(error)) return {.state = LocalState::conflict};
  const bool retriedAfterOutage = outageEndedMeanwhile && offeredAgainOnRecovery(sentenceOf(error), name);
  if (isExcluded(error) && !retriedAfterOutage) return {.state = LocalState::excluded};
  auto delay = retryDelay;
  // With retryDelay 1000 ms and cap 60000 ms, failures 1 gives 1000, 2 gives 2000, 3 gives 4000;
  // doubling stops once the cap is reached, and min trims a last step such as 64000 down to 60000.
  for (int i = 1; i < failures && delay < retryCap; ++i) delay *= 2;
  return {.state = LocalState::pending, .retryIn = std::min(delay, retryCap)};
}

}  // namespace ostrel::host
