/*
 * Turns a vault file opened with O_TRUNC into a new pending file under the first free conflict
 * name beside it, leaving the vault file as it is. open() records the new name in staged_ and maps
 * the vault inode to its replacement in replacing_. written() lets attribute calls made on the
 * vault inode reach the replacement while it is being written. announce(), on the change checker's
 * thread, drains staged_ and tells the kernel.
 */
#include "host/drops/replacement_drop.hpp"

#include <cerrno>

#include "host/vault/conflict_name.hpp"

namespace ostrel::host {

namespace {

// Nothing of the vault file's mode is the new file's: it is read-only.
constexpr mode_t newFileMode = 0644;

}  // namespace

ErrnoOr<std::unique_ptr<OpenFile>> ReplacementDrop::open(Ino ino, const platform::fileprovider::ItemPtr& item,
                                                        int flags) {
  using R = ErrnoOr<std::unique_ptr<OpenFile>>;
  auto parent = inodes_.find(item->parentItemIdentifier());
  if (!parent) return R::failure(ENOENT);
  const std::string name = item->filename();
  // Tries n = 1, 2, … until both place_ and create accept the name; EEXIST from either moves on to
  // the next n, and any other error ends the open.
  for (unsigned n = 1;; ++n) {
    const std::string shown = conflictName(name, n);
    auto container = place_(*parent, shown);
    if (!container && container.error == EEXIST) continue;
    if (!container) return R::failure(container.error);
    auto created = writeBack_.create(*container.value, shown, newFileMode, flags, name);
    if (!created && created.error == EEXIST) continue;  // another drop took the name first
    if (!created) return R::failure(created.error);
    {
      std::lock_guard lock(mutex_);
      staged_.push_back(Staged{.parent = *parent, .name = shown, .replaced = ino});
      // A later replacement of the same vault file overwrites this entry, so only the newest one
      // is followed.
      replacing_[ino] = created.value->ino;
    }
    if (vaultChanged_) vaultChanged_();
    auto file = std::make_unique<OpenFile>(platform::UniqueFd(created.value->fd));
    file->writeInto(created.value->ino);
    return {.value = std::move(file)};
  }
}

std::optional<Ino> ReplacementDrop::written(Ino ino) {
  Ino replacement = 0;
  {
    std::lock_guard lock(mutex_);
    auto found = replacing_.find(ino);
    if (found == replacing_.end()) return std::nullopt;
    replacement = found->second;
  }
  auto file = writeBack_.files().file(replacement);
  if (file && file->record.state == LocalState::writing) return replacement;
  std::lock_guard lock(mutex_);
  // Checked again under the lock: a newer replacement registered while the lock was released must
  // not be erased.
  if (auto found = replacing_.find(ino); found != replacing_.end() && found->second == replacement) {
    replacing_.erase(found);
  }
  return std::nullopt;
}

void ReplacementDrop::announce(KernelNotifier& notifier) {
  std::vector<Staged> staged;
  std::vector<Ino> replaced;
  {
    std::lock_guard lock(mutex_);
    staged.swap(staged_);
    for (const auto& [vaultFile, replacement] : replacing_) replaced.push_back(vaultFile);
  }
  // Only the keys are copied under the lock, because written() takes the lock itself.
  for (Ino vaultFile : replaced) written(vaultFile);  // forgets those whose writer is done
  for (const auto& one : staged) {
    notifier.entryChanged(one.parent, one.name);
    // The kernel took the open's O_TRUNC as the vault file's: it asks for
    // its size and bytes again.
    notifier.inodeChanged(one.replaced);
  }
}

}  // namespace ostrel::host
