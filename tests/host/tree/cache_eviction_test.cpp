#include "tests/host/tree/tree_over_fake.hpp"

namespace ostrel::testing {
namespace {

using CacheEvictionTest = TreeOverFake;

// Only a "Cloud only" file's copy is the cache's to give up; every refusal
// says why in the words `ostrel-fphost evict` prints.
TEST_F(CacheEvictionTest, OnlyACloudOnlyCopyGoesAndEveryRefusalSaysWhy) {
  struct Case {
    const char* path;
    int error;
    const char* says;
  };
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
    auto busy = tree->evict("Cloud only/Report.txt");
    EXPECT_EQ(busy.error, EBUSY);
    EXPECT_NE(busy.sentence.find("open for reading"), std::string::npos) << busy.sentence;
  }
  auto freed = tree->evict("Cloud only/Report.txt");
  EXPECT_EQ(freed.error, 0) << freed.sentence;
  EXPECT_TRUE(freed.hadCopy);
  EXPECT_GT(freed.bytes, 0u);
  EXPECT_EQ(status("Cloud only/Report.txt"), "cloud");
  // Read again, it is fetched again.
  EXPECT_EQ(read("Cloud only/Report.txt"), "hello");
  EXPECT_EQ(extension->fetches.load(), 2);
}

}  // namespace
}  // namespace ostrel::testing
