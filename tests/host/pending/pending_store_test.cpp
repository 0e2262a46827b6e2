// The pending area on disk: what a restarted host finds there is what the
// user dropped, whatever state the last host left it in.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include <nlohmann/json.hpp>

#include "host/pending/local_recovery.hpp"
#include "host/pending/pending_store.hpp"
#include "host/commands/status_report.hpp"
#include "host/daemon/domain_state.hpp"
#include "host/vault/host_status.hpp"

namespace ostrel::host {
namespace {

namespace fs = std::filesystem;

// Gives each test a fresh mkdtemp directory, removed with everything in it after the test.
class PendingStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "ostrel-pending-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path root_;
};

TEST_F(PendingStoreTest, RecordsComeBackAsWrittenAndRemovalTakesTheBytesToo) {
  PendingStore store(root_ / "pending");
  struct stat st {};
  // The constructor creates the pending folder, and the test expects it to be accessible only to
  // its owner (0700).
  ASSERT_EQ(::stat((root_ / "pending").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The curly quotes in the name check that a name survives the record's encoding byte for byte.
  LocalFileRecord file{.key = "K1", .parent = "dir:device-only/Projects", .name = "“odd” name.txt",
                       .state = LocalState::excluded, .error = "Could not add it.", .mode = 0640};
  // The bytes sit at dataPath(key), beside the record, which is what lets remove delete both.
  std::ofstream(store.dataPath("K1")) << "bytes";
  store.save(file);
  file.state = LocalState::writing;  // a second save replaces the first
  file.closedSize = 5;
  file.modified = timespec{.tv_sec = 981173106, .tv_nsec = 123456789};
  // Saving key K1 again replaces the record: files() returns one, with state writing, closedSize 5
  // and the nanosecond time intact.
  store.save(file);
  // Folder records share the folder but are listed apart: files() leaves F1 out and folders()
  // leaves K1 out.
  store.save(LocalFolderRecord{.key = "F1", .identifier = "dir:cloud-only/New", .parent = "cloud-only", .name = "New"});

  auto files = store.files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].name, file.name);
  EXPECT_EQ(files[0].parent, file.parent);
  EXPECT_EQ(files[0].state, LocalState::writing);
  EXPECT_EQ(files[0].closedSize, 5);
  EXPECT_EQ(files[0].error, file.error);
  EXPECT_EQ(files[0].mode, 0640u);
  ASSERT_TRUE(files[0].modified.has_value()) << "a time the user set survives a restart while the file is pending";
  EXPECT_EQ(files[0].modified->tv_sec, 981173106);
  EXPECT_EQ(files[0].modified->tv_nsec, 123456789);
  auto folders = store.folders();
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(folders[0].identifier, "dir:cloud-only/New");

  // Removing by key deletes the record and its data file, and leaves the folder record alone.
  store.remove("K1");
  EXPECT_TRUE(store.files().empty());
  EXPECT_FALSE(fs::exists(store.dataPath("K1")));
  EXPECT_EQ(store.folders().size(), 1u);
}

// What a host that stopped without warning left: only a copy whose close
// saw every byte it has is whole; an upload under way is looked for first.
TEST(RecordAtStart, JudgesWhatAStopLeft) {
  struct Case {
    const char* what;
    LocalState state;
    std::optional<std::int64_t> closedSize;
    std::int64_t dataSize;
    LocalState expected;
    bool checkVault;
  };
  // Traced: "written on after a close" has closedSize 40 against 100 bytes, so it is interrupted;
  // "closed, release lost" has 100 against 100, so it is pending. Only an upload under way asks
  // for a vault check, to see whether it landed.
  const Case cases[] = {
      {"writer never closed", LocalState::writing, std::nullopt, 100, LocalState::interrupted, false},
      {"written on after a close", LocalState::writing, 40, 100, LocalState::interrupted, false},
      {"closed, release lost", LocalState::writing, 100, 100, LocalState::pending, false},
      {"upload under way", LocalState::uploading, std::nullopt, 100, LocalState::pending, true},
      {"pending", LocalState::pending, std::nullopt, 100, LocalState::pending, false},
      {"excluded", LocalState::excluded, std::nullopt, 100, LocalState::excluded, false},
  };
  for (const auto& c : cases) {
    auto started = recordAtStart(
        LocalFileRecord{.key = "K", .parent = "device-only", .name = "a.bin", .state = c.state, .closedSize = c.closedSize},
        c.dataSize);
    EXPECT_EQ(started.record.state, c.expected) << c.what;
    EXPECT_EQ(started.checkVault, c.checkVault) << c.what;
    if (c.expected == LocalState::interrupted) {
      // An interrupted record carries a sentence that names the file in curly quotes.
      EXPECT_NE(started.record.error.find("\u201Ca.bin\u201D did not finish"), std::string::npos) << c.what;
    }
  }
}

TEST_F(PendingStoreTest, ADamagedRecordIsSkippedAndKept) {
  PendingStore store(root_ / "pending");
  store.save(LocalFileRecord{.key = "good", .parent = "device-only", .name = "a.txt"});
  // Damaged records: invalid JSON, a file without parent, an array, and an unknown state, each in
  // its own .json file beside the good record.
  for (const char* text : {"{not json", "{\"kind\":\"file\",\"name\":\"no parent\"}", "[1,2]",
                           "{\"kind\":\"file\",\"parent\":\"p\",\"name\":\"n\",\"state\":\"bogus\"}"}) {
    // The static counter names the files bad0 to bad3.
    static int n = 0;
    std::ofstream(root_ / "pending" / ("bad" + std::to_string(n++) + ".json")) << text;
  }
  auto files = store.files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].name, "a.txt");
  EXPECT_TRUE(fs::exists(root_ / "pending" / "bad0.json")) << "a record the host cannot read is never removed";
}

TEST_F(PendingStoreTest, StatusListsPendingAndExcludedFilesOfEveryDomain) {
  // statusReport finds the domains in domains.json under root, and each domain's pending folder
  // under root/identifier.
  saveDomains(root_ / "domains.json", {{.identifier = "ostrel", .displayName = "Ostrel"}});
  PendingStore store(pendingFolder(root_ / "ostrel"));
  store.save(LocalFileRecord{.key = "a", .parent = "dir:device-and-cloud/Photos/2024", .name = "p.jpg",
                             .state = LocalState::pending});
  store.save(LocalFileRecord{.key = "b", .parent = "cloud-only", .name = "x.bin", .state = LocalState::excluded,
                             .error = "refused"});
  auto report = statusReport(root_);
  // The report gives paths by residency display names: "dir:device-and-cloud/Photos/2024" becomes
  // "Device + Cloud/Photos/2024". Pending and excluded files go in separate arrays.
  EXPECT_NE(report.find(R"("pending":[{"path":"Device + Cloud/Photos/2024/p.jpg","state":"pending"}])"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find(R"("excluded":[{"error":"refused","path":"Cloud only/x.bin","state":"excluded"}])"),
            std::string::npos)
      << report;
}

// What the serving host wrote counts only while that host runs; its last
// error stays.
TEST_F(PendingStoreTest, StatusAddsWhatTheServingHostWrote) {
  saveDomains(root_ / "domains.json", {{.identifier = "ostrel", .displayName = "Ostrel"}});
  fs::create_directories(root_ / "ostrel");
  // This publishes the status as the serving host would, into host-status.json in the domain's
  // folder.
  HostStatusFile(root_ / "ostrel")
      .publish(HostStatus{.reachable = false,
                          .lastError = LastError{.name = "a.txt", .sentence = "Ostrel isn\u2019t running."},
                          .uploading = UploadBytes{.files = 1, .done = 10, .total = 40}});
  auto serving = nlohmann::json::parse(statusReport(root_))["domains"][0];
  EXPECT_EQ(serving["serving"], true);
  EXPECT_EQ(serving["reachable"], false);
  EXPECT_EQ(serving["lastError"]["name"], "a.txt");
  EXPECT_EQ(serving["lastError"]["error"], "Ostrel isn\u2019t running.");
  // Only the timestamp's length is checked, since its value depends on when publish ran.
  EXPECT_EQ(serving["lastError"]["at"].get<std::string>().size(), std::string("2026-12-12T20:51:32Z").size());
  EXPECT_EQ(serving["uploading"], nlohmann::json({{"files", 1}, {"bytesDone", 10}, {"bytesTotal", 40}}));

  // The same file left by a host that is gone (another process start time).
  auto written = nlohmann::json::parse(std::ifstream(root_ / "ostrel" / "host-status.json"));
  // With a "started" value that no running host has, the file counts as left by a stopped host:
  // serving false, reachable null, uploading zero, while lastError stays.
  written["started"] = "1";
  std::ofstream(root_ / "ostrel" / "host-status.json") << written.dump();
  auto stopped = nlohmann::json::parse(statusReport(root_))["domains"][0];
  EXPECT_EQ(stopped["serving"], false);
  EXPECT_EQ(stopped["reachable"], nullptr);
  EXPECT_EQ(stopped["lastError"]["name"], "a.txt");
  EXPECT_EQ(stopped["uploading"]["files"], 0);

  // Never served, or a damaged file: nothing is known, nothing fails.
  std::ofstream(root_ / "ostrel" / "host-status.json") << "{damaged";
  auto unknown = nlohmann::json::parse(statusReport(root_))["domains"][0];
  EXPECT_EQ(unknown["serving"], false);
  EXPECT_EQ(unknown["lastError"], nullptr);
}

}  // namespace
}  // namespace ostrel::host
