#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "host/listing/listing.hpp"

namespace ostrel::host {

// A container's listing from the items the extension gave for it, each
// numbered in `inodes`: an item listed twice is one child, a name that
// cannot be a path component is left out, and of two items with one name
// the second shows as "name (identifier)".
ListingPtr buildListing(const std::vector<platform::fileprovider::ItemPtr>& items, InodeTable& inodes);

// The working set's items by the device container that holds each, with an
// entry, empty or not, for both residency folders and every folder listed.
std::unordered_map<std::string, std::vector<platform::fileprovider::ItemPtr>> byDeviceParent(
    const std::vector<platform::fileprovider::ItemPtr>& items);

}  // namespace ostrel::host
