#pragma once

// The registered domains of `ostrel-fphost serve` and their mounts: what the
// control socket's requests act on.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "host/mount/domain_mount.hpp"

namespace ostrel::host {

using MountFactory = std::function<std::unique_ptr<DomainMount>(const platform::fileprovider::Domain&,
                                                                MountSettings)>;

struct ServeSettings {
  std::filesystem::path mountRoot{};    // each domain at <mountRoot>/<display name>
  std::filesystem::path stateFolder{};  // domains.json, and <identifier>/ per domain
  std::filesystem::path cacheFolder{};  // <identifier>/ per domain
  std::chrono::milliseconds changeInterval{2000};
  unsigned uploads = 4;  // per domain
  bool bookmarks = false;  // a new domain's folder goes into the file managers' sidebars
  std::optional<std::uint64_t> cacheLimit{};  // of each domain's content cache; none: its default
};

class MountedDomains {
 public:
  using Error = platform::fileprovider::Error;
  using Domain = platform::fileprovider::Domain;

  MountedDomains(ServeSettings settings, MountFactory factory);
  // Stops every mount.
  ~MountedDomains();
  MountedDomains(const MountedDomains&) = delete;
  MountedDomains& operator=(const MountedDomains&) = delete;

  // Takes in the domains of the state file without mounting them, so that
  // requests answered before they are mounted already know them; the
  // domains that cannot be served come back for the log. Throws when the
  // state file cannot be read.
  std::vector<std::pair<Domain, Error>> load();
  // Mounts the domains of the state file (loading it first unless load()
  // did). A domain whose mount fails stays registered (the cause may pass,
  // and it is tried again); the errors come back for the log.
  std::vector<std::pair<Domain, Error>> restore();

  std::vector<Domain> domains() const;
  // A registered domain and, while it is not mounted, why.
  struct State {
    Domain domain{};
    std::optional<Error> notMounted{};
  };
  std::vector<State> states() const;
  // Adding a registered domain mounts it again when it is not mounted.
  std::optional<Error> add(const Domain& domain);
  // Preserves by mode first and forgets the domain only once that worked, so
  // a failed copy never costs the user's files.
  std::variant<std::optional<std::filesystem::path>, Error> remove(
      const Domain& domain, platform::fileprovider::RemovalMode mode);
  std::optional<Error> signalEnumerator(const Domain& domain, const std::string& container);
  std::optional<Error> errorResolved(const Domain& domain, const Error& error);
  // The serving mount whose folder holds the absolute `path`, with the path
  // inside it; else null and why (ENOENT: in no domain's folder).
  std::shared_ptr<DomainMount> mountHolding(const std::filesystem::path& path, std::filesystem::path& inside,
                                            std::optional<Error>& error);

  // Mounts again what is not mounted: at once a mount that ended without
  // being stopped, and a failed one once its retry time has come (sooner
  // with `now`). The serving loop calls it every few seconds.
  void remount(bool now = false);

  // Unmounts everything; the registrations stay in the state file.
  void stopAll();

  std::filesystem::path stateFile() const { return settings_.stateFolder / "domains.json"; }
  std::filesystem::path mountPointOf(const Domain& domain) const;

 private:
  // What one request does to an entry without the lock. Another request
  // for the same domain waits while it is added or mounted, and is answered
  // at once while it is removed.
  enum class Work { none, adding, mounting, removing, removed };
  struct Entry {
    Domain domain{};
    std::shared_ptr<DomainMount> mount{};  // null while not mounted
    std::optional<Error> failure{};        // why it is not mounted
    std::chrono::steady_clock::time_point retryAt{};
    std::chrono::milliseconds retryDelay{0};
    Work work = Work::none;
  };

  // By the request that claimed the entry, with no lock held.
  std::optional<Error> mount(Entry& entry);
  // Mounts the registered domain again unless it serves, by the request
  // that claimed it. Its error when it is not mounted afterwards.
  std::optional<Error> ensureMounted(Entry& entry, bool now);
  // Claims the registered domain for `work` once nobody adds or mounts it;
  // null and why when there is none or it is being removed.
  Entry* claimLocked(std::unique_lock<std::mutex>& lock, const std::string& identifier, Work work,
                     std::optional<Error>& error);
  void release(Entry& entry);
  std::shared_ptr<DomainMount> runningMount(const Domain& domain, std::optional<Error>& error);
  // What the state file holds: neither what is being added nor what is gone.
  std::vector<Domain> registeredLocked(const Entry* adding = nullptr, const Entry* removing = nullptr) const;

  ServeSettings settings_;
  MountFactory factory_;
  // Lock order: saveLock_ before entriesLock_. saveLock_ keeps the writes of
  // the state file in the order of the changes they publish, and is held
  // only across writing it. entriesLock_ is never held during I/O: mounting,
  // preserving and removing folders run with the entry claimed instead.
  std::mutex saveLock_;
  mutable std::mutex entriesLock_;
  std::condition_variable workEnded_;  // with entriesLock_
  // Registration order; a list, so a claimed entry stays put while others
  // come and go. Guarded by entriesLock_, each entry's fields too.
  std::list<Entry> entries_;
  bool stopped_ = false;  // guarded by entriesLock_; nothing mounts after stopAll
  bool loaded_ = false;   // guarded by entriesLock_
};

// Why a domain cannot be served as given, or nothing. Identifiers and display
// names become path components, so neither may climb out of its folder.
std::optional<platform::fileprovider::Error> invalidDomain(const platform::fileprovider::Domain& domain);

// Where removal keeps a domain's files: beside its mount point, named after
// it and the time, never an existing path.
std::filesystem::path preservationFolder(const std::filesystem::path& mountPoint,
                                         std::chrono::system_clock::time_point when);

}  // namespace ostrel::host
