#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "companion/vault_index.hpp"

namespace ostrel::companion {

// The enumerate reply of each residency, serialized once and kept until
// that residency's rows change, so a listing costs what sending its bytes
// costs. A reply handed out stays valid while its holder sends it, however
// the vault changes meanwhile.
class ListingCache {
 public:
  using Body = std::shared_ptr<const std::string>;

  explicit ListingCache(const VaultIndex& index) : index_(index) {}
  ListingCache(const ListingCache&) = delete;
  ListingCache& operator=(const ListingCache&) = delete;

  // The reply as of this call: every write finished before it is in.
  Body reply(Residency residency);

 private:
  struct Entry {
    std::uint64_t change = 0;
    Body body{};
  };

  Body current(std::size_t slot, std::uint64_t change);

  const VaultIndex& index_;
  // Lock order: building_[slot] before mutex_.
  std::array<std::mutex, 3> building_{};  // one rebuild per residency at a time; the others wait for it
  std::mutex mutex_;                      // guards entries_
  std::array<Entry, 3> entries_{};
};

// The enumerate reply of `records`, as the route sends it.
std::string listingJson(const std::vector<FileRecord>& records);

}  // namespace ostrel::companion
