/*
 * Keeps the list of registered domains, each with its mount, its last failure and its retry
 * schedule, and lets concurrent requests act on one domain at a time. A request claims an entry
 * under entriesLock_ by setting its work. It then drops the lock for the slow part, such as
 * preparing the mount point or starting or stopping a mount, and finally releases the entry, which
 * wakes everyone waiting on workEnded_. Failed mounts stay registered and are retried by remount()
 * with a delay that doubles after each failure. stopAll() sets stopped_, so no mount made
 * afterwards survives.
 */
#include "host/daemon/mounted_domains.hpp"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <system_error>

#include "host/daemon/domain_errors.hpp"
#include "host/daemon/domain_state.hpp"
#include "host/vault/host_status.hpp"
#include "host/vault/safe_name.hpp"
#include "host/mount/stale_mount.hpp"
#include "platform/log.hpp"

namespace ostrel::host {
namespace fs = std::filesystem;
using platform::fileprovider::Domain;
using platform::fileprovider::Error;
using platform::fileprovider::RemovalMode;

namespace {

// A failed mount is tried again after this, doubled after each failure.
constexpr std::chrono::milliseconds firstRetry{1000};
constexpr std::chrono::milliseconds lastRetry{30000};

}  // namespace

std::optional<Error> invalidDomain(const Domain& domain) {
  // Both name folders (the mount point, the state and the cache), and both
  // reach the log.
  if (nameRefusal(domain.identifier) != 0) {
    return refusal(EINVAL, "a domain identifier must be a non-empty name of at most 255 bytes of UTF-8, "
                           "without \"/\" or control characters, and not \".\" or \"..\"");
  }
  // An empty display name is not checked, because folderName then uses the identifier instead.
  if (!domain.displayName.empty() && nameRefusal(domain.displayName) != 0) {
    return refusal(EINVAL, "a domain display name must be at most 255 bytes of UTF-8, without \"/\" or "
                           "control characters, and not \".\" or \"..\"");
  }
  return std::nullopt;
}

// Example: for mount point /m/Notes the first candidate is "/m/Notes (Preserved <stamp>)". If that
// name exists, even as a dangling symlink since symlink_status does not follow links, the next
// candidates are "/m/Notes (Preserved <stamp> 2)", then " 3)", and so on.
fs::path preservationFolder(const fs::path& mountPoint, std::chrono::system_clock::time_point when) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  // The stamp format "%Y-%m-%d %H.%M.%S" yields 19 characters, well within 32.
  char stamp[32];
  // No colons: other systems and tools refuse them in file names.
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H.%M.%S", &local);
  std::string base = mountPoint.filename().string() + " (Preserved " + stamp;
  fs::path candidate = mountPoint.parent_path() / (base + ")");
  std::error_code ec;
  // An error from symlink_status leaves a status that exists() reports as false, so the loop stops
  // at that candidate.
  for (int n = 2; fs::exists(fs::symlink_status(candidate, ec)); ++n) {
    candidate = mountPoint.parent_path() / (base + " " + std::to_string(n) + ")");
  }
  return candidate;
}

MountedDomains::MountedDomains(ServeSettings settings, MountFactory factory)
    : settings_(std::move(settings)), factory_(std::move(factory)) {}

// Destruction waits, as stopAll does, for requests that hold an entry before it stops the mounts.
MountedDomains::~MountedDomains() { stopAll(); }

fs::path MountedDomains::mountPointOf(const Domain& domain) const {
  return settings_.mountRoot / folderName(domain);
}

std::optional<Error> MountedDomains::mount(Entry& entry) {
  std::shared_ptr<DomainMount> late;  // made after stopAll: stopped again at once
  // All of the work runs inside caughtAsError, so an exception from the factory, start() or the
  // filesystem becomes the failure that is returned and recorded below.
  auto failure = caughtAsError([&]() -> std::optional<Error> {
    fs::path point = mountPointOf(entry.domain);
    // A killed host leaves a dead mount there on which every access fails,
    // creating the folder included: it is detached before anything else.
    if (auto problem = prepareMountPoint(point); !problem.empty()) return refusal(EIO, problem);
    // Cache and state go in subfolders named by identifier, while the mount point is named by
    // folderName.
    std::shared_ptr<DomainMount> mount =
        factory_(entry.domain, MountSettings{.mountPoint = point,
                                             .cacheFolder = settings_.cacheFolder / entry.domain.identifier,
                                             .stateFolder = settings_.stateFolder / entry.domain.identifier,
                                             .changeInterval = settings_.changeInterval,
                                             .uploads = settings_.uploads,
                                             .cacheLimit = settings_.cacheLimit});
    if (!mount) return refusal(EIO, "no mount could be made for \"" + entry.domain.identifier + "\"");
    // A mount whose start fails is stopped before its error is returned, so nothing it began is
    // left running.
    if (auto error = mount->start()) {
      mount->stop();
      return error;
    }
    platform::providerLog().info("mounted \"{}\" at {}", entry.domain.identifier, point.string());
    // The lock is taken only now, after the slow start, and stopped_ is checked under it. A mount
    // finished after stopAll is handed to late and stopped once the lock is gone.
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
    caughtAsError([&]() -> std::optional<Error> {
      late->stop();
      return std::nullopt;
    });
  }
  if (failure) {
    std::lock_guard lock(entriesLock_);
    entry.failure = failure;
    // Worked example: retryDelay starts at 0, so the first failure waits 1000 ms, then 2000, 4000,
    // 8000 and 16000. From the sixth failure on the wait is 30000, since 32000 is clamped down. A
    // success resets the delay to 0.
    entry.retryDelay = std::clamp(entry.retryDelay * 2, firstRetry, lastRetry);
    entry.retryAt = std::chrono::steady_clock::now() + entry.retryDelay;
  }
  return failure;
}

// Loops because wait() drops the lock: after each wake-up the entry is looked up again, since it
// may have been removed or claimed meanwhile. Entries are held in a std::list, so the returned
// pointer stays valid while other entries are added or erased.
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
    // Waits for the adding or mounting work on this entry to end; release() sends the
    // notification.
    workEnded_.wait(lock);
  }
}

void MountedDomains::release(Entry& entry) {
  std::lock_guard lock(entriesLock_);
  // notify_all, because waiters for different domains and stopAll all share this one condition
  // variable.
  entry.work = Work::none;
  workEnded_.notify_all();
}

std::optional<Error> MountedDomains::ensureMounted(Entry& entry, bool now) {
  std::shared_ptr<DomainMount> current;
  {
    std::lock_guard lock(entriesLock_);
    // After stopAll nothing is mounted again, and callers get a not-mounted error carrying
    // ESHUTDOWN.
    if (stopped_) return notMounted(entry.domain, refusal(ESHUTDOWN, "the host is stopping"));
    current = entry.mount;
  }
  if (current) {
    // lost() is called without the lock on a copy of the shared pointer, so the mount stays alive
    // for the call whatever happens to the entry's field.
    auto lost = caughtAsError([&] { return current->lost(); });
    if (!lost) return std::nullopt;
    platform::providerLog().error("\"{}\" is not mounted any more: {}; mounting it again", entry.domain.identifier,
                                  platform::fileprovider::describe(*lost));
    {
      std::lock_guard lock(entriesLock_);
      // The entry forgets the mount and records why before the mount is stopped, so states()
      // already reports it as not mounted.
      entry.mount = nullptr;
      entry.failure = lost;
    }
    caughtAsError([&]() -> std::optional<Error> {
      current->stop();
      return std::nullopt;
    });
    // A lost mount is mounted again at once, ignoring the retry time.
    now = true;
  }
  {
    std::lock_guard lock(entriesLock_);
    // Without now, a failed domain is not retried before retryAt. The caller gets the recorded
    // failure instead, or "no mount was made yet" when none is recorded.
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
  // Iterates a snapshot from domains(). Domains added during the pass wait for the next pass, and
  // ones removed meanwhile fail to claim and are skipped.
  for (const Domain& domain : domains()) {
    Entry* entry = nullptr;
    std::optional<Error> refused;
    {
      // A mount under way is waited for, so what is asked next sees it.
      std::unique_lock lock(entriesLock_);
      entry = claimLocked(lock, domain.identifier, Work::mounting, refused);
    }
    if (!entry) continue;  // being removed, or gone
    // The result is dropped; a failed mount is already logged and recorded in the entry by
    // ensureMounted and mount.
    ensureMounted(*entry, now);
    release(*entry);
  }
}

std::vector<MountedDomains::State> MountedDomains::states() const {
  // Mount pointers are copied under the lock, and lost() is asked only after the lock is released,
  // keeping calls into mounts out of it.
  std::vector<std::pair<State, std::shared_ptr<DomainMount>>> found;
  {
    std::lock_guard lock(entriesLock_);
    for (const Entry& entry : entries_) {
      // Entries being added are not registered yet and removed ones are gone, so neither is
      // reported.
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
      if (auto lost = caughtAsError([&] { return mount->lost(); })) state.notMounted = notMounted(state.domain, *lost);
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
  // The state file is read with no lock held; if reading throws, loaded_ stays false and a later
  // call can try again.
  std::vector<Domain> saved = loadDomains(stateFile());
  std::lock_guard lock(entriesLock_);
  if (loaded_) return failures;  // another load came first
  loaded_ = true;
  for (const Domain& domain : saved) {
    // Invalid saved domains are reported and left out of entries_, so they are never mounted.
    if (auto invalid = invalidDomain(domain)) {
      failures.emplace_back(domain, *invalid);
      continue;
    }
    // The initial failure gives states() a reason while the domain waits for its first mount;
    // retryAt keeps its default, so remount does not hold the domain back.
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
      // Checked under the lock after claiming, because a request may have mounted the domain
      // between load() and this claim.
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

// adding includes the one entry being added and removing leaves out the one being removed, so a
// caller can list the domains as they will be after its change.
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

// Claims the entry as mounting and calls ensureMounted with now set, so a failed domain is retried
// without waiting for retryAt. Returns null and sets error when the domain is unregistered, being
// removed or still not mounted.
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
  // Only the call into the mount runs here; runningMount has already released the claim, so that
  // call holds no entry.
  return caughtAsError([&]() -> std::optional<Error> {
    mount->signalEnumerator(container);
    return std::nullopt;
  });
}

std::optional<Error> MountedDomains::errorResolved(const Domain& domain, const Error& resolved) {
  std::optional<Error> error;
  std::shared_ptr<DomainMount> mount = runningMount(domain, error);
  if (!mount) return error;
  return caughtAsError([&]() -> std::optional<Error> {
    mount->errorResolved(resolved);
    return std::nullopt;
  });
}

std::shared_ptr<DomainMount> MountedDomains::mountHolding(const fs::path& path, fs::path& inside,
                                                          std::optional<Error>& error) {
  for (const Domain& domain : domains()) {
    // The path is normalized first, so forms with "." or ".." components land in the right domain.
    // A path lexically_relative cannot relate yields empty, one leaving the folder starts with
    // "..", and the mount point itself gives ".".
    fs::path relative = path.lexically_normal().lexically_relative(mountPointOf(domain));
    if (relative.empty() || *relative.begin() == "..") continue;
    inside = relative;
    // The first matching domain wins, in registration order.
    return runningMount(domain, error);
  }
  error = refusal(ENOENT, "it is not inside a folder of a registered domain");
  return nullptr;
}

void MountedDomains::stopAll() {
  std::vector<std::shared_ptr<DomainMount>> mounts;
  {
    std::unique_lock lock(entriesLock_);
    // stopped_ is set before waiting, so a mount finishing during the wait is stopped at once by
    // mount() and no new one is kept.
    stopped_ = true;
    // What requests are doing ends first; nothing new mounts meanwhile.
    workEnded_.wait(lock, [&] {
      return std::all_of(entries_.begin(), entries_.end(), [](const Entry& entry) { return entry.work == Work::none; });
    });
    for (Entry& entry : entries_) {
      // The mounts are moved out under the lock and stopped outside it; a failing stop is logged,
      // and the remaining mounts are still stopped.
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
