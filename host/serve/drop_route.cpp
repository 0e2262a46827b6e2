#include "host/serve/drop_route.hpp"

#include "host/serve/conflict_name.hpp"
#include "host/serve/host_error.hpp"
#include "host/serve/local_recovery.hpp"
#include "host/serve/recovery_policy.hpp"

namespace ostrel::host {

namespace fp = platform::fileprovider;
namespace fs = std::filesystem;

DropRoute::DropRoute(ExtensionCalls& calls, ListingCache& listings, InodeTable& inodes, ContentCache& cache,
                     const NewFolders& folders, WriteBack& writeBack, Lister list,
                     const std::function<void()>& vaultChanged, const UserNoticeSink& userNotice)
    : calls_(calls),
      listings_(listings),
      inodes_(inodes),
      folders_(folders),
      writeBack_(writeBack),
      list_(std::move(list)),
      vaultChanged_(vaultChanged),
      userNotice_(userNotice),
      uploadedContents_(cache) {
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

Outcome<fp::ItemPtr> DropRoute::send(const FileUpload::Send& send, const LocalFileRecord& record,
                                     const fs::path& data) {
  // A folder that cannot be listed now is not waited for: the companion app
  // answers the upload.
  auto listing = list_(record.parent);
  if (!listing && calls_.unreachable() && calls_.answers()) listing = list_(record.parent);
  if (listing && (*listing.value)->find(record.name)) {
    if (vaultChanged_) vaultChanged_();  // the change checker gives it a name of its own
    return Outcome<fp::ItemPtr>::failure(hostError(
        HostErrorCode::nameTaken, "The vault already has a file named \u201C" + record.name + "\u201D."));
  }
  return answered(record, send(record, data));
}

Outcome<fp::ItemPtr> DropRoute::answered(const LocalFileRecord& record, Outcome<fp::ItemPtr> outcome) {
  if (!outcome.error || !isExcluded(*outcome.error)) return outcome;
  const std::string sentence = sentenceOf(*outcome.error);
  if (refusedForAvailability(sentence, record.name) && !calls_.unreachable() && calls_.answers()) {
    // It answers again already: no outage will end to offer the file again.
    return Outcome<fp::ItemPtr>::failure(fp::Error::fileProvider(fp::errorCode::serverUnreachable, sentence));
  }
  if (userNotice_) userNotice_(UserNotice::dropRefused(record.name, sentence));
  return outcome;
}

Outcome<fp::ItemPtr> DropRoute::stored(const LocalFileRecord& record, std::int64_t size) {
  auto folder = listings_.ensure(record.parent);
  if (!folder) {
    return Outcome<fp::ItemPtr>::failure(fp::Error{
        .domain = std::string(fp::systemErrorDomain), .code = folder.error,
        .localizedDescription = "The folder cannot be listed to look for \u201C" + record.name + "\u201D in the vault."});
  }
  return {.value = storedBeforeStop(**folder.value, record.name, size)};
}

void DropRoute::landed(const WriteBack::Landed& landed) {
  uploadedContents_.landed(landed.item);
  Ino ino = landed.keptNumber ? landed.ino : inodes_.assign(landed.item);
  listings_.place(landed.record.parent, Child{.name = landed.record.name, .ino = ino, .item = landed.item},
                  folders_.contains(landed.record.parent));
  // From the upload thread: the kernel asks again for what it holds (now
  // read-only, with the vault's size and date).
  if (landed.keptNumber) {
    notifier_->inodeChanged(landed.ino);
  } else if (auto parent = inodes_.find(landed.record.parent)) {
    notifier_->entryChanged(*parent, landed.record.name);
  }
  if (vaultChanged_) vaultChanged_();
}

void DropRoute::afterRefresh() {
  uploadedContents_.settle(inodes_);
  settleNames();
  if (recoveryDue_.exchange(false)) writeBack_.retryAfterOutage();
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
