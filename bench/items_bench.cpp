// One residency of 100,000 records over 2,000 folders, fed straight to the
// extension: what decoding, building items, cutting one folder out and a
// fingerprint cost beside a bare parse of the companion app's reply.

#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>
#include <vector>

#include "extension/items/anchor_memo.hpp"
#include "extension/items/folder_listing.hpp"
#include "extension/items/listing_fingerprint.hpp"
#include "extension/items/working_set.hpp"
#include "extension/model/vault_records.hpp"
#include "platform/crypto.hpp"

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

// What the enumerator pays for the anchor of replies it has fingerprinted
// before: a digest of their bytes and a look in the memo.
void BM_RememberedFingerprint(benchmark::State& state) {
  const std::string& json = reply();
  auto digest = ostrel::platform::sha256(json);
  std::string key = "device-only:" + std::string(digest.begin(), digest.end());
  ostrel::AnchorMemo::shared().store(key, "anchor");
  for (auto _ : state) {
    auto again = ostrel::platform::sha256(json);
    std::string probe = "device-only:" + std::string(again.begin(), again.end());
    benchmark::DoNotOptimize(ostrel::AnchorMemo::shared().find(probe));
  }
}

BENCHMARK(BM_BareParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareDecode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SubFolderListing)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WorkingSet)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Fingerprint)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RememberedFingerprint)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
