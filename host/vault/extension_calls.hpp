#pragma once

// The host's one way into the extension: synchronous calls that return a
// value or the extension's error, with the contract checked (a completion
// that never comes, comes empty, or an enumerator that never finishes, is an
// error of its own), the enumerators kept per container, and whether the
// companion app is reachable, learnt from every answer. A request that
// found it unreachable or got no answer in time marks it so at once; from
// then on contents (and, after a request went unanswered, uploads) fail at
// once with its sentence instead of waiting again (the listing cache does
// the same for listings), until a listing or a question for changes (the
// change checker's, answers()) gets an answer or resolve() is called.

#include <filesystem>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/fileprovider/replicated_extension.hpp"

namespace ostrel::host {

// A value, or the error that stands instead of it.
template <class T>
struct ErrorOr {
  std::optional<T> value{};
  std::optional<platform::fileprovider::Error> error{};

  static ErrorOr failure(platform::fileprovider::Error error) { return ErrorOr{std::nullopt, std::move(error)}; }
  explicit operator bool() const { return value.has_value(); }
};

struct Enumerated {
  std::vector<platform::fileprovider::ItemPtr> items{};
  std::optional<platform::fileprovider::SyncAnchor> anchor{};
};

struct Fetched {
  std::filesystem::path file{};
  platform::fileprovider::ItemPtr item{};
};

enum class ChangeState { unchanged, expired };

class ExtensionCalls {
 public:
  // Called with the sentence when the companion app stops answering (and
  // when the sentence changes while it does not), and with nothing when it
  // answers again; outside every lock, on the thread whose call noticed it.
  using ReachabilityObserver = std::function<void(const std::optional<std::string>& unreachable)>;

  explicit ExtensionCalls(std::shared_ptr<platform::fileprovider::ReplicatedExtension> extension);

  ErrorOr<platform::fileprovider::ItemPtr> item(const std::string& identifier);
  // Every page; with the anchor taken first, so a change made during the
  // listing shows up at the next change check.
  ErrorOr<Enumerated> enumerate(const std::string& container, bool withAnchor);
  std::optional<platform::fileprovider::SyncAnchor> anchor(const std::string& container);
  // Without an anchor the container counts as changed.
  ErrorOr<ChangeState> changes(const std::string& container,
                               const std::optional<platform::fileprovider::SyncAnchor>& anchor);
  ErrorOr<Fetched> fetch(const std::string& identifier,
                         const std::optional<platform::fileprovider::ItemVersion>& version,
                         const platform::fileprovider::Request& request);
  ErrorOr<platform::fileprovider::ItemPtr> create(const platform::fileprovider::Item& itemTemplate,
                                                  const std::optional<std::filesystem::path>& contents);
  // The item may be absent on success: the extension need not return one.
  ErrorOr<platform::fileprovider::ItemPtr> modify(const platform::fileprovider::Item& proposed,
                                                  const platform::fileprovider::ItemVersion& baseVersion,
                                                  platform::fileprovider::ItemFields changed);
  std::optional<platform::fileprovider::Error> remove(const std::string& identifier,
                                                      const platform::fileprovider::ItemVersion& baseVersion);

  // The next questions go to new enumerators: an enumerator keeps its
  // fingerprint for a second, which would hide a change signalled within it.
  void forgetEnumerators();

  // The last sentence a failure left for the item, cleared by its next
  // success.
  std::optional<std::string> sentence(const std::string& identifier) const;

  // The sentence while the companion app is known to be unreachable.
  std::optional<std::string> unreachable() const;
  // Asks the companion app whether it answers, so that reachability is
  // known (and its observers told) without a listing to ask for.
  bool answers();
  // Forgets that it was unreachable, so the next request asks again.
  void resolve();
  // Adds an observer; each is told of every change.
  void observeReachability(ReachabilityObserver observer);

 private:
  std::shared_ptr<platform::fileprovider::Enumerator> enumerator(const std::string& container,
                                                                 std::optional<platform::fileprovider::Error>& error);
  // Learns reachability from an answer; logs a failure of a read and, when
  // `remember`, keeps its sentence for the item. `asked` is answers() of
  // when the call began: a call that timed out while another got an answer
  // says nothing of reachability.
  void note(const std::string& what, const std::optional<platform::fileprovider::Error>& error, std::uint64_t asked,
            bool remember = true);
  // How many calls got an answer so far.
  std::uint64_t answered() const;
  // The companion app's error while it is known to be unreachable (with
  // `onlySilent`, only when a request went unanswered): what a call that
  // needs it answers at once.
  std::optional<platform::fileprovider::Error> unreachableError(bool onlySilent) const;

  const std::shared_ptr<platform::fileprovider::ReplicatedExtension> extension_;

  // Lock order: enumeratorMutex_ and mutex_ are never held together, and
  // neither is held across a call into the extension or an observer.
  std::mutex enumeratorMutex_;
  std::map<std::string, std::shared_ptr<platform::fileprovider::Enumerator>> enumerators_;  // guarded by enumeratorMutex_

  mutable std::mutex mutex_;
  std::optional<std::string> unreachable_;  // guarded by mutex_
  std::uint64_t answered_ = 0;              // calls answered; guarded by mutex_
  bool silent_ = false;                     // unreachable_ came from a request left unanswered; guarded by mutex_
  std::unordered_map<std::string, std::string> sentences_;  // by identifier; guarded by mutex_
  std::vector<ReachabilityObserver> observers_;  // guarded by mutex_
};

}  // namespace ostrel::host
