/*
 * Answers the host's listing, anchor and change requests for one container identifier. The root
 * lists the residency folders and the trash lists nothing, both with fixed anchors. The working
 * set combines every working-set residency, and any other identifier is read as a residency folder
 * or sub-folder. Records come through ReplyMemo, and a signed-out app counts as an empty listing.
 * Other anchors are digests of the listing text, memoised per reply generation in AnchorMemo and
 * cached per enumerator for cacheLifetime_. A change request reports no item changes: it confirms
 * the anchor, reports it expired, or fails.
 */
#include "extension/items/ostrel_enumerator.hpp"

#include <exception>
#include <string>
#include <variant>

#include "extension/bridge/bridge_error.hpp"
#include "extension/items/anchor_memo.hpp"
#include "extension/items/folder_listing.hpp"
#include "extension/items/listing_fingerprint.hpp"
#include "extension/items/reply_memo.hpp"
#include "extension/items/residency_folder_item.hpp"
#include "extension/items/working_set.hpp"
#include "extension/model/finder_folders.hpp"
#include "extension/provider/error_mapping.hpp"
#include "platform/log.hpp"

namespace ostrel {

namespace fp = platform::fileprovider;

namespace {

// Fixed anchors: these containers' contents do not depend on the companion app, so their anchors
// change only if these strings do.
constexpr std::string_view rootAnchor = "root/v2";
constexpr std::string_view trashAnchor = "trash/v2";

// A non-standard exception still has to end the call with an error.
fp::Error unknownError() { return fp::Error::fromException(std::runtime_error("unknown error")); }

}  // namespace

OstrelEnumerator::OstrelEnumerator(fp::ItemIdentifier container, std::shared_ptr<const OstrelBridge> bridge,
                                   Clock::duration cacheLifetime)
    : container_(std::move(container)), bridge_(std::move(bridge)), cacheLifetime_(cacheLifetime) {}

std::shared_ptr<const ResidencyReply> OstrelEnumerator::listedRecords(Residency residency) const {
  try {
    return ReplyMemo::shared().list(*bridge_, residency);
  } catch (const BridgeError& error) {
    // A signed-out app is treated as listing nothing; every other bridge error goes on to the
    // caller.
    if (error.kind() == BridgeError::Kind::notSignedIn) return nullptr;
    throw;
  }
}

std::optional<Residency> OstrelEnumerator::containerResidency() const {
  // A sub-folder identifier carries its residency; otherwise the identifier itself must be a
  // residency slug, and anything else yields nothing.
  if (auto folder = FinderFolders::parse(container_)) return Residency::fromSlug(folder->residency);
  return Residency::fromSlug(container_);
}

std::vector<fp::ItemPtr> OstrelEnumerator::workingSet() const {
  std::vector<fp::ItemPtr> items;
  for (Residency residency : workingSetResidencies) {
    auto listed = listedRecords(residency);
    // A signed-out residency is passed an empty record list rather than skipped.
    appendWorkingSet(items, residency, listed ? listed->records().files() : std::vector<VaultFile>());
  }
  return items;
}

void OstrelEnumerator::enumerateItems(fp::EnumerationObserver& observer, const fp::Page&) {
  // Work out the answer first, then speak to the observer once, outside any
  // handler, so that it hears exactly one ending.
  std::variant<std::vector<fp::ItemPtr>, fp::Error> answer;
  // Failures in the bridge-backed branches become an Error in answer, and are logged when they are
  // standard exceptions.
  if (container_ == fp::rootContainer) {
    std::vector<fp::ItemPtr> items;
    for (Residency residency : Residency::allCases()) items.push_back(std::make_shared<ResidencyFolderItem>(residency));
    answer = std::move(items);
  } else if (container_ == fp::workingSetContainer) {
    try {
      // A failure in any one residency fails the whole working-set listing.
      answer = workingSet();
    } catch (const std::exception& error) {
      platform::providerLog().error("enumerate working set failed: {}", error.what());
      answer = fileProviderError(error);
    } catch (...) {
      answer = unknownError();
    }
  } else if (container_ == fp::trashContainer) {
    answer = std::vector<fp::ItemPtr>();
  } else if (auto residency = containerResidency()) {
    auto folder = FinderFolders::parse(container_);
    std::string_view path = folder ? std::string_view(folder->path) : std::string_view();
    try {
      auto listed = listedRecords(*residency);
      // When signed out, the folder is listed from an empty record set rather than failing.
      if (listed) answer = listed->records().folderListing(*residency, path);
      else answer = folderListing(*residency, path, std::vector<VaultFileView>());
    } catch (const std::exception& error) {
      platform::providerLog().error("enumerate {} failed: {}", container_, error.what());
      answer = fileProviderError(error);
    } catch (...) {
      answer = unknownError();
    }
  } else {
    // An identifier that names no residency is reported as a missing item.
    answer = fp::Error::fileProvider(fp::errorCode::noSuchItem);
  }

  if (auto* items = std::get_if<std::vector<fp::ItemPtr>>(&answer)) {
    observer.didEnumerateItems(std::move(*items));
    observer.finishEnumeratingUpToPage(std::nullopt);
  } else {
    observer.finishEnumeratingWithError(std::get<fp::Error>(std::move(answer)));
  }
}

std::optional<fp::SyncAnchor> OstrelEnumerator::computeListingFingerprint() const {
  if (container_ == fp::rootContainer) return fp::SyncAnchor(rootAnchor);
  if (container_ == fp::trashContainer) return fp::SyncAnchor(trashAnchor);
  std::vector<Residency> residencies;
  if (container_ == fp::workingSetContainer) {
    residencies.assign(std::begin(workingSetResidencies), std::end(workingSetResidencies));
  } else if (auto residency = containerResidency()) {
    residencies.push_back(*residency);
  } else {
    return std::nullopt;
  }
  // Nothing (signed out) stands for an empty listing.
  std::vector<std::shared_ptr<const ResidencyReply>> listed;
  for (Residency residency : residencies) listed.push_back(listedRecords(residency));
  // A single signed-in residency uses the anchor cached on its decoded reply, which is computed at
  // most once per reply.
  if (residencies.size() == 1 && listed.front()) return listed.front()->anchor();
  // The same decoded replies make the same text.
  std::string key;
  for (std::size_t i = 0; i < residencies.size(); ++i) {
    // For example, slug a at generation 7 followed by a signed-out slug b gives "a:7;b-". Each
    // decode takes a new generation, so a changed reply never hits an old entry.
    key.append(residencies[i].slug()).push_back(listed[i] ? ':' : '-');
    if (listed[i]) key.append(std::to_string(listed[i]->generation())).push_back(';');
  }
  if (auto known = AnchorMemo::shared().find(key)) return known;

  ListingText text;
  // A signed-out residency still adds its "--slug" trailer, so its text differs from that of a
  // residency left out.
  for (std::size_t i = 0; i < residencies.size(); ++i) {
    if (listed[i]) text.add(residencies[i], listed[i]->records().files());
    else text.addViews(residencies[i], {});
  }
  fp::SyncAnchor anchor = text.digest();
  AnchorMemo::shared().store(std::move(key), anchor);
  return anchor;
}

std::optional<fp::SyncAnchor> OstrelEnumerator::listingFingerprint() {
  {
    std::lock_guard lock(cacheLock_);
    // A monotonic clock: a wall clock set back would keep a stale
    // fingerprint alive for as long as it was set back.
    if (cachedFingerprint_ && Clock::now() - cachedFingerprint_->at < cacheLifetime_) {
      return cachedFingerprint_->value;
    }
  }
  // Computed outside the lock, so two callers may both compute after expiry; the later store wins.
  std::optional<fp::SyncAnchor> computed = computeListingFingerprint();
  // No fingerprint is not cached, so an unrecognised container is checked again on each call.
  if (computed) {
    std::lock_guard lock(cacheLock_);
    cachedFingerprint_ = Fingerprint{*computed, Clock::now()};
  }
  return computed;
}

void OstrelEnumerator::currentSyncAnchor(std::function<void(std::optional<fp::SyncAnchor>)> completionHandler) {
  std::optional<fp::SyncAnchor> anchor;
  try {
    anchor = listingFingerprint();
  } catch (...) {
    anchor.reset();  // the host simply has no anchor yet
  }
  // The handler is called once, outside the try, so an exception it throws is not swallowed.
  completionHandler(std::move(anchor));
}

void OstrelEnumerator::enumerateChanges(fp::ChangeObserver& observer, const fp::SyncAnchor& anchor) {
  std::variant<fp::SyncAnchor, fp::Error> answer;
  try {
    std::optional<fp::SyncAnchor> current = listingFingerprint();
    // Any difference, including having no current anchor for an unrecognised container, is
    // reported as an expired anchor.
    if (current && *current == anchor) {
      answer = std::move(*current);
    } else {
      answer = fp::Error::fileProvider(fp::errorCode::syncAnchorExpired);
    }
  } catch (const BridgeError& error) {
    if (error.kind() == BridgeError::Kind::appNotRunning || error.isNotReady()) {
      // The host should wait for the app either way; it is told the app is
      // not running.
      answer = fileProviderError(BridgeError::appNotRunning());
    } else if (error.isClearing()) {
      // Clearing errors are passed on without being logged.
      answer = fileProviderError(error);
    } else {
      platform::providerLog().error("enumerateChanges {} failed: {}", container_, error.what());
      answer = fileProviderError(error);  // a payload case: passed on as it is
    }
  } catch (const std::exception& error) {
    platform::providerLog().error("enumerateChanges {} failed: {}", container_, error.what());
    answer = fileProviderError(error);
  } catch (...) {
    answer = unknownError();
  }

  if (auto* current = std::get_if<fp::SyncAnchor>(&answer)) {
    // A matching anchor ends the call with no changed items reported.
    observer.finishEnumeratingChangesUpToSyncAnchor(std::move(*current), false);
  } else {
    observer.finishEnumeratingWithError(std::get<fp::Error>(std::move(answer)));
  }
}

}  // namespace ostrel
