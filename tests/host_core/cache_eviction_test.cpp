/*
 * Checks that VaultTree's evict frees a cached copy only for a file in "Cloud only" and refuses
 * every other path with an errno and a sentence. The fixture builds the tree over a fake extension
 * whose listing shows one file per residency and whose fetch writes the whole of a small file in
 * one call. Its helpers resolve a path to an inode through lookups from the root, then read the
 * status xattr or the file's bytes. The test runs the refusals first, then downloads, evicts while
 * a reader is open and after it closes, and reads once more.
 */
#include "host/serve/vault_tree.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include "extension/items/residency_folder_item.hpp"
#include "tests/host_core/fake_extension.hpp"

namespace ostrel::testing {
namespace {

namespace fs = std::filesystem;
using host::Ino;
using host::InodeTable;

// Drops every kernel notification, so the tree can start with nothing listening.
class QuietNotifier final : public host::KernelNotifier {
 public:
  void entryChanged(Ino, const std::string&) override {}
  void inodeChanged(Ino) override {}
};

// A tree over one file of each residency; a fetch brings a file's whole
// bytes at once.
class CacheEvictionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing XXXXXX in place, so after the call `pattern` holds the new
    // directory's path.
    std::string pattern = (fs::temp_directory_path() / "ostrel-eviction-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root = pattern;
    extension->list = [](const std::string& container) -> FakeExtension::Listed {
      if (container == fp::rootContainer) {
        std::vector<fp::ItemPtr> folders;
        // The root lists one folder item per Residency case, and the paths in the test start with
        // those folders' names.
        for (Residency each : Residency::allCases()) folders.push_back(std::make_shared<ResidencyFolderItem>(each));
        return folders;
      }
      // The working set holds the two on-device files, which the test reaches under "Device only"
      // and "Device + Cloud".
      if (container == fp::workingSetContainer) {
        return std::vector<fp::ItemPtr>{vaultFile("d1", "Welcome.txt", "device-only"),
                                        vaultFile("b1", "Budget.csv", "device-and-cloud")};
      }
      if (container == "cloud-only") return std::vector<fp::ItemPtr>{vaultFile("c1", "Report.txt", "cloud-only")};
      // Any other container lists as empty, so a name such as Missing.txt fails lookup.
      return std::vector<fp::ItemPtr>{};
    };
    extension->fetch = [](const std::string& id, const fp::Request& request, fp::FetchContentsCompletion done) {
      // Every fetch writes the same five bytes, "hello", so each read expects that text however
      // many times it runs.
      fs::path file = request.temporaryDirectory.value_or(fs::temp_directory_path()) / (id + ".bytes");
      std::ofstream(file) << "hello";
      done(file, vaultFile(id, "Report.txt", "cloud-only"), std::nullopt);
    };
    cache = std::make_unique<host::ContentCache>(root / "cache");
    tree = std::make_unique<host::VaultTree>(extension, *cache, host::WriteSettings{.pendingFolder = root / "pending"},
                                             host::FetchSettings{.downloadsFolder = root / "downloads"});
    // start is called only after the cache and tree exist, because it is handed the notifier that
    // outlives neither.
    tree->start(notifier);
  }
  void TearDown() override {
    // The tree is destroyed before its cache and folders under `root` are deleted.
    tree.reset();
    fs::remove_all(root);
  }

  // Each path component is one lookup, so "Cloud only/Report.txt" takes two. A missing part
  // records a failure and returns inode 0.
  Ino at(const fs::path& path) {
    Ino ino = InodeTable::rootIno;
    for (const auto& part : path) {
      auto found = tree->lookup(ino, part.string());
      EXPECT_TRUE(found) << path;
      if (!found) return 0;
      ino = found.value->st_ino;
    }
    return ino;
  }
  std::string status(const fs::path& path) {
    // A missing xattr reads as "none", so a failure shows up in the comparison rather than as a
    // throw.
    return tree->xattr(at(path), "user.ostrel.status").value.value_or("none");
  }
  // Opens the file (a download for a "Cloud only" one) and reads it whole.
  std::string read(const fs::path& path) {
    auto opened = tree->open(at(path), O_RDONLY);
    EXPECT_TRUE(opened) << path;
    if (!opened) return "";
    auto& file = **opened.value;
    // Both waits must return 0 before pread. Asking for 16 bytes is simply more than the five the
    // fetch writes.
    EXPECT_EQ(file.awaitStart(), 0);
    EXPECT_EQ(file.awaitBytes(0, 16), 0);
    std::string bytes(16, '\0');
    ssize_t got = ::pread(file.fd(), bytes.data(), bytes.size(), 0);
    // pread of "hello" returns 5, so the buffer shrinks to those five bytes. An error (-1) or 0
    // leaves it empty.
    bytes.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return bytes;
  }

  fs::path root;
  std::shared_ptr<FakeExtension> extension = std::make_shared<FakeExtension>();
  std::unique_ptr<host::ContentCache> cache;
  QuietNotifier notifier;
  std::unique_ptr<host::VaultTree> tree;
};

// Only a "Cloud only" file's copy is the cache's to give up; every refusal
// says why in the words `ostrel-fphost evict` prints.
TEST_F(CacheEvictionTest, OnlyACloudOnlyCopyGoesAndEveryRefusalSaysWhy) {
  struct Case {
    const char* path;
    int error;
    const char* says;
  };
  // The empty `says` for Missing.txt always matches, so that case checks only ENOENT.
  const Case refusals[] = {
      {"Cloud only", EISDIR, "it is a folder"},
      {"../Welcome.txt", ENOENT, "not inside the folder"},
      {"Cloud only/Missing.txt", ENOENT, ""},
      {"Device only/Welcome.txt", EPERM, "files in \u201CDevice only\u201D stay on this device"},
      {"Device + Cloud/Budget.csv", EPERM, "files in \u201CDevice + Cloud\u201D stay on this device"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.path);
    auto result = tree->evict(c.path);
    EXPECT_EQ(result.error, c.error);
    EXPECT_NE(result.sentence.find(c.says), std::string::npos) << result.sentence;
    EXPECT_FALSE(result.hadCopy);
  }

  // Not cached yet: nothing to free, and no error.
  auto none = tree->evict("Cloud only/Report.txt");
  EXPECT_EQ(none.error, 0);
  EXPECT_FALSE(none.hadCopy);

  ASSERT_EQ(read("Cloud only/Report.txt"), "hello");
  // The download's thread keeps the copy once the reader has its bytes.
  ASSERT_TRUE(eventually([&] { return status("Cloud only/Report.txt") == "downloaded"; }));
  {
    // Open for reading, it stays.
    auto reader = tree->open(at("Cloud only/Report.txt"), O_RDONLY);
    ASSERT_TRUE(reader);
    // While `reader` is still in scope the copy is held, so evict must answer EBUSY. The closing
    // brace releases it.
    auto busy = tree->evict("Cloud only/Report.txt");
    EXPECT_EQ(busy.error, EBUSY);
    EXPECT_NE(busy.sentence.find("open for reading"), std::string::npos) << busy.sentence;
  }
  auto freed = tree->evict("Cloud only/Report.txt");
  EXPECT_EQ(freed.error, 0) << freed.sentence;
  EXPECT_TRUE(freed.hadCopy);
  EXPECT_GT(freed.bytes, 0u);
  // After eviction the status drops back to "cloud" until the next read.
  EXPECT_EQ(status("Cloud only/Report.txt"), "cloud");
  // Read again, it is fetched again.
  EXPECT_EQ(read("Cloud only/Report.txt"), "hello");
  // Two fetches, one per read, also show that the open inside the block fetched nothing.
  EXPECT_EQ(extension->fetches.load(), 2);
}

}  // namespace
}  // namespace ostrel::testing
