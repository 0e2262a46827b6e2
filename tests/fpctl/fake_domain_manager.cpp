/*
 * Implements the scripted domain manager. Each call records itself under the lock, picks its
 * scripted reply, and passes a completion to `answer`. Depending on the reply's timing, `answer`
 * runs the completion at once, drops it, or runs it on a stored thread. Soon removals and soon
 * signals each wait at a shared latch so they fire together, and late ones sleep for `lateBy_`
 * first. Scoped managers forward to `resolve` and `signal` through a reference, so they must not
 * outlive this object, whose destructor joins every answer thread.
 */
#include "tests/fpctl/fake_domain_manager.hpp"

#include <algorithm>

namespace ostrel::testing {
namespace {

class FakeScopedManager final : public fp::DomainScopedManager {
 public:
  // Holds only a reference to the manager that made it.
  explicit FakeScopedManager(FakeDomainManager& host) : host_(host) {}
  void signalErrorResolved(const fp::Error& error, fp::ErrorCompletion completion) override {
    host_.resolve(error, std::move(completion));
  }
  void signalEnumerator(const std::string& container, fp::ErrorCompletion completion) override {
    host_.signal(container, std::move(completion));
  }

 private:
  FakeDomainManager& host_;
};

// A gate for the answers that come soon, so that they run at the same moment.
std::shared_ptr<std::latch> gateFor(std::ptrdiff_t soon) {
  // A latch only makes sense for two or more soon answers. Its count must equal the soon answers
  // actually issued, or those threads wait forever and the destructor's join hangs.
  return soon > 1 ? std::make_shared<std::latch>(soon) : nullptr;
}

}  // namespace

FakeDomainManager::FakeDomainManager(HostScript script, std::chrono::milliseconds lateBy)
    : script_(std::move(script)), lateBy_(lateBy) {
  // Counts the removals scripted as soon; replies past the end of the script get no place at the
  // gate.
  removalGate_ = gateFor(std::count_if(script_.removals.begin(), script_.removals.end(),
                                       [](const RemovalReply& r) { return r.timing == Timing::soon; }));
  // Starts from four signals and drops one for each scripted container that is not soon. For
  // example, one late container gives a latch of 3. Unscripted containers default to soon.
  std::ptrdiff_t soonSignals = 4;
  for (const auto& [container, reply] : script_.signals) {
    if (reply.timing != Timing::soon) --soonSignals;
  }
  signalGate_ = gateFor(soonSignals);
}

FakeDomainManager::~FakeDomainManager() {
  std::vector<std::thread> threads;
  {
    std::lock_guard guard(lock_);
    // Takes the threads out under the lock and joins them outside it, so no lock is held while
    // waiting.
    threads.swap(threads_);
  }
  for (auto& thread : threads) thread.join();
}

template <typename Call>
void FakeDomainManager::answer(Timing timing, std::shared_ptr<std::latch> gate, Call call) {
  switch (timing) {
    case Timing::now:
      call();
      return;
    case Timing::never:
      return;
    case Timing::soon:
    case Timing::late: {
      auto delay = timing == Timing::late ? lateBy_ : std::chrono::milliseconds(0);
      std::lock_guard guard(lock_);
      // Only soon answers wait at the gate, and they have no delay. Late answers skip the gate and
      // sleep `lateBy_`.
      threads_.emplace_back([gate = timing == Timing::soon ? gate : nullptr, delay, call] {
        if (gate) gate->arrive_and_wait();
        std::this_thread::sleep_for(delay);
        call();
      });
      return;
    }
  }
}

void FakeDomainManager::note(std::string call) {
  std::lock_guard guard(lock_);
  record_.calls.push_back(std::move(call));
}

HostRecord FakeDomainManager::record() {
  std::lock_guard guard(lock_);
  return record_;
}

void FakeDomainManager::getDomains(fp::DomainsCompletion completion) {
  note("list");
  std::vector<fp::Domain> domains;
  for (const auto& id : script_.domains) domains.push_back({id, id});
  // The listing and its error are copied into the completion, so a late answer does not read the
  // script afterwards.
  answer(script_.listTiming, nullptr,
         [completion, domains, error = script_.listError] { completion(domains, error); });
}

void FakeDomainManager::addDomain(const fp::Domain& domain, fp::ErrorCompletion completion) {
  note("add " + domain.identifier + "/" + domain.displayName);
  answer(script_.add.timing, nullptr,
         [completion, error = script_.add.error] { completion(error); });
}

void FakeDomainManager::removeDomain(const fp::Domain& domain, fp::RemovalMode mode,
                                     fp::RemovalCompletion completion) {
  // The mode is recorded as its integer value, as in "remove ostrel 2".
  note("remove " + domain.identifier + " " + std::to_string(static_cast<int>(mode)));
  RemovalReply reply;
  {
    std::lock_guard guard(lock_);
    // Removals use their scripted replies in order. Once the script runs out, a default reply is
    // used: soon, with no path and no error.
    if (removalIndex_ < script_.removals.size()) reply = script_.removals[removalIndex_++];
  }
  answer(reply.timing, removalGate_, [completion, reply] {
    std::optional<std::filesystem::path> at;
    if (reply.preservedAt) at = *reply.preservedAt;
    completion(at, reply.error);
  });
}

std::shared_ptr<fp::DomainScopedManager> FakeDomainManager::managerForDomain(
    const fp::Domain& domain) {
  note("manager " + domain.identifier);
  // With `hasManager` off the result is null, but the call is still recorded.
  if (!script_.hasManager) return nullptr;
  return std::make_shared<FakeScopedManager>(*this);
}

void FakeDomainManager::resolve(const fp::Error& error, fp::ErrorCompletion completion) {
  {
    std::lock_guard guard(lock_);
    record_.calls.push_back("resolve");
    record_.resolved.push_back(error);
  }
  answer(script_.resolve.timing, nullptr,
         [completion, reply = script_.resolve.error] { completion(reply); });
}

void FakeDomainManager::signal(const std::string& container, fp::ErrorCompletion completion) {
  {
    std::lock_guard guard(lock_);
    record_.calls.push_back("signal");
    record_.signalled.push_back(container);
  }
  Reply reply;
  // An unscripted container uses the default reply: soon, with no error.
  if (auto it = script_.signals.find(container); it != script_.signals.end()) reply = it->second;
  answer(reply.timing, signalGate_, [completion, error = reply.error] { completion(error); });
}

}  // namespace ostrel::testing
