// Adding a domain and removing it: the entry claimed under the table's
// lock, the mount, the preserving copy and the folders' removal without it.

#include "host/daemon/mounted_domains.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "host/desktop/bookmarks.hpp"
#include "host/daemon/domain_errors.hpp"
#include "host/daemon/domain_state.hpp"
#include "host/pending/pending_store.hpp"
#include "platform/log.hpp"

namespace ostrel::host {
namespace fs = std::filesystem;
using platform::fileprovider::Domain;
using platform::fileprovider::Error;
using platform::fileprovider::RemovalMode;

std::optional<Error> MountedDomains::add(const Domain& domain) {
  if (auto invalid = invalidDomain(domain)) return invalid;
  Entry* entry = nullptr;
  bool registered = false;
  {
    std::unique_lock lock(entriesLock_);
    for (;;) {
      auto found = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& candidate) {
        return candidate.domain.identifier == domain.identifier ||
               mountPointOf(candidate.domain) == mountPointOf(domain);
      });
      if (found == entries_.end()) {
        entries_.push_back(Entry{.domain = domain, .work = Work::adding});
        entry = &entries_.back();
        break;
      }
      if (found->work == Work::removing && found->domain.identifier == domain.identifier) {
        return refusal(EAGAIN, "\"" + domain.identifier + "\" is being removed");
      }
      if (found->work == Work::none || found->work == Work::removing) {
        if (found->domain.identifier != domain.identifier) {
          return refusal(EEXIST, "the domain \"" + found->domain.identifier + "\" is already mounted at " +
                                     mountPointOf(domain).string());
        }
        found->work = Work::mounting;
        entry = &*found;
        registered = true;
        break;
      }
      // Added, mounted or removed by another request: its outcome decides.
      workEnded_.wait(lock);
    }
  }
  if (registered) {
    // Adding again only mounts again what does not serve.
    auto error = ensureMounted(*entry, true);
    release(*entry);
    return error;
  }

  auto forget = [&] {
    std::lock_guard lock(entriesLock_);
    entries_.remove_if([&](const Entry& candidate) { return &candidate == entry; });
    workEnded_.notify_all();
  };
  if (auto error = mount(*entry)) {
    forget();
    return error;
  }
  std::optional<Error> unsaved;
  {
    std::lock_guard save(saveLock_);
    std::vector<Domain> list;
    {
      std::lock_guard lock(entriesLock_);
      list = registeredLocked(entry);
    }
    unsaved = caughtAsError([&]() -> std::optional<Error> {
      saveDomains(stateFile(), list);
      return std::nullopt;
    });
    // Published before the lock goes, so the next write of the state file has it.
    if (!unsaved) release(*entry);
  }
  if (unsaved) {
    std::shared_ptr<DomainMount> made;
    {
      std::lock_guard lock(entriesLock_);
      made = entry->mount;
    }
    forget();
    if (made) made->stop();
    return unsaved;
  }
  if (settings_.bookmarks) desktop::addBookmark(desktop::userBookmarkFiles(), mountPointOf(domain), folderName(domain));
  return std::nullopt;
}

std::variant<std::optional<fs::path>, Error> MountedDomains::remove(const Domain& domain,
                                                                    RemovalMode mode) {
  if (mode != RemovalMode::removeAll && mode != RemovalMode::preserveDirtyUserData &&
      mode != RemovalMode::preserveDownloadedUserData) {
    return refusal(EINVAL, "the removal mode must be 1 or 2");
  }
  Entry* entry = nullptr;
  std::shared_ptr<DomainMount> mount;
  {
    std::unique_lock lock(entriesLock_);
    std::optional<Error> refused;
    entry = claimLocked(lock, domain.identifier, Work::removing, refused);
    if (!entry) return *refused;
    mount = entry->mount;
  }
  const Domain registered = entry->domain;

  std::optional<fs::path> preservedAt;
  if (mode != RemovalMode::removeAll && !mount) {
    release(*entry);
    return refusal(EAGAIN, "\"" + domain.identifier +
                               "\" is not mounted, so its files cannot be preserved; "
                               "remove it again once it is mounted");
  }
  if (mount) {
    // Even a removal that keeps nothing keeps the files the vault does not
    // have yet: they exist nowhere else.
    RemovalMode keep = mode == RemovalMode::removeAll ? RemovalMode::preserveDirtyUserData : mode;
    fs::path destination = preservationFolder(mountPointOf(registered), std::chrono::system_clock::now());
    try {
      preservedAt = mount->preserve(keep, destination);
    } catch (const std::exception& e) {
      release(*entry);
      return Error::fromException(e);
    }
  }

  {
    std::lock_guard save(saveLock_);
    std::vector<Domain> rest;
    {
      std::lock_guard lock(entriesLock_);
      rest = registeredLocked(nullptr, entry);
    }
    if (auto error = caughtAsError([&]() -> std::optional<Error> {
          saveDomains(stateFile(), rest);
          return std::nullopt;
        })) {
      release(*entry);
      return *error;
    }
    // Gone from every answer now; it stays claimed until its folders are,
    // so a new registration of it cannot meet them.
    std::lock_guard lock(entriesLock_);
    entry->work = Work::removed;
    entry->mount = nullptr;
  }
  if (mount) mount->stop();
  // What removal keeps was copied out above; the rest belongs to nobody now.
  std::error_code ec;
  fs::remove_all(settings_.cacheFolder / registered.identifier, ec);
  fs::remove_all(settings_.cacheFolder / (registered.identifier + ".downloads"), ec);
  const fs::path state = settings_.stateFolder / registered.identifier;
  if (mount) {
    fs::remove_all(state, ec);
  } else {
    // Nothing could copy the pending area out; it stays for a later
    // registration of the same domain to pick up.
    for (const auto& file : fs::directory_iterator(state, ec)) {
      if (file.path() != pendingFolder(state)) fs::remove_all(file.path(), ec);
    }
  }
  fs::remove(mountPointOf(registered), ec);  // only when empty: never the user's files
  if (settings_.bookmarks) desktop::removeBookmark(desktop::userBookmarkFiles(), mountPointOf(registered));
  {
    std::lock_guard lock(entriesLock_);
    entries_.remove_if([&](const Entry& candidate) { return &candidate == entry; });
    workEnded_.notify_all();
  }
  platform::providerLog().info("removed \"{}\"{}", registered.identifier,
                               preservedAt ? ", kept files at " + preservedAt->string() : "");
  return preservedAt;
}

}  // namespace ostrel::host
