#include "host/daemon/mounted_domains.hpp"

#include "host/pending/pending_store.hpp"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <system_error>

#include "host/desktop/bookmarks.hpp"
#include "host/daemon/domain_state.hpp"
#include "host/vault/host_status.hpp"
#include "host/vault/safe_name.hpp"
#include "host/mount/stale_mount.hpp"
#include "platform/fileprovider/control_socket.hpp"
#include "platform/log.hpp"

namespace ostrel::host {
namespace fs = std::filesystem;
using platform::fileprovider::Domain;
using platform::fileprovider::Error;
using platform::fileprovider::RemovalMode;

namespace {

Error refusal(int code, std::string description) {
  return {platform::fileprovider::kControlSocketErrorDomain, code, std::move(description)};
}

Error notRegistered(const std::string& identifier) {
  return refusal(ENOENT, "no domain \"" + identifier + "\" is registered");
}

// A failed mount is tried again after this, doubled after each failure.
constexpr std::chrono::milliseconds firstRetry{1000};
constexpr std::chrono::milliseconds lastRetry{30000};

Error notMounted(const Domain& domain, const Error& why) {
  return refusal(EAGAIN, "\"" + domain.identifier + "\" is not mounted: " + platform::fileprovider::describe(why));
}

std::string folderName(const Domain& domain) {
  return domain.displayName.empty() ? domain.identifier : domain.displayName;
}

// Errors of a mount must not end the host, whatever it throws.
template <typename Call>
std::optional<Error> guarded(Call call) {
  try {
    return call();
  } catch (const std::exception& e) {
    return Error::fromException(e);
  } catch (...) {
    return refusal(EIO, "the mount failed unexpectedly");
  }
}

}  // namespace

std::optional<Error> invalidDomain(const Domain& domain) {
  // Both name folders (the mount point, the state and the cache), and both
  // reach the log.
  if (nameRefusal(domain.identifier) != 0) {
    return refusal(EINVAL, "a domain identifier must be a non-empty name of at most 255 bytes of UTF-8, "
                           "without \"/\" or control characters, and not \".\" or \"..\"");
  }
  if (!domain.displayName.empty() && nameRefusal(domain.displayName) != 0) {
    return refusal(EINVAL, "a domain display name must be at most 255 bytes of UTF-8, without \"/\" or "
                           "control characters, and not \".\" or \"..\"");
  }
  return std::nullopt;
}

fs::path preservationFolder(const fs::path& mountPoint, std::chrono::system_clock::time_point when) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  char stamp[32];
  // No colons: other systems and tools refuse them in file names.
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H.%M.%S", &local);
  std::string base = mountPoint.filename().string() + " (Preserved " + stamp;
  fs::path candidate = mountPoint.parent_path() / (base + ")");
  std::error_code ec;
  for (int n = 2; fs::exists(fs::symlink_status(candidate, ec)); ++n) {
    candidate = mountPoint.parent_path() / (base + " " + std::to_string(n) + ")");
  }
  return candidate;
}

MountedDomains::MountedDomains(ServeSettings settings, MountFactory factory)
    : settings_(std::move(settings)), factory_(std::move(factory)) {}

MountedDomains::~MountedDomains() { stopAll(); }

fs::path MountedDomains::mountPointOf(const Domain& domain) const {
  return settings_.mountRoot / folderName(domain);
}

std::optional<Error> MountedDomains::mount(Entry& entry) {
  std::shared_ptr<DomainMount> late;  // made after stopAll: stopped again at once
  auto failure = guarded([&]() -> std::optional<Error> {
    fs::path point = mountPointOf(entry.domain);
    // A killed host leaves a dead mount there on which every access fails,
    // creating the folder included: it is detached before anything else.
    if (auto problem = prepareMountPoint(point); !problem.empty()) return refusal(EIO, problem);
    std::shared_ptr<DomainMount> mount =
        factory_(entry.domain, MountSettings{.mountPoint = point,
                                             .cacheFolder = settings_.cacheFolder / entry.domain.identifier,
                                             .stateFolder = settings_.stateFolder / entry.domain.identifier,
                                             .changeInterval = settings_.changeInterval,
                                             .uploads = settings_.uploads,
                                             .cacheLimit = settings_.cacheLimit});
    if (!mount) return refusal(EIO, "no mount could be made for \"" + entry.domain.identifier + "\"");
    if (auto error = mount->start()) {
      mount->stop();
      return error;
    }
    platform::providerLog().info("mounted \"{}\" at {}", entry.domain.identifier, point.string());
    std::lock_guard lock(entriesLock_);
    if (stopped_) {
      late = std::move(mount);
      return refusal(ESHUTDOWN, "the host is stopping");
    }
    entry.mount = std::move(mount);
    entry.failure.reset();
    entry.retryDelay = std::chrono::milliseconds(0);
    return std::nullopt;
  });
  if (late) {
    guarded([&]() -> std::optional<Error> {
      late->stop();
      return std::nullopt;
    });
  }
  if (failure) {
    std::lock_guard lock(entriesLock_);
    entry.failure = failure;
    entry.retryDelay = std::clamp(entry.retryDelay * 2, firstRetry, lastRetry);
    entry.retryAt = std::chrono::steady_clock::now() + entry.retryDelay;
  }
  return failure;
}

MountedDomains::Entry* MountedDomains::claimLocked(std::unique_lock<std::mutex>& lock, const std::string& identifier,
                                                   Work work, std::optional<Error>& error) {
  for (;;) {
    auto found = std::find_if(entries_.begin(), entries_.end(),
                              [&](const Entry& entry) { return entry.domain.identifier == identifier; });
    if (found == entries_.end() || found->work == Work::removed) {
      error = notRegistered(identifier);
      return nullptr;
    }
    if (found->work == Work::removing) {
      // A preserving copy may take long; nobody waits behind it.
      error = refusal(EAGAIN, "\"" + identifier + "\" is being removed");
      return nullptr;
    }
    if (found->work == Work::none) {
      found->work = work;
      return &*found;
    }
    workEnded_.wait(lock);
  }
}

void MountedDomains::release(Entry& entry) {
  std::lock_guard lock(entriesLock_);
  entry.work = Work::none;
  workEnded_.notify_all();
}

std::optional<Error> MountedDomains::ensureMounted(Entry& entry, bool now) {
  std::shared_ptr<DomainMount> current;
  {
    std::lock_guard lock(entriesLock_);
    if (stopped_) return notMounted(entry.domain, refusal(ESHUTDOWN, "the host is stopping"));
    current = entry.mount;
  }
  if (current) {
    auto lost = guarded([&] { return current->lost(); });
    if (!lost) return std::nullopt;
    platform::providerLog().error("\"{}\" is not mounted any more: {}; mounting it again", entry.domain.identifier,
                                  platform::fileprovider::describe(*lost));
    {
      std::lock_guard lock(entriesLock_);
      entry.mount = nullptr;
      entry.failure = lost;
    }
    guarded([&]() -> std::optional<Error> {
      current->stop();
      return std::nullopt;
    });
    now = true;
  }
  {
    std::lock_guard lock(entriesLock_);
    if (!now && std::chrono::steady_clock::now() < entry.retryAt) {
      return notMounted(entry.domain, entry.failure.value_or(refusal(EAGAIN, "no mount was made yet")));
    }
  }
  if (auto error = mount(entry)) {
    platform::providerLog().error("cannot mount \"{}\": {} (code {})", entry.domain.identifier,
                                  platform::fileprovider::describe(*error), error->code);
    publishNotMounted(settings_.stateFolder / entry.domain.identifier, platform::fileprovider::describe(*error));
    return notMounted(entry.domain, *error);
  }
  return std::nullopt;
}

void MountedDomains::remount(bool now) {
  for (const Domain& domain : domains()) {
    Entry* entry = nullptr;
    std::optional<Error> refused;
    {
      // A mount under way is waited for, so what is asked next sees it.
      std::unique_lock lock(entriesLock_);
      entry = claimLocked(lock, domain.identifier, Work::mounting, refused);
    }
    if (!entry) continue;  // being removed, or gone
    ensureMounted(*entry, now);
    release(*entry);
  }
}

std::vector<MountedDomains::State> MountedDomains::states() const {
  std::vector<std::pair<State, std::shared_ptr<DomainMount>>> found;
  {
    std::lock_guard lock(entriesLock_);
    for (const Entry& entry : entries_) {
      if (entry.work == Work::adding || entry.work == Work::removed) continue;
      State state{entry.domain, std::nullopt};
      if (!entry.mount) {
        state.notMounted = notMounted(entry.domain, entry.failure.value_or(refusal(EAGAIN, "no mount was made yet")));
      }
      found.emplace_back(std::move(state), entry.mount);
    }
  }
  std::vector<State> states;
  for (auto& [state, mount] : found) {
    if (mount) {
      if (auto lost = guarded([&] { return mount->lost(); })) state.notMounted = notMounted(state.domain, *lost);
    }
    states.push_back(std::move(state));
  }
  return states;
}

std::vector<std::pair<Domain, Error>> MountedDomains::load() {
  std::vector<std::pair<Domain, Error>> failures;
  {
    std::lock_guard lock(entriesLock_);
    if (loaded_) return failures;
  }
  std::vector<Domain> saved = loadDomains(stateFile());
  std::lock_guard lock(entriesLock_);
  if (loaded_) return failures;  // another load came first
  loaded_ = true;
  for (const Domain& domain : saved) {
    if (auto invalid = invalidDomain(domain)) {
      failures.emplace_back(domain, *invalid);
      continue;
    }
    entries_.push_back(Entry{.domain = domain, .failure = refusal(EAGAIN, "it is not mounted yet")});
  }
  return failures;
}

std::vector<std::pair<Domain, Error>> MountedDomains::restore() {
  std::vector<std::pair<Domain, Error>> failures = load();
  for (const Domain& domain : domains()) {
    std::optional<Error> refused;
    Entry* entry = nullptr;
    {
      std::unique_lock lock(entriesLock_);
      entry = claimLocked(lock, domain.identifier, Work::mounting, refused);
    }
    if (!entry) continue;  // removed meanwhile
    bool mounted = false;
    {
      std::lock_guard lock(entriesLock_);
      mounted = entry->mount != nullptr;
    }
    if (!mounted) {  // else a request mounted it meanwhile
      if (auto error = mount(*entry)) {
        publishNotMounted(settings_.stateFolder / entry->domain.identifier, platform::fileprovider::describe(*error));
        failures.emplace_back(entry->domain, *error);
      }
    }
    release(*entry);
  }
  return failures;
}

std::vector<Domain> MountedDomains::registeredLocked(const Entry* adding, const Entry* removing) const {
  std::vector<Domain> list;
  for (const Entry& entry : entries_) {
    if (&entry == removing || entry.work == Work::removed) continue;
    if (entry.work == Work::adding && &entry != adding) continue;
    list.push_back(entry.domain);
  }
  return list;
}

std::vector<Domain> MountedDomains::domains() const {
  std::lock_guard lock(entriesLock_);
  return registeredLocked();
}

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
    unsaved = guarded([&]() -> std::optional<Error> {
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
    if (auto error = guarded([&]() -> std::optional<Error> {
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

std::shared_ptr<DomainMount> MountedDomains::runningMount(const Domain& domain, std::optional<Error>& error) {
  Entry* entry = nullptr;
  {
    std::unique_lock lock(entriesLock_);
    entry = claimLocked(lock, domain.identifier, Work::mounting, error);
  }
  if (!entry) return nullptr;
  // A signal is a good moment to try a failed mount again.
  std::shared_ptr<DomainMount> mount;
  if (!(error = ensureMounted(*entry, true))) {
    std::lock_guard lock(entriesLock_);
    mount = entry->mount;
  }
  release(*entry);
  return mount;
}

std::optional<Error> MountedDomains::signalEnumerator(const Domain& domain, const std::string& container) {
  std::optional<Error> error;
  std::shared_ptr<DomainMount> mount = runningMount(domain, error);
  if (!mount) return error;
  return guarded([&]() -> std::optional<Error> {
    mount->signalEnumerator(container);
    return std::nullopt;
  });
}

std::optional<Error> MountedDomains::errorResolved(const Domain& domain, const Error& resolved) {
  std::optional<Error> error;
  std::shared_ptr<DomainMount> mount = runningMount(domain, error);
  if (!mount) return error;
  return guarded([&]() -> std::optional<Error> {
    mount->errorResolved(resolved);
    return std::nullopt;
  });
}

std::shared_ptr<DomainMount> MountedDomains::mountHolding(const fs::path& path, fs::path& inside,
                                                          std::optional<Error>& error) {
  for (const Domain& domain : domains()) {
    fs::path relative = path.lexically_normal().lexically_relative(mountPointOf(domain));
    if (relative.empty() || *relative.begin() == "..") continue;
    inside = relative;
    return runningMount(domain, error);
  }
  error = refusal(ENOENT, "it is not inside a folder of a registered domain");
  return nullptr;
}

void MountedDomains::stopAll() {
  std::vector<std::shared_ptr<DomainMount>> mounts;
  {
    std::unique_lock lock(entriesLock_);
    stopped_ = true;
    // What requests are doing ends first; nothing new mounts meanwhile.
    workEnded_.wait(lock, [&] {
      return std::all_of(entries_.begin(), entries_.end(), [](const Entry& entry) { return entry.work == Work::none; });
    });
    for (Entry& entry : entries_) {
      if (entry.mount) mounts.push_back(std::move(entry.mount));
      entry.mount = nullptr;
    }
  }
  for (auto& mount : mounts) {
    try {
      mount->stop();
    } catch (const std::exception& e) {
      platform::providerLog().error("stopping a mount failed: {}", e.what());
    }
  }
}

}  // namespace ostrel::host
