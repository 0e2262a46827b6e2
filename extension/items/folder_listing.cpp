/*
 * Builds the item list for one folder of a residency, from either owned records or in-place views,
 * through one template. cut scans the records once. It gathers every record's folder path for
 * FinderFolders::childFolders and keeps pointers to the records whose folder equals path under
 * platform::canonicalEqual. Folder items come first, then file items, each file turned into an
 * owned VaultFile.
 */
#include "extension/items/folder_listing.hpp"

#include <memory>

#include "extension/items/folder_item.hpp"
#include "extension/items/vault_file_item.hpp"
#include "extension/model/finder_folders.hpp"
#include "platform/text.hpp"

namespace ostrel {

namespace fp = platform::fileprovider;

namespace {

VaultFile owned(const VaultFile& file) { return file; }
// Builds an owned VaultFile from a view, field by field, so only the folder's own files are
// copied.
VaultFile owned(const VaultFileView& file) {
  return VaultFile{file.id, file.filename, file.size, file.modifiedAt, file.residency, file.materialized,
                   file.folder ? std::optional<RecordText>(*file.folder) : std::nullopt};
}

template <typename Record>
std::vector<fp::ItemPtr> cut(Residency residency, std::string_view path, const std::vector<Record>& files) {
  std::vector<std::string_view> folders;
  folders.reserve(files.size());
  std::vector<const Record*> inFolder;
  for (const Record& file : files) {
    // A record with no folder counts as the empty path, that is, as lying in the residency folder
    // itself.
    std::string_view folder = file.folder ? std::string_view(*file.folder) : std::string_view();
    folders.push_back(folder);
    if (platform::canonicalEqual(folder, path)) inFolder.push_back(&file);
  }
  std::vector<std::string> children = FinderFolders::childFolders(path, folders);

  std::vector<fp::ItemPtr> items;
  items.reserve(children.size() + inFolder.size());
  std::string slug(residency.slug());
  for (std::string& child : children) items.push_back(std::make_shared<FolderItem>(slug, std::move(child)));
  for (const Record* file : inFolder) items.push_back(std::make_shared<VaultFileItem>(owned(*file)));
  return items;
}

}  // namespace

std::vector<fp::ItemPtr> folderListing(Residency residency, std::string_view path,
                                       const std::vector<VaultFile>& files) {
  return cut(residency, path, files);
}

std::vector<fp::ItemPtr> folderListing(Residency residency, std::string_view path,
                                       const std::vector<VaultFileView>& files) {
  return cut(residency, path, files);
}

}  // namespace ostrel
