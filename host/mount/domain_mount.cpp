#include "host/mount/domain_mount.hpp"

#include <mutex>

#include "extension/provider/ostrel_file_provider.hpp"
#include "host/mount/fuse_session.hpp"
#include "host/mount/ops/dir_handle.hpp"
#include "host/mount/ops/file_handles.hpp"
#include "host/mount/ops/operations.hpp"
#include "host/content/content_cache.hpp"
#include "host/vault/host_error.hpp"
#include "host/vault/host_status.hpp"
#include "host/mount/periodic_thread.hpp"
#include "host/mount/request_pool.hpp"
#include "host/mount/stale_mount.hpp"
#include "host/tree/vault_tree.hpp"
#include "platform/log.hpp"

namespace ostrel::host {

namespace fp = platform::fileprovider;

namespace {

// No thread of the session waits on the companion app (the request pool
// does), so libfuse's ten serve every cached answer and write at once.
constexpr unsigned sessionThreads = 10;
// Lookups, listings, opens and reads that may wait on the companion app:
// enough that a walk of "Cloud only" folders and a few files downloading
// do not queue behind one slow answer, few enough that a companion app
// that stops answering holds no more threads than these until its first
// request times out (what waits meanwhile is queued, and fails at once
// after it).
constexpr unsigned requestThreads = 16;
// A change check lists whole residencies; it may use at most a fifth of a
// core, however large the vault.
constexpr unsigned changeCheckStretch = 4;
fp::Error mountFailed(std::string sentence) { return hostError(HostErrorCode::mountFailed, std::move(sentence)); }

std::filesystem::path downloadsFolderOf(const MountSettings& settings) {
  if (!settings.downloadsFolder.empty()) return settings.downloadsFolder;
  std::filesystem::path folder = settings.cacheFolder;
  folder += ".downloads";
  return folder;
}

class SessionNotifier final : public KernelNotifier {
 public:
  explicit SessionNotifier(FuseSession& session) : session_(session) {}
  void entryChanged(Ino parent, const std::string& name) override { session_.invalidateEntry(parent, name); }
  void inodeChanged(Ino ino) override { session_.invalidateInode(ino); }

 private:
  FuseSession& session_;
};

class FuseDomainMount final : public DomainMount {
 public:
  FuseDomainMount(const fp::Domain& domain, MountSettings settings)
      : domain_(domain), settings_(std::move(settings)),
        extension_(std::make_shared<OstrelFileProvider>(domain)) {}

  ~FuseDomainMount() override { stop(); }

  std::optional<fp::Error> start() override {
    std::lock_guard lock(lifecycle_);
    if (session_) return std::nullopt;
    try {
      if (auto problem = prepareMountPoint(settings_.mountPoint); !problem.empty()) return mountFailed(problem);
      tree_.reset();
      makeTree();
      pool_ = std::make_unique<RequestPool>(requestThreads);
      context_ = OpsContext{.tree = tree_.get(), .files = &files_, .dirs = &dirs_, .pool = pool_.get()};
      changeChecker_ = std::make_unique<PeriodicThread>(settings_.changeInterval, [this] { check(); },
                                                        changeCheckStretch);
      // Set before the first request can come; it only wakes a thread, so
      // it is safe from a request handler.
      tree_->onVaultChanged([this] {
        tree_->forgetEnumerators();
        changeChecker_->poke();
      });
      session_ = std::make_unique<FuseSession>(settings_.mountPoint, operations(), &context_,
                                               "fsname=ostrel,subtype=ostrel,default_permissions");
      session_->start(sessionThreads);
      notifier_ = std::make_unique<SessionNotifier>(*session_);
      tree_->start(*notifier_);
      changeChecker_->start();
      platform::providerLog().info("mounted {} at {}", domain_.identifier, settings_.mountPoint.string());
      return std::nullopt;
    } catch (const std::exception& error) {
      teardown();
      return mountFailed(std::string("cannot mount ") + settings_.mountPoint.string() + ": " + error.what());
    }
  }

  void stop() override {
    std::lock_guard lock(lifecycle_);
    if (!session_) return;
    teardown();
    platform::providerLog().info("unmounted {}", domain_.identifier);
  }

  std::optional<fp::Error> lost() override {
    std::lock_guard lock(lifecycle_);
    if (!session_ || !session_->endedOutside()) return std::nullopt;
    return mountFailed("the mount at " + settings_.mountPoint.string() + " was detached from outside");
  }

  void signalEnumerator(const std::string&) override {
    // Every listed container is asked; the anchors make that cheap.
    std::lock_guard lock(lifecycle_);
    if (tree_) tree_->forgetEnumerators();
    if (changeChecker_) changeChecker_->poke();
  }

  void errorResolved(const fp::Error&) override {
    std::lock_guard lock(lifecycle_);
    if (!tree_) return;
    tree_->resolveErrors();
    if (changeChecker_) changeChecker_->poke();
  }

  std::optional<std::filesystem::path> preserve(fp::RemovalMode mode,
                                                const std::filesystem::path& destination) override {
    VaultTree* tree = nullptr;
    {
      std::lock_guard lock(lifecycle_);
      if (!tree_) {
        // Never mounted in this process: the cache of an earlier run is still there.
        makeTree();
      }
      tree = tree_.get();
    }
    // A copy of gigabytes runs without the lock, so states and signals
    // are answered meanwhile; the tree lives as long as this mount.
    return tree->preserve(mode, destination);
  }

  EvictionResult evict(const std::filesystem::path& inside) override {
    VaultTree* tree = nullptr;
    {
      std::lock_guard lock(lifecycle_);
      if (session_) tree = tree_.get();
    }
    // The tree lives as long as this mount; the lock is not held across
    // the lookups, which may ask the extension.
    if (!tree) return EvictionResult{.error = EAGAIN, .sentence = "the folder is not mounted"};
    return tree->evict(inside);
  }

 private:
  // The change checker's thread; nothing may escape it.
  void check() {
    try {
      tree_->refresh();
      if (status_) status_->publish(tree_->status());
    } catch (const std::exception& error) {
      platform::providerLog().error("refreshing {} failed: {}", domain_.identifier, error.what());
    }
  }

  void makeTree() {
    cache_ = std::make_unique<ContentCache>(settings_.cacheFolder,
                                            settings_.cacheLimit.value_or(defaultCacheLimit(settings_.cacheFolder)));
    // Without a state folder there is nowhere to keep new files: read-only.
    WriteSettings writes{.concurrentUploads = settings_.uploads};
    if (!settings_.stateFolder.empty()) {
      writes.pendingFolder = pendingFolder(settings_.stateFolder);
      status_ = std::make_unique<HostStatusFile>(settings_.stateFolder);
    }
    tree_ = std::make_unique<VaultTree>(extension_, *cache_, writes,
                                        FetchSettings{.downloadsFolder = downloadsFolderOf(settings_)});
    if (settings_.notices) tree_->onUserNotice(settings_.notices);
  }

  // Order matters: no check or upload may notify a session that is gone,
  // and the session ends only once no read waits for a download. The tree
  // and the cache stay, so that a removal may stop first and preserve after.
  void teardown() {
    if (changeChecker_) changeChecker_->stop();
    if (tree_) tree_->stop();
    // Downloads are cancelled, so what the pool waits for ends; what is
    // still queued is answered with EIO, as is what comes after.
    if (pool_) pool_->stop();
    if (session_) session_->stop();
    // A session cut off with files open never released them.
    files_.closeAll();
    dirs_.closeAll();
    changeChecker_.reset();
    notifier_.reset();
    session_.reset();
    pool_.reset();
  }

  const fp::Domain domain_;
  const MountSettings settings_;
  const std::shared_ptr<OstrelFileProvider> extension_;

  // Guards the lifecycle of everything below; never held by a request
  // handler, nor across a preserving copy or an eviction. Taken before the
  // locks of the parts below, which never take it.
  std::mutex lifecycle_;
  std::unique_ptr<ContentCache> cache_;
  std::unique_ptr<VaultTree> tree_;
  FileHandles files_;
  DirHandles dirs_;
  std::unique_ptr<RequestPool> pool_;  // stopped before the session, so no reply outlives it
  OpsContext context_{};
  std::unique_ptr<FuseSession> session_;
  std::unique_ptr<SessionNotifier> notifier_;
  std::unique_ptr<PeriodicThread> changeChecker_;
  std::unique_ptr<HostStatusFile> status_;  // written by the change checker only
};

}  // namespace

std::unique_ptr<DomainMount> makeDomainMount(const fp::Domain& domain, MountSettings settings) {
  return std::make_unique<FuseDomainMount>(domain, std::move(settings));
}

}  // namespace ostrel::host
