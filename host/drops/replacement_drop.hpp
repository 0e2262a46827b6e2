#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "host/content/content_fetcher.hpp"
#include "host/vault/inode_table.hpp"
#include "host/listing/listing.hpp"
#include "host/writeback/write_back.hpp"
#include "platform/fileprovider/item.hpp"

namespace ostrel::host {

// A vault file opened to be replaced (cp onto a name that landed, shell `>`,
// a file manager's "replace"). The vault's file stays as it is: the new
// bytes are a drop of their own under the next free conflict name beside
// it, which takes the name once the vault's file is gone. Runs on a
// request's thread; the kernel hears of the new name from the change
// checker's.
class ReplacementDrop {
 public:
  // The container a new item named `name` would go into in `parent`, or why
  // it cannot (EEXIST: the name is taken).
  using Place = std::function<ErrnoOr<std::string>(Ino parent, const std::string& name)>;

  ReplacementDrop(InodeTable& inodes, WriteBack& writeBack, Place place, const std::function<void()>& vaultChanged)
      : inodes_(inodes), writeBack_(writeBack), place_(std::move(place)), vaultChanged_(vaultChanged) {}

  // The writer's handle for the vault file `item` (number `ino`), opened
  // for writing with O_TRUNC: it writes into the new pending file.
  ErrnoOr<std::unique_ptr<OpenFile>> open(Ino ino, const platform::fileprovider::ItemPtr& item, int flags);
  // The file replacing the vault file `ino` while its writer holds it: a
  // copy tool sets times and mode (cp -p) through the vault file's inode,
  // the only one the kernel knows the path by.
  std::optional<Ino> written(Ino ino);
  // On the change checker's thread: tells the kernel of what was staged.
  void announce(KernelNotifier& notifier);

 private:
  struct Staged {
    Ino parent = 0;
    std::string name{};
    Ino replaced = 0;
  };

  InodeTable& inodes_;
  WriteBack& writeBack_;
  const Place place_;
  const std::function<void()>& vaultChanged_;

  // Never held across a call into another part or a kernel notification.
  std::mutex mutex_;
  std::vector<Staged> staged_;  // not announced yet; guarded by mutex_
  std::unordered_map<Ino, Ino> replacing_;  // vault file to its latest replacement; guarded by mutex_
};

}  // namespace ostrel::host
