#pragma once

// A tree over a fake extension with one file of each residency, whose
// fetch brings a file's whole bytes at once; for tests of the parts the
// tree assembles, without a mount.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <utility>

#include "extension/items/residency_folder_item.hpp"
#include "host/tree/vault_tree.hpp"
#include "tests/host/vault/fake_extension.hpp"

namespace ostrel::testing {

namespace fs = std::filesystem;
using host::Ino;
using host::InodeTable;

class QuietNotifier final : public host::KernelNotifier {
 public:
  void entryChanged(Ino, const std::string&) override {}
  void inodeChanged(Ino) override {}
};

// Holds the fake's answer back until the test opens it, or the scope
// ends, so a thread waiting on it never outlives the test. A waiter gives
// up after a minute, so code that waits for it fails instead of hanging.
class Gate {
 public:
  Gate() : opened_(promise_.get_future().share()) {}
  ~Gate() { open(); }
  void open() {
    if (!std::exchange(open_, true)) promise_.set_value();
  }
  void await() const { opened_.wait_for(std::chrono::seconds(60)); }

 private:
  std::promise<void> promise_;
  std::shared_future<void> opened_;
  bool open_ = false;
};

class TreeOverFake : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "ostrel-tree-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root = pattern;
    extension->list = [this](const std::string& container) -> FakeExtension::Listed {
      if (container == fp::rootContainer) {
        std::vector<fp::ItemPtr> folders;
        for (Residency each : Residency::allCases()) folders.push_back(std::make_shared<ResidencyFolderItem>(each));
        return folders;
      }
      if (container == fp::workingSetContainer) {
        std::lock_guard lock(mutex);
        return deviceFiles;
      }
      if (container == "cloud-only") return std::vector<fp::ItemPtr>{vaultFile("c1", "Report.txt", "cloud-only")};
      return std::vector<fp::ItemPtr>{};
    };
    extension->fetch = [](const std::string& id, const fp::Request& request, fp::FetchContentsCompletion done) {
      fs::path file = request.temporaryDirectory.value_or(fs::temp_directory_path()) / (id + ".bytes");
      std::ofstream(file) << "hello";
      done(file, vaultFile(id, "Report.txt", "cloud-only"), std::nullopt);
    };
    // The anchor moves with the device files, so a change check lists them again.
    extension->anchor = [this](const std::string&) -> std::optional<fp::SyncAnchor> {
      std::lock_guard lock(mutex);
      return std::to_string(deviceChanges);
    };
    cache = std::make_unique<host::ContentCache>(root / "cache");
    tree = std::make_unique<host::VaultTree>(
        extension, *cache, host::WriteSettings{.pendingFolder = root / "pending", .settleDelay = settleDelay},
        host::FetchSettings{.downloadsFolder = root / "downloads"});
    tree->start(notifier);
  }
  void TearDown() override {
    tree.reset();
    fs::remove_all(root);
  }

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
    return tree->xattr(at(path), "user.ostrel.status").value.value_or("none");
  }
  // Opens the file (a download for a "Cloud only" one) and reads it whole.
  std::string read(const fs::path& path) {
    auto opened = tree->open(at(path), O_RDONLY);
    EXPECT_TRUE(opened) << path;
    if (!opened) return "";
    auto& file = **opened.value;
    EXPECT_EQ(file.awaitStart(), 0);
    EXPECT_EQ(file.awaitBytes(0, 16), 0);
    std::string bytes(16, '\0');
    ssize_t got = ::pread(file.fd(), bytes.data(), bytes.size(), 0);
    bytes.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return bytes;
  }

  // A file the companion app stores in "Device only" from elsewhere.
  void vaultGains(fp::ItemPtr item) {
    std::lock_guard lock(mutex);
    deviceFiles.push_back(std::move(item));
    ++deviceChanges;
  }
  void deviceFilesAre(std::vector<fp::ItemPtr> files) {
    std::lock_guard lock(mutex);
    deviceFiles = std::move(files);
    ++deviceChanges;
  }

  fs::path root;
  // How long a closed file waits before its upload; a test that wants none
  // sets it long in its constructor.
  std::chrono::milliseconds settleDelay{200};
  std::mutex mutex;
  std::vector<fp::ItemPtr> deviceFiles{vaultFile("d1", "Welcome.txt", "device-only"),
                                       vaultFile("b1", "Budget.csv", "device-and-cloud")};  // guarded by mutex
  int deviceChanges = 0;                                                                      // guarded by mutex
  std::shared_ptr<FakeExtension> extension = std::make_shared<FakeExtension>();
  std::unique_ptr<host::ContentCache> cache;
  QuietNotifier notifier;
  std::unique_ptr<host::VaultTree> tree;
};

}  // namespace ostrel::testing
