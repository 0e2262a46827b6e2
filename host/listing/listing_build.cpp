#include "host/listing/listing_build.hpp"

#include "extension/items/vault_file_item.hpp"
#include "extension/model/residency.hpp"
#include "host/vault/container_kind.hpp"
#include "host/vault/safe_name.hpp"
#include "host/vault/vault_items.hpp"
#include "platform/log.hpp"

namespace ostrel::host {

namespace fp = platform::fileprovider;

ListingPtr buildListing(const std::vector<fp::ItemPtr>& items, InodeTable& inodes) {
  auto listing = std::make_shared<Listing>();
  listing->reserve(items.size());
  inodes.reserve(items.size());
  // Numbers are dense and never reused, so the same item listed twice shows
  // as a number seen twice.
  std::vector<bool> seen(inodes.end() + items.size());
  for (const auto& item : items) {
    Child child{.name = item->filename(), .ino = 0, .item = item};
    if (!usableName(child.name)) {
      platform::providerLog().error("skipping {}: its name cannot be shown", item->itemIdentifier());
      continue;
    }
    child.ino = inodes.assign(item, item->itemIdentifier());
    if (child.ino >= seen.size()) seen.resize(child.ino + 1 + items.size());
    if (seen[child.ino]) continue;
    seen[child.ino] = true;
    if (listing->add(std::move(child))) continue;
    // Two vault files may share a name; neither may hide the other.
    child.name += " (" + item->itemIdentifier() + ")";
    if (usableName(child.name)) listing->add(std::move(child));
  }
  return listing;
}

std::unordered_map<std::string, std::vector<fp::ItemPtr>> byDeviceParent(const std::vector<fp::ItemPtr>& items) {
  struct Group {
    bool device = false;
    std::vector<fp::ItemPtr> items{};
  };
  // One look-up per item: a hundred thousand files share a few thousand
  // parents, and parsing an identifier is not cheap.
  std::unordered_map<std::string, Group> groups;
  auto group = [&](std::string identifier) -> Group& {
    auto [it, added] = groups.try_emplace(std::move(identifier));
    if (added) it->second.device = kindOf(it->first) == ContainerKind::device;
    return it->second;
  };
  for (auto residency : {Residency(Residency::deviceOnly), Residency(Residency::deviceAndCloud)}) {
    group(std::string(residency.slug()));
  }
  for (const auto& item : items) {
    Group& parent = group(item->parentItemIdentifier());
    if (parent.device) parent.items.push_back(item);
    // A folder, even without files of its own.
    if (!asVaultFile(item)) group(item->itemIdentifier()).device = true;
  }
  std::unordered_map<std::string, std::vector<fp::ItemPtr>> byParent;
  byParent.reserve(groups.size());
  for (auto& [identifier, found] : groups) {
    if (found.device) byParent.emplace(identifier, std::move(found.items));
  }
  return byParent;
}

}  // namespace ostrel::host
