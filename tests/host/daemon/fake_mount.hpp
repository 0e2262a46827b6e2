/*
 * FakeMount implements host::DomainMount by appending a line such as "<id> start" to a
 * FakeMountLog shared by every mount, and the log's fields decide what start, lost and preserve
 * return or do. fakeFactory returns a MountFactory that stores each MountSettings it receives and
 * builds a FakeMount named by the domain's identifier. The log's mutex guards the call list, the
 * settings, toldPreserving and each mount's stopped flag. A test that sets preserveGate can wait
 * on `preserving` to learn that a preserve has begun, then release the gate.
 */
#pragma once

// A DomainMount that records what the serving loop asks of it.

#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "host/daemon/mounted_domains.hpp"

namespace ostrel::testing {

struct FakeMountLog {
  std::mutex lock;
  std::vector<std::string> calls;  // guarded by lock, e.g. "ostrel start"
  std::vector<host::MountSettings> settings;  // guarded by lock
  std::optional<platform::fileprovider::Error> startError;
  std::optional<platform::fileprovider::Error> lostError;  // what every started mount reports as lost
  bool preserveThrows = false;
  bool preserveNothing = false;
  // When valid, a preserve tells `preserving` (the first one only) and waits
  // for the gate before it copies.
  std::shared_future<void> preserveGate;
  std::promise<void> preserving;
  bool toldPreserving = false;  // guarded by lock

  void record(std::string call) {
    std::lock_guard guard(lock);
    calls.push_back(std::move(call));
  }
  // Returns a copy taken under the lock, so a test can inspect it while mounts still record from
  // other threads.
  std::vector<std::string> snapshot() {
    std::lock_guard guard(lock);
    return calls;
  }
};

class FakeMount final : public host::DomainMount {
 public:
  FakeMount(std::shared_ptr<FakeMountLog> log, std::string id) : log_(std::move(log)), id_(std::move(id)) {}

  std::optional<platform::fileprovider::Error> start() override {
    log_->record(id_ + " start");
    return log_->startError;
  }
  void stop() override {
    {
      std::lock_guard guard(log_->lock);
      // A second stop returns here without recording, so the log shows at most one stop per mount.
      // The lock is released before record, which takes the same non-recursive mutex.
      if (stopped_) return;
      stopped_ = true;
    }
    log_->record(id_ + " stop");
  }
  std::optional<platform::fileprovider::Error> lost() override {
    std::lock_guard guard(log_->lock);
    // Once stopped, a mount reports nothing lost, whatever lostError holds.
    return stopped_ ? std::nullopt : log_->lostError;
  }
  void signalEnumerator(const std::string& container) override { log_->record(id_ + " signal " + container); }
  void errorResolved(const platform::fileprovider::Error& error) override {
    // For example, an error with domain "d" and code 3 is logged as "<id> resolved d 3".
    log_->record(id_ + " resolved " + error.domain + " " + std::to_string(error.code));
  }
  std::optional<std::filesystem::path> preserve(platform::fileprovider::RemovalMode mode,
                                                const std::filesystem::path& destination) override {
    log_->record(id_ + " preserve " + std::to_string(static_cast<int>(mode)));
    if (log_->preserveGate.valid()) {
      {
        std::lock_guard guard(log_->lock);
        // The exchange under the lock lets only the first preserve fulfil the promise; a second
        // set_value would throw std::future_error.
        if (!std::exchange(log_->toldPreserving, true)) log_->preserving.set_value();
      }
      log_->preserveGate.wait();
    }
    // The throw and the empty result come after the gate, so a test can hold a preserve open and
    // then make it fail.
    if (log_->preserveThrows) throw std::runtime_error("disk full");
    if (log_->preserveNothing) return std::nullopt;
    std::filesystem::create_directories(destination);
    return destination;
  }

  host::EvictionResult evict(const std::filesystem::path& inside) override {
    log_->record(id_ + " evict " + inside.string());
    // Every eviction reports a copy of 4096 bytes, whatever path it is given.
    return {.hadCopy = true, .bytes = 4096};
  }

 private:
  std::shared_ptr<FakeMountLog> log_;
  std::string id_;
  bool stopped_ = false;  // guarded by log_->lock
};

inline host::MountFactory fakeFactory(std::shared_ptr<FakeMountLog> log) {
  return [log](const platform::fileprovider::Domain& domain, host::MountSettings settings) {
    {
      std::lock_guard guard(log->lock);
      log->settings.push_back(settings);
    }
    return std::make_unique<FakeMount>(log, domain.identifier);
  };
}

}  // namespace ostrel::testing
