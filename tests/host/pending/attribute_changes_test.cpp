// Times and modes the user sets: kept on a pending file's record while no
// write follows, carried onto the vault item it becomes, and shown there
// until the vault changes the file.

#include "host/pending/attribute_changes.hpp"

#include <gtest/gtest.h>

#define FUSE_USE_VERSION 35
#include <fuse_lowlevel.h>
#include <unistd.h>

#include <fstream>

#include "host/pending/item_stat.hpp"
#include "tests/host/vault/fake_extension.hpp"

namespace ostrel::testing {
namespace {

namespace fs = std::filesystem;
using host::KeptTimes;
using host::LocalFileRecord;

constexpr timespec givenTime{.tv_sec = 981173106, .tv_nsec = 250000000};

class AttributeChanges : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "ostrel-attributes-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    data_ = root_ / "bytes.data";
    std::ofstream(data_) << "staged bytes";
  }
  void TearDown() override { fs::remove_all(root_); }

  // setattr of the pending file as the write-back does it: bytes first, then the record.
  int set(LocalFileRecord& record, struct stat wanted, int toSet) {
    timespec modified{};
    if (int error = host::changePendingBytes(data_, wanted, toSet, modified)) return error;
    host::noteAttributes(record, wanted, toSet, modified);
    return 0;
  }
  timespec bytesTime() const {
    struct stat st {};
    ::stat(data_.c_str(), &st);
    return st.st_mtim;
  }

  fs::path root_;
  fs::path data_;
};

TEST_F(AttributeChanges, APendingFileKeepsTheTimeGivenUntilAWriteComesAfter) {
  LocalFileRecord record{.key = "K", .parent = "device-only", .name = "a.txt"};
  struct stat wanted {};
  wanted.st_mtim = givenTime;
  wanted.st_mode = 0600;
  ASSERT_EQ(set(record, wanted, FUSE_SET_ATTR_MTIME | FUSE_SET_ATTR_MODE), 0);
  ASSERT_TRUE(record.modified.has_value());
  EXPECT_TRUE(host::sameTime(*record.modified, givenTime));
  EXPECT_TRUE(host::sameTime(bytesTime(), givenTime));
  EXPECT_EQ(record.mode, 0600u);

  // A close that saw the very time the user set changes nothing (cp -p sets
  // the time before its close).
  EXPECT_FALSE(host::noteWritten(record, bytesTime()));
  EXPECT_TRUE(record.modified.has_value());

  // What the file shows, before it lands.
  const host::Owner owner{.uid = 1, .gid = 2};
  struct stat shown = host::pendingFileStat(7, record, data_, owner);
  EXPECT_TRUE(host::sameTime(shown.st_mtim, givenTime));
  EXPECT_EQ(shown.st_mode & 07777, 0600u);

  // Other changes that leave the bytes' time alone keep it.
  ASSERT_EQ(set(record, wanted, FUSE_SET_ATTR_ATIME), 0);
  EXPECT_TRUE(record.modified.has_value());

  // A write after it: the bytes are newer than the time the user gave.
  std::ofstream(data_, std::ios::app) << " and more";
  EXPECT_TRUE(host::noteWritten(record, bytesTime()));
  EXPECT_FALSE(record.modified.has_value());
}

TEST_F(AttributeChanges, TouchingNowOrTruncatingDropsAGivenTime) {
  struct Case {
    const char* what;
    int toSet;
  };
  for (const auto& c : {Case{"touch (now)", FUSE_SET_ATTR_MTIME | FUSE_SET_ATTR_MTIME_NOW | FUSE_SET_ATTR_ATIME |
                                                FUSE_SET_ATTR_ATIME_NOW},
                        Case{"truncate", FUSE_SET_ATTR_SIZE}}) {
    LocalFileRecord record{.key = "K", .parent = "device-only", .name = "a.txt"};
    struct stat wanted {};
    wanted.st_mtim = givenTime;
    ASSERT_EQ(set(record, wanted, FUSE_SET_ATTR_MTIME), 0) << c.what;
    ASSERT_TRUE(record.modified.has_value()) << c.what;
    wanted.st_size = 3;
    ASSERT_EQ(set(record, wanted, c.toSet), 0) << c.what;
    EXPECT_FALSE(record.modified.has_value()) << c.what;
  }
}

TEST_F(AttributeChanges, AKeptTimeShowsUntilTheVaultChangesTheFileAndSurvivesARestart) {
  const fs::path file = host::keptTimesFile(root_);
  // Dated by the companion app as it stored the file, a moment ago.
  const double landedAt = static_cast<double>(::time(nullptr)) - 1.5;
  {
    KeptTimes kept(file);
    EXPECT_FALSE(kept.shown("f1", landedAt).has_value());
    kept.keep("f1", givenTime, landedAt);
  }
  KeptTimes kept(file);  // a new host
  auto item = vaultFile("f1", "a.txt", "device-only", 5, landedAt);
  struct stat shown = host::vaultItemStat(3, item, host::Owner{}, std::nullopt, kept.shown("f1", landedAt));
  EXPECT_TRUE(host::sameTime(shown.st_mtim, givenTime));
  EXPECT_EQ(shown.st_mode & 07777, 0444u);

  // The vault wrote the file again later: its own time wins.
  auto changed = vaultFile("f1", "a.txt", "device-only", 6, landedAt + 3600);
  EXPECT_FALSE(kept.shown("f1", host::vaultModifiedAt(changed)).has_value());
  shown = host::vaultItemStat(3, changed, host::Owner{}, std::nullopt, kept.shown("f1", host::vaultModifiedAt(changed)));
  EXPECT_EQ(shown.st_mtim.tv_sec, static_cast<time_t>(landedAt + 3600));
  EXPECT_FALSE(kept.shown("f1", landedAt).has_value()) << "a time the vault overtook is gone for good";
}

TEST_F(AttributeChanges, AVaultFileKeepsATimeAcceptsAModeAndRefusesASize) {
  KeptTimes kept(root_ / "kept.json");
  struct stat wanted {};
  wanted.st_mtim = givenTime;
  wanted.st_mode = 0644;
  wanted.st_size = 0;
  EXPECT_EQ(host::changeVaultFile(kept, "f1", 1700000000, wanted, FUSE_SET_ATTR_MODE), 0);
  EXPECT_FALSE(kept.shown("f1", 1700000000).has_value()) << "a mode leaves the time alone";
  EXPECT_EQ(host::changeVaultFile(kept, "f1", 1700000000, wanted, FUSE_SET_ATTR_MTIME | FUSE_SET_ATTR_MODE), 0);
  ASSERT_TRUE(kept.shown("f1", 1700000000).has_value());
  EXPECT_TRUE(host::sameTime(*kept.shown("f1", 1700000000), givenTime));
  EXPECT_EQ(host::changeVaultFile(kept, "f1", 1700000000, wanted, FUSE_SET_ATTR_SIZE), EACCES);
}

}  // namespace
}  // namespace ostrel::testing
