#include <atomic>

#include "tests/host/tree/tree_over_fake.hpp"

namespace ostrel::testing {
namespace {

// Drops that wait for their upload, so the change check meets them.
class DropRouteTest : public TreeOverFake {
 protected:
  DropRouteTest() {
    settleDelay = std::chrono::hours(1);
    // Sent after all (the change check offers what waits): the vault keeps it.
    extension->create = [](const fp::Item& made, fp::ItemChangeCompletion done) {
      done(vaultFile("sent-" + made.filename(), made.filename(), "device-only"), {}, false, std::nullopt);
    };
  }

  // A file written and closed through the tree, as cp does.
  void drop(const std::string& name, const std::string& bytes) {
    auto created = tree->create(at("Device only"), name, 0644, O_WRONLY | O_CREAT);
    ASSERT_TRUE(created) << std::strerror(created.error);
    auto& file = *created.value->file;
    ASSERT_EQ(::pwrite(file.fd(), bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    const Ino ino = created.value->attributes.st_ino;
    tree->writerFlushed(ino, file.fd());
    created.value->file.reset();
    tree->writerClosed(ino);
  }
};

// A name the vault takes while a drop of that name waits: after the change
// check the drop stands beside the vault's file under a conflict name, with
// its bytes, and the vault's file has the name. Another drop keeps its own.
TEST_F(DropRouteTest, ANameTheVaultTakesMovesTheWaitingDropAside) {
  drop("Notes.txt", "mine");
  drop("Other.txt", "other");
  ASSERT_EQ(status("Device only/Notes.txt"), "pending");
  vaultGains(vaultFile("n1", "Notes.txt", "device-only"));
  tree->refresh();

  const Ino device = at("Device only");
  auto aside = tree->lookup(device, "Notes (conflict 1).txt");
  ASSERT_TRUE(aside) << "the waiting drop is not beside the vault's file";
  EXPECT_EQ(aside.value->st_size, 4);
  EXPECT_EQ(tree->xattr(at("Device only/Notes.txt"), "user.ostrel.id").value, "n1");
  EXPECT_TRUE(tree->lookup(device, "Other.txt")) << "a drop whose name the vault does not have moved";
  EXPECT_FALSE(tree->lookup(device, "Other (conflict 1).txt"));
}

using LandingTest = TreeOverFake;

// The companion app dates a stored file itself, so its listing's version
// differs from the one its creation answered; a listing that shows the
// item before the upload's answer comes must not make the landed file a
// "cloud" one until the next change check: its bytes are here.
TEST_F(LandingTest, AFileListedBeforeItsUploadReturnedIsDownloadedOnceItLands) {
  Gate answer;
  std::atomic<bool> asked = false;
  extension->create = [&](const fp::Item& made, fp::ItemChangeCompletion done) {
    asked = true;
    answer.await();
    done(vaultFile("f1", made.filename(), "device-only", 4, 1), {}, false, std::nullopt);
  };

  auto created = tree->create(at("Device only"), "Late.txt", 0644, O_WRONLY | O_CREAT);
  ASSERT_TRUE(created) << std::strerror(created.error);
  ASSERT_EQ(::pwrite(created.value->file->fd(), "late", 4, 0), 4);
  const Ino ino = created.value->attributes.st_ino;
  tree->writerFlushed(ino, created.value->file->fd());
  created.value->file.reset();
  tree->writerClosed(ino);
  ASSERT_TRUE(eventually([&] { return asked.load(); }));

  vaultGains(vaultFile("f1", "Late.txt", "device-only", 4, 2));
  tree->refresh();
  answer.open();
  ASSERT_TRUE(eventually([&] { return tree->xattr(at("Device only/Late.txt"), "user.ostrel.id").value == "f1"; }));
  EXPECT_EQ(status("Device only/Late.txt"), "downloaded");
}

}  // namespace
}  // namespace ostrel::testing
