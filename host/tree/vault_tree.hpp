#pragma once

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/tree/tree_parts.hpp"
#include "platform/fileprovider/domain_manager.hpp"

namespace ostrel::host {

// The folder as the kernel sees it: each request routed to the parts that
// answer it (TreeParts builds them and wires them together): names and
// attributes, contents, the write-back, the vault edits.
class VaultTree {
 public:
  VaultTree(std::shared_ptr<platform::fileprovider::ReplicatedExtension> extension, ContentCache& cache,
            WriteSettings writes, FetchSettings fetches);

  // From here on uploads run and the kernel may be told of changes, from
  // the tree's own threads only.
  void start(KernelNotifier& notifier);
  // Ends the uploads and the downloads.
  void stop();

  ErrnoOr<struct stat> lookup(Ino parent, const std::string& name) { return parts_.names.lookup(parent, name); }
  ErrnoOr<struct stat> attributes(Ino ino) const { return parts_.names.attributes(ino); }
  ErrnoOr<ListingPtr> listing(Ino ino);
  ErrnoOr<std::unique_ptr<OpenFile>> open(Ino ino, int flags);
  // Whether the names in `ino` are known without asking the extension (it
  // is listed, a folder the user made, or no folder), and whether open()
  // answers without waiting for a download: the session's threads answer
  // those, the request pool the rest.
  bool namesAtHand(Ino ino) const;
  bool opensAtHand(Ino ino, int flags) const;
  ErrnoOr<std::string> xattr(Ino ino, const std::string& name);
  ErrnoOr<std::vector<std::string>> xattrNames(Ino ino);
  struct stat statOf(Ino ino, const platform::fileprovider::ItemPtr& item) const {
    return parts_.names.statOf(ino, item);
  }
  // The space of the local disk that holds the pending area (without one,
  // the content cache's), which is where files dropped in go first.
  ErrnoOr<struct statvfs> diskSpace() const;
  // Frees the cached copy of the file at `inside`, a path below the mount.
  EvictionResult evict(const std::filesystem::path& inside) const { return parts_.eviction.evict(inside); }

  struct Created {
    struct stat attributes {};
    std::unique_ptr<OpenFile> file{};
  };
  ErrnoOr<Created> create(Ino parent, const std::string& name, mode_t mode, int flags);
  ErrnoOr<struct stat> makeFolder(Ino parent, const std::string& name);
  // unlink (folder false) and rmdir (folder true); 0 or the errno.
  int remove(Ino parent, const std::string& name, bool folder);
  int rename(Ino parent, const std::string& name, Ino newParent, const std::string& newName, unsigned flags);
  ErrnoOr<struct stat> setAttributes(Ino ino, const struct stat& wanted, int toSet);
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
  void forgetEnumerators() { parts_.calls.forgetEnumerators(); }
  // Called when something was uploaded or moved, so the next listing comes soon.
  void onVaultChanged(std::function<void()> changed) { parts_.onVaultChanged(std::move(changed)); }
  ExtensionCalls& calls() { return parts_.calls; }
  // What `ostrel-fphost status` tells of the domain beyond its pending area.
  HostStatus status();
  // Told what the user should hear of: the companion app's state, refusals.
  // Set before start().
  void onUserNotice(UserNoticeSink notice) { parts_.onUserNotice(std::move(notice)); }

  std::optional<std::filesystem::path> preserve(platform::fileprovider::RemovalMode mode,
                                                const std::filesystem::path& destination);

 private:
  TreeParts parts_;
};

}  // namespace ostrel::host
