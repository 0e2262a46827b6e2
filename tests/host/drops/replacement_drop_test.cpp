#define FUSE_USE_VERSION 35
#include <fuse_lowlevel.h>

#include "tests/host/tree/tree_over_fake.hpp"

namespace ostrel::testing {
namespace {

using ReplacementDropTest = TreeOverFake;

// A vault file opened to be replaced keeps its bytes: the writer writes a
// drop of its own beside it, under the next free conflict name, and the
// mode and times a copy tool sets through the vault file's inode go to
// that drop while its writer holds it.
TEST_F(ReplacementDropTest, TheNewBytesGoBesideTheVaultFileAndItsAttributesFollowThem) {
  const Ino welcome = at("Device only/Welcome.txt");
  auto first = tree->open(welcome, O_WRONLY | O_TRUNC);
  ASSERT_TRUE(first) << std::strerror(first.error);
  ASSERT_TRUE((*first.value)->writesInto());
  ASSERT_EQ(::pwrite((*first.value)->fd(), "mine", 4, 0), 4);
  // A second replace while the first is still written takes the next name.
  auto second = tree->open(welcome, O_WRONLY | O_TRUNC);
  ASSERT_TRUE(second) << std::strerror(second.error);

  const Ino device = at("Device only");
  auto aside = tree->lookup(device, "Welcome (conflict 1).txt");
  ASSERT_TRUE(aside) << "the replacement is not beside the vault file";
  EXPECT_EQ(aside.value->st_ino, *(*first.value)->writesInto());
  EXPECT_EQ(aside.value->st_size, 4);
  EXPECT_TRUE(tree->lookup(device, "Welcome (conflict 2).txt"));
  EXPECT_EQ(tree->xattr(welcome, "user.ostrel.id").value, "d1") << "the vault file is not what it was";

  // cp -p sets the time through the vault file's inode: the newest drop gets it.
  struct stat wanted {};
  wanted.st_mtim = {.tv_sec = 1000000000, .tv_nsec = 0};
  ASSERT_TRUE(tree->setAttributes(welcome, wanted, FUSE_SET_ATTR_MTIME));
  auto newest = tree->lookup(device, "Welcome (conflict 2).txt");
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest.value->st_mtim.tv_sec, 1000000000);
  EXPECT_NE(tree->attributes(welcome).value->st_mtim.tv_sec, 1000000000) << "the vault file's time changed";
}

}  // namespace
}  // namespace ostrel::testing
