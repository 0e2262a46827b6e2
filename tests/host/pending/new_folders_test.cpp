/*
 * Checks NewFolders, which keeps folders the user made in a PendingStore and gives one up once the
 * vault's cached listing of its parent shows a folder under that name. The cached callback maps a
 * container to its Listing; here only "cloud-only" has one. forgetListed takes that callback and a
 * predicate saying whether a folder still holds pending files. It drops a listed folder only when
 * no new folder waits inside it and the predicate is false.
 */
#include "host/pending/new_folders.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include "extension/items/folder_item.hpp"
#include "tests/host/vault/fake_extension.hpp"

namespace ostrel::testing {
namespace {

namespace fs = std::filesystem;

// A folder the user made stops being the host's to keep once the vault lists
// it, unless something of the user's not in the vault yet waits inside.
TEST(NewFoldersTest, AFolderTheVaultListsIsTheVaultsOnceNothingWaitsInside) {
  // The process id in the name keeps concurrent runs in separate stores.
  const fs::path root = fs::temp_directory_path() / ("ostrel-new-folders-" + std::to_string(::getpid()));
  host::PendingStore store(root);
  host::InodeTable inodes;
  host::NewFolders folders(&store, inodes);
  for (const char* name : {"Made", "Busy", "Unlisted"}) {
    ASSERT_EQ(folders.add("cloud-only", name, std::make_shared<FolderItem>("cloud-only", name)), 0) << name;
  }
  // Inner's parent is Busy's "dir:" identifier, so Busy now holds a new folder of its own.
  ASSERT_EQ(folders.add("dir:cloud-only/Busy", "Inner", std::make_shared<FolderItem>("cloud-only", "Busy/Inner")), 0);
  auto parent = std::make_shared<host::Listing>();
  for (const char* name : {"Made", "Busy"}) {
    auto item = std::make_shared<FolderItem>("cloud-only", name);
    parent->add(host::Child{.name = name, .ino = inodes.assign(item), .item = item});
  }
  // A vault file of another kind under a folder's name is no listing of it.
  auto file = vaultFile("f1", "Unlisted", "cloud-only");
  // Unlisted appears in the listing under its name but as a file, so listedByVault must also check
  // the item's kind.
  parent->add(host::Child{.name = "Unlisted", .ino = inodes.assign(file), .item = file});
  auto cached = [&](const std::string& container) { return container == "cloud-only" ? parent : nullptr; };

  EXPECT_TRUE(folders.listedByVault("dir:cloud-only/Made", cached));
  EXPECT_FALSE(folders.listedByVault("dir:cloud-only/Unlisted", cached));
  EXPECT_FALSE(folders.listedByVault("dir:cloud-only/Busy/Inner", cached)) << "its parent is not listed";
  // With the predicate always false, only Made goes; Busy, Inner and Unlisted remain, which is
  // three records.
  folders.forgetListed(cached, [](const std::string&) { return false; });
  EXPECT_FALSE(folders.contains("dir:cloud-only/Made"));
  EXPECT_TRUE(folders.contains("dir:cloud-only/Busy")) << "a new folder inside keeps it";
  EXPECT_TRUE(folders.contains("dir:cloud-only/Unlisted"));
  EXPECT_EQ(store.folders().size(), 3u);

  ASSERT_EQ(folders.remove("dir:cloud-only/Busy", "Inner"), 0);
  // Inner is gone, so only this predicate, which reports a pending file in Busy, keeps Busy.
  folders.forgetListed(cached, [](const std::string& folder) { return folder == "dir:cloud-only/Busy"; });
  EXPECT_TRUE(folders.contains("dir:cloud-only/Busy")) << "a pending file inside keeps it";
  folders.forgetListed(cached, [](const std::string&) { return false; });
  EXPECT_FALSE(folders.contains("dir:cloud-only/Busy"));
  // Busy is dropped this time, leaving only Unlisted in the store.
  ASSERT_EQ(store.folders().size(), 1u);
  EXPECT_EQ(store.folders()[0].name, "Unlisted");
  fs::remove_all(root);
}

}  // namespace
}  // namespace ostrel::testing
