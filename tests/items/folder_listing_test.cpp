/*
 * Tests folderListing and ResidencyRecords::folderListing, which both turn VaultFile records into
 * one folder level of host items. A level holds the sub-folders directly below a path, as
 * "dir:<residency>/<path>" identifiers, followed by the files whose folder is exactly that path.
 * One parameter table drives both functions, so the grouped records must cut the same listing as
 * the flat scan. The remaining tests check that the items are FolderItem or VaultFileItem objects
 * and that ResidencyRecords::find returns the first record with an exactly equal id.
 */
#include "extension/items/folder_listing.hpp"

#include <gtest/gtest.h>

#include "extension/items/folder_item.hpp"
#include "extension/items/residency_records.hpp"
#include "extension/items/vault_file_item.hpp"

namespace ostrel {
namespace {

namespace fp = platform::fileprovider;

// Builds a record whose filename is the id plus ".txt", with a fixed size, time, residency and
// materialized flag, so only the id and folder vary between cases.
VaultFile file(std::string id, std::optional<std::string> folder) {
  return VaultFile{id, id + ".txt", 1, 1, "device-only", false, std::move(folder)};
}

// Reduces items to their identifiers so that whole listings compare as plain string vectors.
std::vector<std::string> identifiers(const std::vector<fp::ItemPtr>& items) {
  std::vector<std::string> ids;
  for (const auto& item : items) ids.push_back(item->itemIdentifier());
  return ids;
}

using Ids = std::vector<std::string>;

struct ListingCase {
  const char* name;
  std::vector<VaultFile> files;
  std::string path;
  Ids expected;
};

class FolderListingTest : public ::testing::TestWithParam<ListingCase> {};

TEST_P(FolderListingTest, ListsSubFoldersThenFiles) {
  const ListingCase& c = GetParam();
  // The residency passed in, not the records' own residency field, names the folder identifiers.
  EXPECT_EQ(identifiers(folderListing(Residency::deviceOnly, c.path, c.files)), c.expected);
}

// The records grouped by folder must cut exactly the same listing.
TEST_P(FolderListingTest, GroupedRecordsListTheSame) {
  const ListingCase& c = GetParam();
  EXPECT_EQ(identifiers(ResidencyRecords(c.files).folderListing(Residency::deviceOnly, c.path)), c.expected);
}

// In "FoldersSortedFilesInInputOrder" the folders come out in byte order, so "B" precedes "a" and
// "b", while the top-level files "z" and "a" keep their given order. "FolderIsComparedExactly"
// shows that a trailing slash or a different case makes a different folder.
// "EquivalentSpellingsAreOneFolderInReplyOrder" puts the precomposed and combining-accent
// spellings in one folder, with their files in reply order.
INSTANTIATE_TEST_SUITE_P(
    Cases, FolderListingTest,
    ::testing::Values(
        ListingCase{"TopOfResidency", {file("1", "a"), file("2", "a/b"), file("3", "c/d/e")}, "",
                    Ids{"dir:device-only/a", "dir:device-only/c"}},
        ListingCase{"InsideA", {file("1", "a"), file("2", "a/b"), file("3", "c/d/e")}, "a",
                    Ids{"dir:device-only/a/b", "1"}},
        ListingCase{"AbsentAndEmptyFolderAreTheTop", {file("1", std::nullopt), file("2", "")}, "", Ids{"1", "2"}},
        ListingCase{"FoldersSortedFilesInInputOrder",
                    {file("z", std::nullopt), file("m", "b"), file("a", std::nullopt), file("q", "B"), file("k", "a")},
                    "",
                    Ids{"dir:device-only/B", "dir:device-only/a", "dir:device-only/b", "z", "a"}},
        ListingCase{"FolderWithNothingBelowIsNotListed", {file("1", "a/b")}, "a/b/c", Ids{}},
        ListingCase{"HiddenNamesAreListed", {file(".h", ".git/x"), file(".k", std::nullopt)}, "",
                    Ids{"dir:device-only/.git", ".k"}},
        ListingCase{"FolderIsComparedExactly", {file("1", "a/"), file("2", "A"), file("3", "a")}, "a",
                    Ids{"3"}},
        ListingCase{"EquivalentSpellingsAreOneFolderInReplyOrder",
                    {file("1", "caf\u00e9"), file("2", "x"), file("3", "cafe\u0301"), file("4", "caf\u00e9")},
                    "caf\u00e9", Ids{"1", "3", "4"}},
        ListingCase{"Empty", {}, "", Ids{}}),
    [](const ::testing::TestParamInfo<ListingCase>& param) { return std::string(param.param.name); });

TEST(FolderListing, ItemsAreOfTheirClassesAndKeepTheRecord) {
  VaultFile record = file("1", "a");
  // The records say "device-only", yet the folder reports "cloud-only": the listing's residency
  // argument decides it. At the top only folder "a" appears, because file "1" lives inside it.
  auto items = folderListing(Residency::cloudOnly, "", {record, file("2", "a/b")});
  ASSERT_EQ(items.size(), 1u);
  auto folder = std::dynamic_pointer_cast<const FolderItem>(items[0]);
  ASSERT_NE(folder, nullptr);
  EXPECT_EQ(folder->residency(), "cloud-only");
  EXPECT_EQ(folder->path(), "a");

  // Listing "a" yields the file itself, and its item holds a record equal to the one given.
  items = folderListing(Residency::cloudOnly, "a", {record});
  auto vaultFile = std::dynamic_pointer_cast<const VaultFileItem>(items.at(0));
  ASSERT_NE(vaultFile, nullptr);
  EXPECT_EQ(vaultFile->file(), record);
}

TEST(ResidencyRecords, FindsTheFirstRecordWithTheExactId) {
  VaultFile first = file("a", "x");
  // Two records share id "a"; find must return the earlier one, the one in folder "x".
  ResidencyRecords records({file("b", std::nullopt), first, file("a", "y")});
  ASSERT_NE(records.find("a"), nullptr);
  EXPECT_EQ(*records.find("a"), first);
  // Matching is case-sensitive, and an empty id matches nothing.
  EXPECT_EQ(records.find("A"), nullptr);
  EXPECT_EQ(records.find(""), nullptr);
}

}  // namespace
}  // namespace ostrel
