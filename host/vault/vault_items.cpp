/*
 * Answers questions about vault items: downcasting to VaultFileItem picks out files and gives null
 * for everything else, residency marks cloud-only files, and dates and versions are compared. A
 * missing item or missing date reads as time 0 or a default Date.
 */
#include "host/vault/vault_items.hpp"

#include "extension/items/vault_file_item.hpp"
#include "extension/model/residency.hpp"

namespace ostrel::host {

namespace fp = platform::fileprovider;

const VaultFileItem* asVaultFile(const fp::ItemPtr& item) { return dynamic_cast<const VaultFileItem*>(item.get()); }

bool onlyInCloud(const fp::ItemPtr& item) {
  const auto* file = asVaultFile(item);
  return file && file->file().residency == Residency(Residency::cloudOnly).slug();
}

double vaultModifiedAt(const fp::ItemPtr& item) {
  return item ? item->contentModificationDate().value_or(fp::Date{}).secondsSince1970 : 0;
}

bool sameAttributes(const fp::ItemPtr& a, const fp::ItemPtr& b) {
  // Both items must be non-null; they are dereferenced without a check.
  return a->itemVersion() == b->itemVersion() && a->documentSize() == b->documentSize() &&
         a->contentModificationDate() == b->contentModificationDate();
}

}  // namespace ostrel::host
