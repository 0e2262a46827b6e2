#include "host/listing/listing_cache.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <thread>

#include "extension/items/folder_item.hpp"
#include "host/template_item.hpp"
#include "tests/host/vault/fake_extension.hpp"
#include "tests/host/listing/recording_notifier.hpp"

namespace ostrel::testing {
namespace {

using host::ListingCache;

const std::string workingSet(fp::workingSetContainer);

class ListingCacheTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeExtension> extension = std::make_shared<FakeExtension>();
  host::ExtensionCalls calls{extension};
  host::InodeTable inodes;
  ListingCache cache{calls, inodes};
};

// Concurrent first lookups in the device residencies wait for the one
// working-set listing instead of each asking again.
TEST_F(ListingCacheTest, ConcurrentFirstLookupsShareOneListing) {
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false, released = false;
  extension->list = [&](const std::string& container) -> FakeExtension::Listed {
    if (container != workingSet) return std::vector<fp::ItemPtr>{};
    std::unique_lock lock(mutex);
    entered = true;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
    return std::vector<fp::ItemPtr>{vaultFile("f1", "a.txt", "device-only", 5, 1, "docs")};
  };
  std::thread first([&] { EXPECT_TRUE(cache.ensure("device-only")); });
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return entered; });
  }
  std::vector<std::thread> others;
  std::atomic<int> found{0};
  for (const char* container : {"device-only", "dir:device-only/docs", "device-and-cloud"}) {
    others.emplace_back([&, container] { found += cache.ensure(container) ? 1 : 0; });
  }
  // A second listing would show here; the first is still held.
  eventually([&] { return extension->listings > 1; }, std::chrono::milliseconds(300));
  {
    std::lock_guard lock(mutex);
    released = true;
  }
  changed.notify_all();
  first.join();
  for (auto& other : others) other.join();
  EXPECT_EQ(extension->listings.load(), 1);
  EXPECT_EQ(found.load(), 3);
  ASSERT_TRUE(cache.cached("dir:device-only/docs"));
  EXPECT_TRUE(cache.cached("dir:device-only/docs")->find("a.txt"));
}

TEST_F(ListingCacheTest, AnUnreachableCompanionKeepsTheLastGoodListingAndIsNotAskedFromRequests) {
  extension->list = [](const std::string&) -> FakeExtension::Listed {
    return std::vector<fp::ItemPtr>{vaultFile("f1", "a.txt", "device-only")};
  };
  // The residency folder as the root's listing would have numbered it.
  inodes.assign(std::make_shared<host::TemplateItem>("device-only", std::string(fp::rootContainer), "Device only",
                                                     std::nullopt));
  ASSERT_TRUE(cache.ensure("device-only"));
  extension->anchor = [](const std::string&) { return std::optional<fp::SyncAnchor>("moved on"); };
  extension->list = [](const std::string&) -> FakeExtension::Listed { return unreachableError(); };
  RecordingNotifier notifier;
  cache.refresh(notifier);

  ASSERT_TRUE(calls.unreachable());
  auto kept = cache.ensure("device-only");
  ASSERT_TRUE(kept);
  EXPECT_TRUE((*kept.value)->find("a.txt"));
  int asked = extension->listings;
  EXPECT_EQ(cache.ensure("cloud-only").error, EHOSTDOWN);
  EXPECT_EQ(extension->listings.load(), asked) << "a request asked an unreachable companion app";
  EXPECT_TRUE(notifier.entries.empty());

  // Back again: the next refresh lists what changed and tells the kernel.
  extension->list = [](const std::string&) -> FakeExtension::Listed {
    return std::vector<fp::ItemPtr>{vaultFile("f2", "b.txt", "device-only")};
  };
  cache.refresh(notifier);
  EXPECT_FALSE(calls.unreachable());
  EXPECT_FALSE(cache.cached("device-only")->find("a.txt"));
  EXPECT_TRUE(cache.cached("device-only")->find("b.txt"));
  EXPECT_EQ(notifier.entries, std::vector<std::string>{"a.txt"});
}

TEST_F(ListingCacheTest, AnUnchangedAnchorListsNothingAgain) {
  extension->list = [](const std::string&) -> FakeExtension::Listed {
    return std::vector<fp::ItemPtr>{vaultFile("f1", "a.txt", "cloud-only")};
  };
  ASSERT_TRUE(cache.ensure("cloud-only"));
  const int listed = extension->listings;
  RecordingNotifier notifier;
  cache.refresh(notifier);
  EXPECT_EQ(extension->listings.load(), listed);
  EXPECT_EQ(cache.ensure("nowhere").error, ENOENT);
}

// "Cloud only" sub-folders listed ahead of the user: a residency folder of
// ten folders, whose listings wait at a gate the test opens.
class CloudPrefetchTest : public ::testing::Test {
 protected:
  static constexpr int folders = 10;

  void SetUp() override {
    extension->list = [this](const std::string& container) -> FakeExtension::Listed {
      if (container == "cloud-only") {
        std::vector<fp::ItemPtr> items;
        for (int i = 0; i < folders; ++i) items.push_back(std::make_shared<FolderItem>("cloud-only", name(i)));
        return items;
      }
      std::unique_lock lock(mutex);
      asked.push_back(container);
      peak = std::max(peak, ++inFlight);
      changed.notify_all();
      changed.wait(lock, [&] { return open; });
      --inFlight;
      return std::vector<fp::ItemPtr>{vaultFile("in " + container, "a.txt", "cloud-only", 5, 1, container)};
    };
  }
  void TearDown() override { release(); }

  static std::string name(int i) { return "f" + std::to_string(i); }
  static std::string folder(int i) { return "dir:cloud-only/" + name(i); }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
  std::size_t askedCount() {
    std::lock_guard lock(mutex);
    return asked.size();
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> asked;  // sub-folders listed, in order; guarded by mutex
  int inFlight = 0, peak = 0;      // guarded by mutex
  bool open = false;               // guarded by mutex

  std::shared_ptr<FakeExtension> extension = std::make_shared<FakeExtension>();
  host::ExtensionCalls calls{extension};
  host::InodeTable inodes;
  ListingCache cache{calls, inodes, {.inFlight = 2, .unreadLimit = 4}};
};

TEST_F(CloudPrefetchTest, ListsAheadWithinItsBoundAndStopsWhenNobodyReads) {
  ASSERT_TRUE(cache.ensure("cloud-only"));
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return inFlight == 2; });
  }
  // The user reaches the first folder while it is listed ahead (or just
  // after): it never asks for it again.
  std::thread user([&] { EXPECT_TRUE(cache.ensure(folder(0))); });
  release();
  user.join();
  ASSERT_TRUE(eventually([&] { return cache.prefetchIdle(); }));
  // Four listed ahead and unread (the first was read), then it rests.
  EXPECT_EQ(askedCount(), 5u);
  std::vector<std::string> expected;
  for (int i = 0; i < 5; ++i) expected.push_back(folder(i));
  {
    std::lock_guard lock(mutex);
    // Two at a time, so the first two may land in either order.
    auto listed = asked;
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, expected) << "the first folders a walk reaches come first";
  }

  // Each one read lets one more be listed.
  ASSERT_TRUE(cache.cached(folder(1)));
  ASSERT_TRUE(cache.cached(folder(2)));
  ASSERT_TRUE(eventually([&] { return askedCount() == 7u && cache.prefetchIdle(); }));

  // A walk somewhere it did not expect: what was queued is forgotten.
  ASSERT_TRUE(cache.ensure("dir:cloud-only/elsewhere"));
  ASSERT_TRUE(cache.cached(folder(3)));
  ASSERT_TRUE(cache.cached(folder(4)));
  ASSERT_TRUE(eventually([&] { return cache.prefetchIdle(); }));
  EXPECT_EQ(askedCount(), 8u);
  std::lock_guard lock(mutex);
  EXPECT_EQ(peak, 2) << "more listings in flight than the bound";
  EXPECT_EQ(std::count(asked.begin(), asked.end(), folder(0)), 1);
}

}  // namespace
}  // namespace ostrel::testing
