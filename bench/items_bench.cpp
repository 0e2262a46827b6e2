// One residency of 100,000 records over 2,000 folders, fed straight to the
// extension: what decoding, building items, cutting one folder out and a
// fingerprint cost beside a bare parse of the companion app's reply.

#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "extension/items/folder_listing.hpp"
#include "extension/items/listing_fingerprint.hpp"
#include "extension/items/residency_records.hpp"
#include "extension/items/working_set.hpp"
#include "extension/model/vault_records.hpp"

namespace {

constexpr int recordCount = 100'000;
constexpr int topFolders = 40;
constexpr int subFoldersEach = 49;  // 40 + 40 * 49 = 2,000 folders

std::vector<std::string> folderPaths() {
  std::vector<std::string> paths;
  for (int top = 0; top < topFolders; ++top) {
    std::string parent = "Projects " + std::to_string(top);
    paths.push_back(parent);
    for (int sub = 0; sub < subFoldersEach; ++sub) paths.push_back(parent + "/Part " + std::to_string(sub));
  }
  return paths;
}

const std::string& reply() {
  static const std::string json = [] {
    std::vector<std::string> folders = folderPaths();
    nlohmann::json files = nlohmann::json::array();
    char id[40];
    for (int i = 0; i < recordCount; ++i) {
      // Ids in no particular order, as a vault hands them out.
      unsigned mixed = static_cast<unsigned>(i) * 2654435761u;
      std::snprintf(id, sizeof id, "%08X-1A2B-4C3D-8E9F-%012d", mixed, i);
      files.push_back({{"id", id},
                       {"filename", "Document " + std::to_string(i) + ".pdf"},
                       {"size", 1000 + i},
                       {"modifiedAt", 1712345678.25 + i},
                       {"residency", "device-only"},
                       {"materialized", i % 3 == 0},
                       {"folder", folders[static_cast<std::size_t>(i) % folders.size()]}});
    }
    std::string out = nlohmann::json{{"ok", true}, {"files", files}}.dump();
    out.reserve(out.size() + ostrel::replyPadding);  // as the bridge hands replies over
    return out;
  }();
  return json;
}

const std::vector<ostrel::VaultFile>& records() {
  static const std::vector<ostrel::VaultFile> files = ostrel::decodeEnumerateResponse(reply()).files;
  return files;
}

void BM_BareParse(benchmark::State& state) {
  simdjson::padded_string padded(reply());
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::dom::element root;
    if (parser.parse(padded).get(root)) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(root);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * reply().size()));
}

void BM_BareDecode(benchmark::State& state) {
  const std::string& json = reply();
  for (auto _ : state) benchmark::DoNotOptimize(ostrel::decodeEnumerateResponse(json));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * json.size()));
}

void BM_SubFolderListing(benchmark::State& state) {
  const auto& files = records();
  for (auto _ : state) {
    auto items = ostrel::folderListing(ostrel::Residency::deviceOnly, "Projects 7", files);
    benchmark::DoNotOptimize(items);
  }
}

// Every file and folder of the residency as items, as the working set
// builds them; the counter is the number of items.
void BM_WorkingSet(benchmark::State& state) {
  const auto& files = records();
  std::size_t built = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<ostrel::VaultFile> copy = files;  // the bridge's reply, handed over
    std::vector<ostrel::platform::fileprovider::ItemPtr> items;
    state.ResumeTiming();
    ostrel::appendWorkingSet(items, ostrel::Residency::deviceOnly, std::move(copy));
    benchmark::DoNotOptimize(items);
    built = items.size();
    state.PauseTiming();
    items.clear();
    state.ResumeTiming();
  }
  state.counters["items"] = static_cast<double>(built);
}

// The anchor of a residency from the reply's bytes, as the enumerator
// computes it: decode, sort by id, the text and its digest.
void BM_Fingerprint(benchmark::State& state) {
  const std::string& json = reply();
  for (auto _ : state) {
    ostrel::ListingView listing(json);
    ostrel::ListingText text;
    text.addViews(ostrel::Residency::deviceOnly, listing.files());
    benchmark::DoNotOptimize(text.digest());
  }
}

// What a listing or an anchor of a reply the same as the last costs the
// extension: its bytes compared with the kept reply's as they arrive (the
// records and their anchor are kept with it).
void BM_RememberedFingerprint(benchmark::State& state) {
  const std::string& json = reply();
  const std::string kept = json;
  for (auto _ : state) {
    bool same = json.size() == kept.size();
    for (std::size_t at = 0; same && at < json.size(); at += 16384) {
      std::size_t n = std::min<std::size_t>(16384, json.size() - at);
      same = std::memcmp(json.data() + at, kept.data() + at, n) == 0;
    }
    benchmark::DoNotOptimize(same);
  }
}

// One sub-folder cut from the kept records, grouped by folder.
void BM_KeptFolderListing(benchmark::State& state) {
  static const ostrel::ResidencyRecords grouped(records());
  for (auto _ : state) {
    auto items = grouped.folderListing(ostrel::Residency::deviceOnly, "Projects 7");
    benchmark::DoNotOptimize(items);
  }
}

BENCHMARK(BM_BareParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareDecode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SubFolderListing)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WorkingSet)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Fingerprint)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RememberedFingerprint)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KeptFolderListing)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
