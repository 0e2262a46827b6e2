/*
 * Groups one residency's decoded records by the folder spelling each names, once, at construction,
 * so that listing a folder visits only the distinct spellings and not every record. The
 * constructor records, for each spelling, the ascending positions of its records in files_.
 * folderListing merges the spellings that are canonically equal to the path asked for, and passes
 * every spelling to FinderFolders::childFolders to get the sub-folders. find scans the records in
 * reply order.
 */
#include "extension/items/residency_records.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <unordered_map>

#include "extension/items/folder_item.hpp"
#include "extension/items/vault_file_item.hpp"
#include "extension/model/finder_folders.hpp"
#include "platform/text.hpp"

namespace ostrel {

namespace fp = platform::fileprovider;

// Each path is a view into files_'s own texts, so files_ must not grow after this loop. A record
// without a folder and a record with folder "" share the key "".
ResidencyRecords::ResidencyRecords(std::vector<VaultFile> files) : files_(std::move(files)) {
  std::unordered_map<std::string_view, std::size_t> byPath;
  for (std::size_t i = 0; i < files_.size(); ++i) {
    const VaultFile& file = files_[i];
    std::string_view path = file.folder ? std::string_view(*file.folder) : std::string_view();
    auto [it, added] = byPath.try_emplace(path, folders_.size());
    if (added) folders_.push_back(Folder{path, {}});
    folders_[it->second].files.push_back(static_cast<std::uint32_t>(i));
  }
}

std::vector<fp::ItemPtr> ResidencyRecords::folderListing(Residency residency, std::string_view path) const {
  // childFolders gives each path once whatever its count, so the distinct
  // spellings give the same sub-folders as every record's.
  std::vector<std::string_view> paths;
  paths.reserve(folders_.size());
  std::vector<std::uint32_t> inFolder;
  std::size_t matched = 0;
  for (const Folder& folder : folders_) {
    paths.push_back(folder.path);
    if (!platform::canonicalEqual(folder.path, path)) continue;
    // Each spelling's positions ascend, but several spellings joined need not: {0, 5} and {2} give
    // {0, 5, 2}, which the sort turns back into {0, 2, 5}.
    inFolder.insert(inFolder.end(), folder.files.begin(), folder.files.end());
    ++matched;
  }
  // Equivalent spellings of one folder: back to the order of the reply.
  if (matched > 1) std::sort(inFolder.begin(), inFolder.end());
  std::vector<std::string> children = FinderFolders::childFolders(path, paths);

  std::vector<fp::ItemPtr> items;
  items.reserve(children.size() + inFolder.size());
  std::string slug(residency.slug());
  for (std::string& child : children) items.push_back(std::make_shared<FolderItem>(slug, std::move(child)));
  for (std::uint32_t i : inFolder) items.push_back(std::make_shared<VaultFileItem>(files_[i]));
  return items;
}

const VaultFile* ResidencyRecords::find(std::string_view id) const {
  auto it = std::find_if(files_.begin(), files_.end(), [&](const VaultFile& file) { return file.id == id; });
  return it == files_.end() ? nullptr : &*it;
}

}  // namespace ostrel
