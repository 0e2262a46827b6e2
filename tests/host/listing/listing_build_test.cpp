/*
 * Checks that buildListing gives one child per distinct item. It drops repeats of the same item
 * and names that cannot be shown, and suffixes a second item's taken name with its identifier. It
 * also checks that InodeTable keeps an item's number across listings and moves a number to a new
 * identifier on rebind.
 */
#include "host/listing/listing_build.hpp"

#include <gtest/gtest.h>

#include "extension/items/folder_item.hpp"
#include "tests/host/vault/fake_extension.hpp"

namespace ostrel::testing {
namespace {

using host::InodeTable;

TEST(ListingBuild, OneChildPerItemAndEveryNameShowable) {
  InodeTable inodes;
  auto twice = vaultFile("f1", "a.txt", "device-only");
  // Seven items in, three children out: the repeated f1 counts once, f2 becomes "a.txt (f2)", and
  // "..", "x/y" and "" are dropped.
  auto listing = host::buildListing({twice, vaultFile("f2", "a.txt", "device-only"), twice,
                                     vaultFile("f3", "..", "device-only"), vaultFile("f4", "x/y", "device-only"),
                                     vaultFile("f5", "", "device-only"), vaultFile("f6", "b.txt", "device-only")},
                                    inodes);
  std::vector<std::string> names;
  for (const auto& child : listing->children()) names.push_back(child.name);
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "a.txt (f2)", "b.txt"}));
  ASSERT_TRUE(listing->find("a.txt (f2)"));
  EXPECT_EQ(inodes.identifier(listing->find("a.txt (f2)")->ino), "f2");

  // Listed again, every item keeps its number.
  auto again = host::buildListing({vaultFile("f6", "b.txt", "device-only"), twice}, inodes);
  // Fewer items in another order still get the same numbers, because the shared table maps
  // identifiers to numbers.
  EXPECT_EQ(again->find("b.txt")->ino, listing->find("b.txt")->ino);
  EXPECT_EQ(again->find("a.txt")->ino, listing->find("a.txt")->ino);
}

TEST(InodeTable, ANumberRebindsToItsNewIdentifierAndForgetsTheOld) {
  InodeTable inodes;
  const auto first = inodes.assign(vaultFile("pending-1", "a.txt", "device-only"));
  const auto other = inodes.assign(vaultFile("f9", "b.txt", "device-only"));
  ASSERT_TRUE(inodes.rebind(first, vaultFile("a-long-vault-identifier-of-the-new-item", "a.txt", "device-only")));
  EXPECT_FALSE(inodes.find("pending-1"));
  EXPECT_EQ(inodes.find("a-long-vault-identifier-of-the-new-item"), first);
  EXPECT_EQ(inodes.identifier(first), "a-long-vault-identifier-of-the-new-item");
  // Taken identifiers are not given away twice.
  EXPECT_FALSE(inodes.rebind(other, vaultFile("a-long-vault-identifier-of-the-new-item", "c", "device-only")));
  // Assigning a bound identifier returns its existing number instead of a new one.
  EXPECT_EQ(inodes.assign(vaultFile("a-long-vault-identifier-of-the-new-item", "a.txt", "device-only")), first);
  // The failed rebind left other bound to f9.
  EXPECT_EQ(inodes.find("f9"), other);
}

}  // namespace
}  // namespace ostrel::testing
