/*
 * Copies files out of the host's folders. preserveDownloads names each cached entry by walking its
 * parents in the inode table, falling back to its identifier, and hands the pairs to copyOut.
 * copyOut creates the folders and overwrites existing targets.
 */
#include "host/tree/preservation.hpp"

#include <string>
#include <system_error>

#include "extension/model/residency.hpp"
#include "host/vault/safe_name.hpp"
#include "platform/log.hpp"

namespace ostrel::host {

namespace fs = std::filesystem;
namespace fp = platform::fileprovider;

namespace {

// The item's path below the mount point, from the names the host knows.
std::optional<std::string> relativePath(const InodeTable& inodes, const std::string& identifier) {
  std::vector<std::string> parts;
  std::string current = identifier;
  // The walk stops at the root container or after 4096 steps, so a parent cycle ends. Any unknown
  // or unusable name gives no path.
  for (int depth = 0; depth < 4096 && current != fp::rootContainer; ++depth) {
    auto ino = inodes.find(current);
    if (!ino) return std::nullopt;
    auto item = inodes.item(*ino);
    if (!item || !usableName(item->filename())) return std::nullopt;
    parts.push_back(item->filename());
    current = item->parentItemIdentifier();
  }
  if (current != fp::rootContainer) return std::nullopt;
  std::string path;
  // Names were gathered leaf first, so they are joined in reverse: {b.txt, docs} gives docs/b.txt.
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) path += (path.empty() ? "" : "/") + *it;
  return path;
}

}  // namespace

std::size_t copyOut(const std::vector<std::pair<fs::path, fs::path>>& files, const fs::path& destination,
                    bool mustKeep) {
  std::size_t copied = 0;
  for (const auto& [relative, data] : files) {
    fs::path target = destination / relative;
    std::error_code error;
    fs::create_directories(target.parent_path(), error);
    if (!error) fs::copy_file(data, target, fs::copy_options::overwrite_existing, error);
    if (error) {
      if (mustKeep) throw std::system_error(error, "cannot keep " + target.string());
      platform::providerLog().error("preserve {} failed: {}", relative.string(), error.message());
      continue;
    }
    ++copied;
  }
  return copied;
}

std::size_t preserveDownloads(const ContentCache& cache, const InodeTable& inodes, ListingCache& listings,
                              const fs::path& destination) {
  auto entries = cache.entries();
  bool unnamed = false;
  for (const auto& entry : entries) unnamed = unnamed || !relativePath(inodes, entry.identifier);
  // Listing these two containers fills the inode table, so entries unnamed in the first pass may
  // get a path in the second.
  if (unnamed) {
    listings.ensure(std::string(fp::rootContainer));
    listings.ensure(std::string(Residency(Residency::deviceOnly).slug()));
  }
  std::vector<std::pair<fs::path, fs::path>> files;
  for (const auto& entry : entries) {
    auto path = relativePath(inodes, entry.identifier);
    if (!path) {
      // Kept under its identifier rather than lost.
      std::string name = entry.identifier;
      // Slashes become underscores so the identifier stays one name in the destination.
      for (char& c : name) c = c == '/' ? '_' : c;
      if (!usableName(name)) continue;
      path = name;
    }
    files.emplace_back(*path, entry.path);
  }
  return copyOut(files, destination, false);
}

}  // namespace ostrel::host
