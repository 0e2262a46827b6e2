// The host's side of a cold walk: the working set of 100,000 files over
// 1,000 folders, as the extension hands it over, made into the listings of
// every device folder with their inode numbers, through a new cache and
// inode table each time (as a new mount does). The counter is the number of
// items, so the figure reads per item.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "extension/items/working_set.hpp"
#include "host/listing/listing_cache.hpp"
#include "tests/host/vault/fake_extension.hpp"

namespace {

namespace fp = ostrel::platform::fileprovider;

constexpr int fileCount = 100'000;
constexpr int folderCount = 1'000;

const std::vector<fp::ItemPtr>& workingSet() {
  static const std::vector<fp::ItemPtr> items = [] {
    std::vector<fp::ItemPtr> out;
    for (auto residency : ostrel::workingSetResidencies) {
      std::vector<ostrel::VaultFile> files;
      char id[40];
      for (int i = 0; i < fileCount / 2; ++i) {
        // Ids in no particular order, as a vault hands them out.
        unsigned mixed = static_cast<unsigned>(i) * 2654435761u;
        std::snprintf(id, sizeof id, "%08X-1A2B-4C3D-8E9F-%012d", mixed, i + (residency == ostrel::Residency::deviceOnly ? 0 : fileCount));
        files.push_back(ostrel::VaultFile{.id = id,
                                          .filename = "Document " + std::to_string(i) + ".pdf",
                                          .size = 1000 + i,
                                          .modifiedAt = 1712345678.25 + i,
                                          .residency = std::string(ostrel::Residency(residency).slug()),
                                          .materialized = true,
                                          .folder = "Folder " + std::to_string(i % (folderCount / 2))});
      }
      ostrel::appendWorkingSet(out, residency, std::move(files));
    }
    return out;
  }();
  return items;
}

void BM_DeviceListings(benchmark::State& state) {
  auto extension = std::make_shared<ostrel::testing::FakeExtension>();
  const auto& items = workingSet();
  extension->list = [&](const std::string& container) -> ostrel::testing::FakeExtension::Listed {
    if (container == fp::workingSetContainer) return items;
    return std::vector<fp::ItemPtr>{};
  };
  for (auto _ : state) {
    state.PauseTiming();
    {
      ostrel::host::ExtensionCalls calls(extension);
      auto inodes = std::make_unique<ostrel::host::InodeTable>();
      auto cache = std::make_unique<ostrel::host::ListingCache>(calls, *inodes);
      state.ResumeTiming();
      auto listing = cache->ensure("device-only");
      if (!listing) state.SkipWithError("no listing");
      benchmark::DoNotOptimize(listing);
      state.PauseTiming();
      cache.reset();
      inodes.reset();
    }
    state.ResumeTiming();
  }
  state.counters["items"] = static_cast<double>(items.size());
}
BENCHMARK(BM_DeviceListings)->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
