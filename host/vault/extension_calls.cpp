/*
 * Turns each callback-based extension call into a synchronous one. A Completion or an observer
 * captures the callback, the capture is checked once the call has returned, and the result comes
 * back as an ErrorOr. Every answer then passes through note(), which counts answers, keeps or
 * clears per-item sentences and updates the reachability state under mutex_, then tells observers
 * outside that lock. Enumerators are made once per container and cached under their own mutex
 * until forgetEnumerators() drops them. fetch() and create() read the reachability state before
 * calling and can fail without asking the extension.
 */
#include "host/vault/extension_calls.hpp"

#include "host/vault/host_error.hpp"
#include "host/vault/no_answer.hpp"
#include "host/vault/safe_name.hpp"
#include "platform/log.hpp"

namespace ostrel::host {

namespace fp = platform::fileprovider;
namespace fs = std::filesystem;

namespace {

// A listing that never names a next page is complete; the bound only stops
// an enumerator that never ends.
constexpr int maxPages = 10000;

// A host error of kind contractBroken naming what went wrong, used for every broken-contract case
// below.
fp::Error broken(const std::string& what) { return hostError(HostErrorCode::contractBroken, what); }

// An extension call's completion, checked once it returned: it must have
// been called, with a value or an error (unless a missing value is an
// answer of its own).
template <class T>
class Completion {
 public:
  explicit Completion(std::string call) : call_(std::move(call)) {}

  // An error wins over a value: when both come, only the error is stored.
  void complete(std::optional<T> value, std::optional<fp::Error> error) {
    called_ = true;
    if (error) {
      result_.error = std::move(error);
    } else {
      result_.value = std::move(value);
    }
  }
  // Rvalue-qualified, so it moves the result out once. If item()'s callback never ran, the result
  // reads "item returned without completing". If the callback ran with a null item and no error,
  // it reads "item completed without an item or an error".
  ErrorOr<T> outcome(const char* missing) && {
    if (!called_) {
      result_.error = broken(call_ + " returned without completing");
    } else if (!result_.value && !result_.error) {
      result_.error = broken(call_ + " completed without " + missing);
    }
    return std::move(result_);
  }

 private:
  std::string call_;
  // Lets outcome() tell a completion that never came from one that came empty.
  bool called_ = false;
  ErrorOr<T> result_;
};

// An item, or nothing when none came.
std::optional<fp::ItemPtr> given(fp::ItemPtr item) {
  // A null pointer becomes no value, so outcome() reports a missing item. modify() does not use
  // this, so a null item there is a success.
  if (!item) return std::nullopt;
  return item;
}

// The extension answers these containers itself: their answers say nothing
// of the companion app.
bool answeredLocally(const std::string& identifier) {
  return identifier == fp::rootContainer || identifier == fp::trashContainer;
}

class Collector final : public fp::EnumerationObserver {
 public:
  // Null items are dropped, so each page adds only real items to enumerate()'s result.
  void didEnumerateItems(std::vector<fp::ItemPtr> items) override {
    for (auto& item : items) {
      if (item) items_.push_back(std::move(item));
    }
  }
  // A next page makes enumerate() ask again from it; none ends the listing as complete.
  void finishEnumeratingUpToPage(std::optional<fp::Page> nextPage) override {
    finished_ = true;
    next_ = std::move(nextPage);
  }
  void finishEnumeratingWithError(fp::Error error) override {
    finished_ = true;
    error_ = std::move(error);
  }

  bool finished_ = false;
  std::optional<fp::Page> next_;
  std::optional<fp::Error> error_;
  std::vector<fp::ItemPtr> items_;
};

class ChangeOutcome final : public fp::ChangeObserver {
 public:
  // The anchor and the flag are ignored: changes() only needs to know that the enumeration
  // finished, and whether with an error.
  void finishEnumeratingChangesUpToSyncAnchor(fp::SyncAnchor, bool) override { done_ = true; }
  void finishEnumeratingWithError(fp::Error error) override {
    done_ = true;
    error_ = std::move(error);
  }
  bool done_ = false;
  std::optional<fp::Error> error_;
};

}  // namespace

ExtensionCalls::ExtensionCalls(std::shared_ptr<fp::ReplicatedExtension> extension)
    : extension_(std::move(extension)) {}

void ExtensionCalls::note(const std::string& what, const std::optional<fp::Error>& error, std::uint64_t asked,
                          bool remember) {
  // An error that itself says the server is unreachable marks the app down regardless of the
  // counter.
  bool down = error && isServerUnreachable(*error);
  // Quiet answers neither store nor clear a sentence and are not logged. These are cancellations,
  // expired anchors, and calls made with remember false.
  const bool quiet = !remember || (error && (isCancelled(*error) || isAnchorExpired(*error)));
  const bool local = answeredLocally(what);
  {
    std::lock_guard lock(mutex_);
    if (!quiet) {
      if (error) {
        sentences_[what] = sentenceOf(*error);
      } else {
        sentences_.erase(what);
      }
    }
    // Only non-local successes count, so answers about root or trash never advance the counter.
    if (!error && !local) ++answered_;
    // No answer in time while nothing else got one: the next request would
    // wait as long.
    if (error && !down && !local && answered_ == asked && isNoAnswer(*error)) {
      // Worked case: a fetch starts with answered_ at 7 and times out. If no other call succeeded
      // meanwhile, answered_ is still 7, so the app counts as down and silent_ is set. Had another
      // call succeeded (8), the timeout is only logged against this request.
      down = true;
      silent_ = true;
    } else if (down || (!error && !local)) {
      // A genuine unreachable error, or any companion-app success, clears silent_, so create()
      // stops failing early.
      silent_ = false;
    }
  }
  // A refusal or a cancelled download says nothing of reachability.
  if (error && !down) {
    // Errors that leave reachability unchanged end here, logged unless quiet.
    if (!quiet) platform::providerLog().error("{} failed: {}", loggedName(what), loggedName(sentenceOf(*error)));
    return;
  }
  // A root or trash success says nothing of the app, so reachability stays as it was.
  if (local && !error) return;
  std::optional<std::string> now;
  if (down) now = sentenceOf(*error);
  std::vector<ReachabilityObserver> observers;
  bool turned = false;
  {
    std::lock_guard lock(mutex_);
    // Nothing changed, so observers are not told: repeated failures with the same sentence and
    // repeated successes end here.
    if (unreachable_ == now) return;
    // turned tracks only presence. A new sentence while still down reaches observers but is not
    // logged.
    turned = unreachable_.has_value() != now.has_value();
    unreachable_ = now;
    // Observers are copied so they run after the lock is released, as the lock order requires.
    observers = observers_;
  }
  if (turned && now) {
    platform::providerLog().error("companion app unreachable: {}", *now);
  } else if (turned) {
    platform::providerLog().info("companion app reachable again");
  }
  for (const auto& observer : observers) observer(now);
}

std::uint64_t ExtensionCalls::answered() const {
  std::lock_guard lock(mutex_);
  return answered_;
}

std::optional<fp::Error> ExtensionCalls::unreachableError(bool onlySilent) const {
  std::lock_guard lock(mutex_);
  if (!unreachable_ || (onlySilent && !silent_)) return std::nullopt;
  return fp::Error::fileProvider(fp::errorCode::serverUnreachable, *unreachable_);
}

std::optional<std::string> ExtensionCalls::sentence(const std::string& identifier) const {
  std::lock_guard lock(mutex_);
  if (auto it = sentences_.find(identifier); it != sentences_.end()) return it->second;
  return std::nullopt;
}

std::optional<std::string> ExtensionCalls::unreachable() const {
  std::lock_guard lock(mutex_);
  return unreachable_;
}

bool ExtensionCalls::answers() {
  // Without an anchor, any clean answer yields expired, so a value means the app answered. The
  // call's note() also updates reachability.
  return changes(std::string(fp::workingSetContainer), std::nullopt).value.has_value();
}

void ExtensionCalls::resolve() {
  // Fresh enumerators come first, so the next question is not answered from a kept fingerprint.
  forgetEnumerators();
  std::lock_guard lock(mutex_);
  unreachable_.reset();
  // Clearing silent_ too lets create() send uploads to the app again.
  silent_ = false;
}

void ExtensionCalls::observeReachability(ReachabilityObserver observer) {
  std::lock_guard lock(mutex_);
  observers_.push_back(std::move(observer));
}

void ExtensionCalls::forgetEnumerators() {
  std::lock_guard lock(enumeratorMutex_);
  enumerators_.clear();
}

std::shared_ptr<fp::Enumerator> ExtensionCalls::enumerator(const std::string& container,
                                                           std::optional<fp::Error>& error) {
  {
    std::lock_guard lock(enumeratorMutex_);
    // Cached per container: every later question for it goes to this enumerator until
    // forgetEnumerators().
    if (auto it = enumerators_.find(container); it != enumerators_.end()) return it->second;
  }
  // Made with no lock held, since no lock may be held across an extension call.
  std::shared_ptr<fp::Enumerator> made = extension_->enumerator(container, fp::Request{}, error);
  if (!made) {
    // A null return always comes with error set, which enumerate() and changes() dereference.
    if (!error) error = broken("the extension gave no enumerator and no error");
    return nullptr;
  }
  std::lock_guard lock(enumeratorMutex_);
  // If another thread stored an enumerator for this container meanwhile, emplace keeps and returns
  // that one, and the one made here is dropped.
  return enumerators_.emplace(container, std::move(made)).first->second;
}

ErrorOr<fp::ItemPtr> ExtensionCalls::item(const std::string& identifier) {
  // Read before the call, so note() can tell whether any other call was answered while this one
  // waited.
  const auto asked = answered();
  Completion<fp::ItemPtr> completion("item");
  extension_->item(identifier, fp::Request{}, [&](fp::ItemPtr item, std::optional<fp::Error> error) {
    completion.complete(given(std::move(item)), std::move(error));
  });
  auto result = std::move(completion).outcome("an item or an error");
  // Asked for the host's own bookkeeping (capabilities, an uploaded file's
  // version): a failure here is nothing to show on the item.
  note(identifier, result.error, asked, false);
  return result;
}

ErrorOr<Enumerated> ExtensionCalls::enumerate(const std::string& container, bool withAnchor) {
  // Not refused while unreachable: the listing cache lists nothing for a
  // request then, and the change checker's listing asks whether it is back.
  const auto asked = answered();
  auto finish = [&](ErrorOr<Enumerated> result) {
    note(container, result.error, asked);
    return result;
  };
  std::optional<fp::Error> error;
  auto source = enumerator(container, error);
  if (!source) return finish(ErrorOr<Enumerated>::failure(*error));

  Enumerated result;
  if (withAnchor) {
    // Taken before the first page. If the enumerator never calls back, the anchor stays empty.
    source->currentSyncAnchor([&result](std::optional<fp::SyncAnchor> anchor) { result.anchor = std::move(anchor); });
  }
  fp::Page page;
  // A default page starts the listing; each finished page names its successor.
  for (int pages = 0; pages < maxPages; ++pages) {
    Collector collector;
    source->enumerateItems(collector, page);
    // The loop stops at the first page that ends unfinished, with an error, or with no next page.
    // On failure, items already gathered are discarded.
    if (!collector.finished_) {
      return finish(ErrorOr<Enumerated>::failure(broken("the enumerator returned without finishing")));
    }
    if (collector.error_) return finish(ErrorOr<Enumerated>::failure(*collector.error_));
    for (auto& item : collector.items_) result.items.push_back(std::move(item));
    if (!collector.next_) return finish(ErrorOr<Enumerated>{std::move(result), std::nullopt});
    page = *collector.next_;
  }
  // Reached only after maxPages pages each named a next one.
  return finish(ErrorOr<Enumerated>::failure(broken("the enumerator never reached its last page")));
}

std::optional<fp::SyncAnchor> ExtensionCalls::anchor(const std::string& container) {
  std::optional<fp::Error> error;
  // Errors are ignored and nothing is noted: no enumerator, or no callback, gives no anchor.
  std::optional<fp::SyncAnchor> anchor;
  if (auto source = enumerator(container, error)) {
    source->currentSyncAnchor([&anchor](std::optional<fp::SyncAnchor> value) { anchor = std::move(value); });
  }
  return anchor;
}

ErrorOr<ChangeState> ExtensionCalls::changes(const std::string& container,
                                             const std::optional<fp::SyncAnchor>& anchor) {
  // Asked while the companion app is unreachable too: its answer is how
  // the host learns that it is back.
  const auto asked = answered();
  std::optional<fp::Error> error;
  auto source = enumerator(container, error);
  ErrorOr<ChangeState> result;
  if (!source) {
    result.error = *error;
  } else {
    ChangeOutcome outcome;
    // An absent anchor is sent as a default one, and a clean finish then counts as expired.
    source->enumerateChanges(outcome, anchor.value_or(fp::SyncAnchor()));
    if (!outcome.done_) {
      result.error = broken("the enumerator returned without finishing the changes");
    } else if (!outcome.error_) {
      result.value = anchor ? ChangeState::unchanged : ChangeState::expired;
    } else if (isAnchorExpired(*outcome.error_)) {
      // An expired anchor is an answer, not a failure: note() sees no error, counts it as answered
      // and clears the container's sentence.
      result.value = ChangeState::expired;
    } else {
      result.error = outcome.error_;
    }
  }
  note(container, result.error, asked);
  return result;
}

ErrorOr<Fetched> ExtensionCalls::fetch(const std::string& identifier, const std::optional<fp::ItemVersion>& version,
                                       const fp::Request& request) {
  // Any known unreachability fails a download at once with the app's sentence, without calling the
  // extension.
  if (auto down = unreachableError(false)) return ErrorOr<Fetched>::failure(*down);
  const auto asked = answered();
  Completion<Fetched> completion("fetchContents");
  extension_->fetchContents(identifier, version, request,
                            [&](std::optional<fs::path> url, fp::ItemPtr item, std::optional<fp::Error> error) {
                              std::optional<Fetched> fetched;
                              // Both a file and an item are needed. One without the other, and
                              // with no error, becomes a broken-contract error in outcome().
                              if (url && item) fetched = Fetched{.file = std::move(*url), .item = std::move(item)};
                              completion.complete(std::move(fetched), std::move(error));
                            });
  auto result = std::move(completion).outcome("a file or an item");
  note(identifier, result.error, asked);
  return result;
}

ErrorOr<fp::ItemPtr> ExtensionCalls::create(const fp::Item& itemTemplate, const std::optional<fs::path>& contents) {
  // Only a companion app that let a request go unanswered is not asked:
  // one that is not running, the extension refuses at once with a sentence
  // of its own, and a folder is the extension's own to make.
  if (contents) {
    // Only a silent outage blocks the call, and only for a file; folder creation always reaches
    // the extension.
    if (auto down = unreachableError(true)) return ErrorOr<fp::ItemPtr>::failure(*down);
  }
  const auto asked = answered();
  // Only name and parent are offered, plus contents when a file is given.
  fp::ItemFields fields = fp::ItemField::filename | fp::ItemField::parentItemIdentifier;
  if (contents) fields |= fp::ItemField::contents;
  Completion<fp::ItemPtr> completion("createItem");
  extension_->createItem(itemTemplate, fields, contents, fp::CreateItemOptions{}, fp::Request{},
                         [&](fp::ItemPtr item, fp::ItemFields, bool, std::optional<fp::Error> error) {
                           completion.complete(given(std::move(item)), std::move(error));
                         });
  auto result = std::move(completion).outcome("an item or an error");
  if (!result.error) {
    // The sentence is cleared under the new item's identifier, which given() ensures is not null.
    note((*result.value)->itemIdentifier(), std::nullopt, asked);
  } else if (contents) {
    // A failed upload is noted under its file name with remember false, so reachability is learnt
    // but no sentence is kept. A folder's failure is not noted.
    note(itemTemplate.filename(), result.error, asked, false);
  }
  return result;
}

ErrorOr<fp::ItemPtr> ExtensionCalls::modify(const fp::Item& proposed, const fp::ItemVersion& baseVersion,
                                            fp::ItemFields changed) {
  const auto asked = answered();
  Completion<fp::ItemPtr> completion("modifyItem");
  // An item that stays as proposed may come back as none.
  extension_->modifyItem(proposed, baseVersion, changed, std::nullopt, fp::ModifyItemOptions{}, fp::Request{},
                         [&](fp::ItemPtr item, fp::ItemFields, bool, std::optional<fp::Error> error) {
                           // The pointer is passed unchecked, so a null item with no error is a
                           // success holding null.
                           completion.complete(std::move(item), std::move(error));
                         });
  auto result = std::move(completion).outcome("an item or an error");
  // A refusal is the caller's to tell; a success is the item's new state.
  if (result.error) {
    note(proposed.itemIdentifier(), result.error, asked, false);
  } else {
    note(proposed.itemIdentifier(), std::nullopt, asked);
  }
  return result;
}

std::optional<fp::Error> ExtensionCalls::remove(const std::string& identifier, const fp::ItemVersion& baseVersion) {
  Completion<bool> completion("deleteItem");
  extension_->deleteItem(identifier, baseVersion, fp::DeleteItemOptions{}, fp::Request{},
                         [&](std::optional<fp::Error> error) { completion.complete(true, std::move(error)); });
  return std::move(completion).outcome("an answer").error;
}

}  // namespace ostrel::host
