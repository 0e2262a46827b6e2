#include "host/drops/drop_route.hpp"

#include <algorithm>

#include "host/vault/conflict_name.hpp"
#include "host/vault/host_error.hpp"
#include "host/pending/local_recovery.hpp"
#include "host/pending/recovery_policy.hpp"
#include "host/vault/safe_name.hpp"
#include "platform/log.hpp"

namespace ostrel::host {

namespace fp = platform::fileprovider;
namespace fs = std::filesystem;

DropRoute::DropRoute(ExtensionCalls& calls, ListingCache& listings, InodeTable& inodes, ContentCache& cache,
                     NewFolders& folders, WriteBack& writeBack,
                     const std::function<void()>& vaultChanged, const UserNoticeSink& userNotice)
    : calls_(calls),
      listings_(listings),
      inodes_(inodes),
      cache_(cache),
      folders_(folders),
      writeBack_(writeBack),
      vaultChanged_(vaultChanged),
      userNotice_(userNotice),
      uploadedContents_(cache) {
  writeBack_.observeRefused([this](const LocalFileRecord& record) { refused(record); });
  calls_.observeReachability([this](const std::optional<std::string>& unreachable) {
    if (unreachable) return;
    // Back after an outage: what waited for it goes again from the change
    // checker's thread, never from a request's.
    recoveryDue_ = true;
    if (vaultChanged_) vaultChanged_();
  });
}

void DropRoute::start(KernelNotifier& notifier) {
  notifier_ = &notifier;
  // What an earlier host left refused for the companion app's absence is
  // offered again once; if it is still away, that is learnt again.
  recoveryDue_ = true;
}

void DropRoute::refused(const LocalFileRecord& record) {
  if (!userNotice_) return;
  // Recovery sends such a file by itself once the companion app is back:
  // the extension's advice to add it again would mislead.
  const bool comesBack = refusedForAvailability(record.error, record.name);
  userNotice_(UserNotice::dropRefused(record.name, comesBack ? addedOnRecoverySentence(record.name) : record.error));
}

void DropRoute::afterRefresh() {
  uploadedContents_.settle(inodes_);
  settleLanded();
  folders_.forgetListed([this](const std::string& container) { return listings_.cached(container); },
                        [this](const std::string& folder) { return writeBack_.files().hasChildren(folder); });
  settleNames();
  // A handshake that could not be read is no outage; its end is learnt by asking.
  if (recoveryDue_.exchange(false) || handshakeBack()) writeBack_.retryAfterOutage();
}

bool DropRoute::handshakeBack() {
  const auto waiting = writeBack_.files().waiting();
  const bool waits = std::any_of(waiting.begin(), waiting.end(), [](const LocalFileRecord& record) {
    return record.state == LocalState::excluded && givenUpForTheHandshake(record.error, record.name);
  });
  return waits && !calls_.unreachable() && calls_.answers();
}

void DropRoute::settleLanded() {
  // A listing brings the item of its identifier within a change check or
  // two (the extension keeps a fingerprint for a second); only a file whose
  // item none brought is asked about, a few per check.
  constexpr int checksBeforeAsking = 3;
  constexpr int askedPerCheck = 4;
  int asked = 0;
  std::unordered_map<std::string, int> waits;
  for (const auto& landed : writeBack_.files().landed()) {
    const LocalFileRecord& record = landed.record;
    auto ino = inodes_.find(record.landedAs);
    auto now = ino ? inodes_.item(*ino) : nullptr;
    if (now && now != landed.item) {
      writeBack_.landingSeen(record.key);
      continue;
    }
    int& waited = waits[record.key] = landedWaits_[record.key] + 1;
    if (waited < checksBeforeAsking || asked >= askedPerCheck || calls_.unreachable()) continue;
    ++asked;
    auto found = calls_.item(record.landedAs);
    if (found) {
      writeBack_.landingSeen(record.key);
      continue;
    }
    const bool noSuchItem = found.error->domain == fp::errorDomain && found.error->code == fp::errorCode::noSuchItem;
    if (!noSuchItem) continue;  // it cannot tell now; asked again at a later check
    auto again = writeBack_.landingLost(record.key);
    if (!again) continue;
    platform::providerLog().error("\"{}\" is not in the vault as {}: it is sent again", loggedName(record.name),
                                  record.landedAs);
    // The item its answer named no longer stands in its place, nor keeps a copy.
    cache_.evict(record.landedAs);
    if (auto listing = listings_.cached(record.parent)) {
      const Child* shown = listing->find(record.name);
      if (shown && shown->item && shown->item->itemIdentifier() == record.landedAs) {
        listings_.drop(record.parent, record.name);
      }
    }
    if (auto parent = inodes_.find(record.parent)) {
      notifier_->entryChanged(*parent, record.name);
      if (again->name != record.name) notifier_->entryChanged(*parent, again->name);
    }
  }
  landedWaits_ = std::move(waits);
}

void DropRoute::settleNames() {
  for (const auto& record : writeBack_.files().placed()) {
    auto listing = listings_.cached(record.parent);
    if (!listing) continue;  // staged before a listing: checked once there is one
    auto taken = [&](const std::string& name) {
      return listing->find(name) || folders_.child(record.parent, name) || writeBack_.files().child(record.parent, name);
    };
    const bool conflict = record.state == LocalState::conflict;
    std::string shown;
    if (conflict && !listing->find(record.wanted)) {
      // The vault's file of its name is gone: it goes under its own name.
      if (!writeBack_.takeWantedName(record.key, record.name)) continue;
      shown = record.wanted;
    } else if (!listing->find(record.name)) {
      continue;
    } else if (conflict || record.state == LocalState::pending) {
      shown = freeConflictName(conflict ? record.wanted : record.name, taken);
      if (!writeBack_.standAside(record.key, record.name, shown)) continue;
    } else {
      // Refused or interrupted: it keeps its state beside the vault's file.
      shown = nameBeside(record.name, record.key);
      if (taken(shown) || !writeBack_.moveAside(record.key, record.name, shown)) continue;
    }
    if (auto parent = inodes_.find(record.parent)) {
      notifier_->entryChanged(*parent, record.name);
      notifier_->entryChanged(*parent, shown);
    }
  }
}

}  // namespace ostrel::host
