// The kept enumerate replies: every change of the vault shows in the next
// reply, whoever made it, and readers during changes see whole listings.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "companion/vault.hpp"
#include "tests/support/test_companion.hpp"

namespace ostrel::companion {
namespace {

// Keeps a vault folder under the TempFile's parent. The helpers store a file, compare every kept
// reply with a freshly built listing, and read the file names back out of a kept reply.
class ListingCacheTest : public ::testing::Test {
 protected:
  std::filesystem::path folder() const { return dir.path().parent_path() / "vault"; }

  // Streams the bytes through a blob writer and adds a record in folder "f". add yields nothing
  // when the name is taken; that case is thrown as an exception, so a step that collides fails
  // loudly instead of passing silently.
  static FileRecord store(Vault& vault, const std::string& name, Residency residency, const std::string& bytes = "") {
    BlobWriter writer = vault.blobs().begin();
    writer.write(bytes);
    auto record = vault.add({.filename = name, .residency = residency, .folder = "f"}, std::move(writer));
    if (!record) throw std::runtime_error("name taken: " + name);
    return *record;
  }

  // What the route would send, beside what the index holds right now.
  static void expectCurrent(Vault& vault, const std::string& step) {
    // For each residency, the kept reply's text must equal the JSON built right now from the
    // index. The step name says which change left a reply stale.
    for (Residency residency : allResidencies) {
      EXPECT_EQ(*vault.listings().reply(residency), listingJson(vault.index().list(residency)))
          << step << ", " << slug(residency);
    }
  }

  static std::set<std::string> names(Vault& vault, Residency residency) {
    std::set<std::string> out;
    // Reads the kept reply rather than the index, so the names are what a client would be sent.
    auto listing = nlohmann::json::parse(*vault.listings().reply(residency));
    for (const auto& file : listing["files"]) {
      out.insert(file["filename"].get<std::string>());
    }
    return out;
  }

  testing::TempFile dir{"marker", ""};
};

TEST_F(ListingCacheTest, EveryChangeShowsInTheNextReply) {
  Vault vault(folder());
  FileRecord kept = store(vault, "kept.txt", Residency::deviceOnly);
  FileRecord moving = store(vault, "moving.txt", Residency::deviceOnly);
  expectCurrent(vault, "start");  // builds all three

  struct Step {
    const char* name;
    std::function<void()> change;
  };
  // Each step changes the vault by a different path. expectCurrent follows each one, so a reply
  // that missed a change fails with that step's name.
  std::vector<Step> steps{
      {"ingest", [&] { store(vault, "new.txt", Residency::deviceOnly); }},
      {"reparent", [&] { ASSERT_EQ(vault.reparent(moving.id, Residency::cloudOnly), Vault::Outcome::done); }},
      {"content change", [&] {
         BlobWriter writer = vault.blobs().begin();
         writer.write("longer now");
         ASSERT_EQ(vault.replaceContent(kept.id, std::move(writer)), Vault::Outcome::done);
       }},
      {"removal", [&] { ASSERT_EQ(vault.remove(kept.id), Vault::Outcome::done); }},
      {"another process", [&] {
         // The "add" subcommand: its own connection to the same database.
         Vault other(folder());
         // other is a second Vault on the same folder and is gone when this lambda ends. The first
         // vault's replies must still show the row it added.
         store(other, "from-outside.txt", Residency::cloudOnly);
       }},
  };
  for (const auto& step : steps) {
    step.change();
    expectCurrent(vault, step.name);
  }
  // Net result of the steps: kept.txt was removed and moving.txt went to cloud only. Device only
  // holds just new.txt; cloud only holds moving.txt and the file added from outside.
  EXPECT_EQ(names(vault, Residency::deviceOnly), (std::set<std::string>{"new.txt"}));
  EXPECT_EQ(names(vault, Residency::cloudOnly), (std::set<std::string>{"from-outside.txt", "moving.txt"}));
}

TEST_F(ListingCacheTest, AnUnchangedResidencyKeepsItsReplyAndAHeldReplyOutlivesChanges) {
  Vault vault(folder());
  store(vault, "a.txt", Residency::deviceOnly);
  // The replies are held and later compared directly with ==. Equal means the kept reply was
  // reused, and different means a new one was built. The old device reply must still read as one
  // file after the second store.
  auto cloud = vault.listings().reply(Residency::cloudOnly);
  auto device = vault.listings().reply(Residency::deviceOnly);
  store(vault, "b.txt", Residency::deviceOnly);
  EXPECT_EQ(vault.listings().reply(Residency::cloudOnly), cloud) << "a change elsewhere rebuilds nothing";
  EXPECT_NE(vault.listings().reply(Residency::deviceOnly), device);
  EXPECT_EQ(nlohmann::json::parse(*device)["files"].size(), 1u) << "the held reply is untouched";
}

TEST_F(ListingCacheTest, ReadersDuringWritesSeeWholeListingsThatNeverGoBack) {
  Vault vault(folder());
  // 150 files are stored one by one while three threads read the device-and-cloud reply in a loop.
  constexpr int files = 150;
  std::atomic<bool> writing{true};
  std::atomic<int> broken{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      std::size_t last = 0;
      while (writing) {
        // Parsing with exceptions off gives a discarded value on malformed text. A torn reply
        // therefore counts as broken instead of throwing inside the thread.
        auto parsed = nlohmann::json::parse(*vault.listings().reply(Residency::deviceAndCloud), nullptr, false);
        // Each reader remembers the largest file count it has seen, and fewer counts as broken.
        // For example, after a reply with 12 files, one with 11 is broken.
        if (parsed.is_discarded() || parsed["files"].size() < last) ++broken;
        else last = parsed["files"].size();
      }
    });
  }
  std::vector<std::string> written;
  for (int i = 0; i < files; ++i) {
    written.push_back("file-" + std::to_string(i));
    store(vault, written.back(), Residency::deviceAndCloud);
    // Each write is visible at once, also while readers rebuild.
    EXPECT_TRUE(names(vault, Residency::deviceAndCloud).count(written.back())) << i;
  }
  // Readers stop only after every store. They are joined before broken is read, so no increment is
  // missed.
  writing = false;
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(broken.load(), 0);
  // Each of the 150 names was stored once, so the final listing holds exactly 150.
  EXPECT_EQ(names(vault, Residency::deviceAndCloud).size(), static_cast<std::size_t>(files));
}

}  // namespace
}  // namespace ostrel::companion
