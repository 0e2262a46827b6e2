/*
 * Sorts a container identifier into a ContainerKind: the root identifier is matched first, then a
 * residency read from the identifier, where cloud-only gives cloud and any other residency gives
 * device.
 */
#include "host/vault/container_kind.hpp"

#include "extension/model/finder_folders.hpp"
#include "platform/fileprovider/item.hpp"

namespace ostrel::host {

std::optional<Residency> residencyOf(const std::string& container) {
  // A parsed folder identifier yields the residency it names. Otherwise the whole identifier is
  // tried as a slug, and no match means unknown.
  if (auto folder = FinderFolders::parse(container)) return Residency::fromSlug(folder->residency);
  return Residency::fromSlug(container);
}

ContainerKind kindOf(const std::string& container) {
  if (container == platform::fileprovider::rootContainer) return ContainerKind::root;
  auto residency = residencyOf(container);
  if (!residency) return ContainerKind::unknown;
  return *residency == Residency::cloudOnly ? ContainerKind::cloud : ContainerKind::device;
}

}  // namespace ostrel::host
