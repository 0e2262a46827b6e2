#include "host/drops/file_upload.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "host/vault/host_error.hpp"
#include "host/pending/item_stat.hpp"
#include "tests/host/vault/fake_extension.hpp"
#include "tests/host/listing/recording_notifier.hpp"

namespace ostrel::testing {
namespace {

namespace fs = std::filesystem;
using host::FileUpload;

fp::Error refusal(const std::string& sentence) {
  return fp::Error::fileProvider(fp::errorCode::excludedFromSync, sentence);
}

// One pending file "a.txt" (five bytes, a time the user gave it) and the
// parts its upload reaches, with the extension a stand-in.
class FileUploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "ostrel-upload-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root = pattern;
    cache = std::make_unique<host::ContentCache>(root / "cache");
    uploadedContents = std::make_unique<host::UploadedContents>(*cache);
    store = std::make_unique<host::PendingStore>(root / "pending");
    store->save(host::LocalFileRecord{.key = "k", .parent = "device-only", .name = "a.txt",
                                      .state = host::LocalState::pending, .modified = timespec{1234, 0}});
    std::ofstream(store->dataPath("k")) << "hello";
    files.attach(*store);
    files.load();
    ino = *files.child("device-only", "a.txt");
    upload = std::make_unique<FileUpload>(
        FileUpload::Parts{.calls = calls, .listings = listings, .inodes = inodes, .cache = *cache,
                          .folders = folders, .files = files, .uploadedContents = *uploadedContents,
                          .progress = progress, .refusals = refusals, .keptTimes = keptTimes},
        [this](const std::string& container) { return listings.ensure(container); }, vaultChanged);
    upload->start(notifier);
    extension->create = [this](const fp::Item& item, fp::ItemChangeCompletion done) {
      ++creates;
      uploadingWhileSent = progress.now().files;
      EXPECT_EQ(item.filename(), "a.txt");
      auto [made, error] = created();
      done(made, {}, false, error);
    };
  }
  void TearDown() override { fs::remove_all(root); }

  host::Uploaded run(bool lookFirst = false) {
    return upload->run(host::UploadJob{.record = files.file(ino)->record, .ino = ino,
                                       .data = store->dataPath("k"), .lookFirst = lookFirst});
  }
  // The listings of the file's folder: what the vault holds now.
  void vaultHolds(std::vector<fp::ItemPtr> items) {
    extension->list = [items = std::move(items)](const std::string&) { return FakeExtension::Listed(items); };
  }

  fs::path root;
  std::shared_ptr<FakeExtension> extension = std::make_shared<FakeExtension>();
  host::ExtensionCalls calls{extension};
  host::InodeTable inodes;
  host::ListingCache listings{calls, inodes};
  std::unique_ptr<host::ContentCache> cache;
  host::NewFolders folders{nullptr, inodes};
  host::PendingFiles files{inodes};
  std::unique_ptr<host::PendingStore> store;
  std::unique_ptr<host::UploadedContents> uploadedContents;
  host::UploadProgress progress;
  host::RefusalSentences refusals;
  host::KeptTimes keptTimes{fs::path()};
  int changes = 0;
  std::function<void()> vaultChanged = [this] { ++changes; };
  RecordingNotifier notifier;
  std::unique_ptr<FileUpload> upload;
  host::Ino ino = 0;

  std::function<std::pair<fp::ItemPtr, std::optional<fp::Error>>()> created = [] {
    return std::pair<fp::ItemPtr, std::optional<fp::Error>>(vaultFile("v1", "a.txt", "device-only", 5, 1), {});
  };
  int creates = 0;
  std::size_t uploadingWhileSent = 0;
};

// A landed file is shown as its item under the number the kernel knows,
// with its bytes as the item's contents and the time the user gave it,
// also one given while its bytes went.
TEST_F(FileUploadTest, ALandedFileKeepsItsNumberBytesAndTime) {
  created = [this] {
    files.edit().file(ino)->record.modified = timespec{5678, 0};  // touch -d during the upload
    return std::pair<fp::ItemPtr, std::optional<fp::Error>>(vaultFile("v1", "a.txt", "device-only", 5, 1), {});
  };
  auto uploaded = run();
  ASSERT_TRUE(uploaded.outcome);
  EXPECT_FALSE(uploaded.looked);
  EXPECT_FALSE(uploaded.listed) << "the item came from the upload's answer, not a listing";
  EXPECT_EQ(uploadingWhileSent, 1u);
  EXPECT_EQ(progress.now().files, 0u);
  auto item = *uploaded.outcome.value;
  EXPECT_EQ(inodes.identifier(ino), "v1");
  EXPECT_EQ(notifier.inodes, std::vector<host::Ino>{ino});
  EXPECT_TRUE(cache->contains("v1", item->itemVersion()->contentVersion));
  EXPECT_EQ(uploadedContents->waiting(), 1u);
  auto kept = keptTimes.shown("v1", host::vaultModifiedAt(item));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->tv_sec, 5678);
  auto listing = listings.cached("device-only");
  ASSERT_TRUE(listing && listing->find("a.txt"));
  EXPECT_EQ(listing->find("a.txt")->ino, ino);
  EXPECT_FALSE(refusals.last());
}

// A refusal is the domain's last error until the file lands after all.
TEST_F(FileUploadTest, ARefusalIsTheLastErrorUntilTheFileLands) {
  created = [] {
    return std::pair<fp::ItemPtr, std::optional<fp::Error>>(nullptr, refusal("\u201Ca.txt\u201D is too large."));
  };
  auto refused = run();
  ASSERT_FALSE(refused.outcome);
  EXPECT_EQ(creates, 1);
  EXPECT_EQ(progress.now().files, 0u);
  ASSERT_TRUE(refusals.last());
  EXPECT_EQ(refusals.last()->name, "a.txt");
  EXPECT_EQ(refusals.last()->sentence, "\u201Ca.txt\u201D is too large.");
  EXPECT_NE(inodes.identifier(ino), "v1");
  EXPECT_TRUE(notifier.inodes.empty() && notifier.entries.empty());

  created = [] {
    return std::pair<fp::ItemPtr, std::optional<fp::Error>>(vaultFile("v1", "a.txt", "device-only", 5, 1), {});
  };
  ASSERT_TRUE(run().outcome);
  EXPECT_FALSE(refusals.last()) << "the file it was about landed";
}

// A name the vault already has is refused before any byte goes.
TEST_F(FileUploadTest, ANameTheVaultHasIsRefusedBeforeAnyByteGoes) {
  vaultHolds({vaultFile("v0", "a.txt", "device-only")});
  auto refused = run();
  ASSERT_FALSE(refused.outcome);
  EXPECT_TRUE(host::isNameTaken(*refused.outcome.error));
  EXPECT_EQ(creates, 0);
  EXPECT_EQ(changes, 1) << "the change checker gives it a name of its own";
  EXPECT_EQ(progress.now().files, 0u);
  ASSERT_TRUE(refusals.last());
  EXPECT_EQ(refusals.last()->name, "a.txt");
}

// An upload a stop cut short whose reply never came: the vault's file of
// its name and size takes its place instead of a second copy, whether the
// first look finds it or the vault was still storing it then and refused
// the name the upload sent again.
struct Stopped {
  const char* what;
  bool storedAtFirst;
  int creates;
};

class StoppedUpload : public FileUploadTest, public ::testing::WithParamInterface<Stopped> {};

TEST_P(StoppedUpload, TheVaultsFileTakesItsPlace) {
  auto storedFile = vaultFile("v-stored", "a.txt", "device-only", 5);
  bool stored = GetParam().storedAtFirst;
  extension->list = [&](const std::string&) {
    return FakeExtension::Listed(stored ? std::vector<fp::ItemPtr>{storedFile} : std::vector<fp::ItemPtr>{});
  };
  created = [&] {
    stored = true;
    return std::pair<fp::ItemPtr, std::optional<fp::Error>>(
        nullptr, refusal("\u201Ca.txt\u201D already exists in that folder."));
  };
  auto uploaded = run(true);
  ASSERT_TRUE(uploaded.outcome);
  EXPECT_EQ((*uploaded.outcome.value)->itemIdentifier(), "v-stored");
  EXPECT_TRUE(uploaded.looked);
  EXPECT_TRUE(uploaded.listed);
  EXPECT_EQ(creates, GetParam().creates);
  EXPECT_EQ(progress.now().files, 0u);
}

INSTANTIATE_TEST_SUITE_P(Looks, StoppedUpload,
                         ::testing::Values(Stopped{"FoundByLookingFirst", true, 0},
                                           Stopped{"StoredWhileItWasLookedFor", false, 1}),
                         [](const auto& test) { return std::string(test.param.what); });

}  // namespace
}  // namespace ostrel::testing
