#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "extension/model/residency.hpp"
#include "extension/model/vault_records.hpp"
#include "platform/fileprovider/item.hpp"

namespace ostrel {

// One residency's records as a reply listed them, grouped by the folder
// each names, so that a folder is cut out without a pass over every record.
// Immutable once made.
class ResidencyRecords {
 public:
  explicit ResidencyRecords(std::vector<VaultFile> files);
  // The folders point into the records: a move keeps them, a copy would not.
  ResidencyRecords(const ResidencyRecords&) = delete;
  ResidencyRecords& operator=(const ResidencyRecords&) = delete;
  ResidencyRecords(ResidencyRecords&&) noexcept = default;
  ResidencyRecords& operator=(ResidencyRecords&&) noexcept = default;

  const std::vector<VaultFile>& files() const { return files_; }
  // The same items as folderListing(residency, path, files()).
  std::vector<platform::fileprovider::ItemPtr> folderListing(Residency residency, std::string_view path) const;
  // The first record with exactly this id, or nothing.
  const VaultFile* find(std::string_view id) const;

 private:
  struct Folder {
    std::string_view path;  // as a record spells it (no folder is ""); points into files_
    std::vector<std::uint32_t> files;  // positions in files_, ascending
  };

  std::vector<VaultFile> files_;
  std::vector<Folder> folders_;  // each distinct spelling once, in the order first seen
};

}  // namespace ostrel
