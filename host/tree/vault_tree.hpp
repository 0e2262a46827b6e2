#pragma once

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/desktop/user_notice.hpp"
#include "host/tree/cache_eviction.hpp"
#include "host/content/content_cache.hpp"
#include "host/content/content_fetcher.hpp"
#include "host/vault/extension_calls.hpp"
#include "host/tree/file_upload.hpp"
#include "host/vault/inode_table.hpp"
#include "host/pending/kept_times.hpp"
#include "host/tree/refusal_sentences.hpp"
#include "host/tree/replacement_drop.hpp"
#include "host/writeback/upload_progress.hpp"
#include "host/listing/listing_cache.hpp"
#include "host/pending/new_folders.hpp"
#include "host/tree/drop_route.hpp"
#include "host/tree/extended_attributes.hpp"
#include "host/tree/vault_edits.hpp"
#include "host/writeback/write_back.hpp"
#include "platform/fileprovider/domain_manager.hpp"
#include "platform/fileprovider/replicated_extension.hpp"

namespace ostrel::host {

// The folder as the kernel sees it: the vault's names merged with the names
// the user made and the vault does not have yet, and their attributes and
// extended attributes. It assembles the parts that do the work (the
// extension calls, the listing cache, the content fetcher, the write-back
// and the vault edits) and routes each request to them.
class VaultTree {
 public:
  VaultTree(std::shared_ptr<platform::fileprovider::ReplicatedExtension> extension, ContentCache& cache,
            WriteSettings writes, FetchSettings fetches);
  ~VaultTree();

  // From here on uploads run and the kernel may be told of changes, from
  // the tree's own threads only.
  void start(KernelNotifier& notifier);
  // Ends the uploads and the downloads.
  void stop();

  Result<struct stat> lookup(Ino parent, const std::string& name);
  Result<struct stat> attributes(Ino ino);
  Result<ListingPtr> listing(Ino ino);
  Result<std::unique_ptr<OpenFile>> open(Ino ino, int flags);
  // Whether the names in `ino` are known without asking the extension (it
  // is listed, a folder the user made, or no folder), and whether open()
  // answers without waiting for a download: the session's threads answer
  // those, the request pool the rest.
  bool namesAtHand(Ino ino) const;
  bool opensAtHand(Ino ino, int flags) const;
  Result<std::string> xattr(Ino ino, const std::string& name);
  Result<std::vector<std::string>> xattrNames(Ino ino);
  struct stat statOf(Ino ino, const platform::fileprovider::ItemPtr& item) const;
  // The space of the local disk that holds the pending area (without one,
  // the content cache's), which is where files dropped in go first.
  Result<struct statvfs> diskSpace() const;
  // Frees the cached copy of the file at `inside`, a path below the mount.
  EvictionResult evict(const std::filesystem::path& inside) const { return eviction_.evict(inside); }

  struct Created {
    struct stat attributes {};
    std::unique_ptr<OpenFile> file{};
  };
  Result<Created> create(Ino parent, const std::string& name, mode_t mode, int flags);
  Result<struct stat> makeFolder(Ino parent, const std::string& name);
  // unlink (folder false) and rmdir (folder true); 0 or the errno.
  int remove(Ino parent, const std::string& name, bool folder);
  int rename(Ino parent, const std::string& name, Ino newParent, const std::string& newName, unsigned flags);
  Result<struct stat> setAttributes(Ino ino, const struct stat& wanted, int toSet);
  // A writer's close returned (flush); `fd` is the host's descriptor of it.
  void writerFlushed(Ino ino, int fd);
  // The host answered a write into `ino` with `error`.
  void writeFailed(Ino ino, int error);
  // The kernel released a descriptor opened for writing.
  void writerClosed(Ino ino);

  // The change checker's one tick.
  void refresh();
  // The named error no longer holds: ask again at once, offer what waited.
  void resolveErrors();
  void forgetEnumerators() { calls_.forgetEnumerators(); }
  // Called when something was uploaded or moved, so the next listing comes soon.
  void onVaultChanged(std::function<void()> changed) { vaultChanged_ = std::move(changed); }
  ExtensionCalls& calls() { return calls_; }
  // What `ostrel-fphost status` tells of the domain beyond its pending area.
  HostStatus status();
  // Told what the user should hear of: the companion app's state, refusals.
  // Set before start().
  void onUserNotice(UserNoticeSink notice);

  std::optional<std::filesystem::path> preserve(platform::fileprovider::RemovalMode mode,
                                                const std::filesystem::path& destination);

 private:
  // The vault's listing of a container, or the empty one of a folder the
  // user made that the vault does not know yet.
  Result<ListingPtr> vaultListing(const std::string& container);
  // The same, or an empty one where a drop is staged without it.
  Result<ListingPtr> listingForNames(const std::string& container);
  std::optional<Child> vaultChild(const std::string& container, const std::string& name);
  bool folderEmpty(const std::string& container);
  // The container a new item named `name` would go into, or why it cannot.
  Result<std::string> placeForNew(Ino parent, const std::string& name);
  std::optional<Ino> localChild(const std::string& container, const std::string& name) const;
  void fetched(const platform::fileprovider::ItemPtr& asked, const platform::fileprovider::ItemPtr& fetched);

  InodeTable inodes_;
  const uid_t uid_;
  const gid_t gid_;
  const timespec mountedAt_;  // folders have no time of their own
  std::function<void()> vaultChanged_;
  UserNoticeSink userNotice_;
  KernelNotifier* notifier_ = nullptr;  // set by start(), before the threads that use it
  // Never held across a call into a part.
  std::mutex mutex_;
  std::vector<Ino> staleInodes_;  // seen newer by a download; guarded by mutex_

  ExtensionCalls calls_;
  RefusalSentences refusals_;
  UploadProgress uploads_;
  ListingCache listings_;
  ContentCache& cache_;
  ContentFetcher fetcher_;
  WriteBack writeBack_;
  CacheEviction eviction_;
  KeptTimes keptTimes_;
  NewFolders folders_;
  VaultEdits edits_;
  DropRoute route_;
  FileUpload upload_;
  ReplacementDrop replacements_;
  ExtendedAttributes attributes_;
};

}  // namespace ostrel::host
