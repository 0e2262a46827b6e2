/*
 * Provides FakeExtension, which implements the platform's replicated extension with its behaviour
 * supplied through std::function members, plus helpers that build vault files and poll a
 * condition. fetchContents, createItem and modifyItem forward to fetch, create and modify, and the
 * enumerations read list and anchor. fetchContents, modifyItem and item enumeration bump atomic
 * counters first, so tests can see what reached the extension. item and deleteItem always refuse.
 * The private Enumerator holds a reference to its owner and reads list and anchor on every call,
 * so a test that changes them after an enumerator exists still takes effect.
 */
#pragma once

// A small stand-in for the extension: listings, anchors and every operation
// are functions a test sets, and it counts what was asked of it.

#include <atomic>
#include <chrono>
#include <thread>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "extension/items/vault_file_item.hpp"
#include "platform/fileprovider/replicated_extension.hpp"

namespace ostrel::testing {

namespace fp = platform::fileprovider;

// Any residency other than "cloud-only" marks the file materialized. Size and time default to 5
// and a fixed value; tests override them when the item version must differ.
inline fp::ItemPtr vaultFile(const std::string& id, const std::string& name, const std::string& residency,
                             std::int64_t size = 5, double modifiedAt = 1700000000,
                             std::optional<std::string> folder = std::nullopt) {
  return std::make_shared<VaultFileItem>(VaultFile{.id = id, .filename = name, .size = size,
                                                   .modifiedAt = modifiedAt, .residency = residency,
                                                   .materialized = residency != "cloud-only", .folder = folder});
}

// Used by tests as the answer for a companion app that is not running: serverUnreachable in the
// file provider domain.
inline fp::Error unreachableError() {
  return fp::Error::fileProvider(fp::errorCode::serverUnreachable, "Ostrel isn’t running.");
}

class FakeExtension final : public fp::ReplicatedExtension {
 public:
  using Listed = std::variant<std::vector<fp::ItemPtr>, fp::Error>;

  // What a container lists; called on the caller's thread.
  std::function<Listed(const std::string& container)> list = [](const std::string&) {
    return Listed(std::vector<fp::ItemPtr>{});
  };
  // By default every container reports the same anchor, so enumerateChanges finds nothing changed.
  std::function<std::optional<fp::SyncAnchor>(const std::string& container)> anchor = [](const std::string&) {
    return std::optional<fp::SyncAnchor>("anchor");
  };
  // These have no default. A test that reaches fetchContents or createItem without setting fetch
  // or create calls an empty std::function, which throws std::bad_function_call.
  std::function<void(const std::string& id, const fp::Request& request, fp::FetchContentsCompletion done)> fetch;
  std::function<void(const fp::Item& item, fp::ItemChangeCompletion done)> create;
  // A change of an existing item; refused unless a test says otherwise.
  std::function<void(const fp::Item& proposed, fp::ItemFields changed, fp::ItemChangeCompletion done)> modify =
      [](const fp::Item&, fp::ItemFields, fp::ItemChangeCompletion done) {
        done(nullptr, {}, false, fp::Error::fileProvider(fp::errorCode::excludedFromSync, "not accepted"));
      };

  // Atomic because calls can arrive from worker threads while the test reads the counts.
  std::atomic<int> listings{0};
  std::atomic<int> fetches{0};
  std::atomic<int> modifications{0};

  void invalidate() override {}

  // Every lookup of a single item answers noSuchItem synchronously, before returning.
  fp::Progress item(const fp::ItemIdentifier& identifier, const fp::Request&, fp::ItemCompletion done) override {
    done(nullptr, fp::Error::fileProvider(fp::errorCode::noSuchItem));
    (void)identifier;
    return {};
  }

  std::unique_ptr<fp::Enumerator> enumerator(const fp::ItemIdentifier& container, const fp::Request&,
                                             std::optional<fp::Error>&) override {
    // The out-parameter error is never set, so every container gets an enumerator.
    return std::make_unique<Enumerator>(*this, container);
  }

  fp::Progress fetchContents(const fp::ItemIdentifier& identifier, const std::optional<fp::ItemVersion>&,
                             const fp::Request& request, fp::FetchContentsCompletion done) override {
    // Counted before forwarding, so a fetch that never completes is still counted.
    ++fetches;
    fetch(identifier, request, std::move(done));
    return {};
  }

  fp::Progress createItem(const fp::Item& itemTemplate, fp::ItemFields, const std::optional<std::filesystem::path>&,
                          fp::CreateItemOptions, const fp::Request&, fp::ItemChangeCompletion done) override {
    // Not counted here; tests that need a count keep it inside create.
    create(itemTemplate, std::move(done));
    return {};
  }

  fp::Progress modifyItem(const fp::Item& proposed, const fp::ItemVersion&, fp::ItemFields changed,
                          const std::optional<std::filesystem::path>&, fp::ModifyItemOptions, const fp::Request&,
                          fp::ItemChangeCompletion done) override {
    ++modifications;
    modify(proposed, changed, std::move(done));
    return {};
  }

  fp::Progress deleteItem(const fp::ItemIdentifier&, const fp::ItemVersion&, fp::DeleteItemOptions,
                          const fp::Request&, fp::DeleteCompletion done) override {
    // Every deletion is refused with excludedFromSync.
    done(fp::Error::fileProvider(fp::errorCode::excludedFromSync, "not accepted"));
    return {};
  }

 private:
  class Enumerator final : public fp::Enumerator {
   public:
    Enumerator(FakeExtension& owner, std::string container) : owner_(owner), container_(std::move(container)) {}
    void invalidate() override {}
    // The page is ignored: everything comes in one batch and ends with no next page. A listing
    // error ends the enumeration with that error.
    void enumerateItems(fp::EnumerationObserver& observer, const fp::Page&) override {
      ++owner_.listings;
      auto listed = owner_.list(container_);
      if (auto* error = std::get_if<fp::Error>(&listed)) {
        observer.finishEnumeratingWithError(*error);
        return;
      }
      observer.didEnumerateItems(std::get<std::vector<fp::ItemPtr>>(listed));
      observer.finishEnumeratingUpToPage(std::nullopt);
    }
    // Runs list first, so a listing error also becomes the change error. Otherwise it finishes
    // with no changes only when the current anchor equals the given one; for example, "anchor"
    // against "anchor" succeeds, and any mismatch or missing anchor yields syncAnchorExpired.
    void enumerateChanges(fp::ChangeObserver& observer, const fp::SyncAnchor& anchor) override {
      auto listed = owner_.list(container_);
      if (auto* error = std::get_if<fp::Error>(&listed)) {
        observer.finishEnumeratingWithError(*error);
        return;
      }
      auto now = owner_.anchor(container_);
      if (now && *now == anchor) {
        observer.finishEnumeratingChangesUpToSyncAnchor(anchor, false);
      } else {
        observer.finishEnumeratingWithError(fp::Error::fileProvider(fp::errorCode::syncAnchorExpired));
      }
    }
    void currentSyncAnchor(std::function<void(std::optional<fp::SyncAnchor>)> done) override {
      done(owner_.anchor(container_));
    }

   private:
    FakeExtension& owner_;
    std::string container_;
  };
};

// Waits until `done` holds, up to a deadline generous enough for a loaded
// machine; for what other threads do.
template <class Condition>
bool eventually(Condition done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  // Polls every 5 ms until the deadline, then checks once more so a condition met during the last
  // sleep still counts.
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

}  // namespace ostrel::testing
