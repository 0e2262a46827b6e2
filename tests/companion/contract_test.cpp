// The real ostrel-companion, started as a process, driven through the
// extension's own bridge.

#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "extension/bridge/ostrel_bridge.hpp"
#include "platform/crypto.hpp"
#include "tests/companion/companion_process.hpp"
#include "tests/support/bridge_error_of.hpp"
#include "tests/support/test_companion.hpp"

namespace ostrel::testing {
namespace {

using Kind = BridgeError::Kind;

// Returns a copy of the first record whose filename matches exactly, or nullopt when none does.
std::optional<VaultFile> findByName(const std::vector<VaultFile>& files, const std::string& name) {
  for (const auto& file : files) {
    if (file.filename == name) return file;
  }
  return std::nullopt;
}

// Every byte value from 0 to 255, twice, for 512 bytes, so any byte changed by text handling or
// encoding would show up.
std::string allBytes() {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  return bytes + bytes;
}

class CompanionContract : public ::testing::Test {
 protected:
  // Points the companion at the vault under the handshake home, turns on the test-only endpoints,
  // and appends any extra flags. emplace destroys any process already held before launching the
  // new one.
  void start(std::vector<std::string> extra = {}) {
    // A short keep-alive lets each stop finish quickly while the bridge
    // still holds its idle connections.
    std::vector<std::string> args{"--vault", vault().string(), "--test-controls", "--keep-alive-seconds", "1"};
    args.insert(args.end(), extra.begin(), extra.end());
    companion.emplace(args);
  }
  std::filesystem::path vault() const { return home.root() / "vault"; }
  std::filesystem::path handshake() const { return home.handshakePath(); }

  HandshakeHome home;
  std::optional<CompanionProcess> companion;
  OstrelBridge bridge;
};

TEST_F(CompanionContract, DemoSeedFillsEveryResidencyWithFilesAndFolders) {
  home.removeContainer();  // the companion creates the container itself
  start({"--seed", "demo"});
  // For each residency, every record must report that residency's slug, and only cloud-only
  // records may be unmaterialized. Each fetch must yield exactly the listed size, and the listing
  // must mix top-level files with files in folders.
  for (Residency residency : Residency::allCases()) {
    auto files = bridge.enumerate(residency);
    ASSERT_FALSE(files.empty()) << residency.slug();
    bool direct = false;
    bool nested = false;
    for (const auto& file : files) {
      EXPECT_EQ(file.residency, residency.slug());
      EXPECT_EQ(file.materialized, residency != Residency::cloudOnly) << file.filename;
      EXPECT_EQ(static_cast<std::int64_t>(bridge.fetch(file.id).size()), file.size) << file.filename;
      (file.folder ? nested : direct) = true;
    }
    // Each residency must hold at least one file without a folder and one inside a folder.
    EXPECT_TRUE(direct && nested) << residency.slug();
  }
}

// The handshake must carry the companion's actual port, a signed-in state, a vault id and a token
// of at least 32 characters.
TEST_F(CompanionContract, HandshakeIsPrivateAndNamesTheListeningPort) {
  start();
  auto written = readJson(handshake());
  EXPECT_EQ(written["port"], companion->port());
  EXPECT_EQ(written["signedIn"], true);
  EXPECT_FALSE(written["vaultId"].get<std::string>().empty());
  EXPECT_GE(written["token"].get<std::string>().size(), 32u);
  // Only owner read and write are allowed (mode 0600), so no other user can read the token.
  auto mode = std::filesystem::status(handshake()).permissions();
  EXPECT_EQ(mode, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(CompanionContract, ReparentChangesResidencyAndKeepsTheId) {
  start({"--seed", "demo"});
  // Welcome.txt is a file the demo seed puts in device-only. Its bytes are kept to compare after
  // the move.
  auto welcome = findByName(bridge.enumerate(Residency::deviceOnly), "Welcome.txt");
  ASSERT_TRUE(welcome);
  std::string bytes = bridge.fetch(welcome->id);

  bridge.reparent(welcome->id, Residency::cloudOnly);
  EXPECT_FALSE(findByName(bridge.enumerate(Residency::deviceOnly), "Welcome.txt"));
  auto moved = findByName(bridge.enumerate(Residency::cloudOnly), "Welcome.txt");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->id, welcome->id);
  EXPECT_FALSE(moved->materialized);
  EXPECT_EQ(bridge.fetch(moved->id), bytes);  // cloud-only bytes are still served

  // An unknown id must be refused with kind said.
  EXPECT_EQ(bridgeErrorOf([&] { bridge.reparent("NO-SUCH-ID", Residency::deviceOnly); }).kind(), Kind::said);
}

TEST_F(CompanionContract, IdsAndRecordsSurviveARestart) {
  start({"--seed", "demo"});
  auto before = bridge.enumerate(Residency::deviceAndCloud);
  // SIGINT must end the companion with status 0 before a new one is started on the same vault.
  EXPECT_EQ(companion->stop(SIGINT), 0);
  companion.reset();
  start({"--seed", "demo"});  // a vault that holds files is not seeded again
  auto after = bridge.enumerate(Residency::deviceAndCloud);
  ASSERT_EQ(after.size(), before.size());
  // Records are compared index by index, so the listing order must also survive the restart.
  for (std::size_t i = 0; i < before.size(); ++i) {
    EXPECT_EQ(after[i].id, before[i].id);
    EXPECT_EQ(after[i].filename, before[i].filename);
    EXPECT_EQ(after[i].folder, before[i].folder);
    EXPECT_EQ(after[i].size, before[i].size);
  }
}

TEST_F(CompanionContract, SigtermRemovesTheHandshake) {
  start();
  ASSERT_TRUE(std::filesystem::exists(handshake()));
  // SIGTERM must stop the companion with status 0 and delete its handshake, after which the bridge
  // reports not running.
  EXPECT_EQ(companion->stop(SIGTERM), 0);
  EXPECT_FALSE(std::filesystem::exists(handshake()));
  EXPECT_EQ(bridgeErrorOf([&] { bridge.enumerate(Residency::deviceOnly); }).kind(), Kind::appNotRunning);
}

TEST_F(CompanionContract, OneCompanionPerVaultAndTheHandshakeStaysWithWhoeverWroteItLast) {
  start({"--seed", "demo"});
  const auto first = readJson(handshake());
  const auto errors = home.root() / "second.err";
  // Runs a second companion on the same vault through the shell, with its stderr captured in
  // second.err. Returns its exit code, or -1 if it did not exit normally.
  auto run = [&](const std::filesystem::path& vaultFolder) {
    std::string command = "'" + CompanionProcess::program() + "' --vault '" + vaultFolder.string() + "' 2>'" +
                          errors.string() + "' >/dev/null";
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };

  // The second process must exit with 75, quote the pid and vault already in use, and leave the
  // first companion's handshake and service intact.
  EXPECT_EQ(run(vault()), 75);
  std::ifstream err(errors);
  std::stringstream message;
  message << err.rdbuf();
  EXPECT_NE(message.str().find("another ostrel-companion (pid "), std::string::npos) << message.str();
  EXPECT_NE(message.str().find("is already serving the vault at " + vault().string()), std::string::npos);
  EXPECT_EQ(readJson(handshake()), first);
  EXPECT_FALSE(bridge.enumerate(Residency::deviceOnly).empty());

  // Another vault may take the handshake over; the first then leaves it be.
  CompanionProcess other({"--vault", (home.root() / "other").string(), "--keep-alive-seconds", "1"});
  // Starting the companion for the other vault rewrites the handshake with a new token.
  const auto taken = readJson(handshake());
  EXPECT_NE(taken["token"], first["token"]);
  EXPECT_EQ(companion->stop(SIGTERM), 0);
  companion.reset();
  // Stopping the first companion must leave the rewritten handshake alone. Stopping its owner, the
  // second, must remove it.
  EXPECT_EQ(readJson(handshake()), taken);
  EXPECT_EQ(other.stop(SIGTERM), 0);
  EXPECT_FALSE(std::filesystem::exists(handshake()));
}

TEST_F(CompanionContract, EveryEndpointWantsTheToken) {
  start({"--seed", "demo"});
  // Each endpoint, the test-only state endpoint included, must answer a wrong token with 401 and a
  // JSON error string.
  for (const char* target : {"/vault/finder/enumerate?residency=device-only", "/vault/finder/content?id=X",
                             "/test/state"}) {
    auto reply = get(handshake(), target, "wrong-token");
    EXPECT_EQ(reply.status, 401) << target;
    EXPECT_TRUE(reply.body["error"].is_string()) << target;
  }
  EXPECT_EQ(post(handshake(), "/vault/finder/reparent", {{"id", "X"}, {"to", "cloud-only"}}, "wrong").status, 401);

  // Through the bridge, a handshake with a stale token gets the sentence.
  auto stale = readJson(handshake());
  // Writing a handshake with a bad token makes the bridge's request fail with kind said, the
  // companion's own sentence.
  stale["token"] = "stale";
  home.writeRaw(stale.dump());
  EXPECT_EQ(bridgeErrorOf([&] { bridge.enumerate(Residency::deviceOnly); }).kind(), Kind::said);
}

TEST_F(CompanionContract, BadInputIsRefusedWithASentence) {
  start({"--seed", "demo"});
  struct Case {
    const char* path;
    nlohmann::json body;
    int status;
  };
  // Each case must be answered 400: a wrong id type, an unknown residency, missing content, a name
  // of .. or with a line break, a folder with an empty or parent part, or a malformed
  // contentBase64. A name already present in the vault must get 409.
  const Case cases[] = {
      {"/vault/finder/reparent", {{"id", 5}, {"to", "cloud-only"}}, 400},
      {"/vault/finder/reparent", {{"id", "X"}, {"to", "Cloud only"}}, 400},
      {"/vault/finder/ingest", {{"filename", "a"}, {"residency", "device-only"}}, 400},
      {"/vault/finder/ingest", {{"filename", "a"}, {"residency", "nowhere"}, {"contentBase64", ""}}, 400},
      {"/vault/finder/ingest", {{"filename", ".."}, {"residency", "device-only"}, {"contentBase64", ""}}, 400},
      {"/vault/finder/ingest", {{"filename", "a\nb"}, {"residency", "device-only"}, {"contentBase64", ""}}, 400},
      {"/vault/finder/ingest",
       {{"filename", "a"}, {"residency", "device-only"}, {"folder", "x//y"}, {"contentBase64", ""}}, 400},
      {"/vault/finder/ingest",
       {{"filename", "a"}, {"residency", "device-only"}, {"folder", "../x"}, {"contentBase64", ""}}, 400},
      {"/vault/finder/ingest", {{"filename", "a"}, {"residency", "device-only"}, {"contentBase64", "Zg="}}, 400},
      {"/vault/finder/ingest",
       {{"filename", "Welcome.txt"}, {"residency", "device-only"}, {"contentBase64", "Zg=="}}, 409},
  };
  for (const auto& c : cases) {
    auto reply = post(handshake(), c.path, c.body);
    EXPECT_EQ(reply.status, c.status) << c.body.dump();
    EXPECT_TRUE(reply.body.is_object() && reply.body["error"].is_string()) << c.body.dump();
  }
  EXPECT_EQ(get(handshake(), "/vault/finder/enumerate?residency=everywhere").status, 400);
  // A percent-encoded id that reaches outside the vault must simply be not found.
  EXPECT_EQ(get(handshake(), "/vault/finder/content?id=..%2Findex.sqlite").status, 404);
  // Not JSON at all.
  httplib::Client client("127.0.0.1", companion->port());
  // The raw client sends a body that is not valid JSON, which the JSON post helper would not
  // produce.
  auto raw = client.Post("/vault/finder/ingest", {{"X-Ostrel-Sync-Token", readJson(handshake())["token"]}},
                         "{not json", "application/json");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->status, 400);

  // The streamed ingest judges the decoded names as the JSON ingest does:
  // a NUL is refused, not where the name is cut.
  for (auto [name, folder] : {std::pair{"a%00b", ""}, std::pair{"a%0Ab", ""}, std::pair{"a", "x%00y"}}) {
    // Each name or folder arrives percent-encoded in a header. After decoding, these hold a NUL or
    // a line break, and each must be refused with 400.
    httplib::Headers headers{{"X-Ostrel-Sync-Token", readJson(handshake())["token"]},
                             {"X-Ostrel-Filename", name}, {"X-Ostrel-Residency", "device-only"}};
    if (*folder) headers.emplace("X-Ostrel-Folder", folder);
    auto streamed = client.Post("/vault/finder/ingest-stream", headers, "bytes", "application/octet-stream");
    ASSERT_TRUE(streamed) << name << " " << folder;
    EXPECT_EQ(streamed->status, 400) << name << " " << folder;
  }
  // No stored file may be named a, which shows that a%00b was not saved cut short at its NUL.
  auto listed = get(handshake(), "/vault/finder/enumerate?residency=device-only");
  for (const auto& file : listed.body["files"]) {
    EXPECT_NE(file["filename"], "a") << "a name cut at its NUL was stored";
  }
}

// Both ways of ingest, chosen by the handshake.
class IngestContract : public CompanionContract, public ::testing::WithParamInterface<bool> {
 protected:
  // The parameter picks JSON or streamed ingest through --stream-ingest. Both run under a
  // 4096-byte file limit.
  void SetUp() override {
    std::vector<std::string> extra{"--max-file-bytes", "4096"};
    if (GetParam()) extra.push_back("--stream-ingest");
    start(extra);
  }
};

TEST_P(IngestContract, StoresNameFolderAndBytesExactly) {
  // "%41" must come back as typed, not decoded a second time.
  const std::string name = "Résumé 100%41 (final).bin";
  TempFile file("drop", allBytes());
  // ingest returns the new id, which must match the listed record. The folder path and all 512
  // bytes must come back unchanged.
  std::string id = bridge.ingest(name, Residency::deviceAndCloud, file.path(), "Photos/2024");
  auto stored = findByName(bridge.enumerate(Residency::deviceAndCloud), name);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->id, id);
  EXPECT_EQ(stored->folder, "Photos/2024");
  EXPECT_EQ(stored->size, 512);
  EXPECT_TRUE(stored->materialized);
  EXPECT_EQ(bridge.fetch(id), allBytes());

  TempFile empty("empty", "");
  // With no folder given, the record sits at the top level. Being cloud-only, it is not
  // materialized, yet its empty content still fetches.
  std::string emptyId = bridge.ingest("empty.txt", Residency::cloudOnly, empty.path());
  auto top = findByName(bridge.enumerate(Residency::cloudOnly), "empty.txt");
  ASSERT_TRUE(top);
  EXPECT_FALSE(top->folder);
  EXPECT_FALSE(top->materialized);
  EXPECT_EQ(bridge.fetch(emptyId), "");
}

TEST_P(IngestContract, RefusesHiddenAndOversizedFiles) {
  TempFile hidden("drop", "x");
  // .DS_Store must be refused as a hidden file, and nothing may be stored.
  EXPECT_EQ(bridgeErrorOf([&] { bridge.ingest(".DS_Store", Residency::deviceOnly, hidden.path()); }).kind(),
            Kind::refused);
  EXPECT_TRUE(bridge.enumerate(Residency::deviceOnly).empty());

  // A file of exactly 4096 bytes must pass, and one of 4097 must be tooLarge, so the limit is
  // inclusive.
  TempFile exact("exact", std::int64_t{4096});
  EXPECT_NO_THROW(bridge.ingest("exact.bin", Residency::deviceOnly, exact.path()));
  TempFile over("over", std::int64_t{4097});
  EXPECT_EQ(bridgeErrorOf([&] { bridge.ingest("over.bin", Residency::deviceOnly, over.path()); }).kind(),
            Kind::tooLarge);
}

INSTANTIATE_TEST_SUITE_P(Ways, IngestContract, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param) { return param.param ? "Stream" : "Json"; });

TEST_F(CompanionContract, TheCompanionItselfHoldsTheSizeLimit) {
  // A client that skips its own check still meets the limit.
  start({"--max-file-bytes", "3"});
  auto reply = post(handshake(), "/vault/finder/ingest",
                    {{"filename", "big"}, {"residency", "device-only"}, {"contentBase64", "AAAAAA=="}});
  // The JSON ingest of a body over the 3-byte limit must be answered 413 with an error string.
  EXPECT_EQ(reply.status, 413);
  EXPECT_TRUE(reply.body["error"].is_string());

  httplib::Client client("127.0.0.1", companion->port());
  httplib::Headers headers{{"X-Ostrel-Sync-Token", readJson(handshake())["token"]},
                           {"X-Ostrel-Filename", "big"}, {"X-Ostrel-Residency", "device-only"}};
  // The streamed ingest of 10 bytes against the same 3-byte limit must also be answered 413.
  auto streamed = client.Post("/vault/finder/ingest-stream", headers, std::string(10, 'x'), "application/octet-stream");
  ASSERT_TRUE(streamed);
  EXPECT_EQ(streamed->status, 413);
  // The connection was closed rather than left with unread bytes; the next
  // request on a new one is served normally.
  EXPECT_EQ(get(handshake(), "/vault/finder/enumerate?residency=device-only").body["files"].size(), 0u);
}

struct StateCase {
  const char* name;
  Kind expected;
};

class StateContract : public CompanionContract, public ::testing::WithParamInterface<StateCase> {};

TEST_P(StateContract, StartingInAStateGivesItsBridgeError) {
  // --state starts the companion already in the given state, before the bridge makes any request.
  start({"--state", GetParam().name, "--seed", "demo"});
  EXPECT_EQ(bridgeErrorOf([&] { bridge.enumerate(Residency::deviceOnly); }).kind(), GetParam().expected);
}

TEST_P(StateContract, ChangingStateWhileRunningRewritesTheHandshake) {
  start({"--seed", "demo"});
  ASSERT_FALSE(bridge.enumerate(Residency::deviceOnly).empty());
  // The test endpoint changes the state live. The bridge must see it on its next request, and
  // returning to ready must restore the listing.
  EXPECT_EQ(post(handshake(), "/test/state", {{"state", GetParam().name}}).status, 200);
  EXPECT_EQ(bridgeErrorOf([&] { bridge.enumerate(Residency::deviceOnly); }).kind(), GetParam().expected);
  EXPECT_EQ(post(handshake(), "/test/state", {{"state", "ready"}}).status, 200);
  EXPECT_FALSE(bridge.enumerate(Residency::deviceOnly).empty());
}

INSTANTIATE_TEST_SUITE_P(States, StateContract,
                         ::testing::Values(StateCase{"signed-out", Kind::notSignedIn},
                                           StateCase{"not-ready", Kind::notReady},
                                           StateCase{"clearing", Kind::clearingPrevious},
                                           StateCase{"stuck", Kind::clearingStuck}),
                         [](const ::testing::TestParamInfo<StateCase>& param) {
                           // Hyphens are dropped because gtest test names allow only letters,
                           // digits and underscores.
                           std::string out;
                           for (char c : std::string(param.param.name)) {
                             if (c != '-') out.push_back(c);
                           }
                           return out;
                         });

TEST_F(CompanionContract, InjectedFaultsReachTheBridge) {
  start({"--seed", "demo"});
  const std::string listing = "/vault/finder/enumerate";
  // The listing path fails exactly once with a 502 whose body names cloud-unreachable.
  post(handshake(), "/test/fault",
       {{"path", listing}, {"status", 502}, {"body", R"({"error":"No cloud.","retry":"cloud-unreachable"})"},
        {"times", 1}});
  auto unreachable = bridgeErrorOf([&] { bridge.enumerate(Residency::deviceOnly); });
  EXPECT_EQ(unreachable.kind(), Kind::unreachable);
  EXPECT_EQ(unreachable.payload(), "No cloud.");
  EXPECT_FALSE(bridge.enumerate(Residency::deviceOnly).empty());  // the fault was used up

  // A drop fault makes the listing connection close without a reply. The faults are cleared before
  // the next part of the test.
  post(handshake(), "/test/fault", {{"path", listing}, {"drop", true}});
  EXPECT_EQ(bridgeErrorOf([&] { bridge.enumerate(Residency::deviceOnly); }).kind(), Kind::appNotRunning);
  post(handshake(), "/test/faults/clear", nlohmann::json::object());

  // Limits of 0.2 s plus 0.2 s against a 1500 ms delay on every path ensure the request times out.
  OstrelBridge impatient(BridgeSettings{.requestTimeout = 0.2, .grace = 0.2});
  post(handshake(), "/test/fault", {{"path", "*"}, {"delayMs", 1500}, {"times", 1}});
  // Too slow for the bridge's short limit: a time-out, by the platform's
  // clock or the bridge's own deadline, whichever ends first.
  auto late = bridgeErrorOf([&] { impatient.enumerate(Residency::deviceOnly); });
  EXPECT_TRUE(late.kind() == Kind::malformed || (late.kind() == Kind::http && late.status() == 408))
      << late.errorDescription();

  // A status given as a string instead of a number must be refused with 400.
  EXPECT_EQ(post(handshake(), "/test/fault", {{"path", listing}, {"status", "500"}}).status, 400);
}

TEST_F(CompanionContract, VaultFilesChangeWhileRunning) {
  start();
  // The add endpoint inserts a file into the running vault and returns its id in the reply body.
  auto added = post(handshake(), "/test/files/add",
                    {{"filename", "notes.txt"}, {"residency", "device-only"}, {"folder", "A"},
                     {"contentBase64", platform::base64Encode("one")}});
  ASSERT_EQ(added.status, 200);
  std::string id = added.body["id"];
  EXPECT_EQ(bridge.fetch(id), "one");

  ASSERT_EQ(post(handshake(), "/test/files/modify", {{"id", id}, {"contentBase64", platform::base64Encode("three")}})
                .status,
            200);
  EXPECT_EQ(bridge.fetch(id), "three");
  // After the modify call, the listed size must be 5, the length of three.
  EXPECT_EQ(bridge.enumerate(Residency::deviceOnly).at(0).size, 5);

  // The add subcommand writes the same vault from another process.
  TempFile file("report.txt", "from the command line");
  // The add subcommand runs as its own process and writes into the vault directly. The running
  // companion must then list and serve the file in folder B/C.
  auto result = std::system((CompanionProcess::program() + " add --vault " + vault().string() +
                             " --residency cloud-only --folder B/C " + file.path().string() + " > /dev/null")
                                .c_str());
  EXPECT_EQ(result, 0);
  auto cloud = findByName(bridge.enumerate(Residency::cloudOnly), "report.txt");
  ASSERT_TRUE(cloud);
  EXPECT_EQ(cloud->folder, "B/C");
  EXPECT_EQ(bridge.fetch(cloud->id), "from the command line");

  EXPECT_EQ(post(handshake(), "/test/files/remove", {{"id", id}}).status, 200);
  EXPECT_TRUE(bridge.enumerate(Residency::deviceOnly).empty());
  // Once the file is removed, the listing is empty, and fetching its id must give kind said.
  EXPECT_EQ(bridgeErrorOf([&] { bridge.fetch(id); }).kind(), Kind::said);
}

// With Nagle's algorithm on the companion's sockets, the body of each small
// reply waits for the acknowledgement of its header, which the bridge delays
// by about 40 ms. The bound is generous for a loaded machine, yet far below
// what 100 such waits take.
TEST_F(CompanionContract, SmallRepliesComeAtOnce) {
  start();
  // A single 4096-byte file keeps every listing at one record and every fetch at the same size.
  auto added = post(handshake(), "/test/files/add",
                    {{"filename", "small.txt"}, {"residency", "device-only"},
                     {"contentBase64", platform::base64Encode(std::string(4096, 'x'))}});
  ASSERT_EQ(added.status, 200);
  const std::string id = added.body["id"];
  ASSERT_EQ(bridge.fetch(id).size(), 4096u);  // the connection is open before the clock starts

  constexpr int rounds = 50;
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) {
    ASSERT_EQ(bridge.enumerate(Residency::deviceOnly).size(), 1u);
    ASSERT_EQ(bridge.fetch(id).size(), 4096u);
  }
  const auto took = std::chrono::steady_clock::now() - started;
  // The bound is 15 ms per request, so 1.5 s for the 100 requests. A 40 ms wait on each would take
  // about 4 s.
  EXPECT_LT(took, 2 * rounds * std::chrono::milliseconds(15))
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms for " << 2 * rounds
      << " requests";
}

}  // namespace
}  // namespace ostrel::testing
