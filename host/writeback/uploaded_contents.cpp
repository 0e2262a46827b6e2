/*
 * Remembers, per identifier, the content version and size that an upload's created item reported.
 * settle compares them with the item the inode table holds from a listing. When the listing's
 * version differs and the size matches, the cache entry is relabelled to the listing's version.
 * Either way the entry is then dropped, and relabelling happens after the lock is released.
 */
#include "host/writeback/uploaded_contents.hpp"

#include <utility>
#include <vector>

namespace ostrel::host {

namespace fp = platform::fileprovider;

namespace {

std::string contentVersionOf(const fp::Item& item) {
  auto version = item.itemVersion();
  // An item without a version is kept under the empty string.
  return version ? version->contentVersion : std::string();
}

}  // namespace

void UploadedContents::landed(const fp::ItemPtr& item) {
  if (!item) return;
  std::lock_guard lock(mutex_);
  // A missing size becomes -1; a second landing of the same identifier replaces the first.
  kept_[item->itemIdentifier()] = Kept{.contentVersion = contentVersionOf(*item),
                                       .size = item->documentSize().value_or(-1)};
}

void UploadedContents::settle(const InodeTable& inodes) {
  struct Relabel {
    std::string identifier;
    std::string from;
    std::string to;
  };
  std::vector<Relabel> relabels;
  {
    std::lock_guard lock(mutex_);
    for (auto it = kept_.begin(); it != kept_.end();) {
      auto ino = inodes.find(it->first);
      auto item = ino ? inodes.item(*ino) : nullptr;
      const std::string now = item ? contentVersionOf(*item) : std::string();
      // An item not yet in the table, or still showing the creation's version, keeps waiting.
      if (!item || now == it->second.contentVersion) {
        ++it;  // not listed yet
        continue;
      }
      // For example, a kept size of 100 with a listed size of 100 is relabelled; a listed size of
      // 120 drops the entry without relabelling, leaving the cached copy under the old version.
      if (item->documentSize().value_or(-1) == it->second.size) {
        relabels.push_back(Relabel{.identifier = it->first, .from = it->second.contentVersion, .to = now});
      }
      it = kept_.erase(it);
    }
  }
  // Done after the lock is released, since relabelling may touch the disk.
  for (const auto& one : relabels) cache_.relabel(one.identifier, one.from, one.to);
}

bool UploadedContents::holds(const std::string& identifier) const {
  std::lock_guard lock(mutex_);
  return kept_.count(identifier) != 0;
}

std::size_t UploadedContents::waiting() const {
  std::lock_guard lock(mutex_);
  return kept_.size();
}

}  // namespace ostrel::host
