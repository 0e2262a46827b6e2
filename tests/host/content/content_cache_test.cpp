#include "host/content/content_cache.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>

namespace ostrel::testing {
namespace {

namespace fs = std::filesystem;
using host::ContentCache;

constexpr std::size_t copySize = 64 << 10;

class ContentCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("content-cache-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "downloads");
    // What one copy takes on this disk, so limits are counted in copies.
    struct stat st {};
    ASSERT_EQ(::stat(download("probe").c_str(), &st), 0);
    perCopy_ = static_cast<std::uint64_t>(st.st_blocks) * 512;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path download(const std::string& id) {
    fs::path file = dir_ / "downloads" / id;
    std::ofstream(file, std::ios::binary) << std::string(copySize, id.empty() ? 'x' : id[0]);
    return file;
  }
  std::unique_ptr<ContentCache> cache(std::uint64_t copies, std::set<std::string> kept = {}) {
    auto made = std::make_unique<ContentCache>(dir_ / "cache", copies * perCopy_);
    // Stands in for the residency: the named identifiers stay on the device.
    made->decideEvictable([kept](const std::string& id) { return !kept.count(id); });
    made->observeEvicted([this](const std::string& id) { evicted_.push_back(id); });
    return made;
  }
  void adopt(ContentCache& cache, const std::string& id) { cache.adopt(id, "v1", download(id)); }
  std::set<std::string> held(const ContentCache& cache) const {
    std::set<std::string> ids;
    for (const auto& entry : cache.entries()) ids.insert(entry.identifier);
    return ids;
  }
  void use(ContentCache& cache, const std::string& id) { ::close(cache.open(id, "v1")); }

  fs::path dir_;
  std::uint64_t perCopy_ = 0;
  std::vector<std::string> evicted_;
};

TEST_F(ContentCacheTest, TheLeastRecentlyUsedCopyGoesWhenANewOneDoesNotFit) {
  auto copies = cache(2);
  adopt(*copies, "a");
  adopt(*copies, "b");
  use(*copies, "a");  // b is now the least recently used
  adopt(*copies, "c");
  EXPECT_EQ(held(*copies), (std::set<std::string>{"a", "c"}));
  EXPECT_EQ(evicted_, std::vector<std::string>{"b"});
  EXPECT_EQ(copies->total(), 2 * perCopy_);
  EXPECT_EQ(copies->bytesOnDisk("a", "v1"), perCopy_);
  EXPECT_EQ(copies->bytesOnDisk("b", "v1"), std::nullopt);
  // A newer version replaces the older one and counts once.
  copies->adopt("a", "v2", download("a"));
  EXPECT_EQ(copies->total(), 2 * perCopy_);
  EXPECT_EQ(copies->bytesOnDisk("a", "v1"), std::nullopt);
  EXPECT_FALSE(copies->contains("a", "v1")) << "the older copy stayed on disk";
  // The same version again stays, once.
  copies->adopt("a", "v2", download("a"));
  EXPECT_TRUE(copies->contains("a", "v2"));
  EXPECT_EQ(copies->total(), 2 * perCopy_);
}

TEST_F(ContentCacheTest, CopiesThatMayNotGoNeitherGoNorCountAndReadOnesStay) {
  auto copies = cache(2, {"device", "uploaded"});
  // The oldest, but on the device for good: they leave the limit to the others.
  adopt(*copies, "device");
  adopt(*copies, "uploaded");
  adopt(*copies, "a");
  adopt(*copies, "b");
  EXPECT_EQ(held(*copies), (std::set<std::string>{"device", "uploaded", "a", "b"}));
  auto reader = copies->reading("a");
  adopt(*copies, "c");  // a is the oldest, but read: b goes
  EXPECT_EQ(held(*copies), (std::set<std::string>{"device", "uploaded", "a", "c"}));
  // A reader that opened before its copy came (a download) holds it too.
  auto early = copies->reading("d");
  adopt(*copies, "d");
  EXPECT_EQ(held(*copies), (std::set<std::string>{"device", "uploaded", "a", "d"}));
  // Over the limit with both older ones read, the newest goes at once.
  adopt(*copies, "e");
  EXPECT_EQ(held(*copies), (std::set<std::string>{"device", "uploaded", "a", "d"}));
  EXPECT_EQ(evicted_, (std::vector<std::string>{"b", "c", "e"}));
}

TEST_F(ContentCacheTest, ReleasingTheLastReaderTrimsACacheThatIsOverItsLimit) {
  auto copies = cache(1);
  auto first = copies->reading("a");
  auto second = copies->reading("a");
  adopt(*copies, "a");
  adopt(*copies, "b");  // over, and a is read: b goes
  EXPECT_EQ(held(*copies), std::set<std::string>{"a"});
  auto c = copies->reading("c");
  adopt(*copies, "c");
  EXPECT_EQ(copies->total(), 2 * perCopy_);
  first = {};
  EXPECT_EQ(held(*copies), (std::set<std::string>{"a", "c"}));
  second = {};  // a was used before c
  EXPECT_EQ(held(*copies), std::set<std::string>{"c"});
}

TEST_F(ContentCacheTest, TheOrderOfUseOutlivesARestart) {
  {
    auto copies = cache(10);
    for (const char* id : {"a", "b", "c"}) adopt(*copies, id);
    // Adopted in this order, long ago; then a was read.
    long seconds = 1000;
    for (const auto& entry : copies->entries()) {
      const timespec times[2] = {{.tv_sec = 0, .tv_nsec = UTIME_OMIT},
                                 {.tv_sec = seconds + (entry.identifier[0] - 'a') * 10, .tv_nsec = 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, entry.path.c_str(), times, 0), 0);
    }
    use(*copies, "a");
  }
  // A copy a killed host was moving in is no copy.
  std::ofstream(dir_ / "cache" / "6161-7631.part-1") << "partial";
  auto copies = cache(2);
  EXPECT_EQ(copies->total(), 3 * perCopy_);
  EXPECT_FALSE(fs::exists(dir_ / "cache" / "6161-7631.part-1"));
  copies->trim();
  EXPECT_EQ(held(*copies), (std::set<std::string>{"a", "c"}));
}

TEST_F(ContentCacheTest, EvictionOnRequestFreesEveryCopyUnlessItIsRead) {
  auto copies = cache(10);
  adopt(*copies, "a");
  adopt(*copies, "b");
  {
    auto reader = copies->reading("a");
    auto busy = copies->evict("a");
    EXPECT_EQ(busy.outcome, ContentCache::Eviction::reading);
    EXPECT_EQ(busy.bytes, 0u);
  }
  auto freed = copies->evict("a");
  EXPECT_EQ(freed.outcome, ContentCache::Eviction::evicted);
  EXPECT_EQ(freed.bytes, perCopy_);
  EXPECT_EQ(copies->evict("a").outcome, ContentCache::Eviction::notCached);
  EXPECT_EQ(copies->evict("unknown").outcome, ContentCache::Eviction::notCached);
  EXPECT_EQ(held(*copies), std::set<std::string>{"b"});
  EXPECT_EQ(copies->total(), perCopy_);
  EXPECT_EQ(evicted_, std::vector<std::string>{"a"});
  EXPECT_LT(copies->open("a", "v1"), 0);
}

TEST(DefaultCacheLimit, IsATenthOfTheDiskWithinBounds) {
  constexpr std::uint64_t gib = std::uint64_t{1} << 30;
  struct Case {
    std::uint64_t disk;
    std::uint64_t limit;
  };
  for (const Case& tested : {Case{0, gib}, Case{8 * gib, gib}, Case{100 * gib, 10 * gib},
                             Case{4096 * gib, 20 * gib}}) {
    EXPECT_EQ(host::defaultCacheLimit(tested.disk), tested.limit) << tested.disk;
  }
}

}  // namespace
}  // namespace ostrel::testing
