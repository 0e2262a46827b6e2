#pragma once

// What the host asks of a vault item it was given: whether it is a file
// (and whose bytes stay only in the cloud), its date, and whether two
// versions of it look the same to a reader.

#include "platform/fileprovider/item.hpp"

namespace ostrel {
class VaultFileItem;
}

namespace ostrel::host {

// The vault file an item is, or null for folders and pending files.
const VaultFileItem* asVaultFile(const platform::fileprovider::ItemPtr& item);

// A file whose bytes the vault keeps only in the cloud: a copy of it here is
// the content cache's to keep or evict.
bool onlyInCloud(const platform::fileprovider::ItemPtr& item);

// The vault's own modification time of a file, in seconds since 1970.
double vaultModifiedAt(const platform::fileprovider::ItemPtr& item);

// Same version, size and date: a reader sees no change between them.
bool sameAttributes(const platform::fileprovider::ItemPtr& a, const platform::fileprovider::ItemPtr& b);

}  // namespace ostrel::host
