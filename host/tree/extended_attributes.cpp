#include "host/tree/extended_attributes.hpp"

#include <cerrno>

#include "extension/items/vault_file_item.hpp"
#include "host/vault/vault_items.hpp"
#include "host/vault/container_kind.hpp"
#include "host/pending/item_stat.hpp"
#include "host/vault/local_item.hpp"

namespace ostrel::host {

namespace fp = platform::fileprovider;

namespace {

constexpr const char* idAttribute = "user.ostrel.id";
constexpr const char* residencyAttribute = "user.ostrel.residency";
constexpr const char* statusAttribute = "user.ostrel.status";
constexpr const char* errorAttribute = "user.ostrel.error";
constexpr const char* progressAttribute = "user.ostrel.progress";

}  // namespace

ErrnoOr<std::vector<std::string>> ExtendedAttributes::names(Ino ino) const {
  std::vector<std::string> names;
  if (ino != InodeTable::rootIno && !inodes_.item(ino)) return ErrnoOr<std::vector<std::string>>::failure(ENOENT);
  for (const char* name : {idAttribute, residencyAttribute, statusAttribute, errorAttribute, progressAttribute}) {
    if (value(ino, name)) names.emplace_back(name);
  }
  return {.value = std::move(names)};
}

ErrnoOr<std::string> ExtendedAttributes::value(Ino ino, const std::string& name) const {
  using R = ErrnoOr<std::string>;
  auto identifier = inodes_.identifier(ino);
  auto item = inodes_.item(ino);
  if (!identifier || (ino != InodeTable::rootIno && !item)) return R::failure(ENOENT);
  // Other namespaces are not supported at all; file managers remember that
  // per file system instead of asking for every file.
  if (!name.starts_with("user.")) return R::failure(EOPNOTSUPP);
  if (auto local = pending_.file(ino)) {
    // Not a vault item yet, so no identifier; the residency is the one it
    // was dropped into.
    if (name == statusAttribute) return {.value = stateName(local->record.state)};
    if (name == errorAttribute && !local->record.error.empty()) return {.value = local->record.error};
    if (name == residencyAttribute) {
      if (auto residency = residencyOf(local->record.parent)) return {.value = std::string(residency->slug())};
    }
    return R::failure(ENODATA);
  }
  // It became a vault item under another inode number, which the kernel is
  // told about; this one never names the host's own key as an identifier.
  if (dynamic_cast<const LocalItem*>(item.get())) return R::failure(ENODATA);
  const VaultFileItem* file = item ? asVaultFile(item) : nullptr;
  if (name == idAttribute) return {.value = *identifier};
  if (name == residencyAttribute) {
    if (file) return {.value = file->file().residency};
    if (auto residency = residencyOf(*identifier)) return {.value = std::string(residency->slug())};
    return R::failure(ENODATA);
  }
  if (name == statusAttribute || name == progressAttribute) {
    if (!file) return R::failure(ENODATA);
    auto progress = fetcher_.progress(*identifier);
    if (name == progressAttribute) {
      if (!progress) return R::failure(ENODATA);
      // Bytes done and the total, as "done/total"; the total may be unknown.
      return {.value = std::to_string(progress->done) + "/" +
                       (progress->total ? std::to_string(*progress->total) : std::string("?"))};
    }
    if (progress) return {.value = "downloading"};
    // A file that just landed keeps its bytes under its creation's version
    // until the change check gives them the listing's.
    const bool justLanded = !onlyInCloud(item) && landed_.holds(*identifier);
    return {.value = fetcher_.cached(item) || justLanded ? "downloaded" : "cloud"};
  }
  if (name == errorAttribute) {
    if (auto sentence = refusals_.sentence(*identifier)) return {.value = *sentence};
    if (auto sentence = calls_.sentence(*identifier)) return {.value = *sentence};
    if (auto sentence = calls_.unreachable()) return {.value = *sentence};
    return R::failure(ENODATA);
  }
  return R::failure(ENODATA);
}

}  // namespace ostrel::host
